// Events, waits and process handles.
//
// Every event, named or not, lives in one table shared by all processes of a
// platform root: a file under <root>/state mapped MAP_SHARED, guarded by one
// robust process-shared mutex. Any change of an event bumps a sequence word
// that waiters sleep on with a futex, so one wait can cover many events.
//
// Release rules (Windows'): a manual-reset event releases every thread that
// waits while it is set, and each set (or pulse) bumps the event's generation,
// so a waiter that saw an older generation is released even when the event
// was reset before it woke up. An auto-reset event set while threads wait
// hands out a ticket that exactly one of them takes.
#include "internal.h"
#include "sessions_internal.h"

#include <dwplatform/kernel.h>
#include <processthreadsapi.h>
#include <synchapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using dwplatform::detail::KernelObject;

constexpr std::uint32_t kMagic = 0x4B455654;  // "KEVT"
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kSlots = 4096;
constexpr std::uint32_t kHolders = 32;
constexpr size_t kNameBytes = 256;

struct Holder {
    std::int32_t pid;
    std::uint32_t count;
};

struct Slot {
    std::uint32_t used;
    std::uint32_t manualReset;
    std::uint32_t signaled;
    std::uint32_t generation;
    std::uint32_t waiters;   // threads of auto-reset waits in progress
    std::uint32_t tickets;   // releases handed to those waiters, not yet taken
    std::uint32_t sleepers;  // threads waiting on the event, of either kind
    char name[kNameBytes];   // UTF-8, empty for an unnamed event
    Holder holders[kHolders];
};

struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t seq;  // futex word: bumped on every change
    std::uint32_t slotCount;
    pthread_mutex_t lock;
};

struct Table {
    Header* header = nullptr;
    Slot* slots = nullptr;
    size_t bytes = 0;
    ~Table() {
        if (header) ::munmap(header, bytes);
    }
};

long Futex(std::uint32_t* addr, int op, std::uint32_t value, const struct timespec* timeout) {
    return ::syscall(SYS_futex, addr, op, value, timeout, nullptr, 0);
}

bool ProcessAlive(std::int32_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;
}

// Maps the table of the current root; nullptr (last error set) on failure.
// A table of an earlier root stays mapped while its events have handles.
std::shared_ptr<Table> OpenTable() {
    static std::mutex mutex;
    static std::string currentPath;
    static auto* current = new std::shared_ptr<Table>;
    std::string path = (dwplatform::PlatformRoot() / "state" / "kernel-events.bin").string();
    std::lock_guard<std::mutex> lock(mutex);
    if (*current && path == currentPath) return *current;

    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        dwplatform::detail::SetErrorFromErrno(errno);
        return nullptr;
    }
    size_t bytes = sizeof(Header) + sizeof(Slot) * kSlots;
    bytes = (bytes + 4095) & ~size_t(4095);
    // The lock only keeps two first users from making the table at once. Any
    // account that can read the file can flock it: once the table is made,
    // it is used without the lock rather than waited for.
    const bool locked = dwplatform::detail::LockWithin(fd, dwplatform::detail::kSharedLockMilliseconds);
    struct stat st {};
    ::fstat(fd, &st);
    bool fresh = static_cast<size_t>(st.st_size) < bytes;
    if (!locked && fresh) {
        ::close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return nullptr;
    }
    if (fresh && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        dwplatform::detail::SetErrorFromErrno(errno);
        ::close(fd);
        return nullptr;
    }
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        dwplatform::detail::SetErrorFromErrno(errno);
        ::close(fd);
        return nullptr;
    }
    auto* header = static_cast<Header*>(map);
    const bool made = __atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) == kMagic && header->version == kVersion;
    if (!made && !locked) {
        ::munmap(map, bytes);
        ::close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return nullptr;
    }
    if (!made) {
        std::memset(map, 0, bytes);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&header->lock, &attr);
        pthread_mutexattr_destroy(&attr);
        header->slotCount = kSlots;
        header->version = kVersion;
        __atomic_store_n(&header->magic, kMagic, __ATOMIC_RELEASE);
    }
    if (locked) ::flock(fd, LOCK_UN);
    ::close(fd);
    auto table = std::make_shared<Table>();
    table->header = header;
    table->slots = reinterpret_cast<Slot*>(static_cast<char*>(map) + sizeof(Header));
    table->bytes = bytes;
    *current = table;
    currentPath = path;
    return table;
}

class TableLock {
public:
    explicit TableLock(Table* table) : table_(table) { Lock(); }
    ~TableLock() {
        if (locked_) pthread_mutex_unlock(&table_->header->lock);
    }
    void Lock() {
        int rc = pthread_mutex_lock(&table_->header->lock);
        if (rc == EOWNERDEAD) pthread_mutex_consistent(&table_->header->lock);
        locked_ = true;
    }
    void Unlock() {
        pthread_mutex_unlock(&table_->header->lock);
        locked_ = false;
    }

private:
    Table* table_;
    bool locked_ = false;
};

void Changed(Table* table) {
    __atomic_add_fetch(&table->header->seq, 1, __ATOMIC_SEQ_CST);
    Futex(&table->header->seq, FUTEX_WAKE, INT_MAX, nullptr);
}

// Under the lock: a slot is in use while a live process holds it.
bool SlotLive(Slot& slot) {
    if (!slot.used) return false;
    bool live = false;
    for (auto& h : slot.holders) {
        if (h.count == 0) continue;
        if (ProcessAlive(h.pid))
            live = true;
        else
            h = Holder{0, 0};
    }
    if (!live) slot.used = 0;
    return live;
}

bool AddHolder(Slot& slot) {
    std::int32_t self = static_cast<std::int32_t>(::getpid());
    Holder* freeEntry = nullptr;
    for (auto& h : slot.holders) {
        if (h.count && h.pid == self) {
            ++h.count;
            return true;
        }
        if (!h.count && !freeEntry) freeEntry = &h;
    }
    if (!freeEntry) {
        SlotLive(slot);  // drops dead holders
        for (auto& h : slot.holders)
            if (!h.count) {
                freeEntry = &h;
                break;
            }
    }
    if (!freeEntry) return false;
    *freeEntry = Holder{self, 1};
    return true;
}

void DropHolder(Slot& slot) {
    std::int32_t self = static_cast<std::int32_t>(::getpid());
    bool any = false;
    for (auto& h : slot.holders) {
        if (h.count && h.pid == self && --h.count == 0) h.pid = 0;
        if (h.count) any = true;
    }
    if (!any) slot.used = 0;
}

struct EventObject : KernelObject {
    std::shared_ptr<Table> tableRef;
    Table* table = nullptr;
    std::uint32_t index = 0;
    ~EventObject() override {
        TableLock lock(table);
        DropHolder(table->slots[index]);
    }
    Slot& slot() const { return table->slots[index]; }
};

// A child of this process is reaped once its last handle is closed (Windows has no
// zombies); one closed while still running is reaped later by ReapEndedChildren.
struct ChildRecord {
    explicit ChildRecord(pid_t p) : pid(p) {}
    ~ChildRecord();
    pid_t pid;
};

std::mutex g_childMutex;
std::vector<pid_t> g_unreapedChildren;

void ReapEndedChildren() {
    std::lock_guard<std::mutex> lock(g_childMutex);
    auto ended = [](pid_t pid) {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 || info.si_pid != 0;
    };
    g_unreapedChildren.erase(std::remove_if(g_unreapedChildren.begin(), g_unreapedChildren.end(), ended),
                             g_unreapedChildren.end());
}

ChildRecord::~ChildRecord() {
    {
        std::lock_guard<std::mutex> lock(g_childMutex);
        g_unreapedChildren.push_back(pid);
    }
    ReapEndedChildren();
}

std::shared_ptr<ChildRecord> ChildRecordFor(pid_t pid) {
    static std::map<pid_t, std::weak_ptr<ChildRecord>> records;
    std::lock_guard<std::mutex> lock(g_childMutex);
    if (records.size() > 64) std::erase_if(records, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = records[pid];
    auto record = slot.lock();
    if (!record) {
        record = std::make_shared<ChildRecord>(pid);
        slot = record;
    }
    return record;
}

struct ProcessObject : KernelObject {
    pid_t pid = 0;
    int pidfd = -1;
    bool child = false;
    std::shared_ptr<ChildRecord> childRecord;
    ~ProcessObject() override {
        if (pidfd >= 0) ::close(pidfd);
    }
    bool Exited() const {
        struct pollfd p {
            pidfd, POLLIN, 0
        };
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
    }
};

std::string NormalisedName(LPCWSTR name) {
    std::wstring n(name);
    for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
        size_t len = std::wcslen(prefix);
        if (n.compare(0, len, prefix) == 0) {
            n.erase(0, len);
            break;
        }
    }
    return dwplatform::WideToUtf8(n);
}

HANDLE InsertEvent(const std::shared_ptr<Table>& table, std::uint32_t index) {
    auto object = std::make_shared<EventObject>();
    object->tableRef = table;
    object->table = table.get();
    object->index = index;
    return dwplatform::detail::InsertHandle(std::move(object));
}

std::wstring AnsiToWide(LPCSTR text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, w.data(), n);
    w.resize(std::wcslen(w.c_str()));
    return w;
}

HANDLE CreateEventCore(BOOL manualReset, BOOL initialState, LPCWSTR lpName) {
    std::string name;
    if (lpName && *lpName) {
        name = NormalisedName(lpName);
        if (name.empty() || name.size() >= kNameBytes || name.find('\\') != std::string::npos) {
            SetLastError(name.find('\\') != std::string::npos ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
            return nullptr;
        }
    }
    std::shared_ptr<Table> tableRef = OpenTable();
    Table* table = tableRef.get();
    if (!table) return nullptr;
    TableLock lock(table);
    std::uint32_t freeIndex = kSlots;
    for (std::uint32_t i = 0; i < kSlots; ++i) {
        Slot& s = table->slots[i];
        if (!SlotLive(s)) {
            if (freeIndex == kSlots) freeIndex = i;
            continue;
        }
        if (!name.empty() && name == s.name) {
            if (!AddHolder(s)) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            lock.Unlock();
            HANDLE h = InsertEvent(tableRef, i);
            SetLastError(ERROR_ALREADY_EXISTS);
            return h;
        }
    }
    if (freeIndex == kSlots) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Slot& s = table->slots[freeIndex];
    std::memset(&s, 0, sizeof s);
    s.used = 1;
    s.manualReset = manualReset ? 1 : 0;
    s.signaled = initialState ? 1 : 0;
    std::memcpy(s.name, name.data(), name.size());
    AddHolder(s);
    lock.Unlock();
    HANDLE h = InsertEvent(tableRef, freeIndex);
    SetLastError(ERROR_SUCCESS);
    return h;
}

std::shared_ptr<EventObject> EventOrFail(HANDLE h) {
    auto e = dwplatform::detail::LookupHandleAs<EventObject>(h);
    if (!e) SetLastError(ERROR_INVALID_HANDLE);
    return e;
}

// Under the lock: hands a released auto-reset event that nobody will take
// back to the event's signalled state.
void SettleTickets(Slot& s) {
    if (s.tickets > s.waiters) {
        s.tickets = s.waiters;
        s.signaled = 1;
    }
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    DW_FAULT_POINT("CreateEventW", nullptr);
    return CreateEventCore(bManualReset, bInitialState, lpName);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    DW_FAULT_POINT("CreateEventA", nullptr);
    if (!lpName) return CreateEventCore(bManualReset, bInitialState, nullptr);
    std::wstring wide = AnsiToWide(lpName);
    return CreateEventCore(bManualReset, bInitialState, wide.c_str());
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR lpName, DWORD dwFlags, DWORD) {
    return CreateEventW(attributes, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0,
                        (dwFlags & CREATE_EVENT_INITIAL_SET) != 0, lpName);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
    DW_FAULT_POINT("OpenEventW", nullptr);
    if (!lpName || !*lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = NormalisedName(lpName);
    std::shared_ptr<Table> tableRef = OpenTable();
    Table* table = tableRef.get();
    if (!table) return nullptr;
    TableLock lock(table);
    for (std::uint32_t i = 0; i < kSlots; ++i) {
        Slot& s = table->slots[i];
        if (s.used && name == s.name && SlotLive(s)) {
            if (!AddHolder(s)) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            lock.Unlock();
            return InsertEvent(tableRef, i);
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring wide = AnsiToWide(lpName);
    return OpenEventW(dwDesiredAccess, bInheritHandle, wide.c_str());
}

BOOL SetEvent(HANDLE hEvent) {
    DW_FAULT_POINT("SetEvent", FALSE);
    auto e = EventOrFail(hEvent);
    if (!e) return FALSE;
    TableLock lock(e->table);
    Slot& s = e->slot();
    ++s.generation;
    if (s.manualReset)
        s.signaled = 1;
    else if (s.waiters > s.tickets)
        ++s.tickets;
    else
        s.signaled = 1;
    Changed(e->table);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    DW_FAULT_POINT("ResetEvent", FALSE);
    auto e = EventOrFail(hEvent);
    if (!e) return FALSE;
    TableLock lock(e->table);
    e->slot().signaled = 0;
    return TRUE;
}

BOOL PulseEvent(HANDLE hEvent) {
    DW_FAULT_POINT("PulseEvent", FALSE);
    auto e = EventOrFail(hEvent);
    if (!e) return FALSE;
    TableLock lock(e->table);
    Slot& s = e->slot();
    if (s.manualReset)
        ++s.generation;
    else if (s.waiters > s.tickets)
        ++s.tickets;
    s.signaled = 0;
    Changed(e->table);
    return TRUE;
}

namespace {

struct WaitItem {
    std::shared_ptr<EventObject> event;
    std::shared_ptr<ProcessObject> process;
    std::uint32_t generation = 0;
};

// Under the lock: would the item be satisfied now?
bool Ready(const WaitItem& item) {
    if (item.process) return item.process->Exited();
    const Slot& s = item.event->slot();
    if (s.signaled || s.tickets) return true;
    return s.manualReset && s.generation != item.generation;
}

// Under the lock: takes what an auto-reset event gave.
void Consume(const WaitItem& item) {
    if (!item.event) return;
    Slot& s = item.event->slot();
    if (s.manualReset) return;
    if (s.tickets)
        --s.tickets;
    else
        s.signaled = 0;
}

DWORD WaitCore(DWORD count, const HANDLE* handles, bool all, DWORD timeout) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<WaitItem> items(count);
    Table* table = nullptr;
    bool mixedTables = false, anyProcess = false;
    for (DWORD i = 0; i < count; ++i) {
        auto object = dwplatform::detail::LookupHandle(handles[i]);
        items[i].event = std::dynamic_pointer_cast<EventObject>(object);
        items[i].process = std::dynamic_pointer_cast<ProcessObject>(object);
        if (!items[i].event && !items[i].process) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (items[i].event) {
            if (table && table != items[i].event->table) mixedTables = true;
            table = items[i].event->table;
        } else {
            anyProcess = true;
        }
    }
    if (all) {
        for (DWORD i = 0; i < count; ++i)
            for (DWORD j = i + 1; j < count; ++j)
                if (items[i].event && items[i].event == items[j].event) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    std::shared_ptr<Table> own;
    if (!table) {
        own = OpenTable();
        table = own.get();
    }
    if (!table) return WAIT_FAILED;

    // Every table involved is locked through the first one's lock when all
    // events share it; waits across roots fall back to short sleeps.
    auto lockAll = [&]() {
        std::vector<Table*> locked;
        for (auto& it : items)
            if (it.event && std::find(locked.begin(), locked.end(), it.event->table) == locked.end()) {
                int rc = pthread_mutex_lock(&it.event->table->header->lock);
                if (rc == EOWNERDEAD) pthread_mutex_consistent(&it.event->table->header->lock);
                locked.push_back(it.event->table);
            }
        if (locked.empty()) {
            int rc = pthread_mutex_lock(&table->header->lock);
            if (rc == EOWNERDEAD) pthread_mutex_consistent(&table->header->lock);
            locked.push_back(table);
        }
        return locked;
    };
    auto unlockAll = [](const std::vector<Table*>& locked) {
        for (auto it = locked.rbegin(); it != locked.rend(); ++it) pthread_mutex_unlock(&(*it)->header->lock);
    };

    auto locked = lockAll();
    for (auto& it : items)
        if (it.event) {
            it.generation = it.event->slot().generation;
            ++it.event->slot().sleepers;
            if (!it.event->slot().manualReset) ++it.event->slot().waiters;
        }
    auto leave = [&]() {
        for (auto& it : items)
            if (it.event && it.event->slot().sleepers) --it.event->slot().sleepers;
        for (auto& it : items)
            if (it.event && !it.event->slot().manualReset) {
                Slot& s = it.event->slot();
                if (s.waiters) --s.waiters;
                SettleTickets(s);
            }
    };

    const auto start = std::chrono::steady_clock::now();
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        if (all) {
            bool every = true;
            for (auto& it : items) every = every && Ready(it);
            if (every) {
                for (auto& it : items) Consume(it);
                result = WAIT_OBJECT_0;
                break;
            }
        } else {
            bool done = false;
            for (DWORD i = 0; i < count && !done; ++i)
                if (Ready(items[i])) {
                    Consume(items[i]);
                    result = WAIT_OBJECT_0 + i;
                    done = true;
                }
            if (done) break;
        }
        long long waitMs = -1;
        if (timeout != INFINITE) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
            if (elapsed >= static_cast<long long>(timeout)) {
                result = WAIT_TIMEOUT;
                break;
            }
            waitMs = static_cast<long long>(timeout) - elapsed;
        }
        if (anyProcess || mixedTables) waitMs = (waitMs < 0 || waitMs > 20) ? 20 : waitMs;
        std::uint32_t seq = __atomic_load_n(&table->header->seq, __ATOMIC_SEQ_CST);
        unlockAll(locked);
        struct timespec ts {};
        if (waitMs >= 0) {
            ts.tv_sec = waitMs / 1000;
            ts.tv_nsec = (waitMs % 1000) * 1000000L;
        }
        Futex(&table->header->seq, FUTEX_WAIT, seq, waitMs >= 0 ? &ts : nullptr);
        locked = lockAll();
    }
    leave();
    bool changed = result != WAIT_TIMEOUT;
    unlockAll(locked);
    if (changed) Changed(table);
    return result;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    DW_FAULT_POINT("WaitForSingleObject", WAIT_FAILED);
    return WaitCore(1, &hHandle, false, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    DW_FAULT_POINT("WaitForMultipleObjects", WAIT_FAILED);
    return WaitCore(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

// --- processes -----------------------------------------------------------------

namespace dwplatform::detail {

// A stream over /proc throws from deep inside the library when the process ends
// mid-read (ESRCH); plain reads just stop.
std::string ReadProcFile(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            text.clear();
            break;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

}  // namespace dwplatform::detail

namespace {

bool IsChildOf(pid_t pid, pid_t parent) {
    const std::string text = dwplatform::detail::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
    return ppid == parent;
}

}  // namespace

HANDLE OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
    DW_FAULT_POINT("OpenProcess", nullptr);
    if (dwProcessId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    pid_t pid = static_cast<pid_t>(dwProcessId);
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // The machine model's simulated processes open for queries only.
        if (HANDLE simulated = dwplatform::detail::OpenModelProcess(dwProcessId)) return simulated;
        SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto object = std::make_shared<ProcessObject>();
    object->pid = pid;
    object->pidfd = fd;
    object->child = IsChildOf(pid, ::getpid());
    if (object->child) object->childRecord = ChildRecordFor(pid);
    ReapEndedChildren();
    return dwplatform::detail::InsertHandle(std::move(object));
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    DW_FAULT_POINT("GetExitCodeProcess", FALSE);
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hProcess == GetCurrentProcess()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto p = dwplatform::detail::LookupHandleAs<ProcessObject>(hProcess);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!p->Exited()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    *lpExitCode = 0;
    if (p->child) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(p->pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            if (info.si_code == CLD_EXITED)
                *lpExitCode = static_cast<DWORD>(info.si_status);
            else
                *lpExitCode = static_cast<DWORD>(info.si_status) | 0xC0000000u;  // ended by a signal
        }
    }
    return TRUE;
}

DWORD GetProcessId(HANDLE Process) {
    if (Process == GetCurrentProcess()) return GetCurrentProcessId();
    auto p = dwplatform::detail::LookupHandleAs<ProcessObject>(Process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(p->pid);
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    DW_FAULT_POINT("TerminateProcess", FALSE);
    if (hProcess == GetCurrentProcess()) ::_exit(static_cast<int>(uExitCode));
    auto p = dwplatform::detail::LookupHandleAs<ProcessObject>(hProcess);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (::syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) != 0 && !p->Exited()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

void ExitProcess(UINT uExitCode) {
    // As on Windows, the other threads stop first and the program's own static objects
    // are not destroyed under them; only the C runtime's buffers are written out.
    std::fflush(nullptr);
    ::_exit(static_cast<int>(uExitCode));
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
    DW_FAULT_POINT("DuplicateHandle", FALSE);
    if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto object = dwplatform::detail::LookupHandle(hSourceHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpTargetHandle) *lpTargetHandle = dwplatform::detail::InsertHandle(object);
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) dwplatform::detail::RemoveHandle(hSourceHandle);
    return TRUE;
}

// --- command line --------------------------------------------------------------

namespace {

// One argument quoted the way Windows' argument splitting reads it back.
std::wstring QuoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

struct CommandLineText {
    std::wstring wide;
    std::string ansi;
};

CommandLineText& CommandLine() {
    static CommandLineText* text = [] {
        auto* t = new CommandLineText;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t pos = 0;
        bool first = true;
        while (pos < raw.size()) {
            size_t end = raw.find('\0', pos);
            if (end == std::string::npos) end = raw.size();
            std::string arg = raw.substr(pos, end - pos);
            std::wstring warg = first ? dwplatform::UnixPathToWindows(dwplatform::detail::SelfExePath())
                                      : dwplatform::Utf8ToWide(arg);
            if (!first) t->wide.push_back(L' ');
            t->wide += QuoteArgument(warg);
            first = false;
            pos = end + 1;
        }
        int n = WideCharToMultiByte(CP_ACP, 0, t->wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
        if (n > 0) {
            t->ansi.resize(static_cast<size_t>(n));
            WideCharToMultiByte(CP_ACP, 0, t->wide.c_str(), -1, t->ansi.data(), n, nullptr, nullptr);
            t->ansi.resize(static_cast<size_t>(n - 1));
        }
        return t;
    }();
    return *text;
}

}  // namespace

LPWSTR GetCommandLineW() {
    return CommandLine().wide.data();
}

LPSTR GetCommandLineA() {
    return CommandLine().ansi.data();
}

namespace dwplatform::events {

DWORD WaiterCount(HANDLE event) {
    auto e = dwplatform::detail::LookupHandleAs<EventObject>(event);
    if (!e) return 0;
    TableLock lock(e->table);
    return e->slot().sleepers;
}

}  // namespace dwplatform::events
