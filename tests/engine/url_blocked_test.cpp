// The report of a blocked address: the record as the agent of the process's
// session reads it from the outbound pipe, the history-log exclusions line,
// and the texts' cut and repair.
#include "EngineFixture.h"
#include "pipe/NamedPipeOutboundServer.h"

#include "dwfilter.pb.h"
#include "log_items.pb.h"
#include <dwplatform/kernel.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using enginetest::EngineMachine;
using enginetest::kDbDir;
using enginetest::LogLines;

constexpr DWORD kBound = 30000;

class UrlBlockedTest : public EngineMachine {
protected:
    void TearDown() override {
        dwplatform::pipes::PresentClientsAs(0);
        if (agent_ != INVALID_HANDLE_VALUE) CloseHandle(agent_);
        engine.reset();
        EngineMachine::TearDown();
    }
    void WriteSystemDb(const std::string& exclusions) {
        storetest::DbBuilder db(kDbDir + L"s.db");
        db.Phrase(1, L"word", 10, 10, 5).Text("webbrowsers", "chrome.exe;firefox.exe");
        db.Text("historylogexclusions", exclusions);
        db.Version("db", 1).Version("scheme", 3);
        db.Write();
    }
    // The engine, and the agent of session 2 (SYSTEM, as the service) connected to its pipe.
    void StartWithAgent() {
        engine = MakeEngine();
        DWORD agentPid = dwplatform::testing::AddSimulatedProcess(
            L"C:\\Program Files\\DravikWEB\\dwagent.exe", L"S-1-5-18", 2);
        dwplatform::pipes::PresentClientsAs(agentPid);
        // The accept thread makes its first instance soon after the engine starts.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
        for (;;) {
            agent_ = CreateFileW(L"\\\\.\\pipe\\dwfilter-outp", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
            if (agent_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND ||
                std::chrono::steady_clock::now() > until)
                break;
            Sleep(10);
        }
        dwplatform::pipes::PresentClientsAs(0);
        ASSERT_NE(INVALID_HANDLE_VALUE, agent_);
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(SetNamedPipeHandleState(agent_, &mode, nullptr, nullptr));
        while (engine->PipeServer()->ConnectedSessions().empty() && std::chrono::steady_clock::now() < until)
            Sleep(5);
        ASSERT_EQ(std::vector<DWORD>{2}, engine->PipeServer()->ConnectedSessions());
    }
    ProcessEntry Anna() {
        ProcessEntry entry;
        EXPECT_TRUE(engine->GetOrAddProcess(Stage(L"C:\\Program Files\\Browser\\firefox.exe"), entry));
        return entry;
    }
    // The next message on the agent's pipe: its envelope, parsed.
    dwpb::DwFilterEvent Next() {
        std::string buffer(65536, '\0');
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(agent_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr));
        buffer.resize(got);
        dwpb::DwFilterEvent envelope;
        EXPECT_TRUE(envelope.ParseFromString(buffer));
        EXPECT_EQ(envelope.ByteSizeLong(), got) << "one envelope per message, nothing else";
        return envelope;
    }

    std::unique_ptr<FilteringEngine> engine;
    HANDLE agent_ = INVALID_HANDLE_VALUE;
};

// dwctl in a process of its own (as `uid` when not 0), its output kept in files.
struct Dwctl {
    pid_t pid = 0;
    std::string out, err;
    Dwctl(const std::filesystem::path& folder, std::vector<std::string> args, uid_t uid = 0)
        : out((folder / "dwctl.out").string()), err((folder / "dwctl.err").string()) {
        args.insert(args.begin(), DW_DWCTL);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(126);
            ::execv(DW_DWCTL, argv.data());
            ::_exit(127);
        }
        ::close(outFd);
        ::close(errFd);
    }
    // The exit code; -1 when it did not end within `boundMs` (it is then killed).
    int Wait(DWORD boundMs = 60000) {
        int status = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            Sleep(10);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST_F(UrlBlockedTest, RecordReachesTheAgentOfTheProcessSession) {
    StartWithAgent();
    ProcessEntry anna = Anna();
    ASSERT_EQ(2u, anna.sessionId);
    const std::string e = "\xC3\xA9";         // é, two bytes
    const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string url, title;
        std::uint8_t category;
        std::int16_t state;
        std::string wantUrl, wantTitle, wantCategory;
        std::uint32_t wantState;
    } cases[] = {
        {"http://blocked.example/", "", 10, -1, "http://blocked.example/", "", "10", 4294967295u},
        {"http://x.example/" + std::string(600, 'a'), "Title", 255, 16,
         "http://x.example/" + std::string(495, 'a'), "Title", "255", 16},
        // A cut that would fall inside a character goes back to the character's start.
        {"http://x.example/" + Repeat(e, 300), Repeat(e, 300), 0, 0, "http://x.example/" + Repeat(e, 247),
         Repeat(e, 256), "0", 0},
        // Page bytes in another charset become replacement characters.
        {"http://x.example/caf\xE9", "Caf\xE9 \xFF\xC3", 7, -32768, "http://x.example/caf" + fffd,
         "Caf" + fffd + " " + fffd + fffd, "7", 0xFFFF8000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wantUrl.substr(0, 40));
        engine->UrlBlocked(anna, c.url, c.title, c.category, c.state);
        dwpb::DwFilterEvent envelope = Next();
        EXPECT_EQ("UrlBlocked", envelope.topic());
        dwpb::WebHistoryLogItem item;
        ASSERT_TRUE(item.ParseFromString(envelope.payload())) << "every text is UTF-8";
        EXPECT_NE(0x08, envelope.payload().empty() ? 0 : envelope.payload()[0]) << "timestamp is not written";
        EXPECT_EQ(0u, item.timestamp());
        EXPECT_EQ(anna.pid, item.pid());
        EXPECT_EQ(c.wantUrl, item.url());
        EXPECT_LE(item.url().size(), 512u);
        EXPECT_EQ(c.wantTitle, item.title());
        EXPECT_EQ(2u, item.item_flags());
        EXPECT_EQ(c.wantState, item.state_flags());
        EXPECT_EQ(c.wantCategory, item.category_id());
        EXPECT_EQ("kids", item.role_id());
    }
}

TEST_F(UrlBlockedTest, RecordTextRepairsAndCuts) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"\xC0\x80", fffd + fffd},                                // overlong: each byte on its own
        {"\xE0\x80x", fffd + fffd + "x"},                         // bad second byte
        {"\xF0\x9F\x98", fffd},                                   // a cut four-byte character is one
        {"\xED\xA0\x80", fffd + fffd + fffd},                     // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},          // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                 // a valid emoji stays
        {std::string(511, 'a') + "\xFF", std::string(511, 'a')},  // the replacement would not fit
        {std::string(509, 'a') + "\xF0\x9F\x98\x80", std::string(509, 'a')},
        {std::string(508, 'a') + "\xF0\x9F\x98\x80", std::string(508, 'a') + "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 16));
        EXPECT_EQ(c.want, FilteringEngine::RecordText(c.in));
    }
}

TEST_F(UrlBlockedTest, ExclusionsChangeOnlyTheLogLine) {
    struct Case {
        std::string exclusions;
        std::string url;
        bool excluded;
    } cases[] = {
        {"ads.\nexample.org", "http://www.example.org/x", true},
        {"ads.\nexample.org", "http://blocked.example/", false},
        {"Example.org", "http://example.org/", false},         // byte-exact
        {"nothing\n\nelse", "http://blocked.example/", true},  // an empty line matches every address
        {"", "http://blocked.example/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exclusions + " / " + c.url);
        engine.reset();
        if (agent_ != INVALID_HANDLE_VALUE) CloseHandle(agent_);
        agent_ = INVALID_HANDLE_VALUE;
        WriteSystemDb(c.exclusions);
        StartWithAgent();
        EXPECT_EQ(c.excluded, engine->IsInHistoryLogExclusions(c.url));
        LogLines::Take();
        engine->UrlBlocked(Anna(), c.url, "", 10, 1);
        dwpb::WebHistoryLogItem item;
        ASSERT_TRUE(item.ParseFromString(Next().payload()));
        EXPECT_EQ(c.url, item.url()) << "the record is sent in either case";
        EXPECT_EQ(c.excluded, LogLines::Contains(LogLines::Take(),
                                                 "UrlBlocked. Url: " + c.url + " IsInHistoryLogExclusions"));
    }
}

TEST_F(UrlBlockedTest, BlockInASessionWithoutAgentSendsNothing) {
    StartWithAgent();
    ProcessEntry bob;
    ASSERT_TRUE(
        engine->GetOrAddProcess(Stage(L"C:\\Program Files\\Browser\\firefox.exe", L"CORP\\bob"), bob));
    ASSERT_EQ(3u, bob.sessionId);
    LogLines::Take();
    engine->UrlBlocked(bob, "http://blocked.example/", "", 10, 1);
    auto lines = LogLines::Take();
    EXPECT_TRUE(
        LogLines::Contains(lines, "NamedPipeOutboundServer::WriteMessage fail, session pipe not found"));
    // Session 2's agent gets the next record, not bob's.
    engine->UrlBlocked(Anna(), "http://second.example/", "", 10, 1);
    dwpb::WebHistoryLogItem item;
    ASSERT_TRUE(item.ParseFromString(Next().payload()));
    EXPECT_EQ("http://second.example/", item.url());
}

TEST_F(UrlBlockedTest, DwctlPipeReadPrintsTheRecord) {
    engine = MakeEngine();
    Dwctl reader(root.Root(), {"pipe-read", "--count", "1", "--timeout", "30000"});
    // dwctl runs as root, the service's account; it has no session of its own.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
    while (engine->PipeServer()->ConnectedSessions().empty() && std::chrono::steady_clock::now() < until)
        Sleep(5);
    ASSERT_EQ(std::vector<DWORD>{0}, engine->PipeServer()->ConnectedSessions());
    ProcessEntry anna = Anna();
    anna.sessionId = 0;
    engine->UrlBlocked(anna, "http://blocked.example/\"><script>", "Caf\xC3\xA9 \xFF", 10, -1);
    ASSERT_EQ(0, reader.Wait()) << Dwctl::Read(reader.err);
    EXPECT_EQ(
        "{\"topic\":\"UrlBlocked\",\"session\":0,\"timestamp\":0,\"pid\":" + std::to_string(anna.pid) +
            ",\"url\":\"http://blocked.example/\\\"><script>\",\"title\":\"Caf\xC3\xA9 \xEF\xBF\xBD\","
            "\"item_flags\":2,\"state_flags\":4294967295,\"category_id\":\"10\",\"role_id\":\"kids\"}\n",
        Dwctl::Read(reader.out));
    EXPECT_EQ("connected session 0\n", Dwctl::Read(reader.err));
}

TEST_F(UrlBlockedTest, DwctlPipeReadFailures) {
    {
        Dwctl usage(root.Root(), {"pipe-read", "--count"});
        EXPECT_EQ(2, usage.Wait());
        Dwctl unknown(root.Root(), {"pipe-read", "--every", "1"});
        EXPECT_EQ(2, unknown.Wait());
        Dwctl noServer(root.Root(), {"pipe-read", "--count", "1", "--timeout", "1000"});
        EXPECT_EQ(1, noServer.Wait());
        EXPECT_NE(std::string::npos, Dwctl::Read(noServer.err).find("cannot open the session pipe"));
    }
    engine = MakeEngine();
    Dwctl idle(root.Root(), {"pipe-read", "--count", "1", "--timeout", "300"});
    EXPECT_EQ(1, idle.Wait());
    EXPECT_NE(std::string::npos, Dwctl::Read(idle.err).find("time-out after 0 message(s)"));

    // A program of another account is disconnected at once. (Without a time-out:
    // the machine's event table is not open to other accounts here.) The pipe's
    // socket lies under the root, which must let that account through.
    std::filesystem::permissions(root.Root(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    LogLines::Take();
    Dwctl other(root.Root(), {"pipe-read", "--count", "1"}, 65534);
    EXPECT_EQ(1, other.Wait(kBound));
    EXPECT_NE(std::string::npos, Dwctl::Read(other.err).find("closed the pipe")) << Dwctl::Read(other.err);
    EXPECT_TRUE(LogLines::Contains(
        LogLines::Take(),
        "NamedPipeOutboundServer::ThreadProc refused client. Pid: " + std::to_string(other.pid)));
}

TEST_F(UrlBlockedTest, EngineStartsAndStopsThePipe) {
    engine = MakeEngine();
    engine.reset();
    auto lines = LogLines::Take();
    std::vector<std::string> order;
    for (const auto& line : lines)
        for (const char* text :
             {"NamedPipeOutboundServer::Start", "NamedPipeOutboundServer::ThreadProc Start",
              "NamedPipeOutboundServer::Stop", "NamedPipeOutboundServer::ThreadProc Stop"})
            if (line == std::string("[filter] ") + text) order.push_back(text);
    EXPECT_TRUE(std::find(order.begin(), order.end(), "NamedPipeOutboundServer::ThreadProc Stop") !=
                order.end());
    EXPECT_EQ("NamedPipeOutboundServer::Start", order.front());
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(L"\\\\.\\pipe\\dwfilter-outp", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr))
        << "nothing serves the pipe after the engine is gone";
}

}  // namespace
