// Overlapped I/O: the record of an operation that may complete later, its
// result, and cancellation.
#pragma once

#include <windef.h>
#include <winerror.h>

// Internal holds the operation's status while it runs (STATUS_PENDING) and
// its Windows error code once it has completed; InternalHigh the bytes moved.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define STATUS_PENDING 0x00000103L
#define HasOverlappedIoCompleted(lpOverlapped) ((lpOverlapped)->Internal != STATUS_PENDING)

// The result of an overlapped operation; with bWait, waits for it to complete.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait);
// Cancels the pending operation of lpOverlapped (every pending operation of the
// handle when null); it completes with ERROR_OPERATION_ABORTED. ERROR_NOT_FOUND
// when nothing was pending.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
BOOL CancelIo(HANDLE hFile);
