// The NT-service framework: its command line, what install and uninstall
// register, and a real service started through the service control manager
// that receives controls from other processes and writes the event log.
#include <NTService.h>

#include <dwplatform/kernel.h>
#include <dwplatform/paths.h>
#include <dwplatform/sessions.h>
#include <dwplatform/testing.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr DWORD kBound = 30000;

struct Ran {
    int code = -1;
    std::string output;
};

// Runs a program to its end with standard output and error in one text.
Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& outputFile) {
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Ran ran;
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(outputFile);
    ran.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ran;
}

std::string Utf8(const std::wstring& text) {
    return dwplatform::WideToUtf8(text);
}

// --- command line -------------------------------------------------------------------

TEST(CommandLineInfo, WordsAndOptions) {
    struct Case {
        std::vector<std::wstring> words;
        int action;
        DWORD timeout;
        bool silent, autoStart, logonRight;
        std::wstring name, display, description, commandLine, user;
    } cases[] = {
        {{}, 0, 5000, false, false, false},
        {{L"install"}, 5, 5000, false, false, false},
        {{L"INSTALL", L"auto", L"silent"}, 5, 5000, true, true, false},
        {{L"/uninstall"}, 6, 5000, false, false, false},
        {{L"-Remove"}, 6, 5000, false, false, false},
        {{L"start", L"T:12000"}, 1, 12000, false, false, false},
        {{L"pause"}, 2, 5000, false, false, false},
        {{L"Continue"}, 3, 5000, false, false, false},
        {{L"stop"}, 4, 5000, false, false, false},
        {{L"console"}, 7, 5000, false, false, false},
        {{L"app"}, 7, 5000, false, false, false},
        {{L"Application"}, 7, 5000, false, false, false},
        {{L"debug"}, 7, 5000, false, false, false},
        {{L"help"}, 8, 5000, false, false, false},
        {{L"?"}, 8, 5000, false, false, false},
        // The first action word decides; options count wherever they stand.
        {{L"stop", L"start", L"install"}, 4, 5000, false, false, false},
        {{L"silent", L"console", L"install"}, 7, 5000, true, false, false},
        {{L"install", L"EnableServiceLogonRight", L"U:.\\svc"},
         5,
         5000,
         false,
         false,
         true,
         L"",
         L"",
         L"",
         L"",
         L".\\svc"},
        {{L"install", L"SN:other", L"sdn:Other Name", L"SD:Other text", L"SCL:-x 1"},
         5,
         5000,
         false,
         false,
         false,
         L"other",
         L"Other Name",
         L"Other text",
         L"-x 1"},
        // Not words of the framework: ignored.
        {{L"installed", L"T:abc", L"startx"}, 0, 5000, false, false, false},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& w : c.words) trace += Utf8(w) + " ";
        SCOPED_TRACE(trace);
        CNTServiceCommandLineInfo info;
        for (size_t i = 0; i < c.words.size(); ++i)
            info.ParseParam(c.words[i].c_str(), FALSE, i + 1 == c.words.size());
        EXPECT_EQ(c.action, info.m_nShellCommand);
        EXPECT_EQ(c.timeout, info.m_dwTimeout);
        EXPECT_EQ(c.silent, info.m_bSilent != FALSE);
        EXPECT_EQ(c.autoStart, info.m_bAutoStart != FALSE);
        EXPECT_EQ(c.logonRight, info.m_bEnableServiceLogonRight != FALSE);
        EXPECT_EQ(c.name, info.m_sServiceName);
        EXPECT_EQ(c.display, info.m_sServiceDisplayName);
        EXPECT_EQ(c.description, info.m_sServiceDescription);
        EXPECT_EQ(c.commandLine, info.m_sServiceCommandLine);
        EXPECT_EQ(c.user, info.m_sUserName);
    }
}

// --- install and uninstall ------------------------------------------------------------

class QuietService : public CNTService {
public:
    QuietService()
        : CNTService(L"dwquiet", L"Dw Quiet", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN,
                     L"Quiet service") {}
    void Run(DWORD, LPWSTR*) override {}
    std::vector<std::wstring> shown;

protected:
    void DisplayMessage(const std::wstring& text) override { shown.push_back(text); }
};

struct Registration {
    std::wstring binaryPath, displayName, group, account, description;
    DWORD type = 0, start = 0, errorControl = 0;
};

bool ReadRegistration(const std::wstring& name, Registration& r) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG) : nullptr;
    bool ok = false;
    if (service) {
        DWORD needed = 0;
        QueryServiceConfigW(service, nullptr, 0, &needed);
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        std::vector<std::uint64_t> buffer(needed / 8 + 1);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        ok = QueryServiceConfigW(service, config, needed, &needed);
        if (ok) {
            r.binaryPath = config->lpBinaryPathName;
            r.displayName = config->lpDisplayName;
            r.group = config->lpLoadOrderGroup;
            r.account = config->lpServiceStartName;
            r.type = config->dwServiceType;
            r.start = config->dwStartType;
            r.errorControl = config->dwErrorControl;
        }
        QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
        std::vector<std::uint64_t> text(needed / 8 + 1);
        auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(text.data());
        if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<LPBYTE>(text.data()),
                                 needed, &needed) &&
            description->lpDescription)
            r.description = description->lpDescription;
        CloseServiceHandle(service);
    }
    if (manager) CloseServiceHandle(manager);
    return ok;
}

// Every file under the root, searched for a text.
bool RootHolds(const fs::path& root, const std::string& text) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(Install, RegistersTheServiceAndItsEventSourceAndUninstallRemovesThem) {
    struct Case {
        const char* what;
        std::vector<std::wstring> words;
        std::wstring group;
        std::wstring name, binaryPath, displayName, description, account;
        DWORD start;
    } cases[] = {
        {"defaults: the path is quoted",
         {L"install"},
         L"",
         L"dwquiet",
         L"\"C:\\Program Files\\Dw Quiet\\quiet.exe\"",
         L"Dw Quiet",
         L"Quiet service",
         L"LocalSystem",
         SERVICE_DEMAND_START},
        {"names, arguments after the quoted path, automatic start",
         {L"install", L"auto", L"SN:dwother", L"SDN:Dw Other", L"SD:Other service", L"SCL:-x \"a b\""},
         L"NetworkProvider",
         L"dwother",
         L"\"C:\\Program Files\\Dw Quiet\\quiet.exe\" -x \"a b\"",
         L"Dw Other",
         L"Other service",
         L"LocalSystem",
         SERVICE_AUTO_START},
        {"an account",
         {L"install", L"U:.\\svcuser", L"P:pa55-secret-word"},
         L"",
         L"dwquiet",
         L"\"C:\\Program Files\\Dw Quiet\\quiet.exe\"",
         L"Dw Quiet",
         L"Quiet service",
         L".\\svcuser",
         SERVICE_DEMAND_START},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dwplatform::testing::ScopedPlatformRoot root;
        QuietService service;
        service.AllowCommandLineNames(true, true, true, true);
        service.SetBinaryPathName(L"C:\\Program Files\\Dw Quiet\\quiet.exe");
        if (!c.group.empty()) service.SetLoadOrderGroup(c.group);
        CNTServiceCommandLineInfo info;
        service.ParseCommandLine(info, c.words);
        ASSERT_EQ(0u, service.ProcessShellCommand(info));

        Registration r;
        ASSERT_TRUE(ReadRegistration(c.name, r));
        EXPECT_EQ(c.binaryPath, r.binaryPath);
        EXPECT_EQ(c.displayName, r.displayName);
        EXPECT_EQ(c.description, r.description);
        EXPECT_EQ(c.group, r.group);
        EXPECT_EQ(c.account, r.account);
        EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), r.type);
        EXPECT_EQ(c.start, r.start);
        EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_IGNORE), r.errorControl);
        auto messages = dwplatform::eventlog::SourceMessages(c.name);
        ASSERT_TRUE(messages.has_value()) << "event source registered under the service name";
        EXPECT_EQ(L"\"%1\" started successfully.", (*messages)[0x40000001]);
        EXPECT_EQ(L"Failed to start the service, Error: %1.", (*messages)[0xC000000A]);
        EXPECT_FALSE(RootHolds(root.Root(), "pa55-secret-word")) << "the password is never stored";

        // A second install fails with the manager's error; the message never shows the password.
        CNTServiceCommandLineInfo again;
        service.ParseCommandLine(again, c.words);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_EXISTS), service.ProcessShellCommand(again));
        ASSERT_EQ(1u, service.shown.size());
        EXPECT_EQ(std::wstring::npos, service.shown[0].find(L"pa55-secret-word"));

        CNTServiceCommandLineInfo remove;
        service.ParseCommandLine(remove, {L"uninstall"});
        EXPECT_EQ(0u, service.ProcessShellCommand(remove));
        EXPECT_FALSE(ReadRegistration(c.name, r));
        EXPECT_FALSE(dwplatform::eventlog::SourceExists(c.name));
    }
}

TEST(Install, SilentSuppressesTheFailureMessage) {
    dwplatform::testing::ScopedPlatformRoot root;
    QuietService service;
    CNTServiceCommandLineInfo info;
    service.ParseCommandLine(info, {L"uninstall", L"silent"});
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), service.ProcessShellCommand(info));
    EXPECT_TRUE(service.shown.empty());
    CNTServiceCommandLineInfo loud;
    service.ParseCommandLine(loud, {L"stop"});
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), service.ProcessShellCommand(loud));
    EXPECT_EQ(1u, service.shown.size());
}

// --- account rights ---------------------------------------------------------------

LSA_UNICODE_STRING Lsa(std::wstring& text) {
    return {static_cast<USHORT>(text.size() * sizeof(wchar_t)),
            static_cast<USHORT>(text.size() * sizeof(wchar_t)), text.data()};
}

// The rights the authority holds for an account, as another program would ask.
std::vector<std::wstring> RightsOf(std::wstring account) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    std::vector<std::wstring> out;
    if (LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, &policy) != STATUS_SUCCESS) return out;
    LSA_UNICODE_STRING name = Lsa(account);
    PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
    PLSA_TRANSLATED_SID2 sids = nullptr;
    if (LsaLookupNames2(policy, 0, 1, &name, &domains, &sids) == STATUS_SUCCESS) {
        PLSA_UNICODE_STRING rights = nullptr;
        ULONG count = 0;
        if (LsaEnumerateAccountRights(policy, sids[0].Sid, &rights, &count) == STATUS_SUCCESS)
            for (ULONG i = 0; i < count; ++i)
                out.emplace_back(rights[i].Buffer, rights[i].Length / sizeof(wchar_t));
        LsaFreeMemory(rights);
    }
    LsaFreeMemory(domains);
    LsaFreeMemory(sids);
    LsaClose(policy);
    return out;
}

TEST(LogonRight, InstallGrantsTheServiceLogonRightToTheAccount) {
    {
        dwplatform::testing::ScopedPlatformRoot root;
        dwplatform::machine::AddAccount(dwplatform::machine::Domain(), L"svcuser");
        dwplatform::machine::AddAccount(dwplatform::machine::Domain(), L"other");
        QuietService service;
        CNTServiceCommandLineInfo info;
        service.ParseCommandLine(info, {L"install", L"EnableServiceLogonRight", L"U:.\\svcuser", L"P:pw"});
        ASSERT_EQ(0u, service.ProcessShellCommand(info));
        EXPECT_EQ(std::vector<std::wstring>{L"SeServiceLogonRight"}, RightsOf(L"svcuser"));
        EXPECT_EQ(std::vector<std::wstring>{L"SeServiceLogonRight"},
                  RightsOf(dwplatform::machine::Domain() + L"\\svcuser"));
        EXPECT_TRUE(RightsOf(L"other").empty());
        EXPECT_TRUE(RootHolds(root.Root(), "SeServiceLogonRight")) << "recorded under the root";
    }
    // Without the word no right is granted.
    dwplatform::testing::ScopedPlatformRoot root;
    dwplatform::machine::AddAccount(dwplatform::machine::Domain(), L"svcuser");
    QuietService service;
    CNTServiceCommandLineInfo info;
    service.ParseCommandLine(info, {L"install", L"U:.\\svcuser", L"P:pw"});
    ASSERT_EQ(0u, service.ProcessShellCommand(info));
    EXPECT_TRUE(RightsOf(L"svcuser").empty());
}

TEST(LogonRight, AFailedGrantFailsTheInstallWithItsError) {
    struct Case {
        const char* what;
        const char* injected;  // a call made to fail with access denied; null: none
        std::wstring account;
        DWORD error;
        std::wstring message;
    } cases[] = {
        {"unknown account", nullptr, L".\\nosuchuser", ERROR_NONE_MAPPED,
         L"Failed to look up the service account"},
        {"policy not opened", "LsaOpenPolicy", L".\\svcuser", ERROR_ACCESS_DENIED,
         L"Failed to open the local security policy"},
        {"name lookup refused", "LsaLookupNames2", L".\\svcuser", ERROR_ACCESS_DENIED,
         L"Failed to look up the service account"},
        {"right refused", "LsaAddAccountRights", L".\\svcuser", ERROR_ACCESS_DENIED,
         L"Failed to grant the service logon right"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dwplatform::testing::ScopedPlatformRoot root;
        dwplatform::machine::AddAccount(dwplatform::machine::Domain(), L"svcuser");
        if (c.injected) dwplatform::testing::InjectFailure(c.injected, ERROR_ACCESS_DENIED);
        QuietService service;
        CNTServiceCommandLineInfo info;
        service.ParseCommandLine(info, {L"install", L"EnableServiceLogonRight", L"U:" + c.account, L"P:pw"});
        EXPECT_EQ(c.error, service.ProcessShellCommand(info));
        ASSERT_EQ(1u, service.shown.size());
        EXPECT_NE(std::wstring::npos, service.shown[0].find(c.message)) << Utf8(service.shown[0]);
        EXPECT_TRUE(RightsOf(L"svcuser").empty());
    }
}

TEST(LogonRight, AuthorityCallsCheckHandlesNamesAndRights) {
    dwplatform::testing::ScopedPlatformRoot root;
    const std::wstring sid = dwplatform::machine::AddAccount(dwplatform::machine::Domain(), L"svcuser");
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE lookup = nullptr, admin = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, &lookup));
    ASSERT_EQ(STATUS_SUCCESS,
              LsaOpenPolicy(nullptr, &attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, &admin));

    // Names: mapped, partly mapped, none mapped.
    std::wstring known = L"svcuser", system = L"NT AUTHORITY\\SYSTEM", unknown = L"nosuchuser";
    LSA_UNICODE_STRING names[] = {Lsa(known), Lsa(system), Lsa(unknown)};
    PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
    PLSA_TRANSLATED_SID2 sids = nullptr;
    EXPECT_EQ(static_cast<NTSTATUS>(0x00000107L), LsaLookupNames2(lookup, 0, 3, names, &domains, &sids));
    ASSERT_NE(nullptr, sids);
    ASSERT_NE(nullptr, domains);
    auto text = [](PSID s) {
        LPWSTR out = nullptr;
        std::wstring t;
        if (s && ConvertSidToStringSidW(s, &out)) t = out;
        if (out) LocalFree(out);
        return t;
    };
    EXPECT_EQ(sid, text(sids[0].Sid));
    EXPECT_EQ(SidTypeUser, sids[0].Use);
    EXPECT_EQ(L"S-1-5-18", text(sids[1].Sid));
    EXPECT_EQ(nullptr, sids[2].Sid);
    EXPECT_EQ(SidTypeUnknown, sids[2].Use);
    EXPECT_EQ(-1, sids[2].DomainIndex);
    ASSERT_EQ(2u, domains->Entries);
    EXPECT_EQ(dwplatform::machine::Domain(),
              std::wstring(domains->Domains[sids[0].DomainIndex].Name.Buffer,
                           domains->Domains[sids[0].DomainIndex].Name.Length / sizeof(wchar_t)));
    EXPECT_EQ(sid.substr(0, sid.rfind(L'-')), text(domains->Domains[sids[0].DomainIndex].Sid));
    PSID account = sids[0].Sid;

    std::wstring logon = L"SeServiceLogonRight", made = L"SeMadeUpRight";
    LSA_UNICODE_STRING right = Lsa(logon), bad = Lsa(made);
    // A handle opened for lookups only cannot grant; an unknown right is refused.
    EXPECT_EQ(STATUS_ACCESS_DENIED, LsaAddAccountRights(lookup, account, &right, 1));
    EXPECT_EQ(STATUS_NO_SUCH_PRIVILEGE, LsaAddAccountRights(admin, account, &bad, 1));
    PLSA_UNICODE_STRING held = nullptr;
    ULONG count = 0;
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, LsaEnumerateAccountRights(lookup, account, &held, &count));
    // Granting twice holds the right once.
    EXPECT_EQ(STATUS_SUCCESS, LsaAddAccountRights(admin, account, &right, 1));
    EXPECT_EQ(STATUS_SUCCESS, LsaAddAccountRights(admin, account, &right, 1));
    ASSERT_EQ(STATUS_SUCCESS, LsaEnumerateAccountRights(lookup, account, &held, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(logon, std::wstring(held[0].Buffer, held[0].Length / sizeof(wchar_t)));
    LsaFreeMemory(held);
    LsaFreeMemory(domains);
    LsaFreeMemory(sids);

    EXPECT_EQ(STATUS_SUCCESS, LsaClose(lookup));
    EXPECT_EQ(STATUS_SUCCESS, LsaClose(admin));
    EXPECT_EQ(STATUS_INVALID_HANDLE, LsaClose(admin));
    EXPECT_EQ(ERROR_NONE_MAPPED, LsaNtStatusToWinError(STATUS_NONE_MAPPED));
    EXPECT_EQ(static_cast<ULONG>(ERROR_ACCESS_DENIED), LsaNtStatusToWinError(STATUS_ACCESS_DENIED));
}

TEST(ServiceManager, FailureActionsRoundTrip) {
    dwplatform::testing::ScopedPlatformRoot root;
    SC_HANDLE manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, manager);
    SC_HANDLE service = CreateServiceW(manager, L"dwfa", L"Dw FA", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                       L"\"C:\\x.exe\"", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, service);
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}};
    SERVICE_FAILURE_ACTIONSW fa{86400, nullptr, nullptr, 3, actions};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &fa));
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    std::vector<std::uint64_t> buffer(needed / 8 + 1);
    ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS,
                                     reinterpret_cast<LPBYTE>(buffer.data()), needed, &needed));
    auto* back = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    EXPECT_EQ(86400u, back->dwResetPeriod);
    EXPECT_EQ(nullptr, back->lpRebootMsg);
    EXPECT_EQ(nullptr, back->lpCommand);
    ASSERT_EQ(3u, back->cActions);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(actions[i].Type, back->lpsaActions[i].Type);
        EXPECT_EQ(actions[i].Delay, back->lpsaActions[i].Delay);
    }
    // Errors of the manager itself.
    EXPECT_EQ(nullptr, CreateServiceW(manager, L"DWFA", L"x", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, L"x", nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_EXISTS), GetLastError()) << "names compare without case";
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), GetLastError());
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_SESSIONCHANGE, &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << "a system control";
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError()) << "no such program";
    ASSERT_TRUE(DeleteService(service));
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    CloseServiceHandle(service);
    EXPECT_EQ(nullptr, OpenServiceW(manager, L"dwfa", SERVICE_ALL_ACCESS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    CloseServiceHandle(manager);
}

TEST(ServiceManager, DispatcherOutsideTheManagerFails) {
    dwplatform::testing::ScopedPlatformRoot root;
    unsetenv("DW_SERVICE_NAME");
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"x"), [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), GetLastError());
}

// --- a real service -------------------------------------------------------------------------

class LiveService : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root;
    std::string program;  // the test service, copied into a folder with blanks on C:

    void SetUp() override {
        fs::path folder = root.DriveC() / "Program Files" / "Dw Test";
        fs::create_directories(folder);
        program = (folder / "dwtestsvc").string();
        fs::copy_file(DW_TEST_SERVICE, program);
        // A decoy at the unquoted prefix: it must never run.
        std::ofstream decoy(root.DriveC() / "Program");
        decoy << "#!/bin/sh\ntouch \"$DW_PLATFORM_ROOT/decoy-ran\"\n";
        decoy.close();
        fs::permissions(root.DriveC() / "Program", fs::perms::owner_all);
    }

    Ran Service(const std::vector<std::string>& args) {
        return RunProgram(program, args, root.Root() / "svc.out");
    }
    Ran Dwctl(const std::vector<std::string>& args) {
        return RunProgram(DW_DWCTL, args, root.Root() / "dwctl.out");
    }

    static std::vector<std::wstring> Notes() {
        std::vector<std::wstring> notes;
        for (const auto& e : dwplatform::eventlog::ReadEntries(L"dwtestsvc"))
            notes.push_back(dwplatform::eventlog::FormatMessageText(e));
        return notes;
    }
    static SERVICE_STATUS_PROCESS Status() {
        SERVICE_STATUS_PROCESS s{};
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, L"dwtestsvc", SERVICE_QUERY_STATUS);
        DWORD needed = 0;
        if (service)
            QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s,
                                 &needed);
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
        return s;
    }
};

TEST_F(LiveService, StartsReceivesControlsFromOtherProcessesAndStops) {
    ASSERT_EQ(0, Service({"install"}).code);
    Registration r;
    ASSERT_TRUE(ReadRegistration(L"dwtestsvc", r));
    EXPECT_EQ(L"\"C:\\Program Files\\Dw Test\\dwtestsvc\"", r.binaryPath);

    Ran started = Service({"start", "T:20000"});
    ASSERT_EQ(0, started.code) << started.output;
    SERVICE_STATUS_PROCESS s = Status();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), s.dwCurrentState);
    ASSERT_NE(0u, s.dwProcessId);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, s.dwProcessId);
    ASSERT_NE(nullptr, process);
    EXPECT_FALSE(fs::exists(root.Root() / "decoy-ran"));

    // Controls from another process: dwctl for what only the system sends,
    // the manager's API and the program's own words for the rest.
    Ran session = Dwctl({"control", "dwtestsvc", "session", "5", "3"});
    EXPECT_EQ(0, session.code) << session.output;
    EXPECT_EQ(0, Dwctl({"control", "dwtestsvc", "power", "4"}).code);
    EXPECT_EQ(0, Service({"pause"}).code);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_PAUSED), Status().dwCurrentState);
    EXPECT_EQ(0, Service({"continue"}).code);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), Status().dwCurrentState);
    EXPECT_EQ(2, Dwctl({"control", "dwtestsvc", "session", "5"}).code) << "usage error";
    EXPECT_EQ(1, Dwctl({"control", "nosuchsvc", "stop"}).code);

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, L"dwtestsvc", SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING), GetLastError());
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, kBound)) << "the service process ends";
    CloseHandle(process);
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), GetLastError());
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    std::vector<std::wstring> notes = Notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(0u, notes[0].find(L"\"starting at: ")) << Utf8(notes[0]);
    EXPECT_NE(std::wstring::npos, notes[0].find(L"\" started successfully."));
    std::vector<std::wstring> rest(notes.begin() + 1, notes.end());
    // The stop handler and the ending body run at the same time: their two
    // entries come in either order.
    if (rest.size() == 6 && rest[4] == L"done") std::swap(rest[4], rest[5]);
    std::vector<std::wstring> expected{L"session 5 3", L"power 4", L"pause", L"continue", L"stop", L"done"};
    EXPECT_EQ(expected, rest);

    Ran log = Dwctl({"eventlog", "dwtestsvc"});
    EXPECT_EQ(0, log.code);
    EXPECT_NE(std::string::npos, log.output.find("session 5 3"));
    EXPECT_NE(std::string::npos, log.output.find("information\t0x40000001\t\"starting at: "));

    ASSERT_EQ(0, Service({"uninstall"}).code);
    EXPECT_FALSE(ReadRegistration(L"dwtestsvc", r));
    EXPECT_FALSE(fs::exists(root.Root() / "decoy-ran"));
}

TEST_F(LiveService, ShutdownStopsTheServiceAndUninstallStopsARunningOne) {
    ASSERT_EQ(0, Service({"install"}).code);
    ASSERT_EQ(0, Service({"start"}).code);
    DWORD pid = Status().dwProcessId;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(nullptr, process);
    EXPECT_EQ(0, Dwctl({"control", "dwtestsvc", "shutdown"}).code);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, kBound));
    CloseHandle(process);
    std::vector<std::wstring> notes = Notes();
    EXPECT_NE(notes.end(), std::find(notes.begin(), notes.end(), L"shutdown"));
    EXPECT_EQ(notes.end(), std::find(notes.begin(), notes.end(), L"stop")) << "shutdown is not a stop";

    ASSERT_EQ(0, Service({"start"}).code);
    process = OpenProcess(SYNCHRONIZE, FALSE, Status().dwProcessId);
    ASSERT_NE(nullptr, process);
    ASSERT_EQ(0, Service({"uninstall", "T:20000"}).code);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, kBound));
    CloseHandle(process);
    Registration r;
    EXPECT_FALSE(ReadRegistration(L"dwtestsvc", r));
}

TEST_F(LiveService, AServiceInstalledUnderAnotherNameRunsUnderIt) {
    ASSERT_EQ(0, Service({"install", "SN:dwrenamed", "SDN:Dw Renamed"}).code);
    ASSERT_EQ(0, Service({"start", "SN:dwrenamed"}).code);
    EXPECT_EQ(0, Dwctl({"control", "dwrenamed", "power", "7"}).code);
    ASSERT_EQ(0, Service({"stop", "SN:dwrenamed"}).code);
    std::vector<std::wstring> notes;
    for (const auto& e : dwplatform::eventlog::ReadEntries(L"dwrenamed"))
        notes.push_back(dwplatform::eventlog::FormatMessageText(e));
    ASSERT_GE(notes.size(), 2u) << "entries under the installed name's source";
    EXPECT_EQ(L"power 7", notes[1]);
    EXPECT_TRUE(dwplatform::eventlog::ReadEntries(L"dwtestsvc").empty());
    ASSERT_EQ(0, Service({"uninstall", "SN:dwrenamed"}).code);
}

TEST_F(LiveService, ConsoleModeStopsOnCtrlCAndSigterm) {
    struct Case {
        const char* word;
        int signal;
    } cases[] = {{"console", SIGTERM}, {"debug", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        dwplatform::eventlog::Clear();
        std::vector<std::string> store{program, c.word};
        std::vector<char*> argv{store[0].data(), store[1].data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(0, ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ));
        // The start entry is written after the console handler is in place.
        while (dwplatform::eventlog::ReadEntries(L"dwtestsvc").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(pid, c.signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        std::vector<std::wstring> notes = Notes();
        ASSERT_EQ(3u, notes.size()) << "the stop handler finished before the program ended";
        std::vector<std::wstring> ending{notes[1], notes[2]};
        std::sort(ending.begin(), ending.end());
        EXPECT_EQ((std::vector<std::wstring>{L"done", L"stop"}), ending);
    }
}

TEST(Dwctl, SignalReleasesTheListenerAndLeavesTheEventReset) {
    dwplatform::testing::ScopedPlatformRoot root;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\dw_sigs_3");
    ASSERT_NE(nullptr, event);
    DWORD result = WAIT_FAILED;
    std::thread listener([&] { result = WaitForSingleObject(event, kBound); });
    while (dwplatform::events::WaiterCount(event) < 1) std::this_thread::yield();
    Ran ran = RunProgram(DW_DWCTL, {"signal", "3"}, root.Root() / "dwctl.out");
    listener.join();
    EXPECT_EQ(0, ran.code) << ran.output;
    EXPECT_EQ(WAIT_OBJECT_0, result);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0)) << "a pulse, not a set";
    EXPECT_EQ(2, RunProgram(DW_DWCTL, {"signal", "x"}, root.Root() / "dwctl.out").code);
    CloseHandle(event);
}

// A failed request says which machine it went to and what the error means.
TEST(Dwctl, FailuresNameTheMachineAndTheErrorsText) {
    dwplatform::testing::ScopedPlatformRoot root;
    const std::string machine = "the machine at " + root.Root().string();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"signal", "4"}, "no event Global\\dw_sigs_4 on " + machine + " (error 2"},
        {{"control", "nosuch", "stop"},
         "control stop to nosuch on " + machine +
             " failed: error 1060: The specified service does not exist as an installed service."},
        {{"proxy"}, "no proxy is running on " + machine},
        {{"pipe-read", "--timeout", "0"}, "cannot open the session pipe on " + machine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Ran ran = RunProgram(DW_DWCTL, c.args, root.Root() / "dwctl.out");
        EXPECT_EQ(1, ran.code) << ran.output;
        EXPECT_NE(ran.output.find(c.message), std::string::npos) << ran.output;
    }
}

// A root that does not exist is refused by name and never made, whatever the command.
TEST(Dwctl, ARootThatDoesNotExistIsRefusedAndNotMade) {
    dwplatform::testing::ScopedPlatformRoot scratch;
    const fs::path missing = scratch.Root() / "nonexistent";
    const std::string given = missing.string();
    ASSERT_EQ(::setenv("DW_PLATFORM_ROOT", given.c_str(), 1), 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"signal", "1"}, {"control", "dravik", "stop"}, {"services"},
                                               {"eventlog"}, {"proxy"}, {"procfilter"}, {"pipe-read"}}) {
        SCOPED_TRACE(args[0]);
        const Ran ran = RunProgram(DW_DWCTL, args, scratch.Root() / "dwctl.out");
        EXPECT_EQ(1, ran.code) << ran.output;
        EXPECT_NE(ran.output.find("dwctl: the platform root " + given + " (DW_PLATFORM_ROOT) does not exist"),
                  std::string::npos)
            << ran.output;
        EXPECT_FALSE(fs::exists(missing));
    }
    EXPECT_EQ(2, RunProgram(DW_DWCTL, {"frobnicate"}, scratch.Root() / "dwctl.out").code) << "usage first";
}

}  // namespace
