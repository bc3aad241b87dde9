// The network filter's set-up and tear-down over the recording driver stand-in.
#include "web/NetFilter.h"

#include <dwplatform/netfilter.h>
#include <dwplatform/testing.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace nf = dwplatform::netfilter;

std::uint32_t Ip(const char* text) {
    return inet_addr(text);
}

class NetFilterTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root;
    const std::wstring folder = L"C:\\Program Files\\DravikWEB\\Filter\\";
    NetFilterTest() { nf::Reset(); }
    ~NetFilterTest() override { nf::Reset(); }
};

TEST_F(NetFilterTest, InitializeStartsLayerAndDriverAndInstallsTheRules) {
    NetFilter filter(folder, true);
    filter.SetProcessFinder([](const std::wstring& name) {
        EXPECT_EQ(name, L"msvsmon.exe");
        return std::vector<DWORD>{40000011, 40000012};  // beyond any pid the kernel gives
    });
    ASSERT_TRUE(filter.Initialize());
    EXPECT_TRUE(filter.IsInitialised());
    EXPECT_EQ(filter.GetLastError(), "");
    nf::Record r = nf::Snapshot();
    EXPECT_EQ(r.adjustPrivilegesCalls, 1);
    EXPECT_EQ(r.pfProgramFolder, folder);
    EXPECT_EQ(r.initCalls, std::vector<std::string>{"dvwebfilter"});
    ASSERT_EQ(r.rules.size(), 7u);
    for (const auto& rule : r.rules) EXPECT_EQ(rule.direction, 3);

    // The driver's answers for typical traffic: the rule added last is consulted first.
    struct Case {
        const char* what;
        int protocol;
        std::uint32_t pid;
        const char* local;
        const char* remote;
        std::uint16_t remotePort;
        std::uint32_t flag;
    } cases[] = {
        {"web over TCP", 6, 100, "192.168.1.5", "93.184.216.34", 443, 18},
        {"other TCP", 6, 100, "192.168.1.5", "93.184.216.34", 25, 18},
        {"UDP to 80", 17, 100, "192.168.1.5", "93.184.216.34", 80, 1},
        {"UDP to 443", 17, 100, "192.168.1.5", "93.184.216.34", 443, 1},
        {"other UDP", 17, 100, "192.168.1.5", "9.9.9.9", 53, 0xFFFFFFFF},
        {"to loopback", 6, 100, "192.168.1.5", "127.0.0.1", 8080, 0},
        {"from loopback", 6, 100, "127.0.0.1", "10.0.0.1", 443, 0},
        {"UDP to loopback 443", 17, 100, "192.168.1.5", "127.0.0.1", 443, 0},
        {"remote debugger", 6, 40000012, "192.168.1.5", "93.184.216.34", 443, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto flag = nf::MatchRule(c.protocol, c.pid, 2, Ip(c.local), 50000, Ip(c.remote), c.remotePort);
        EXPECT_EQ(flag.value_or(0xFFFFFFFF), c.flag);
    }

    // The certificate subject is set on a thread of its own.
    for (int i = 0; i < 30000 && nf::Snapshot().rootCertSubjects.empty(); ++i) Sleep(1);
    EXPECT_EQ(nf::Snapshot().rootCertSubjects, std::vector<std::string>{"DravikWEB"});

    filter.Done();
    r = nf::Snapshot();
    EXPECT_EQ(r.nfFreeCalls, 1);
    EXPECT_EQ(r.pfFreeCalls, 1);
    EXPECT_FALSE(filter.IsInitialised());
    filter.Done();  // twice: nothing more is freed
    EXPECT_EQ(nf::Snapshot().pfFreeCalls, 1);
}

// A child that waits to be ended; with `pid`, it must get exactly that pid
// (clone3's set_tid, root only). -1 when it cannot be made.
pid_t StartChild(pid_t pid = 0) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    if (pid > 0) {
        args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
        args.set_tid_size = 1;
    }
    const long made = ::syscall(SYS_clone3, &args, sizeof args);
    if (made == 0) {
        for (;;) ::pause();
    }
    return static_cast<pid_t>(made);
}

void EndChild(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST_F(NetFilterTest, AProcessRuleGoesWithItsProcessAndNeverReachesALaterOneOfItsPid) {
    NetFilter filter(folder, false);
    ASSERT_TRUE(filter.Initialize());
    const std::size_t installed = nf::Snapshot().rules.size();
    auto add = [](std::uint32_t pid) {
        nfapi::NF_RULE rule;
        std::memset(&rule, 0, sizeof rule);
        rule.processId = pid;
        rule.direction = nfapi::NF_D_BOTH;
        rule.filteringFlag = nfapi::NF_ALLOW;
        return nfapi::nf_addRule(&rule, 1);
    };
    auto flag = [](std::uint32_t pid) {
        return nf::MatchRule(6, pid, 2, Ip("192.168.1.5"), 50000, Ip("93.184.216.34"), 443).value_or(99);
    };
    const std::uint32_t filtered = nfapi::NF_FILTER | nfapi::NF_INDICATE_CONNECT_REQUESTS;

    const pid_t first = StartChild();
    ASSERT_GT(first, 0);
    ASSERT_EQ(add(static_cast<std::uint32_t>(first)), nfapi::NF_STATUS_SUCCESS);
    EXPECT_EQ(flag(static_cast<std::uint32_t>(first)), nfapi::NF_ALLOW);
    EndChild(first);
    // Its end takes the rule away.
    EXPECT_EQ(flag(static_cast<std::uint32_t>(first)), filtered);
    EXPECT_EQ(nf::Snapshot().rules.size(), installed);

    // A rule whose process ended unseen, and a later process given the same pid.
    const pid_t second = StartChild();
    ASSERT_GT(second, 0);
    ASSERT_EQ(add(static_cast<std::uint32_t>(second)), nfapi::NF_STATUS_SUCCESS);
    EndChild(second);
    const pid_t reused = StartChild(second);
    if (reused > 0) {
        EXPECT_EQ(reused, second);
        EXPECT_EQ(flag(static_cast<std::uint32_t>(reused)), filtered);
        EndChild(reused);
    } else {
        // Without the right to choose a pid: the ended process's rule is gone
        // before the next rule is added.
        ASSERT_EQ(add(40000013), nfapi::NF_STATUS_SUCCESS);
        EXPECT_EQ(nf::Snapshot().rules.size(), installed + 1);
    }
    // A pid no process had when its rule came stays the rule's while none has it.
    ASSERT_EQ(add(40000014), nfapi::NF_STATUS_SUCCESS);
    EXPECT_EQ(flag(40000014), nfapi::NF_ALLOW);
    filter.Done();
}

TEST_F(NetFilterTest, RuleBytesAreThePackedLayout) {
    NetFilter filter(folder, false);
    filter.SetProcessFinder([](const std::wstring&) { return std::vector<DWORD>{0x01020304}; });
    ASSERT_TRUE(filter.Initialize());
    nf::Record r = nf::Snapshot();
    ASSERT_EQ(r.rules.size(), 6u);
    auto bytes = [](const nfapi::NF_RULE& rule) {
        std::string b(reinterpret_cast<const char*>(&rule), sizeof rule);
        return b;
    };
    // Head of the list: the debugger's process rule.
    std::string head = bytes(r.rules[0]);
    ASSERT_EQ(head.size(), 83u);
    EXPECT_EQ(head.substr(4, 4), std::string("\x04\x03\x02\x01", 4));  // process id, little-endian
    EXPECT_EQ(head[8], '\x03');
    EXPECT_EQ(head.substr(79, 4), std::string(4, '\0'));  // allow
    // Remote port 443 of the UDP rule in network order, at bytes 11 and 12.
    std::string udp443 = bytes(r.rules[3]);
    EXPECT_EQ(udp443.substr(0, 4), std::string("\x11\0\0\0", 4));
    EXPECT_EQ(udp443.substr(11, 2), std::string("\x01\xBB", 2));
    EXPECT_EQ(udp443.substr(79, 4), std::string("\x01\0\0\0", 4));
    // Remote loopback address at byte 47.
    std::string remoteLoopback = bytes(r.rules[2]);
    EXPECT_EQ(remoteLoopback.substr(13, 2), std::string("\x02\0", 2));
    EXPECT_EQ(remoteLoopback.substr(47, 4), std::string("\x7F\0\0\x01", 4));
    EXPECT_EQ(remoteLoopback.substr(15, 4), std::string(4, '\0'));
    // The last one is the TCP rule: filter and indicate connect requests.
    std::string tcp = bytes(r.rules[5]);
    EXPECT_EQ(tcp.substr(0, 4), std::string("\x06\0\0\0", 4));
    EXPECT_EQ(tcp.substr(79, 4), std::string("\x12\0\0\0", 4));
    filter.Done();
}

TEST_F(NetFilterTest, FailuresLeaveTheirTextAndFreeOnlyWhatStarted) {
    {
        nf::SetPfInitResult(0);
        NetFilter filter(folder, false);
        EXPECT_FALSE(filter.Initialize());
        EXPECT_EQ(filter.GetLastError(), "pf_init error: C:\\Program Files\\DravikWEB\\Filter\\");
        EXPECT_TRUE(nf::Snapshot().initCalls.empty());
        filter.Done();
        EXPECT_EQ(nf::Snapshot().pfFreeCalls, 0);
    }
    nf::Reset();
    {
        nf::SetInitResult(nfapi::NF_STATUS_IO_ERROR);
        NetFilter filter(folder, false);
        SetLastError(1168);
        EXPECT_FALSE(filter.Initialize());
        const std::string text = filter.GetLastError();
        ASSERT_EQ(text.rfind("nf_init error: ", 0), 0u);
        EXPECT_NE(text.size(), std::strlen("nf_init error: "));
        EXPECT_EQ(text.find_first_not_of("0123456789", 15), std::string::npos);
        EXPECT_TRUE(nf::Snapshot().rules.empty());
        filter.Done();
        nf::Record r = nf::Snapshot();
        EXPECT_EQ(r.nfFreeCalls, 0);
        EXPECT_EQ(r.pfFreeCalls, 0);
        EXPECT_TRUE(r.pfInitialised);  // left as the failed start had it
    }
}

// A sink that answers every connect request with a flag and notes the threads.
class CountingSink : public ProtocolFilters::PFEventsDefault {
public:
    void tcpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO info) override {
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(id);
        threads.insert(std::this_thread::get_id());
        info->filteringFlag = static_cast<std::uint32_t>(id % 3);
    }
    std::mutex mutex;
    std::vector<nfapi::ENDPOINT_ID> ids;
    std::set<std::thread::id> threads;
};

TEST_F(NetFilterTest, StandInRaisesEventsOnThreadsOfItsOwn) {
    CountingSink sink;
    auto info = nf::MakeTcpConnInfo(100, 2, Ip("10.0.0.2"), 50000, Ip("93.184.216.34"), 443);
    EXPECT_FALSE(nf::RaiseTcpConnectRequest(1, info));  // nothing started
    ASSERT_NE(ProtocolFilters::pf_init(&sink, folder.c_str()), 0);
    ASSERT_EQ(nfapi::nf_init("dvwebfilter", ProtocolFilters::pf_getNFEventHandler()),
              nfapi::NF_STATUS_SUCCESS);
    std::vector<nfapi::NF_TCP_CONN_INFO> infos(8, info);
    std::vector<std::function<void()>> events;
    for (std::size_t i = 0; i < infos.size(); ++i)
        events.push_back([&infos, i] { nf::RaiseTcpConnectRequest(i + 10, infos[i]); });
    nf::RaiseConcurrently(events);
    EXPECT_EQ(sink.ids.size(), 8u);
    EXPECT_FALSE(sink.threads.count(std::this_thread::get_id()));
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const std::uint32_t flag = infos[i].filteringFlag;  // packed: no reference to the field
        EXPECT_EQ(flag, (i + 10) % 3);
    }
    nfapi::nf_free();
    ProtocolFilters::pf_free();
    EXPECT_FALSE(nf::RaiseTcpConnectRequest(1, info));
}

TEST_F(NetFilterTest, StandInObjectsStreamsAndUnzip) {
    // gzip of "hello, world\n" made by the system's gzip.
    const std::string gz(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x28\xcf\x2f\xca\x49"
        "\xe1\x02\x00\x53\x74\x24\xf4\x0d\x00\x00\x00",
        33);
    ProtocolFilters::PFObject* object = nf::MakeObject(
        ProtocolFilters::OT_HTTP_RESPONSE, {"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip\r\n", gz});
    EXPECT_EQ(ProtocolFilters::pf_unzipStream(object->getStream(ProtocolFilters::HS_CONTENT)), 1);
    EXPECT_EQ(nf::ReadStream(object->getStream(ProtocolFilters::HS_CONTENT)), "hello, world\n");
    EXPECT_EQ(ProtocolFilters::pf_unzipStream(object->getStream(ProtocolFilters::HS_STATUS)), 0);

    ProtocolFilters::PFHeader header;
    ASSERT_TRUE(ProtocolFilters::pf_readHeader(object->getStream(ProtocolFilters::HS_HEADER), &header));
    ASSERT_NE(header.findFirstField("content-encoding"), nullptr);
    header.removeFields("Content-Encoding");
    header.addField("X-Test", "1");
    ProtocolFilters::pf_writeHeader(object->getStream(ProtocolFilters::HS_HEADER), &header);
    EXPECT_TRUE(ProtocolFilters::pf_postObject(7, object));
    object->free();
    auto posted = nf::Snapshot().posted;
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, 7u);
    EXPECT_EQ(posted[0].type, ProtocolFilters::OT_HTTP_RESPONSE);
    EXPECT_EQ(posted[0].streams,
              (std::vector<std::string>{"HTTP/1.1 200 OK\r\n", "X-Test: 1\r\n", "hello, world\n"}));
}

}  // namespace
