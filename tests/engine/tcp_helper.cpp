// A process that holds TCP connections for the signal tests: it connects to
// each "host:port" argument (IPv4 or [IPv6]), prints "ready" and waits until
// its standard input closes.
//
// With --listen it listens on 127.0.0.1 instead, prints its port, accepts one
// connection and waits for its end: exit 0 when the peer reset it, 1 when it
// closed normally, 2 when nothing happened within 60 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int Listen() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return 3;
    std::printf("%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    const int peer = accept(fd, nullptr, nullptr);
    if (peer < 0) return 3;
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return 2;
    char byte;
    const ssize_t got = recv(peer, &byte, 1, 0);
    return got < 0 && errno == ECONNRESET ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--listen") == 0) return Listen();
    std::vector<int> sockets;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const std::size_t colon = arg.rfind(':');
        if (colon == std::string::npos) return 2;
        std::string host = arg.substr(0, colon);
        const int port = std::atoi(arg.c_str() + colon + 1);
        int fd = -1;
        if (!host.empty() && host.front() == '[') {
            host = host.substr(1, host.size() - 2);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(port));
            if (inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return 2;
            fd = socket(AF_INET6, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return 2;
            fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
        }
        sockets.push_back(fd);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    return 0;
}
