// Names and owners of the proxy face's connections.
#include "proxy_net.h"

#include <dwplatform/paths.h>
#include <dwplatform/platform.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dwplatform::netfilter::detail {
namespace {

// Set when a look ran out of descriptors: what it did not find may be there.
thread_local bool t_outOfDescriptors = false;

void NoteOpenFailure() {
    if (errno == EMFILE || errno == ENFILE) t_outOfDescriptors = true;
}

// Descriptors the kept process handles hold (three each at most).
std::atomic<std::size_t> g_handleDescriptors{0};

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool LiteralAddress(const std::string& text, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// The established row of a connection in /proc/net/tcp[6]: its socket inode and owner.
struct TcpRowOwner {
    unsigned long inode = 0;
    std::uint32_t uid = 0;
};

// The address as the kernel prints it: each 32-bit word as the number it holds in
// memory ("%08X"), then ":%04X" for the port.
std::string KernelAddressText(int words, const std::uint32_t* address, unsigned port) {
    char text[48];
    int n = 0;
    for (int i = 0; i < words; ++i)
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%08X", address[i]);
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ":%04X", port & 0xFFFF);
    return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

template <typename T>
bool Decimal(std::string_view text, T& out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Matches one row: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
bool MatchRow(std::string_view line, const std::string& local, const std::string& remote, TcpRowOwner& out) {
    std::string_view fields[10];
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < 10) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) return false;
        const std::size_t begin = i;
        while (i < line.size() && line[i] != ' ') ++i;
        fields[count++] = line.substr(begin, i - begin);
    }
    if (!EqualNoCase(fields[1], local) || !EqualNoCase(fields[2], remote)) return false;
    if (fields[3] != "01") return false;  // established
    return Decimal(fields[7], out.uid) && Decimal(fields[9], out.inode) && out.inode != 0;
}

// The table is read in large pieces and matched row by row without conversions: a
// table full of closing connections is long, and the proxy reads it once per client
// connection. Ends at the first match.
bool FindRow(const char* table, int words, const std::uint32_t* peer, unsigned peerPort,
             const std::uint32_t* listener, unsigned listenerPort, TcpRowOwner& out) {
    const std::string local = KernelAddressText(words, peer, peerPort);
    const std::string remote = KernelAddressText(words, listener, listenerPort);
    const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr std::size_t kPiece = 256 * 1024;
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    std::size_t kept = 0;  // the start of a row the last read cut
    bool title = true;
    bool found = false;
    while (!found) {
        const ssize_t n = ::read(fd, buffer.get() + kept, kPiece - kept);
        if (n <= 0) break;
        const std::size_t end = kept + static_cast<std::size_t>(n);
        std::size_t from = 0;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(buffer.get() + from, '\n', end - from));
            if (!nl) break;
            const std::string_view line(buffer.get() + from,
                                        static_cast<std::size_t>(nl - buffer.get()) - from);
            from = static_cast<std::size_t>(nl - buffer.get()) + 1;
            if (title) {
                title = false;  // column titles
            } else if (MatchRow(line, local, remote, out)) {
                found = true;
                break;
            }
        }
        kept = end - from;
        if (kept == kPiece) kept = 0;  // no row is that long
        std::memmove(buffer.get(), buffer.get() + from, kept);
    }
    ::close(fd);
    return found;
}

// The kernel's socket diagnostics answer for exactly one connection, without
// printing the whole table; when they are not available the table is read.
bool QuerySocketDiag(int family, const void* peerAddress, std::uint16_t peerPortNet,
                     const void* listenerAddress, std::uint16_t listenerPortNet, TcpRowOwner& out) {
    // One socket per thread, kept: every connection asks. A reply that is not
    // the answer to this request drops the socket, so none is left queued.
    struct DiagSocket {
        int fd = -1;
        std::uint32_t sequence = 0;
        ~DiagSocket() {
            if (fd >= 0) ::close(fd);
        }
        void Drop() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    };
    thread_local DiagSocket diag;
    if (diag.fd < 0) diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    const int fd = diag.fd;
    if (fd < 0) {
        NoteOpenFailure();
        return false;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++diag.sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << 1;  // established
    message.request.id.idiag_sport = peerPortNet;
    message.request.id.idiag_dport = listenerPortNet;
    const std::size_t addressBytes = family == AF_INET ? 4 : 16;
    std::memcpy(message.request.id.idiag_src, peerAddress, addressBytes);
    std::memcpy(message.request.id.idiag_dst, listenerAddress, addressBytes);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool answered = false;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char reply[8192];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n > 0) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
            int left = static_cast<int>(n);
            if (!NLMSG_OK(h, left) || h->nlmsg_seq != message.header.nlmsg_seq) {
                // not ours: answered stays false
            } else if (h->nlmsg_type == NLMSG_ERROR &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                answered = e->error == -ENOENT;  // no such connection: a firm answer
                out.inode = 0;
            } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                       h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                answered = true;
                // The lookup also finds closing and listening sockets: only an
                // established one counts, as in the table.
                out.inode = m->idiag_state == 1 ? m->idiag_inode : 0;
                out.uid = m->idiag_uid;
            }
        }
    }
    if (!answered) diag.Drop();
    return answered;
}

// An entry as getdents64 gives it: the name follows the fixed part.
struct KernelDirent {
    std::uint64_t inode;
    std::int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// What a descriptor read as anything but a socket is noted as.
constexpr unsigned long kNotSocket = ULONG_MAX / 2;

int PidfdOpen(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// The process's start in clock ticks after boot (field 22 of "stat"), read
// through its /proc folder; false for a process that has ended (a zombie
// included).
bool ReadStartTime(int folder, std::uint32_t pid, std::uint64_t& out) {
    // The leading thread's own line: the same start and state, without the
    // sums over every thread that the process's line costs.
    char leaderStat[32];
    std::snprintf(leaderStat, sizeof leaderStat, "task/%u/stat", pid);
    const int fd = ::openat(folder, leaderStat, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NoteOpenFailure(), false;
    char text[1024];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    const std::string_view line(text, static_cast<std::size_t>(n));
    // The name (field 2) may hold anything, ')' and spaces included: the
    // fields go on after its last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return false;
    std::size_t i = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\n') ++i;
        const std::string_view value = line.substr(begin, i - begin);
        if (value.empty()) return false;
        if (field == 3 && (value == "Z" || value == "X")) return false;
        if (field == 22) return Decimal(value, out);
    }
    return false;
}

}  // namespace

class PeerHandle {
public:
    // The process `pid` as it is now, or null when it has ended or its
    // descriptors cannot be read.
    static std::shared_ptr<const PeerHandle> Open(int procFd, std::uint32_t pid) {
        char name[16];
        std::snprintf(name, sizeof name, "%u", pid);
        std::shared_ptr<PeerHandle> h(new PeerHandle);
        h->pid_ = pid;
        h->folder_ = ::openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (h->folder_ < 0) return NoteOpenFailure(), nullptr;
        g_handleDescriptors.fetch_add(1, std::memory_order_relaxed);
        h->descriptors_ = ::openat(h->folder_, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (h->descriptors_ < 0) return NoteOpenFailure(), nullptr;  // ended, or not ours to read
        g_handleDescriptors.fetch_add(1, std::memory_order_relaxed);
        // The pidfd is taken before the start is read: the process the folder
        // holds still ran then, so the pid was still its own when the pidfd was made.
        h->pidfd_ = PidfdOpen(pid);
        if (h->pidfd_ < 0 && errno == ESRCH) return nullptr;
        if (h->pidfd_ < 0) NoteOpenFailure();
        if (h->pidfd_ >= 0) g_handleDescriptors.fetch_add(1, std::memory_order_relaxed);
        if (!ReadStartTime(h->folder_, pid, h->start_)) return nullptr;
        return h;
    }
    ~PeerHandle() {
        for (int fd : {folder_, descriptors_, pidfd_})
            if (fd >= 0) {
                ::close(fd);
                g_handleDescriptors.fetch_sub(1, std::memory_order_relaxed);
            }
    }
    PeerHandle(const PeerHandle&) = delete;
    PeerHandle& operator=(const PeerHandle&) = delete;

    std::uint32_t pid() const { return pid_; }
    std::uint64_t startTime() const { return start_; }
    // The process's descriptor folder: readlinkat only, the folder's position is shared.
    int descriptors() const { return descriptors_; }

    // The process's account as the win32 layer gives it to the process's token:
    // the owner of its /proc folder, which the kernel keeps as the effective uid
    // (root once the process has ended: only Alive afterwards tells).
    bool Account(std::uint32_t& uid) const {
        struct stat st {};
        if (::fstat(folder_, &st) != 0) return false;
        uid = st.st_uid;
        return true;
    }

    // Whether the process still runs: its pidfd is not readable until it ends
    // (a zombie included); without one, its start is read again.
    bool Alive() const {
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            int n;
            do {
                n = ::poll(&p, 1, 0);
            } while (n < 0 && errno == EINTR);
            return n == 0;
        }
        std::uint64_t start = 0;
        return ReadStartTime(folder_, pid_, start) && start == start_;
    }

private:
    PeerHandle() = default;
    std::uint32_t pid_ = 0;
    std::uint64_t start_ = 0;
    int folder_ = -1;
    int descriptors_ = -1;
    int pidfd_ = -1;
};

namespace {

// The number of the process's descriptor that is the socket `inode`, or -1.
// `known` is what the descriptors held when last read (sorted by number; a
// socket's inode, kNotSocket, or 0 for a connection that has ended). Read
// first: the number where the socket was seen, then the numbers of ended
// connections in the order `free` gives (the kernel gives the lowest free
// number to a new socket), with no listing. Then every descriptor the folder
// lists, the likeliest first:
// numbers not read before, then sockets older than this one (the oldest may
// have been closed and its number taken), then the rest. Every descriptor read
// is reported in `reads`.
int FindSocketDescriptor(int descriptors, unsigned long inode,
                         const std::vector<std::pair<int, unsigned long>>& known, const std::vector<int>& free,
                         std::vector<std::pair<int, unsigned long>>& reads) {
    const auto read = [&](int number) {
        char name[16];
        std::snprintf(name, sizeof name, "%d", number);
        char target[64];
        const ssize_t length = ::readlinkat(descriptors, name, target, sizeof target - 1);
        // A number closed since is free: the process's next socket most likely takes it.
        unsigned long held = length < 0 && errno == ENOENT ? 0 : kNotSocket;
        if (length > 9 && std::memcmp(target, "socket:[", 8) == 0 && target[length - 1] == ']') {
            const auto r = std::from_chars(target + 8, target + length - 1, held);
            if (r.ec != std::errc() || r.ptr != target + length - 1) held = kNotSocket;
        }
        reads.emplace_back(number, held);
        return held == inode;
    };
    const auto knownAt = [&](int number) -> const unsigned long* {
        const auto at = std::lower_bound(known.begin(), known.end(), std::make_pair(number, 0ul));
        return at != known.end() && at->first == number ? &at->second : nullptr;
    };
    int seenAt = -1;
    for (const auto& [number, held] : known) {
        if (held == inode) seenAt = number;
    }
    if (seenAt >= 0 && read(seenAt)) return seenAt;
    for (const int number : free) {
        if (number != seenAt && read(number)) return number;
    }
    // A listing of its own: the shared folder's position is not to be moved.
    const int list = ::openat(descriptors, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0) return -1;
    int found = -1;
    std::vector<std::pair<unsigned long, int>> order;  // (rank, number)
    alignas(8) char entries[8192];
    while (true) {
        const long n = ::syscall(SYS_getdents64, list, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            KernelDirent e;
            std::memcpy(&e, entries + at, offsetof(KernelDirent, name));
            const char* name = entries + at + offsetof(KernelDirent, name);
            if (e.length == 0) break;
            at += e.length;
            std::uint32_t number = 0;
            if (!Decimal(std::string_view(name), number) || number > INT32_MAX) continue;
            if (static_cast<int>(number) == seenAt) continue;
            const unsigned long* held = knownAt(static_cast<int>(number));
            if (held && *held == 0) continue;  // read above
            unsigned long rank = 0;  // not read before
            if (held && *held == kNotSocket)
                rank = kNotSocket;
            else if (held && *held > inode)
                rank = kNotSocket + 1 + (*held - inode);  // made after this one: last
            else if (held)
                rank = *held;
            order.emplace_back(rank, static_cast<int>(number));
        }
    }
    ::close(list);
    // Numbers not read before are all read, whichever holds the socket:
    // lookups of the program's other new connections then find theirs at once.
    std::sort(order.begin(), order.end());
    for (const auto& [rank, number] : order) {
        if (found >= 0 && rank != 0) break;
        if (read(number) && found < 0) found = number;
    }
    return found;
}

// The last owner found for each account: a program usually opens many connections,
// so it is asked first, through the handle kept for it (a process that has ended
// is no longer reached through it). A hit is always confirmed there, so a stale
// entry costs one look at its descriptors.
// With it, what its descriptors were seen to hold (each read, whoever it was for;
// 0 where the connection has ended since): a socket already read is found at
// once, and a new one is looked for where it most likely is (socket inodes grow
// and are not reused while the machine runs).
class RecentOwners {
public:
    struct Plan {
        std::shared_ptr<const PeerHandle> owner;
        std::vector<std::pair<int, unsigned long>> known;  // sorted by number
        // The numbers of ended connections, the likeliest to hold the next
        // socket first: those read as closed, lowest first (the kernel's
        // choice), then those whose process may not have closed them yet,
        // oldest end first.
        std::vector<int> free;
    };
    Plan Get(std::uint32_t uid) {
        Plan plan;
        std::lock_guard lock(mutex_);
        const Entry* e = Find(uid);
        if (!e) return plan;
        plan.owner = e->owner;
        plan.known = e->held;
        std::vector<std::pair<std::uint64_t, int>> ended;  // (when, number)
        for (const auto& [number, held] : e->held) {
            if (held != 0) continue;
            const auto released = e->released.find(number);
            if (released == e->released.end())
                plan.free.push_back(number);
            else
                ended.emplace_back(released->second.second, number);
        }
        std::sort(ended.begin(), ended.end());
        for (const auto& [when, number] : ended) plan.free.push_back(number);
        return plan;
    }
    // What a look at `owner` read; it becomes the account's recent owner.
    void Seen(std::uint32_t uid, const std::shared_ptr<const PeerHandle>& owner,
              const std::vector<std::pair<int, unsigned long>>& reads) {
        std::lock_guard lock(mutex_);
        Entry* e = Find(uid);
        if (!e) {
            e = &entries_[next_];
            next_ = (next_ + 1) % entries_.size();
            *e = Entry{};
            e->uid = uid;
        }
        if (!e->owner || e->owner->pid() != owner->pid() || e->owner->startTime() != owner->startTime()) {
            e->owner = owner;
            e->held.clear();
            e->released.clear();
        }
        if (e->held.size() + reads.size() > kMaxHeld) {
            e->held.clear();
            e->released.clear();
        }
        for (const auto& [number, held] : reads) {
            // A connection that has ended, read before its process closed it,
            // leaves its number among the free ones (inodes are not reused).
            const auto released = e->released.find(number);
            if (released != e->released.end() && released->second.first == held) continue;
            if (released != e->released.end()) e->released.erase(released);
            const auto at = std::lower_bound(e->held.begin(), e->held.end(), std::make_pair(number, 0ul));
            if (at != e->held.end() && at->first == number)
                at->second = held;
            else
                e->held.insert(at, {number, held});
        }
    }
    void Released(std::uint32_t uid, std::uint32_t pid, int number, unsigned long inode) {
        std::lock_guard lock(mutex_);
        Entry* e = Find(uid);
        if (!e || !e->owner || e->owner->pid() != pid) return;
        const auto at = std::lower_bound(e->held.begin(), e->held.end(), std::make_pair(number, 0ul));
        if (at == e->held.end() || at->first != number || at->second != inode) return;  // read again since
        at->second = 0;
        if (e->released.size() < kMaxHeld) e->released[number] = {inode, ++ends_};
    }

private:
    static constexpr std::size_t kMaxHeld = 4096;
    struct Entry {
        std::uint32_t uid = UINT32_MAX;
        std::shared_ptr<const PeerHandle> owner;
        std::vector<std::pair<int, unsigned long>> held;  // sorted by number: copied whole per lookup
        // number -> the ended connection's socket, and when it ended
        std::map<int, std::pair<unsigned long, std::uint64_t>> released;
    };
    Entry* Find(std::uint32_t uid) {
        for (auto& e : entries_)
            if (e.uid == uid) return &e;
        return nullptr;
    }
    std::mutex mutex_;
    std::array<Entry, 16> entries_{};
    std::size_t next_ = 0;
    std::uint64_t ends_ = 0;
};

RecentOwners g_recentOwners;

// /proc, opened once: every connection looks there.
int ProcFolderFd() {
    static const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// Whether the process is of the account and holds the socket, the account read
// again after the descriptors so that an exec of a setuid program meanwhile is
// seen, and the process still running after that; fills in the process's start
// and the descriptor's number.
bool BelievedHolder(const std::shared_ptr<const PeerHandle>& process, std::uint32_t uid, unsigned long inode,
                    const std::vector<std::pair<int, unsigned long>>& known, const std::vector<int>& free,
                    std::vector<std::pair<int, unsigned long>>& reads, PeerProcess& out) {
    std::uint32_t account = 0;
    if (!process->Account(account) || account != uid) return false;
    const int descriptor = FindSocketDescriptor(process->descriptors(), inode, known, free, reads);
    if (descriptor < 0) return false;
    if (!process->Account(account) || account != uid || !process->Alive()) return false;
    out.startTime = process->startTime();
    out.descriptor = descriptor;
    out.handle = process;
    return true;
}

// The process of the socket's account whose descriptors hold the socket. The
// account's recent owner is asked first, then the other processes of that
// account; processes of other accounts are never read.
void FindSocketOwner(unsigned long inode, PeerProcess& out) {
    const int procFd = ProcFolderFd();
    if (procFd < 0) return;
    std::shared_ptr<const PeerHandle> found;
    std::vector<std::pair<int, unsigned long>> reads;
    const RecentOwners::Plan recent = g_recentOwners.Get(out.uid);
    if (recent.owner && BelievedHolder(recent.owner, out.uid, inode, recent.known, recent.free, reads, out))
        found = recent.owner;
    if (!found) {
        // A listing of its own: the shared descriptor's position is not to be moved.
        const int listFd = ::openat(procFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listFd < 0) NoteOpenFailure();
        DIR* proc = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!proc && listFd >= 0) ::close(listFd);
        const std::vector<std::pair<int, unsigned long>> none;
        while (proc && !found) {
            const dirent* e = ::readdir(proc);
            if (!e) break;
            std::uint32_t pid = 0;
            if (!Decimal(std::string_view(e->d_name), pid) || pid == 0) continue;
            // The recent owner was asked, unless its pid now names another process.
            if (recent.owner && pid == recent.owner->pid() && recent.owner->Alive()) continue;
            struct stat st {};
            if (::fstatat(procFd, e->d_name, &st, 0) != 0 || st.st_uid != out.uid) continue;
            const std::shared_ptr<const PeerHandle> process = PeerHandle::Open(procFd, pid);
            if (!process) continue;
            reads.clear();
            if (BelievedHolder(process, out.uid, inode, none, {}, reads, out)) found = process;
        }
        if (proc) ::closedir(proc);
    }
    if (found) {
        out.pid = found->pid();
        out.inode = inode;
        g_recentOwners.Seen(out.uid, found, reads);
    }
}

// A hosts file as read once: each name (lower case) with the first address given
// for it, and what the file was when read.
struct HostsTable {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec changed{};
    timespec modified{};
    // Changed long enough before it was read that a later change cannot carry
    // the same times (file times advance by the kernel's clock tick).
    bool settled = false;
    std::unordered_map<std::string, std::string> names;

    bool Describes(const std::string& p, const struct stat& st) const {
        return settled && path == p && device == st.st_dev && inode == st.st_ino && size == st.st_size &&
               changed.tv_sec == st.st_ctim.tv_sec && changed.tv_nsec == st.st_ctim.tv_nsec &&
               modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec;
    }
};

bool HostsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

void AddHostsLine(std::string_view line, HostsTable& table) {
    line = line.substr(0, std::min(line.size(), line.find('#')));
    std::size_t i = 0;
    std::string_view address;
    while (i < line.size()) {
        while (i < line.size() && HostsSpace(line[i])) ++i;
        const std::size_t begin = i;
        while (i < line.size() && !HostsSpace(line[i])) ++i;
        if (i == begin) break;
        const std::string_view word = line.substr(begin, i - begin);
        if (address.empty())
            address = word;
        else
            table.names.try_emplace(Lower(std::string(word)), address);
    }
}

constexpr long long kHostsSettleNs = 100 * 1000 * 1000;

// "ADDRESS NAME [ALIAS...]" lines, "#" comments; the first 100,000 lines count.
std::shared_ptr<const HostsTable> ReadHostsTable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto table = std::make_shared<HostsTable>();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // The times of the version being read: a change during the read makes the
    // next lookup read it again.
    table->path = path;
    table->device = st.st_dev;
    table->inode = st.st_ino;
    table->size = st.st_size;
    table->changed = st.st_ctim;
    table->modified = st.st_mtim;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // File times come from the coarse clock, a tick (at most 10 ms) behind: a
    // tenth of a second is well past any tick. Within it every lookup reads
    // the file again, so a name during a burst of connections right after an
    // edit costs a read only that long.
    const auto since = [&](const timespec& t) {
        return (static_cast<long long>(now.tv_sec) - t.tv_sec) * 1000000000LL + (now.tv_nsec - t.tv_nsec);
    };
    table->settled = since(st.st_ctim) > kHostsSettleNs && since(st.st_mtim) > kHostsSettleNs;
    std::string pending;  // a line the last read cut
    std::size_t lines = 0;
    char piece[65536];
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view rest(piece, static_cast<std::size_t>(n));
        for (std::size_t nl; lines < 100000 && (nl = rest.find('\n')) != std::string_view::npos;) {
            ++lines;
            if (pending.empty()) {
                AddHostsLine(rest.substr(0, nl), *table);
            } else {
                pending.append(rest.substr(0, nl));
                AddHostsLine(pending, *table);
                pending.clear();
            }
            rest.remove_prefix(nl + 1);
        }
        if (lines >= 100000) break;
        pending.append(rest);
    }
    if (lines < 100000 && !pending.empty()) AddHostsLine(pending, *table);
    ::close(fd);
    return table;
}

// The hosts file is read again only when it changed (its identity, size or
// times), so a name costs one stat. Lookups share the table; a new version is
// read beside it and swapped in whole.
class HostsFiles {
public:
    // `exists` tells whether there was a file to look in.
    std::optional<std::string> Lookup(const std::string& path, const std::string& name, bool* exists = nullptr) {
        struct stat st {};
        const bool there = ::stat(path.c_str(), &st) == 0;
        if (exists) *exists = there;
        if (!there) return std::nullopt;
        std::shared_ptr<const HostsTable> table;
        {
            std::lock_guard lock(mutex_);
            table = table_;
        }
        if (!table || !table->Describes(path, st)) {
            table = ReadHostsTable(path);
            if (!table) return std::nullopt;
            std::lock_guard lock(mutex_);
            table_ = table;
        }
        const auto found = table->names.find(Lower(name));
        if (found == table->names.end()) return std::nullopt;
        return found->second;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const HostsTable> table_;
};

HostsFiles g_hostsFiles;

// Where the simulated hosts file lies. Finding it matches each folder of the
// Windows path without regard to case, which reads folders; the answer is kept
// for the platform root, and found again when no file is there.
class HostsPath {
public:
    std::string Get(bool again) {
        std::filesystem::path root = dwplatform::PlatformRoot();
        if (!again) {
            std::lock_guard lock(mutex_);
            if (root == root_ && !path_.empty()) return path_;
        }
        std::string path = dwplatform::WindowsPathToUnix(L"C:\\Windows\\System32\\drivers\\etc\\hosts");
        std::lock_guard lock(mutex_);
        root_ = std::move(root);
        path_ = path;
        return path;
    }

private:
    std::mutex mutex_;
    std::filesystem::path root_;
    std::string path_;
};

HostsPath g_hostsPath;

}  // namespace

std::optional<std::string> LookupHostsFile(const std::string& hostsPath, const std::string& name) {
    return g_hostsFiles.Lookup(hostsPath, name);
}

LocalName ResolveLocally(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    if (LiteralAddress(host, port, out, length)) return LocalName::Found;
    bool exists = false;
    std::optional<std::string> address;
    for (bool again : {false, true}) {
        const std::string hosts = g_hostsPath.Get(again);
        if (hosts.empty()) break;
        address = g_hostsFiles.Lookup(hosts, host, &exists);
        if (exists) break;
    }
    if (address) return LiteralAddress(*address, port, out, length) ? LocalName::Found : LocalName::NotFound;
    return LocalName::NeedsDns;
}

bool ResolveHost(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    switch (ResolveLocally(host, port, out, length)) {
        case LocalName::Found:
            return true;
        case LocalName::NotFound:
            return false;
        case LocalName::NeedsDns:
            break;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    const addrinfo* pick = list;
    for (const addrinfo* a = list; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, pick->ai_addr, pick->ai_addrlen);
    length = static_cast<socklen_t>(pick->ai_addrlen);
    if (out.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&out)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = htons(port);
    freeaddrinfo(list);
    return true;
}

PeerSocket FindPeerSocket(const sockaddr_storage& peer, const sockaddr_storage& listener, SocketLookup how) {
    // The kernel prints each 32-bit word of the address as the number it
    // holds in memory, so comparing the raw words works on any byte order.
    std::uint32_t peerWords[4] = {}, listenerWords[4] = {};
    TcpRowOwner row;
    bool found = false;
    const bool diag = how != SocketLookup::kTable;
    if (peer.ss_family == AF_INET && listener.ss_family == AF_INET) {
        const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        const auto* l = reinterpret_cast<const sockaddr_in*>(&listener);
        std::memcpy(peerWords, &p->sin_addr, 4);
        std::memcpy(listenerWords, &l->sin_addr, 4);
        if (diag && QuerySocketDiag(AF_INET, &p->sin_addr, p->sin_port, &l->sin_addr, l->sin_port, row))
            found = row.inode != 0;
        else if (how != SocketLookup::kDiag)
            found = FindRow("/proc/net/tcp", 1, peerWords, ntohs(p->sin_port), listenerWords,
                            ntohs(l->sin_port), row);
    } else if (peer.ss_family == AF_INET6 && listener.ss_family == AF_INET6) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        const auto* l = reinterpret_cast<const sockaddr_in6*>(&listener);
        std::memcpy(peerWords, &p->sin6_addr, 16);
        std::memcpy(listenerWords, &l->sin6_addr, 16);
        if (diag && QuerySocketDiag(AF_INET6, &p->sin6_addr, p->sin6_port, &l->sin6_addr, l->sin6_port, row))
            found = row.inode != 0;
        else if (how != SocketLookup::kDiag)
            found = FindRow("/proc/net/tcp6", 4, peerWords, ntohs(p->sin6_port), listenerWords,
                            ntohs(l->sin6_port), row);
    }
    PeerSocket out;
    if (!found) return out;
    out.found = true;
    out.uid = row.uid;
    out.inode = row.inode;
    return out;
}

PeerProcess FindPeerOf(const PeerSocket& socket) {
    PeerProcess result;
    if (!socket.found) return result;
    result.socketFound = true;
    result.uid = socket.uid;
    t_outOfDescriptors = false;
    FindSocketOwner(socket.inode, result);
    result.outOfDescriptors = result.pid == 0 && t_outOfDescriptors;
    return result;
}

PeerProcess FindPeer(const sockaddr_storage& peer, const sockaddr_storage& listener, SocketLookup how) {
    t_outOfDescriptors = false;
    const PeerSocket socket = FindPeerSocket(peer, listener, how);
    if (!socket.found) {
        PeerProcess none;
        none.outOfDescriptors = t_outOfDescriptors;
        return none;
    }
    return FindPeerOf(socket);
}

std::size_t HandleDescriptors() {
    return g_handleDescriptors.load(std::memory_order_relaxed);
}

bool PeerUnchanged(const PeerProcess& found) {
    if (found.pid == 0) return false;
    std::shared_ptr<const PeerHandle> process = found.handle;
    if (!process || process->pid() != found.pid) {
        const int procFd = ProcFolderFd();
        if (procFd < 0) return false;
        process = PeerHandle::Open(procFd, found.pid);
        if (!process) return false;
    }
    // The account first, then whether the process still runs: an account read
    // of a process that ended is root's.
    std::uint32_t account = 0;
    return process->startTime() == found.startTime && process->Account(account) && account == found.uid &&
           process->Alive();
}

void PeerReleased(const PeerProcess& found) {
    if (found.pid != 0 && found.descriptor >= 0)
        g_recentOwners.Released(found.uid, found.pid, found.descriptor, found.inode);
}

std::uint32_t FindPeerProcess(const sockaddr_storage& peer, const sockaddr_storage& listener,
                              SocketLookup how) {
    return FindPeer(peer, listener, how).pid;
}

}  // namespace dwplatform::netfilter::detail
