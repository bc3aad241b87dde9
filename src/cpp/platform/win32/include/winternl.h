// Native-layer declarations that user code looks up in ntdll.dll.
#pragma once

#include <windef.h>
#include <winnt.h>

#ifndef DW_NTSTATUS_DEFINED
#define DW_NTSTATUS_DEFINED
typedef LONG NTSTATUS;
#endif

typedef OSVERSIONINFOW RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
typedef OSVERSIONINFOEXW RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;

// The true kernel version of the machine model, whatever the program's
// manifest says; fills the extended record when its size says so.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);
