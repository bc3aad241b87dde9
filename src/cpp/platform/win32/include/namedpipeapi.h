// Named pipes. Instances of "\\.\PIPE\name" are served by the process that
// created the first one; clients connect from any process of the same platform
// root. Message boundaries are kept. See docs/PLATFORM-KERNEL.md.
#pragma once

#include <fileapi.h>
#include <winbase.h>

#define PIPE_ACCESS_INBOUND 0x00000001
#define PIPE_ACCESS_OUTBOUND 0x00000002
#define PIPE_ACCESS_DUPLEX 0x00000003

#define PIPE_WAIT 0x00000000
#define PIPE_NOWAIT 0x00000001
#define PIPE_READMODE_BYTE 0x00000000
#define PIPE_READMODE_MESSAGE 0x00000002
#define PIPE_TYPE_BYTE 0x00000000
#define PIPE_TYPE_MESSAGE 0x00000004
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#define PIPE_UNLIMITED_INSTANCES 255

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000
#define NMPWAIT_WAIT_FOREVER 0xffffffff

// The security attributes' DACL is recorded on the instance (not enforced).
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// FALSE with ERROR_PIPE_CONNECTED when a client came before the call; on an
// overlapped instance FALSE with ERROR_IO_PENDING while none has come.
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
BOOL DisconnectNamedPipe(HANDLE hNamedPipe);
BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout);
// The connected client's process and its session (ProcessIdToSessionId of
// that process, taken when the client was accepted).
BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId);
BOOL GetNamedPipeClientSessionId(HANDLE Pipe, PULONG ClientSessionId);
// The server's process: as the kernel recorded it when this client connected
// (on a server end, the calling process).
BOOL GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId);
// The calling thread impersonates the connected client: a token of the
// account the client had when it connected (never its process's account
// now); ERROR_CANNOT_IMPERSONATE before a client is connected.
BOOL ImpersonateNamedPipeClient(HANDLE hNamedPipe);
