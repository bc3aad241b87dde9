// Windows version codes, the 64-bit flag, the adapter list and process
// owners as the service's library reads them from the machine.
#include "fixture.h"

#include "system/SystemInfo.h"

#include <ntstatus.h>
#include <winternl.h>

#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using sessions_test::StagedMachine;

// RtlGetVersion as a test wants it; the real one while no override is set.
struct KernelVersionOverride {
    bool active = false;
    DWORD major = 0, minor = 0;
    BYTE productType = VER_NT_WORKSTATION;
} g_kernel;

NTSTATUS FakeRtlGetVersion(PRTL_OSVERSIONINFOW info) {
    NTSTATUS status = RtlGetVersion(info);
    if (status != STATUS_SUCCESS || !g_kernel.active) return status;
    info->dwMajorVersion = g_kernel.major;
    info->dwMinorVersion = g_kernel.minor;
    if (info->dwOSVersionInfoSize == sizeof(RTL_OSVERSIONINFOEXW))
        reinterpret_cast<PRTL_OSVERSIONINFOEXW>(info)->wProductType = g_kernel.productType;
    return status;
}

class SystemInfo : public ::testing::Test {
protected:
    void SetUp() override {
        dwplatform::testing::RegisterExport(
            L"ntdll.dll", "RtlGetVersion",
            reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&FakeRtlGetVersion)));
        brenhall::ResetWindowsVersionCodeCache();
    }
    void TearDown() override {
        g_kernel = KernelVersionOverride();
        brenhall::ResetWindowsVersionCodeCache();
    }
    static void SetVersion(DWORD platform, DWORD major, DWORD minor, BYTE productType) {
        dwplatform::OsVersion v;
        v.platformId = platform;
        v.major = major;
        v.minor = minor;
        v.productType = productType;
        dwplatform::testing::SetOsVersion(v);
        brenhall::ResetWindowsVersionCodeCache();
    }

    dwplatform::testing::ScopedPlatformRoot root;
};

TEST_F(SystemInfo, VersionCodesAndNames) {
    constexpr DWORD NT = VER_PLATFORM_WIN32_NT, W9X = VER_PLATFORM_WIN32_WINDOWS;
    constexpr BYTE WS = VER_NT_WORKSTATION, SRV = VER_NT_SERVER, DC = VER_NT_DOMAIN_CONTROLLER;
    struct Case {
        DWORD platform, major, minor;
        BYTE product;
        bool kernelOverride;
        DWORD kernelMajor, kernelMinor;
        int code;
        const char* name;
    };
    const Case cases[] = {
        {NT, 6, 2, WS, true, 10, 0, 15, "Windows10"},  // 8.1 and later read as 6.2 without a manifest
        {NT, 6, 2, SRV, true, 10, 0, 17, "Windows2015"},
        {NT, 6, 2, WS, true, 6, 4, 15, "Windows10"},
        {NT, 6, 2, WS, true, 6, 3, 11, "Windows8"},  // 6.3 from the kernel, minor 3 not confirmed
        {NT, 6, 2, SRV, true, 6, 3, 13, "Windows2012"},
        {NT, 6, 3, WS, false, 0, 0, 12, "Windows8.1"},
        {NT, 6, 3, SRV, false, 0, 0, 14, "Windows2012r2"},
        {NT, 6, 1, WS, false, 0, 0, 10, "Windows7"},
        {NT, 6, 1, SRV, false, 0, 0, 9, "Windows2008R2"},
        {NT, 6, 1, DC, false, 0, 0, 9, "Windows2008R2"},
        {NT, 6, 0, WS, false, 0, 0, 7, "WindowsVista"},
        {NT, 6, 0, SRV, false, 0, 0, 8, "Windows2008"},
        {NT, 5, 2, WS, false, 0, 0, 5, "WindowsXP"},
        {NT, 5, 2, SRV, false, 0, 0, 6, "Windows2003"},
        {NT, 5, 1, WS, false, 0, 0, 5, "WindowsXP"},
        {NT, 5, 0, SRV, false, 0, 0, 4, "Windows2000"},
        {NT, 5, 3, WS, false, 0, 0, 18, "Other"},
        {NT, 4, 0, WS, false, 0, 0, 3, "WindowsNT"},
        {NT, 10, 0, WS, false, 0, 0, 15, "Windows10"},
        {NT, 10, 0, SRV, false, 0, 0, 17, "Windows2015"},
        {NT, 10, 1, WS, false, 0, 0, 18, "Other"},
        {NT, 11, 0, WS, false, 0, 0, 18, "Other"},
        {W9X, 4, 0, 0, false, 0, 0, 0, "Windows95"},
        {W9X, 4, 10, 0, false, 0, 0, 1, "Windows98"},
        {W9X, 4, 90, 0, false, 0, 0, 2, "WindowsME"},
        {W9X, 4, 20, 0, false, 0, 0, 18, "Other"},
        {VER_PLATFORM_WIN32s, 3, 1, 0, false, 0, 0, 18, "Other"},
    };
    for (const auto& c : cases) {
        SetVersion(c.platform, c.major, c.minor, c.product);
        g_kernel = {c.kernelOverride, c.kernelMajor, c.kernelMinor, c.product};
        EXPECT_EQ(brenhall::GetWindowsVersionCode(), c.code)
            << c.major << "." << c.minor << " " << int(c.product);
        EXPECT_EQ(brenhall::GetOsName(), c.name) << c.major << "." << c.minor;
    }
}

TEST_F(SystemInfo, KernelVersionIsOnlyAskedFromMinorTwoOnAndWhenPresent) {
    SetVersion(VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_WORKSTATION);
    g_kernel = {true, 10, 0, VER_NT_WORKSTATION};
    EXPECT_EQ(brenhall::GetWindowsVersionCode(), brenhall::kWindows7);

    dwplatform::testing::RemoveModuleExport(L"ntdll.dll", "RtlGetVersion");
    SetVersion(VER_PLATFORM_WIN32_NT, 6, 2, VER_NT_WORKSTATION);
    EXPECT_EQ(brenhall::GetWindowsVersionCode(), brenhall::kWindows8);
}

TEST_F(SystemInfo, CodeIsCachedButAnErrorIsNot) {
    SetVersion(VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_WORKSTATION);
    dwplatform::testing::InjectFailure("GetVersionExA", ERROR_INVALID_PARAMETER, 2);
    EXPECT_EQ(brenhall::GetWindowsVersionCode(), brenhall::kWindowsError);
    EXPECT_EQ(brenhall::GetOsName(), "Windows7");  // tried again
    dwplatform::testing::SetOsVersion(6, 0, 6002, true);
    EXPECT_EQ(brenhall::GetWindowsVersionCode(), brenhall::kWindows7);  // the cache holds
}

TEST_F(SystemInfo, BasicVersionRecordWhenTheExtendedOneFails) {
    // Without the extended record the product type reads 0: not a workstation.
    SetVersion(VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_WORKSTATION);
    dwplatform::testing::InjectFailure("GetVersionExA", ERROR_INVALID_PARAMETER, 1);
    EXPECT_EQ(brenhall::GetWindowsVersionCode(), brenhall::kWindows2008R2);
}

TEST_F(SystemInfo, IsWindows81AndIs64Bit) {
    SetVersion(VER_PLATFORM_WIN32_NT, 6, 3, VER_NT_WORKSTATION);
    EXPECT_TRUE(brenhall::IsWindows81());
    SetVersion(VER_PLATFORM_WIN32_NT, 10, 0, VER_NT_WORKSTATION);
    EXPECT_FALSE(brenhall::IsWindows81());

    dwplatform::testing::SetOsVersion(10, 0, 19045, true);
    EXPECT_TRUE(brenhall::IsOs64Bit());
    dwplatform::testing::SetOsVersion(10, 0, 19045, false);
    EXPECT_FALSE(brenhall::IsOs64Bit());
    dwplatform::testing::SetOsVersion(10, 0, 19045, true);
    dwplatform::testing::RemoveModuleExport(L"kernel32.dll", "GetSystemWow64DirectoryA");
    EXPECT_FALSE(brenhall::IsOs64Bit());
}

dwplatform::testing::AdapterSpec Adapter(const wchar_t* description, DWORD type, DWORD status,
                                         std::vector<std::string> unicast,
                                         std::vector<BYTE> mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}) {
    dwplatform::testing::AdapterSpec a;
    a.name = "{A}";
    a.description = description;
    a.type = type;
    a.status = status;
    a.unicast = std::move(unicast);
    a.mac = std::move(mac);
    return a;
}

TEST_F(SystemInfo, NetworkAdaptersThatCountAsTheComputersOwn) {
    dwplatform::testing::SetAdapters({
        Adapter(L"Intel(R) Ethernet Connection I219-V", 6, 1, {"192.168.1.10", "fe80::1"}),
        Adapter(L"VMware Virtual Ethernet Adapter for VMnet8", 6, 1, {"192.168.80.1"}),
        Adapter(L"Bluetooth Device (Personal Area Network)", 6, 2, {"169.254.1.1"}),
        Adapter(L"VirtualBox Host-Only Ethernet Adapter", 6, 1, {"192.168.56.1"}),
        Adapter(L"Realtek PCIe GbE", 6, 1, {"fe80::2"}),  // IPv6 only
        Adapter(L"Intel(R) Wi-Fi 6 AX201", 71, 2, {"10.0.0.7"}, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}),
        Adapter(L"Software Loopback Interface 1", 24, 1, {"127.0.0.1"}),
        Adapter(L"Tunnel adapter", 131, 1, {"10.8.0.2"}),
        Adapter(L"Dormant Ethernet", 6, 5, {"10.9.0.2"}),
        Adapter(L"Ethernet without hardware address", 6, 1, {"10.1.0.2"}, {}),
        Adapter(L"\u00dcber Ethernet", 6, 1, {"10.2.0.2"}),
    });
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> descriptions;
    };
    const Case cases[] = {
        {{},
         {"Intel(R) Ethernet Connection I219-V", "VMware Virtual Ethernet Adapter for VMnet8",
          "Intel(R) Wi-Fi 6 AX201", "Ethernet without hardware address",
          "\xc3\x9c"
          "ber Ethernet"}},
        {{"vmware"},
         {"Intel(R) Ethernet Connection I219-V", "Intel(R) Wi-Fi 6 AX201",
          "Ethernet without hardware address",
          "\xc3\x9c"
          "ber Ethernet"}},
    };
    for (const auto& c : cases) {
        std::vector<brenhall::AdapterInfo> adapters{brenhall::AdapterInfo{}};  // appended to
        ASSERT_TRUE(brenhall::GetNetworkAdapters(adapters, c.extra));
        ASSERT_EQ(adapters.size(), c.descriptions.size() + 1);
        for (size_t i = 0; i < c.descriptions.size(); ++i)
            EXPECT_EQ(adapters[i + 1].description, c.descriptions[i]);
    }

    std::vector<brenhall::AdapterInfo> adapters;
    ASSERT_TRUE(brenhall::GetNetworkAdapters(adapters, {}));
    EXPECT_EQ(adapters[0].mac, "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(adapters[0].interfaceType, 6);
    EXPECT_EQ(adapters[0].operStatus, 1);
    EXPECT_EQ(adapters[0].ipv4, std::vector<std::string>{"192.168.1.10"});
    EXPECT_EQ(adapters[0].ipv6, std::vector<std::string>{"fe80::1"});
    EXPECT_EQ(adapters[2].mac, "10-20-30-40-50-60");
    EXPECT_EQ(adapters[2].operStatus, 2);
    EXPECT_EQ(adapters[3].mac, "");
}

TEST_F(SystemInfo, AdapterListLargerThanTheFirstBuffer) {
    std::vector<dwplatform::testing::AdapterSpec> many;
    for (int i = 0; i < 60; ++i)
        many.push_back(
            Adapter((L"Ethernet adapter with a rather long description number " + std::to_wstring(i)).c_str(),
                    6, 1, {"10.0.0." + std::to_string(i + 1), "fe80::" + std::to_string(i + 1)}));
    dwplatform::testing::SetAdapters(many);
    std::vector<brenhall::AdapterInfo> adapters;
    ASSERT_TRUE(brenhall::GetNetworkAdapters(adapters, {}));
    ASSERT_EQ(adapters.size(), 60u);
    EXPECT_EQ(adapters[59].ipv4, std::vector<std::string>{"10.0.0.60"});

    dwplatform::testing::InjectFailure("GetAdaptersAddresses", ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(brenhall::GetNetworkAdapters(adapters, {}));
    dwplatform::testing::InjectFailure("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(brenhall::GetNetworkAdapters(adapters, {}));
    dwplatform::testing::SetAdapters({});
    EXPECT_FALSE(brenhall::GetNetworkAdapters(adapters, {}));  // the list itself could not be read
}

std::wstring OwnImage() {
    return dwplatform::UnixPathToWindows(std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST_F(SystemInfo, ProcessImagePathWithAndWithoutTheQueryFunction) {
    EXPECT_EQ(brenhall::GetProcessImagePath(GetCurrentProcessId()), OwnImage());
    dwplatform::testing::RemoveModuleExport(L"kernel32.dll", "QueryFullProcessImageNameW");
    EXPECT_EQ(brenhall::GetProcessImagePath(GetCurrentProcessId()), OwnImage());
    EXPECT_EQ(brenhall::GetProcessImagePath(0x7FFFFFF0), L"");
}

TEST_F(SystemInfo, ProcessImagePathRetriesAHandleNotYetReady) {
    dwplatform::testing::UseVirtualClock(0);
    dwplatform::testing::InjectFailure("QueryFullProcessImageNameW", ERROR_INVALID_HANDLE, 3);
    EXPECT_EQ(brenhall::GetProcessImagePath(GetCurrentProcessId()), OwnImage());
    EXPECT_EQ(dwplatform::clock::NowMilliseconds(), 300u);

    // One budget of 100 retries for both calls, then nothing.
    dwplatform::testing::InjectFailure("QueryFullProcessImageNameW", ERROR_INVALID_HANDLE, -1);
    dwplatform::testing::InjectFailure("GetModuleFileNameExW", ERROR_INVALID_HANDLE, -1);
    EXPECT_EQ(brenhall::GetProcessImagePath(GetCurrentProcessId()), L"");
    EXPECT_EQ(dwplatform::clock::NowMilliseconds(), 300u + 100u * 100u);

    // Other errors end the query at once and fall back.
    dwplatform::testing::ClearFailures();
    dwplatform::testing::InjectFailure("QueryFullProcessImageNameW", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(brenhall::GetProcessImagePath(GetCurrentProcessId()), OwnImage());
    EXPECT_EQ(dwplatform::clock::NowMilliseconds(), 10300u);
}

// A process that ends while the machine's processes are listed leaves a handle
// whose queries fail for good: they are not repeated.
TEST_F(SystemInfo, ProcessImagePathOfAnEndedProcessIsNotRetried) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped

    dwplatform::testing::UseVirtualClock(0);
    dwplatform::testing::InjectFailure("QueryFullProcessImageNameW", ERROR_INVALID_HANDLE, -1);
    dwplatform::testing::InjectFailure("GetModuleFileNameExW", ERROR_INVALID_HANDLE, -1);
    EXPECT_EQ(brenhall::GetProcessImagePath(static_cast<DWORD>(child)), L"");
    EXPECT_EQ(dwplatform::clock::NowMilliseconds(), 0u);
    DWORD error = 0;
    EXPECT_EQ(brenhall::GetProcessInfo(static_cast<DWORD>(child), error).path, L"");
    EXPECT_EQ(dwplatform::clock::NowMilliseconds(), 0u);

    // A live process is still waited for.
    EXPECT_EQ(brenhall::GetProcessImagePath(GetCurrentProcessId()), L"");
    EXPECT_EQ(dwplatform::clock::NowMilliseconds(), 100u * 100u);
    dwplatform::testing::ClearFailures();
    waitpid(child, nullptr, 0);
}

TEST_F(SystemInfo, ProcessInfoOfStagedAndRealProcesses) {
    dwplatform::testing::SetDomain(L"HOMEPC");
    std::wstring annaSid = dwplatform::testing::AddAccount(L"CORP", L"anna");
    DWORD anna = dwplatform::testing::AddSimulatedProcess(L"C:\\Windows\\explorer.exe", L"CORP\\anna", 2);
    DWORD orphan = dwplatform::testing::AddSimulatedProcess(L"C:\\Tools\\svc.exe", L"S-1-5-21-7-8-9-1500", 0);

    DWORD error = 99;
    brenhall::ProcessInfo info = brenhall::GetProcessInfo(anna, error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(info.pid, anna);
    EXPECT_EQ(info.name, L"explorer.exe");
    EXPECT_EQ(info.path, L"C:\\Windows\\explorer.exe");
    EXPECT_EQ(info.user, L"anna");
    EXPECT_EQ(info.domain, L"CORP");
    EXPECT_EQ(info.sid, annaSid);

    // A SID without an account name: its text, no names, and no error.
    info = brenhall::GetProcessInfo(orphan, error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(info.sid, L"S-1-5-21-7-8-9-1500");
    EXPECT_EQ(info.user, L"");
    EXPECT_EQ(info.domain, L"");

    info = brenhall::GetProcessInfo(GetCurrentProcessId(), error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(info.path, OwnImage());
    EXPECT_FALSE(info.sid.empty());
    EXPECT_FALSE(info.user.empty());

    info = brenhall::GetProcessInfo(0x6FFFFFF0, error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(info.pid, 0x6FFFFFF0u);
    EXPECT_TRUE(info.path.empty() && info.name.empty() && info.sid.empty() && info.user.empty());

    struct Case {
        const char* call;
        DWORD expected;
    };
    const Case failures[] = {{"OpenProcessToken", ERROR_ACCESS_DENIED},
                             {"GetTokenInformation", ERROR_ACCESS_DENIED}};
    for (const auto& c : failures) {
        dwplatform::testing::InjectFailure(c.call, ERROR_ACCESS_DENIED, -1);
        info = brenhall::GetProcessInfo(anna, error);
        EXPECT_EQ(error, c.expected) << c.call;
        EXPECT_TRUE(info.sid.empty()) << c.call;
        dwplatform::testing::ClearFailures();
    }
}

}  // namespace
