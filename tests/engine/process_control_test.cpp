// Process-creation control over the recording component: the start of the
// component, the creation verdict with its exceptions, termination, and stop.
#include "EngineFixture.h"

#include <dwplatform/cbfs.h>
#include <dwplatform/sessions.h>

#include <chrono>
#include <thread>

namespace {

using dwplatform::cbfs::Recorder;
using enginetest::LogLines;

const std::wstring kAgent = enginetest::kInstallDir + L"dwagent.exe";
const std::wstring kDwMsg = enginetest::kInstallDir + L"DwMsg.exe";
const std::wstring kChrome = L"C:\\Apps\\Chrome\\chrome.exe";

std::vector<int> Methods(const dwplatform::cbfs::Record& record) {
    std::vector<int> methods;
    for (const auto& call : record.calls) methods.push_back(call.method);
    return methods;
}

int Count(const dwplatform::cbfs::Record& record, int method) {
    int n = 0;
    for (const auto& call : record.calls) n += call.method == method;
    return n;
}

class ProcessControl : public enginetest::EngineMachine {
protected:
    Recorder recorder;
};

TEST_F(ProcessControl, StartCallsTheComponentInOrder) {
    WriteAppPolicy("1");
    auto engine = MakeEngine();
    // An event right after the start finds the handlers bound.
    const DWORD game = Stage(L"C:\\Games\\game.exe");
    const auto answer = recorder.RaiseProcessCreation(static_cast<int>(game), 0);
    const auto record = recorder.Snapshot();
    ASSERT_EQ(Methods(record), (std::vector<int>{10013, 10007, 10021, 10002}));
    EXPECT_EQ(record.calls[0].texts, std::vector<std::wstring>{L"DvWeb"});
    EXPECT_EQ(record.calls[1].texts, std::vector<std::wstring>{L"EventsToFire=3"});
    EXPECT_EQ(record.calls[2].integers, std::vector<std::int64_t>{10000});
    EXPECT_EQ(record.calls[3].integers, (std::vector<std::int64_t>{-1, 1}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->resultCode, ERROR_ACCESS_DENIED);
    brenhall::CriticalSectionLocker locker(&engine->Lock());
    EXPECT_TRUE(engine->StartCalled());
    EXPECT_TRUE(engine->ProcessFilterStarted());
    const auto lines = LogLines::Take();
    EXPECT_TRUE(LogLines::Contains(lines, "[cbfs] Start"));
    EXPECT_TRUE(LogLines::Contains(lines, "[cbfs] Initialized: 1, err: 0"));
    EXPECT_TRUE(LogLines::Contains(lines, "[cbfs] Started"));
}

TEST_F(ProcessControl, NotRequiredAndSwitchedOff) {
    {
        auto engine = MakeEngine();  // no system list: not required
        EXPECT_TRUE(recorder.Snapshot().calls.empty());
        EXPECT_TRUE(LogLines::Contains(LogLines::Take(), "[cbfs] Start is not required"));
        brenhall::CriticalSectionLocker locker(&engine->Lock());
        EXPECT_FALSE(engine->StartCalled());
    }
    WriteAppPolicy("1");
    root.WriteFile(enginetest::kAppDir + L"\\no-cbfs", "");
    auto engine = MakeEngine();
    EXPECT_TRUE(recorder.Snapshot().calls.empty());
    const auto lines = LogLines::Take();
    EXPECT_TRUE(LogLines::Contains(lines, "[cbfs] Start"));
    EXPECT_TRUE(LogLines::Contains(lines, "[cbfs] CBFS disabled !"));
    brenhall::CriticalSectionLocker locker(&engine->Lock());
    EXPECT_TRUE(engine->StartCalled());
    EXPECT_FALSE(engine->ProcessFilterStarted());
}

TEST_F(ProcessControl, StartFailures) {
    WriteAppPolicy("1");
    struct Case {
        int failing;
        std::vector<int> methods;
        bool started;
        const char* line;
    } cases[] = {
        {10013, {10013}, false, "[cbfs] Initialized: 0, err: 87"},
        {10021, {10013, 10007, 10021}, false, "[cbfs] Start error: 87"},
        {10002,
         {10013, 10007, 10021, 10002},
         true,
         "[cbfs] Error while trying to add the filtering rule: 87"},
        {10007, {10013, 10007, 10021, 10002}, true, "[cbfs] Started"},  // its result is not asked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        Recorder fresh;
        fresh.SetResult(c.failing, ERROR_INVALID_PARAMETER);
        LogLines::Take();
        auto engine = MakeEngine();
        EXPECT_EQ(Methods(fresh.Snapshot()), c.methods);
        EXPECT_TRUE(LogLines::Contains(LogLines::Take(), c.line));
        {
            brenhall::CriticalSectionLocker locker(&engine->Lock());
            EXPECT_EQ(engine->ProcessFilterStarted(), c.started);
        }
        // A failed start is not tried again.
        engine->OnSignal(1);
        EXPECT_EQ(Count(fresh.Snapshot(), 10013), 1);
    }
}

TEST_F(ProcessControl, ConstructorAndSignalOneStartOnce) {
    WriteAppPolicy("1");
    // Signal 1 is already set when the listener opens, so it runs while the
    // constructor makes the same decision. Whichever comes first starts the
    // component; the other finds it started.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\dw_sigs_1");
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(SetEvent(event));
    auto engine = MakeEngine();
    std::vector<std::string> lines;
    auto has = [&](const char* text) { return LogLines::Contains(lines, text); };
    for (int i = 0; i < 800; ++i) {
        for (auto& line : LogLines::Take()) lines.push_back(std::move(line));
        if (has("[cbfs] Started") && has("SignalReceived. SignalNo: 1") &&
            (has("[cbfs] Start is not required or called") || has("[cbfs] Start is not required")))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(has("[cbfs] Started"));
    EXPECT_TRUE(has("SignalReceived. SignalNo: 1"));
    EXPECT_TRUE(has("[cbfs] Start is not required"));  // either text: the second decision
    EXPECT_EQ(Count(recorder.Snapshot(), 10021), 1);
    CloseHandle(event);
}

TEST_F(ProcessControl, SignalOneStartsWhenThePolicyNeedsIt) {
    auto engine = MakeEngine();
    EXPECT_EQ(Count(recorder.Snapshot(), 10021), 0);
    WriteAppPolicy("1");
    engine->OnSignal(1);
    EXPECT_EQ(Count(recorder.Snapshot(), 10021), 1);
    engine->OnSignal(1);
    EXPECT_EQ(Count(recorder.Snapshot(), 10021), 1);
}

TEST_F(ProcessControl, StopStopsOnlyWhatStarted) {
    {
        auto engine = MakeEngine();
        engine->Stop();
        // Nothing starts after a stop, whatever the policy says now.
        WriteAppPolicy("1");
        engine->OnSignal(1);
    }
    auto record = recorder.Snapshot();
    EXPECT_EQ(Count(record, 10021), 0);
    EXPECT_EQ(Count(record, 10022), 0);
    EXPECT_EQ(record.created, record.destroyed);

    {
        auto engine = MakeEngine();
        engine->Stop();
        EXPECT_TRUE(LogLines::Contains(LogLines::Take(), "[cbfs] Stopped"));
        EXPECT_FALSE(recorder.RaiseProcessCreation(1, 0));  // no events once stopped
        engine->Stop();
    }
    record = recorder.Snapshot();
    EXPECT_EQ(Count(record, 10022), 1);  // neither the second Stop nor the destructor again

    {
        auto engine = MakeEngine();  // the destructor alone stops it
    }
    record = recorder.Snapshot();
    EXPECT_EQ(Count(record, 10022), 2);
    EXPECT_EQ(record.created, record.destroyed);
}

// One start judged through the harness, with its log line.
struct Start {
    const char* name;
    std::wstring child;
    std::wstring childUser;
    std::wstring parent;  // empty: a parent that cannot be read
    bool refused;
    const char* state;
    const char* ruleId;
    std::wstring parentUser = {};  // empty: anna
};

class Verdicts : public ProcessControl {
protected:
    void SetUp() override {
        ProcessControl::SetUp();
        for (const std::wstring& own : {kAgent, kDwMsg}) Product(own, L"DravikWEB");
        Product(L"C:\\Users\\anna\\dwagent.exe", L"DravikWEB");
    }
    void Check(const Start& s, FilteringEngine& engine) {
        SCOPED_TRACE(s.name);
        const DWORD parent =
            s.parent.empty() ? 0x7FFFFFF0 : Stage(s.parent, s.parentUser.empty() ? L"CORP\\anna" : s.parentUser);
        const DWORD child = Stage(s.child, s.childUser.empty() ? L"CORP\\anna" : s.childUser);
        LogLines::Take();
        const auto answer = recorder.RaiseProcessCreation(static_cast<int>(child), static_cast<int>(parent));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->returnValue, 0);
        EXPECT_EQ(answer->resultCode, s.refused ? ERROR_ACCESS_DENIED : 0);
        const auto lines = LogLines::Take();
        const std::string line = std::string("[filter] ProcessCreation: ") + s.state +
                                 " : Pid: " + std::to_string(child) +
                                 " FileName: " + dwplatform::WideToUtf8(s.child) +
                                 " ParentFileName: " + dwplatform::WideToUtf8(s.parent) +
                                 ", AppAcces: 1, AppFilterId: " + s.ruleId;
        EXPECT_TRUE(LogLines::Contains(lines, line)) << line;
        if (s.parent.empty()) {
            EXPECT_TRUE(LogLines::Contains(
                lines, "ProcessCreation: error AddProcess Pid: " + std::to_string(parent)));
        }
        // A refused program's entry goes at once; an allowed one stays.
        ProcessEntry entry;
        EXPECT_EQ(engine.FindProcess(child, entry), !s.refused);
    }
};

TEST_F(Verdicts, ExceptionsAroundTheUsersPolicy) {
    WriteAppPolicy("1");  // everything outside the system list is refused (APP_BLOCK_MODE)
    auto engine = MakeEngine();
    const std::wstring explorer = L"C:\\Windows\\explorer.exe";
    const std::wstring service = ServiceAccount();
    ASSERT_FALSE(service.empty());
    const bool system = service == L"S-1-5-18";
    auto ownState = [system](bool own) {
        return own ? "APP_ALLOW_IS_OUR_APP" : system ? "APP_ALLOW_IS_SYSTEM_PROCESS" : "APP_BLOCK_MODE";
    };
    const Start starts[] = {
        {"refused by the policy", L"C:\\Games\\game.exe", L"", explorer, true, "APP_BLOCK_MODE", ""},
        {"system white list", L"C:\\Windows\\System32\\cmd.exe", L"", explorer, false,
         "APP_ALLOW_BY_SYSTEM_WHITE_LIST", "sys"},
        {"own program", kAgent, service, explorer, false, "APP_ALLOW_IS_OUR_APP", ""},
        {"started by an own program", L"C:\\Games\\game.exe", L"", kAgent, false,
         "APP_ALLOW_IS_RUN_BY_OUR_APP", "", service},
        // The product's files run by a user are that user's programs (a library
        // of theirs may be loaded into them).
        {"own program run by a user", kAgent, L"", explorer, true, "APP_BLOCK_MODE", ""},
        {"started by an own program a user runs", L"C:\\Games\\game.exe", L"", kAgent, true,
         "APP_BLOCK_MODE", ""},
        // Run as the service's account it is a system process when that account is SYSTEM.
        {"dwmsg by the agent a user runs", kDwMsg, service, kAgent, !system, ownState(false), ""},
        {"look-alike outside the install folder", L"C:\\Users\\anna\\dwagent.exe", L"", explorer, true,
         "APP_BLOCK_MODE", ""},
        {"started by a look-alike", L"C:\\Games\\game.exe", L"", L"C:\\Users\\anna\\dwagent.exe", true,
         "APP_BLOCK_MODE", ""},
        {"dwmsg by the agent", kDwMsg, service, kAgent, false, "APP_ALLOW_IS_OUR_APP", "", service},
        {"dwmsg of a user by the agent", kDwMsg, L"", kAgent, false, "APP_ALLOW_IS_RUN_BY_OUR_APP", "",
         service},
        {"dwmsg by another program", kDwMsg, service, explorer, !system, ownState(false), ""},
        {"dwmsg of a user by another program", kDwMsg, L"", explorer, true, "APP_BLOCK_MODE", ""},
        {"system process", L"C:\\Program Files\\Svc\\svc.exe", L"S-1-5-18", explorer, false,
         "APP_ALLOW_IS_SYSTEM_PROCESS", ""},
        {"avp as LocalSystem", L"C:\\Program Files\\AV\\avp.exe", L"S-1-5-18", explorer, true,
         "APP_BLOCK_MODE", ""},
        {"browser by itself", kChrome, L"", kChrome, false, "APP_ALLOW_IS_RUN_BY_OUR_APP",
         "browser launch own process"},
        {"browser by another program", kChrome, L"", explorer, true, "APP_BLOCK_MODE", ""},
        {"browser-named program by a browser", L"C:\\Users\\anna\\chrome.exe", L"", kChrome, true,
         "APP_BLOCK_MODE", ""},
        {"browser by a browser-named program", kChrome, L"", L"C:\\Users\\anna\\chrome.exe", true,
         "APP_BLOCK_MODE", ""},
        {"unreadable parent grants nothing", L"C:\\Games\\game.exe", L"", L"", true, "APP_BLOCK_MODE", ""},
        {"unreadable parent, allowed child", L"C:\\Windows\\System32\\cmd.exe", L"", L"", false,
         "APP_ALLOW_BY_SYSTEM_WHITE_LIST", "sys"},
    };
    for (const Start& s : starts) Check(s, *engine);
}

TEST_F(Verdicts, UnreadableChildPasses) {
    WriteAppPolicy("1");
    auto engine = MakeEngine();
    const auto answer = recorder.RaiseProcessCreation(0x7FFFFFF0, 4);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->resultCode, 0);
    EXPECT_TRUE(
        LogLines::Contains(LogLines::Take(), "[filter] ProcessCreation: error AddProcess Pid: 2147483632"));
}

TEST_F(Verdicts, ANewProgramInAKnownProcessIsJudgedAnew) {
    WriteAppPolicy("1");
    auto engine = MakeEngine();
    // The process was the agent (its entry says so), then ran another program in place.
    const DWORD pid = Stage(kAgent, ServiceAccount());
    ProcessEntry entry;
    ASSERT_TRUE(engine->GetOrAddProcess(pid, entry));
    ASSERT_TRUE(entry.isBHProcess);
    dwplatform::machine::RemoveProcess(pid);
    dwplatform::machine::AddProcess({pid, L"C:\\Games\\game.exe", L"CORP\\anna"});
    const DWORD explorer = Stage(L"C:\\Windows\\explorer.exe");
    const auto answer = recorder.RaiseProcessCreation(static_cast<int>(pid), static_cast<int>(explorer));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->resultCode, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(engine->FindProcess(pid, entry));
}

TEST_F(Verdicts, TerminationRemovesTheEntry) {
    WriteAppPolicy("1");
    auto engine = MakeEngine();
    const DWORD cmd = Stage(L"C:\\Windows\\System32\\cmd.exe");
    ASSERT_TRUE(recorder.RaiseProcessCreation(static_cast<int>(cmd), 0));
    ProcessEntry entry;
    ASSERT_TRUE(engine->FindProcess(cmd, entry));
    ASSERT_TRUE(recorder.RaiseProcessTermination(static_cast<int>(cmd)));
    EXPECT_FALSE(engine->FindProcess(cmd, entry));
    ASSERT_TRUE(recorder.RaiseProcessTermination(static_cast<int>(cmd)));
    const auto lines = LogLines::Take();
    EXPECT_TRUE(LogLines::Contains(lines, "[cbfs] ProcessTermination: Pid: " + std::to_string(cmd)));
    EXPECT_TRUE(LogLines::Contains(lines, "RemoveProcess: Pid: " + std::to_string(cmd) + " is unknown!"));
}

}  // namespace
