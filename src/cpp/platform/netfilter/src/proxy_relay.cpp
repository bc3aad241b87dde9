// Server connections of the proxy face, made only when the bytes must reach
// the server, and the relay of bytes both ways (tunnels, protocol switches).
#include "proxy_session.h"

#include "proxy_internal.h"
#include "proxy_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dwplatform::netfilter::detail {

void Session::EnsureUpstream(AfterConnect then) {
    afterConnect_ = then;
    if (up_.open() && upId_ == conn_.id() && !up_.eof) {
        Connected();
        return;
    }
    CloseUpstream();
    if (!conn_.open()) {
        ConnectFailed("the connection has ended");
        return;
    }
    const sockaddr_storage& remote = conn_.remote();
    const int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Out of descriptors: the client cannot be served now, which is no verdict.
        const int e = errno;
        ConnectFailed(std::strerror(e), e == EMFILE || e == ENFILE ? kAnswer503 : kAnswer502);
        return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (const sockaddr_storage* source = conn_.bindSource()) {
        // The address only: the port comes with the connect, from the ports
        // free for this destination, with no search over every local port.
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        const socklen_t length =
            source->ss_family == AF_INET ? sizeof(sockaddr_in) : static_cast<socklen_t>(sizeof(sockaddr_in6));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(source), length) != 0) {
            const int e = errno;
            ::close(fd);
            ConnectFailed(std::string("no source address: ") + std::strerror(e));
            return;
        }
    }
    up_.Attach(fd);
    upId_ = conn_.id();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), conn_.remoteLength()) == 0) {
        Connected();
        return;
    }
    if (errno == EINPROGRESS) {
        phase_ = Phase::Connecting;
        ArmDeadline(core_->deadlines.connect, false);
        return;
    }
    ConnectFailed(std::strerror(errno));
}

bool Session::PumpConnecting() {
    pollfd p{up_.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    int err = 0;
    socklen_t length = sizeof err;
    ::getsockopt(up_.fd(), SOL_SOCKET, SO_ERROR, &err, &length);
    if (err != 0) {
        ConnectFailed(std::strerror(err));
        return true;
    }
    Connected();
    return true;
}

void Session::Connected() {
    if (upstreamKey_.empty()) {
        socklen_t length = sizeof upLocal_;
        ::getsockname(up_.fd(), reinterpret_cast<sockaddr*>(&upLocal_), &length);
        localId_ = upId_;
        upstreamKey_ = AddressText(upLocal_);
        core_->AddUpstream(upstreamKey_);
    }
    switch (afterConnect_) {
        case AfterConnect::SendRequest:
            SendRequestNow();
            return;
        case AfterConnect::Outbox:
            SendOutbox();
            return;
        case AfterConnect::Tunnel:
            client_.Send(std::string("HTTP/1.1 200 Connection established\r\n\r\n"));
            established_ = true;
            StartRelay();
            return;
        case AfterConnect::HelloRelay:
            StartRelay();  // what the client sent goes first
            return;
        case AfterConnect::Intercept:
            StartUpstreamTls();
            return;
    }
}

void Session::ConnectFailed(const std::string& why, const char* answer) {
    ProxyLog("cannot connect to " + (conn_.open() ? AddressText(conn_.remote()) : conn_.target().host) + ": " +
             why);
    CloseUpstream();
    // Where the client waits for an HTTP answer it gets one; a TLS client waits
    // for a handshake, which is abandoned.
    if (afterConnect_ != AfterConnect::HelloRelay && afterConnect_ != AfterConnect::Intercept)
        client_.Send(std::string(answer));
    if (!CloseConnThen(Next::End)) EndAfterFlush();
}

void Session::StartRelay() {
    phase_ = Phase::Relay;
    ArmDeadline(core_->deadlines.tunnel, true);
}

bool Session::PumpRelay() {
    bool progressed = false;
    for (int direction = 0; direction < 2; ++direction) {
        Side& from = direction == 0 ? client_ : up_;
        Side& to = direction == 0 ? up_ : client_;
        while (true) {
            if (!from.in.empty()) {
                if (to.Pending() >= kHighWater) break;
                to.Write(from.in);
                from.in.clear();  // its memory stays for the next read
                Touch();
                progressed = true;
                continue;
            }
            if (from.eof) {
                if (!to.writeEnded()) {
                    to.EndWrite();  // a half-close travels on
                    to.Flush();
                }
                break;
            }
            if (to.Pending() >= kHighWater || !MayRead(false)) break;
            const long n = from.Fill(from.in, Loop::kScratch, loop_.scratch(), Loop::kScratch);
            if (n > 0 || n == Side::kEnd) continue;
            if (n == 0) {
                from.Trim();  // a quiet tunnel holds no read buffer
                break;
            }
            return true;  // an error, handled by the caller
        }
    }
    if (client_.eof && up_.eof && client_.Pending() == 0 && up_.Pending() == 0 && client_.writeEnded() &&
        up_.writeEnded()) {
        Finish();
        return false;
    }
    return progressed;
}

}  // namespace dwplatform::netfilter::detail
