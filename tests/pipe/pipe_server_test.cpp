// The outbound session pipe: per-session clients, refusal of clients of
// another account (judged by the account they connected with, also when their
// process changes account afterwards), a bounded log of refusals, writes
// without a client or to a client that does not read, retries after a failed
// instance, and stops that must not hang or free anything under the accept
// thread.
#include "DwConstants.h"
#include "EngineFixture.h"
#include "pipe/NamedPipeOutboundServer.h"

#include "dwfilter.pb.h"
#include "log_items.pb.h"
#include <dwplatform/kernel.h>
#include <dwplatform/sessions.h>
#include <dwplatform/testing.h>
#include <dwplatform/testing_sessions.h>
#include <windows.h>
#include <wtsapi32.h>

#include <easylogging++.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using enginetest::LogLines;

constexpr DWORD kBound = 30000;
const std::wstring kPipePath = L"\\\\.\\pipe\\" + dwconst::kOutboundPipeName;
const std::wstring kAgentImage = L"C:\\Program Files\\DravikWEB\\dwagent.exe";
const std::wstring kSystem = L"S-1-5-18";

class PipeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogLines::Install("enginetest-lines");
        LogLines::Take();
        dwplatform::testing::SetDomain(L"CORP");
        dwplatform::testing::AddAccount(L"CORP", L"anna");
        dwplatform::testing::AddAccount(L"CORP", L"bob");
        dwplatform::testing::SetSessions({{0, WTSDisconnected, L"Services"},
                                          {2, WTSActive, L"RDP-Tcp#1", L"anna", L"CORP"},
                                          {3, WTSActive, L"RDP-Tcp#2", L"bob", L"CORP"}});
    }
    void TearDown() override {
        dwplatform::pipes::PresentClientsAs(0);
        for (HANDLE h : clients_) CloseHandle(h);
        server.reset();
        LogLines::Uninstall("enginetest-lines");
    }

    void StartServer() {
        server = std::make_unique<NamedPipeOutboundServer>(dwconst::kOutboundPipeName,
                                                           el::Loggers::getLogger("filter"), true);
        ASSERT_TRUE(server->Start());
    }
    // A process of the machine model: the agent runs as SYSTEM, the service's account here.
    static DWORD Process(const std::wstring& user, DWORD session, const std::wstring& image = kAgentImage) {
        return dwplatform::testing::AddSimulatedProcess(image, user, session);
    }
    // A client that presents itself as process `pid`, connected under `account`
    // (empty: the process's own); message read mode, overlapped. With
    // `untilServed`, tries again (bounded) while no instance exists yet, as the agent does.
    HANDLE Connect(DWORD pid, bool untilServed = true, const std::wstring& account = {}) {
        dwplatform::pipes::PresentClientsAs(pid, account);
        HANDLE h = INVALID_HANDLE_VALUE;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
        for (;;) {
            h = CreateFileW(kPipePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
            if (h != INVALID_HANDLE_VALUE || !untilServed || GetLastError() != ERROR_FILE_NOT_FOUND ||
                std::chrono::steady_clock::now() > until)
                break;
            Pause();
        }
        DWORD error = GetLastError();
        dwplatform::pipes::PresentClientsAs(0);
        SetLastError(error);
        if (h == INVALID_HANDLE_VALUE) return h;
        DWORD mode = PIPE_READMODE_MESSAGE;
        EXPECT_TRUE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
        clients_.push_back(h);
        return h;
    }
    // The next message, or its error code when the read fails or times out (WAIT_TIMEOUT).
    struct Read {
        DWORD error = ERROR_SUCCESS;
        std::string bytes;
    };
    static Read ReadMessage(HANDLE client, DWORD timeoutMs) {
        Read result;
        std::vector<char> buffer(65536);
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD got = 0;
        BOOL ok = ReadFile(client, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            bool done = WaitForSingleObject(ov.hEvent, timeoutMs) == WAIT_OBJECT_0;
            if (!done) CancelIoEx(client, &ov);
            ok = GetOverlappedResult(client, &ov, &got, TRUE);
            if (!done && !ok) {
                CloseHandle(ov.hEvent);
                result.error = WAIT_TIMEOUT;
                return result;
            }
        }
        if (!ok) result.error = GetLastError();
        result.bytes.assign(buffer.data(), got);
        CloseHandle(ov.hEvent);
        return result;
    }
    // Waits (bounded) until the client's instance is gone: its reads break.
    static bool Dropped(HANDLE client) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
        while (std::chrono::steady_clock::now() < until) {
            Read r = ReadMessage(client, 200);
            if (r.error == ERROR_BROKEN_PIPE) return true;
        }
        return false;
    }
    bool WaitForSessions(const std::vector<DWORD>& sessions) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
        while (std::chrono::steady_clock::now() < until) {
            if (server->ConnectedSessions() == sessions) return true;
            Pause();
        }
        return false;
    }
    // Waits (bounded) for a log line that contains `text`; keeps every line seen.
    bool WaitForLine(const std::string& text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
        while (std::chrono::steady_clock::now() < until) {
            for (auto& line : LogLines::Take()) lines.push_back(line);
            if (LogLines::Contains(lines, text)) return true;
            Pause();
        }
        return false;
    }
    // The lines logged so far (kept in `lines`) that contain `text`.
    int CountLines(const std::string& text) {
        for (auto& line : LogLines::Take()) lines.push_back(line);
        int n = 0;
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    // Real time, whatever the layer's clock: Sleep would move a virtual clock on.
    static void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
    static dwpb::WebHistoryLogItem Record(const std::string& url) {
        dwpb::WebHistoryLogItem item;
        item.set_pid(42);
        item.set_url(url);
        item.set_item_flags(2);
        return item;
    }
    // The record a client got, checked to be exactly one envelope of topic "UrlBlocked".
    static std::optional<std::string> UrlOf(const Read& read) {
        if (read.error != ERROR_SUCCESS) return std::nullopt;
        dwpb::DwFilterEvent envelope;
        if (!envelope.ParseFromString(read.bytes) || envelope.topic() != "UrlBlocked") return std::nullopt;
        if (envelope.ByteSizeLong() != read.bytes.size()) return std::nullopt;
        dwpb::WebHistoryLogItem item;
        if (!item.ParseFromString(envelope.payload())) return std::nullopt;
        return item.url();
    }

    dwplatform::testing::ScopedPlatformRoot root;
    std::unique_ptr<NamedPipeOutboundServer> server;
    std::vector<std::string> lines;
    std::vector<HANDLE> clients_;
};

TEST_F(PipeServerTest, RecordReachesTheNewestClientOfItsSession) {
    StartServer();
    HANDLE first = Connect(Process(kSystem, 2));
    HANDLE other = Connect(Process(kSystem, 3));
    ASSERT_TRUE(WaitForSessions({2, 3}));
    ASSERT_TRUE(server->WriteMessage(2, Record("http://a.example/")));
    EXPECT_EQ("http://a.example/", UrlOf(ReadMessage(first, kBound)));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ReadMessage(other, 100).error) << "session 3 gets nothing";

    // A second client of session 2 takes over; the first one's instance is closed.
    HANDLE newest = Connect(Process(kSystem, 2));
    ASSERT_TRUE(Dropped(first));
    ASSERT_TRUE(server->WriteMessage(2, Record("http://b.example/")));
    EXPECT_EQ("http://b.example/", UrlOf(ReadMessage(newest, kBound)));
    ASSERT_TRUE(server->WriteMessage(3, Record("http://c.example/")));
    EXPECT_EQ("http://c.example/", UrlOf(ReadMessage(other, kBound)));
    EXPECT_EQ((std::vector<DWORD>{2, 3}), server->ConnectedSessions());
}

TEST_F(PipeServerTest, WithoutAClientTheRecordIsDroppedAndLogged) {
    StartServer();
    EXPECT_FALSE(server->WriteMessage(2, Record("http://a.example/")));
    EXPECT_TRUE(WaitForLine("NamedPipeOutboundServer::WriteMessage fail, session pipe not found"));
    EXPECT_TRUE(
        LogLines::Contains(lines, "NamedPipeOutboundServer::WriteMessage: sessionId: 2, topic: UrlBlocked"));
}

TEST_F(PipeServerTest, ClientOfAnotherAccountIsRefusedAndTheAgentKeepsItsSession) {
    // A minute passes between the cases: each refusal is the first of its minute and logged.
    dwplatform::testing::UseVirtualClock(1000);
    StartServer();
    HANDLE agent = Connect(Process(kSystem, 2));
    ASSERT_TRUE(WaitForSessions({2}));
    const std::wstring anna = dwplatform::machine::LookupAccount(L"CORP\\anna");
    struct Case {
        const char* fault;  // injected into the lookup of the client's account; empty: none
        std::wstring user;       // the process's account now
        std::wstring connectedAs;  // the account it connected with; empty: the same
    } cases[] = {
        {"", L"CORP\\anna", L""},  // the supervised user's own program
        {"", L"CORP\\bob", L""},
        // Connected as anna, then ran a set-user-id program: judged by the connect.
        {"", kSystem, anna},
        // Connected as the service's account, but that pid runs under anna now.
        {"", L"CORP\\anna", kSystem},
        {"GetNamedPipeClientProcessId", kSystem, L""},
        {"ImpersonateNamedPipeClient", kSystem, L""},
        {"OpenThreadToken", kSystem, L""},
        {"OpenProcess", kSystem, L""},
        {"OpenProcessToken", kSystem, L""},
        {"GetTokenInformation", kSystem, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "fault '" << c.fault << "', connected as '"
                                        << std::string(c.connectedAs.begin(), c.connectedAs.end()) << "'");
        dwplatform::testing::AdvanceClock(NamedPipeOutboundServer::kRefusalLogWindowMs);
        DWORD pid = Process(c.user, 2, L"C:\\Users\\anna\\grabber.exe");
        if (*c.fault) dwplatform::testing::InjectFailure(c.fault, ERROR_ACCESS_DENIED, 1);
        HANDLE intruder = Connect(pid, true, c.connectedAs);
        ASSERT_NE(INVALID_HANDLE_VALUE, intruder);
        EXPECT_TRUE(Dropped(intruder)) << "refused clients are disconnected";
        // Every failure here is ERROR_ACCESS_DENIED, the injected one too.
        const DWORD shownPid = std::string(c.fault) == "GetNamedPipeClientProcessId" ? 0 : pid;
        EXPECT_TRUE(WaitForLine("NamedPipeOutboundServer::ThreadProc refused client. Pid: " +
                                std::to_string(shownPid) + ", Error: 5"));
        lines.clear();
        dwplatform::testing::ClearFailures();
        ASSERT_TRUE(server->WriteMessage(2, Record("http://still.example/")));
        EXPECT_EQ("http://still.example/", UrlOf(ReadMessage(agent, kBound)))
            << "the agent keeps the session";
    }
    EXPECT_EQ((std::vector<DWORD>{2}), server->ConnectedSessions());
}

// A real process that connects under another account and then becomes the
// service's account (as a set-user-id program it executes would) is refused:
// the kernel recorded the account at the connect. Needs root to change accounts.
TEST_F(PipeServerTest, ProcessThatBecomesTheServiceAccountAfterItsConnectIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing accounts needs root";
    std::filesystem::permissions(root.Root(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    StartServer();
    HANDLE agent = Connect(Process(kSystem, 2));
    ASSERT_TRUE(WaitForSessions({2}));
    const std::string path = (root.Root() / "pipes" / "0" / "dwfilter-outp").string();
    ASSERT_LT(path.size(), sizeof(sockaddr_un{}.sun_path));

    // The check waits until the client has become root again.
    int ready[2], hold[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(hold));
    server->SetConnectHook([fd = ready[0]] {
        char c = 0;
        (void)!::read(fd, &c, 1);
    });
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls safe after a fork of a threaded process.
        ::close(ready[0]);
        ::close(hold[1]);
        if (::setresgid(65534, 65534, 0) != 0 || ::setresuid(0, 65534, 0) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0) ::_exit(5);
        (void)!::write(ready[1], "x", 1);
        char c = 0;
        (void)!::read(hold[0], &c, 1);  // keeps the connection until the test is done
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    EXPECT_TRUE(WaitForLine("NamedPipeOutboundServer::ThreadProc refused client. Pid: " + std::to_string(child) +
                            ", Error: 5"));
    server->SetConnectHook(nullptr);
    ASSERT_TRUE(server->WriteMessage(2, Record("http://agent.example/")));
    EXPECT_EQ("http://agent.example/", UrlOf(ReadMessage(agent, kBound)));
    EXPECT_EQ((std::vector<DWORD>{2}), server->ConnectedSessions()) << "the intruder took no session";
    ::close(hold[1]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child connected and became root";
}

TEST_F(PipeServerTest, RefusalsAreLoggedAFewTimesAMinuteThenCounted) {
    dwplatform::testing::UseVirtualClock(1000);
    StartServer();
    const std::string refused = "NamedPipeOutboundServer::ThreadProc refused client. Pid: ";
    const std::string untold = "NamedPipeOutboundServer::ThreadProc refused clients not logged this minute: ";
    auto refuse = [&](int n) {
        for (int i = 0; i < n; ++i) {
            HANDLE intruder = Connect(Process(L"CORP\\anna", 2));
            ASSERT_TRUE(Dropped(intruder));
        }
    };
    // Within a minute: five lines, the rest counted.
    refuse(8);
    EXPECT_EQ(5, CountLines(refused));
    EXPECT_EQ(0, CountLines(untold));
    // Once the minute is over the count is logged, without another client.
    dwplatform::testing::AdvanceClock(NamedPipeOutboundServer::kRefusalLogWindowMs);
    EXPECT_TRUE(WaitForLine(untold + "3"));
    // A new minute; its rest is logged before the next minute's first line.
    refuse(7);
    EXPECT_EQ(10, CountLines(refused));
    dwplatform::testing::AdvanceClock(NamedPipeOutboundServer::kRefusalLogWindowMs);
    refuse(1);
    ASSERT_TRUE(WaitForLine(untold + "2"));
    EXPECT_EQ(11, CountLines(refused));
    size_t countAt = 0, lastLine = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(untold + "2") != std::string::npos) countAt = i;
        if (lines[i].find(refused) != std::string::npos) lastLine = i;
    }
    EXPECT_LT(countAt, lastLine) << "the count comes before the new minute's line";
    // A stop logs what is left untold.
    refuse(5);
    EXPECT_EQ(15, CountLines(refused));
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(WaitForLine(untold + "1"));
}

// A refused client does not make the server let its name go: a client queued
// behind it is served (closing the last instance would drop the queue).
TEST_F(PipeServerTest, ClientQueuedBehindARefusedOneIsServed) {
    StartServer();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    server->SetConnectHook([&, released] {
        if (!first) return;
        first = false;
        entered.set_value();
        released.wait();
    });
    HANDLE intruder = Connect(Process(L"CORP\\anna", 2));
    entered.get_future().wait();  // the intruder is being checked
    HANDLE agent = Connect(Process(kSystem, 2));
    ASSERT_NE(INVALID_HANDLE_VALUE, agent);
    release.set_value();
    EXPECT_TRUE(Dropped(intruder));
    ASSERT_TRUE(WaitForSessions({2}));
    ASSERT_TRUE(server->WriteMessage(2, Record("http://queued.example/")));
    EXPECT_EQ("http://queued.example/", UrlOf(ReadMessage(agent, kBound)));
    server->SetConnectHook(nullptr);
}

TEST_F(PipeServerTest, ClientThatDoesNotReadMakesTheWriteFailAfterTheTimeOut) {
    StartServer();
    HANDLE agent = Connect(Process(kSystem, 2));
    ASSERT_TRUE(WaitForSessions({2}));
    const std::string url = "http://x.example/" + std::string(400, 'p');
    int written = 0;
    std::chrono::steady_clock::duration failedAfter{};
    for (;; ++written) {
        ASSERT_LT(written, 100000) << "the pipe never filled";
        auto start = std::chrono::steady_clock::now();
        bool ok = server->WriteMessage(2, Record(url));
        failedAfter = std::chrono::steady_clock::now() - start;
        if (!ok) break;
    }
    EXPECT_GE(failedAfter, std::chrono::milliseconds(NamedPipeOutboundServer::kWriteTimeoutMs - 50));
    EXPECT_TRUE(WaitForLine("NamedPipeOutboundServer::WriteMessage error"));
    // Every record that was written arrives whole; the timed-out one not at all.
    for (int i = 0; i < written; ++i) ASSERT_EQ(url, UrlOf(ReadMessage(agent, kBound)));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ReadMessage(agent, 100).error);
    ASSERT_TRUE(server->WriteMessage(2, Record("http://later.example/")));
    EXPECT_EQ("http://later.example/", UrlOf(ReadMessage(agent, kBound)));
}

TEST_F(PipeServerTest, StopEndsTheLoopEvenRightAfterStart) {
    // Stop's wake-up must not be lost in the connect's reset of its event.
    for (int i = 0; i < 50; ++i) {
        StartServer();
        if (i % 2) Sleep(1);
        EXPECT_TRUE(server->Stop()) << "round " << i;
        server.reset();
    }
    StartServer();
    HANDLE agent = Connect(Process(kSystem, 2));
    ASSERT_TRUE(WaitForSessions({2}));
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(Dropped(agent)) << "stop closes every instance";
    EXPECT_FALSE(server->WriteMessage(2, Record("http://a.example/")));
    EXPECT_EQ(INVALID_HANDLE_VALUE, Connect(Process(kSystem, 2), false));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_TRUE(WaitForLine("NamedPipeOutboundServer::ThreadProc Stop"));
}

TEST_F(PipeServerTest, StopGivesUpOnAStuckThreadAndFreesNothingUnderIt) {
    StartServer();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    server->SetConnectHook([&entered, released] {
        entered.set_value();
        released.wait();
    });
    HANDLE agent = Connect(Process(kSystem, 2));
    entered.get_future().wait();  // the accept thread is stuck in the hook
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(server->Stop()) << "the loop could not end";
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(NamedPipeOutboundServer::kStopWaitMs + kBound));
    server.reset();  // the thread still holds what it uses
    release.set_value();
    EXPECT_TRUE(Dropped(agent)) << "the loop ends later and closes its instances";
    EXPECT_TRUE(WaitForLine("NamedPipeOutboundServer::ThreadProc Stop"));
}

TEST_F(PipeServerTest, FailedInstanceIsRetriedAndStopWakesTheBackOff) {
    dwplatform::testing::InjectFailure("CreateNamedPipeW", ERROR_NOT_ENOUGH_MEMORY, 2);
    StartServer();
    // The instance comes after two retries (1 s, then 2 s).
    HANDLE agent = Connect(Process(kSystem, 2));
    ASSERT_NE(INVALID_HANDLE_VALUE, agent);
    ASSERT_TRUE(WaitForSessions({2}));
    ASSERT_TRUE(server->WriteMessage(2, Record("http://retried.example/")));
    EXPECT_EQ("http://retried.example/", UrlOf(ReadMessage(agent, kBound)));
    ASSERT_TRUE(WaitForLine("NamedPipeOutboundServer::ThreadProc retry in 2000 ms"));
    int errors = 0;
    for (const auto& line : lines)
        if (line.find("NamedPipeOutboundServer::CreatePipeAndConnect error") != std::string::npos) ++errors;
    EXPECT_EQ(2, errors);
    EXPECT_TRUE(server->Stop());
    server.reset();

    // A stop during the back-off ends the loop at once.
    dwplatform::testing::InjectFailure("CreateNamedPipeW", ERROR_NOT_ENOUGH_MEMORY, -1);
    StartServer();
    ASSERT_TRUE(WaitForLine("NamedPipeOutboundServer::ThreadProc retry in 1000 ms"));
    EXPECT_TRUE(server->Stop());
}

TEST_F(PipeServerTest, AnotherServerOfTheNameIsNotJoined) {
    // Somebody serves the name first: our instances must not join theirs.
    HANDLE squatter = CreateNamedPipeW(kPipePath.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, squatter);
    StartServer();
    EXPECT_TRUE(WaitForLine("NamedPipeOutboundServer::CreatePipe error: 5"));
    CloseHandle(squatter);
    // Nobody serves the name until our server's next try claims it.
    HANDLE agent = Connect(Process(kSystem, 2));
    ASSERT_TRUE(WaitForSessions({2}));
    ASSERT_TRUE(server->WriteMessage(2, Record("http://ours.example/")));
    EXPECT_EQ("http://ours.example/", UrlOf(ReadMessage(agent, kBound)));
}

}  // namespace
