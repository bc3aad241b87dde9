#include "system/Sessions.h"

#include <brenhall/Files.h>
#include <brenhall/Text.h>

#include <shlobj.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

namespace brenhall {

std::vector<SessionInfo> GetSessions() {
    std::vector<SessionInfo> sessions;
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return sessions;
    for (DWORD i = 0; i < count; ++i)
        sessions.push_back({list[i].SessionId, static_cast<std::uint32_t>(list[i].State)});
    WTSFreeMemory(list);
    return sessions;
}

std::wstring GetSessionClientDirectory(std::uint32_t sessionId) {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSClientDirectory, &buffer,
                                     &bytes))
        return std::wstring();
    std::wstring directory;
    if (buffer) {
        // Up to the terminating zero, never past the bytes returned.
        size_t chars = bytes / sizeof(wchar_t);
        size_t length = 0;
        while (length < chars && buffer[length]) ++length;
        directory.assign(buffer, length);
    }
    WTSFreeMemory(buffer);
    return directory;
}

std::wstring GetProcessExePath(std::uint32_t processId) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId);
    if (snapshot == INVALID_HANDLE_VALUE) return std::wstring();
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    std::wstring path;
    if (Module32FirstW(snapshot, &module)) path = module.szExePath;
    CloseHandle(snapshot);
    return path;
}

std::uint32_t FindProcessIdInSession(std::uint32_t sessionId, const std::wstring& name) {
    size_t cut = name.rfind(L'\\');
    std::wstring filePart = cut == std::wstring::npos ? name : name.substr(cut + 1);
    std::wstring folderPart = cut == std::wstring::npos ? std::wstring() : name.substr(0, cut);

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::uint32_t found = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        if (!EqualsNoCaseW(entry.szExeFile, filePart)) continue;
        if (!folderPart.empty() && !EqualsNoCaseW(GetProcessExePath(entry.th32ProcessID), name)) continue;
        DWORD session = 0;
        if (ProcessIdToSessionId(entry.th32ProcessID, &session) && session == sessionId)
            found = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return found;
}

HANDLE OpenSessionShellToken(std::uint32_t sessionId, DWORD access) {
    std::uint32_t pid = FindProcessIdInSession(sessionId, L"explorer.exe");
    if (pid == 0) return nullptr;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process) return nullptr;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, access, &token)) token = nullptr;
    CloseHandle(process);
    return token;
}

std::int32_t CreateProcessInSession(std::uint32_t sessionId, const std::wstring& programPath,
                                    const std::wstring& arguments, PROCESS_INFORMATION& info) {
    constexpr DWORD kAccess = TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES |
                              TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), kAccess, &own)) return kOpenOwnTokenFailed;
    HANDLE token = nullptr;
    BOOL duplicated = DuplicateTokenEx(own, kAccess, nullptr, SecurityImpersonation, TokenPrimary, &token);
    CloseHandle(own);
    if (!duplicated) return kDuplicateTokenFailed;
    DWORD session = sessionId;
    if (!SetTokenInformation(token, TokenSessionId, &session, sizeof session)) {
        CloseHandle(token);
        return kSetSessionFailed;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    wchar_t desktop[] = L"Winsta0\\Default";
    startup.lpDesktop = desktop;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    info = PROCESS_INFORMATION{};

    LPVOID environment = nullptr;
    if (!CreateEnvironmentBlock(&environment, token, FALSE)) environment = nullptr;

    std::wstring line = L"\"" + programPath + L"\" " + arguments;
    std::vector<wchar_t> commandLine(line.begin(), line.end());
    commandLine.push_back(L'\0');

    std::int32_t result = 0;
    if (!CreateProcessAsUserW(token, programPath.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                              CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS, environment, nullptr,
                              &startup, &info))
        result = static_cast<std::int32_t>(GetLastError());
    if (environment) DestroyEnvironmentBlock(environment);
    CloseHandle(token);
    return result;
}

std::wstring GetSpecialFolderPath(int folder) {
    IMalloc* allocator = nullptr;
    if (FAILED(SHGetMalloc(&allocator)) || !allocator) return std::wstring();
    std::wstring path;
    PIDLIST_ABSOLUTE items = nullptr;
    if (SUCCEEDED(SHGetSpecialFolderLocation(nullptr, folder, &items)) && items) {
        std::vector<wchar_t> buffer(1024, L'\0');
        if (SHGetPathFromIDListW(items, buffer.data())) path = buffer.data();
        allocator->Free(items);
    }
    allocator->Release();
    return path.empty() ? path : AddTrailingBackslash(path);
}

}  // namespace brenhall
