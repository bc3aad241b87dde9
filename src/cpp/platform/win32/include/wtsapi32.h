// Terminal-services sessions of the machine model.
#pragma once

#include <windows.h>
#include <wtsnotify.h>

#define WTS_CURRENT_SERVER ((HANDLE) nullptr)
#define WTS_CURRENT_SERVER_HANDLE ((HANDLE) nullptr)
#define WTS_CURRENT_SESSION (static_cast<DWORD>(-1))

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef enum _WTS_INFO_CLASS {
    WTSInitialProgram,
    WTSApplicationName,
    WTSWorkingDirectory,
    WTSOEMId,
    WTSSessionId,
    WTSUserName,
    WTSWinStationName,
    WTSDomainName,
    WTSConnectState,
    WTSClientBuildNumber,
    WTSClientName,
    WTSClientDirectory,
    WTSClientProductId,
    WTSClientHardwareId,
    WTSClientAddress,
    WTSClientDisplay,
    WTSClientProtocolType,
    WTSIdleTime,
    WTSLogonTime,
    WTSIncomingBytes,
    WTSOutgoingBytes,
    WTSIncomingFrames,
    WTSOutgoingFrames,
    WTSClientInfo,
    WTSSessionInfo,
    WTSSessionInfoEx,
    WTSConfigInfo,
    WTSValidationInfo,
    WTSSessionAddressV4,
    WTSIsRemoteSession
} WTS_INFO_CLASS;
static_assert(WTSIsRemoteSession == 29, "WTS_INFO_CLASS keeps Windows' numbering");

typedef struct _WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

// AddressFamily is AF_INET (2), AF_INET6 (23) or AF_UNSPEC; an IPv4 address
// is in bytes 2 to 5 of Address, an IPv6 address in bytes 0 to 15.
typedef struct _WTS_CLIENT_ADDRESS {
    DWORD AddressFamily;
    BYTE Address[20];
} WTS_CLIENT_ADDRESS, *PWTS_CLIENT_ADDRESS;

// Version must be 1. The list is one block: free it with WTSFreeMemory.
BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_SESSION_INFOW* ppSessionInfo,
                           DWORD* pCount);
// Texts come as wide strings with their zero, WTSSessionId and
// WTSConnectState as a DWORD, WTSClientAddress as a WTS_CLIENT_ADDRESS,
// WTSIsRemoteSession as one byte (TRUE or FALSE); the buffer is freed with
// WTSFreeMemory. An unknown session gives ERROR_FILE_NOT_FOUND.
BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                 LPWSTR* ppBuffer, DWORD* pBytesReturned);
void WTSFreeMemory(PVOID pMemory);
// The session attached to the physical console, 0xFFFFFFFF when none is.
DWORD WTSGetActiveConsoleSessionId();
