// Signals 1 and 4: the connections of processes that the new policy blocks are
// reset (real loopback connections of helper processes), the start test runs,
// and the secure attention sequence comes from the system's module only.
#include "EngineFixture.h"
#include "TcpFixture.h"

#include <iphlpapi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using enginetest::LogLines;

class Signals : public enginetest::EngineMachine {
protected:
    void ResetsTheBlockedProcessesConnections(bool churn);
};

// Loopback connections opened by a thread of the test, one every 400 µs and
// kept until the test ends: the machine's TCP table grows between the engine's
// calls for its size and for its rows.
class Churn {
public:
    Churn() {
        thread_ = std::thread([this] {
            tcptest::Listener l(false);
            std::vector<int> fds;
            while (!stop_ && fds.size() < 8000) {
                const int c = tcptest::Connect(l.Port());
                if (c < 0) break;
                const int a = l.Accept();
                if (a >= 0) fds.push_back(a);  // the accepted end is closed first: no client port waits
                fds.push_back(c);
                std::this_thread::sleep_for(std::chrono::microseconds(400));
            }
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int fd : fds) tcptest::Close(fd);
        });
    }
    ~Churn() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(Signals, SignalOneResetsEstablishedIpv4ConnectionsOfBlockedProcesses) {
    ResetsTheBlockedProcessesConnections(false);
}

// A busy machine's table changes between the call for its size and the call for
// its rows; the reset must not be skipped for that.
TEST_F(Signals, SignalOneResetsWhileTheTableGrows) {
    ResetsTheBlockedProcessesConnections(true);
}

void Signals::ResetsTheBlockedProcessesConnections(bool churn) {
    if (!tcptest::IsRoot()) GTEST_SKIP() << "needs root: resetting another process's connections";
    MIB_TCPROW probe{MIB_TCP_STATE_DELETE_TCB, 0x0100007F, 1, 0x0100007F, 1};
    if (SetTcpEntry(&probe) == ERROR_NOT_SUPPORTED) GTEST_SKIP() << "the kernel cannot destroy sockets";

    tcptest::Listener v4(false), v6(true);
    ASSERT_TRUE(v4.Ok());
    const std::string blockedCopy = root.Root().string() + "/blocked-helper";
    const std::string otherCopy = root.Root().string() + "/other-helper";
    std::vector<std::string> blockedArgs = {v4.Address()};
    if (v6.Ok()) blockedArgs.push_back(v6.Address());
    auto blocked = tcptest::StartHelper(DW_TCP_HELPER, blockedCopy, blockedArgs);
    ASSERT_GT(blocked.pid, 0);
    const int blockedV4 = v4.Accept();
    const int blockedV6 = v6.Ok() ? v6.Accept() : -1;
    auto other = tcptest::StartHelper(DW_TCP_HELPER, otherCopy, {v4.Address()});
    ASSERT_GT(other.pid, 0);
    const int otherV4 = v4.Accept();
    ASSERT_GE(blockedV4, 0);
    ASSERT_GE(otherV4, 0);

    auto engine = MakeEngine();
    // Both helpers run as root (a system process, INET_ALLOW) until the policy names one.
    ASSERT_TRUE(engine->AddProcess(static_cast<DWORD>(blocked.pid)));
    ASSERT_TRUE(engine->AddProcess(static_cast<DWORD>(other.pid)));
    engine->OnSignal(1);
    EXPECT_TRUE(tcptest::IsOpen(blockedV4));

    dwpb::AppCategoriesCollection categories;
    auto* category = categories.add_items();
    category->set_id("no-net");
    category->set_category_type(dwpb::APP_INET_BLACK_LIST);
    category->add_roles("kids");
    Write(17, categories);
    dwpb::AppFiltersCollection filters;
    AddPathFilter(filters, "f-no-net", "no-net",
                  dwplatform::WideToUtf8(dwplatform::UnixPathToWindows(blockedCopy)));
    Write(18, filters);
    WritePolicy({}, "", "", true);
    LogLines::Take();
    {
        std::unique_ptr<Churn> growing;
        if (churn) {
            growing = std::make_unique<Churn>();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        engine->OnSignal(1);
    }

    EXPECT_TRUE(tcptest::WaitReset(blockedV4));
    if (blockedV6 >= 0) {
        EXPECT_TRUE(tcptest::IsOpen(blockedV6));  // IPv6 is left alone
    }
    EXPECT_TRUE(tcptest::IsOpen(otherV4));
    const auto lines = LogLines::Take();
    EXPECT_TRUE(LogLines::Contains(lines, "[filter] Closing all connections for Pid. " +
                                              std::to_string(blocked.pid) + " (State: BLOCK)"));
    EXPECT_FALSE(LogLines::Contains(lines, "Closing all connections for Pid. " + std::to_string(other.pid)));
    EXPECT_TRUE(LogLines::Contains(lines, "[cbfs] Start is not required or called"));

    for (int fd : {blockedV4, blockedV6, otherV4}) tcptest::Close(fd);
    tcptest::StopHelper(blocked);
    tcptest::StopHelper(other);
}

TEST_F(Signals, ATableThatKeepsGrowingIsSkippedWithATrace) {
    WritePolicy({{"UserInetAccess", "1"}});
    const DWORD pid = Stage(L"C:\\Apps\\chat.exe");
    auto engine = MakeEngine();
    ASSERT_TRUE(engine->AddProcess(pid));
    dwplatform::testing::InjectFailure("GetExtendedTcpTable", ERROR_INSUFFICIENT_BUFFER, -1);
    LogLines::Take();
    engine->OnSignal(1);
    dwplatform::testing::ClearFailures();
    const auto lines = LogLines::Take();
    EXPECT_TRUE(LogLines::Contains(
        lines, "Closing all connections for Pid. " + std::to_string(pid) + " (State: BLOCK)"));
    EXPECT_TRUE(LogLines::Contains(
        lines, "Closing all connections for Pid. " + std::to_string(pid) + " skipped: TCP table error: 122"));
}

std::atomic<int> sasCalls{0};
std::atomic<int> sasAsUser{-1};
void CountingSendSas(BOOL asUser) {
    ++sasCalls;
    sasAsUser = asUser;
}

TEST_F(Signals, SignalFourSendsTheSequenceFromTheSystemModuleOnly) {
    dwplatform::RegisterExport(L"sas.dll", "SendSAS",
                               reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CountingSendSas)));
    // A "sas.dll" beside the program is what a bare name would load first.
    dwplatform::testing::SetProgramFolderModules({L"sas.dll"});
    HMODULE planted = LoadLibraryW(L"sas.dll");
    ASSERT_NE(planted, nullptr);
    EXPECT_EQ(GetProcAddress(planted, "SendSAS"), nullptr);
    FreeLibrary(planted);

    auto engine = MakeEngine(false);  // the line is written whatever the verbose flag
    struct Case {
        const char* name;
        std::function<void()> stage;
        const char* line;
        int calls;
    } cases[] = {
        {"system module", [] {}, "[filter] SendCAD result: 1", 1},
        {"without the export", [] { dwplatform::testing::RemoveModuleExport(L"sas.dll", "SendSAS"); },
         "[filter] SendCAD result: 0", 1},
        {"without the module", [] { dwplatform::testing::RemoveModule(L"sas.dll"); },
         "[filter] SendCAD result: 0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.stage();
        LogLines::Take();
        engine->OnSignal(4);
        EXPECT_TRUE(LogLines::Contains(LogLines::Take(), c.line));
        EXPECT_EQ(sasCalls.load(), c.calls);
    }
    EXPECT_EQ(sasAsUser.load(), FALSE);
}

TEST_F(Signals, OtherSignalsOnlyLog) {
    auto engine = MakeEngine();
    // The pipe server's thread announces itself on its own time: let it, so that its
    // line does not fall among the signal's.
    std::vector<std::string> started;
    for (int i = 0; i < 400; ++i) {
        for (auto& line : LogLines::Take()) started.push_back(std::move(line));
        if (LogLines::Contains(started, "NamedPipeOutboundServer::ThreadProc Start")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(LogLines::Contains(started, "NamedPipeOutboundServer::ThreadProc Start"));
    for (DWORD signal : {0u, 2u, 3u, 5u}) {
        LogLines::Take();
        engine->OnSignal(signal);
        const auto lines = LogLines::Take();
        ASSERT_EQ(lines.size(), 1u) << signal << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "[filter] SignalReceived. SignalNo: " + std::to_string(signal));
    }
}

}  // namespace
