#include "system/SystemInfo.h"

#include <brenhall/Files.h>
#include <brenhall/SystemApi.h>
#include <brenhall/Text.h>

#include <winsock2.h>
#include <iphlpapi.h>
#include <psapi.h>
#include <sddl.h>
#include <ntstatus.h>
#include <winternl.h>

#include <array>
#include <atomic>
#include <cstdio>

namespace brenhall {
namespace {

constexpr int kNoCachedCode = 20;
std::atomic<int> cachedVersionCode{kNoCachedCode};

// Fixed at start-up, never changed: several threads may enumerate at once.
const std::array<std::string, 5> kAdapterSkipWords = {"virtualbox host-only ethernet", "kernel debug",
                                                      "bluetooth device", "virtual wifi miniport adapter",
                                                      "usb remote ndis network device"};

typedef NTSTATUS(WINAPI* RtlGetVersionFn)(PRTL_OSVERSIONINFOW);
typedef BOOL(WINAPI* QueryFullProcessImageNameFn)(HANDLE, DWORD, LPWSTR, PDWORD);
typedef UINT(WINAPI* GetSystemWow64DirectoryFn)(LPSTR, UINT);

int ComputeVersionCode() {
    OSVERSIONINFOEXA version{};
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
    if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version))) {
        version = OSVERSIONINFOEXA{};
        version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version))) return kWindowsError;
        version.wProductType = 0;
    }
    const DWORD major = version.dwMajorVersion, minor = version.dwMinorVersion;
    if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        if (major == 4 && minor == 0) return kWindows95;
        if (major == 4 && minor == 10) return kWindows98;
        if (major == 4 && minor == 90) return kWindowsME;
        return kWindowsOther;
    }
    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) return kWindowsOther;
    const bool workstation = version.wProductType == VER_NT_WORKSTATION;
    if (major <= 4) return kWindowsNT;
    if (major == 5) {
        if (minor == 0) return kWindows2000;
        if (minor == 1) return kWindowsXP;
        if (minor == 2) return workstation ? kWindowsXP : kWindows2003;
        return kWindowsOther;
    }
    if (major == 6) {
        if (minor >= 2) {
            // Without a compatibility manifest the version above reads 6.2 from
            // Windows 8 on; the kernel's own answer tells the truth.
            WindowsDll ntdll(L"ntdll.dll");
            auto rtlGetVersion = ntdll.GetHandle()
                                     ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                           GetProcAddress(ntdll.GetHandle(), "RtlGetVersion")))
                                     : nullptr;
            if (rtlGetVersion) {
                RTL_OSVERSIONINFOEXW kernel{};
                kernel.dwOSVersionInfoSize = sizeof kernel;
                if (rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&kernel)) == STATUS_SUCCESS &&
                    ((kernel.dwMajorVersion == 6 && kernel.dwMinorVersion == 4) ||
                     (kernel.dwMajorVersion == 10 && kernel.dwMinorVersion == 0)))
                    return kernel.wProductType == VER_NT_WORKSTATION ? kWindows10 : kWindows2015;
            }
        }
        if (minor == 3 || IsWindows81()) return workstation ? kWindows81 : kWindows2012r2;
        if (minor == 2) return workstation ? kWindows8 : kWindows2012;
        if (minor == 1) return workstation ? kWindows7 : kWindows2008R2;
        return workstation ? kWindowsVista : kWindows2008;
    }
    if (major == 10) return minor == 0 ? (workstation ? kWindows10 : kWindows2015) : kWindowsOther;
    return kWindowsOther;
}

std::string MacText(const BYTE* bytes, ULONG length) {
    std::string text;
    char part[4];
    for (ULONG i = 0; i < length; ++i) {
        std::snprintf(part, sizeof part, i ? "-%02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}

std::string Utf8Of(const wchar_t* text) {
    if (!text) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

// Whether the process of a handle has ended; a handle that cannot tell counts as ended.
bool ProcessHasEnded(HANDLE process) {
    DWORD code = 0;
    return !GetExitCodeProcess(process, &code) || code != STILL_ACTIVE;
}

// One call of an image-path query, repeated while the process handle is
// still being set up (ERROR_INVALID_HANDLE); retries come from a shared budget.
// A process that has ended never answers: its query is not repeated, or every
// short-lived process met while listing them would cost the whole budget.
template <class Call>
bool WithRetries(HANDLE process, Call call, int& retries) {
    for (;;) {
        if (call()) return true;
        if (GetLastError() != ERROR_INVALID_HANDLE || retries <= 0 || ProcessHasEnded(process)) return false;
        --retries;
        Sleep(100);
    }
}

}  // namespace

int GetWindowsVersionCode() {
    int cached = cachedVersionCode.load();
    if (cached != kNoCachedCode) return cached;
    int code = ComputeVersionCode();
    if (code != kWindowsError) cachedVersionCode.store(code);
    return code;
}

void ResetWindowsVersionCodeCache() {
    cachedVersionCode.store(kNoCachedCode);
}

bool IsWindows81() {
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMinorVersion = 3;
    ULONGLONG condition = VerSetConditionMask(0, VER_MINORVERSION, VER_EQUAL);
    return VerifyVersionInfoW(&version, VER_MINORVERSION, condition) != FALSE;
}

std::string GetOsName() {
    static const char* const kNames[] = {"Windows95",
                                         "Windows98",
                                         "WindowsME",
                                         "WindowsNT",
                                         "Windows2000",
                                         "WindowsXP",
                                         "Windows2003",
                                         "WindowsVista",
                                         "Windows2008",
                                         "Windows2008R2",
                                         "Windows7",
                                         "Windows8",
                                         "Windows8.1",
                                         "Windows2012",
                                         "Windows2012r2",
                                         "Windows10",
                                         "",
                                         "Windows2015",
                                         "Other",
                                         "Error"};
    int code = GetWindowsVersionCode();
    if (code < 0 || code >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return std::string();
    return kNames[code];
}

bool IsOs64Bit() {
    HMODULE kernel32 = LoadLibraryA("kernel32.dll");
    if (!kernel32) return false;
    bool result = false;
    auto getWow64 = reinterpret_cast<GetSystemWow64DirectoryFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "GetSystemWow64DirectoryA")));
    if (getWow64) {
        char folder[MAX_PATH];
        result = getWow64(folder, MAX_PATH) > 0;
    }
    FreeLibrary(kernel32);
    return result;
}

bool GetNetworkAdapters(std::vector<AdapterInfo>& adapters, const std::vector<std::string>& extraSkipWords) {
    HANDLE heap = GetProcessHeap();
    ULONG size = 15000;
    auto* list = static_cast<PIP_ADAPTER_ADDRESSES>(HeapAlloc(heap, 0, size));
    if (!list) return false;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int call = 0; call < 3; ++call) {
        result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size);
        if (result != ERROR_BUFFER_OVERFLOW) break;
        HeapFree(heap, 0, list);
        list = nullptr;
        if (call == 2) break;
        list = static_cast<PIP_ADAPTER_ADDRESSES>(HeapAlloc(heap, 0, size));
        if (!list) return false;
    }
    if (result != NO_ERROR) {
        if (list) HeapFree(heap, 0, list);
        return false;
    }
    for (PIP_ADAPTER_ADDRESSES a = list; a; a = a->Next) {
        AdapterInfo info;
        info.description = Utf8Of(a->Description);
        bool candidate = (a->IfType == IF_TYPE_ETHERNET_CSMACD || a->IfType == IF_TYPE_IEEE80211) &&
                         (a->OperStatus == IfOperStatusUp || a->OperStatus == IfOperStatusDown);
        if (!candidate) continue;
        std::string lower = ToLower(info.description);
        bool skipped = false;
        for (const auto& word : kAdapterSkipWords) skipped = skipped || lower.find(word) != std::string::npos;
        for (const auto& word : extraSkipWords) skipped = skipped || lower.find(word) != std::string::npos;
        if (skipped) continue;
        info.mac = MacText(a->PhysicalAddress,
                           std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH));
        info.interfaceType = static_cast<std::int32_t>(a->IfType);
        info.operStatus = static_cast<std::uint8_t>(a->OperStatus);
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            if (!u->Address.lpSockaddr) continue;
            ADDRESS_FAMILY family = u->Address.lpSockaddr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            std::string text = SockAddrToString(u->Address.lpSockaddr, u->Address.iSockaddrLength);
            if (text.empty()) continue;
            (family == AF_INET ? info.ipv4 : info.ipv6).push_back(text);
        }
        if (!info.ipv4.empty()) adapters.push_back(std::move(info));
    }
    HeapFree(heap, 0, list);
    return true;
}

std::wstring GetProcessImagePath(DWORD processId) {
    DWORD access = GetWindowsVersionCode() >= kWindowsVista ? PROCESS_QUERY_LIMITED_INFORMATION
                                                            : PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
    HANDLE process = OpenProcess(access, FALSE, processId);
    if (!process) return std::wstring();
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        CloseHandle(process);
        return std::wstring();
    }
    std::vector<wchar_t> buffer(2048, L'\0');
    int retries = 100;
    bool ok = false;
    WindowsDll kernel32(L"kernel32.dll");
    auto query = kernel32.GetHandle()
                     ? reinterpret_cast<QueryFullProcessImageNameFn>(reinterpret_cast<void*>(
                           GetProcAddress(kernel32.GetHandle(), "QueryFullProcessImageNameW")))
                     : nullptr;
    if (query)
        ok = WithRetries(
            process,
            [&] {
                DWORD size = static_cast<DWORD>(buffer.size());
                return query(process, 0, buffer.data(), &size) != FALSE;
            },
            retries);
    if (!ok)
        ok = WithRetries(
            process,
            [&] {
                return GetModuleFileNameExW(process, nullptr, buffer.data(),
                                            static_cast<DWORD>(buffer.size())) != 0;
            },
            retries);
    std::wstring path = ok ? std::wstring(buffer.data()) : std::wstring();
    CloseHandle(token);
    CloseHandle(process);
    return path;
}

ProcessInfo GetProcessInfo(DWORD processId, DWORD& errorCode) {
    errorCode = 0;
    ProcessInfo info;
    info.pid = processId;
    DWORD access = GetWindowsVersionCode() >= kWindowsVista ? PROCESS_QUERY_LIMITED_INFORMATION
                                                            : PROCESS_QUERY_INFORMATION;
    HANDLE process = OpenProcess(access, FALSE, processId);
    if (!process) {
        errorCode = GetLastError();
        return info;
    }
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        errorCode = GetLastError();
        CloseHandle(process);
        return info;
    }
    info.path = GetProcessImagePath(processId);
    info.name = ExtractFileName(info.path);

    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        // Without a size there is nothing to read the user into.
        errorCode = GetLastError();
    } else {
        std::vector<BYTE> buffer;
        try {
            buffer.resize(size);
        } catch (const std::bad_alloc&) {
            errorCode = ERROR_NOT_ENOUGH_MEMORY;
        }
        if (errorCode == 0 && !buffer.empty()) {
            if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
                errorCode = GetLastError();
            } else {
                PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
                LPWSTR text = nullptr;
                if (ConvertSidToStringSidW(sid, &text)) {
                    info.sid = text;
                    LocalFree(text);
                }
                wchar_t user[260] = {}, domain[260] = {};
                DWORD userLength = 260, domainLength = 260;
                SID_NAME_USE use;
                if (LookupAccountSidW(nullptr, sid, user, &userLength, domain, &domainLength, &use)) {
                    info.user = user;
                    info.domain = domain;
                }
            }
        }
    }
    CloseHandle(token);
    CloseHandle(process);
    return info;
}

}  // namespace brenhall
