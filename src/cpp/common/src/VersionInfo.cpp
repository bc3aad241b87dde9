#include <brenhall/SystemApi.h>

#include <brenhall/Text.h>

#include <cstdio>
#include <cwchar>

namespace brenhall {

namespace {

bool LoadVersionInfo(const std::wstring& path, std::vector<BYTE>& data) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return false;
    data.assign(size, 0);
    return GetFileVersionInfoW(path.c_str(), 0, size, data.data()) != FALSE;
}

struct LanguageAndCodePage {
    WORD language;
    WORD codePage;
};

}  // namespace

bool GetFixedFileVersion(const std::wstring& path, DWORD& mostSignificant, DWORD& leastSignificant) {
    std::vector<BYTE> data;
    if (!LoadVersionInfo(path, data)) return false;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length) || info == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO))
        return false;
    mostSignificant = info->dwProductVersionMS;
    leastSignificant = info->dwProductVersionLS;
    return true;
}

std::string GetFileVersionText(const std::wstring& path) {
    DWORD most = 0;
    DWORD least = 0;
    if (!GetFixedFileVersion(path, most, least)) return std::string();
    char text[64];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>(HIWORD(most)),
                  static_cast<int>(LOWORD(most)), static_cast<int>(HIWORD(least)),
                  static_cast<int>(LOWORD(least)));
    return text;
}

bool GetVersionInfoString(const std::wstring& path, const std::wstring& entry, std::wstring& value) {
    std::vector<BYTE> data;
    if (!LoadVersionInfo(path, data)) return false;
    LanguageAndCodePage* translations = nullptr;
    UINT bytes = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translations),
                        &bytes) ||
        translations == nullptr)
        return false;
    const UINT count = bytes / sizeof(LanguageAndCodePage);
    for (UINT i = 0; i < count; ++i) {
        wchar_t block[50];
        if (std::swprintf(block, 50, L"\\StringFileInfo\\%04x%04x\\%ls", translations[i].language,
                          translations[i].codePage, entry.c_str()) < 0)
            continue;
        WCHAR* text = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data.data(), block, reinterpret_cast<LPVOID*>(&text), &length) || text == nullptr)
            continue;
        value.assign(text, length);
        TrimRightW(value, std::wstring(L" \r\n\0", 4));
        return true;
    }
    return false;
}

bool GetFileProductName(const std::wstring& path, std::wstring& name) {
    return GetVersionInfoString(path, L"ProductName", name);
}

}  // namespace brenhall
