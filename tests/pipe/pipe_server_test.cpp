// The outbound session pipe: per-session clients, refusal of clients of
// another account, writes without a client or to a client that does not read,
// retries after a failed instance, and stops that must not hang or free
// anything under the accept thread.
#include "DwConstants.h"
#include "EngineFixture.h"
#include "pipe/NamedPipeOutboundServer.h"

#include "dwfilter.pb.h"
#include "log_items.pb.h"
#include <dwplatform/kernel.h>
#include <dwplatform/testing.h>
#include <dwplatform/testing_sessions.h>
#include <windows.h>
#include <wtsapi32.h>

#include <easylogging++.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using enginetest::LogLines;

constexpr DWORD kBound = 30000;
const std::wstring kPipePath = L"\\\\.\\pipe\\" + dwconst::kOutboundPipeName;
const std::wstring kAgentImage = L"C:\\Program Files\\DravikWEB\\dwagent.exe";
const std::wstring kSystem = L"S-1-5-18";

class PipeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        el::Helpers::installLogDispatchCallback<LogLines>("enginetest-lines");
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
        el::Helpers::uninstallLogDispatchCallback<LogLines>("enginetest-lines");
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
    // A client that presents itself as process `pid`; message read mode, overlapped.
    // With `untilServed`, tries again (bounded) while no instance exists yet, as the agent does.
    HANDLE Connect(DWORD pid, bool untilServed = true) {
        dwplatform::pipes::PresentClientsAs(pid);
        HANDLE h = INVALID_HANDLE_VALUE;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
        for (;;) {
            h = CreateFileW(kPipePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
            if (h != INVALID_HANDLE_VALUE || !untilServed || GetLastError() != ERROR_FILE_NOT_FOUND ||
                std::chrono::steady_clock::now() > until)
                break;
            Sleep(10);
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
            Sleep(5);
        }
        return false;
    }
    // Waits (bounded) for a log line that contains `text`; keeps every line seen.
    bool WaitForLine(const std::string& text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
        while (std::chrono::steady_clock::now() < until) {
            for (auto& line : LogLines::Take()) lines.push_back(line);
            if (LogLines::Contains(lines, text)) return true;
            Sleep(5);
        }
        return false;
    }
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
    StartServer();
    HANDLE agent = Connect(Process(kSystem, 2));
    ASSERT_TRUE(WaitForSessions({2}));
    struct Case {
        const char* fault;  // injected into the lookup of the client's account; empty: none
        std::wstring user;
    } cases[] = {
        {"", L"CORP\\anna"},  // the supervised user's own program
        {"", L"CORP\\bob"},
        {"GetNamedPipeClientProcessId", kSystem},
        {"OpenProcess", kSystem},
        {"OpenProcessToken", kSystem},
        {"GetTokenInformation", kSystem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "fault '" << c.fault << "'");
        DWORD pid = Process(c.user, 2, L"C:\\Users\\anna\\grabber.exe");
        if (*c.fault) dwplatform::testing::InjectFailure(c.fault, ERROR_ACCESS_DENIED, 1);
        HANDLE intruder = Connect(pid);
        ASSERT_NE(INVALID_HANDLE_VALUE, intruder);
        EXPECT_TRUE(Dropped(intruder)) << "refused clients are disconnected";
        EXPECT_TRUE(WaitForLine("NamedPipeOutboundServer::ThreadProc refused client"));
        lines.clear();
        dwplatform::testing::ClearFailures();
        ASSERT_TRUE(server->WriteMessage(2, Record("http://still.example/")));
        EXPECT_EQ("http://still.example/", UrlOf(ReadMessage(agent, kBound)))
            << "the agent keeps the session";
    }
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
