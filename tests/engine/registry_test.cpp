// The process and connection tables: what an entry holds, which lookups add,
// the internet state's order, the state names, and the lock-held close of a
// process's last connection.
#include "EngineFixture.h"
#include "engine/EngineLog.h"

#include <brenhall/Exceptions.h>

#include <atomic>
#include <thread>

namespace {

using enginetest::LogLines;

class Registry : public enginetest::EngineMachine {};

TEST_F(Registry, AddProcessBuildsTheEntry) {
    const DWORD chrome = Stage(L"C:\\Apps\\Chrome.EXE");
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe", L"CORP\\bob");
    auto engine = MakeEngine();
    ASSERT_TRUE(engine->AddProcess(chrome));
    ASSERT_TRUE(engine->AddProcess(tool));

    ProcessEntry a, b;
    ASSERT_TRUE(engine->FindProcess(chrome, a));
    ASSERT_TRUE(engine->FindProcess(tool, b));
    EXPECT_EQ(a.pid, chrome);
    EXPECT_EQ(a.name, L"Chrome.EXE");
    EXPECT_EQ(a.path, L"C:\\Apps\\Chrome.EXE");
    EXPECT_EQ(a.user, L"anna");
    EXPECT_EQ(a.domain, L"CORP");
    EXPECT_FALSE(a.sid.empty());
    EXPECT_EQ(a.sessionId, 2u);
    EXPECT_TRUE(a.isWebBrowser);  // the list's name in any case
    EXPECT_FALSE(a.isBHProcess);
    EXPECT_FALSE(a.isSystemProcess);
    ASSERT_TRUE(a.settings);
    EXPECT_EQ(a.settings->roleId, "kids");
    EXPECT_EQ(b.sessionId, 3u);
    EXPECT_FALSE(b.isWebBrowser);
    ASSERT_TRUE(b.settings);
    EXPECT_EQ(b.settings->roleId, "");
    EXPECT_NE(a.settings, b.settings);

    const auto lines = LogLines::Take();
    EXPECT_TRUE(LogLines::Contains(
        lines, "[filter] AddProcess: Pid: " + std::to_string(chrome) +
                   ", Name: 'Chrome.EXE', File: 'C:\\Apps\\Chrome.EXE', SessionId: 2, DeviceId: , User: "
                   "'anna@CORP' UserSid: '" +
                   dwplatform::WideToUtf8(a.sid) +
                   "', IsWebBrowser: 1, IsBHProcess: 0, IsSystemProcess: 0, InetAccess: INET_CHECK"));
}

TEST_F(Registry, AddProcessFailsWithoutInformationOrSession) {
    const DWORD pid = Stage(L"C:\\Apps\\tool.exe");
    auto engine = MakeEngine();
    ProcessEntry entry;

    EXPECT_FALSE(engine->AddProcess(0x7FFFFFF0));
    EXPECT_TRUE(LogLines::Contains(LogLines::Take(),
                                   "AddProcess. GetProcessInfo Error! Pid: 2147483632, ErrorCode: "));

    // An unreadable session must not leave an entry of session 0xFFFFFFFF.
    dwplatform::testing::InjectFailure("ProcessIdToSessionId", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(engine->AddProcess(pid));
    EXPECT_FALSE(engine->FindProcess(pid, entry));
    EXPECT_FALSE(engine->GetOrAddProcess(0x7FFFFFF0, entry));
    EXPECT_FALSE(engine->FindProcess(0x7FFFFFF0, entry));
    EXPECT_TRUE(engine->ProcessIds().empty());
    EXPECT_TRUE(LogLines::Contains(LogLines::Take(), "AddProcess. ProcessIdToSessionId Error! Pid: " +
                                                         std::to_string(pid) + ", ErrorCode: 5"));
}

TEST_F(Registry, LookupsCopyOutAndNeverInsert) {
    const DWORD pid = Stage(L"C:\\Apps\\tool.exe");
    auto engine = MakeEngine();
    ProcessEntry entry;
    EXPECT_FALSE(engine->FindProcess(pid, entry));
    EXPECT_TRUE(engine->ProcessIds().empty());
    entry.pid = pid;
    EXPECT_FALSE(engine->StoreProcess(entry));  // not known: not written back
    EXPECT_TRUE(engine->ProcessIds().empty());

    ASSERT_TRUE(engine->GetOrAddProcess(pid, entry));
    const auto settings = entry.settings;
    // GetOrAddProcess of a known id copies it out: a changed copy stays a copy.
    entry.isBHProcess = true;
    ProcessEntry again;
    ASSERT_TRUE(engine->GetOrAddProcess(pid, again));
    EXPECT_FALSE(again.isBHProcess);
    EXPECT_EQ(again.settings, settings);  // copies share the settings object
    ASSERT_TRUE(engine->StoreProcess(entry));
    ASSERT_TRUE(engine->FindProcess(pid, again));
    EXPECT_TRUE(again.isBHProcess);

    // Adding a known process replaces it: new flags, and settings fetched again.
    ASSERT_TRUE(engine->AddProcess(pid));
    ASSERT_TRUE(engine->FindProcess(pid, again));
    EXPECT_FALSE(again.isBHProcess);

    engine->RemoveProcess(pid);
    EXPECT_FALSE(engine->StoreProcess(entry));
    engine->RemoveProcess(pid);
    const auto lines = LogLines::Take();
    EXPECT_TRUE(
        LogLines::Contains(lines, "[filter] RemoveProcess: Pid: " + std::to_string(pid) +
                                      ", Name: 'tool.exe', File: 'C:\\Apps\\tool.exe', User: 'anna@CORP'"));
    EXPECT_TRUE(
        LogLines::Contains(lines, "[filter] RemoveProcess: Pid: " + std::to_string(pid) + " is unknown!"));
}

TEST_F(Registry, InternetStateOrder) {
    auto engine = MakeEngine();
    brenhall::CriticalSectionLocker locker(&engine->Lock());
    auto settings = engine->Collections()->GetUserSettings(L"CORP", L"anna", 2);
    ASSERT_TRUE(settings->AppInetBlackList.AddPathRule("b", L"C:\\APPS\\CHAT.EXE"));
    ASSERT_TRUE(settings->AppInetWhiteList.AddPathRule("w", L"C:\\APPS\\MAIL.EXE"));
    struct Case {
        const char* name;
        const wchar_t* path;
        bool own, system;
        std::int32_t role, device;
        std::int32_t expected;
    } cases[] = {
        {"own process over a blocking per-app list", L"C:\\Apps\\chat.exe", true, false, 1, 1, 2},
        {"per-app black list over system", L"C:\\Apps\\chat.exe", false, true, 2, 2, 1},
        {"per-app white list over the role", L"C:\\Apps\\mail.exe", false, false, 1, 1, 2},
        {"system over the role", L"C:\\Apps\\other.exe", false, true, 1, 1, 2},
        {"role", L"C:\\Apps\\other.exe", false, false, 4, 1, 4},
        {"device when the role says 0", L"C:\\Apps\\other.exe", false, false, 0, 1, 1},
        {"device 0 is INET_CHECK", L"C:\\Apps\\other.exe", false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings->roleInetAccess = c.role;
        settings->deviceInetAccess = c.device;
        ProcessEntry entry;
        entry.path = c.path;
        entry.isBHProcess = c.own;
        entry.isSystemProcess = c.system;
        entry.settings = settings;
        EXPECT_EQ(entry.GetInetAccess(), c.expected);
    }
    // A record that never had settings is blocked, not dereferenced.
    ProcessEntry bare;
    EXPECT_EQ(bare.GetInetAccess(), inetstate::INET_BLOCK);
    bare.isBHProcess = true;
    EXPECT_EQ(bare.GetInetAccess(), inetstate::INET_ALLOW);
}

// An entry made by AddProcess matches its path upper-cased once; its state must be
// what matching the path afresh gives, for paths whose upper case is longer or
// differs beyond ASCII, and for a path changed on a copy stored back.
TEST_F(Registry, PerApplicationStateOfAddedEntriesAsMatchedAfresh) {
    const struct Case {
        const wchar_t* path;
        std::int32_t expected;
    } cases[] = {
        {L"C:\\Apps\\straße.exe", inetstate::INET_BLOCK},   // "ß" is "SS" in upper case
        {L"C:\\Apps\\ändern.exe", inetstate::INET_ALLOW},   // beyond ASCII
        {L"C:\\Apps\\STRASSE.exe", inetstate::INET_BLOCK},  // the same rule from another spelling
        {L"C:\\Apps\\other.exe", inetstate::INET_CHECK},
    };
    std::vector<DWORD> pids;
    for (const Case& c : cases) pids.push_back(Stage(c.path));
    auto engine = MakeEngine();
    brenhall::CriticalSectionLocker locker(&engine->Lock());
    auto settings = engine->Collections()->GetUserSettings(L"CORP", L"anna", 2);
    ASSERT_TRUE(settings->AppInetBlackList.AddPathRule("b", L"C:\\APPS\\STRASSE.EXE"));
    ASSERT_TRUE(settings->AppInetWhiteList.AddPathRule("w", L"C:\\APPS\\ÄNDERN.EXE"));
    settings->roleInetAccess = 0;
    settings->deviceInetAccess = 0;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        SCOPED_TRACE(dwplatform::WideToUtf8(cases[i].path));
        ASSERT_TRUE(engine->AddProcess(pids[i]));
        ProcessEntry entry;
        ASSERT_TRUE(engine->FindProcess(pids[i], entry));
        ASSERT_EQ(entry.settings, settings);
        EXPECT_EQ(entry.settings->CheckInetApp(entry.path).state, cases[i].expected == inetstate::INET_CHECK
                                                                       ? 0
                                                                       : cases[i].expected);
        EXPECT_EQ(entry.GetInetAccess(), cases[i].expected);
    }
    // A copy whose path changed is matched on its new path.
    ProcessEntry entry;
    ASSERT_TRUE(engine->FindProcess(pids[0], entry));
    entry.path = L"C:\\Apps\\other.exe";
    ASSERT_TRUE(engine->StoreProcess(entry));
    ASSERT_TRUE(engine->FindProcess(pids[0], entry));
    EXPECT_EQ(entry.GetInetAccess(), inetstate::INET_CHECK);
}

TEST(StateNames, Tables) {
    const std::pair<std::int32_t, const char*> inet[] = {
        {0, "INET_CHECK"},  {1, "INET_BLOCK"}, {2, "INET_ALLOW"}, {3, ""},
        {4, "INET_STRICT"}, {5, ""},           {-1, ""}};
    for (const auto& [state, name] : inet) EXPECT_EQ(inetstate::StateName(state), name) << state;
    const std::pair<std::int32_t, const char*> app[] = {{0, "APP_FILTER_STATE_NONE"},
                                                        {2, "APP_BLOCK_MODE"},
                                                        {3, "APP_ALLOW_IS_OUR_APP"},
                                                        {4, "APP_ALLOW_IS_RUN_BY_OUR_APP"},
                                                        {5, "APP_ALLOW_IS_SYSTEM_PROCESS"},
                                                        {12, "APP_BLOCK_BY_STRICT_DESKTOP"},
                                                        {13, "?"},
                                                        {-1, "?"}};
    for (const auto& [state, name] : app) EXPECT_EQ(appfilter::StateName(state), name) << state;
}

TEST_F(Registry, ConnectionsAreStoredBackOnlyWhileTheyExist) {
    const DWORD a = Stage(L"C:\\Apps\\a.exe");
    const DWORD b = Stage(L"C:\\Apps\\b.exe");
    auto engine = MakeEngine();
    ASSERT_TRUE(engine->AddProcess(a));
    ASSERT_TRUE(engine->AddProcess(b));

    ConnectionEntry fresh(a);
    EXPECT_EQ(fresh.urlVerdict.state, 1);
    EXPECT_EQ(fresh.contentVerdict.state, 1);
    EXPECT_EQ(fresh.searchInfo.engine, 0);
    engine->AddConnection(1, fresh);
    engine->AddConnection(2, ConnectionEntry(a));
    engine->AddConnection(3, ConnectionEntry(b));

    ConnectionEntry copy;
    ASSERT_TRUE(engine->FindConnection(1, copy));
    copy.fullUrl = "http://a.example/";
    ASSERT_TRUE(engine->StoreConnection(1, copy));
    ASSERT_TRUE(engine->FindConnection(1, copy));
    EXPECT_EQ(copy.fullUrl, "http://a.example/");
    EXPECT_FALSE(engine->FindConnection(9, copy));
    EXPECT_FALSE(engine->StoreConnection(9, copy));
    EXPECT_EQ(engine->ConnectionCount(), 3u);

    struct Step {
        std::int64_t id;
        bool known;
        DWORD owner;
        bool processRemoved;
    } steps[] = {
        {1, true, a, false},  // a keeps connection 2
        {1, false, 0, false},
        {3, true, b, true},
        {2, true, a, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.id);
        DWORD owner = 0;
        bool removed = true;
        EXPECT_EQ(engine->CloseConnection(s.id, &owner, &removed), s.known);
        EXPECT_EQ(owner, s.owner);
        EXPECT_EQ(removed, s.processRemoved);
        EXPECT_FALSE(engine->StoreConnection(s.id, copy));
    }
    EXPECT_TRUE(engine->ProcessIds().empty());
    EXPECT_EQ(engine->ConnectionCount(), 0u);
}

TEST_F(Registry, ConnectionOpenedWhileTheLastClosesKeepsItsProcess) {
    // The close and the count hold the lock together, so a connection that
    // arrives meanwhile either counts (process kept) or comes after the removal.
    const DWORD pid = Stage(L"C:\\Apps\\a.exe");
    auto engine = MakeEngine(false);
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(engine->AddProcess(pid));
        engine->AddConnection(1, ConnectionEntry(pid));
        std::atomic<bool> go{false};
        std::thread opener([&] {
            while (!go) std::this_thread::yield();
            brenhall::CriticalSectionLocker locker(&engine->Lock());
            ProcessEntry entry;
            if (engine->GetOrAddProcess(pid, entry)) engine->AddConnection(2, ConnectionEntry(pid));
        });
        go = true;
        engine->CloseConnection(1);
        opener.join();
        ProcessEntry entry;
        EXPECT_TRUE(engine->FindProcess(pid, entry)) << round;
        engine->CloseConnection(2);
    }
}

// The format check counts placeholders while compiling; these compile.
TEST(EngineLog, MatchingFormatsCompile) {
    el::Logger* log = el::Loggers::getLogger("filter");
    enginelog::Info(log, "no placeholders");
    enginelog::Info(log, "Pid: %v Name: %v", 1, "x");
    enginelog::Error(log, "100%% of %v", 3);
    SUCCEED();
}

}  // namespace
