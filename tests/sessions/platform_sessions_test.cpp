// Terminal sessions, impersonation and the user folders through the Win32 calls.
#include "fixture.h"

#include <dwplatform/paths.h>

#include <shlobj.h>
#include <userenv.h>

#include <algorithm>
#include <cwctype>
#include <thread>
#include <vector>

namespace {

using sessions_test::StagedMachine;

TEST(WtsDefaults, ServicesAndConsoleSessions) {
    dwplatform::testing::ScopedPlatformRoot root;
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0].SessionId, 0u);
    EXPECT_STREQ(list[0].pWinStationName, L"Services");
    EXPECT_EQ(list[1].SessionId, 1u);
    EXPECT_EQ(list[1].State, WTSActive);
    EXPECT_STREQ(list[1].pWinStationName, L"Console");
    WTSFreeMemory(list);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
}

TEST_F(StagedMachine, EnumerationKeepsTheModelsOrderAndStates) {
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    ASSERT_EQ(count, 4u);
    const DWORD ids[] = {0, 1, 2, 3};
    const WTS_CONNECTSTATE_CLASS states[] = {WTSDisconnected, WTSActive, WTSActive, WTSDisconnected};
    for (DWORD i = 0; i < count; ++i) {
        EXPECT_EQ(list[i].SessionId, ids[i]);
        EXPECT_EQ(list[i].State, states[i]);
    }
    EXPECT_STREQ(list[2].pWinStationName, L"RDP-Tcp#4");
    WTSFreeMemory(list);

    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &list, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(StagedMachine, SessionInformationByClass) {
    struct TextCase {
        DWORD session;
        WTS_INFO_CLASS infoClass;
        const wchar_t* expected;
    };
    const TextCase texts[] = {
        {2, WTSUserName, L"anna"},
        {2, WTSDomainName, L"CORP"},
        {2, WTSWinStationName, L"RDP-Tcp#4"},
        {2, WTSClientName, L"LAPTOP-7"},
        {2, WTSClientDirectory, L"C:\\Windows\\System32\\mstscax.dll"},
        {3, WTSClientDirectory, L""},
        {0, WTSUserName, L""},
    };
    for (const auto& c : texts) {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        ASSERT_TRUE(
            WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, c.session, c.infoClass, &buffer, &bytes))
            << c.session << " " << c.infoClass;
        EXPECT_STREQ(buffer, c.expected) << c.session << " " << c.infoClass;
        EXPECT_EQ(bytes, (std::wcslen(c.expected) + 1) * sizeof(wchar_t));
        WTSFreeMemory(buffer);
    }

    struct NumberCase {
        DWORD session;
        WTS_INFO_CLASS infoClass;
        DWORD expected;
    };
    const NumberCase numbers[] = {
        {2, WTSConnectState, WTSActive}, {3, WTSConnectState, WTSDisconnected}, {3, WTSSessionId, 3}};
    for (const auto& c : numbers) {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        ASSERT_TRUE(
            WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, c.session, c.infoClass, &buffer, &bytes));
        ASSERT_EQ(bytes, sizeof(DWORD));
        EXPECT_EQ(*reinterpret_cast<DWORD*>(buffer), c.expected);
        WTSFreeMemory(buffer);
    }

    const std::pair<DWORD, BYTE> remote[] = {{2, 1}, {1, 0}};
    for (const auto& [session, expected] : remote) {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSIsRemoteSession,
                                                &buffer, &bytes));
        EXPECT_EQ(*reinterpret_cast<BYTE*>(buffer), expected);
        EXPECT_EQ(*reinterpret_cast<BOOL*>(buffer), expected);  // read as a BOOL as well
        WTSFreeMemory(buffer);
    }
}

TEST_F(StagedMachine, ClientAddressCarriesWindowsFamilyAndLayout) {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 2, WTSClientAddress, &buffer, &bytes));
    ASSERT_EQ(bytes, sizeof(WTS_CLIENT_ADDRESS));
    auto* address = reinterpret_cast<WTS_CLIENT_ADDRESS*>(buffer);
    EXPECT_EQ(address->AddressFamily, 2u);
    const BYTE expected[] = {192, 168, 10, 44};
    EXPECT_EQ(std::memcmp(address->Address + 2, expected, 4), 0);
    WTSFreeMemory(buffer);

    auto sessions = dwplatform::machine::Sessions();
    sessions[3].clientAddress = L"2001:db8::7";
    dwplatform::testing::SetSessions(sessions);
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 3, WTSClientAddress, &buffer, &bytes));
    address = reinterpret_cast<WTS_CLIENT_ADDRESS*>(buffer);
    EXPECT_EQ(address->AddressFamily, 23u);
    EXPECT_EQ(address->Address[0], 0x20);
    EXPECT_EQ(address->Address[1], 0x01);
    EXPECT_EQ(address->Address[15], 0x07);
    WTSFreeMemory(buffer);

    // The console has no client address.
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 1, WTSClientAddress, &buffer, &bytes));
    EXPECT_EQ(reinterpret_cast<WTS_CLIENT_ADDRESS*>(buffer)->AddressFamily, 0u);
    WTSFreeMemory(buffer);
}

TEST_F(StagedMachine, UnknownSessionAndInjectedFailure) {
    LPWSTR buffer = reinterpret_cast<LPWSTR>(1);
    DWORD bytes = 7;
    EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 9, WTSConnectState, &buffer, &bytes));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(buffer, nullptr);

    dwplatform::testing::InjectFailure("WTSEnumerateSessionsW", ERROR_ACCESS_DENIED);
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// --- impersonation and the user folders ---------------------------------------------

std::wstring FolderPath(int csidl, HANDLE token = nullptr) {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, token, 0, path))) return L"<failed>";
    return path;
}

std::wstring Downloads(HANDLE token = nullptr) {
    PWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, token, &path))) return L"<failed>";
    std::wstring out = path;
    CoTaskMemFree(path);
    return out;
}

HANDLE ShellToken(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    EXPECT_NE(process, nullptr);
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(process, TOKEN_ALL_ACCESS, &token));
    CloseHandle(process);
    return token;
}

TEST_F(StagedMachine, ImpersonationSwitchesTheUserFoldersOfThisThreadOnly) {
    dwplatform::testing::SetSpecialFolder(CSIDL_PERSONAL, L"C:\\Users\\user\\OneDrive\\Documents");
    const std::wstring ownDocuments = FolderPath(CSIDL_PERSONAL);
    const std::wstring ownProfile = FolderPath(CSIDL_PROFILE);
    const std::wstring ownDownloads = Downloads();
    ASSERT_EQ(ownDocuments, L"C:\\Users\\user\\OneDrive\\Documents");

    HANDLE token = ShellToken(explorer);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    CloseHandle(token);  // the thread keeps the impersonation

    struct Case {
        int csidl;
        const wchar_t* expected;
    };
    const Case cases[] = {{CSIDL_DESKTOP, L"C:\\Users\\anna\\Desktop"},
                          {CSIDL_PERSONAL, L"C:\\Users\\anna\\Documents"},
                          {CSIDL_PROFILE, L"C:\\Users\\anna"},
                          {CSIDL_APPDATA, L"C:\\Users\\anna\\AppData\\Roaming"},
                          {CSIDL_COMMON_APPDATA, L"C:\\ProgramData"}};
    for (const auto& c : cases) EXPECT_EQ(FolderPath(c.csidl), c.expected) << c.csidl;
    EXPECT_EQ(Downloads(), L"C:\\Users\\anna\\Downloads");

    std::wstring otherThread;
    std::thread([&] { otherThread = FolderPath(CSIDL_PROFILE); }).join();
    EXPECT_EQ(otherThread, ownProfile);

    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(FolderPath(CSIDL_PERSONAL), ownDocuments);
    EXPECT_EQ(FolderPath(CSIDL_PROFILE), ownProfile);
    EXPECT_EQ(Downloads(), ownDownloads);
}

TEST_F(StagedMachine, FolderCallsAnswerForAGivenToken) {
    HANDLE token = ShellToken(explorer);
    EXPECT_EQ(FolderPath(CSIDL_PROFILE, token), L"C:\\Users\\anna");
    EXPECT_EQ(Downloads(token), L"C:\\Users\\anna\\Downloads");
    EXPECT_EQ(FolderPath(CSIDL_PROFILE), L"C:\\Users\\user");
    CloseHandle(token);
}

TEST_F(StagedMachine, ImpersonatingAnInvalidHandleFails) {
    EXPECT_FALSE(ImpersonateLoggedOnUser(reinterpret_cast<HANDLE>(0x1234)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(FolderPath(CSIDL_PROFILE), L"C:\\Users\\user");
}

TEST_F(StagedMachine, ProfilesFolderAndEnvironmentBlock) {
    DWORD size = 3;
    wchar_t small[3];
    EXPECT_FALSE(GetProfilesDirectoryW(small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 9u);
    wchar_t folder[MAX_PATH];
    size = MAX_PATH;
    ASSERT_TRUE(GetProfilesDirectoryW(folder, &size));
    EXPECT_STREQ(folder, L"C:\\Users");

    HANDLE token = ShellToken(explorer);
    LPVOID block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
    std::vector<std::wstring> entries;
    for (auto* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1) entries.push_back(p);
    DestroyEnvironmentBlock(block);
    CloseHandle(token);
    auto has = [&](const std::wstring& e) {
        return std::find(entries.begin(), entries.end(), e) != entries.end();
    };
    EXPECT_TRUE(has(L"USERNAME=anna"));
    EXPECT_TRUE(has(L"USERDOMAIN=CORP"));
    EXPECT_TRUE(has(L"USERPROFILE=C:\\Users\\anna"));
    EXPECT_TRUE(has(L"SystemRoot=C:\\Windows"));
    EXPECT_TRUE(has(L"DW_PLATFORM_ROOT=" + dwplatform::Utf8ToWide(root.Root().string())));
    // Windows keeps the block sorted without regard to case.
    auto folded = [](const std::wstring& e) {
        std::wstring name = e.substr(0, e.find(L'='));
        for (auto& c : name) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        return name;
    };
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(folded(entries[i - 1]), folded(entries[i]));
}

}  // namespace
