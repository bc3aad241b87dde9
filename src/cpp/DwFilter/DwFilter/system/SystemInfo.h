// The common library's view of the machine: Windows version, 64-bit flag,
// the computer's own network adapters and the owner and image of a process.
// No routine throws.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brenhall {

// GetWindowsVersionCode results; callers compare them by number (Vista or
// later is at least kWindowsVista, which Other and Error also pass).
enum WindowsVersionCode : int {
    kWindows95 = 0,
    kWindows98 = 1,
    kWindowsME = 2,
    kWindowsNT = 3,
    kWindows2000 = 4,
    kWindowsXP = 5,
    kWindows2003 = 6,
    kWindowsVista = 7,
    kWindows2008 = 8,
    kWindows2008R2 = 9,
    kWindows7 = 10,
    kWindows8 = 11,
    kWindows81 = 12,
    kWindows2012 = 13,
    kWindows2012r2 = 14,
    kWindows10 = 15,
    kWindows2015 = 17,
    kWindowsOther = 18,
    kWindowsError = 19,
};

struct AdapterInfo {
    std::string description;  // UTF-8
    std::string mac;          // "00-1A-2B-3C-4D-5E"; empty without a physical address
    std::int32_t interfaceType = 0;
    std::uint8_t operStatus = 0;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
};

struct ProcessInfo {
    DWORD pid = 0;
    std::wstring name;
    std::wstring path;
    std::wstring user;
    std::wstring domain;
    std::wstring sid;
};

int GetWindowsVersionCode();
bool IsWindows81();
// The code's name; empty for a code without one.
std::string GetOsName();
bool IsOs64Bit();
// Appends the Ethernet and wireless adapters (up or down) that have an IPv4
// address and whose description holds none of the skip words; false only
// when the adapter list cannot be read.
bool GetNetworkAdapters(std::vector<AdapterInfo>& adapters, const std::vector<std::string>& extraSkipWords);
std::wstring GetProcessImagePath(DWORD processId);
// errorCode 0: the process was opened and its token's user read.
ProcessInfo GetProcessInfo(DWORD processId, DWORD& errorCode);

// Empties the process-wide version cache (tests that change the machine).
void ResetWindowsVersionCodeCache();

}  // namespace brenhall
