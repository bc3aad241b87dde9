// Named pipes over AF_UNIX SOCK_SEQPACKET sockets.
//
// The first instance of a pipe name in a process binds a listening socket in
// the abstract namespace, named after the platform root and the pipe name;
// the process's later instances share it, and it closes with the last one.
// Another process cannot add instances to a name that is served: that fails
// as a refused FILE_CREATE_PIPE_INSTANCE would (ERROR_ACCESS_DENIED). A
// client is one connected socket; ConnectNamedPipe accepts one from the
// listener's queue, so a client that arrives before the call is reported with
// ERROR_PIPE_CONNECTED. The client's process comes from SO_PEERCRED.
//
// A seqpacket socket keeps each write as one message. Reads longer than the
// caller's buffer keep the rest for the next read (ERROR_MORE_DATA in message
// read mode). Zero-length writes send nothing (the socket could not tell them
// from the end of the connection).
//
// An overlapped operation that cannot complete at once runs on a thread of its
// own, which waits for the socket or a cancel, then fills the OVERLAPPED
// (Internal: the Windows error, InternalHigh: the bytes) and sets its event.
// Closing the handle cancels such operations and waits for them, so nothing
// writes to an OVERLAPPED once the last reference to the handle is gone.
#include "internal.h"
#include "unix_address.h"

#include <dwplatform/kernel.h>
#include <namedpipeapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using dwplatform::detail::KernelObject;

constexpr const wchar_t* kPipePrefix = L"\\\\.\\pipe\\";
constexpr DWORD kMaxNameChars = 256;
constexpr int kMinSendBuffer = 4096;

// --- names and addresses ------------------------------------------------------

std::string RootKey() {
    std::size_t h = std::hash<std::string>{}(dwplatform::PlatformRoot().string());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016zx", h);
    return buf;
}

// The pipe's name after "\\.\pipe\", folded (pipe names ignore case); empty
// when the path does not name a local pipe.
std::wstring PipeName(LPCWSTR path) {
    if (!path) return {};
    std::wstring p(path);
    std::wstring prefix(kPipePrefix);
    if (p.size() <= prefix.size() || !dwplatform::detail::EqualsNoCase(p.substr(0, prefix.size()), prefix))
        return {};
    std::wstring name = p.substr(prefix.size());
    if (name.size() > kMaxNameChars) return {};
    return dwplatform::detail::FoldCase(name);
}


// Long names are hashed: the abstract namespace allows 107 bytes.
std::string ListenAddress(const std::wstring& foldedName) {
    std::string name = dwplatform::WideToUtf8(foldedName);
    std::string key = "dwpipe/" + RootKey() + "/";
    if (key.size() + name.size() > 100) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "#%016zx", std::hash<std::string>{}(name));
        name = buf;
    }
    return key + name;
}

// --- clients that present themselves as another process (tests) ----------------

thread_local DWORD t_presentAs = 0;
std::mutex g_presentMutex;
std::map<std::string, DWORD>& PresentedClients() {
    static auto* map = new std::map<std::string, DWORD>;
    return *map;
}
std::atomic<std::uint64_t> g_clientCounter{0};

std::string PeerAddress(int fd) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    size_t offset = offsetof(sockaddr_un, sun_path);
    if (len <= offset + 1 || addr.sun_path[0] != 0) return {};
    return std::string(addr.sun_path + 1, len - offset - 1);
}

// --- the listener of a pipe name in this process --------------------------------

struct Listener {
    std::string address;
    int fd = -1;
    DWORD maxInstances = 0;
    DWORD instances = 0;  // guarded by ListenerMutex()
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

std::mutex& ListenerMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, std::weak_ptr<Listener>>& Listeners() {
    static auto* map = new std::map<std::string, std::weak_ptr<Listener>>;
    return *map;
}

// --- pipe ends -----------------------------------------------------------------------

enum class EndState { Listening, Connected, Disconnected, Broken };

struct Operation {
    LPOVERLAPPED overlapped = nullptr;
    int cancelFd = -1;
    std::thread thread;
    bool finished = false;
};

struct PipeEnd : KernelObject {
    bool server = false;
    bool overlapped = false;
    bool messageType = false;
    bool messageRead = false;
    bool noWait = false;
    DWORD outBuffer = 0;
    std::shared_ptr<Listener> listener;

    std::mutex mutex;
    std::condition_variable changed;
    EndState state = EndState::Listening;
    int fd = -1;
    int sendBuffer = 0;
    int syncCalls = 0;  // callers blocked on fd outside an Operation
    DWORD clientPid = 0;
    DWORD clientSession = 0;
    DWORD sessionError = ERROR_SUCCESS;
    std::list<std::shared_ptr<Operation>> operations;

    std::mutex readMutex;   // one reader at a time, with the rest of a long message
    std::string remainder;  // bytes of the current message not read yet
    bool inMessage = false;

    std::string presentedAs;  // a client's own address when it presents itself as another process

    ~PipeEnd() override;
};

void FinishOperations(PipeEnd& end, std::unique_lock<std::mutex>& lock, bool cancel) {
    for (;;) {
        std::shared_ptr<Operation> op;
        for (auto& o : end.operations) {
            if (cancel && !o->finished) {
                std::uint64_t one = 1;
                ssize_t ignored = ::write(o->cancelFd, &one, sizeof one);
                (void)ignored;
            }
            if (!op) op = o;
        }
        if (!op) return;
        end.operations.remove(op);
        lock.unlock();
        if (op->thread.joinable()) op->thread.join();
        ::close(op->cancelFd);
        lock.lock();
    }
}

// Joins operations that have finished; leaves the running ones.
void ReapOperations(PipeEnd& end, std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Operation>> done;
    for (auto it = end.operations.begin(); it != end.operations.end();) {
        if ((*it)->finished) {
            done.push_back(*it);
            it = end.operations.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
    for (auto& op : done) {
        if (op->thread.joinable()) op->thread.join();
        ::close(op->cancelFd);
    }
    lock.lock();
}

// Closes the connected socket once no call and no operation uses it; the lock
// is held. The new state first, so that no call claims the socket meanwhile.
void DropConnection(PipeEnd& end, std::unique_lock<std::mutex>& lock, EndState next) {
    end.state = next;
    if (end.fd >= 0) {
        ::shutdown(end.fd, SHUT_RDWR);  // wakes every poll on it
        end.changed.wait(lock, [&] { return end.syncCalls == 0; });
        FinishOperations(end, lock, true);
        ::close(end.fd);
        end.fd = -1;
    }
    std::lock_guard<std::mutex> read(end.readMutex);
    end.remainder.clear();
    end.inMessage = false;
}

PipeEnd::~PipeEnd() {
    std::unique_lock<std::mutex> lock(mutex);
    FinishOperations(*this, lock, true);
    DropConnection(*this, lock, EndState::Disconnected);
    lock.unlock();
    if (listener) {
        std::lock_guard<std::mutex> registry(ListenerMutex());
        if (listener->instances) --listener->instances;
    }
    if (!presentedAs.empty()) {
        std::lock_guard<std::mutex> presented(g_presentMutex);
        PresentedClients().erase(presentedAs);
    }
}

std::shared_ptr<PipeEnd> EndOrFail(HANDLE handle) {
    auto end = dwplatform::detail::LookupHandleAs<PipeEnd>(handle);
    if (!end) SetLastError(ERROR_INVALID_HANDLE);
    return end;
}

void Complete(LPOVERLAPPED ov, DWORD error, DWORD bytes) {
    if (!ov) return;
    ov->InternalHigh = bytes;
    __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
    if (ov->hEvent) {
        DWORD saved = GetLastError();
        SetEvent(ov->hEvent);
        SetLastError(saved);
    }
}

void Begin(LPOVERLAPPED ov) {
    if (!ov) return;
    ov->InternalHigh = 0;
    __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
    if (ov->hEvent) ResetEvent(ov->hEvent);
}

// Waits until fd has `events` or the cancel descriptor fires; false on cancel.
bool WaitFor(int fd, short events, int cancelFd) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        int n = ::poll(p, cancelFd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;  // let the call itself report the error
        if (cancelFd >= 0 && (p[1].revents & POLLIN)) return false;
        if (p[0].revents) return true;
    }
}

// Starts `work` on a thread of its own for an overlapped call.
void StartOperation(PipeEnd& end, LPOVERLAPPED ov,
                    std::function<void(int cancelFd, DWORD& error, DWORD& bytes)> work) {
    auto op = std::make_shared<Operation>();
    op->overlapped = ov;
    op->cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::unique_lock<std::mutex> lock(end.mutex);
    ReapOperations(end, lock);
    end.operations.push_back(op);
    PipeEnd* endPtr = &end;  // the end joins the thread before it goes
    op->thread = std::thread([endPtr, op, work = std::move(work)] {
        DWORD error = ERROR_SUCCESS, bytes = 0;
        work(op->cancelFd, error, bytes);
        std::lock_guard<std::mutex> guard(endPtr->mutex);
        Complete(op->overlapped, error, bytes);
        op->finished = true;
        endPtr->changed.notify_all();
    });
}

DWORD ConnectionError(const PipeEnd& end) {
    switch (end.state) {
        case EndState::Listening:
            return ERROR_PIPE_LISTENING;
        case EndState::Disconnected:
            return ERROR_PIPE_NOT_CONNECTED;
        case EndState::Broken:
            return ERROR_BROKEN_PIPE;
        default:
            return ERROR_SUCCESS;
    }
}

void SetSendBuffer(int fd, int bytes, int& current) {
    int want = std::max(bytes, kMinSendBuffer);
    if (want <= current) return;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want) == 0) current = want;
}

// --- accepting a client ---------------------------------------------------------------

// Takes one queued client, if any; false with errno EAGAIN when none waits.
bool AcceptClient(PipeEnd& end) {
    int fd = ::accept4(end.listener->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    DWORD pid = 0;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = static_cast<DWORD>(cred.pid);
    std::string peer = PeerAddress(fd);
    if (!peer.empty()) {
        std::lock_guard<std::mutex> lock(g_presentMutex);
        auto it = PresentedClients().find(peer);
        if (it != PresentedClients().end()) pid = it->second;
    }
    // The session is taken now: the client may be gone by the time it is asked for.
    DWORD session = 0, sessionError = ERROR_SUCCESS;
    DWORD saved = GetLastError();
    if (!ProcessIdToSessionId(pid, &session)) sessionError = GetLastError();
    SetLastError(saved);
    std::lock_guard<std::mutex> lock(end.mutex);
    end.fd = fd;
    end.sendBuffer = 0;
    SetSendBuffer(fd, static_cast<int>(end.outBuffer), end.sendBuffer);
    end.state = EndState::Connected;
    end.clientPid = pid;
    end.clientSession = session;
    end.sessionError = sessionError;
    return true;
}

// --- reads and writes on a connected end --------------------------------------------

// One read from the connected socket, or from the rest of the current message.
// Returns the Windows error; EAGAIN (as errno) is reported as ERROR_IO_PENDING.
DWORD ReadOnce(PipeEnd& end, int fd, char* buffer, DWORD size, DWORD& got) {
    got = 0;
    std::lock_guard<std::mutex> lock(end.readMutex);
    if (!end.inMessage) {
        ssize_t length = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_IO_PENDING;
        if (length <= 0) return ERROR_BROKEN_PIPE;
        std::string message(static_cast<size_t>(length), '\0');
        ssize_t n = ::recv(fd, message.data(), message.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_IO_PENDING;
        if (n <= 0) return ERROR_BROKEN_PIPE;
        message.resize(static_cast<size_t>(n));
        end.remainder = std::move(message);
        end.inMessage = true;
    }
    size_t take = std::min(end.remainder.size(), static_cast<size_t>(size));
    if (take) std::memcpy(buffer, end.remainder.data(), take);
    end.remainder.erase(0, take);
    got = static_cast<DWORD>(take);
    if (end.remainder.empty()) {
        end.inMessage = false;
        return ERROR_SUCCESS;
    }
    return end.messageRead ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

DWORD WriteOnce(int fd, const char* data, DWORD size, DWORD& sent) {
    sent = 0;
    ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_IO_PENDING;
    if (n < 0) return errno == EMSGSIZE ? ERROR_NOT_ENOUGH_MEMORY : ERROR_NO_DATA;
    sent = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
}

// Claims the connected socket for a call; ERROR_SUCCESS with fd set, or the
// error of the end's state.
DWORD Claim(PipeEnd& end, int& fd) {
    std::lock_guard<std::mutex> lock(end.mutex);
    DWORD error = ConnectionError(end);
    if (error != ERROR_SUCCESS) return error;
    fd = end.fd;
    ++end.syncCalls;
    return ERROR_SUCCESS;
}

void Release(PipeEnd& end, DWORD error) {
    std::lock_guard<std::mutex> lock(end.mutex);
    --end.syncCalls;
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA)
        if (end.state == EndState::Connected && !end.server) end.state = EndState::Broken;
    end.changed.notify_all();
}

BOOL Finish(DWORD error, DWORD bytes, LPDWORD out, LPOVERLAPPED ov) {
    if (out) *out = bytes;
    if (ov && (error == ERROR_SUCCESS || error == ERROR_MORE_DATA)) Complete(ov, error, bytes);
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

}  // namespace

namespace dwplatform::pipes {

void PresentClientsAs(DWORD pid) {
    t_presentAs = pid;
}

}  // namespace dwplatform::pipes

// --- the calls ----------------------------------------------------------------------------

// The in-buffer size and the default time-out (which only WaitNamedPipe uses) are not kept.
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD, DWORD, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    DW_FAULT_POINT("CreateNamedPipeW", INVALID_HANDLE_VALUE);
    std::wstring name = PipeName(lpName);
    if (name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
    bool messageType = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
    bool messageRead = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
    if (access == 0 || nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES ||
        (messageRead && !messageType)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string address = ListenAddress(name);
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard<std::mutex> lock(ListenerMutex());
        auto& slot = Listeners()[address];
        listener = slot.lock();
        if (listener) {
            if (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            if (listener->instances >= listener->maxInstances) {
                SetLastError(ERROR_PIPE_BUSY);
                return INVALID_HANDLE_VALUE;
            }
        } else {
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                dwplatform::detail::SetErrorFromErrno(errno);
                return INVALID_HANDLE_VALUE;
            }
            sockaddr_un addr;
            socklen_t len = dwplatform::detail::MakeAbstractAddress(address, addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
                ::listen(fd, static_cast<int>(nMaxInstances)) != 0) {
                int err = errno;
                ::close(fd);
                // Served by another process, which did not let us add instances.
                SetLastError(err == EADDRINUSE ? ERROR_ACCESS_DENIED : dwplatform::detail::ErrnoToWin32(err));
                return INVALID_HANDLE_VALUE;
            }
            listener = std::make_shared<Listener>();
            listener->address = address;
            listener->fd = fd;
            listener->maxInstances = nMaxInstances;
            slot = listener;
        }
        ++listener->instances;
    }
    auto end = std::make_shared<PipeEnd>();
    end->server = true;
    end->overlapped = (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0;
    end->messageType = messageType;
    end->messageRead = messageRead;
    end->noWait = (dwPipeMode & PIPE_NOWAIT) != 0;
    end->outBuffer = nOutBufferSize;
    end->listener = std::move(listener);
    if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (GetSecurityDescriptorDacl(lpSecurityAttributes->lpSecurityDescriptor, &present, &dacl,
                                      &defaulted) &&
            present) {
            end->security.hasDacl = true;
            if (dacl) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(dacl);
                end->security.dacl.assign(bytes, bytes + dacl->AclSize);
            }
        }
    }
    SetLastError(ERROR_SUCCESS);
    return dwplatform::detail::InsertHandle(std::move(end));
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
    DW_FAULT_POINT("ConnectNamedPipe", FALSE);
    auto end = EndOrFail(hNamedPipe);
    if (!end) return FALSE;
    if (!end->server || (end->overlapped && !lpOverlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::unique_lock<std::mutex> lock(end->mutex);
        if (end->state == EndState::Connected) {
            SetLastError(ERROR_PIPE_CONNECTED);
            return FALSE;
        }
        for (auto& op : end->operations)
            if (!op->finished) {  // a connect is under way already
                SetLastError(ERROR_PIPE_LISTENING);
                return FALSE;
            }
        end->state = EndState::Listening;
    }
    if (AcceptClient(*end)) {
        SetLastError(ERROR_PIPE_CONNECTED);
        return FALSE;
    }
    if (end->noWait) {
        SetLastError(ERROR_PIPE_LISTENING);
        return FALSE;
    }
    if (end->overlapped) {
        Begin(lpOverlapped);
        StartOperation(*end, lpOverlapped, [e = end.get()](int cancelFd, DWORD& error, DWORD&) {
            for (;;) {
                if (!WaitFor(e->listener->fd, POLLIN, cancelFd)) {
                    error = ERROR_OPERATION_ABORTED;
                    return;
                }
                if (AcceptClient(*e)) return;
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    error = dwplatform::detail::ErrnoToWin32(errno);
                    return;
                }
            }
        });
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    for (;;) {
        WaitFor(end->listener->fd, POLLIN, -1);
        if (AcceptClient(*end)) return TRUE;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            dwplatform::detail::SetErrorFromErrno(errno);
            return FALSE;
        }
    }
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe) {
    DW_FAULT_POINT("DisconnectNamedPipe", FALSE);
    auto end = EndOrFail(hNamedPipe);
    if (!end) return FALSE;
    if (!end->server) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    std::unique_lock<std::mutex> lock(end->mutex);
    FinishOperations(*end, lock, true);
    DropConnection(*end, lock, EndState::Disconnected);
    return TRUE;
}

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout) {
    DW_FAULT_POINT("SetNamedPipeHandleState", FALSE);
    auto end = EndOrFail(hNamedPipe);
    if (!end) return FALSE;
    if (lpMaxCollectionCount || lpCollectDataTimeout) {
        // Collection applies to byte pipes between machines only.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpMode) {
        if (*lpMode & ~static_cast<DWORD>(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        bool messageRead = (*lpMode & PIPE_READMODE_MESSAGE) != 0;
        if (end->server && messageRead && !end->messageType) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::lock_guard<std::mutex> lock(end->readMutex);
        end->messageRead = messageRead;
        end->noWait = (*lpMode & PIPE_NOWAIT) != 0;
    }
    return TRUE;
}

BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId) {
    DW_FAULT_POINT("GetNamedPipeClientProcessId", FALSE);
    auto end = EndOrFail(Pipe);
    if (!end) return FALSE;
    if (!ClientProcessId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(end->mutex);
    if (!end->server) {
        *ClientProcessId = end->clientPid;
        return TRUE;
    }
    if (end->state != EndState::Connected) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return FALSE;
    }
    *ClientProcessId = end->clientPid;
    return TRUE;
}

BOOL GetNamedPipeClientSessionId(HANDLE Pipe, PULONG ClientSessionId) {
    DW_FAULT_POINT("GetNamedPipeClientSessionId", FALSE);
    auto end = EndOrFail(Pipe);
    if (!end) return FALSE;
    if (!ClientSessionId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(end->mutex);
    if (end->server && end->state != EndState::Connected) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return FALSE;
    }
    if (end->sessionError != ERROR_SUCCESS) {
        SetLastError(end->sessionError);
        return FALSE;
    }
    *ClientSessionId = end->clientSession;
    return TRUE;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    DW_FAULT_POINT("CreateFileW", INVALID_HANDLE_VALUE);
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring name = PipeName(lpFileName);
    if (name.empty()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition != OPEN_EXISTING || !(dwDesiredAccess & (GENERIC_READ | GENERIC_WRITE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        dwplatform::detail::SetErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    DWORD pid = GetCurrentProcessId();
    std::string presented;
    if (t_presentAs) {
        // Bound to a name of its own, by which a server of this process knows it.
        presented = "dwpipe-client/" + RootKey() + "/" + std::to_string(::getpid()) + "/" +
                    std::to_string(++g_clientCounter);
        sockaddr_un self;
        socklen_t selfLen = dwplatform::detail::MakeAbstractAddress(presented, self);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&self), selfLen) != 0) {
            dwplatform::detail::SetErrorFromErrno(errno);
            ::close(fd);
            return INVALID_HANDLE_VALUE;
        }
        {
            std::lock_guard<std::mutex> lock(g_presentMutex);
            PresentedClients()[presented] = t_presentAs;
        }
        pid = t_presentAs;
    }
    sockaddr_un addr;
    socklen_t len = dwplatform::detail::MakeAbstractAddress(ListenAddress(name), addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int err = errno;
        ::close(fd);
        if (!presented.empty()) {
            std::lock_guard<std::mutex> lock(g_presentMutex);
            PresentedClients().erase(presented);
        }
        SetLastError(err == EAGAIN ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto end = std::make_shared<PipeEnd>();
    end->server = false;
    end->overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    end->state = EndState::Connected;
    end->fd = fd;
    end->presentedAs = presented;
    SetSendBuffer(fd, kMinSendBuffer, end->sendBuffer);
    end->clientPid = pid;
    if (!ProcessIdToSessionId(pid, &end->clientSession)) end->sessionError = GetLastError();
    SetLastError(ERROR_SUCCESS);
    return dwplatform::detail::InsertHandle(std::move(end));
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    DW_FAULT_POINT("ReadFile", FALSE);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    auto end = EndOrFail(hFile);
    if (!end) return FALSE;
    if ((!lpBuffer && nNumberOfBytesToRead) || (end->overlapped && !lpOverlapped) ||
        (!end->overlapped && !lpNumberOfBytesRead)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char* buffer = static_cast<char*>(lpBuffer);
    int fd = -1;
    DWORD error = Claim(*end, fd);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    DWORD got = 0;
    error = ReadOnce(*end, fd, buffer, nNumberOfBytesToRead, got);
    if (error == ERROR_IO_PENDING && end->noWait) error = ERROR_NO_DATA;
    if (error == ERROR_IO_PENDING && end->overlapped) {
        // Registered while the socket is claimed: a disconnect then waits for it.
        Begin(lpOverlapped);
        StartOperation(
            *end, lpOverlapped,
            [e = end.get(), fd, buffer, size = nNumberOfBytesToRead](int cancelFd, DWORD& err, DWORD& bytes) {
                for (;;) {
                    if (!WaitFor(fd, POLLIN, cancelFd)) {
                        err = ERROR_OPERATION_ABORTED;
                        return;
                    }
                    err = ReadOnce(*e, fd, buffer, size, bytes);
                    if (err != ERROR_IO_PENDING) return;
                }
            });
        Release(*end, ERROR_SUCCESS);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    while (error == ERROR_IO_PENDING) {
        WaitFor(fd, POLLIN, -1);
        error = ReadOnce(*end, fd, buffer, nNumberOfBytesToRead, got);
    }
    Release(*end, error);
    return Finish(error, got, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    DW_FAULT_POINT("WriteFile", FALSE);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    auto end = EndOrFail(hFile);
    if (!end) return FALSE;
    if ((!lpBuffer && nNumberOfBytesToWrite) || (end->overlapped && !lpOverlapped) ||
        (!end->overlapped && !lpNumberOfBytesWritten)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fd = -1;
    DWORD error = Claim(*end, fd);
    if (error != ERROR_SUCCESS) {
        SetLastError(error == ERROR_BROKEN_PIPE ? ERROR_NO_DATA : error);
        return FALSE;
    }
    if (nNumberOfBytesToWrite == 0) {
        Release(*end, ERROR_SUCCESS);
        return Finish(ERROR_SUCCESS, 0, lpNumberOfBytesWritten, lpOverlapped);
    }
    {
        std::lock_guard<std::mutex> lock(end->mutex);
        // A message larger than the buffer must still fit the socket as one piece.
        SetSendBuffer(fd, static_cast<int>(nNumberOfBytesToWrite) + 1024, end->sendBuffer);
    }
    const char* data = static_cast<const char*>(lpBuffer);
    DWORD sent = 0;
    error = WriteOnce(fd, data, nNumberOfBytesToWrite, sent);
    if (error == ERROR_IO_PENDING && end->overlapped) {
        Begin(lpOverlapped);
        // The caller keeps the buffer until the write completes, as Windows requires.
        StartOperation(*end, lpOverlapped,
                       [fd, data, size = nNumberOfBytesToWrite](int cancelFd, DWORD& err, DWORD& bytes) {
                           for (;;) {
                               if (!WaitFor(fd, POLLOUT, cancelFd)) {
                                   err = ERROR_OPERATION_ABORTED;
                                   return;
                               }
                               err = WriteOnce(fd, data, size, bytes);
                               if (err != ERROR_IO_PENDING) return;
                           }
                       });
        Release(*end, ERROR_SUCCESS);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    while (error == ERROR_IO_PENDING) {
        WaitFor(fd, POLLOUT, -1);
        error = WriteOnce(fd, data, nNumberOfBytesToWrite, sent);
    }
    Release(*end, error);
    return Finish(error, sent, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait) {
    DW_FAULT_POINT("GetOverlappedResult", FALSE);
    if (!lpOverlapped || !lpNumberOfBytesTransferred) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto pending = [&] {
        return __atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING;
    };
    if (pending()) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        auto end = EndOrFail(hFile);
        if (!end) return FALSE;
        std::unique_lock<std::mutex> lock(end->mutex);
        end->changed.wait(lock, [&] { return !pending(); });
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    DWORD error = static_cast<DWORD>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE));
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    DW_FAULT_POINT("CancelIoEx", FALSE);
    auto end = EndOrFail(hFile);
    if (!end) return FALSE;
    std::lock_guard<std::mutex> lock(end->mutex);
    bool any = false;
    for (auto& op : end->operations) {
        if (op->finished || (lpOverlapped && op->overlapped != lpOverlapped)) continue;
        std::uint64_t one = 1;
        ssize_t ignored = ::write(op->cancelFd, &one, sizeof one);
        (void)ignored;
        any = true;
    }
    if (!any) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
    return CancelIoEx(hFile, nullptr);
}
