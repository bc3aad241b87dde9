// Which process holds the client end of an accepted loopback connection, found the
// way the proxy face finds it (/proc/net/tcp[6], then the descriptors under /proc).
// The oracle is the process that made the connection.
#include "proxy_driver.h"
#include "proxy_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dwplatform/netfilter_proxy.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

namespace {

using dwplatform::netfilter::detail::FindPeerProcess;
using dwplatform::netfilter::detail::SocketLookup;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A listener on the loopback address of the family, on a free port.
struct Listener {
    Fd sock;
    sockaddr_storage address{};
    socklen_t length = 0;

    explicit Listener(int family) : sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (sock.fd < 0) return;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        }
        if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(sock.fd, 4096) != 0 ||
            ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(sock.fd);
            sock.fd = -1;
        }
    }
    bool ok() const { return sock.fd >= 0; }

    int Connect() const {
        int c = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c >= 0 && ::connect(c, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ::close(c);
            return -1;
        }
        return c;
    }

    // Accepts one connection; `peer` is its client end as the proxy sees it.
    int Accept(sockaddr_storage& peer) const {
        socklen_t n = sizeof peer;
        return ::accept4(sock.fd, reinterpret_cast<sockaddr*>(&peer), &n, SOCK_CLOEXEC);
    }
};

// Each family through both lookups: the socket diagnostics and the table they fall back to.
class Attribution : public ::testing::TestWithParam<std::tuple<int, SocketLookup>> {
protected:
    int Family() const { return std::get<0>(GetParam()); }
    std::uint32_t Owner(const sockaddr_storage& peer, const sockaddr_storage& listener) const {
        return FindPeerProcess(peer, listener, std::get<1>(GetParam()));
    }
};

TEST_P(Attribution, ClientEndInThisProcess) {
    Listener l(Family());
    if (!l.ok()) GTEST_SKIP() << "no loopback for this family";
    Fd client(l.Connect());
    ASSERT_GE(client.fd, 0);
    sockaddr_storage peer{};
    Fd accepted(l.Accept(peer));
    ASSERT_GE(accepted.fd, 0);
    EXPECT_EQ(Owner(peer, l.address), static_cast<std::uint32_t>(::getpid()));
}

TEST_P(Attribution, ClosedClientHasNoOwner) {
    Listener l(Family());
    if (!l.ok()) GTEST_SKIP() << "no loopback for this family";
    int client = l.Connect();
    ASSERT_GE(client, 0);
    sockaddr_storage peer{};
    Fd accepted(l.Accept(peer));
    ASSERT_GE(accepted.fd, 0);
    ::close(client);  // no longer established
    EXPECT_EQ(Owner(peer, l.address), 0u);
}

// Thousands of closing connections make the table longer than one read of it; the
// row of the live one is found among them.
TEST_P(Attribution, FoundInLongTable) {
    Listener l(Family());
    if (!l.ok()) GTEST_SKIP() << "no loopback for this family";
    for (int i = 0; i < 3000; ++i) {
        int c = l.Connect();
        ASSERT_GE(c, 0);
        sockaddr_storage ignored{};
        int a = l.Accept(ignored);
        ::close(c);  // the client closes first, so its end lingers in TIME_WAIT
        ::close(a);
    }
    Fd client(l.Connect());
    ASSERT_GE(client.fd, 0);
    sockaddr_storage peer{};
    Fd accepted(l.Accept(peer));
    ASSERT_GE(accepted.fd, 0);
    EXPECT_EQ(Owner(peer, l.address), static_cast<std::uint32_t>(::getpid()));
}

INSTANTIATE_TEST_SUITE_P(Lookups, Attribution,
                         ::testing::Combine(::testing::Values(AF_INET, AF_INET6),
                                            ::testing::Values(SocketLookup::kDiag, SocketLookup::kTable)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param) == AF_INET ? "v4" : "v6") +
                                    (std::get<1>(p.param) == SocketLookup::kDiag ? "_diag" : "_table");
                         });

// A process of account 1 that connects to the listener and stays until released.
class AccountClient {
public:
    explicit AccountClient(const Listener& l) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls after fork in a threaded program.
            ::close(release[1]);
            ::close(ready[0]);
            if (::setresgid(1, 1, 1) != 0 || ::setresuid(1, 1, 1) != 0) ::_exit(2);
            // As after an exec: its /proc folder then belongs to the account.
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            int c = ::socket(l.address.ss_family, SOCK_STREAM, 0);
            if (c < 0 || ::connect(c, reinterpret_cast<const sockaddr*>(&l.address), l.length) != 0)
                ::_exit(3);
            char b = 1;
            if (::write(ready[1], &b, 1) != 1) ::_exit(4);
            (void)!::read(release[0], &b, 1);  // until the test is done
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char b = 0;
        connected_ = pid_ > 0 && ::read(ready[0], &b, 1) == 1;
        ::close(ready[0]);
    }
    ~AccountClient() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    AccountClient(const AccountClient&) = delete;
    AccountClient& operator=(const AccountClient&) = delete;

    bool connected() const { return connected_; }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool connected_ = false;
};

// Clients of another account in processes of their own, both alive: each connection
// belongs to the process that made it, although the first one was found just before.
TEST(AttributionOtherAccount, EachProcessOwnsItsConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the account";
    Listener l(AF_INET);
    ASSERT_TRUE(l.ok());
    for (SocketLookup how : {SocketLookup::kDiag, SocketLookup::kTable}) {
        AccountClient first(l);
        ASSERT_TRUE(first.connected());
        sockaddr_storage firstPeer{};
        Fd firstAccepted(l.Accept(firstPeer));
        EXPECT_EQ(FindPeerProcess(firstPeer, l.address, how), first.pid());

        AccountClient second(l);
        ASSERT_TRUE(second.connected());
        sockaddr_storage secondPeer{};
        Fd secondAccepted(l.Accept(secondPeer));
        EXPECT_EQ(FindPeerProcess(secondPeer, l.address, how), second.pid());
        EXPECT_EQ(FindPeerProcess(firstPeer, l.address, how), first.pid());
    }
}

// The owner a client connection is described with: never the service's own
// process, never the proxy's own server connection; a test's map still gets the
// real owner.
TEST(AttributeClient, NeitherTheServiceNorItsOwnServerConnections) {
    namespace nf = dwplatform::netfilter;
    Listener listener(AF_INET);
    ASSERT_TRUE(listener.ok());
    Fd client(listener.Connect());
    sockaddr_storage peer{};
    Fd accepted(listener.Accept(peer));
    ASSERT_GE(accepted.fd, 0);
    nf::detail::Core core;
    core.listenAddress = listener.address;
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(FindPeerProcess(peer, listener.address), self);
    EXPECT_EQ(nf::detail::AttributeClient(core, peer), 0u);
    std::uint32_t seen = 0;
    nf::SetAttributionMapForTesting([&](std::uint32_t owner, std::uint16_t) {
        seen = owner;
        return 4242u;
    });
    EXPECT_EQ(nf::detail::AttributeClient(core, peer), 4242u);
    EXPECT_EQ(seen, self);
    // From one of the proxy's own server connections: pid 0, whatever a map says.
    core.AddUpstream(nf::detail::AddressText(peer));
    EXPECT_EQ(nf::detail::AttributeClient(core, peer), 0u);
    core.RemoveUpstream(nf::detail::AddressText(peer));
    EXPECT_EQ(nf::detail::AttributeClient(core, peer), 4242u);
    nf::SetAttributionMapForTesting(nullptr);
}

}  // namespace
