// Which process holds the client end of an accepted loopback connection, found the
// way the proxy face finds it (socket diagnostics or /proc/net/tcp[6], then the
// descriptors under /proc), and whether it is still that process later. The oracle
// is the process that made or received the connection, and the account it was
// given.
#include "ScmRights.h"
#include "proxy_driver.h"
#include "proxy_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dwplatform/netfilter_proxy.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>

namespace {

using dwplatform::netfilter::detail::FindPeer;
using dwplatform::netfilter::detail::FindPeerProcess;
using dwplatform::netfilter::detail::PeerProcess;
using dwplatform::netfilter::detail::PeerUnchanged;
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

// The descriptor numbers of ended connections are asked first; whatever they hold
// now, the answer is the descriptor that is the socket.
TEST_P(Attribution, DescriptorOfAnEndedConnectionIsAskedFirstAndStillChecked) {
    Listener l(Family());
    if (!l.ok()) GTEST_SKIP() << "no loopback for this family";
    const auto find = [&](int client, sockaddr_storage& peer, Fd& accepted) {
        accepted.fd = l.Accept(peer);
        EXPECT_GE(accepted.fd, 0);
        const PeerProcess found = FindPeer(peer, l.address, std::get<1>(GetParam()));
        EXPECT_EQ(found.pid, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(found.descriptor, client);
        return found;
    };
    int first = l.Connect();
    ASSERT_GE(first, 0);
    sockaddr_storage peer{};
    Fd accepted;
    const PeerProcess found = find(first, peer, accepted);
    dwplatform::netfilter::detail::PeerReleased(found);
    const int number = first;
    ::close(first);
    // The number goes to another connection's socket first, then is free again.
    Fd other(l.Connect());
    ASSERT_EQ(other.fd, number);
    Fd otherAccepted;
    sockaddr_storage otherPeer{};
    find(other.fd, otherPeer, otherAccepted);
    Fd again(l.Connect());
    ASSERT_GE(again.fd, 0);
    ASSERT_NE(again.fd, number);
    Fd againAccepted;
    sockaddr_storage againPeer{};
    find(again.fd, againPeer, againAccepted);
    dwplatform::netfilter::detail::PeerReleased(found);  // the same number, twice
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
    EXPECT_EQ(nf::detail::AttributeClient(core, peer).pid, 0u);
    std::uint32_t seen = 0;
    nf::SetAttributionMapForTesting([&](std::uint32_t owner, std::uint16_t) {
        seen = owner;
        return 4242u;
    });
    EXPECT_EQ(nf::detail::AttributeClient(core, peer).pid, 4242u);
    EXPECT_EQ(seen, self);
    // From one of the proxy's own server connections: pid 0, whatever a map says.
    core.AddUpstream(nf::detail::AddressText(peer));
    EXPECT_EQ(nf::detail::AttributeClient(core, peer).pid, 0u);
    core.RemoveUpstream(nf::detail::AddressText(peer));
    EXPECT_EQ(nf::detail::AttributeClient(core, peer).pid, 4242u);
    nf::SetAttributionMapForTesting(nullptr);
}

// What is checked once a connection's events are decided: the process found,
// unless the events named none of the lookup's processes.
TEST(AttributeClient, OwnerStillHoldsChecksTheProcessFound) {
    namespace nf = dwplatform::netfilter;
    Listener listener(AF_INET);
    ASSERT_TRUE(listener.ok());
    Fd client(listener.Connect());
    sockaddr_storage peer{};
    Fd accepted(listener.Accept(peer));
    ASSERT_GE(accepted.fd, 0);
    nf::detail::Core core;
    core.listenAddress = listener.address;
    nf::SetAttributionMapForTesting([](std::uint32_t owner, std::uint16_t) { return owner; });
    nf::detail::Attribution owner = nf::detail::AttributeClient(core, peer);
    nf::SetAttributionMapForTesting(nullptr);
    ASSERT_EQ(owner.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(nf::detail::OwnerStillHolds(owner));
    nf::detail::Attribution reused = owner;
    reused.found.startTime += 1;  // the pid of another start
    EXPECT_FALSE(nf::detail::OwnerStillHolds(reused));
    nf::detail::Attribution otherAccount = owner;
    otherAccount.found.uid += 1;  // the socket's account is not the process's now
    EXPECT_FALSE(nf::detail::OwnerStillHolds(otherAccount));
    reused.pid = 0;  // the events named no process: nothing to check
    EXPECT_TRUE(nf::detail::OwnerStillHolds(reused));
}

// --- processes of other accounts, sockets handed over, accounts changed ----------

// What a child process does, one stage at a time: each stage begins with Pause()
// and ends with Done(); Actor::Next lets the child past its pause and returns
// once it reports the stage done.
struct Stage {
    int commands = -1;
    int reports = -1;
    void Done() const {
        char b = 1;
        if (::write(reports, &b, 1) != 1) ::_exit(5);
    }
    void Pause() const {
        char b = 0;
        if (::read(commands, &b, 1) != 1) ::_exit(0);  // the test is done
    }
};

// A process of its own, in the account given (real, effective and saved uid;
// `saved` 0 lets it change its effective uid later). It runs `body`, then waits
// until the test lets go of it; the test ends it by its pid.
class Actor {
public:
    Actor(uid_t real, uid_t effective, uid_t saved, std::function<void(const Stage&)> body) {
        int commands[2], reports[2];
        if (::pipe2(commands, O_CLOEXEC) != 0) return;
        if (::pipe2(reports, O_CLOEXEC) != 0) {
            ::close(commands[0]);
            ::close(commands[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(commands[1]);
            ::close(reports[0]);
            if (::setresgid(real, effective, saved) != 0 || ::setresuid(real, effective, saved) != 0)
                ::_exit(2);
            const Stage stage{commands[0], reports[1]};
            body(stage);
            stage.Done();
            stage.Pause();
            ::_exit(0);
        }
        ::close(commands[0]);
        ::close(reports[1]);
        commands_ = commands[1];
        reports_ = reports[0];
    }
    ~Actor() {
        if (commands_ >= 0) ::close(commands_);
        if (reports_ >= 0) ::close(reports_);
        if (pid_ > 0) {
            if (execed_) ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

    // Lets the child past its next pause; true once it reports that stage done.
    bool Next() {
        char b = 1;
        if (pid_ <= 0 || ::write(commands_, &b, 1) != 1) return false;
        return ::read(reports_, &b, 1) == 1;
    }
    // Lets the child past a pause after which it executes a program: true once
    // the exec has closed its end of the report pipe.
    bool NextExec() {
        char b = 1;
        if (pid_ <= 0 || ::write(commands_, &b, 1) != 1) return false;
        execed_ = ::read(reports_, &b, 1) == 0;
        return execed_;
    }
    // Waits until the child has ended.
    void Reap() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int reports_ = -1;
    bool execed_ = false;
};


int ConnectTo(const Listener& l) {
    const int c = ::socket(l.address.ss_family, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<const sockaddr*>(&l.address), l.length) != 0) ::_exit(3);
    return c;
}

std::uint32_t ProcAccount(std::uint32_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid : UINT32_MAX;
}

class AccountAttribution : public ::testing::TestWithParam<SocketLookup> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes of other accounts";
        ASSERT_TRUE(listener_.ok());
    }
    PeerProcess Find(const sockaddr_storage& peer) const { return FindPeer(peer, listener_.address, GetParam()); }

    Listener listener_{AF_INET};
};

// The creator of the socket hands it to a process of the account given and closes
// its own copy; it keeps running. Only a holder of the creator's account is
// believed: the socket's account is what the kernel recorded when it was made.
TEST_P(AccountAttribution, HandedOverSocketBelongsToItsCreatorsAccount) {
    struct Case {
        const char* name;
        uid_t creator, holder;
        bool believed;
    };
    for (const Case& c : {Case{"same account", 1, 1, true}, Case{"another account", 1, 2, false},
                          Case{"root's socket to an account", 0, 1, false}}) {
        SCOPED_TRACE(c.name);
        int channel[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
        Fd a(channel[0]), b(channel[1]);
        const Listener& l = listener_;
        Actor holder(c.holder, c.holder, c.holder, [&](const Stage& stage) {
            stage.Pause();
            if (scmrights::ReceiveSocket(b.fd) < 0) ::_exit(4);
        });
        Actor creator(c.creator, c.creator, c.creator, [&](const Stage& stage) {
            stage.Pause();
            const int s = ConnectTo(l);
            if (!scmrights::SendSocket(a.fd, s)) ::_exit(4);
            ::close(s);
        });
        ASSERT_TRUE(creator.Next());
        ASSERT_TRUE(holder.Next());
        sockaddr_storage peer{};
        Fd accepted(l.Accept(peer));
        ASSERT_GE(accepted.fd, 0);
        const PeerProcess found = Find(peer);
        EXPECT_TRUE(found.socketFound);
        EXPECT_EQ(found.uid, c.creator);
        EXPECT_EQ(found.pid, c.believed ? holder.pid() : 0u);
        EXPECT_EQ(FindPeerProcess(peer, l.address, GetParam()), found.pid);
        EXPECT_EQ(PeerUnchanged(found), c.believed);
    }
}

// A socket held both by its creator and by a process of another account: the
// creator is the answer, whichever of them was found last time.
TEST_P(AccountAttribution, SharedWithAnotherAccountTheCreatorIsFound) {
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    Fd a(channel[0]), b(channel[1]);
    const Listener& l = listener_;
    // The holder of account 2 comes first in /proc, and made a connection of its own.
    Actor holder(2, 2, 2, [&](const Stage& stage) {
        stage.Pause();
        (void)ConnectTo(l);
        stage.Done();
        stage.Pause();
        if (scmrights::ReceiveSocket(b.fd) < 0) ::_exit(4);
    });
    ASSERT_TRUE(holder.Next());
    sockaddr_storage ownPeer{};
    Fd ownAccepted(l.Accept(ownPeer));
    EXPECT_EQ(Find(ownPeer).pid, holder.pid());
    Actor creator(1, 1, 1, [&](const Stage& stage) {
        stage.Pause();
        if (!scmrights::SendSocket(a.fd, ConnectTo(l))) ::_exit(4);
    });
    ASSERT_TRUE(creator.Next());
    ASSERT_TRUE(holder.Next());
    sockaddr_storage peer{};
    Fd accepted(l.Accept(peer));
    const PeerProcess found = Find(peer);
    EXPECT_EQ(found.uid, 1u);
    EXPECT_EQ(found.pid, creator.pid());
}

// After the look the process changes: the check that follows the connection's
// first decision sees it, and a new look no longer believes it.
TEST_P(AccountAttribution, LaterChangeOfTheProcessIsSeen) {
    // A copy of sleep that runs as account 2, in a folder of the test's own.
    std::string folder = (std::filesystem::temp_directory_path() / "dw-attribution-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    struct Cleanup {
        std::string folder;
        ~Cleanup() { std::filesystem::remove_all(folder); }
    } cleanup{folder};
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    const std::string setuidProgram = folder + "/sleeper";
    std::filesystem::copy_file("/bin/sleep", setuidProgram);
    ASSERT_EQ(::chown(setuidProgram.c_str(), 2, 2), 0);
    ASSERT_EQ(::chmod(setuidProgram.c_str(), 04755), 0);
    struct statvfs fs {};
    const bool setuidWorks = ::statvfs(folder.c_str(), &fs) == 0 && !(fs.f_flag & ST_NOSUID);

    enum class Change { kNone, kEffectiveUid, kSetuidExec, kEnd, kOtherStart };
    struct Case {
        const char* name;
        Change change;
    };
    for (const Case& c : {Case{"unchanged", Change::kNone}, Case{"effective uid raised", Change::kEffectiveUid},
                          Case{"setuid program executed", Change::kSetuidExec}, Case{"ended", Change::kEnd},
                          Case{"same pid, another start", Change::kOtherStart}}) {
        SCOPED_TRACE(c.name);
        if (c.change == Change::kSetuidExec && !setuidWorks) continue;
        const Listener& l = listener_;
        const char* program = setuidProgram.c_str();
        // Account 1 with root as its saved uid, so that it can raise its effective uid again.
        Actor client(1, 1, 0, [&](const Stage& stage) {
            stage.Pause();
            const int s = ConnectTo(l);  // not closed on exec: the program holds it too
            (void)s;
            stage.Done();
            stage.Pause();
            switch (c.change) {
                case Change::kEffectiveUid:
                    if (::seteuid(0) != 0) ::_exit(4);
                    break;
                case Change::kSetuidExec:
                    ::execl(program, "sleeper", "60", static_cast<char*>(nullptr));
                    ::_exit(4);
                case Change::kEnd:
                    ::_exit(0);
                default:
                    break;
            }
        });
        ASSERT_TRUE(client.Next());
        sockaddr_storage peer{};
        Fd accepted(l.Accept(peer));
        PeerProcess found = Find(peer);
        ASSERT_EQ(found.pid, client.pid());
        EXPECT_EQ(found.uid, 1u);
        EXPECT_TRUE(PeerUnchanged(found));
        switch (c.change) {
            case Change::kSetuidExec:
                ASSERT_TRUE(client.NextExec());
                EXPECT_EQ(ProcAccount(client.pid()), 2u);
                break;
            case Change::kEnd:
                client.Next();
                client.Reap();
                break;
            case Change::kOtherStart:
                ++found.startTime;
                break;
            default:
                ASSERT_TRUE(client.Next());
        }
        const bool unchanged = c.change == Change::kNone;
        EXPECT_EQ(PeerUnchanged(found), unchanged);
        if (c.change != Change::kOtherStart && c.change != Change::kEnd) {
            EXPECT_EQ(Find(peer).pid, unchanged ? client.pid() : 0u);
        }
    }
}

// A process of account 3 under the pid given (clone3's set_tid, root only) that
// connects to the listener and stays until `release` is closed; -1 when that pid
// cannot be had. Raw system calls only: the C library does not know of this child.
pid_t ConnectUnderPid(pid_t wanted, const Listener& l, const int (&ready)[2], const int (&release)[2]) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    args.set_tid_size = 1;
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid != 0) return static_cast<pid_t>(pid);
    ::syscall(SYS_close, ready[0]);
    ::syscall(SYS_close, release[1]);
    if (::syscall(SYS_setresgid, 3, 3, 3) != 0 || ::syscall(SYS_setresuid, 3, 3, 3) != 0) ::syscall(SYS_exit, 2);
    ::syscall(SYS_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0);
    const long c = ::syscall(SYS_socket, l.address.ss_family, SOCK_STREAM, 0);
    if (c < 0 || ::syscall(SYS_connect, c, &l.address, l.length) != 0) ::syscall(SYS_exit, 3);
    char b = 1;
    ::syscall(SYS_write, ready[1], &b, 1);
    ::syscall(SYS_read, release[0], &b, 1);
    ::syscall(SYS_exit, 0);
    return -1;
}

// The account's last owner ends and its pid goes to another process of the
// account: the kept handle reaches only the process that ended, so the check of
// the first lookup fails, and the new connection is the new process's own.
TEST_P(AccountAttribution, PidOfAnEndedOwnerTakenByAnotherProcess) {
    const Listener& l = listener_;
    Actor first(3, 3, 3, [&](const Stage& stage) {
        stage.Pause();
        (void)ConnectTo(l);
        stage.Done();
        stage.Pause();
        ::_exit(0);
    });
    ASSERT_TRUE(first.Next());
    sockaddr_storage firstPeer{};
    Fd firstAccepted(l.Accept(firstPeer));
    const PeerProcess before = Find(firstPeer);
    ASSERT_EQ(before.pid, first.pid());
    EXPECT_TRUE(PeerUnchanged(before));
    const auto pid = static_cast<pid_t>(first.pid());
    first.Next();
    first.Reap();
    EXPECT_FALSE(PeerUnchanged(before));

    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    Fd readyRead(ready[0]), releaseWrite(release[1]);
    const pid_t second = ConnectUnderPid(pid, l, ready, release);
    ::close(ready[1]);
    ::close(release[0]);
    if (second < 0) GTEST_SKIP() << "pid " << pid << " cannot be chosen: " << std::strerror(errno);
    struct Reaper {
        pid_t pid;
        Fd& release;
        ~Reaper() {
            ::close(release.fd);
            release.fd = -1;
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{second, releaseWrite};
    ASSERT_EQ(second, pid);
    char b = 0;
    ASSERT_EQ(::read(readyRead.fd, &b, 1), 1);
    sockaddr_storage peer{};
    Fd accepted(l.Accept(peer));
    ASSERT_GE(accepted.fd, 0);
    const PeerProcess found = Find(peer);
    EXPECT_EQ(found.pid, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(found.uid, 3u);
    EXPECT_GE(found.descriptor, 0);
    EXPECT_TRUE(PeerUnchanged(found));
    EXPECT_FALSE(PeerUnchanged(before));  // the same pid, and perhaps the same start tick
}

INSTANTIATE_TEST_SUITE_P(Lookups, AccountAttribution, ::testing::Values(SocketLookup::kDiag, SocketLookup::kTable),
                         [](const auto& p) { return std::string(p.param == SocketLookup::kDiag ? "diag" : "table"); });

}  // namespace
