// Named pipes over AF_UNIX SOCK_SEQPACKET sockets.
//
// A served name is a listening socket file <root>/pipes/<uid>/<name>, in the
// folder of the account that serves it. Only that account can write its
// folder, so only it can put a name there; the folder and its parent are
// checked at every use, and one that fails the check is not used. Names are
// one namespace across accounts, as on Windows: while a live server of one
// account holds a name, no other account's server can create it
// (ERROR_ACCESS_DENIED). Clients look a name up in root's folder first (the
// service's account), then in their own account's, then in the others', so no
// other account can stand in front of the service.
//
// The first instance of a name in a process binds and listens; the process's
// later instances share the listener, which closes (and removes its file) with
// the last one. Another process cannot add instances to a name that is served:
// that fails as a refused FILE_CREATE_PIPE_INSTANCE would (ERROR_ACCESS_DENIED).
// A client is one connected socket; ConnectNamedPipe accepts one from the
// listener's queue, so a client that arrives before the call is reported with
// ERROR_PIPE_CONNECTED. Each end records its peer's credentials as the kernel
// gave them at connect (SO_PEERCRED): the server judges its client by them,
// never by a later look at the client's pid, and a client can tell the
// server's account.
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
#include "sessions_internal.h"
#include "unix_address.h"

#include <dwplatform/kernel.h>
#include <dwplatform/sessions.h>
#include <namedpipeapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace dwplatform::detail {
void AccountOfUid(uid_t uid, std::wstring& sid, std::wstring& user, std::wstring& domain);
void ImpersonateAccount(const std::wstring& sid, const std::wstring& user, const std::wstring& domain,
                        DWORD session);
}  // namespace dwplatform::detail

namespace {

using dwplatform::detail::KernelObject;

constexpr const wchar_t* kPipePrefix = L"\\\\.\\pipe\\";
constexpr DWORD kMaxNameChars = 256;
constexpr int kMinSendBuffer = 4096;
constexpr const char kPipesFolder[] = "pipes";
constexpr const char kLockFile[] = ".lock";  // never a socket's name: those never start with '.'
constexpr size_t kMaxFileName = 80;          // "/proc/self/fd/N/" + this fits sun_path

// A descriptor closed with its holder.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.Release();
        }
        return *this;
    }
    int Get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// --- names -------------------------------------------------------------------------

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

// The socket file's name: ASCII letters, digits, '-', '_' and '.' (not first)
// as they are, every other byte as %XX; a long result is a hash of the name.
std::string SocketFileName(const std::wstring& foldedName) {
    std::string name = dwplatform::WideToUtf8(foldedName);
    std::string file;
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || (c == '.' && !file.empty());
        if (plain) {
            file.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            file += buf;
        }
    }
    if (file.size() > kMaxFileName) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "#%016zx", std::hash<std::string>{}(name));
        file = buf;
    }
    return file;
}

// A path that reaches `file` through the open folder, whatever the root's length.
std::string PathIn(int folder, const std::string& file) {
    return "/proc/self/fd/" + std::to_string(folder) + "/" + file;
}

socklen_t FileAddress(int folder, const std::string& file, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string path = PathIn(folder, file);
    size_t len = std::min(path.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path, path.data(), len);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
}

// --- the account folders ------------------------------------------------------------

// The parent of the account folders: nobody else may swap a folder in it,
// unless the sticky bit stops them.
bool ParentFit(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX));
}

// An account's folder: its own, and writable by it alone.
bool FolderFit(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// <root>/pipes, checked; -1 with the Windows error. With `create` a missing
// one is made (0755: only its maker adds account folders, unless the root's
// owner opens it to others with the sticky bit, as /tmp).
int OpenPipesParent(bool create, DWORD& error) {
    std::string path = (dwplatform::PlatformRoot() / kPipesFolder).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdir(path.c_str(), 0755) == 0) {
            fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) ::fchmod(fd, 0755);  // whatever the umask
        } else if (errno == EEXIST) {
            fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
    }
    if (fd < 0) {
        error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !ParentFit(st)) {
        ::close(fd);
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    return fd;
}

std::atomic<unsigned> g_movedAside{0};

// The folder of `uid` below the parent, when it is fit; -1 with the Windows
// error otherwise. With `create` (the calling account's own folder) a missing
// one is made, and root moves a foreign one aside first.
int OpenAccountFolder(int parent, uid_t uid, bool create, DWORD& error) {
    const std::string name = std::to_string(uid);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
                error = errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                                          : dwplatform::detail::ErrnoToWin32(errno);
                return -1;
            }
            fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat made {};
            if (fd >= 0 && ::fstat(fd, &made) == 0 && made.st_uid == uid) ::fchmod(fd, 0755);
        }
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && FolderFit(st, uid)) return fd;
        if (fd >= 0) ::close(fd);
        bool present = fd >= 0 || errno != ENOENT;
        if (!create || !present || ::geteuid() != 0 || attempt > 0) {
            error = present ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
            return -1;
        }
        // Not ours (or open to others): root keeps it for inspection and makes its own.
        std::string aside = ".foreign-" + name + "-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++g_movedAside);
        if (::renameat(parent, name.c_str(), parent, aside.c_str()) != 0) {
            error = ERROR_ACCESS_DENIED;
            return -1;
        }
    }
    error = ERROR_ACCESS_DENIED;
    return -1;
}

// The accounts with a folder, in the order clients look: root (the service's
// account) first, then the caller's own, then the others by uid.
std::vector<uid_t> LookupOrder(int parent) {
    std::vector<uid_t> uids;
    int dup = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return uids;
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return uids;
    }
    while (dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (!*n || std::strspn(n, "0123456789") != std::strlen(n) || std::strlen(n) > 10) continue;
        unsigned long long uid = std::strtoull(n, nullptr, 10);
        if (uid <= 0xFFFFFFFEull && std::to_string(uid) == n) uids.push_back(static_cast<uid_t>(uid));
    }
    ::closedir(dir);
    const uid_t self = ::geteuid();
    auto rank = [self](uid_t uid) { return uid == 0 ? 0 : uid == self ? 1 : 2; };
    std::sort(uids.begin(), uids.end(), [&](uid_t a, uid_t b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
    return uids;
}

// --- which socket files have a live server ---------------------------------------------

// The files of the machine's listening AF_UNIX sockets (device, inode), from
// the kernel's socket diagnostics; `known` is false when they cannot be read.
struct ListeningFiles {
    bool known = false;
    std::set<std::pair<std::uint64_t, std::uint64_t>> files;
};

ListeningFiles ListeningSocketFiles() {
    ListeningFiles result;
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.Get() < 0) return result;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } req{};
    req.header.nlmsg_len = sizeof req;
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.request.sdiag_family = AF_UNIX;
    req.request.udiag_states = 1u << 10;  // TCP_LISTEN
    req.request.udiag_show = UDIAG_SHOW_VFS;
    if (::send(nl.Get(), &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return result;
    std::vector<char> buffer(32768);
    for (;;) {
        ssize_t n = ::recv(nl.Get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return result;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                result.known = true;
                return result;
            }
            if (h->nlmsg_type == NLMSG_ERROR) return result;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
            auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
            int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
            for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
                if (a->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(a) < sizeof(unix_diag_vfs)) continue;
                auto* vfs = static_cast<unix_diag_vfs*>(RTA_DATA(a));
                // The kernel's own device numbering: major in the top 12 bits.
                std::uint64_t dev = makedev(vfs->udiag_vfs_dev >> 20, vfs->udiag_vfs_dev & 0xFFFFF);
                result.files.emplace(dev, vfs->udiag_vfs_ino);
            }
        }
    }
}

// Whether `file` in the folder is the socket of a live server. Without the
// kernel's answer every socket file counts as live: a name is never taken
// from a server that may still run.
bool LiveServer(const ListeningFiles& listening, int folder, const std::string& file) {
    struct stat st {};
    if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) return false;
    return !listening.known || listening.files.count({st.st_dev, st.st_ino}) != 0;
}

// Whether a live server of this account serves `file` in its folder. Without
// the kernel's answer a connect tells: only a dead server's file refuses it.
bool LiveOwnServer(int folder, const std::string& file) {
    ListeningFiles listening = ListeningSocketFiles();
    if (listening.known) return LiveServer(listening, folder, file);
    struct stat st {};
    if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) return false;
    Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr;
    socklen_t len = FileAddress(folder, file, addr);
    return probe.Get() < 0 || ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 ||
           (errno != ECONNREFUSED && errno != ENOENT);
}

// Whether a live server of another account than `self` holds the name.
bool HeldByAnotherAccount(int parent, uid_t self, const std::string& file) {
    ListeningFiles listening = ListeningSocketFiles();
    for (uid_t uid : LookupOrder(parent)) {
        if (uid == self) continue;
        DWORD ignored = 0;
        Fd folder(OpenAccountFolder(parent, uid, false, ignored));
        if (folder.Get() >= 0 && LiveServer(listening, folder.Get(), file)) return true;
    }
    return false;
}

// Connects `fd` to the live server of the name, looked up in LookupOrder;
// the Windows error otherwise. A server that exists but cannot take the
// client ends the search: no account behind it gets the client instead.
DWORD ConnectToServer(const std::wstring& name, int fd) {
    DWORD error = ERROR_SUCCESS;
    Fd parent(OpenPipesParent(false, error));
    if (parent.Get() < 0) return ERROR_FILE_NOT_FOUND;
    const std::string file = SocketFileName(name);
    for (uid_t uid : LookupOrder(parent.Get())) {
        Fd folder(OpenAccountFolder(parent.Get(), uid, false, error));
        if (folder.Get() < 0) continue;  // not fit: never used
        sockaddr_un addr;
        socklen_t len = FileAddress(folder.Get(), file, addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return ERROR_SUCCESS;
        switch (errno) {
            case ENOENT:        // not served by this account
            case ECONNREFUSED:  // a dead server's file
            case EPROTOTYPE:    // not a pipe's socket
            case ENOTSOCK:
                continue;
            case EAGAIN:
                return ERROR_PIPE_BUSY;
            case EACCES:
            case EPERM:
                return ERROR_ACCESS_DENIED;
            default:
                return dwplatform::detail::ErrnoToWin32(errno);
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// --- clients that present themselves as another process (tests) ----------------

struct Presented {
    DWORD pid = 0;
    std::wstring sid;  // the account recorded at connect; empty: the process's own then
};
thread_local Presented t_presentAs;
std::mutex g_presentMutex;
std::map<std::string, Presented>& PresentedClients() {
    static auto* map = new std::map<std::string, Presented>;
    return *map;
}
std::atomic<std::uint64_t> g_clientCounter{0};

std::string RootKey() {
    std::size_t h = std::hash<std::string>{}(dwplatform::PlatformRoot().string());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016zx", h);
    return buf;
}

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
    int fd = -1;
    int folder = -1;   // the account folder that holds the socket file
    std::string file;  // the socket file's name in it
    dev_t dev = 0;
    ino_t ino = 0;
    DWORD maxInstances = 0;
    DWORD instances = 0;  // guarded by ListenerMutex()
    ~Listener();
};

// Another process of the same account may replace the file once ours is gone:
// creating and removing a name happen under the folder's lock.
Fd LockFolder(int folder) {
    Fd lock(dwplatform::detail::OpenPrivateLockFileAt(folder, kLockFile));
    if (lock.Get() >= 0 && !dwplatform::detail::LockWithin(lock.Get(), dwplatform::detail::kSharedLockMilliseconds))
        return Fd(-1);
    return lock;
}

Listener::~Listener() {
    if (folder >= 0) {
        Fd lock = LockFolder(folder);
        struct stat st {};
        if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
            st.st_ino == ino)
            ::unlinkat(folder, file.c_str(), 0);
        ::close(folder);
    }
    if (fd >= 0) ::close(fd);
}

std::mutex& ListenerMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::wstring, std::weak_ptr<Listener>>& Listeners() {
    static auto* map = new std::map<std::wstring, std::weak_ptr<Listener>>;
    return *map;
}

// Binds and listens on the name for this process; the Windows error otherwise.
DWORD BindListener(const std::wstring& name, DWORD maxInstances, std::shared_ptr<Listener>& out) {
    DWORD error = ERROR_SUCCESS;
    Fd parent(OpenPipesParent(true, error));
    if (parent.Get() < 0) return error;
    const uid_t self = ::geteuid();
    auto listener = std::make_shared<Listener>();
    listener->folder = OpenAccountFolder(parent.Get(), self, true, error);
    if (listener->folder < 0) return error;
    listener->file = SocketFileName(name);
    listener->maxInstances = maxInstances;
    if (HeldByAnotherAccount(parent.Get(), self, listener->file)) return ERROR_ACCESS_DENIED;
    {
        Fd lock = LockFolder(listener->folder);
        if (lock.Get() < 0) return ERROR_ACCESS_DENIED;
        if (LiveOwnServer(listener->folder, listener->file))
            return ERROR_ACCESS_DENIED;  // another process of this account serves it
        // What is left is a dead server's file (or no socket at all): replaced.
        if (::unlinkat(listener->folder, listener->file.c_str(), 0) != 0 && errno != ENOENT)
            return dwplatform::detail::ErrnoToWin32(errno);
        Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.Get() < 0) return dwplatform::detail::ErrnoToWin32(errno);
        sockaddr_un addr;
        socklen_t len = FileAddress(listener->folder, listener->file, addr);
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
            return dwplatform::detail::ErrnoToWin32(errno);
        struct stat st {};
        if (::fstatat(listener->folder, listener->file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return dwplatform::detail::ErrnoToWin32(errno);
        listener->dev = st.st_dev;
        listener->ino = st.st_ino;
        listener->fd = fd.Release();  // from here the destructor removes the file
        // Clients of every account may connect; the server judges them.
        if (::fchmodat(listener->folder, listener->file.c_str(), 0666, 0) != 0 ||
            ::listen(listener->fd, static_cast<int>(maxInstances)) != 0)
            return dwplatform::detail::ErrnoToWin32(errno);
    }
    // A server of another account that checked at the same moment: neither keeps the name.
    if (HeldByAnotherAccount(parent.Get(), self, listener->file)) return ERROR_ACCESS_DENIED;
    out = std::move(listener);
    return ERROR_SUCCESS;
}

// --- pipe ends -----------------------------------------------------------------------

// The other end's process and account as the kernel recorded them when the
// connection was made (SO_PEERCRED: the client's at its connect, the server's
// at its listen), never as a later look at the pid would find them.
struct Peer {
    bool known = false;
    DWORD pid = 0;
    std::uint32_t uid = 0xFFFFFFFF, gid = 0xFFFFFFFF;  // not a Unix account: a presented client
    std::wstring sid, user, domain;
};

Peer PeerOf(int fd) {
    Peer peer;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return peer;
    peer.known = true;
    peer.pid = static_cast<DWORD>(cred.pid);
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    dwplatform::detail::AccountOfUid(cred.uid, peer.sid, peer.user, peer.domain);
    return peer;
}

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
    Peer client;  // a server end's client; set at the accept
    Peer serverPeer;  // a client end's server; set at the connect
    DWORD clientPid = 0;  // the client's process: the peer's, or this process on a client end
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
    Peer client = PeerOf(fd);
    std::string address = PeerAddress(fd);
    if (!address.empty()) {
        std::optional<Presented> presented;
        {
            std::lock_guard<std::mutex> lock(g_presentMutex);
            auto it = PresentedClients().find(address);
            if (it != PresentedClients().end()) presented = it->second;
        }
        if (presented) {
            // As if the kernel had recorded the simulated process and its account.
            client.pid = presented->pid;
            client.uid = client.gid = 0xFFFFFFFF;
            client.sid = presented->sid;
            if (client.sid.empty())
                if (auto process = dwplatform::detail::FindProcess(presented->pid)) client.sid = process->sid;
            client.user.clear();
            client.domain.clear();
            if (auto account = dwplatform::machine::LookupSid(client.sid)) {
                client.user = account->name;
                client.domain = account->domain;
            }
        }
    }
    DWORD pid = client.pid;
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
    end.client = std::move(client);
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

void PresentClientsAs(DWORD pid, const std::wstring& accountSid) {
    t_presentAs = Presented{pid, pid ? accountSid : std::wstring()};
}

bool ServerAccount(HANDLE pipe, PeerAccount& account) {
    auto end = EndOrFail(pipe);
    if (!end) return false;
    std::lock_guard<std::mutex> lock(end->mutex);
    if (end->server || !end->serverPeer.known) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    account.pid = end->serverPeer.pid;
    account.uid = end->serverPeer.uid;
    account.gid = end->serverPeer.gid;
    account.sid = end->serverPeer.sid;
    account.user = end->serverPeer.user;
    account.domain = end->serverPeer.domain;
    return true;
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
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard<std::mutex> lock(ListenerMutex());
        auto& slot = Listeners()[name];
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
            DWORD error = BindListener(name, nMaxInstances, listener);
            if (error != ERROR_SUCCESS) {
                SetLastError(error);
                return INVALID_HANDLE_VALUE;
            }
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

BOOL GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId) {
    DW_FAULT_POINT("GetNamedPipeServerProcessId", FALSE);
    auto end = EndOrFail(Pipe);
    if (!end) return FALSE;
    if (!ServerProcessId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (end->server) {
        *ServerProcessId = GetCurrentProcessId();
        return TRUE;
    }
    std::lock_guard<std::mutex> lock(end->mutex);
    if (!end->serverPeer.known) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return FALSE;
    }
    *ServerProcessId = end->serverPeer.pid;
    return TRUE;
}

BOOL ImpersonateNamedPipeClient(HANDLE hNamedPipe) {
    DW_FAULT_POINT("ImpersonateNamedPipeClient", FALSE);
    auto end = EndOrFail(hNamedPipe);
    if (!end) return FALSE;
    if (!end->server) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    Peer client;
    DWORD session = 0;
    {
        std::lock_guard<std::mutex> lock(end->mutex);
        if (end->state != EndState::Connected || !end->client.known || end->client.sid.empty()) {
            SetLastError(ERROR_CANNOT_IMPERSONATE);
            return FALSE;
        }
        client = end->client;
        session = end->clientSession;
    }
    // The account recorded at the client's connect, not the one its pid has now.
    dwplatform::detail::ImpersonateAccount(client.sid, client.user, client.domain, session);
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
    if (t_presentAs.pid) {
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
        pid = t_presentAs.pid;
    }
    DWORD error = ConnectToServer(name, fd);
    if (error != ERROR_SUCCESS) {
        ::close(fd);
        if (!presented.empty()) {
            std::lock_guard<std::mutex> lock(g_presentMutex);
            PresentedClients().erase(presented);
        }
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto end = std::make_shared<PipeEnd>();
    end->serverPeer = PeerOf(fd);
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
