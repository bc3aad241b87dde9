// NTSTATUS values; Windows declares them here, not in <winternl.h>.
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
