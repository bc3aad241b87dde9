// Starting programs (CreateProcessW, CreateProcessAsUserW), environment blocks
// and the profiles folder. A started program is a real Linux process; a start
// under a token records the token's session before the program runs, so that
// the program itself and every other process of the root see it at once.
#include "sessions_internal.h"

#include <processcreation.h>
#include <securitybaseapi.h>
#include <shlobj.h>
#include <userenv.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dwplatform::detail {
bool RecordSession(DWORD pid, DWORD session);
std::optional<DWORD> RecordedSessionOf(DWORD pid);
bool TokenIdentity(HANDLE token, std::wstring& sid, std::wstring& user, std::wstring& domain, DWORD& session);
bool CheckAccountPassword(const std::wstring& sid, const wchar_t* password);
}  // namespace dwplatform::detail

namespace {

using dwplatform::WideToUtf8;

// Windows' splitting of a command line: the program name ends at the closing
// quote or the first blank; later arguments follow the backslash-quote rules.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
    std::vector<std::wstring> args;
    size_t i = 0, n = line.size();
    std::wstring first;
    if (i < n && line[i] == L'"') {
        ++i;
        while (i < n && line[i] != L'"') first += line[i++];
        if (i < n) ++i;
    } else {
        while (i < n && line[i] != L' ' && line[i] != L'\t') first += line[i++];
    }
    args.push_back(first);
    for (;;) {
        while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= n) break;
        std::wstring arg;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
            if (line[i] == L'\\') {
                size_t slashes = 0;
                while (i < n && line[i] == L'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == L'"') {
                    arg.append(slashes / 2, L'\\');
                    if (slashes % 2) {
                        arg += L'"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, L'\\');
                }
            } else if (line[i] == L'"') {
                if (quoted && i + 1 < n && line[i + 1] == L'"') {
                    arg += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

std::vector<std::string> ParseEnvironment(const void* block, bool unicode) {
    std::vector<std::string> out;
    if (unicode) {
        for (const auto* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1)
            out.push_back(WideToUtf8(p));
    } else {
        for (const auto* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1) {
            int len = MultiByteToWideChar(CP_ACP, 0, p, -1, nullptr, 0);
            std::wstring wide(static_cast<size_t>(std::max(len, 1)), L'\0');
            MultiByteToWideChar(CP_ACP, 0, p, -1, wide.data(), len);
            out.push_back(WideToUtf8(wide.c_str()));
        }
    }
    return out;
}

struct TokenView {
    std::wstring sid, user, domain;
    DWORD session = 0;
};

BOOL StartArgv(const TokenView* token, const std::wstring& program, const std::vector<std::wstring>& args,
               DWORD flags, LPVOID environment, LPCWSTR currentDirectory, LPPROCESS_INFORMATION info);

BOOL StartProcess(const TokenView* token, LPCWSTR applicationName, LPWSTR commandLine, DWORD flags,
                  LPVOID environment, LPCWSTR currentDirectory, LPPROCESS_INFORMATION info) {
    if (!info || (!applicationName && !commandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::wstring> args = SplitCommandLine(commandLine ? commandLine : L"");
    std::wstring program = applicationName ? applicationName : args[0];
    return StartArgv(token, program, args, flags, environment, currentDirectory, info);
}

// args[0] is the name the program sees for itself and is replaced by its path;
// the others reach execve as they are, with no shell in between.
BOOL StartArgv(const TokenView* token, const std::wstring& program, const std::vector<std::wstring>& args,
               DWORD flags, LPVOID environment, LPCWSTR currentDirectory, LPPROCESS_INFORMATION info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memset(info, 0, sizeof *info);
    // Windows refuses these characters in a file name.
    if (program.find_first_of(L"\"<>|*?") != std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    if (program.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::uint32_t pathError = 0;
    std::string unixProgram = dwplatform::WindowsPathToUnix(program, &pathError);
    if (unixProgram.empty()) {
        SetLastError(pathError ? pathError : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::string unixDirectory;
    if (currentDirectory && !dwplatform::detail::ToUnixOrFail(currentDirectory, unixDirectory)) return FALSE;

    std::vector<std::string> argStore{unixProgram};
    for (size_t i = 1; i < args.size(); ++i) argStore.push_back(WideToUtf8(args[i]));
    std::vector<std::string> envStore;
    if (environment) {
        envStore = ParseEnvironment(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0);
        // The child belongs to the same simulated machine whatever block it gets.
        if (const char* root = std::getenv("DW_PLATFORM_ROOT")) {
            envStore.erase(
                std::remove_if(envStore.begin(), envStore.end(),
                               [](const std::string& e) { return e.rfind("DW_PLATFORM_ROOT=", 0) == 0; }),
                envStore.end());
            envStore.push_back(std::string("DW_PLATFORM_ROOT=") + root);
        }
    }
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** childEnv = environment ? envp.data() : environ;

    // The session a start with a token gives; otherwise the caller's own
    // recorded session carries over to its child.
    std::optional<DWORD> session;
    if (token)
        session = token->session;
    else
        session = dwplatform::detail::RecordedSessionOf(GetCurrentProcessId());

    int goPipe[2], execPipe[2];
    if (::pipe2(goPipe, O_CLOEXEC) != 0) {
        dwplatform::detail::SetErrorFromErrno(errno);
        return FALSE;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(goPipe[0]);
        ::close(goPipe[1]);
        dwplatform::detail::SetErrorFromErrno(err);
        return FALSE;
    }
    const char* dir = unixDirectory.empty() ? nullptr : unixDirectory.c_str();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        char go = 0;
        ::close(goPipe[1]);
        ::close(execPipe[0]);
        if (::read(goPipe[0], &go, 1) != 1) ::_exit(127);
        int err = 0;
        if (dir && ::chdir(dir) != 0) {
            err = errno;
        } else {
            ::execve(argv[0], argv.data(), childEnv);
            err = errno;
        }
        ssize_t ignored = ::write(execPipe[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(goPipe[0]);
    ::close(execPipe[1]);
    if (pid < 0) {
        int err = errno;
        ::close(goPipe[1]);
        ::close(execPipe[0]);
        dwplatform::detail::SetErrorFromErrno(err);
        return FALSE;
    }
    if (session) dwplatform::detail::RecordSession(static_cast<DWORD>(pid), *session);
    char go = 1;
    ssize_t written = ::write(goPipe[1], &go, 1);
    (void)written;
    ::close(goPipe[1]);
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(execPipe[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (got == sizeof execError) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        DWORD error = dwplatform::detail::ErrnoToWin32(execError);
        if (execError == ENOEXEC) error = ERROR_BAD_EXE_FORMAT;
        if (execError == ENOENT) error = dwplatform::detail::NotFoundError(unixProgram);
        SetLastError(error);
        return FALSE;
    }
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = static_cast<DWORD>(pid);
    info->hProcess = OpenProcess(PROCESS_ALL_ACCESS, FALSE, info->dwProcessId);
    info->hThread = OpenProcess(PROCESS_ALL_ACCESS, FALSE, info->dwProcessId);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment,
                    LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW, LPPROCESS_INFORMATION lpProcessInformation) {
    DW_FAULT_POINT("CreateProcessW", FALSE);
    return StartProcess(nullptr, lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment,
                        lpCurrentDirectory, lpProcessInformation);
}

namespace dwplatform::detail {

std::vector<std::wstring> SplitWindowsCommandLine(const std::wstring& line) {
    return SplitCommandLine(line);
}

BOOL StartProgramArgv(const std::wstring& program, const std::vector<std::wstring>& args,
                      LPPROCESS_INFORMATION info) {
    return StartArgv(nullptr, program, args, 0, nullptr, nullptr, info);
}

}  // namespace dwplatform::detail

BOOL CreateProcessWithLogonW(LPCWSTR lpUsername, LPCWSTR lpDomain, LPCWSTR lpPassword, DWORD,
                             LPCWSTR lpApplicationName, LPWSTR lpCommandLine, DWORD dwCreationFlags,
                             LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                             LPPROCESS_INFORMATION lpProcessInformation) {
    DW_FAULT_POINT("CreateProcessWithLogonW", FALSE);
    if (!lpUsername || !lpPassword || !lpProcessInformation || !lpStartupInfo ||
        lpStartupInfo->cb != sizeof(STARTUPINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring user = lpUsername;
    if (lpDomain && *lpDomain) user = std::wstring(lpDomain) + L"\\" + user;
    TokenView token;
    token.sid = dwplatform::machine::LookupAccount(user);
    if (token.sid.empty() || !dwplatform::detail::CheckAccountPassword(token.sid, lpPassword)) {
        SetLastError(ERROR_LOGON_FAILURE);
        return FALSE;
    }
    auto account = dwplatform::machine::LookupSid(token.sid);
    token.user = account ? account->name : std::wstring(lpUsername);
    token.domain = account ? account->domain : dwplatform::machine::Domain();
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    token.session = session;
    return StartProcess(&token, lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment,
                        lpCurrentDirectory, lpProcessInformation);
}

BOOL CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                          LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags,
                          LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW,
                          LPPROCESS_INFORMATION lpProcessInformation) {
    DW_FAULT_POINT("CreateProcessAsUserW", FALSE);
    TokenView token;
    if (!dwplatform::detail::TokenIdentity(hToken, token.sid, token.user, token.domain, token.session)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return StartProcess(&token, lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment,
                        lpCurrentDirectory, lpProcessInformation);
}

// --- environment blocks ----------------------------------------------------------

namespace {

// Case-insensitive order, as Windows keeps its environment blocks.
struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return dwplatform::detail::FoldCase(a) < dwplatform::detail::FoldCase(b);
    }
};

}  // namespace

BOOL CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit) {
    DW_FAULT_POINT("CreateEnvironmentBlock", FALSE);
    if (!lpEnvironment) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpEnvironment = nullptr;
    TokenView token;
    bool haveToken = hToken != nullptr;
    if (haveToken &&
        !dwplatform::detail::TokenIdentity(hToken, token.sid, token.user, token.domain, token.session)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::map<std::wstring, std::wstring, NoCaseLess> vars;
    if (bInherit)
        for (char** e = environ; *e; ++e) {
            std::wstring entry = dwplatform::Utf8ToWide(*e);
            size_t eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    std::wstring computer = dwplatform::machine::Domain();
    vars[L"ALLUSERSPROFILE"] = L"C:\\ProgramData";
    vars[L"COMPUTERNAME"] = computer;
    vars[L"OS"] = L"Windows_NT";
    vars[L"ProgramData"] = L"C:\\ProgramData";
    vars[L"ProgramFiles"] = L"C:\\Program Files";
    vars[L"PUBLIC"] = L"C:\\Users\\Public";
    vars[L"SystemDrive"] = L"C:";
    vars[L"SystemRoot"] = L"C:\\Windows";
    vars[L"windir"] = L"C:\\Windows";
    // Linux programs started with the block still need the search path and the root.
    if (const char* path = std::getenv("PATH")) vars[L"PATH"] = dwplatform::Utf8ToWide(path);
    if (const char* root = std::getenv("DW_PLATFORM_ROOT"))
        vars[L"DW_PLATFORM_ROOT"] = dwplatform::Utf8ToWide(root);
    if (haveToken) {
        bool system = token.sid == L"S-1-5-18";
        std::wstring profile =
            system ? L"C:\\Windows\\system32\\config\\systemprofile" : L"C:\\Users\\" + token.user;
        vars[L"USERNAME"] = system ? computer + L"$" : token.user;
        vars[L"USERDOMAIN"] = system ? L"WORKGROUP" : token.domain;
        vars[L"USERPROFILE"] = profile;
        vars[L"APPDATA"] = profile + L"\\AppData\\Roaming";
        vars[L"LOCALAPPDATA"] = profile + L"\\AppData\\Local";
        vars[L"TEMP"] = profile + L"\\AppData\\Local\\Temp";
        vars[L"TMP"] = profile + L"\\AppData\\Local\\Temp";
        if (!system) {
            vars[L"HOMEDRIVE"] = L"C:";
            vars[L"HOMEPATH"] = L"\\Users\\" + token.user;
        }
    }
    std::wstring block;
    for (const auto& [name, value] : vars) {
        block += name + L"=" + value;
        block += L'\0';
    }
    block += L'\0';
    auto* out = static_cast<wchar_t*>(std::malloc(block.size() * sizeof(wchar_t)));
    if (!out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::wmemcpy(out, block.data(), block.size());
    *lpEnvironment = out;
    return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID lpEnvironment) {
    std::free(lpEnvironment);
    return TRUE;
}

BOOL GetProfilesDirectoryW(LPWSTR lpProfileDir, LPDWORD lpcchSize) {
    DW_FAULT_POINT("GetProfilesDirectoryW", FALSE);
    if (!lpcchSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The parent of the model user's profile folder.
    std::wstring profile = dwplatform::machine::SpecialFolder(CSIDL_PROFILE);
    size_t cut = profile.find_last_of(L'\\');
    std::wstring folder = cut == std::wstring::npos ? L"C:\\Users" : profile.substr(0, cut);
    DWORD need = static_cast<DWORD>(folder.size() + 1);
    if (!lpProfileDir || *lpcchSize < need) {
        *lpcchSize = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::wmemcpy(lpProfileDir, folder.c_str(), need);
    *lpcchSize = need;
    return TRUE;
}
