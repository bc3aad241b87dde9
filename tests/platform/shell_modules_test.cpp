// Special folders, the known-module table, OS version and the virtual clock.
#include <windows.h>
#include <shlobj.h>

#include <dwplatform/testing.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

class MachineTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root_;

    static std::wstring FolderOf(int csidl) {
        PIDLIST_ABSOLUTE pidl = nullptr;
        if (FAILED(SHGetSpecialFolderLocation(nullptr, csidl, &pidl))) return L"<failed>";
        wchar_t path[MAX_PATH];
        BOOL ok = SHGetPathFromIDListW(pidl, path);
        IMalloc* malloc = nullptr;
        EXPECT_EQ(S_OK, SHGetMalloc(&malloc));
        malloc->Free(pidl);
        malloc->Release();
        return ok ? path : L"<no path>";
    }
};

TEST_F(MachineTest, SpecialFoldersComeFromTheModelAndExist) {
    struct Case {
        int csidl;
        const wchar_t* path;
    };
    const Case cases[] = {
        {CSIDL_DESKTOP, L"C:\\Users\\user\\Desktop"},
        {CSIDL_PERSONAL, L"C:\\Users\\user\\Documents"},
        {CSIDL_COMMON_APPDATA, L"C:\\ProgramData"},
        {CSIDL_PROFILE, L"C:\\Users\\user"},
        {CSIDL_WINDOWS, L"C:\\Windows"},
        {CSIDL_SYSTEM, L"C:\\Windows\\System32"},
        {CSIDL_PROGRAM_FILES, L"C:\\Program Files"},
        {CSIDL_PROGRAM_FILESX86, L"C:\\Program Files (x86)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.csidl);
        EXPECT_EQ(c.path, FolderOf(c.csidl));
        EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesW(c.path));
    }
    PIDLIST_ABSOLUTE pidl = nullptr;
    EXPECT_TRUE(FAILED(SHGetSpecialFolderLocation(nullptr, 0x7777, &pidl)));

    dwplatform::testing::SetSpecialFolder(CSIDL_COMMON_APPDATA, L"C:\\Elsewhere\\Data");
    EXPECT_EQ(L"C:\\Elsewhere\\Data", FolderOf(CSIDL_COMMON_APPDATA));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesW(L"C:\\Elsewhere\\Data"));
    dwplatform::testing::SetUserName(L"anna");
    EXPECT_EQ(L"C:\\Users\\anna\\Documents", FolderOf(CSIDL_PERSONAL));
}

TEST_F(MachineTest, KnownModuleTableDecidesWhatLoads) {
    HMODULE shell = LoadLibraryW(L"SHELL32.DLL");
    ASSERT_NE(nullptr, shell);
    using KnownFolderFn = HRESULT (*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
    auto fn = reinterpret_cast<KnownFolderFn>(GetProcAddress(shell, "SHGetKnownFolderPath"));
    ASSERT_NE(nullptr, fn);
    PWSTR path = nullptr;
    ASSERT_EQ(S_OK, fn(FOLDERID_Downloads, 0, nullptr, &path));
    EXPECT_EQ(std::wstring(L"C:\\Users\\user\\Downloads"), path);
    CoTaskMemFree(path);
    EXPECT_EQ(nullptr, GetProcAddress(shell, "NoSuchExport"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());

    // An older system: the export is gone.
    dwplatform::testing::RemoveModuleExport(L"Shell32.dll", "SHGetKnownFolderPath");
    EXPECT_EQ(nullptr, GetProcAddress(shell, "SHGetKnownFolderPath"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    EXPECT_TRUE(FreeLibrary(shell));

    EXPECT_EQ(nullptr, LoadLibraryW(L"nosuch.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
    dwplatform::testing::RemoveModule(L"shell32");
    EXPECT_EQ(nullptr, LoadLibraryW(L"Shell32.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

    // A test can add a module with code of its own.
    static int calls = 0;
    using Fn = int (*)();
    dwplatform::testing::SetModuleExports(L"extra.dll", {"Answer"});
    dwplatform::testing::RegisterExport(L"extra.dll", "Answer", reinterpret_cast<FARPROC>(+[]() -> int {
                                            ++calls;
                                            return 42;
                                        }));
    HMODULE extra = LoadLibraryW(L"C:\\Windows\\System32\\Extra.DLL");
    ASSERT_NE(nullptr, extra);
    auto answer = reinterpret_cast<Fn>(GetProcAddress(extra, "Answer"));
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(42, answer());
    wchar_t name[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(extra, name, MAX_PATH), 0u);
    EXPECT_EQ(std::wstring(L"C:\\Windows\\System32\\extra.dll"), name);
    FreeLibrary(extra);

    dwplatform::testing::ResetModules();
    EXPECT_NE(nullptr, LoadLibraryW(L"shell32.dll"));
}

TEST_F(MachineTest, VersionComesFromTheModel) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
    EXPECT_EQ(10u, info.dwMajorVersion);
    EXPECT_EQ(0u, info.dwMinorVersion);
    EXPECT_EQ(19045u, info.dwBuildNumber);
    EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), info.dwPlatformId);
    BOOL wow = FALSE;
    EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_TRUE(wow);

    dwplatform::testing::SetOsVersion(5, 1, 2600, false);
    OSVERSIONINFOA a{};
    a.dwOSVersionInfoSize = sizeof a;
    ASSERT_TRUE(GetVersionExA(&a));
    EXPECT_EQ(5u, a.dwMajorVersion);
    EXPECT_EQ(2600u, a.dwBuildNumber);
    EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_FALSE(wow);

    OSVERSIONINFOW bad{};
    bad.dwOSVersionInfoSize = 3;
    EXPECT_FALSE(GetVersionExW(&bad));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST_F(MachineTest, VirtualClockDrivesTickCountAndSleep) {
    dwplatform::testing::UseVirtualClock(1000);
    EXPECT_EQ(1000u, GetTickCount());
    Sleep(250);
    EXPECT_EQ(1250u, GetTickCount());
    dwplatform::testing::AdvanceClock(0x100000000ULL);
    EXPECT_EQ(0x100000000ULL + 1250, GetTickCount64());
    EXPECT_EQ(1250u, GetTickCount());  // the 32-bit count wraps
}

TEST_F(MachineTest, CriticalSectionIsRecursive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

// A section entered by spinning is as exclusive as one entered by sleeping:
// threads that meet in it (no spin, the default, a long spin) lose no update,
// and another thread cannot enter while it is held.
TEST_F(MachineTest, CriticalSectionExcludesWhetherEnteredSpinningOrSleeping) {
    for (const int spin : {-1, 0, 4000}) {
        SCOPED_TRACE(spin);
        CRITICAL_SECTION cs;
        if (spin < 0)
            InitializeCriticalSection(&cs);
        else
            ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, static_cast<DWORD>(spin)));
        long long counter = 0;  // plain: only the section keeps it whole
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; ++i) {
                    EnterCriticalSection(&cs);
                    EnterCriticalSection(&cs);  // recursive
                    counter = counter + 1;
                    LeaveCriticalSection(&cs);
                    LeaveCriticalSection(&cs);
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(6 * 20000, counter);

        EnterCriticalSection(&cs);
        bool entered = true;
        std::thread([&] {
            entered = TryEnterCriticalSection(&cs) != FALSE;
            if (entered) LeaveCriticalSection(&cs);
        }).join();
        EXPECT_FALSE(entered);
        LeaveCriticalSection(&cs);
        DeleteCriticalSection(&cs);
    }
}

}  // namespace
