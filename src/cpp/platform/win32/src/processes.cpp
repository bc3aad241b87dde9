// Processes of the machine, their tokens and tool-help snapshots. The real
// Linux processes come from /proc; the machine model adds simulated ones with
// pids no real process can have. A process keeps the session it was started
// in with a token (recorded under the root, checked against its start time so
// that a reused pid does not inherit it).
#include "sessions_internal.h"

#include <processcreation.h>
#include <psapi.h>
#include <securitybaseapi.h>
#include <tlhelp32.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dwplatform {
namespace detail {
void AccountOfUid(uid_t uid, std::wstring& sid, std::wstring& user, std::wstring& domain);
}  // namespace detail

namespace {

using nlohmann::json;

// Above any Linux pid (pid_max is at most 2^22).
constexpr DWORD kSimulatedPidBase = 0x70000000;

std::string ReadText(const std::string& path) {
    return dwplatform::detail::ReadProcFile(path);
}

struct StatFields {
    DWORD parent = 0;
    DWORD threads = 1;
    unsigned long long startTime = 0;
    std::string comm;
};

bool ReadStat(DWORD pid, StatFields& out) {
    std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    out.comm = text.substr(open + 1, close - open - 1);
    // Fields after the name: state(3) ppid(4) ... num_threads(20) ... starttime(22).
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    if (fields.size() < 20) return false;
    out.parent = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
    out.threads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
    out.startTime = std::strtoull(fields[19].c_str(), nullptr, 10);
    return true;
}

std::wstring FileNameOf(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::mutex& ExecImageMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<DWORD, std::string>& ExecImages() {
    static std::map<DWORD, std::string> images;
    return images;
}

std::optional<std::string> ExecImageOf(DWORD pid) {
    std::lock_guard<std::mutex> lock(ExecImageMutex());
    const auto found = ExecImages().find(pid);
    if (found == ExecImages().end()) return std::nullopt;
    return found->second;
}

std::optional<detail::ProcessRecord> RealProcess(DWORD pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    StatFields fields;
    if (!ReadStat(pid, fields)) return std::nullopt;
    detail::ProcessRecord p;
    p.pid = pid;
    p.parent = fields.parent;
    p.threads = fields.threads;
    char target[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (const auto exec = ExecImageOf(pid)) {
        p.image = UnixPathToWindows(*exec);
        p.exeName = FileNameOf(p.image);
    } else if (n > 0) {
        std::string exe(target, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        p.image = UnixPathToWindows(exe);
        p.exeName = FileNameOf(p.image);
    } else {
        p.imageDenied = errno == EACCES || errno == EPERM;
        // Kernel threads have no program file; others may hide it from us.
        std::string cmdline = ReadText(dir + "/cmdline");
        std::string first = cmdline.substr(0, cmdline.find('\0'));
        p.exeName = first.empty() ? Utf8ToWide(fields.comm) : FileNameOf(Utf8ToWide(first));
    }
    detail::AccountOfUid(st.st_uid, p.sid, p.user, p.domain);
    return p;
}

detail::ProcessRecord FromModel(const json& entry) {
    detail::ProcessRecord p;
    p.simulated = true;
    p.pid = entry.value("pid", 0u);
    p.parent = entry.value("parent", 0u);
    p.image = Utf8ToWide(entry.value("image", ""));
    p.exeName = FileNameOf(p.image);
    std::wstring user = Utf8ToWide(entry.value("user", ""));
    if (user.rfind(L"S-1-", 0) == 0) {
        p.sid = user;
    } else if (!user.empty()) {
        p.sid = machine::LookupAccount(user);
    }
    if (auto account = machine::LookupSid(p.sid)) {
        p.user = account->name;
        p.domain = account->domain;
    }
    if (entry.contains("session") && entry["session"].is_number_unsigned())
        p.session = entry["session"].get<DWORD>();
    return p;
}

// --- sessions of started processes ---------------------------------------------

detail::SharedJsonFile& SessionRecords() {
    static std::mutex mutex;
    static std::uint64_t generation = ~0ull;
    static std::unique_ptr<detail::SharedJsonFile> file;
    std::lock_guard<std::mutex> lock(mutex);
    if (!file || generation != detail::CacheGeneration()) {
        generation = detail::CacheGeneration();
        file = std::make_unique<detail::SharedJsonFile>(PlatformRoot() / "state" / "process-sessions.json");
    }
    return *file;
}

std::optional<DWORD> RecordedSession(DWORD pid) {
    StatFields fields;
    if (!ReadStat(pid, fields)) return std::nullopt;
    std::optional<DWORD> session;
    SessionRecords().View([&](const json& doc) {
        auto it = doc.find(std::to_string(pid));
        if (it == doc.end() || !it->is_object()) return;
        if (it->value("start", 0ull) == fields.startTime) session = it->value("session", 0u);
    });
    return session;
}

// --- kernel objects --------------------------------------------------------------

struct SimulatedProcessObject : detail::KernelObject {
    DWORD pid = 0;
};

struct TokenObject : detail::KernelObject {
    std::wstring sid, user, domain;
    DWORD session = 0;
    TOKEN_TYPE type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation;
    std::mutex mutex;  // guards session
};

struct SnapshotObject : detail::KernelObject {
    std::vector<PROCESSENTRY32W> processes;
    std::vector<MODULEENTRY32W> modules;
    size_t nextProcess = 0, nextModule = 0;
    std::mutex mutex;
};

thread_local std::shared_ptr<detail::KernelObject> t_impersonation;

void CopyText(WCHAR* out, size_t capacity, const std::wstring& text) {
    size_t n = std::min(text.size(), capacity - 1);
    std::wmemcpy(out, text.data(), n);
    out[n] = 0;
}

}  // namespace

namespace detail {

void SetExecImage(DWORD pid, const std::string& unixPath) {
    std::lock_guard<std::mutex> lock(ExecImageMutex());
    ExecImages()[pid] = unixPath;
}

void ClearExecImage(DWORD pid) {
    std::lock_guard<std::mutex> lock(ExecImageMutex());
    ExecImages().erase(pid);
}

std::vector<ProcessRecord> ListProcesses() {
    std::vector<ProcessRecord> list;
    if (DIR* dir = ::opendir("/proc")) {
        std::vector<DWORD> pids;
        while (dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            unsigned long pid = std::strtoul(e->d_name, &end, 10);
            if (end && !*end && pid > 0) pids.push_back(static_cast<DWORD>(pid));
        }
        ::closedir(dir);
        std::sort(pids.begin(), pids.end());
        for (DWORD pid : pids)
            if (auto p = RealProcess(pid)) list.push_back(std::move(*p));
    }
    json doc = MachineFile().Read();
    auto it = doc.find("processes");
    if (it != doc.end() && it->is_array())
        for (const auto& entry : *it)
            if (entry.is_object()) list.push_back(FromModel(entry));
    return list;
}

std::optional<ProcessRecord> FindProcess(DWORD pid) {
    if (pid == 0) return std::nullopt;
    if (pid < kSimulatedPidBase) return RealProcess(pid);
    std::optional<ProcessRecord> found;
    json doc = MachineFile().Read();
    auto it = doc.find("processes");
    if (it != doc.end() && it->is_array())
        for (const auto& entry : *it)
            if (entry.is_object() && entry.value("pid", 0u) == pid) found = FromModel(entry);
    return found;
}

std::optional<DWORD> SessionOfUser(const std::wstring& domain, const std::wstring& user) {
    if (user.empty()) return std::nullopt;
    std::wstring machineDomain = machine::Domain();
    for (const auto& s : machine::Sessions()) {
        if (s.user.empty() || !EqualsNoCase(s.user, user)) continue;
        const std::wstring& d = s.domain.empty() ? machineDomain : s.domain;
        if (EqualsNoCase(d, domain)) return s.id;
    }
    return std::nullopt;
}

DWORD SessionOfProcess(const ProcessRecord& process) {
    if (process.session) return *process.session;
    if (!process.simulated)
        if (auto recorded = RecordedSession(process.pid)) return *recorded;
    if (auto s = SessionOfUser(process.domain, process.user)) return *s;
    return 0;
}

bool RecordSession(DWORD pid, DWORD session) {
    StatFields fields;
    if (!ReadStat(pid, fields)) return false;
    return SessionRecords().Update([&](json& doc) {
        // Drop records of processes that have ended.
        for (auto it = doc.begin(); it != doc.end();) {
            StatFields other;
            DWORD otherPid = static_cast<DWORD>(std::strtoul(it.key().c_str(), nullptr, 10));
            if (!ReadStat(otherPid, other) || other.startTime != it->value("start", 0ull))
                it = doc.erase(it);
            else
                ++it;
        }
        doc[std::to_string(pid)] = {{"session", session}, {"start", fields.startTime}};
    });
}

std::optional<DWORD> RecordedSessionOf(DWORD pid) {
    return RecordedSession(pid);
}

HANDLE OpenModelProcess(DWORD pid) {
    if (pid < kSimulatedPidBase || !FindProcess(pid)) return nullptr;
    auto object = std::make_shared<SimulatedProcessObject>();
    object->pid = pid;
    return InsertHandle(std::move(object));
}

DWORD ProcessIdOfHandle(HANDLE process) {
    if (process == GetCurrentProcess()) return GetCurrentProcessId();
    if (auto sim = LookupHandleAs<SimulatedProcessObject>(process)) return sim->pid;
    DWORD saved = GetLastError();
    DWORD pid = GetProcessId(process);
    SetLastError(saved);
    return pid;
}

// The token of a handle, for the other calls of the layer.
std::shared_ptr<KernelObject> LookupToken(HANDLE token) {
    return LookupHandleAs<TokenObject>(token);
}

bool TokenIdentity(HANDLE token, std::wstring& sid, std::wstring& user, std::wstring& domain,
                   DWORD& session) {
    auto t = LookupHandleAs<TokenObject>(token);
    if (!t) return false;
    sid = t->sid;
    user = t->user;
    domain = t->domain;
    std::lock_guard<std::mutex> lock(t->mutex);
    session = t->session;
    return true;
}

bool ImpersonatedUser(std::wstring& name) {
    auto t = std::dynamic_pointer_cast<TokenObject>(t_impersonation);
    if (!t || t->user.empty()) return false;
    // SYSTEM has no folder of its own below C:\Users.
    if (t->sid == L"S-1-5-18") return false;
    name = t->user;
    return true;
}

void ImpersonateAccount(const std::wstring& sid, const std::wstring& user, const std::wstring& domain,
                        DWORD session) {
    auto token = std::make_shared<TokenObject>();
    token->sid = sid;
    token->user = user;
    token->domain = domain;
    token->session = session;
    token->type = TokenImpersonation;
    token->level = SecurityImpersonation;
    t_impersonation = std::move(token);
}

ScopedTokenUser::ScopedTokenUser(HANDLE token) {
    if (!token) return;
    auto t = LookupHandleAs<TokenObject>(token);
    if (!t) return;
    previous_ = t_impersonation;
    t_impersonation = t;
    active_ = true;
}

ScopedTokenUser::~ScopedTokenUser() {
    if (active_) t_impersonation = previous_;
}

}  // namespace detail

namespace machine {

DWORD AddProcess(const SimulatedProcess& process) {
    std::wstring domain, name;
    if (!process.user.empty() && process.user.rfind(L"S-1-", 0) != 0) {
        size_t cut = process.user.find(L'\\');
        domain = cut == std::wstring::npos ? Domain() : process.user.substr(0, cut);
        name = cut == std::wstring::npos ? process.user : process.user.substr(cut + 1);
        if (LookupAccount(process.user).empty()) AddAccount(domain, name);
    }
    DWORD pid = process.pid;
    detail::MachineFile().Update([&](json& doc) {
        json& list = doc["processes"];
        if (!list.is_array()) list = json::array();
        if (pid == 0) {
            pid = kSimulatedPidBase;
            for (const auto& e : list) pid = std::max(pid, e.value("pid", 0u) + 4);
        }
        json entry = {{"pid", pid},
                      {"image", WideToUtf8(process.image)},
                      {"user", WideToUtf8(process.user)},
                      {"parent", process.parent}};
        if (process.session != kNoSession) entry["session"] = process.session;
        list.push_back(entry);
    });
    return pid;
}

void RemoveProcess(DWORD pid) {
    detail::MachineFile().Update([&](json& doc) {
        auto it = doc.find("processes");
        if (it == doc.end() || !it->is_array()) return;
        json kept = json::array();
        for (const auto& e : *it)
            if (e.value("pid", 0u) != pid) kept.push_back(e);
        *it = kept;
    });
}

std::vector<SimulatedProcess> SimulatedProcesses() {
    std::vector<SimulatedProcess> out;
    json doc = detail::MachineFile().Read();
    auto it = doc.find("processes");
    if (it == doc.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        SimulatedProcess p;
        p.pid = e.value("pid", 0u);
        p.image = Utf8ToWide(e.value("image", ""));
        p.user = Utf8ToWide(e.value("user", ""));
        p.parent = e.value("parent", 0u);
        if (e.contains("session") && e["session"].is_number_unsigned()) p.session = e["session"].get<DWORD>();
        out.push_back(p);
    }
    return out;
}

}  // namespace machine
}  // namespace dwplatform

using dwplatform::detail::FindProcess;
using dwplatform::detail::LookupHandleAs;
using dwplatform::detail::ProcessIdOfHandle;

// --- tokens ------------------------------------------------------------------------

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle) {
    DW_FAULT_POINT("OpenProcessToken", FALSE);
    if (!TokenHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *TokenHandle = nullptr;
    DWORD pid = ProcessIdOfHandle(ProcessHandle);
    if (pid == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto process = FindProcess(pid);
    if (!process) {
        // The process has ended; its handle stays valid but its token is gone.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto token = std::make_shared<dwplatform::TokenObject>();
    token->sid = process->sid;
    token->user = process->user;
    token->domain = process->domain;
    token->session = dwplatform::detail::SessionOfProcess(*process);
    *TokenHandle = dwplatform::detail::InsertHandle(std::move(token));
    return TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
    DW_FAULT_POINT("GetTokenInformation", FALSE);
    auto token = LookupHandleAs<dwplatform::TokenObject>(TokenHandle);
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!ReturnLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto answer = [&](const void* data, DWORD size) -> BOOL {
        *ReturnLength = size;
        if (TokenInformationLength < size || !TokenInformation) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(TokenInformation, data, size);
        return TRUE;
    };
    switch (TokenInformationClass) {
        case TokenUser: {
            std::vector<BYTE> sid = dwplatform::detail::SidFromText(token->sid);
            DWORD size = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
            *ReturnLength = size;
            if (TokenInformationLength < size || !TokenInformation) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            auto* user = static_cast<TOKEN_USER*>(TokenInformation);
            BYTE* sidBytes = static_cast<BYTE*>(TokenInformation) + sizeof(TOKEN_USER);
            if (!sid.empty()) std::memcpy(sidBytes, sid.data(), sid.size());
            user->User.Sid = sid.empty() ? nullptr : sidBytes;
            user->User.Attributes = 0;
            return TRUE;
        }
        case TokenSessionId: {
            DWORD session;
            {
                std::lock_guard<std::mutex> lock(token->mutex);
                session = token->session;
            }
            return answer(&session, sizeof session);
        }
        case TokenType: {
            TOKEN_TYPE type = token->type;
            return answer(&type, sizeof type);
        }
        case TokenImpersonationLevel: {
            if (token->type != TokenImpersonation) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            SECURITY_IMPERSONATION_LEVEL level = token->level;
            return answer(&level, sizeof level);
        }
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
}

BOOL SetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength) {
    DW_FAULT_POINT("SetTokenInformation", FALSE);
    auto token = LookupHandleAs<dwplatform::TokenObject>(TokenHandle);
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (TokenInformationClass != TokenSessionId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!TokenInformation || TokenInformationLength < sizeof(DWORD)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(token->mutex);
    std::memcpy(&token->session, TokenInformation, sizeof(DWORD));
    return TRUE;
}

BOOL DuplicateTokenEx(HANDLE hExistingToken, DWORD, LPSECURITY_ATTRIBUTES,
                      SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType,
                      PHANDLE phNewToken) {
    DW_FAULT_POINT("DuplicateTokenEx", FALSE);
    auto token = LookupHandleAs<dwplatform::TokenObject>(hExistingToken);
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!phNewToken || (TokenType != TokenPrimary && TokenType != TokenImpersonation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto copy = std::make_shared<dwplatform::TokenObject>();
    copy->sid = token->sid;
    copy->user = token->user;
    copy->domain = token->domain;
    {
        std::lock_guard<std::mutex> lock(token->mutex);
        copy->session = token->session;
    }
    copy->type = TokenType;
    copy->level = ImpersonationLevel;
    *phNewToken = dwplatform::detail::InsertHandle(std::move(copy));
    return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE hToken) {
    DW_FAULT_POINT("ImpersonateLoggedOnUser", FALSE);
    auto token = LookupHandleAs<dwplatform::TokenObject>(hToken);
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The thread holds its own reference: the caller may close the handle at once.
    dwplatform::t_impersonation = token;
    return TRUE;
}

BOOL RevertToSelf() {
    dwplatform::t_impersonation.reset();
    return TRUE;
}

HANDLE GetCurrentThread() {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD, BOOL, PHANDLE TokenHandle) {
    DW_FAULT_POINT("OpenThreadToken", FALSE);
    if (!TokenHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *TokenHandle = nullptr;
    if (ThreadHandle != GetCurrentThread()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto token = std::dynamic_pointer_cast<dwplatform::TokenObject>(dwplatform::t_impersonation);
    if (!token) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *TokenHandle = dwplatform::detail::InsertHandle(std::move(token));
    return TRUE;
}

// --- process queries -------------------------------------------------------------

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    DW_FAULT_POINT("ProcessIdToSessionId", FALSE);
    auto process = FindProcess(dwProcessId);
    if (!process || !pSessionId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pSessionId = dwplatform::detail::SessionOfProcess(*process);
    return TRUE;
}

namespace {

// The image path of a process handle, with the last error set on failure.
bool ImageOfHandle(HANDLE process, std::wstring& image) {
    DWORD pid = ProcessIdOfHandle(process);
    if (pid == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    auto record = FindProcess(pid);
    if (!record) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (record->image.empty()) {
        SetLastError(record->imageDenied || !record->simulated ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
        return false;
    }
    image = record->image;
    return true;
}

}  // namespace

BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD, LPWSTR lpExeName, PDWORD lpdwSize) {
    DW_FAULT_POINT("QueryFullProcessImageNameW", FALSE);
    if (!lpExeName || !lpdwSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring image;
    if (!ImageOfHandle(hProcess, image)) return FALSE;
    if (*lpdwSize <= image.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::wmemcpy(lpExeName, image.c_str(), image.size() + 1);
    *lpdwSize = static_cast<DWORD>(image.size());
    return TRUE;
}

DWORD GetModuleFileNameExW(HANDLE hProcess, HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    DW_FAULT_POINT("GetModuleFileNameExW", 0);
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (hModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::wstring image;
    if (!ImageOfHandle(hProcess, image)) return 0;
    size_t n = std::min<size_t>(image.size(), nSize - 1);
    std::wmemcpy(lpFilename, image.c_str(), n);
    lpFilename[n] = 0;
    if (n < image.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(n);
}

// --- tool-help snapshots -----------------------------------------------------------

namespace {

bool AddModules(DWORD pid, std::vector<MODULEENTRY32W>& modules) {
    auto record = FindProcess(pid);
    if (!record) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (record->image.empty()) {
        SetLastError(record->imageDenied ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
        return false;
    }
    // The program first, then the shared objects mapped into the process.
    std::vector<std::pair<std::wstring, std::pair<std::uintptr_t, std::uintptr_t>>> files;
    files.push_back({record->image, {0, 0}});
    if (!record->simulated) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            size_t slash = line.find('/');
            if (slash == std::string::npos) continue;
            std::string path = line.substr(slash);
            std::uintptr_t from = std::strtoull(line.c_str(), nullptr, 16);
            std::uintptr_t to = std::strtoull(line.c_str() + line.find('-') + 1, nullptr, 16);
            std::wstring windows = dwplatform::UnixPathToWindows(path);
            bool known = false;
            for (auto& f : files)
                if (f.first == windows) {
                    if (f.second.first == 0 || from < f.second.first) f.second.first = from;
                    f.second.second = std::max(f.second.second, to);
                    known = true;
                }
            if (!known && path.find(".so") != std::string::npos) files.push_back({windows, {from, to}});
        }
    }
    for (const auto& [path, range] : files) {
        MODULEENTRY32W m{};
        m.dwSize = sizeof m;
        m.th32ModuleID = 1;
        m.th32ProcessID = pid;
        m.GlblcntUsage = m.ProccntUsage = 0xFFFF;
        m.modBaseAddr = reinterpret_cast<BYTE*>(range.first);
        m.modBaseSize = static_cast<DWORD>(range.second - range.first);
        m.hModule = reinterpret_cast<HMODULE>(range.first);
        dwplatform::CopyText(m.szModule, MAX_MODULE_NAME32 + 1, dwplatform::FileNameOf(path));
        dwplatform::CopyText(m.szExePath, MAX_PATH, path);
        modules.push_back(m);
    }
    return true;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
    DW_FAULT_POINT("CreateToolhelp32Snapshot", INVALID_HANDLE_VALUE);
    auto snapshot = std::make_shared<dwplatform::SnapshotObject>();
    if (dwFlags & TH32CS_SNAPPROCESS) {
        for (const auto& p : dwplatform::detail::ListProcesses()) {
            PROCESSENTRY32W e{};
            e.dwSize = sizeof e;
            e.th32ProcessID = p.pid;
            e.cntThreads = p.threads;
            e.th32ParentProcessID = p.parent;
            e.pcPriClassBase = 8;
            dwplatform::CopyText(e.szExeFile, MAX_PATH, p.exeName);
            snapshot->processes.push_back(e);
        }
    }
    if (dwFlags & (TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32)) {
        DWORD pid = th32ProcessID ? th32ProcessID : GetCurrentProcessId();
        if (!AddModules(pid, snapshot->modules)) return INVALID_HANDLE_VALUE;
    }
    return dwplatform::detail::InsertHandle(std::move(snapshot));
}

namespace {

template <class Entry>
BOOL NextEntry(HANDLE snapshot, Entry* out, bool first, bool modules) {
    auto s = LookupHandleAs<dwplatform::SnapshotObject>(snapshot);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!out || out->dwSize < sizeof(Entry)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    size_t& next = modules ? s->nextModule : s->nextProcess;
    if (first) next = 0;
    const std::vector<Entry>* list;
    if constexpr (std::is_same_v<Entry, MODULEENTRY32W>)
        list = &s->modules;
    else
        list = &s->processes;
    if (next >= list->size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    DWORD size = out->dwSize;
    *out = (*list)[next++];
    out->dwSize = size;
    return TRUE;
}

}  // namespace

BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return NextEntry(hSnapshot, lppe, true, false);
}

BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return NextEntry(hSnapshot, lppe, false, false);
}

BOOL Module32FirstW(HANDLE hSnapshot, LPMODULEENTRY32W lpme) {
    return NextEntry(hSnapshot, lpme, true, true);
}

BOOL Module32NextW(HANDLE hSnapshot, LPMODULEENTRY32W lpme) {
    return NextEntry(hSnapshot, lpme, false, true);
}
