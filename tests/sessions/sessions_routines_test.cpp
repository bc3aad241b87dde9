// The session routines of the service's library over a staged machine.
#include "fixture.h"

#include "system/Sessions.h"

#include <shlobj.h>

#include <filesystem>

namespace {

using sessions_test::ProbePath;
using sessions_test::StagedMachine;
using sessions_test::WaitForExit;

TEST_F(StagedMachine, GetSessionsListsEverySessionInOrder) {
    auto sessions = brenhall::GetSessions();
    ASSERT_EQ(sessions.size(), 4u);
    const std::pair<std::uint32_t, std::uint32_t> expected[] = {
        {0, WTSDisconnected}, {1, WTSActive}, {2, WTSActive}, {3, WTSDisconnected}};
    for (size_t i = 0; i < sessions.size(); ++i) {
        EXPECT_EQ(sessions[i].sessionId, expected[i].first);
        EXPECT_EQ(sessions[i].connectState, expected[i].second);
    }
    dwplatform::testing::InjectFailure("WTSEnumerateSessionsW", ERROR_ACCESS_DENIED);
    EXPECT_TRUE(brenhall::GetSessions().empty());
}

TEST_F(StagedMachine, ClientDirectoryOfASession) {
    EXPECT_EQ(brenhall::GetSessionClientDirectory(2), L"C:\\Windows\\System32\\mstscax.dll");
    EXPECT_EQ(brenhall::GetSessionClientDirectory(3), L"");
    EXPECT_EQ(brenhall::GetSessionClientDirectory(42), L"");
}

TEST_F(StagedMachine, FindProcessIdInSessionByNameAndByPath) {
    using dwplatform::testing::AddSimulatedProcess;
    DWORD agent2 = AddSimulatedProcess(L"D:\\Tools\\DWAGENT.EXE", L"CORP\\anna", 2);
    DWORD agent3 = AddSimulatedProcess(L"C:\\Program Files\\Dw\\dwagent.exe", L"CORP\\bob", 3);
    DWORD second2 = AddSimulatedProcess(L"C:\\Program Files\\Dw\\dwagent.exe", L"CORP\\anna", 2);
    DWORD other = AddSimulatedProcess(L"C:\\Other\\dwagent.exe", L"CORP\\anna", 4);

    struct Case {
        std::uint32_t session;
        const wchar_t* name;
        DWORD expected;
    };
    const Case cases[] = {
        {2, L"dwagent.exe", agent2},                          // any folder, any case, first in snapshot order
        {3, L"dwagent.exe", agent3},                          // running only in session 3
        {2, L"C:\\PROGRAM FILES\\DW\\DWAGENT.EXE", second2},  // the path decides, ignoring case
        {3, L"D:\\Tools\\dwagent.exe", 0},                    // right name, other path
        {4, L"dwagent.exe", other},                           // session set by the process itself
        {5, L"dwagent.exe", 0},
        {2, L"explorer.exe", explorer},
        {3, L"explorer.exe", 0},
        {2, L"agent.exe", 0},  // a file name is matched whole
    };
    for (const auto& c : cases)
        EXPECT_EQ(brenhall::FindProcessIdInSession(c.session, c.name), c.expected)
            << c.session << " " << dwplatform::WideToUtf8(c.name);

    dwplatform::testing::InjectFailure("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(brenhall::FindProcessIdInSession(2, L"explorer.exe"), 0u);
}

TEST_F(StagedMachine, FindProcessIdInSessionFindsRealProcessesByTheirZPath) {
    std::wstring image =
        dwplatform::UnixPathToWindows(std::filesystem::read_symlink("/proc/self/exe").string());
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    DWORD found = brenhall::FindProcessIdInSession(session, image);
    // Another copy of this test program may run (or be ending) at the same time, so the
    // one found need not be this one; this one's path is the Z: form all the same.
    ASSERT_NE(found, 0u);
    EXPECT_EQ(brenhall::GetProcessExePath(GetCurrentProcessId()), image);
    EXPECT_EQ(brenhall::GetProcessExePath(0x7FFFFFF0), L"");
}

TEST_F(StagedMachine, OpenSessionShellToken) {
    HANDLE token = brenhall::OpenSessionShellToken(2, TOKEN_QUERY);
    ASSERT_NE(token, nullptr);
    DWORD session = 0, size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size));
    EXPECT_EQ(session, 2u);
    CloseHandle(token);

    EXPECT_EQ(brenhall::OpenSessionShellToken(3, TOKEN_QUERY), nullptr);  // no shell in bob's session
    dwplatform::testing::InjectFailure("OpenProcess", ERROR_ACCESS_DENIED);
    EXPECT_EQ(brenhall::OpenSessionShellToken(2, TOKEN_QUERY), nullptr);
    dwplatform::testing::InjectFailure("OpenProcessToken", ERROR_ACCESS_DENIED);
    EXPECT_EQ(brenhall::OpenSessionShellToken(2, TOKEN_QUERY), nullptr);
}

TEST_F(StagedMachine, CreateProcessInSessionStartsTheProgramInTheSession) {
    PROCESS_INFORMATION info{};
    ASSERT_EQ(brenhall::CreateProcessInSession(2, ProbePath(), L"session", info), 0);
    ASSERT_NE(info.hProcess, nullptr);
    ASSERT_NE(info.hThread, nullptr);
    EXPECT_EQ(WaitForExit(info), 2u);

    // A program it starts in turn stays in the session.
    ASSERT_EQ(brenhall::CreateProcessInSession(3, ProbePath(), L"child", info), 0);
    EXPECT_EQ(WaitForExit(info), 3u);

    // Empty arguments: the program sees none.
    std::string out = (root.Root() / "args.txt").string();
    ASSERT_EQ(brenhall::CreateProcessInSession(3, ProbePath(),
                                               L"args \"" + dwplatform::Utf8ToWide(out) + L"\"", info),
              0);
    EXPECT_EQ(WaitForExit(info), 0u);
    EXPECT_EQ(sessions_test::ReadUnixFile(out), "");
}

TEST_F(StagedMachine, CreateProcessInSessionResultCodes) {
    struct Case {
        const char* failingCall;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"OpenProcessToken", -1},
        {"DuplicateTokenEx", -2},
        {"SetTokenInformation", -3},
        {"CreateProcessAsUserW", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        dwplatform::testing::InjectFailure(c.failingCall, ERROR_ACCESS_DENIED);
        PROCESS_INFORMATION info{};
        EXPECT_EQ(brenhall::CreateProcessInSession(2, ProbePath(), L"session", info), c.expected)
            << c.failingCall;
        EXPECT_EQ(info.hProcess, nullptr);
        dwplatform::testing::ClearFailures();
    }
    PROCESS_INFORMATION info{};
    EXPECT_EQ(brenhall::CreateProcessInSession(2, L"C:\\Program Files\\Dw\\dwagent.exe", L"", info),
              static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND));

    // Without an environment block the program still starts, with the service's own.
    dwplatform::testing::InjectFailure("CreateEnvironmentBlock", ERROR_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(brenhall::CreateProcessInSession(2, ProbePath(), L"session", info), 0);
    EXPECT_EQ(WaitForExit(info), 2u);
}

TEST_F(StagedMachine, SpecialFolderPathFollowsTheThreadsAccount) {
    EXPECT_EQ(brenhall::GetSpecialFolderPath(CSIDL_PROFILE), L"C:\\Users\\user\\");
    HANDLE token = brenhall::OpenSessionShellToken(2, TOKEN_ALL_ACCESS);
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    CloseHandle(token);
    EXPECT_EQ(brenhall::GetSpecialFolderPath(CSIDL_PROFILE), L"C:\\Users\\anna\\");
    EXPECT_EQ(brenhall::GetSpecialFolderPath(CSIDL_PERSONAL), L"C:\\Users\\anna\\Documents\\");
    RevertToSelf();
    EXPECT_EQ(brenhall::GetSpecialFolderPath(CSIDL_DESKTOP), L"C:\\Users\\user\\Desktop\\");

    // A root folder keeps its single backslash; a folder without a path gives nothing.
    dwplatform::testing::SetSpecialFolder(CSIDL_COMMON_DOCUMENTS, L"D:\\");
    EXPECT_EQ(brenhall::GetSpecialFolderPath(CSIDL_COMMON_DOCUMENTS), L"D:\\");
    EXPECT_EQ(brenhall::GetSpecialFolderPath(CSIDL_FONTS), L"");
    dwplatform::testing::InjectFailure("SHGetSpecialFolderLocation", ERROR_ACCESS_DENIED);
    EXPECT_EQ(brenhall::GetSpecialFolderPath(CSIDL_PROFILE), L"");
}

}  // namespace
