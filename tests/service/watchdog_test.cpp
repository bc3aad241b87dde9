// The agent watchdog against a system whose agent "processes" are events the
// test sets to end them, and whose clock the test moves.
#include "service/AgentWatchDog.h"

#include <dwplatform/testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

class FakeSystem : public AgentSystem {
public:
    std::vector<Session> sessions;
    std::map<DWORD, DWORD> runningAgents;  // session -> pid found there
    std::map<DWORD, int> states;           // SessionState answers; missing = active
    int versionCode = 10;
    DWORD createResult = 0;
    std::atomic<std::uint64_t> now{1000000};

    struct Start {
        DWORD session;
        std::wstring program;
        bool endSessionEventSet;  // the session's event when the agent started
    };

    std::vector<Session> GetSessions() override { return sessions; }
    DWORD FindProcessIdInSession(DWORD sessionId, const std::wstring& image) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lastImage = image;
        auto it = runningAgents.find(sessionId);
        return it == runningAgents.end() ? 0 : it->second;
    }
    DWORD CreateProcessInSession(DWORD sessionId, const std::wstring& program, const std::wstring&,
                                 PROCESS_INFORMATION& info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        bool set = false;
        std::string name = "Global\\dw_endsession_" + std::to_string(sessionId);
        if (HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, name.c_str())) {
            set = WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
            CloseHandle(e);
        }
        starts_.push_back(Start{sessionId, program, set});
        if (createResult != 0) {
            changed_.notify_all();
            return createResult;
        }
        HANDLE process = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE mine = nullptr;
        DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &mine, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        info.hProcess = process;
        info.hThread = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        info.dwProcessId = 1000 + static_cast<DWORD>(starts_.size());
        agents_[sessionId] = mine;
        changed_.notify_all();
        return 0;
    }
    HANDLE OpenProcess(DWORD pid) override {
        std::lock_guard<std::mutex> lock(mutex_);
        opened.push_back(pid);
        HANDLE process = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE mine = nullptr;
        DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &mine, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        for (auto& [session, p] : runningAgents)
            if (p == pid) agents_[session] = mine;
        return process;
    }
    int SessionState(DWORD sessionId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = states.find(sessionId);
        return it == states.end() ? 0 : it->second;
    }
    int GetWindowsVersionCode() override { return versionCode; }
    std::uint64_t NowMs() override { return now.load(); }

    // Ends the current agent of the session.
    void EndAgent(DWORD sessionId) {
        std::lock_guard<std::mutex> lock(mutex_);
        SetEvent(agents_.at(sessionId));
    }
    void SetState(DWORD sessionId, int state) {
        std::lock_guard<std::mutex> lock(mutex_);
        states[sessionId] = state;
    }
    std::vector<Start> Starts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }
    // Waits until `count` starts were made; the bound only keeps a broken build from hanging.
    std::vector<Start> WaitForStarts(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return starts_.size() >= count; });
        return starts_;
    }

    std::vector<DWORD> opened;
    std::wstring lastImage;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Start> starts_;
    std::map<DWORD, HANDLE> agents_;
};

// Waits until the predicate holds on the watched entries.
template <typename Pred>
std::vector<AgentWatchDog::AgentEntry> WaitForAgents(AgentWatchDog& w, Pred pred) {
    for (int i = 0; i < 30000; ++i) {
        auto agents = w.Agents();
        if (pred(agents)) return agents;
        Sleep(1);
    }
    return w.Agents();
}

class WatchDogTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    const std::wstring appDir = L"C:\\Program Files\\DravikWEB\\Filter\\";

    std::unique_ptr<AgentWatchDog> Started() {
        auto w = std::make_unique<AgentWatchDog>(appDir, true, system);
        w->Start();
        return w;
    }
};

TEST_F(WatchDogTest, StartsMissingAgentsAndAdoptsRunningOnes) {
    system->sessions = {{1, 0}, {2, 1}, {3, 4}};  // active, connected, disconnected
    system->runningAgents[2] = 4242;
    auto w = Started();
    auto starts = system->Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].session, 1u);
    EXPECT_EQ(starts[0].program, appDir + L"..\\dwagent.exe");
    EXPECT_EQ(system->lastImage, L"dwagent.exe");
    EXPECT_EQ(system->opened, std::vector<DWORD>{4242});
    auto agents = w->Agents();
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].sessionId, 1u);
    EXPECT_EQ(agents[1].sessionId, 2u);
    w->ShutDown();
}

TEST_F(WatchDogTest, SessionZeroDependsOnTheWindowsVersion) {
    struct Case {
        int versionCode;
        bool started;
    } cases[] = {{5, true}, {6, true}, {7, false}, {10, false}, {100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.versionCode);
        system = std::make_shared<FakeSystem>();
        system->versionCode = c.versionCode;
        system->sessions = {{0, 0}};
        auto w = Started();
        EXPECT_EQ(system->Starts().size(), c.started ? 1u : 0u);
        // Added later: the same rule.
        w->AddSession(0);
        w->AddSession(5);
        auto starts = system->WaitForStarts(c.started ? 2u : 1u);
        EXPECT_EQ(starts.back().session, 5u);
        EXPECT_EQ(starts.size(), c.started ? 2u : 1u);
        w->ShutDown();
    }
}

TEST_F(WatchDogTest, AddedSessionStartsOneAgentOnly) {
    auto w = Started();
    w->AddSession(4);
    w->AddSession(4);
    system->WaitForStarts(1);
    w->AddSession(6);  // handled after both 4s
    auto starts = system->WaitForStarts(2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].session, 4u);
    EXPECT_EQ(starts[1].session, 6u);
    w->ShutDown();
}

TEST_F(WatchDogTest, QuickEndsAreRestartedFiveTimesThenGivenUp) {
    system->sessions = {{1, 0}};
    auto w = Started();
    for (int end = 1; end <= 6; ++end) {
        system->now += 2000;  // ends 2, 4, ..., 12 s after the window start
        system->EndAgent(1);
        if (end <= 5) {
            system->WaitForStarts(static_cast<std::size_t>(end) + 1);
            auto agents =
                WaitForAgents(*w, [&](const auto& a) { return a.size() == 1 && a[0].restartCount == end; });
            ASSERT_EQ(agents.size(), 1u);
            EXPECT_EQ(agents[0].restartCount, end);
        }
    }
    auto agents = WaitForAgents(*w, [](const auto& a) { return a.empty(); });
    EXPECT_TRUE(agents.empty());
    EXPECT_EQ(system->Starts().size(), 6u);  // the first start and five restarts
    // Added again: a fresh entry.
    w->AddSession(1);
    system->WaitForStarts(7);
    agents = WaitForAgents(*w, [](const auto& a) { return a.size() == 1; });
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].restartCount, 0);
    w->ShutDown();
}

TEST_F(WatchDogTest, WindowBoundary) {
    struct Case {
        std::uint64_t gapMs;
        std::int32_t countAfter;
        bool windowMoved;
    } cases[] = {{30999, 1, false}, {31000, 0, true}, {45000, 0, true}, {0, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gapMs);
        system = std::make_shared<FakeSystem>();
        system->sessions = {{1, 0}};
        auto w = Started();
        const std::uint64_t start = w->Agents().at(0).windowStart;
        system->now += c.gapMs;
        system->EndAgent(1);
        system->WaitForStarts(2);
        auto agents = WaitForAgents(*w, [&](const auto& a) {
            return a.size() == 1 && (a[0].restartCount != 0 || a[0].windowStart != start);
        });
        ASSERT_EQ(agents.size(), 1u);
        EXPECT_EQ(agents[0].restartCount, c.countAfter);
        EXPECT_EQ(agents[0].windowStart, c.windowMoved ? start + c.gapMs : start);
        w->ShutDown();
    }
}

TEST_F(WatchDogTest, NoRestartWhenTheSessionEndsOrIsNotActive) {
    enum How { EndSessionEvent, Disconnected, Unreadable, CreateFails };
    for (How how : {EndSessionEvent, Disconnected, Unreadable, CreateFails}) {
        SCOPED_TRACE(static_cast<int>(how));
        system = std::make_shared<FakeSystem>();
        system->sessions = {{1, 0}};
        auto w = Started();
        ASSERT_EQ(w->Agents().size(), 1u);
        HANDLE endSession = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\dw_endsession_1");
        ASSERT_NE(endSession, nullptr);
        if (how == EndSessionEvent) SetEvent(endSession);
        if (how == Disconnected) system->SetState(1, 1);
        if (how == Unreadable) system->SetState(1, 8);
        if (how == CreateFails) system->createResult = ERROR_ACCESS_DENIED;
        system->EndAgent(1);
        auto agents = WaitForAgents(*w, [](const auto& a) { return a.empty(); });
        EXPECT_TRUE(agents.empty());
        EXPECT_EQ(system->Starts().size(), how == CreateFails ? 2u : 1u);
        w->ShutDown();
        CloseHandle(endSession);
    }
}

TEST_F(WatchDogTest, RestartResetsTheEndSessionEventFirst) {
    system->sessions = {{1, 0}};
    auto w = Started();
    // Set and cleared by someone else while the agent runs; then a new session
    // adds an agent: every start sees the event reset.
    HANDLE endSession = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\dw_endsession_2");
    EXPECT_EQ(endSession, nullptr);
    endSession = CreateEventA(nullptr, TRUE, TRUE, "Global\\dw_endsession_2");  // set before the start
    w->AddSession(2);
    auto starts = system->WaitForStarts(2);
    EXPECT_FALSE(starts[1].endSessionEventSet);
    EXPECT_EQ(WaitForSingleObject(endSession, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    w->ShutDown();
    CloseHandle(endSession);
}

// A session id used again after its end event was set: the event the watchdog already
// holds is reset before the new agent starts, so that agent's end is not mistaken for
// the old session's.
TEST_F(WatchDogTest, ReusedSessionIdStartsWithItsEndEventReset) {
    system->sessions = {{1, 0}};
    auto w = Started();
    HANDLE endSession = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\dw_endsession_1");
    ASSERT_NE(endSession, nullptr);
    SetEvent(endSession);  // the session ends
    system->EndAgent(1);
    WaitForAgents(*w, [](const auto& a) { return a.empty(); });
    ASSERT_TRUE(w->Agents().empty());
    ASSERT_EQ(WaitForSingleObject(endSession, 0), static_cast<DWORD>(WAIT_OBJECT_0));

    w->AddSession(1);  // a new logon gets the same id
    auto starts = system->WaitForStarts(2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_FALSE(starts[1].endSessionEventSet);
    EXPECT_EQ(WaitForSingleObject(endSession, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Its agent ending now is an ordinary end: restarted.
    system->EndAgent(1);
    starts = system->WaitForStarts(3);
    EXPECT_EQ(starts.size(), 3u);
    w->ShutDown();
    CloseHandle(endSession);
}

TEST_F(WatchDogTest, WatchesMoreAgentsThanOneWaitCovers) {
    for (DWORD id = 1; id <= 70; ++id) system->sessions.push_back({id, 0});
    auto w = Started();
    ASSERT_EQ(w->Agents().size(), 70u);
    for (DWORD id : {70u, 2u, 64u}) {
        std::size_t before = system->Starts().size();
        system->EndAgent(id);
        auto starts = system->WaitForStarts(before + 1);
        ASSERT_EQ(starts.size(), before + 1);
        EXPECT_EQ(starts.back().session, id);
    }
    w->ShutDown();
}

TEST_F(WatchDogTest, FailingWaitsAreRetriedWithoutGivingUp) {
    dwplatform::testing::InjectFailure("WaitForMultipleObjects", ERROR_INVALID_HANDLE, 3);
    auto w = Started();
    w->AddSession(4);
    auto starts = system->WaitForStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].session, 4u);
    w->ShutDown();
    for (int i = 0; i < 30000 && !w->ThreadEnded(); ++i) Sleep(1);
    EXPECT_TRUE(w->ThreadEnded());
}

TEST_F(WatchDogTest, ShutDownEndsTheThreadAndSecondCallIsHarmless) {
    auto w = Started();
    w->ShutDown();
    for (int i = 0; i < 30000 && !w->ThreadEnded(); ++i) Sleep(1);
    EXPECT_TRUE(w->ThreadEnded());
    w->ShutDown();
    w->AddSession(3);  // after shut-down: nothing starts
    EXPECT_TRUE(system->Starts().empty());
}

}  // namespace

namespace {

// The real system: the machine model's console session and the agent stand-in.
TEST(WatchDogOnTheMachine, StartsTheAgentInTheLoggedOnSessionAndLetsItEnd) {
    dwplatform::testing::ScopedPlatformRoot root;
    const std::wstring product = L"C:\\Program Files\\DravikWEB\\";
    std::filesystem::create_directories(root.UnixPath(product + L"Filter"));
    std::filesystem::copy_file(DW_AGENT_PROGRAM, root.UnixPath(product + L"dwagent.exe"));
    auto system = CreateDefaultAgentSystem();
    bool sessionOne = false;
    for (const auto& s : system->GetSessions()) sessionOne = sessionOne || (s.id == 1 && s.state == 0);
    ASSERT_TRUE(sessionOne);

    AgentWatchDog w(product + L"Filter\\", true, system);
    w.Start();
    auto agents = w.Agents();
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].sessionId, 1u);
    for (int i = 0; i < 30000 && system->FindProcessIdInSession(1, L"dwagent.exe") == 0; ++i) Sleep(1);
    EXPECT_NE(system->FindProcessIdInSession(1, L"dwagent.exe"), 0u);

    // The session ends: the agent leaves and is not started again.
    HANDLE endSession = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\dw_endsession_1");
    ASSERT_NE(endSession, nullptr);
    SetEvent(endSession);
    agents = WaitForAgents(w, [](const auto& a) { return a.empty(); });
    EXPECT_TRUE(agents.empty());
    EXPECT_EQ(system->FindProcessIdInSession(1, L"dwagent.exe"), 0u);
    w.ShutDown();
    CloseHandle(endSession);
}

}  // namespace
