// Names and owners of the proxy face's connections.
#include "proxy_net.h"

#include <dwplatform/paths.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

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

// One row of /proc/net/tcp[6]: local and remote address words, ports, state and inode.
struct TcpRow {
    std::uint32_t local[4] = {}, remote[4] = {};
    unsigned localPort = 0, remotePort = 0, state = 0;
    unsigned long inode = 0;
};

bool ParseAddress(const std::string& text, int words, std::uint32_t* out, unsigned& port) {
    std::size_t colon = text.find(':');
    if (colon != static_cast<std::size_t>(words) * 8) return false;
    for (int i = 0; i < words; ++i)
        out[i] = static_cast<std::uint32_t>(
            std::stoul(text.substr(static_cast<std::size_t>(i) * 8, 8), nullptr, 16));
    port = static_cast<unsigned>(std::stoul(text.substr(colon + 1), nullptr, 16));
    return true;
}

unsigned long FindInode(const char* table, int words, const std::uint32_t* peer, unsigned peerPort,
                        const std::uint32_t* listener, unsigned listenerPort) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
        TcpRow row;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
              row.inode))
            continue;
        try {
            if (!ParseAddress(local, words, row.local, row.localPort) ||
                !ParseAddress(remote, words, row.remote, row.remotePort))
                continue;
            row.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
        } catch (...) {
            continue;
        }
        if (row.state != 1 || row.inode == 0) continue;  // 1: established
        if (row.localPort != peerPort || row.remotePort != listenerPort) continue;
        if (std::memcmp(row.local, peer, static_cast<std::size_t>(words) * 4) != 0) continue;
        if (std::memcmp(row.remote, listener, static_cast<std::size_t>(words) * 4) != 0) continue;
        return row.inode;
    }
    return 0;
}

std::uint32_t FindSocketOwner(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    std::uint32_t found = 0;
    while (dirent* e = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;  // ended, or not ours to read
        while (dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char target[64];
            std::string link = fdDir + "/" + f->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            if (static_cast<std::size_t>(n) == wanted.size() &&
                std::memcmp(target, wanted.data(), wanted.size()) == 0) {
                found = static_cast<std::uint32_t>(std::stoul(e->d_name));
                break;
            }
        }
        closedir(fds);
        if (found) break;
    }
    closedir(proc);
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
    unsigned long inode = 0;
    if (peer.ss_family == AF_INET && listener.ss_family == AF_INET) {
        const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        const auto* l = reinterpret_cast<const sockaddr_in*>(&listener);
        std::memcpy(peerWords, &p->sin_addr, 4);
        std::memcpy(listenerWords, &l->sin_addr, 4);
        inode =
            FindInode("/proc/net/tcp", 1, peerWords, ntohs(p->sin_port), listenerWords, ntohs(l->sin_port));
    } else if (peer.ss_family == AF_INET6 && listener.ss_family == AF_INET6) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        const auto* l = reinterpret_cast<const sockaddr_in6*>(&listener);
        std::memcpy(peerWords, &p->sin6_addr, 16);
        std::memcpy(listenerWords, &l->sin6_addr, 16);
        inode = FindInode("/proc/net/tcp6", 4, peerWords, ntohs(p->sin6_port), listenerWords,
                          ntohs(l->sin6_port));
    }
    return inode ? FindSocketOwner(inode) : 0;
}

}  // namespace dwplatform::netfilter::detail
