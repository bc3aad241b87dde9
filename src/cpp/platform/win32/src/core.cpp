// Last error, the platform root, shared state files, fault injection, the
// clock, kernel object handles and local memory.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}

namespace dwplatform::detail {

bool LockWithin(int fd, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

namespace {

int NarrowLockFile(int fd) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
    return fd;
}

}  // namespace

int OpenPrivateLockFile(const char* path) {
    return NarrowLockFile(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

int OpenPrivateLockFileAt(int folder, const char* name) {
    return NarrowLockFile(::openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace dwplatform::detail

namespace dwplatform::detail {

DWORD ErrnoToWin32(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EBUSY:
            return ERROR_BUSY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case ESPIPE:
            return ERROR_SEEK;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case EAGAIN:
            return ERROR_LOCK_VIOLATION;
        default:
            return ERROR_GEN_FAILURE;
    }
}

int Win32ToErrno(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_BROKEN_PIPE:
            return EPIPE;
        default:
            return EINVAL;
    }
}

DWORD SetErrorFromErrno(int err) {
    DWORD code = ErrnoToWin32(err);
    SetLastError(code);
    errno = err;
    return code;
}

// --- shared JSON files ---------------------------------------------------------

SharedJsonFile::SharedJsonFile(std::filesystem::path path, std::atomic<std::uint64_t>* changes, bool makeFolder)
    : path_(std::move(path)), changes_(changes), makeFolder_(makeFolder) {}

SharedJsonFile::Stamp SharedJsonFile::CurrentStamp() const {
    Stamp s;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        s.exists = true;
        s.ino = st.st_ino;
        s.size = static_cast<std::uint64_t>(st.st_size);
        s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        s.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    }
    return s;
}

nlohmann::json SharedJsonFile::LoadLocked(Stamp& stamp) const {
    // The file is only ever replaced by rename, so one open sees one version.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        stamp = Stamp{};
        return nlohmann::json::object();
    }
    struct stat st {};
    ::fstat(fd, &st);
    stamp.exists = true;
    stamp.ino = st.st_ino;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) doc = nlohmann::json::object();
    return doc;
}

nlohmann::json SharedJsonFile::Read() {
    std::lock_guard<std::mutex> lock(mutex_);
    Stamp now = CurrentStamp();
    if (!cached_ || !(now == stamp_)) {
        doc_ = LoadLocked(stamp_);
        cached_ = true;
        Replaced();
    }
    return doc_;
}

void SharedJsonFile::View(const std::function<void(const nlohmann::json&)>& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stamp now = CurrentStamp();
    if (!cached_ || !(now == stamp_)) {
        doc_ = LoadLocked(stamp_);
        cached_ = true;
        Replaced();
    }
    view(doc_);
}

bool SharedJsonFile::Update(const std::function<void(nlohmann::json&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::filesystem::path lockPath = path_;
    lockPath += ".lock";
    // The file's folder, one level below the root and only when the root exists:
    // a root that does not exist is never made here.
    std::error_code ec;
    if (makeFolder_) std::filesystem::create_directory(path_.parent_path(), ec);
    int lockFd = OpenPrivateLockFile(lockPath.c_str());
    if (lockFd < 0) return false;
    if (!LockWithin(lockFd, kSharedLockMilliseconds)) {
        ::close(lockFd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    Stamp stamp;
    nlohmann::json doc = LoadLocked(stamp);
    change(doc);
    std::string text = doc.dump(1);
    std::ostringstream tmpName;
    tmpName << path_.string() << ".tmp." << ::getpid() << "." << std::this_thread::get_id();
    std::string tmp = tmpName.str();
    bool ok = false;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ok = done == text.size();
        ::close(fd);
        if (ok) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
        if (!ok) ::unlink(tmp.c_str());
    }
    if (ok) {
        doc_ = std::move(doc);
        stamp_ = CurrentStamp();
        cached_ = true;
    } else {
        cached_ = false;
    }
    Replaced();
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return ok;
}

// --- root and caches -------------------------------------------------------------

namespace {

struct RootState {
    std::mutex mutex;
    bool ready = false;
    std::filesystem::path root;
    std::shared_ptr<SharedJsonFile> machine, registry, attributes;
    // Replaced files stay alive: a caller may still hold a reference.
    std::vector<std::shared_ptr<SharedJsonFile>> retired;
    std::uint64_t generation = 1;
};

std::atomic<std::uint64_t> g_modelGeneration{1};

RootState& State() {
    static RootState* state = new RootState;
    return *state;
}

constexpr const char* kNoRoot = "/dev/null/dwplatform";

struct RootChoice {
    std::filesystem::path path;
    bool given = false;  // named by DW_PLATFORM_ROOT
};

// $DW_PLATFORM_ROOT, else a folder of the account's own. Never a shared folder
// such as /tmp: whoever made it there first would own the machine.
RootChoice ChooseRoot() {
    RootChoice choice;
    if (const char* env = std::getenv("DW_PLATFORM_ROOT"); env && *env) {
        choice.path = env;
        choice.given = true;
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        choice.path = std::filesystem::path(xdg) / "dwplatform";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        choice.path = std::filesystem::path(home) / ".local" / "share" / "dwplatform";
    }
    if (!choice.path.empty()) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(choice.path, ec);
        if (!ec) choice.path = absolute;
        choice.path = choice.path.lexically_normal();
    }
    return choice;
}

// The default root is the account's own only when no other account can have
// made or replaced it: the folder is the account's and no one else may write
// to it, and every folder above belongs to the account or to root and is
// writable by others only with the sticky bit (as /tmp).
std::string DefaultRootProblem(const std::filesystem::path& root) {
    const uid_t self = ::geteuid();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return {};  // missing: reported by the caller
    if (!S_ISDIR(st.st_mode) || st.st_uid != self || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return "the default platform root " + root.string() +
               " is not this account's own folder (another account owns it or may write to it); "
               "set DW_PLATFORM_ROOT";
    for (std::filesystem::path folder = root.parent_path();; folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &st) != 0) break;
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
        if ((st.st_uid != self && st.st_uid != 0) || othersWrite)
            return "the default platform root " + root.string() + " lies in " + folder.string() +
                   ", which another account may change; set DW_PLATFORM_ROOT";
        if (folder == folder.root_path() || !folder.has_relative_path()) break;
    }
    return {};
}

std::string RootProblem(const RootChoice& choice) {
    if (choice.path.empty())
        return "DW_PLATFORM_ROOT is not set and there is no home folder for the default platform root";
    const std::string where = choice.given ? " (DW_PLATFORM_ROOT)" : " (the default; DW_PLATFORM_ROOT is not set)";
    std::error_code ec;
    const auto status = std::filesystem::status(choice.path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return "the platform root " + choice.path.string() + where +
               " does not exist; only the commands that make a machine create one";
    if (status.type() != std::filesystem::file_type::directory)
        return "the platform root " + choice.path.string() + where + " is not a folder";
    return choice.given ? std::string() : DefaultRootProblem(choice.path);
}

void EnsureReady(RootState& s) {
    if (s.ready) return;
    const RootChoice choice = ChooseRoot();
    // A default root that another account may have made: reading such a machine
    // would be worse than ending.
    if (!choice.given && !choice.path.empty()) {
        const std::string problem = DefaultRootProblem(choice.path);
        if (!problem.empty()) {
            std::fprintf(stderr, "dwplatform: %s\n", problem.c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
    // Nothing names a root: a path below a file, which no one can create.
    s.root = choice.path.empty() ? std::filesystem::path(kNoRoot) : choice.path;
    // A root that does not exist stays so: the machine then reads as empty and
    // nothing can be stored on it.
    std::error_code ec;
    if (std::filesystem::is_directory(s.root, ec)) {
        for (const char* sub : {"drive_c", "registry", "state"}) std::filesystem::create_directory(s.root / sub, ec);
    }
    s.machine = std::make_shared<SharedJsonFile>(s.root / "machine.json", &g_modelGeneration, false);
    s.registry = std::make_shared<SharedJsonFile>(s.root / "registry" / "registry.json");
    s.attributes = std::make_shared<SharedJsonFile>(s.root / "state" / "attributes.json");
    s.ready = true;
}

}  // namespace

std::uint64_t CacheGeneration() {
    RootState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.generation;
}

std::uint64_t ModelGeneration() {
    return g_modelGeneration.load(std::memory_order_acquire);
}

SharedJsonFile& MachineFile() {
    RootState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnsureReady(s);
    return *s.machine;
}

SharedJsonFile& RegistryFile() {
    RootState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnsureReady(s);
    return *s.registry;
}

SharedJsonFile& AttributeFile() {
    RootState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnsureReady(s);
    return *s.attributes;
}

}  // namespace dwplatform::detail

namespace dwplatform {

std::filesystem::path PlatformRoot() {
    auto& s = detail::State();
    bool created = false;
    std::filesystem::path root;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        created = !s.ready;
        detail::EnsureReady(s);
        root = s.root;
    }
    if (created) detail::CreateDefaultFolders();
    return root;
}

std::string PlatformRootProblem() {
    return detail::RootProblem(detail::ChooseRoot());
}

bool CreateMachineFolders(const std::filesystem::path& folder) {
    const std::filesystem::path root = PlatformRoot();
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return false;
    const std::filesystem::path relative = folder.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return false;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
}

void ResetCaches() {
    auto& s = detail::State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.ready) {
        s.retired.push_back(s.machine);
        s.retired.push_back(s.registry);
        s.retired.push_back(s.attributes);
    }
    s.ready = false;
    s.machine.reset();
    s.registry.reset();
    s.attributes.reset();
    ++s.generation;
    detail::g_modelGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// --- fault injection ---------------------------------------------------------------

namespace faults {
namespace {

struct Fault {
    DWORD error;
    int times;
};

std::mutex& FaultMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::unordered_map<std::string, Fault>& FaultTable() {
    static auto* table = new std::unordered_map<std::string, Fault>;
    return *table;
}

}  // namespace

void InjectFailure(const std::string& call, DWORD error, int times) {
    std::lock_guard<std::mutex> lock(FaultMutex());
    if (times == 0)
        FaultTable().erase(call);
    else
        FaultTable()[call] = Fault{error, times};
}

void ClearFailures() {
    std::lock_guard<std::mutex> lock(FaultMutex());
    FaultTable().clear();
}

bool ShouldFail(const char* call) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(FaultMutex());
        auto& table = FaultTable();
        if (table.empty()) return false;
        auto it = table.find(call);
        if (it == table.end()) return false;
        error = it->second.error;
        if (it->second.times > 0 && --it->second.times == 0) table.erase(it);
    }
    SetLastError(error);
    errno = detail::Win32ToErrno(error);
    return true;
}

}  // namespace faults

// --- clock ----------------------------------------------------------------------------

namespace clock {
namespace {

std::atomic<bool> g_virtual{false};
std::atomic<std::uint64_t> g_virtualNow{0};

std::uint64_t RealNow() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

void UseVirtualClock(std::uint64_t startMilliseconds) {
    g_virtualNow = startMilliseconds;
    g_virtual = true;
}

void UseRealClock() {
    g_virtual = false;
}

bool IsVirtual() {
    return g_virtual;
}

void Advance(std::uint64_t milliseconds) {
    g_virtualNow += milliseconds;
}

std::uint64_t NowMilliseconds() {
    return g_virtual ? g_virtualNow.load() : RealNow();
}

}  // namespace clock

}  // namespace dwplatform

DWORD GetTickCount() {
    return static_cast<DWORD>(dwplatform::clock::NowMilliseconds());
}

ULONGLONG GetTickCount64() {
    return dwplatform::clock::NowMilliseconds();
}

void Sleep(DWORD dwMilliseconds) {
    if (dwplatform::clock::IsVirtual()) {
        dwplatform::clock::Advance(dwMilliseconds);
        std::this_thread::yield();
        return;
    }
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    struct timespec ts {};
    ts.tv_sec = dwMilliseconds / 1000;
    ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// --- kernel object handles ----------------------------------------------------------

namespace dwplatform::detail {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    std::uintptr_t next = 0x1000;
};

HandleTable& Handles() {
    static auto* table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    auto& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    auto& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> doomed;  // destroyed outside the lock
    auto& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) return false;
    doomed = std::move(it->second);
    t.objects.erase(it);
    return true;
}

}  // namespace dwplatform::detail

namespace dwplatform::objects {

HANDLE CreateTestObject() {
    return detail::InsertHandle(std::make_shared<detail::KernelObject>());
}

std::optional<SecurityRecord> GetSecurity(HANDLE handle) {
    auto object = detail::LookupHandle(handle);
    if (!object) return std::nullopt;
    std::lock_guard<std::mutex> lock(object->securityMutex);
    return object->security;
}

}  // namespace dwplatform::objects

BOOL CloseHandle(HANDLE hObject) {
    DW_FAULT_POINT("CloseHandle", FALSE);
    if (!dwplatform::detail::RemoveHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(::gettid());
}

// --- local memory -------------------------------------------------------------------------

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    DW_FAULT_POINT("LocalAlloc", nullptr);
    void* p =
        (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
