#include <brenhall/Files.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shlobj.h>

#include <new>

namespace brenhall {

namespace {

bool IsAsciiLetter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// "X:/" or, with a final dot, "X:/."
bool IsDriveRoot(const std::wstring& path, bool withDot) {
    const std::size_t length = withDot ? 4 : 3;
    return path.size() == length && IsAsciiLetter(path[0]) && path[1] == L':' && path[2] == L'/' &&
           (!withDot || path[3] == L'.');
}

}  // namespace

File::File(const std::wstring& path) : path_(path) {}

File::~File() {
    if (descriptor_ != -1) _close(descriptor_);
}

WindowsDll::WindowsDll(const std::wstring& name) : module_(LoadLibraryW(name.c_str())) {}

WindowsDll::~WindowsDll() {
    if (module_ != nullptr) FreeLibrary(module_);
}

bool FileExists(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::int64_t FileSize(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return -1;
    FindClose(find);
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
    return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

std::string ReadWholeFile(const std::wstring& path) {
    std::string bytes = ReadWholeFileBytes(path);
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return bytes;
}

std::string ReadWholeFileBytes(const std::wstring& path) {
    const std::int64_t size = FileSize(path);
    if (size <= 0) return std::string();
    File file(path);
    file.SetDescriptor(_wsopen(path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO));
    if (file.GetDescriptor() < 0) {
        file.SetDescriptor(-1);
        return std::string();
    }
    const auto count = static_cast<unsigned int>(size);
    std::string bytes;
    try {
        bytes.resize(count);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
    const int got = _read(file.GetDescriptor(), bytes.data(), count);
    if (got < 1) return std::string();
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

bool DeleteFileOrDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    bool directory = true;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_DRIVE ||
            error == ERROR_NOT_READY)
            return false;
    } else {
        const DWORD protection = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        if ((attributes & protection) != 0) SetPathAttributes(path, attributes & ~protection);
        directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    return directory ? RemoveDirectoryW(path.c_str()) != FALSE : DeleteFileW(path.c_str()) != FALSE;
}

bool SetPathAttributes(const std::wstring& path, DWORD attributes) {
    return SetFileAttributesW(path.c_str(), attributes) != FALSE;
}

std::wstring NormalizePath(const std::wstring& path) {
    std::wstring p(path);
    // A network path keeps its two leading backslashes.
    const std::size_t start = p.compare(0, 2, L"\\\\") == 0 ? 2 : 0;
    for (std::size_t i = start; i < p.size(); ++i) {
        if (p[i] == L'\\') p[i] = L'/';
    }
    std::wstring collapsed;
    collapsed.reserve(p.size());
    for (const wchar_t c : p) {
        if (c == L'/' && !collapsed.empty() && collapsed.back() == L'/') continue;
        collapsed += c;
    }
    p.swap(collapsed);
    for (auto pos = p.find(L"/./"); pos != std::wstring::npos; pos = p.find(L"/./", pos)) p.erase(pos, 2);
    while (p.compare(0, 4, L"/../") == 0) p.erase(0, 3);
    if (p.compare(0, 2, L"./") == 0) p.erase(0, 2);

    if (p == L"/." || IsDriveRoot(p, true)) {
        p.pop_back();
    } else {
        if (p.size() >= 2 && p.compare(p.size() - 2, 2, L"/.") == 0) p.erase(p.size() - 2);
        if (!(p == L"/" || IsDriveRoot(p, false))) {
            if (!p.empty() && p.back() == L'/') p.pop_back();
            if (p == L"/..") p = L"/";
        }
    }
    for (auto& c : p) {
        if (c == L'/') c = L'\\';
    }
    return p;
}

std::wstring ExtractFileDir(const std::wstring& path) {
    const std::wstring normalized = NormalizePath(path);
    const auto slash = normalized.rfind(L'\\');
    if (slash == std::wstring::npos) return std::wstring();
    return normalized.substr(0, slash + 1);
}

std::wstring ExtractFileName(const std::wstring& path) {
    const std::wstring normalized = NormalizePath(path);
    const auto slash = normalized.rfind(L'\\');
    if (slash == std::wstring::npos) return path;
    return normalized.substr(slash + 1);
}

std::wstring ExtractFileDrive(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':') return path.substr(0, 3);
    return std::wstring();
}

std::wstring AddTrailingBackslash(const std::wstring& path) {
    if (path.empty() || path.back() == L'\\' || path.back() == L'/') return path;
    return path + L'\\';
}

std::wstring GetModuleDirectory() {
    WCHAR name[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, name, MAX_PATH);
    // A name that filled the buffer was cut short.
    if (length == 0 || length >= MAX_PATH) return L".\\";
    return ExtractFileDir(std::wstring(name, length));
}

std::wstring GetCommonAppDataDir() {
    LPITEMIDLIST items = nullptr;
    if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_COMMON_APPDATA, &items)) || items == nullptr)
        return std::wstring();
    WCHAR folder[MAX_PATH] = {};
    std::wstring result;
    if (SHGetPathFromIDListW(items, folder)) result = folder;
    IMalloc* allocator = nullptr;
    if (SUCCEEDED(SHGetMalloc(&allocator)) && allocator != nullptr) {
        allocator->Free(items);
        allocator->Release();
    }
    return AddTrailingBackslash(result);
}

}  // namespace brenhall
