// Shared pieces of the session tests: a machine with staged sessions and the
// probe program started through the Win32 calls.
#pragma once

#include <dwplatform/testing_sessions.h>

#include <gtest/gtest.h>

#include <windows.h>
#include <wtsapi32.h>

#include <fstream>
#include <iterator>
#include <string>

namespace sessions_test {

inline std::wstring ProbePath() {
    return dwplatform::UnixPathToWindows(DW_SESSION_PROBE);
}

// Waits for the started process, closes both handles and returns its exit code.
inline DWORD WaitForExit(PROCESS_INFORMATION& info) {
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
}

inline std::string ReadUnixFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Session 0 for services, the console for the model's user, an active remote
// session 2 for CORP\anna (with her shell) and a disconnected session 3 for CORP\bob.
class StagedMachine : public ::testing::Test {
protected:
    void SetUp() override {
        using dwplatform::testing::SessionSpec;
        SessionSpec services{0, WTSDisconnected, L"Services"};
        SessionSpec console{1, WTSActive, L"Console", L"user"};
        SessionSpec anna{2,
                         WTSActive,
                         L"RDP-Tcp#4",
                         L"anna",
                         L"CORP",
                         L"LAPTOP-7",
                         L"C:\\Windows\\System32\\mstscax.dll",
                         L"192.168.10.44",
                         true};
        SessionSpec bob{3, WTSDisconnected, L"RDP-Tcp#5", L"bob", L"CORP"};
        dwplatform::testing::SetSessions({services, console, anna, bob});
        annaSid = dwplatform::testing::AddAccount(L"CORP", L"anna");
        explorer = dwplatform::testing::AddSimulatedProcess(L"C:\\Windows\\explorer.exe", L"CORP\\anna");
    }

    dwplatform::testing::ScopedPlatformRoot root;
    std::wstring annaSid;
    DWORD explorer = 0;
};

}  // namespace sessions_test
