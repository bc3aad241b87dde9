// The service program: command line against the platform's service manager,
// the driver registration, the body run in-process, and a live service that
// reacts to controls sent from another process.
#include "service/BrowserAddons.h"
#include "service/DwFilterService.h"
#include "engine/FilteringEngine.h"
#include "service/Signaler.h"

#include <dwplatform/kernel.h>
#include <dwplatform/netfilter.h>
#include <dwplatform/paths.h>
#include <dwplatform/testing.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(none)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::wstring ModulePath() {
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

struct Registration {
    bool found = false;
    std::wstring displayName, binaryPath, group;
    DWORD startType = 0, errorControl = 0, serviceType = 0;
    std::wstring description;
    DWORD resetPeriod = 0;
    std::vector<std::pair<int, DWORD>> actions;
};

Registration Registered(const std::wstring& name) {
    Registration r;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return r;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service) {
        r.found = true;
        std::vector<BYTE> buf(8192);
        DWORD needed = 0;
        if (QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data()),
                                static_cast<DWORD>(buf.size()), &needed)) {
            auto* c = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
            r.displayName = c->lpDisplayName ? c->lpDisplayName : L"";
            r.binaryPath = c->lpBinaryPathName ? c->lpBinaryPathName : L"";
            r.group = c->lpLoadOrderGroup ? c->lpLoadOrderGroup : L"";
            r.startType = c->dwStartType;
            r.errorControl = c->dwErrorControl;
            r.serviceType = c->dwServiceType;
        }
        if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buf.data(),
                                 static_cast<DWORD>(buf.size()), &needed)) {
            auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
            r.description = d->lpDescription ? d->lpDescription : L"";
        }
        if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                                 static_cast<DWORD>(buf.size()), &needed)) {
            auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
            r.resetPeriod = f->dwResetPeriod;
            for (DWORD i = 0; i < f->cActions; ++i)
                r.actions.emplace_back(static_cast<int>(f->lpsaActions[i].Type), f->lpsaActions[i].Delay);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return r;
}

class ServiceTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root;
    ServiceTest() { dwplatform::netfilter::Reset(); }
    ~ServiceTest() override { dwplatform::netfilter::Reset(); }
};

TEST_F(ServiceTest, InstallRegistersTheServiceWithQuotedPathAndFailureActions) {
    struct Case {
        std::vector<std::wstring> words;
        std::wstring name, displayName, description, extra;
        DWORD startType;
    } cases[] = {
        {{L"install"}, L"dravik", L"DravikWEB", L"DravikWEB Service", L"", SERVICE_DEMAND_START},
        {{L"-install", L"auto", L"SCL:-x 1"},
         L"dravik",
         L"DravikWEB",
         L"DravikWEB Service",
         L" -x 1",
         SERVICE_AUTO_START},
        {{L"/INSTALL", L"SN:other", L"SDN:Other Name", L"SD:Other text"},
         L"other",
         L"Other Name",
         L"Other text",
         L"",
         SERVICE_DEMAND_START},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(DwFilterMain(c.words), 0u);
        Registration r = Registered(c.name);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.displayName, c.displayName);
        EXPECT_EQ(r.description, c.description);
        EXPECT_EQ(r.binaryPath, L"\"" + ModulePath() + L"\"" + c.extra);
        EXPECT_EQ(r.group, L"NetworkProvider");
        EXPECT_EQ(r.startType, c.startType);
        EXPECT_EQ(r.errorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
        EXPECT_EQ(r.serviceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(r.resetPeriod, 86400u);
        EXPECT_EQ(r.actions,
                  (std::vector<std::pair<int, DWORD>>{
                      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}}));
        EXPECT_TRUE(dwplatform::eventlog::SourceExists(L"DravikWEB"));
        EXPECT_EQ(dwplatform::netfilter::Snapshot().registerCalls.back(), "dvwebfilter");
        EXPECT_EQ(DwFilterMain({L"uninstall", L"SN:" + c.name}), 0u);
        EXPECT_FALSE(Registered(c.name).found);
        EXPECT_EQ(dwplatform::netfilter::Snapshot().unregisterCalls.back(), "dvwebfilter");
    }
}

TEST_F(ServiceTest, DriverRegistrationResultDecidesTheInstall) {
    struct Case {
        int status;
        DWORD exitCode;
        const char* message;
        bool silent;
    } cases[] = {
        {0, 0, "", false},
        {-1, 0, "", false},
        {-5, 0xFFFFFFFBu, "Driver install error: -5\n", false},
        {-5, 0xFFFFFFFBu, "", true},
        {3, 3, "Driver install error: 3\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        dwplatform::netfilter::SetRegisterDriverResult(c.status);
        std::vector<std::wstring> words{L"install"};
        if (c.silent) words.push_back(L"silent");
        ::testing::internal::CaptureStderr();
        DWORD exitCode = DwFilterMain(words);
        std::string shown = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(shown, c.message);
        // The service registration stays even when the driver's failed.
        EXPECT_TRUE(Registered(L"dravik").found);
        dwplatform::netfilter::SetRegisterDriverResult(std::nullopt);
        EXPECT_EQ(DwFilterMain({L"uninstall"}), 0u);
    }
}

TEST_F(ServiceTest, UninstallRemovesBrowserPoliciesEvenWhenTheBaseStepFails) {
    ASSERT_TRUE(InstallBrowsersPlugins());
    // Not installed: the base step fails, the driver stays registered.
    DWORD exitCode = DwFilterMain({L"uninstall", L"silent"});
    EXPECT_NE(exitCode, 0u);
    EXPECT_TRUE(dwplatform::netfilter::Snapshot().unregisterCalls.empty());
    for (const PolicyListEntry& e : BrowserPolicyEntries()) {
        SCOPED_TRACE(e.key);
        EXPECT_FALSE(RemovePolicyListValue(e.key, e.item));  // already gone
    }
    // Installed, but the driver cannot be unregistered.
    ASSERT_EQ(DwFilterMain({L"install"}), 0u);
    ASSERT_TRUE(InstallBrowsersPlugins());
    dwplatform::netfilter::SetUnregisterDriverResult(-3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(DwFilterMain({L"remove"}), 0xFFFFFFFDu);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Driver uninstall error: -3\n");
    EXPECT_FALSE(Registered(L"dravik").found);
    for (const PolicyListEntry& e : BrowserPolicyEntries())
        EXPECT_FALSE(RemovePolicyListValue(e.key, e.item));
}

TEST_F(ServiceTest, HelpDoesNothingAndSucceeds) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DwFilterMain({L"help"}), 0u);
    EXPECT_EQ(DwFilterMain({L"?"}), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(Registered(L"dravik").found);
}

// Agent system with one session list and nothing else.
class SessionsOnly : public AgentSystem {
public:
    std::vector<Session> sessions;
    std::vector<Session> GetSessions() override { return sessions; }
    DWORD FindProcessIdInSession(DWORD, const std::wstring&) override { return 0; }
    DWORD CreateProcessInSession(DWORD sessionId, const std::wstring&, const std::wstring&,
                                 PROCESS_INFORMATION&) override {
        std::lock_guard<std::mutex> lock(mutex);
        started.push_back(sessionId);
        changed.notify_all();
        return ERROR_ACCESS_DENIED;  // nothing to watch afterwards
    }
    HANDLE OpenProcess(DWORD) override { return nullptr; }
    int SessionState(DWORD) override { return 0; }
    int GetWindowsVersionCode() override { return 10; }
    std::uint64_t NowMs() override { return GetTickCount64(); }

    std::vector<DWORD> WaitForStarts(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return started.size() >= n; });
        return started;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DWORD> started;
};

struct SignalLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DWORD> numbers;
    std::vector<DWORD> WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return numbers.size() >= n; });
        return numbers;
    }
};

// The body run in-process on a thread, as the console run would.
class RunningService : public ServiceTest {
protected:
    std::shared_ptr<SessionsOnly> system = std::make_shared<SessionsOnly>();
    std::unique_ptr<DwFilterService> service;
    std::thread body;

    void StartBody() {
        service = std::make_unique<DwFilterService>(system);
        body = std::thread([this] { service->Run(0, nullptr); });
        for (int i = 0; i < 30000 && dwplatform::events::WaiterCount(service->StopEvent()) == 0; ++i)
            Sleep(1);
        ASSERT_GT(dwplatform::events::WaiterCount(service->StopEvent()), 0u);
    }
    void StopBody() {
        service->OnStop();
        body.join();
    }
};

TEST_F(RunningService, StartWritesTheEventsAndStopFreesTheFilter) {
    dwplatform::netfilter::SetInitResult(-4);  // the driver does not start: the service runs on
    StartBody();
    auto entries = dwplatform::eventlog::ReadEntries(L"DravikWEB");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(entries[0].eventId, DwFilterService::kEventStarted);
    ASSERT_EQ(entries[0].strings.size(), 1u);
    EXPECT_EQ(entries[0].strings[0].rfind(L"starting at: ", 0), 0u);
    EXPECT_EQ(entries[1].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(entries[1].eventId, DwFilterService::kEventStartFailed);
    ASSERT_EQ(entries[1].strings.size(), 1u);
    EXPECT_EQ(entries[1].strings[0].rfind(L"nf_init error: ", 0), 0u);
    // Browser policies were installed at start.
    for (const PolicyListEntry& e : BrowserPolicyEntries()) EXPECT_TRUE(AddPolicyListValue(e.key, e.item));
    StopBody();
    auto record = dwplatform::netfilter::Snapshot();
    EXPECT_EQ(record.pfInitCalls, 1);
    EXPECT_EQ(record.nfFreeCalls, 0);  // never initialised: nothing freed
    EXPECT_EQ(record.pfFreeCalls, 0);
    EXPECT_EQ(service->WatchDog(), nullptr);
    EXPECT_EQ(service->GetNetFilter(), nullptr);
}

// The program data and the log become the service's own at its start, the
// files already there too; nothing else changes and no link is followed.
TEST_F(RunningService, TheStartNarrowsTheProgramDataAndTheLogToTheService) {
    dwplatform::netfilter::SetInitResult(-4);
    const std::string data = root.WriteFile(L"C:\\ProgramData\\DravikWEB\\Agent\\DB\\10.dat", "policy");
    const std::string update = root.WriteFile(L"C:\\ProgramData\\DravikWEB\\Agent\\s.db.~upd", "u");
    const std::string other = root.WriteFile(L"C:\\ProgramData\\Other\\keep.txt", "k");
    const std::string outside = root.WriteFile(L"C:\\outside.txt", "o");
    fs::create_symlink(outside, fs::path(data).parent_path() / "link");
    for (const std::string& f : {data, update, other, outside}) ::chmod(f.c_str(), 0644);
    service = std::make_unique<DwFilterService>(system);
    const std::string logUnix = dwplatform::WindowsPathToUnix(service->AppDir() + L"filter.log");
    ASSERT_FALSE(logUnix.empty());
    const bool logExisted = fs::exists(logUnix);
    if (!logExisted) std::ofstream(logUnix) << "";
    ::chmod(logUnix.c_str(), 0644);
    service.reset();
    StartBody();
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const fs::path product = fs::path(data).parent_path().parent_path().parent_path();
    EXPECT_EQ(mode(product.string()), 0700u);
    EXPECT_EQ(mode(fs::path(data).parent_path().string()), 0700u);
    EXPECT_EQ(mode(data), 0600u);
    EXPECT_EQ(mode(update), 0600u);
    EXPECT_EQ(mode(logUnix), 0600u);
    EXPECT_EQ(mode(other), 0644u);
    EXPECT_EQ(mode(outside), 0644u);  // reached only through a link
    StopBody();
    if (!logExisted) fs::remove(logUnix);
}

TEST_F(RunningService, StopBeforeTheBodyRunsIsNotLost) {
    service = std::make_unique<DwFilterService>(system);
    service->OnShutdown();
    service->Run(0, nullptr);  // returns: the early request was kept
    EXPECT_EQ(service->GetNetFilter(), nullptr);
}

TEST_F(RunningService, SessionAndPowerEventsFeedTheWatchdogAndRaiseSignals) {
    system->sessions = {};
    StartBody();
    SignalLog log;
    Signaler listener(
        "Global\\dw_sigs_",
        [&](DWORD n) {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.numbers.push_back(n);
            log.changed.notify_all();
        },
        7);
    ASSERT_TRUE(listener.Open());
    HANDLE sig = OpenEventA(SYNCHRONIZE, FALSE, "Global\\dw_sigs_0");
    auto waitForListeners = [&] {
        for (int i = 0; i < 30000 && dwplatform::events::WaiterCount(sig) < 2; ++i) Sleep(1);
    };

    struct Case {
        DWORD eventType, sessionId;
        bool adds;
    } sessions[] = {{WTS_CONSOLE_CONNECT, 2, true},
                    {WTS_SESSION_LOCK, 3, false},
                    {WTS_REMOTE_CONNECT, 4, true},
                    {WTS_SESSION_LOGOFF, 5, false},
                    {WTS_SESSION_LOGON, 6, true}};
    std::vector<DWORD> expectStarts, expectSignals;
    for (const Case& c : sessions) {
        waitForListeners();
        WTSSESSION_NOTIFICATION n{sizeof n, c.sessionId};
        service->OnSessionChange(c.eventType, &n);
        if (c.adds) expectStarts.push_back(c.sessionId);
        expectSignals.push_back(3);
        EXPECT_EQ(log.WaitFor(expectSignals.size()), expectSignals);
    }
    service->OnSessionChange(WTS_SESSION_LOGON, nullptr);  // nothing at all
    EXPECT_EQ(system->WaitForStarts(expectStarts.size()), expectStarts);

    // A resume without a suspend offers the sessions and raises nothing; after
    // a suspend the two resume events offer them twice and raise 5 once.
    system->sessions = {{7, 0}, {8, 1}, {9, 4}};
    EXPECT_EQ(service->OnPowerEvent(PBT_APMRESUMEAUTOMATIC, nullptr), 0u);
    expectStarts.insert(expectStarts.end(), {7, 8});
    EXPECT_EQ(system->WaitForStarts(expectStarts.size()), expectStarts);
    EXPECT_EQ(service->OnPowerEvent(PBT_APMSUSPEND, nullptr), 0u);
    waitForListeners();
    EXPECT_EQ(service->OnPowerEvent(PBT_APMRESUMEAUTOMATIC, nullptr), 0u);
    waitForListeners();
    EXPECT_EQ(service->OnPowerEvent(PBT_APMRESUMESUSPEND, nullptr), 0u);
    expectSignals.push_back(5);
    expectStarts.insert(expectStarts.end(), {7, 8, 7, 8});
    EXPECT_EQ(system->WaitForStarts(expectStarts.size()), expectStarts);
    // The listener has handled the 5 (and left that wait) before we count it as
    // waiting again: a pulse releases only the threads waiting at that moment.
    EXPECT_EQ(log.WaitFor(expectSignals.size()), expectSignals);
    // The stop pulses 0: had a second 5 come, it would stand before it.
    waitForListeners();
    StopBody();
    expectSignals.push_back(0);
    EXPECT_EQ(log.WaitFor(expectSignals.size()), expectSignals);
    listener.Close();
    CloseHandle(sig);
}

// The program installed on the simulated machine and driven from other processes.
class LiveService : public ServiceTest {
protected:
    std::wstring programFolder = L"C:\\Program Files\\DravikWEB\\Filter\\";
    std::string program;

    LiveService() {
        fs::create_directories(root.UnixPath(programFolder));
        program = root.UnixPath(programFolder + L"DwFilter");
        fs::copy_file(DW_FILTER_PROGRAM, program);
        root.WriteFile(programFolder + L"verbose-dwfilter.cfg",
                       "* GLOBAL:\n   FORMAT = \"%logger %msg\"\n   FILENAME = \"{APP_DIR}filter.log\"\n"
                       "   TO_FILE = true\n   TO_STANDARD_OUTPUT = false\n");
    }
    int Run(const std::string& args) {
        const int status = std::system(("\"" + program + "\" " + args).c_str());
        // A service that did not come up says why in its output file only.
        if (status != 0 && args == "start")
            ADD_FAILURE() << "the service's output:\n"
                          << ReadText(root.Root() / "services" / "dravik.out");
        return status;
    }
    int Control(const std::string& args) {
        return std::system((std::string(DW_DWCTL) + " control dravik " + args + " > /dev/null").c_str());
    }
    std::string Log() { return root.ReadFile(programFolder + L"filter.log").value_or(""); }
    DWORD State() {
        for (const auto& s : dwplatform::services::List())
            if (s.name == L"dravik") return s.state;
        return 0;
    }
    void WaitForState(DWORD state) {
        for (int i = 0; i < 30000 && State() != state; ++i) Sleep(1);
        ASSERT_EQ(State(), state);
    }
};

TEST_F(LiveService, StartsReactsToControlsFromOtherProcessesAndStops) {
    ASSERT_EQ(Run("install"), 0);
    ASSERT_EQ(Run("start"), 0);
    WaitForState(SERVICE_RUNNING);
    EXPECT_EQ(Control("session 7 1"), 0);
    EXPECT_EQ(Control("session 5 0"), 0);
    EXPECT_EQ(Control("power 4"), 0);
    EXPECT_EQ(Control("power 7"), 0);
    ASSERT_EQ(Run("stop"), 0);
    WaitForState(SERVICE_STOPPED);

    std::string log = Log();
    for (const char* line :
         {"service OnSessionChange: eventType: 7, sessionId: 1",
          "service OnSessionChange: eventType: 5, sessionId: 0", "agentwatchdog AddSession: SessionId: 0",
          "service OnPowerEvent: eventType: 4", "service OnPowerEvent: eventType: 7", "service OnStop",
          "agentwatchdog ->ShutDown", "netfilter ->Done", "service done"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(log.find(line), std::string::npos);
    }
    auto entries = dwplatform::eventlog::ReadEntries(L"DravikWEB");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].eventId, DwFilterService::kEventStarted);
    std::wstring text = dwplatform::eventlog::FormatMessageText(entries[0]);
    EXPECT_EQ(text.rfind(L"\"starting at: ", 0), 0u);
    EXPECT_NE(text.find(L"\" started successfully."), std::wstring::npos);
    ASSERT_EQ(Run("uninstall"), 0);
}

TEST_F(LiveService, ConsoleRunStopsOnCtrlC) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "console", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 30000 && Log().find("service running") == std::string::npos; ++i) Sleep(1);
    ASSERT_NE(Log().find("service running"), std::string::npos);
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = Log();
    EXPECT_NE(log.find("service ProcessShellCommand: 7"), std::string::npos);
    EXPECT_NE(log.find("service OnStop"), std::string::npos);
    EXPECT_NE(log.find("service done"), std::string::npos);
}

TEST_F(LiveService, ShutdownStopsWithoutStopPending) {
    ASSERT_EQ(Run("install"), 0);
    ASSERT_EQ(Run("start"), 0);
    WaitForState(SERVICE_RUNNING);
    EXPECT_EQ(Control("shutdown"), 0);
    WaitForState(SERVICE_STOPPED);
    std::string log = Log();
    EXPECT_NE(log.find("service OnShutdown"), std::string::npos);
    EXPECT_EQ(log.find("service OnStop"), std::string::npos);
    EXPECT_NE(log.find("service done"), std::string::npos);
    ASSERT_EQ(Run("uninstall"), 0);
}

}  // namespace
