// Names and owners of the proxy face's connections.
#include "proxy_net.h"

#include <dwplatform/paths.h>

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
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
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

// Whether one of the process's descriptors is the socket (its fd folder is open as dirFd).
bool HoldsSocket(int procFd, const char* pid, const char* wanted, std::size_t wantedLength) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/fd", pid);
    const int fdDirFd = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDirFd < 0) return false;  // ended, or not ours to read
    DIR* fds = ::fdopendir(fdDirFd);
    if (!fds) {
        ::close(fdDirFd);
        return false;
    }
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlinkat(fdDirFd, f->d_name, target, sizeof target);
        if (n > 0 && static_cast<std::size_t>(n) == wantedLength &&
            std::memcmp(target, wanted, wantedLength) == 0) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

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

// The process whose descriptors hold the socket. The account's recent owner is asked
// first, then the processes of the socket's own account (their /proc folders carry
// it), so a busy machine's other processes are not read for every connection; the
// rest follow, in case the socket was passed to a process of another account.
std::uint32_t FindSocketOwner(unsigned long inode, std::uint32_t uid) {
    char wanted[48];
    const int wantedLength = std::snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    const auto wantedSize = static_cast<std::size_t>(wantedLength);
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    const int procFd = ::dirfd(proc);
    std::uint32_t found = 0;
    if (const std::uint32_t recent = g_recentOwners.Get(uid)) {
        if (HoldsSocket(procFd, std::to_string(recent).c_str(), wanted, wantedSize)) found = recent;
    }
    std::vector<std::uint32_t> others;
    while (!found) {
        const dirent* e = ::readdir(proc);
        if (!e) break;
        std::uint32_t pid = 0;
        if (!Decimal(std::string_view(e->d_name), pid) || pid == 0) continue;
        struct stat st {};
        if (::fstatat(procFd, e->d_name, &st, 0) != 0) continue;
        if (st.st_uid != uid) {
            others.push_back(pid);
            continue;
        }
        if (HoldsSocket(procFd, e->d_name, wanted, wantedSize)) found = pid;
    }
    for (std::size_t i = 0; !found && i < others.size(); ++i) {
        if (HoldsSocket(procFd, std::to_string(others[i]).c_str(), wanted, wantedSize)) found = others[i];
    }
    ::closedir(proc);
    if (found) g_recentOwners.Put(uid, found);
    return found;
}

}  // namespace

std::optional<std::string> LookupHostsFile(const std::string& hostsPath, const std::string& name) {
    std::ifstream in(hostsPath);
    if (!in) return std::nullopt;
    const std::string wanted = Lower(name);
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line) && ++lines <= 100000) {
        std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string address, alias;
        if (!(words >> address)) continue;
        while (words >> alias)
            if (Lower(alias) == wanted) return address;
    }
    return std::nullopt;
}

bool ResolveHost(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    if (LiteralAddress(host, port, out, length)) return true;
    std::string hosts = dwplatform::WindowsPathToUnix(L"C:\\Windows\\System32\\drivers\\etc\\hosts");
    if (!hosts.empty())
        if (auto address = LookupHostsFile(hosts, host)) return LiteralAddress(*address, port, out, length);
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

std::uint32_t FindPeerProcess(const sockaddr_storage& peer, const sockaddr_storage& listener,
                              SocketLookup how) {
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
    return found ? FindSocketOwner(row.inode, row.uid) : 0;
}

}  // namespace dwplatform::netfilter::detail
