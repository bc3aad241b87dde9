// ShellExecuteW for the "open" verb. A program runs with the parameters split by
// Windows' rules; anything else goes to the command its scheme or extension is
// associated with in HKEY_CLASSES_ROOT. Every start is a fork/execve with an
// argument vector: no shell ever sees the file name or the parameters.
#include "internal.h"

#include <shellapi.h>

#include <cwctype>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace dwplatform::detail {
std::vector<std::wstring> SplitWindowsCommandLine(const std::wstring& line);
BOOL StartProgramArgv(const std::wstring& program, const std::vector<std::wstring>& args,
                      LPPROCESS_INFORMATION info);
}  // namespace dwplatform::detail

namespace {

HINSTANCE Result(INT_PTR value) {
    return reinterpret_cast<HINSTANCE>(value);
}

// "http:..." and the like; a drive letter ("C:") is no scheme.
std::wstring SchemeOf(const std::wstring& file) {
    size_t colon = file.find(L':');
    if (colon == std::wstring::npos || colon < 2 || !std::iswalpha(static_cast<wint_t>(file[0]))) return {};
    for (size_t i = 1; i < colon; ++i) {
        wchar_t c = file[i];
        if (!std::iswalnum(static_cast<wint_t>(c)) && c != L'+' && c != L'-' && c != L'.') return {};
    }
    return file.substr(0, colon);
}

bool ReadDefaultValue(const std::wstring& keyPath, std::wstring& value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    // Registry sizes count UTF-16 bytes, two per character.
    DWORD type = 0, size = 0;
    bool ok = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
              (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0;
    if (ok) {
        std::vector<wchar_t> data(size / 2 + 1, L'\0');
        DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        ok = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &bytes) ==
             ERROR_SUCCESS;
        if (ok) value.assign(data.data(), std::wcslen(data.data()));
    }
    RegCloseKey(key);
    return ok && !value.empty();
}

// The open command of a class key: <key>\shell\open\command.
bool OpenCommand(const std::wstring& classKey, std::wstring& command) {
    return !classKey.empty() && ReadDefaultValue(classKey + L"\\shell\\open\\command", command);
}

HINSTANCE Start(const std::wstring& program, const std::vector<std::wstring>& args) {
    PROCESS_INFORMATION info{};
    if (!dwplatform::detail::StartProgramArgv(program, args, &info)) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED)
            return Result(static_cast<INT_PTR>(error));
        if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) return Result(SE_ERR_OOM);
        return Result(SE_ERR_ACCESSDENIED);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    SetLastError(ERROR_SUCCESS);
    return Result(42);
}

}  // namespace

HINSTANCE ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR, INT) {
    // An injected failure gives the shell's "out of resources" answer, 0.
    DW_FAULT_POINT("ShellExecuteW", Result(0));
    if (lpOperation && *lpOperation && !dwplatform::detail::EqualsNoCase(lpOperation, L"open")) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return Result(SE_ERR_NOASSOC);
    }
    std::wstring file = lpFile ? lpFile : L"";
    std::wstring parameters = lpParameters ? lpParameters : L"";
    std::wstring command;
    std::wstring scheme = SchemeOf(file);
    if (!scheme.empty()) {
        if (!OpenCommand(scheme, command)) {
            SetLastError(ERROR_NO_ASSOCIATION);
            return Result(SE_ERR_NOASSOC);
        }
    } else {
        std::uint32_t pathError = 0;
        std::string unixPath = dwplatform::WindowsPathToUnix(file, &pathError);
        struct stat st {};
        if (file.empty() || unixPath.empty() || ::stat(unixPath.c_str(), &st) != 0) {
            DWORD error =
                unixPath.empty() ? ERROR_PATH_NOT_FOUND : dwplatform::detail::NotFoundError(unixPath);
            if (file.empty()) error = ERROR_FILE_NOT_FOUND;
            SetLastError(error);
            return Result(static_cast<INT_PTR>(error));
        }
        if (S_ISREG(st.st_mode) && ::access(unixPath.c_str(), X_OK) == 0) {
            std::vector<std::wstring> args = dwplatform::detail::SplitWindowsCommandLine(L"x " + parameters);
            args[0] = file;
            return Start(file, args);
        }
        std::wstring classKey;
        if (S_ISDIR(st.st_mode)) {
            classKey = L"Folder";
        } else {
            size_t dot = file.find_last_of(L".\\/");
            if (dot != std::wstring::npos && file[dot] == L'.') {
                std::wstring extension = file.substr(dot);
                if (!OpenCommand(extension, command)) {
                    ReadDefaultValue(extension, classKey);
                }
            }
        }
        if (command.empty() && !OpenCommand(classKey, command)) {
            SetLastError(ERROR_NO_ASSOCIATION);
            return Result(SE_ERR_NOASSOC);
        }
    }
    std::vector<std::wstring> args = dwplatform::detail::SplitWindowsCommandLine(command);
    if (args.empty() || args[0].empty()) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return Result(SE_ERR_ASSOCINCOMPLETE);
    }
    // "%1" stands for the file, which stays one argument whatever it holds.
    for (size_t i = 1; i < args.size(); ++i) {
        std::wstring& arg = args[i];
        for (size_t at = arg.find(L"%1"); at != std::wstring::npos; at = arg.find(L"%1", at + file.size())) {
            arg.replace(at, 2, file);
        }
    }
    return Start(args[0], args);
}
