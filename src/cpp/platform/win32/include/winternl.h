// Native-layer declarations that user code looks up in ntdll.dll.
#pragma once

#include <windef.h>
#include <winnt.h>

#ifndef DW_NTSTATUS_DEFINED
#define DW_NTSTATUS_DEFINED
typedef LONG NTSTATUS;
#endif
#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS (static_cast<NTSTATUS>(0x00000000L))
#endif
#ifndef STATUS_INVALID_PARAMETER
#define STATUS_INVALID_PARAMETER (static_cast<NTSTATUS>(0xC000000DL))
#endif

typedef OSVERSIONINFOW RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
typedef OSVERSIONINFOEXW RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;

// The true kernel version of the machine model, whatever the program's
// manifest says; fills the extended record when its size says so.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);
