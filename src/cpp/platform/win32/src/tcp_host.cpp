// The host's side of the TCP table: /proc/net/tcp, socket owners from
// /proc/<pid>/fd, and sock_diag's destroy. Kept apart from the layer's
// winsock, whose names the host's socket headers declare as well.
#include "tcp_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dwplatform::tcphost {

namespace {

// Socket inode -> owning pid (the first process holding it).
std::map<unsigned long, std::uint32_t> SocketOwners() {
    std::map<unsigned long, std::uint32_t> owners;
    DIR* proc = ::opendir("/proc");
    if (!proc) return owners;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (!end || *end || pid == 0) continue;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;
        while (dirent* f = ::readdir(fds)) {
            char target[64];
            const std::string link = fdDir + "/" + f->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
                owners.emplace(inode, static_cast<std::uint32_t>(pid));
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return owners;
}

}  // namespace

std::vector<Row> ReadIpv4() {
    std::vector<Row> rows;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    std::vector<std::pair<Row, unsigned long>> found;
    while (std::getline(in, line)) {
        unsigned localAddr = 0, localPort = 0, remoteAddr = 0, remotePort = 0, state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &localAddr,
                        &localPort, &remoteAddr, &remotePort, &state, &inode) < 6)
            continue;
        Row row;
        row.state = state;
        row.localAddr = localAddr;
        row.localPort = static_cast<std::uint16_t>(localPort);
        row.remoteAddr = remoteAddr;
        row.remotePort = static_cast<std::uint16_t>(remotePort);
        found.emplace_back(row, inode);
    }
    const auto owners = SocketOwners();
    for (auto& [row, inode] : found) {
        const auto owner = owners.find(inode);
        row.pid = inode != 0 && owner != owners.end() ? owner->second : 0;
        rows.push_back(row);
    }
    return rows;
}

int Destroy(std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
            std::uint16_t remotePort) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return errno;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DESTROY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(localPort);
    message.request.id.idiag_dport = htons(remotePort);
    message.request.id.idiag_src[0] = localAddr;
    message.request.id.idiag_dst[0] = remoteAddr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int err = 0;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        err = errno;
    } else {
        alignas(nlmsghdr) char reply[512];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n < 0) {
            err = errno;
        } else {
            auto* header = reinterpret_cast<nlmsghdr*>(reply);
            if (NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == NLMSG_ERROR)
                err = -static_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
        }
    }
    ::close(fd);
    return err;
}

}  // namespace dwplatform::tcphost
