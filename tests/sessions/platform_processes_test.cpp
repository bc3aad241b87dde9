// Processes, tokens, accounts and process start through the Win32 calls.
#include "fixture.h"

#include <processcreation.h>
#include <psapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <filesystem>
#include <map>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using sessions_test::ProbePath;
using sessions_test::StagedMachine;
using sessions_test::WaitForExit;

std::map<DWORD, PROCESSENTRY32W> Snapshot() {
    std::map<DWORD, PROCESSENTRY32W> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        out[entry.th32ProcessID] = entry;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    CloseHandle(snapshot);
    return out;
}

std::wstring OwnImage() {
    return dwplatform::UnixPathToWindows(std::filesystem::read_symlink("/proc/self/exe").string());
}

std::wstring TokenSidText(HANDLE token) {
    DWORD size = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
    std::wstring out = text ? text : L"";
    LocalFree(text);
    return out;
}

std::wstring ProcessSidText(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    EXPECT_NE(process, nullptr);
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token));
    std::wstring sid = TokenSidText(token);
    CloseHandle(token);
    CloseHandle(process);
    return sid;
}

TEST(RealProcesses, OwnProcessIsListedWithItsZImageAndParent) {
    dwplatform::testing::ScopedPlatformRoot root;
    auto processes = Snapshot();
    auto self = processes.find(GetCurrentProcessId());
    ASSERT_NE(self, processes.end());
    std::wstring image = OwnImage();
    ASSERT_EQ(image.rfind(L"Z:\\", 0), 0u);
    EXPECT_EQ(std::wstring(self->second.szExeFile), image.substr(image.rfind(L'\\') + 1));
    EXPECT_EQ(self->second.th32ParentProcessID, static_cast<DWORD>(::getppid()));

    HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    ASSERT_NE(modules, INVALID_HANDLE_VALUE);
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    ASSERT_TRUE(Module32FirstW(modules, &module));
    EXPECT_EQ(std::wstring(module.szExePath), image);
    EXPECT_EQ(module.th32ProcessID, GetCurrentProcessId());
    CloseHandle(modules);

    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    wchar_t path[2048];
    DWORD size = 2048;
    ASSERT_TRUE(QueryFullProcessImageNameW(process, 0, path, &size));
    EXPECT_EQ(std::wstring(path), image);
    EXPECT_EQ(size, image.size());
    size = 3;
    EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, path, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetModuleFileNameExW(process, nullptr, path, 2048), image.size());
    EXPECT_EQ(std::wstring(path), image);
    CloseHandle(process);
}

TEST(RealProcesses, OwnerComesFromTheLinuxUser) {
    dwplatform::testing::ScopedPlatformRoot root;
    dwplatform::testing::SetDomain(L"HOMEPC");
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self", &st), 0);
    std::wstring expectedSid =
        st.st_uid == 0 ? L"S-1-5-18"
                       : dwplatform::machine::DomainSid() + L"-" + std::to_wstring(st.st_uid + 1000);
    EXPECT_EQ(ProcessSidText(GetCurrentProcessId()), expectedSid);

    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    PSID binary = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(expectedSid.c_str(), &binary));
    wchar_t name[64], domain[64];
    DWORD nameLength = 64, domainLength = 64;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountSidW(nullptr, binary, name, &nameLength, domain, &domainLength, &use));
    if (st.st_uid == 0) {
        EXPECT_STREQ(name, L"SYSTEM");
        EXPECT_STREQ(domain, L"NT AUTHORITY");
    } else {
        EXPECT_EQ(dwplatform::WideToUtf8(name), ::getpwuid(st.st_uid)->pw_name);
        EXPECT_STREQ(domain, L"HOMEPC");
    }
    LocalFree(binary);
}

TEST(RealProcesses, RootProcessesBelongToSystem) {
    dwplatform::testing::ScopedPlatformRoot root;
    struct stat st {};
    if (::stat("/proc/1", &st) != 0 || st.st_uid != 0) GTEST_SKIP() << "process 1 is not root's here";
    EXPECT_EQ(ProcessSidText(1), L"S-1-5-18");
    DWORD session = 99;
    ASSERT_TRUE(ProcessIdToSessionId(1, &session));
    EXPECT_EQ(session, 0u);
}

TEST_F(StagedMachine, SimulatedProcessesSitNextToTheRealOnes) {
    DWORD agent = dwplatform::testing::AddSimulatedProcess(L"C:\\Program Files\\Dw\\DWAGENT.EXE",
                                                           L"CORP\\bob", 3, explorer);
    auto processes = Snapshot();
    ASSERT_TRUE(processes.count(explorer));
    ASSERT_TRUE(processes.count(agent));
    EXPECT_TRUE(processes.count(GetCurrentProcessId()));
    EXPECT_STREQ(processes[explorer].szExeFile, L"explorer.exe");
    EXPECT_STREQ(processes[agent].szExeFile, L"DWAGENT.EXE");
    EXPECT_EQ(processes[agent].th32ParentProcessID, explorer);

    HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, agent);
    ASSERT_NE(modules, INVALID_HANDLE_VALUE);
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    ASSERT_TRUE(Module32FirstW(modules, &module));
    EXPECT_STREQ(module.szExePath, L"C:\\Program Files\\Dw\\DWAGENT.EXE");
    EXPECT_FALSE(Module32NextW(modules, &module));
    CloseHandle(modules);

    EXPECT_EQ(ProcessSidText(explorer), annaSid);
    dwplatform::testing::RemoveSimulatedProcess(agent);
    EXPECT_FALSE(Snapshot().count(agent));
}

TEST_F(StagedMachine, SessionOfAProcess) {
    struct Case {
        const wchar_t* user;
        DWORD session;
        DWORD expected;
    };
    const Case cases[] = {
        {L"CORP\\anna", dwplatform::machine::kNoSession, 2},  // the session of its user
        {L"CORP\\bob", dwplatform::machine::kNoSession, 3},
        {L"CORP\\anna", 5, 5},                                 // the one it was started in
        {L"OTHER\\anna", dwplatform::machine::kNoSession, 0},  // same name, other domain
        {L"CORP\\carl", dwplatform::machine::kNoSession, 0},   // nobody's session
    };
    for (const auto& c : cases) {
        DWORD pid = dwplatform::testing::AddSimulatedProcess(L"C:\\Windows\\notepad.exe", c.user, c.session);
        DWORD session = 99;
        ASSERT_TRUE(ProcessIdToSessionId(pid, &session));
        EXPECT_EQ(session, c.expected) << dwplatform::WideToUtf8(c.user);
    }
    DWORD session = 0;
    EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0, &session));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(StagedMachine, SnapshotsOfMissingProcessesFail) {
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0x7FFFFFF0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    dwplatform::testing::InjectFailure("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = 8;  // a caller that forgot the size
    EXPECT_FALSE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    CloseHandle(snapshot);
}

TEST_F(StagedMachine, TokensDuplicateAndCarryASession) {
    HANDLE own = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &copy));
    DWORD session = 2, read = 0, size = 0;
    ASSERT_TRUE(SetTokenInformation(copy, TokenSessionId, &session, sizeof session));
    ASSERT_TRUE(GetTokenInformation(copy, TokenSessionId, &read, sizeof read, &size));
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(size, sizeof(DWORD));
    // The original keeps its own session.
    ASSERT_TRUE(GetTokenInformation(own, TokenSessionId, &read, sizeof read, &size));
    DWORD ownSession = 99;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &ownSession));
    EXPECT_EQ(read, ownSession);
    EXPECT_EQ(TokenSidText(copy), TokenSidText(own));
    TOKEN_TYPE type{};
    ASSERT_TRUE(GetTokenInformation(copy, TokenType, &type, sizeof type, &size));
    EXPECT_EQ(type, TokenPrimary);

    EXPECT_FALSE(SetTokenInformation(copy, TokenUser, &session, sizeof session));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetTokenInformation(copy, TokenSessionId, &session, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    CloseHandle(copy);
    CloseHandle(own);
    EXPECT_FALSE(GetTokenInformation(own, TokenSessionId, &read, sizeof read, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(StagedMachine, AccountLookupOfUnknownSidsAndShortBuffers) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(annaSid.c_str(), &sid));
    wchar_t name[3], domain[3];
    DWORD nameLength = 3, domainLength = 3;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(nameLength, 5u);
    EXPECT_EQ(domainLength, 5u);
    LocalFree(sid);

    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-21-1-2-3-4242", &sid));
    nameLength = domainLength = 3;
    EXPECT_FALSE(LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
    LocalFree(sid);
}

// --- starting programs --------------------------------------------------------------

TEST_F(StagedMachine, ProgramStartedWithASessionTokenRunsInThatSession) {
    HANDLE own = nullptr, token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
    ASSERT_TRUE(
        DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &token));
    CloseHandle(own);
    DWORD session = 2;
    ASSERT_TRUE(SetTokenInformation(token, TokenSessionId, &session, sizeof session));

    std::wstring program = ProbePath();
    std::wstring line = L"\"" + program + L"\" session";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                     nullptr, &startup, &info));
    CloseHandle(token);
    EXPECT_NE(info.dwProcessId, 0u);
    // The probe asks the layer for its own session: the record is visible to it.
    HANDLE process = info.hProcess;
    DWORD pid = info.dwProcessId;
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 2u);
    // And to this process, while the ended process is still held.
    DWORD seen = 0;
    ASSERT_TRUE(ProcessIdToSessionId(pid, &seen));
    EXPECT_EQ(seen, 2u);
    CloseHandle(info.hThread);
    CloseHandle(process);
}

TEST_F(StagedMachine, CommandLinesSplitByWindowsRules) {
    struct Case {
        const wchar_t* arguments;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {L"", {}},
        {L"one two", {"one", "two"}},
        {L"\"with blank\" plain", {"with blank", "plain"}},
        {L"a\\\\b \"c\\\"d\"", {"a\\\\b", "c\"d"}},
        {L"\"tail\\\\\\\\\" x", {"tail\\\\", "x"}},
        {L"\"\" empty", {"", "empty"}},
        {L"\"a\"\"b\"", {"a\"b"}},
    };
    std::string out = (root.Root() / "args.txt").string();
    std::wstring program = ProbePath();
    for (const auto& c : cases) {
        std::wstring line =
            L"\"" + program + L"\" args \"" + dwplatform::Utf8ToWide(out) + L"\" " + c.arguments;
        PROCESS_INFORMATION info{};
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
        ASSERT_EQ(WaitForExit(info), 0u);
        std::string expected;
        for (const auto& e : c.expected) expected += e + "\n";
        EXPECT_EQ(sessions_test::ReadUnixFile(out), expected) << dwplatform::WideToUtf8(c.arguments);
    }
}

TEST_F(StagedMachine, EnvironmentBlockReachesTheProgram) {
    std::string out = (root.Root() / "env.txt").string();
    std::wstring program = ProbePath();
    std::wstring line = L"probe env \"" + dwplatform::Utf8ToWide(out) + L"\" GREETING";
    const wchar_t block[] = L"GREETING=dobr\u00fd den\0OTHER=1\0";
    PROCESS_INFORMATION info{};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(block), nullptr, &startup,
                               &info));
    ASSERT_EQ(WaitForExit(info), 0u);
    EXPECT_EQ(sessions_test::ReadUnixFile(out), "dobr\xc3\xbd den");
}

TEST_F(StagedMachine, StartFailuresGiveTheSystemError) {
    struct Case {
        std::wstring program;
        DWORD error;
    };
    std::string notProgram = root.WriteFile(L"C:\\data\\notes.txt", "plain text");
    ::chmod(notProgram.c_str(), 0755);
    const Case cases[] = {
        {L"C:\\Program Files\\Dw\\missing.exe", ERROR_PATH_NOT_FOUND},
        {L"C:\\data\\missing.exe", ERROR_FILE_NOT_FOUND},
        {L"C:\\data\\notes.txt", ERROR_BAD_EXE_FORMAT},
    };
    root.WriteFile(L"C:\\data\\keep", "");
    for (const auto& c : cases) {
        std::wstring line = L"\"" + c.program + L"\" ";
        PROCESS_INFORMATION info{};
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        EXPECT_FALSE(CreateProcessW(c.program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &info));
        EXPECT_EQ(GetLastError(), c.error) << dwplatform::WideToUtf8(c.program);
        EXPECT_EQ(info.hProcess, nullptr);
    }
}

}  // namespace
