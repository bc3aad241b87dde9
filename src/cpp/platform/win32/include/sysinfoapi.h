// System information: the WOW64 system folder and version checks against the
// machine model's version.
#pragma once

#include <windef.h>
#include <winnt.h>

// The 32-bit system folder of a 64-bit machine; 0 with
// ERROR_CALL_NOT_IMPLEMENTED on a 32-bit one. Returns the length without the
// zero, or the size needed when the buffer is short.
UINT GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetSystemWow64DirectoryW(LPWSTR lpBuffer, UINT uSize);

// The Windows folder and the system folder of the machine model, the same rules.
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_SUITENAME 0x0000040
#define VER_PRODUCT_TYPE 0x0000080

#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7

#ifndef ERROR_BAD_ARGUMENTS
#define ERROR_BAD_ARGUMENTS 160L
#endif
#ifndef ERROR_OLD_WIN_VERSION
#define ERROR_OLD_WIN_VERSION 1150L
#endif

ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);
// True when every field named in dwTypeMask meets its condition; false with
// ERROR_OLD_WIN_VERSION otherwise.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                        ULONGLONG dwlConditionMask);
