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
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dwplatform::netfilter::detail {
namespace {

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
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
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
            if (NLMSG_OK(h, left) && h->nlmsg_type == NLMSG_ERROR &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                answered = e->error == -ENOENT;  // no such connection: a firm answer
                out.inode = 0;
            } else if (NLMSG_OK(h, left) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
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
    ::close(fd);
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

// One process's folder under /proc, held open while the process is examined: a
// pid reused meanwhile is another process, whose files this descriptor does not
// reach.
class ProcFolder {
public:
    ProcFolder(int procFd, const char* pid)
        : fd_(::openat(procFd, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~ProcFolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProcFolder(const ProcFolder&) = delete;
    ProcFolder& operator=(const ProcFolder&) = delete;

    bool Open() const { return fd_ >= 0; }

    // The process's account as the win32 layer gives it to the process's token:
    // the owner of its /proc folder, which the kernel keeps as the effective uid.
    bool Account(std::uint32_t& uid) const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return false;
        uid = st.st_uid;
        return true;
    }

    // The process's start in clock ticks after boot (field 22 of "stat"); false for
    // a process that has ended (a zombie included).
    bool StartTime(std::uint64_t& out) const {
        const int fd = ::openat(fd_, "stat", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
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

    // Whether one of the process's descriptors is the socket. The folder is read
    // into a buffer of the stack: this runs for every connection.
    bool HoldsSocket(const char* wanted, std::size_t wantedLength) const {
        const int fdDirFd = ::openat(fd_, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDirFd < 0) return false;  // ended, or not ours to read
        alignas(8) char entries[8192];
        bool holds = false;
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fdDirFd, entries, sizeof entries);
            if (n <= 0) break;
            for (long at = 0; at < n && !holds;) {
                KernelDirent e;
                std::memcpy(&e, entries + at, offsetof(KernelDirent, name));
                const char* name = entries + at + offsetof(KernelDirent, name);
                if (e.length == 0) break;
                at += e.length;
                if (name[0] == '.') continue;
                char target[64];
                const ssize_t length = ::readlinkat(fdDirFd, name, target, sizeof target);
                holds = length > 0 && static_cast<std::size_t>(length) == wantedLength &&
                        std::memcmp(target, wanted, wantedLength) == 0;
            }
            if (holds) break;
        }
        ::close(fdDirFd);
        return holds;
    }

private:
    int fd_;
};

// The last owner found for each account: a program usually opens many connections,
// so it is asked first. A stale entry costs one look at that process's descriptors;
// a hit is always confirmed there, so a reused pid cannot be taken for the owner.
class RecentOwners {
public:
    std::uint32_t Get(std::uint32_t uid) {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (e.uid == uid) return e.pid;
        return 0;
    }
    void Put(std::uint32_t uid, std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        for (auto& e : entries_) {
            if (e.uid == uid) {
                e.pid = pid;
                return;
            }
        }
        entries_[next_] = {uid, pid};
        next_ = (next_ + 1) % entries_.size();
    }

private:
    struct Entry {
        std::uint32_t uid = UINT32_MAX;
        std::uint32_t pid = 0;
    };
    std::mutex mutex_;
    std::array<Entry, 16> entries_{};
    std::size_t next_ = 0;
};

RecentOwners g_recentOwners;

// Whether the process is of the account and holds the socket, the account read
// again after the descriptors so that an exec of a setuid program meanwhile is
// seen; fills in the process's start.
bool BelievedHolder(int procFd, const char* pid, std::uint32_t uid, const char* wanted, std::size_t wantedSize,
                    PeerProcess& out) {
    const ProcFolder process(procFd, pid);
    std::uint32_t account = 0;
    std::uint64_t start = 0;
    if (!process.Open() || !process.Account(account) || account != uid) return false;
    if (!process.HoldsSocket(wanted, wantedSize) || !process.StartTime(start)) return false;
    if (!process.Account(account) || account != uid) return false;
    out.startTime = start;
    return true;
}

// The process of the socket's account whose descriptors hold the socket. The
// account's recent owner is asked first, then the other processes of that
// account; processes of other accounts are never read.
void FindSocketOwner(unsigned long inode, PeerProcess& out) {
    char wanted[48];
    const int wantedLength = std::snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    const auto wantedSize = static_cast<std::size_t>(wantedLength);
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return;
    std::uint32_t found = 0;
    const std::uint32_t recent = g_recentOwners.Get(out.uid);
    if (recent && BelievedHolder(procFd, std::to_string(recent).c_str(), out.uid, wanted, wantedSize, out))
        found = recent;
    if (found) {
        ::close(procFd);
    } else if (DIR* proc = ::fdopendir(procFd)) {
        while (!found) {
            const dirent* e = ::readdir(proc);
            if (!e) break;
            std::uint32_t pid = 0;
            if (!Decimal(std::string_view(e->d_name), pid) || pid == 0 || pid == recent) continue;
            struct stat st {};
            if (::fstatat(procFd, e->d_name, &st, 0) != 0 || st.st_uid != out.uid) continue;
            if (BelievedHolder(procFd, e->d_name, out.uid, wanted, wantedSize, out)) found = pid;
        }
        ::closedir(proc);
    } else {
        ::close(procFd);
    }
    if (found) {
        out.pid = found;
        g_recentOwners.Put(out.uid, found);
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
    table->settled = st.st_ctim.tv_sec + 1 < now.tv_sec && st.st_mtim.tv_sec + 1 < now.tv_sec;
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

bool ResolveHost(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    if (LiteralAddress(host, port, out, length)) return true;
    bool exists = false;
    std::optional<std::string> address;
    for (bool again : {false, true}) {
        const std::string hosts = g_hostsPath.Get(again);
        if (hosts.empty()) break;
        address = g_hostsFiles.Lookup(hosts, host, &exists);
        if (exists) break;
    }
    if (address) return LiteralAddress(*address, port, out, length);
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

PeerProcess FindPeer(const sockaddr_storage& peer, const sockaddr_storage& listener, SocketLookup how) {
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
    PeerProcess result;
    if (!found) return result;
    result.socketFound = true;
    result.uid = row.uid;
    FindSocketOwner(row.inode, result);
    return result;
}

bool PeerUnchanged(const PeerProcess& found) {
    if (found.pid == 0) return false;
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return false;
    bool same = false;
    {
        const ProcFolder process(procFd, std::to_string(found.pid).c_str());
        std::uint32_t account = 0;
        std::uint64_t start = 0;
        same = process.Open() && process.StartTime(start) && start == found.startTime &&
               process.Account(account) && account == found.uid;
    }
    ::close(procFd);
    return same;
}

std::uint32_t FindPeerProcess(const sockaddr_storage& peer, const sockaddr_storage& listener,
                              SocketLookup how) {
    return FindPeer(peer, listener, how).pid;
}

}  // namespace dwplatform::netfilter::detail
