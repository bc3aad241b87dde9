// Names and owners of the proxy face's connections.
#include "proxy_net.h"

#include <dwplatform/paths.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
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
    std::string buffer;
    bool title = true;
    bool found = false;
    for (;;) {
        const std::size_t kept = buffer.size();
        buffer.resize(kept + kPiece);
        const ssize_t n = ::read(fd, buffer.data() + kept, kPiece);
        if (n <= 0) {
            buffer.resize(kept);
            break;
        }
        buffer.resize(kept + static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t nl; (nl = buffer.find('\n', from)) != std::string::npos; from = nl + 1) {
            const std::string_view line(buffer.data() + from, nl - from);
            if (title) {
                title = false;  // column titles
                continue;
            }
            if (MatchRow(line, local, remote, out)) {
                found = true;
                break;
            }
        }
        if (found) break;
        buffer.erase(0, from);
        if (buffer.size() > kPiece) buffer.clear();  // no row is that long
    }
    ::close(fd);
    return found;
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

// The process whose descriptors hold the socket. The processes of the socket's own
// user are looked at first (their /proc folders carry that user), so a busy machine's
// other processes are not read for every connection; the rest follow, in case the
// socket was passed to a process of another user.
std::uint32_t FindSocketOwner(unsigned long inode, std::uint32_t uid) {
    char wanted[48];
    const int wantedLength = std::snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    const int procFd = ::dirfd(proc);
    std::vector<std::uint32_t> others;
    std::uint32_t found = 0;
    while (dirent* e = ::readdir(proc)) {
        std::uint32_t pid = 0;
        if (!Decimal(std::string_view(e->d_name), pid) || pid == 0) continue;
        struct stat st {};
        if (::fstatat(procFd, e->d_name, &st, 0) != 0) continue;
        if (st.st_uid != uid) {
            others.push_back(pid);
            continue;
        }
        if (HoldsSocket(procFd, e->d_name, wanted, static_cast<std::size_t>(wantedLength))) {
            found = pid;
            break;
        }
    }
    for (std::size_t i = 0; !found && i < others.size(); ++i) {
        const std::string name = std::to_string(others[i]);
        if (HoldsSocket(procFd, name.c_str(), wanted, static_cast<std::size_t>(wantedLength)))
            found = others[i];
    }
    ::closedir(proc);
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

std::uint32_t FindPeerProcess(const sockaddr_storage& peer, const sockaddr_storage& listener) {
    // The kernel prints each 32-bit word of the address as the number it
    // holds in memory, so comparing the raw words works on any byte order.
    std::uint32_t peerWords[4] = {}, listenerWords[4] = {};
    TcpRowOwner row;
    bool found = false;
    if (peer.ss_family == AF_INET && listener.ss_family == AF_INET) {
        const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        const auto* l = reinterpret_cast<const sockaddr_in*>(&listener);
        std::memcpy(peerWords, &p->sin_addr, 4);
        std::memcpy(listenerWords, &l->sin_addr, 4);
        found = FindRow("/proc/net/tcp", 1, peerWords, ntohs(p->sin_port), listenerWords, ntohs(l->sin_port),
                        row);
    } else if (peer.ss_family == AF_INET6 && listener.ss_family == AF_INET6) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        const auto* l = reinterpret_cast<const sockaddr_in6*>(&listener);
        std::memcpy(peerWords, &p->sin6_addr, 16);
        std::memcpy(listenerWords, &l->sin6_addr, 16);
        found = FindRow("/proc/net/tcp6", 4, peerWords, ntohs(p->sin6_port), listenerWords,
                        ntohs(l->sin6_port), row);
    }
    return found ? FindSocketOwner(row.inode, row.uid) : 0;
}

}  // namespace dwplatform::netfilter::detail
