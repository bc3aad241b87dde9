// Shell special folders and task memory. An item list carries the folder's
// path: one item whose bytes are a marker and the wide path, then the
// terminating zero-length item.
#include "internal.h"
#include "sessions_internal.h"

#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kMarker[4] = {'D', 'W', 'P', 'L'};

class TaskAllocator final : public IMalloc {
public:
    HRESULT QueryInterface(REFIID, void** ppvObject) override {
        if (ppvObject) *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override { return references_ > 1 ? --references_ : 1; }
    void* Alloc(SIZE_T cb) override { return CoTaskMemAlloc(cb); }
    void* Realloc(void* pv, SIZE_T cb) override { return CoTaskMemRealloc(pv, cb); }
    void Free(void* pv) override { CoTaskMemFree(pv); }
    SIZE_T GetSize(void*) override { return static_cast<SIZE_T>(-1); }
    int DidAlloc(void*) override { return -1; }
    void HeapMinimize() override {}

private:
    std::atomic<ULONG> references_{1};
};

PIDLIST_ABSOLUTE MakeItemList(const std::wstring& path) {
    size_t text = (path.size() + 1) * sizeof(wchar_t);
    size_t item = sizeof(USHORT) + sizeof kMarker + text;
    if (item > 0xFFFF) return nullptr;
    auto* bytes = static_cast<unsigned char*>(CoTaskMemAlloc(item + sizeof(USHORT)));
    if (!bytes) return nullptr;
    auto cb = static_cast<USHORT>(item);
    std::memcpy(bytes, &cb, sizeof cb);
    std::memcpy(bytes + sizeof cb, kMarker, sizeof kMarker);
    std::memcpy(bytes + sizeof cb + sizeof kMarker, path.c_str(), text);
    std::memset(bytes + item, 0, sizeof(USHORT));
    return reinterpret_cast<PIDLIST_ABSOLUTE>(bytes);
}

bool ReadItemList(PCIDLIST_ABSOLUTE pidl, std::wstring& path) {
    if (!pidl) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pidl);
    USHORT cb = 0;
    std::memcpy(&cb, bytes, sizeof cb);
    if (cb < sizeof cb + sizeof kMarker + sizeof(wchar_t) ||
        std::memcmp(bytes + sizeof cb, kMarker, sizeof kMarker))
        return false;
    size_t chars = (cb - sizeof cb - sizeof kMarker) / sizeof(wchar_t);
    std::wstring text(chars, L'\0');
    std::memcpy(text.data(), bytes + sizeof cb + sizeof kMarker, chars * sizeof(wchar_t));
    path.assign(text.c_str());
    return true;
}

std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    using dwplatform::machine::SpecialFolder;
    if (id == FOLDERID_Downloads) return dwplatform::machine::DownloadsFolder();
    if (id == FOLDERID_Documents) return SpecialFolder(CSIDL_PERSONAL);
    if (id == FOLDERID_Desktop) return SpecialFolder(CSIDL_DESKTOP);
    if (id == FOLDERID_Profile) return SpecialFolder(CSIDL_PROFILE);
    if (id == FOLDERID_ProgramData) return SpecialFolder(CSIDL_COMMON_APPDATA);
    if (id == FOLDERID_RoamingAppData) return SpecialFolder(CSIDL_APPDATA);
    if (id == FOLDERID_LocalAppData) return SpecialFolder(CSIDL_LOCAL_APPDATA);
    return {};
}

}  // namespace

LPVOID CoTaskMemAlloc(SIZE_T cb) {
    return std::malloc(cb ? cb : 1);
}

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    return std::realloc(pv, cb ? cb : 1);
}

void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}

HRESULT CoInitialize(LPVOID) {
    return S_OK;
}

HRESULT CoInitializeEx(LPVOID, DWORD) {
    return S_OK;
}

void CoUninitialize() {}

HRESULT SHGetMalloc(IMalloc** ppMalloc) {
    static TaskAllocator* allocator = new TaskAllocator;
    if (!ppMalloc) return E_INVALIDARG;
    allocator->AddRef();
    *ppMalloc = allocator;
    return S_OK;
}

void ILFree(PIDLIST_ABSOLUTE pidl) {
    CoTaskMemFree(pidl);
}

HRESULT SHGetSpecialFolderLocation(HWND, int csidl, PIDLIST_ABSOLUTE* ppidl) {
    DW_FAULT_POINT("SHGetSpecialFolderLocation", E_FAIL);
    if (!ppidl) return E_INVALIDARG;
    *ppidl = nullptr;
    std::wstring path = dwplatform::machine::SpecialFolder(csidl);
    if (path.empty()) return E_INVALIDARG;
    *ppidl = MakeItemList(path);
    return *ppidl ? S_OK : E_OUTOFMEMORY;
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath) {
    DW_FAULT_POINT("SHGetPathFromIDListW", FALSE);
    std::wstring path;
    if (!pszPath || !ReadItemList(pidl, path) || path.size() >= MAX_PATH) {
        if (pszPath) pszPath[0] = 0;
        return FALSE;
    }
    std::wmemcpy(pszPath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SHGetPathFromIDListA(PCIDLIST_ABSOLUTE pidl, LPSTR pszPath) {
    wchar_t wide[MAX_PATH];
    if (!pszPath || !SHGetPathFromIDListW(pidl, wide)) return FALSE;
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, pszPath, MAX_PATH, nullptr, nullptr) <= 0) {
        pszPath[0] = 0;
        return FALSE;
    }
    return TRUE;
}

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE hToken, DWORD, LPWSTR pszPath) {
    DW_FAULT_POINT("SHGetFolderPathW", E_FAIL);
    if (!pszPath) return E_INVALIDARG;
    dwplatform::detail::ScopedTokenUser asUser(hToken);
    pszPath[0] = 0;
    std::wstring path = dwplatform::machine::SpecialFolder(csidl);
    if (path.empty()) return E_INVALIDARG;
    if (path.size() >= MAX_PATH) return E_FAIL;
    if (csidl & CSIDL_FLAG_CREATE) CreateDirectoryW(path.c_str(), nullptr);
    std::wmemcpy(pszPath, path.c_str(), path.size() + 1);
    return S_OK;
}

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR* ppszPath) {
    DW_FAULT_POINT("SHGetKnownFolderPath", E_FAIL);
    if (!ppszPath) return E_INVALIDARG;
    dwplatform::detail::ScopedTokenUser asUser(hToken);
    *ppszPath = nullptr;
    std::wstring path = KnownFolder(rfid);
    if (path.empty()) return E_INVALIDARG;
    if (dwFlags & KF_FLAG_CREATE) CreateDirectoryW(path.c_str(), nullptr);
    auto* out = static_cast<PWSTR>(CoTaskMemAlloc((path.size() + 1) * sizeof(wchar_t)));
    if (!out) return E_OUTOFMEMORY;
    std::wmemcpy(out, path.c_str(), path.size() + 1);
    *ppszPath = out;
    return S_OK;
}
