// Which processes count as the product's own and as the system's: the account
// they run under, names and declared product names, and the folders inside
// which they count.
#include "EngineFixture.h"

namespace {

class OwnProcesses : public enginetest::EngineMachine {};

brenhall::ProcessInfo Info(const std::wstring& path, const std::wstring& sid = L"S-1-5-21-1-2-3-1001",
                           DWORD pid = 4242) {
    brenhall::ProcessInfo info;
    info.pid = pid;
    info.path = path;
    info.name = path.substr(path.find_last_of(L'\\') + 1);
    info.sid = sid;
    return info;
}

TEST_F(OwnProcesses, ProductNamesCountOnlyInsideTheInstallFolder) {
    const std::wstring install = enginetest::kInstallDir;
    Product(install + L"DWAGENT.EXE", L"DravikWEB");
    Product(install + L"Filter\\dwmsg.exe", L"DravikWEB Messages");
    Product(install + L"dravikweb.desktop", L"DravikWEB");
    Product(install + L"dwagent-game", L"DravikWEB");
    Product(install + L"dwagent-other.exe", L"OtherCo DravikWEB");
    Product(install + L"dwmsg-lower.exe", L"dravikweb");
    Product(L"C:\\Users\\anna\\dwagent-game", L"DravikWEB");
    Product(L"C:\\Program Files\\DravikWEBevil\\dwagent.exe", L"DravikWEB");
    Product(L"C:\\Program Files\\UltraVNC\\winvnc.exe", L"UltraVNC Server");
    Product(L"C:\\Windows\\winvnc.exe", L"UltraVNC");
    Product(L"C:\\Users\\anna\\winvnc.exe", L"UltraVNC");
    Product(install + L"winvnc.exe", L"OtherVNC");
    Product(install + L"notepad.exe", L"DravikWEB");
    auto engine = MakeEngine();
    EXPECT_EQ(engine->InstallDir(), install);

    struct Case {
        std::wstring path;
        bool own;
    } cases[] = {
        {install + L"DWAGENT.EXE", true},        // capital letters count
        {install + L"Filter\\dwmsg.exe", true},  // the program folder lies inside
        {L"c:\\program files\\dravikweb\\dravikweb.desktop", true},
        {install + L"dwagent-game", true},          // a product name that begins with it
        {install + L"dwagent-other.exe", false},    // another product
        {install + L"dwmsg-lower.exe", false},      // the product name is compared with its case
        {install + L"dwagent-none.exe", false},     // no version block
        {L"C:\\Users\\anna\\dwagent-game", false},  // anyone can name a file like that
        {L"C:\\Program Files\\DravikWEBevil\\dwagent.exe", false},  // folders end on a boundary
        {L"C:\\Program Files\\UltraVNC\\winvnc.exe", true},
        {L"C:\\Windows\\winvnc.exe", true},
        {L"C:\\Users\\anna\\winvnc.exe", false},
        {install + L"winvnc.exe", false},
        {install + L"notepad.exe", false},  // other names never count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dwplatform::WideToUtf8(c.path));
        EXPECT_EQ(engine->IsBHProcess(Info(c.path, engine->ServiceSid())), c.own);
    }
    // The service itself, whatever its name and folder.
    EXPECT_TRUE(engine->IsBHProcess(Info(L"Z:\\tmp\\anything", L"", GetCurrentProcessId())));
}

TEST_F(OwnProcesses, OnlyTheServicesAccountRunsOwnPrograms) {
    const std::wstring agent = enginetest::kInstallDir + L"dwagent.exe";
    Product(agent, L"DravikWEB");
    Product(L"C:\\Program Files\\UltraVNC\\winvnc.exe", L"UltraVNC");
    auto engine = MakeEngine();
    const std::wstring service = ServiceAccount();
    ASSERT_FALSE(service.empty());
    EXPECT_EQ(engine->ServiceSid(), service);
    struct Case {
        const char* name;
        std::wstring path, sid;
        bool own;
    } cases[] = {
        {"the agent as the service", agent, service, true},
        {"the agent as a user", agent, L"S-1-5-21-1-2-3-1001", false},
        {"the agent as another system account", agent, service == L"S-1-5-20" ? L"S-1-5-19" : L"S-1-5-20",
         false},
        {"the agent with no account read", agent, L"", false},
        {"winvnc as a user", L"C:\\Program Files\\UltraVNC\\winvnc.exe", L"S-1-5-21-1-2-3-1001", false},
        {"winvnc as the service", L"C:\\Program Files\\UltraVNC\\winvnc.exe", service, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine->IsBHProcess(Info(c.path, c.sid)), c.own);
    }
}

// An own process's entry exempts only that process: once another account's
// program has its pid, the entry is built anew.
TEST_F(OwnProcesses, AnExemptionNeverPassesToALaterProcessOfThePid) {
    const std::wstring agentImage = enginetest::kInstallDir + L"dwagent.exe";
    Product(agentImage, L"DravikWEB");
    const DWORD agent = Stage(agentImage, ServiceAccount());
    auto engine = MakeEngine();
    ProcessEntry entry;
    ASSERT_TRUE(engine->GetOrAddProcess(agent, entry));
    ASSERT_TRUE(entry.isBHProcess);
    ASSERT_TRUE(engine->GetOrAddProcess(agent, entry));  // the same process: the same entry
    EXPECT_TRUE(entry.isBHProcess);

    dwplatform::machine::RemoveProcess(agent);
    dwplatform::machine::AddProcess({agent, agentImage, L"CORP\\anna"});
    ASSERT_TRUE(engine->GetOrAddProcess(agent, entry));
    EXPECT_FALSE(entry.isBHProcess);
    EXPECT_EQ(entry.user, L"anna");

    // Ended with nothing given its pid: no entry at all.
    const DWORD ended = Stage(agentImage, ServiceAccount());
    ASSERT_TRUE(engine->GetOrAddProcess(ended, entry));
    dwplatform::machine::RemoveProcess(ended);
    EXPECT_FALSE(engine->GetOrAddProcess(ended, entry));
    EXPECT_FALSE(engine->FindProcess(ended, entry));
}

TEST_F(OwnProcesses, SystemProcesses) {
    auto engine = MakeEngine();
    struct Case {
        const char* name;
        brenhall::ProcessInfo info;
        bool system;
    } cases[] = {
        {"pid 0", Info(L"C:\\Windows\\idle", L"", 0), true},
        {"LocalSystem", Info(L"C:\\Windows\\svchost.exe", L"S-1-5-18"), true},
        {"LocalService", Info(L"C:\\Windows\\svchost.exe", L"S-1-5-19"), true},
        {"NetworkService", Info(L"C:\\Windows\\svchost.exe", L"S-1-5-20"), true},
        {"a user", Info(L"C:\\Windows\\svchost.exe"), false},
        {"SID prefix only", Info(L"C:\\Windows\\svchost.exe", L"S-1-5-180"), false},
        {"CpAccel in the Windows folder", Info(L"C:\\Windows\\System32\\cpaccel.EXE"), true},
        {"CpAccel in program files", Info(L"C:\\Program Files\\Vendor\\CpAccel.exe"), true},
        {"CpAccel in the install folder", Info(enginetest::kInstallDir + L"CpAccel.exe"), true},
        {"CpAccel of a user", Info(L"C:\\Users\\anna\\CpAccel.exe"), false},
        {"avp as LocalSystem", Info(L"C:\\Program Files\\AV\\avp.exe", L"S-1-5-18"), false},
        {"AVP as pid 0", Info(L"C:\\AV\\AVP.EXE", L"", 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine->IsSystemProcess(c.info), c.system);
    }
}

TEST_F(OwnProcesses, EntriesCarryTheFlags) {
    Product(enginetest::kInstallDir + L"dwagent.exe", L"DravikWEB");
    Product(L"C:\\Users\\anna\\dwagent.exe", L"DravikWEB");
    const DWORD agent = Stage(enginetest::kInstallDir + L"dwagent.exe", ServiceAccount());
    const DWORD usersAgent = Stage(enginetest::kInstallDir + L"dwagent.exe");
    const DWORD fake = Stage(L"C:\\Users\\anna\\dwagent.exe");
    const DWORD service = Stage(L"C:\\Windows\\System32\\svchost.exe", L"S-1-5-18");
    auto engine = MakeEngine();
    ProcessEntry a, u, f, s;
    ASSERT_TRUE(engine->GetOrAddProcess(agent, a));
    ASSERT_TRUE(engine->GetOrAddProcess(usersAgent, u));
    ASSERT_TRUE(engine->GetOrAddProcess(fake, f));
    ASSERT_TRUE(engine->GetOrAddProcess(service, s));
    EXPECT_TRUE(a.isBHProcess);
    EXPECT_FALSE(u.isBHProcess);
    EXPECT_FALSE(f.isBHProcess);
    EXPECT_TRUE(s.isSystemProcess);
    brenhall::CriticalSectionLocker locker(&engine->Lock());
    a.settings->roleInetAccess = inetstate::INET_BLOCK;
    u.settings->roleInetAccess = inetstate::INET_BLOCK;
    EXPECT_EQ(a.GetInetAccess(), inetstate::INET_ALLOW);
    EXPECT_EQ(u.GetInetAccess(), inetstate::INET_BLOCK);
    EXPECT_EQ(f.GetInetAccess(), inetstate::INET_BLOCK);
}

}  // namespace
