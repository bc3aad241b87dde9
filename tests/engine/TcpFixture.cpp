#include "TcpFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tcptest {

Listener::Listener(bool ipv6) : ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int ok = 0;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t n = sizeof a;
        ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(fd_, 8) == 0 &&
             ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
        port_ = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(fd_, 8) == 0 &&
             ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
        port_ = ntohs(a.sin_port);
    }
    if (!ok) {
        ::close(fd_);
        fd_ = -1;
    }
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Listener::Address() const {
    return (ipv6_ ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port_);
}

int Listener::Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

Helper StartHelper(const std::string& program, const std::string& copyPath,
                   const std::vector<std::string>& args) {
    std::filesystem::copy_file(program, copyPath, std::filesystem::copy_options::overwrite_existing);
    ::chmod(copyPath.c_str(), 0755);
    Helper helper;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return helper;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(copyPath.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    helper.pid = ::fork();
    if (helper.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv(copyPath.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    helper.input = in[1];
    char ready[6] = {};
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1 || ::read(out[0], ready, 5) != 5 || std::strcmp(ready, "ready") != 0) {
        StopHelper(helper);
    }
    ::close(out[0]);
    return helper;
}

void StopHelper(Helper& helper) {
    if (helper.input >= 0) ::close(helper.input);
    helper.input = -1;
    if (helper.pid > 0) ::waitpid(helper.pid, nullptr, 0);
    helper.pid = -1;
}

bool WaitReset(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool IsOpen(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Close(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace tcptest

namespace tcptest {
bool IsRoot() {
    return ::geteuid() == 0;
}
}  // namespace tcptest
