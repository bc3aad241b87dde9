// Failure-tolerant wrappers of registry reads, version resources, the security
// of shared kernel objects and socket-address text. None of them throws.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brenhall {

// The value's data up to its first zero byte; the default when it is missing,
// larger than 1024 bytes or unreadable.
std::string RegReadString(HKEY key, const std::string& valueName, const std::string& defaultValue);
// Appends the key's value names; true when enumeration ended normally.
bool RegGetValueNames(HKEY key, std::vector<std::string>& names);
// A value of HKLM\Software\Microsoft\Windows\CurrentVersion (or the default),
// ending with a backslash unless empty.
std::wstring GetCurrentVersionFolder(const std::wstring& valueName, const std::wstring& defaultValue,
                                     bool view64);

// The product-version words of the fixed version information.
bool GetFixedFileVersion(const std::wstring& path, DWORD& mostSignificant, DWORD& leastSignificant);
// "a.b.c.d", or empty without a version resource.
std::string GetFileVersionText(const std::wstring& path);
// The entry of the first translation that has it, trailing zeros, blanks and line ends removed.
bool GetVersionInfoString(const std::wstring& path, const std::wstring& entry, std::wstring& value);
bool GetFileProductName(const std::wstring& path, std::wstring& name);

// Attributes for the kernel objects shared with user sessions: LocalSystem and
// Administrators have full access, everybody else only what a client needs.
// The record and its descriptor are LocalAlloc'ed; release both with LocalFree.
SECURITY_ATTRIBUTES* CreateSharedObjectSecurityAttributes();
// Lets low-integrity processes open the object (Vista and later).
bool SetLowIntegrityLabel(HANDLE& object);

bool InitWinsock();
std::string SockAddrToString(const sockaddr* address, int length);
// The address in network byte order.
std::string Ipv4ToString(std::uint32_t address);

}  // namespace brenhall
