// The service control manager: the service database in one shared JSON file,
// started services as detached processes, and one control channel per
// running service (a Unix seqpacket socket in the abstract namespace, named
// after the root and the service) on which the service's dispatcher runs the
// registered handler and answers with its result.
#include "internal.h"
#include "unix_address.h"

#include <dwplatform/kernel.h>
#include <processthreadsapi.h>
#include <synchapi.h>
#include <winsvc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr DWORD kControlTimeoutMs = 30000;
constexpr DWORD kStartTimeoutMs = 30000;

fs::path ServiceFolder() {
    return dwplatform::PlatformRoot() / "services";
}

dwplatform::detail::SharedJsonFile& Database() {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<dwplatform::detail::SharedJsonFile>> files;
    std::string path = (ServiceFolder() / "services.json").string();
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = files[path];
    if (!slot) slot = std::make_unique<dwplatform::detail::SharedJsonFile>(path);
    return *slot;
}

std::string Key(const std::wstring& name) {
    return dwplatform::WideToUtf8(dwplatform::detail::FoldCase(name));
}
std::string U8(const std::wstring& text) {
    return dwplatform::WideToUtf8(text);
}
std::wstring W(const json& j, const char* field) {
    auto it = j.find(field);
    return it != j.end() && it->is_string() ? dwplatform::Utf8ToWide(it->get<std::string>()) : std::wstring();
}

bool ProcessAlive(DWORD pid) {
    if (pid == 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        // A zombie has ended already.
        std::string stat = "/proc/" + std::to_string(pid) + "/stat";
        FILE* f = std::fopen(stat.c_str(), "r");
        if (!f) return false;
        char buf[512] = {};
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        std::string text(buf, n);
        size_t close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
    }
    return errno == EPERM;
}

// The status of a database entry, with a service whose process has gone
// away reported as stopped.
SERVICE_STATUS_PROCESS StatusOf(const json& entry) {
    SERVICE_STATUS_PROCESS s{};
    s.dwServiceType = entry.value("type", DWORD{SERVICE_WIN32_OWN_PROCESS});
    const json status = entry.value("status", json::object());
    s.dwCurrentState = status.value("state", DWORD{SERVICE_STOPPED});
    s.dwControlsAccepted = status.value("accepted", DWORD{0});
    s.dwWin32ExitCode = status.value("exitCode", DWORD{0});
    s.dwServiceSpecificExitCode = status.value("specificExitCode", DWORD{0});
    s.dwCheckPoint = status.value("checkPoint", DWORD{0});
    s.dwWaitHint = status.value("waitHint", DWORD{0});
    s.dwProcessId = status.value("pid", DWORD{0});
    if (s.dwCurrentState != SERVICE_STOPPED && !ProcessAlive(s.dwProcessId)) {
        s.dwCurrentState = SERVICE_STOPPED;
        s.dwControlsAccepted = 0;
        s.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        s.dwProcessId = 0;
    }
    if (s.dwCurrentState == SERVICE_STOPPED) {
        s.dwControlsAccepted = 0;
        s.dwProcessId = 0;
    }
    return s;
}

std::string ControlAddress(const std::string& key) {
    std::size_t h = std::hash<std::string>{}(dwplatform::PlatformRoot().string());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016zx", h);
    return std::string("dwsvc/") + buf + "/" + key;
}


struct ControlRequest {
    std::uint32_t control;
    std::uint32_t eventType;
    std::uint32_t sessionId;
};
struct ControlReply {
    std::uint32_t result;
};

struct ManagerObject : dwplatform::detail::KernelObject {};
struct ServiceObject : dwplatform::detail::KernelObject {
    std::string key;
    std::wstring name;
};

std::shared_ptr<ServiceObject> ServiceOrFail(SC_HANDLE h) {
    auto s = dwplatform::detail::LookupHandleAs<ServiceObject>(reinterpret_cast<HANDLE>(h));
    if (!s) SetLastError(ERROR_INVALID_HANDLE);
    return s;
}

// A copy of the entry; false (last error set) when the service is unknown.
bool ReadEntry(const std::string& key, json& entry) {
    bool found = false;
    Database().View([&](const json& doc) {
        auto it = doc.find(key);
        if (it != doc.end() && it->is_object() && !it->value("deleted", false)) {
            entry = *it;
            found = true;
        }
    });
    if (!found) SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return found;
}

bool Validates(DWORD type, DWORD start, DWORD errorControl) {
    if (type != SERVICE_NO_CHANGE &&
        !(type & (SERVICE_WIN32 | SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)))
        return false;
    if (start != SERVICE_NO_CHANGE && start > SERVICE_DISABLED) return false;
    if (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) return false;
    return true;
}

// Double-NUL-terminated list -> JSON array.
json MultiString(LPCWSTR list) {
    json out = json::array();
    if (!list) return out;
    while (*list) {
        out.push_back(U8(list));
        list += std::wcslen(list) + 1;
    }
    return out;
}

// --- the registered command line --------------------------------------------

// Splits arguments the way Windows programs read their command line.
std::vector<std::wstring> SplitArguments(const std::wstring& text) {
    std::vector<std::wstring> args;
    size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && (text[i] == L' ' || text[i] == L'\t')) ++i;
        if (i >= n) break;
        std::wstring arg;
        bool quoted = false;
        while (i < n && (quoted || (text[i] != L' ' && text[i] != L'\t'))) {
            if (text[i] == L'\\') {
                size_t slashes = 0;
                while (i < n && text[i] == L'\\') ++slashes, ++i;
                if (i < n && text[i] == L'"') {
                    arg.append(slashes / 2, L'\\');
                    if (slashes % 2) {
                        arg.push_back(L'"');
                        ++i;
                    }
                } else {
                    arg.append(slashes, L'\\');
                }
            } else if (text[i] == L'"') {
                if (quoted && i + 1 < n && text[i + 1] == L'"') {
                    arg.push_back(L'"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.push_back(text[i++]);
            }
        }
        args.push_back(arg);
    }
    return args;
}

// The Unix program for a Windows program path: the path itself or, for a
// name ending in ".exe" that does not exist, the same name without it.
std::string ProgramFile(const std::wstring& windowsPath) {
    std::string unixPath = dwplatform::WindowsPathToUnix(windowsPath);
    if (unixPath.empty()) return {};
    struct stat st {};
    if (::stat(unixPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return unixPath;
    if (unixPath.size() > 4 &&
        dwplatform::detail::EqualsNoCase(windowsPath.substr(windowsPath.size() - 4), L".exe")) {
        std::string bare = unixPath.substr(0, unixPath.size() - 4);
        if (::stat(bare.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return bare;
    }
    return {};
}

// Program and arguments of a registered command line. An unquoted program
// path with blanks is resolved as Windows does: the shortest prefix, ending
// at a blank, that names a program wins.
bool ParseCommandLine(const std::wstring& commandLine, std::string& program,
                      std::vector<std::wstring>& args) {
    std::wstring line = commandLine;
    size_t start = line.find_first_not_of(L" \t");
    if (start == std::wstring::npos) return false;
    line.erase(0, start);
    std::wstring rest;
    if (line[0] == L'"') {
        size_t close = line.find(L'"', 1);
        if (close == std::wstring::npos) return false;
        program = ProgramFile(line.substr(1, close - 1));
        rest = line.substr(close + 1);
    } else {
        program.clear();
        for (size_t pos = line.find(L' '); pos != std::wstring::npos; pos = line.find(L' ', pos + 1)) {
            program = ProgramFile(line.substr(0, pos));
            if (!program.empty()) {
                rest = line.substr(pos);
                break;
            }
        }
        if (program.empty()) program = ProgramFile(line);
    }
    if (program.empty()) return false;
    args = SplitArguments(rest);
    return true;
}

// Starts the program detached from the caller (so it is never the caller's
// zombie) and returns its pid; 0 with *error set when it could not be run.
pid_t Spawn(const std::string& program, const std::vector<std::wstring>& args, const std::string& serviceName,
            const std::string& outputFile, DWORD* error) {
    std::vector<std::string> argStore{program};
    for (auto& a : args) argStore.push_back(U8(a));
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        std::string v = *e;
        if (v.rfind("DW_PLATFORM_ROOT=", 0) == 0 || v.rfind("DW_SERVICE_NAME=", 0) == 0) continue;
        envStore.push_back(v);
    }
    envStore.push_back("DW_PLATFORM_ROOT=" + dwplatform::PlatformRoot().string());
    envStore.push_back("DW_SERVICE_NAME=" + serviceName);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pidPipe[2], execPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    pid_t first = ::fork();
    if (first == 0) {
        ::setsid();
        pid_t second = ::fork();
        if (second == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            if (in >= 0) ::dup2(in, 0);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            int err = errno;
            ssize_t ignored = ::write(execPipe[1], &err, sizeof err);
            (void)ignored;
            ::_exit(127);
        }
        ssize_t ignored = ::write(pidPipe[1], &second, sizeof second);
        (void)ignored;
        ::_exit(second > 0 ? 0 : 1);
    }
    ::close(pidPipe[1]);
    ::close(execPipe[1]);
    pid_t service = 0;
    if (first > 0) {
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        if (::read(pidPipe[0], &service, sizeof service) != sizeof service) service = 0;
    }
    int execError = 0;
    if (service > 0 && ::read(execPipe[0], &execError, sizeof execError) == sizeof execError) service = 0;
    ::close(pidPipe[0]);
    ::close(execPipe[0]);
    if (service <= 0)
        *error = execError ? dwplatform::detail::ErrnoToWin32(execError) : ERROR_NOT_ENOUGH_MEMORY;
    return service > 0 ? service : 0;
}

// Sends one control over the service's channel; a Windows error.
DWORD Exchange(const std::string& key, const ControlRequest& request, DWORD* result) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
    sockaddr_un addr;
    socklen_t len = dwplatform::detail::MakeAbstractAddress(ControlAddress(key), addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    DWORD error = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) == sizeof request) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        ControlReply reply{};
        if (::poll(&p, 1, static_cast<int>(kControlTimeoutMs)) > 0 &&
            ::recv(fd, &reply, sizeof reply, 0) == sizeof reply) {
            if (result) *result = reply.result;
            error = ERROR_SUCCESS;
        }
    }
    ::close(fd);
    return error;
}

bool ControlAccepted(DWORD control, DWORD accepted) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return accepted & SERVICE_ACCEPT_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
        case SERVICE_CONTROL_INTERROGATE:
            return true;
        case SERVICE_CONTROL_SHUTDOWN:
            return accepted & SERVICE_ACCEPT_SHUTDOWN;
        case SERVICE_CONTROL_PARAMCHANGE:
            return accepted & SERVICE_ACCEPT_PARAMCHANGE;
        case SERVICE_CONTROL_NETBINDADD:
        case SERVICE_CONTROL_NETBINDREMOVE:
        case SERVICE_CONTROL_NETBINDENABLE:
        case SERVICE_CONTROL_NETBINDDISABLE:
            return accepted & SERVICE_ACCEPT_NETBINDCHANGE;
        case SERVICE_CONTROL_POWEREVENT:
            return accepted & SERVICE_ACCEPT_POWEREVENT;
        case SERVICE_CONTROL_SESSIONCHANGE:
            return accepted & SERVICE_ACCEPT_SESSIONCHANGE;
        case SERVICE_CONTROL_PRESHUTDOWN:
            return accepted & SERVICE_ACCEPT_PRESHUTDOWN;
        default:
            return control >= 128 && control <= 255;
    }
}

DWORD Deliver(const std::string& key, DWORD control, DWORD eventType, DWORD sessionId, DWORD* handlerResult,
              SERVICE_STATUS_PROCESS* after) {
    json entry;
    if (!ReadEntry(key, entry)) return ERROR_SERVICE_DOES_NOT_EXIST;
    SERVICE_STATUS_PROCESS status = StatusOf(entry);
    if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (!ControlAccepted(control, status.dwControlsAccepted)) {
        if (status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_STOP_PENDING)
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    DWORD error = Exchange(key, ControlRequest{control, eventType, sessionId}, handlerResult);
    if (error != ERROR_SUCCESS) return error;
    if (after && ReadEntry(key, entry)) *after = StatusOf(entry);
    return ERROR_SUCCESS;
}

// --- the service process's side ---------------------------------------------

struct Dispatcher {
    std::mutex mutex;
    bool running = false;
    std::string key;
    std::wstring name;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPHANDLER_FUNCTION simpleHandler = nullptr;
    LPVOID context = nullptr;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopped{false};
};

Dispatcher& TheDispatcher() {
    static auto* d = new Dispatcher;
    return *d;
}

constexpr std::uintptr_t kStatusHandle = 0x5EC0;

void WakeDispatcher() {
    Dispatcher& d = TheDispatcher();
    char c = 1;
    if (d.wake[1] >= 0) {
        ssize_t ignored = ::write(d.wake[1], &c, 1);
        (void)ignored;
    }
}

bool WriteStatus(const std::string& key, const SERVICE_STATUS& s, DWORD pid) {
    return Database().Update([&](json& doc) {
        auto it = doc.find(key);
        if (it == doc.end()) return;
        json& status = (*it)["status"];
        status["state"] = s.dwCurrentState;
        status["accepted"] = s.dwControlsAccepted;
        status["exitCode"] = s.dwWin32ExitCode;
        status["specificExitCode"] = s.dwServiceSpecificExitCode;
        status["checkPoint"] = s.dwCheckPoint;
        status["waitHint"] = s.dwWaitHint;
        if (s.dwCurrentState == SERVICE_STOPPED) {
            status["pid"] = 0;
            status["connected"] = false;
            if (it->value("deleted", false)) doc.erase(it);
        } else {
            status["pid"] = pid;
        }
    });
}

}  // namespace

// --- the manager ------------------------------------------------------------------

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD) {
    DW_FAULT_POINT("OpenSCManagerW", nullptr);
    if (lpMachineName && *lpMachineName) {
        SetLastError(ERROR_BAD_NETPATH);
        return nullptr;
    }
    if (lpDatabaseName && *lpDatabaseName &&
        !dwplatform::detail::EqualsNoCase(lpDatabaseName, SERVICES_ACTIVE_DATABASEW)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::error_code ec;
    fs::create_directory(ServiceFolder(), ec);  // never the root itself
    return reinterpret_cast<SC_HANDLE>(dwplatform::detail::InsertHandle(std::make_shared<ManagerObject>()));
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
    HANDLE h = reinterpret_cast<HANDLE>(hSCObject);
    auto object = dwplatform::detail::LookupHandle(h);
    if (!object || (!std::dynamic_pointer_cast<ManagerObject>(object) &&
                    !std::dynamic_pointer_cast<ServiceObject>(object))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    dwplatform::detail::RemoveHandle(h);
    return TRUE;
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                         LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                         LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword) {
    DW_FAULT_POINT("CreateServiceW", nullptr);
    if (!dwplatform::detail::LookupHandleAs<ManagerObject>(reinterpret_cast<HANDLE>(hSCManager))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!lpServiceName || !*lpServiceName || std::wcslen(lpServiceName) > 256 ||
        std::wcschr(lpServiceName, L'/') || std::wcschr(lpServiceName, L'\\')) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!lpBinaryPathName || !*lpBinaryPathName || dwServiceType == SERVICE_NO_CHANGE ||
        dwStartType == SERVICE_NO_CHANGE || dwErrorControl == SERVICE_NO_CHANGE ||
        !Validates(dwServiceType, dwStartType, dwErrorControl)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string key = Key(lpServiceName);
    std::wstring display = lpDisplayName && *lpDisplayName ? lpDisplayName : lpServiceName;
    DWORD error = ERROR_SUCCESS;
    bool written = Database().Update([&](json& doc) {
        if (auto it = doc.find(key); it != doc.end()) {
            error = it->value("deleted", false) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
            return;
        }
        for (auto& [k, v] : doc.items())
            if (v.is_object() && dwplatform::detail::EqualsNoCase(W(v, "displayName"), display)) {
                error = ERROR_DUPLICATE_SERVICE_NAME;
                return;
            }
        json e = json::object();
        e["name"] = U8(lpServiceName);
        e["displayName"] = U8(display);
        e["type"] = dwServiceType;
        e["start"] = dwStartType;
        e["errorControl"] = dwErrorControl;
        e["binaryPath"] = U8(lpBinaryPathName);
        e["group"] = U8(lpLoadOrderGroup ? lpLoadOrderGroup : L"");
        e["dependencies"] = MultiString(lpDependencies);
        e["account"] = U8(lpServiceStartName && *lpServiceStartName ? lpServiceStartName : L"LocalSystem");
        // The password itself is never kept: only that one was given.
        e["passwordSet"] = lpPassword && *lpPassword;
        e["status"] = json{{"state", SERVICE_STOPPED}};
        doc[key] = e;
    });
    if (error == ERROR_SUCCESS && !written) error = ERROR_ACCESS_DENIED;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    if (lpdwTagId) *lpdwTagId = 0;
    auto object = std::make_shared<ServiceObject>();
    object->key = key;
    object->name = lpServiceName;
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SC_HANDLE>(dwplatform::detail::InsertHandle(std::move(object)));
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD) {
    DW_FAULT_POINT("OpenServiceW", nullptr);
    if (!dwplatform::detail::LookupHandleAs<ManagerObject>(reinterpret_cast<HANDLE>(hSCManager))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!lpServiceName || !*lpServiceName) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    json entry;
    std::string key = Key(lpServiceName);
    if (!ReadEntry(key, entry)) return nullptr;
    auto object = std::make_shared<ServiceObject>();
    object->key = key;
    object->name = W(entry, "name");
    return reinterpret_cast<SC_HANDLE>(dwplatform::detail::InsertHandle(std::move(object)));
}

BOOL DeleteService(SC_HANDLE hService) {
    DW_FAULT_POINT("DeleteService", FALSE);
    auto service = ServiceOrFail(hService);
    if (!service) return FALSE;
    DWORD error = ERROR_SUCCESS;
    Database().Update([&](json& doc) {
        auto it = doc.find(service->key);
        if (it == doc.end()) {
            error = ERROR_SERVICE_DOES_NOT_EXIST;
            return;
        }
        if (it->value("deleted", false)) {
            error = ERROR_SERVICE_MARKED_FOR_DELETE;
            return;
        }
        // A running service goes when it stops.
        if (StatusOf(*it).dwCurrentState == SERVICE_STOPPED)
            doc.erase(it);
        else
            (*it)["deleted"] = true;
    });
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                          LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                          LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                          LPCWSTR lpDisplayName) {
    DW_FAULT_POINT("ChangeServiceConfigW", FALSE);
    auto service = ServiceOrFail(hService);
    if (!service) return FALSE;
    if (!Validates(dwServiceType, dwStartType, dwErrorControl)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool found = false;
    Database().Update([&](json& doc) {
        auto it = doc.find(service->key);
        if (it == doc.end() || it->value("deleted", false)) return;
        found = true;
        json& e = *it;
        if (dwServiceType != SERVICE_NO_CHANGE) e["type"] = dwServiceType;
        if (dwStartType != SERVICE_NO_CHANGE) e["start"] = dwStartType;
        if (dwErrorControl != SERVICE_NO_CHANGE) e["errorControl"] = dwErrorControl;
        if (lpBinaryPathName) e["binaryPath"] = U8(lpBinaryPathName);
        if (lpLoadOrderGroup) e["group"] = U8(lpLoadOrderGroup);
        if (lpDependencies) e["dependencies"] = MultiString(lpDependencies);
        if (lpServiceStartName) e["account"] = U8(lpServiceStartName);
        if (lpPassword) e["passwordSet"] = *lpPassword != 0;
        if (lpDisplayName) e["displayName"] = U8(lpDisplayName);
    });
    if (!found) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    if (lpdwTagId) *lpdwTagId = 0;
    return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
    DW_FAULT_POINT("ChangeServiceConfig2W", FALSE);
    auto service = ServiceOrFail(hService);
    if (!service) return FALSE;
    if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION && dwInfoLevel != SERVICE_CONFIG_FAILURE_ACTIONS) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (!lpInfo) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    if (dwInfoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
        auto* fa = static_cast<SERVICE_FAILURE_ACTIONSW*>(lpInfo);
        if (fa->cActions && !fa->lpsaActions) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    bool found = false;
    Database().Update([&](json& doc) {
        auto it = doc.find(service->key);
        if (it == doc.end() || it->value("deleted", false)) return;
        found = true;
        json& e = *it;
        if (dwInfoLevel == SERVICE_CONFIG_DESCRIPTION) {
            auto* d = static_cast<SERVICE_DESCRIPTIONW*>(lpInfo);
            if (d->lpDescription) {
                if (*d->lpDescription)
                    e["description"] = U8(d->lpDescription);
                else
                    e.erase("description");
            }
            return;
        }
        auto* fa = static_cast<SERVICE_FAILURE_ACTIONSW*>(lpInfo);
        json& f = e["failureActions"];
        if (!f.is_object())
            f = json{{"resetPeriod", 0}, {"rebootMessage", ""}, {"command", ""}, {"actions", json::array()}};
        if (fa->lpRebootMsg) f["rebootMessage"] = U8(fa->lpRebootMsg);
        if (fa->lpCommand) f["command"] = U8(fa->lpCommand);
        if (fa->lpsaActions) {
            json actions = json::array();
            for (DWORD i = 0; i < fa->cActions; ++i)
                actions.push_back(json{{"type", static_cast<int>(fa->lpsaActions[i].Type)},
                                       {"delay", fa->lpsaActions[i].Delay}});
            f["actions"] = actions;
            f["resetPeriod"] = fa->cActions ? fa->dwResetPeriod : 0;
        }
    });
    if (!found) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    return TRUE;
}

namespace {

// Lays out a fixed record followed by its strings in a caller's buffer.
class BufferWriter {
public:
    BufferWriter(LPBYTE buffer, DWORD size, size_t fixed) : buffer_(buffer), size_(size), used_(fixed) {}
    // Reserves room for a string (or a double-NUL list) and returns where it goes.
    LPWSTR Add(const std::wstring& text, bool multi = false) {
        size_t chars = text.size() + (multi ? 2 : 1);
        used_ = (used_ + alignof(wchar_t) - 1) & ~(alignof(wchar_t) - 1);
        size_t offset = used_;
        used_ += chars * sizeof(wchar_t);
        if (!buffer_ || used_ > size_) return nullptr;
        auto* out = reinterpret_cast<LPWSTR>(buffer_ + offset);
        std::wmemcpy(out, text.data(), text.size());
        out[text.size()] = 0;
        if (multi) out[text.size() + 1] = 0;
        return out;
    }
    template <class T>
    T* AddArray(size_t count) {
        used_ = (used_ + alignof(T) - 1) & ~(alignof(T) - 1);
        size_t offset = used_;
        used_ += count * sizeof(T);
        if (!buffer_ || used_ > size_) return nullptr;
        return reinterpret_cast<T*>(buffer_ + offset);
    }
    bool Fits() const { return buffer_ && used_ <= size_; }
    DWORD Needed() const { return static_cast<DWORD>(used_); }

private:
    LPBYTE buffer_;
    DWORD size_;
    size_t used_;
};

std::wstring JoinMulti(const json& list) {
    std::wstring out;
    if (!list.is_array()) return out;
    for (auto& v : list)
        if (v.is_string()) {
            out += dwplatform::Utf8ToWide(v.get<std::string>());
            out.push_back(L'\0');
        }
    if (!out.empty()) out.pop_back();  // the writer adds the two closing NULs
    return out;
}

}  // namespace

BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                         LPDWORD pcbBytesNeeded) {
    DW_FAULT_POINT("QueryServiceConfigW", FALSE);
    auto service = ServiceOrFail(hService);
    if (!service) return FALSE;
    if (!pcbBytesNeeded) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    json e;
    if (!ReadEntry(service->key, e)) return FALSE;
    LPBYTE buffer = reinterpret_cast<LPBYTE>(lpServiceConfig);
    BufferWriter w(buffer, cbBufSize, sizeof(QUERY_SERVICE_CONFIGW));
    QUERY_SERVICE_CONFIGW c{};
    c.dwServiceType = e.value("type", DWORD{0});
    c.dwStartType = e.value("start", DWORD{0});
    c.dwErrorControl = e.value("errorControl", DWORD{0});
    c.lpBinaryPathName = w.Add(W(e, "binaryPath"));
    c.lpLoadOrderGroup = w.Add(W(e, "group"));
    c.lpDependencies = w.Add(JoinMulti(e.value("dependencies", json::array())), true);
    c.lpServiceStartName = w.Add(W(e, "account"));
    c.lpDisplayName = w.Add(W(e, "displayName"));
    *pcbBytesNeeded = w.Needed();
    if (!lpServiceConfig || !w.Fits()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *lpServiceConfig = c;
    return TRUE;
}

BOOL QueryServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
    DW_FAULT_POINT("QueryServiceConfig2W", FALSE);
    auto service = ServiceOrFail(hService);
    if (!service) return FALSE;
    if (!pcbBytesNeeded) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    json e;
    if (!ReadEntry(service->key, e)) return FALSE;
    if (dwInfoLevel == SERVICE_CONFIG_DESCRIPTION) {
        BufferWriter w(lpBuffer, cbBufSize, sizeof(SERVICE_DESCRIPTIONW));
        SERVICE_DESCRIPTIONW d{};
        if (e.contains("description")) d.lpDescription = w.Add(W(e, "description"));
        *pcbBytesNeeded = w.Needed();
        if (!w.Fits()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(lpBuffer, &d, sizeof d);
        return TRUE;
    }
    if (dwInfoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
        json f = e.value("failureActions", json::object());
        json actions = f.value("actions", json::array());
        BufferWriter w(lpBuffer, cbBufSize, sizeof(SERVICE_FAILURE_ACTIONSW));
        SERVICE_FAILURE_ACTIONSW fa{};
        fa.dwResetPeriod = f.value("resetPeriod", DWORD{0});
        fa.cActions = static_cast<DWORD>(actions.size());
        SC_ACTION* list = fa.cActions ? w.AddArray<SC_ACTION>(fa.cActions) : nullptr;
        std::wstring reboot = W(f, "rebootMessage"), command = W(f, "command");
        fa.lpRebootMsg = reboot.empty() ? nullptr : w.Add(reboot);
        fa.lpCommand = command.empty() ? nullptr : w.Add(command);
        *pcbBytesNeeded = w.Needed();
        if (!w.Fits()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        for (DWORD i = 0; i < fa.cActions; ++i) {
            list[i].Type = static_cast<SC_ACTION_TYPE>(actions[i].value("type", 0));
            list[i].Delay = actions[i].value("delay", DWORD{0});
        }
        fa.lpsaActions = list;
        std::memcpy(lpBuffer, &fa, sizeof fa);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
    DW_FAULT_POINT("QueryServiceStatusEx", FALSE);
    auto service = ServiceOrFail(hService);
    if (!service) return FALSE;
    if (InfoLevel != SC_STATUS_PROCESS_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (pcbBytesNeeded) *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    json e;
    if (!ReadEntry(service->key, e)) return FALSE;
    SERVICE_STATUS_PROCESS s = StatusOf(e);
    std::memcpy(lpBuffer, &s, sizeof s);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s,
                              &needed))
        return FALSE;
    std::memcpy(lpServiceStatus, &s, sizeof(SERVICE_STATUS));
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
    DW_FAULT_POINT("StartServiceW", FALSE);
    auto service = ServiceOrFail(hService);
    if (!service) return FALSE;
    json e;
    if (!ReadEntry(service->key, e)) return FALSE;
    if (e.value("start", DWORD{0}) == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return FALSE;
    }
    if (StatusOf(e).dwCurrentState != SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    std::string program;
    std::vector<std::wstring> args;
    if (!ParseCommandLine(W(e, "binaryPath"), program, args)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    json startArgs = json::array();
    for (DWORD i = 0; i < dwNumServiceArgs; ++i)
        if (lpServiceArgVectors && lpServiceArgVectors[i]) startArgs.push_back(U8(lpServiceArgVectors[i]));

    DWORD error = ERROR_SUCCESS;
    Database().Update([&](json& doc) {
        auto it = doc.find(service->key);
        if (it == doc.end()) {
            error = ERROR_SERVICE_DOES_NOT_EXIST;
            return;
        }
        if (StatusOf(*it).dwCurrentState != SERVICE_STOPPED) {
            error = ERROR_SERVICE_ALREADY_RUNNING;
            return;
        }
        (*it)["status"] = json{{"state", SERVICE_START_PENDING},
                               {"pid", 0},
                               {"connected", false},
                               {"spawning", true},
                               {"waitHint", 2000}};
        (*it)["startArgs"] = startArgs;
    });
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    std::string output = (ServiceFolder() / (service->key + ".out")).string();
    pid_t pid = Spawn(program, args, U8(service->name), output, &error);
    if (!pid) {
        Database().Update([&](json& doc) {
            if (auto it = doc.find(service->key); it != doc.end())
                (*it)["status"] = json{{"state", SERVICE_STOPPED}};
        });
        SetLastError(error);
        return FALSE;
    }
    Database().Update([&](json& doc) {
        auto it = doc.find(service->key);
        if (it == doc.end()) return;
        json& status = (*it)["status"];
        if (status.value("pid", DWORD{0}) == 0) status["pid"] = static_cast<DWORD>(pid);
        status.erase("spawning");
    });
    // Windows returns once the program has connected to the manager.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    for (;;) {
        bool connected = false, gone = false;
        Database().View([&](const json& doc) {
            auto it = doc.find(service->key);
            if (it == doc.end()) {
                gone = true;
                return;
            }
            const json status = it->value("status", json::object());
            connected =
                status.value("connected", false) || status.value("state", DWORD{0}) == SERVICE_STOPPED;
        });
        if (connected) return TRUE;
        if (gone || !ProcessAlive(static_cast<DWORD>(pid)) || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Database().Update([&](json& doc) {
        if (auto it = doc.find(service->key); it != doc.end())
            (*it)["status"] = json{{"state", SERVICE_STOPPED}};
    });
    ::kill(pid, SIGKILL);
    SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    return FALSE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    DW_FAULT_POINT("ControlService", FALSE);
    auto service = ServiceOrFail(hService);
    if (!service) return FALSE;
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    // The system's own controls cannot be sent by programs.
    switch (dwControl) {
        case SERVICE_CONTROL_SHUTDOWN:
        case SERVICE_CONTROL_DEVICEEVENT:
        case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
        case SERVICE_CONTROL_POWEREVENT:
        case SERVICE_CONTROL_SESSIONCHANGE:
        case SERVICE_CONTROL_PRESHUTDOWN:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        default:
            if (dwControl > 255 || (dwControl > SERVICE_CONTROL_PRESHUTDOWN && dwControl < 128) ||
                dwControl == 0) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
    }
    SERVICE_STATUS_PROCESS after{};
    DWORD error = Deliver(service->key, dwControl, 0, 0, nullptr, &after);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        if (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || error == ERROR_INVALID_SERVICE_CONTROL) {
            json e;
            if (ReadEntry(service->key, e)) {
                SERVICE_STATUS_PROCESS s = StatusOf(e);
                std::memcpy(lpServiceStatus, &s, sizeof(SERVICE_STATUS));
            }
            SetLastError(error);
        }
        return FALSE;
    }
    std::memcpy(lpServiceStatus, &after, sizeof(SERVICE_STATUS));
    return TRUE;
}

BOOL ControlServiceExW(SC_HANDLE hService, DWORD dwControl, DWORD dwInfoLevel, PVOID pControlParams) {
    if (dwInfoLevel != SERVICE_CONTROL_STATUS_REASON_INFO || !pControlParams) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    auto* params = static_cast<SERVICE_CONTROL_STATUS_REASON_PARAMSW*>(pControlParams);
    SERVICE_STATUS status{};
    if (!ControlService(hService, dwControl, &status)) return FALSE;
    SERVICE_STATUS_PROCESS full{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full), sizeof full,
                             &needed))
        params->ServiceStatus = full;
    else
        std::memcpy(&params->ServiceStatus, &status, sizeof status);
    return TRUE;
}

// --- the service program's side ---------------------------------------------------

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                    LPHANDLER_FUNCTION_EX lpHandlerProc, LPVOID lpContext) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.running) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    if (!lpHandlerProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    (void)lpServiceName;  // a program runs one service: the one it was started as
    d.handler = lpHandlerProc;
    d.context = lpContext;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(kStatusHandle);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.running || !lpHandlerProc) {
            SetLastError(d.running ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_NOT_IN_EXE);
            return nullptr;
        }
        d.simpleHandler = lpHandlerProc;
        d.handler = nullptr;
    }
    (void)lpServiceName;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(kStatusHandle);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    DW_FAULT_POINT("SetServiceStatus", FALSE);
    Dispatcher& d = TheDispatcher();
    if (reinterpret_cast<std::uintptr_t>(hServiceStatus) != kStatusHandle || !d.running) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpServiceStatus || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
        lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (!WriteStatus(d.key, *lpServiceStatus, GetCurrentProcessId())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED) {
        d.stopped = true;
        WakeDispatcher();
    }
    return TRUE;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
    DW_FAULT_POINT("StartServiceCtrlDispatcherW", FALSE);
    if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* envName = std::getenv("DW_SERVICE_NAME");
    if (!envName || !*envName) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.running) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        d.name = dwplatform::Utf8ToWide(envName);
        d.key = Key(d.name);
    }
    json entry;
    if (!ReadEntry(d.key, entry)) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    int listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    socklen_t len = dwplatform::detail::MakeAbstractAddress(ControlAddress(d.key), addr);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd, 16) != 0) {
        if (listenFd >= 0) ::close(listenFd);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    if (::pipe2(d.wake, O_CLOEXEC) != 0) {
        ::close(listenFd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.running = true;
        d.stopped = false;
    }
    DWORD self = GetCurrentProcessId();
    Database().Update([&](json& doc) {
        auto it = doc.find(d.key);
        if (it == doc.end()) return;
        json& status = (*it)["status"];
        status["state"] = SERVICE_START_PENDING;
        status["pid"] = self;
        status["connected"] = true;
    });

    // The service's main function on a thread of its own, as on Windows.
    std::vector<std::wstring> argStore{d.name};
    for (auto& a : entry.value("startArgs", json::array()))
        if (a.is_string()) argStore.push_back(dwplatform::Utf8ToWide(a.get<std::string>()));
    LPSERVICE_MAIN_FUNCTIONW serviceMain = lpServiceStartTable[0].lpServiceProc;
    std::thread mainThread([&d, serviceMain, argStore]() mutable {
        std::vector<LPWSTR> argv;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        serviceMain(static_cast<DWORD>(argStore.size()), argv.data());
        // A main function that returns without reporting the end has ended all the same.
        if (!d.stopped) {
            SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SUCCESS, 0, 0, 0};
            WriteStatus(d.key, s, GetCurrentProcessId());
            d.stopped = true;
        }
        WakeDispatcher();
    });

    // Controls run on this thread, one at a time.
    while (!d.stopped) {
        struct pollfd p[2] = {{listenFd, POLLIN, 0}, {d.wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) {
            char buf[16];
            ssize_t ignored = ::read(d.wake[0], buf, sizeof buf);
            (void)ignored;
            continue;
        }
        if (!(p[0].revents & POLLIN)) continue;
        int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        ControlRequest request{};
        ControlReply reply{ERROR_CALL_NOT_IMPLEMENTED};
        if (::recv(conn, &request, sizeof request, 0) == sizeof request) {
            LPHANDLER_FUNCTION_EX handler;
            LPHANDLER_FUNCTION simple;
            LPVOID context;
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                handler = d.handler;
                simple = d.simpleHandler;
                context = d.context;
            }
            WTSSESSION_NOTIFICATION note{sizeof(WTSSESSION_NOTIFICATION), request.sessionId};
            LPVOID data = request.control == SERVICE_CONTROL_SESSIONCHANGE ? &note : nullptr;
            if (handler) {
                reply.result = handler(request.control, request.eventType, data, context);
            } else if (simple) {
                simple(request.control);
                reply.result = NO_ERROR;
            }
        }
        ::send(conn, &reply, sizeof reply, MSG_NOSIGNAL);
        ::close(conn);
    }
    ::close(listenFd);
    mainThread.join();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.running = false;
        d.handler = nullptr;
        d.simpleHandler = nullptr;
        ::close(d.wake[0]);
        ::close(d.wake[1]);
        d.wake[0] = d.wake[1] = -1;
    }
    return TRUE;
}

// --- tools and tests ------------------------------------------------------------------

namespace dwplatform::services {

DWORD SendControl(const std::wstring& serviceName, DWORD control, DWORD eventType, DWORD sessionId,
                  DWORD* handlerResult) {
    return Deliver(Key(serviceName), control, eventType, sessionId, handlerResult, nullptr);
}

std::vector<ServiceInfo> List() {
    std::vector<ServiceInfo> out;
    Database().View([&](const json& doc) {
        for (auto& [key, e] : doc.items()) {
            if (!e.is_object() || e.value("deleted", false)) continue;
            ServiceInfo info;
            info.name = W(e, "name");
            info.displayName = W(e, "displayName");
            info.binaryPath = W(e, "binaryPath");
            info.startType = e.value("start", DWORD{0});
            SERVICE_STATUS_PROCESS s = StatusOf(e);
            info.state = s.dwCurrentState;
            info.processId = s.dwProcessId;
            out.push_back(std::move(info));
        }
    });
    return out;
}

}  // namespace dwplatform::services
