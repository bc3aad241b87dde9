#include <brenhall/SystemApi.h>

#include <brenhall/Files.h>

#include <cstring>

namespace brenhall {

std::string RegReadString(HKEY key, const std::string& valueName, const std::string& defaultValue) {
    char buffer[1024];
    DWORD size = sizeof(buffer);
    if (RegQueryValueExA(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size) !=
        ERROR_SUCCESS)
        return defaultValue;
    // Data without a terminating zero must not be read past its size.
    const std::size_t bound = size < sizeof(buffer) ? size : sizeof(buffer);
    return std::string(buffer, strnlen(buffer, bound));
}

bool RegGetValueNames(HKEY key, std::vector<std::string>& names) {
    for (DWORD index = 0;; ++index) {
        char name[256];
        // In/out: the call overwrites it with the length of the name it returned.
        DWORD nameLength = sizeof(name);
        const LONG result = RegEnumValueA(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (result != ERROR_SUCCESS) return result == ERROR_NO_MORE_ITEMS;
        names.emplace_back(name, nameLength);
    }
}

std::wstring GetCurrentVersionFolder(const std::wstring& valueName, const std::wstring& defaultValue,
                                     bool view64) {
    std::wstring value = defaultValue;
    HKEY key = nullptr;
    const REGSAM access = KEY_READ | (view64 ? KEY_WOW64_64KEY : 0);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion", 0, access, &key) ==
        ERROR_SUCCESS) {
        // 512 characters: 1024 bytes of UTF-16.
        WCHAR buffer[512] = {};
        DWORD size = sizeof(buffer);
        if (RegQueryValueExW(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer),
                             &size) == ERROR_SUCCESS &&
            size != 0) {
            // The size counts UTF-16 bytes. Whole characters only, and the data need
            // not end with a terminator: drop terminating zeros, nothing else.
            DWORD units = size / 2;
            if (units > 512) units = 512;
            value.assign(buffer, units);
            while (!value.empty() && value.back() == L'\0') value.pop_back();
        }
        RegCloseKey(key);
    }
    return AddTrailingBackslash(value);
}

}  // namespace brenhall
