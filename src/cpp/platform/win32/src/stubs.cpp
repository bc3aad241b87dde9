// Calls not implemented yet: they fail with ERROR_CALL_NOT_IMPLEMENTED.
#include "internal.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#define DW_STUB(result)                           \
    do {                                          \
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED); \
        return result;                            \
    } while (0)

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR, DWORD) {
    DW_STUB(FALSE);
}
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR) {
    DW_STUB(FALSE);
}
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL) {
    DW_STUB(FALSE);
}
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR, LPBOOL, PACL*, LPBOOL) {
    DW_STUB(FALSE);
}
BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL) {
    DW_STUB(FALSE);
}
BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR, LPBOOL, PACL*, LPBOOL) {
    DW_STUB(FALSE);
}
BOOL InitializeAcl(PACL, DWORD, DWORD) {
    DW_STUB(FALSE);
}
BOOL IsValidAcl(PACL) {
    DW_STUB(FALSE);
}
BOOL AddAccessAllowedAce(PACL, DWORD, DWORD, PSID) {
    DW_STUB(FALSE);
}
BOOL AddAccessAllowedAceEx(PACL, DWORD, DWORD, DWORD, PSID) {
    DW_STUB(FALSE);
}
BOOL AddAccessDeniedAce(PACL, DWORD, DWORD, PSID) {
    DW_STUB(FALSE);
}
BOOL AddMandatoryAce(PACL, DWORD, DWORD, DWORD, PSID) {
    DW_STUB(FALSE);
}
BOOL GetAce(PACL, DWORD, LPVOID*) {
    DW_STUB(FALSE);
}
BOOL GetAclInformation(PACL, LPVOID, DWORD, ACL_INFORMATION_CLASS) {
    DW_STUB(FALSE);
}
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                              DWORD, DWORD, PSID*) {
    DW_STUB(FALSE);
}
PVOID FreeSid(PSID) {
    return nullptr;
}
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE, PSID, PSID, DWORD*) {
    DW_STUB(FALSE);
}
DWORD GetLengthSid(PSID) {
    DW_STUB(0);
}
BOOL IsValidSid(PSID) {
    DW_STUB(FALSE);
}
BOOL EqualSid(PSID, PSID) {
    DW_STUB(FALSE);
}
BOOL CopySid(DWORD, PSID, PSID) {
    DW_STUB(FALSE);
}
PDWORD GetSidSubAuthority(PSID, DWORD) {
    DW_STUB(nullptr);
}
PUCHAR GetSidSubAuthorityCount(PSID) {
    DW_STUB(nullptr);
}
BOOL ImpersonateLoggedOnUser(HANDLE) {
    DW_STUB(FALSE);
}
BOOL RevertToSelf() {
    return TRUE;
}
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG) {
    DW_STUB(FALSE);
}
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG) {
    DW_STUB(FALSE);
}
BOOL ConvertSidToStringSidW(PSID, LPWSTR*) {
    DW_STUB(FALSE);
}
BOOL ConvertSidToStringSidA(PSID, LPSTR*) {
    DW_STUB(FALSE);
}
BOOL ConvertStringSidToSidW(LPCWSTR, PSID*) {
    DW_STUB(FALSE);
}
BOOL ConvertStringSidToSidA(LPCSTR, PSID*) {
    DW_STUB(FALSE);
}
DWORD SetEntriesInAclW(ULONG, PEXPLICIT_ACCESS_W, PACL, PACL*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD SetSecurityInfo(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

int WSAStartup(WORD, LPWSADATA) {
    return WSASYSNOTREADY;
}
int WSACleanup() {
    return SOCKET_ERROR;
}
int WSAGetLastError() {
    return static_cast<int>(GetLastError());
}
void WSASetLastError(int iError) {
    SetLastError(static_cast<DWORD>(iError));
}
SOCKET socket(int, int, int) {
    SetLastError(WSANOTINITIALISED);
    return INVALID_SOCKET;
}
int closesocket(SOCKET) {
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
}
INT WSAAddressToStringA(LPSOCKADDR, DWORD, LPWSAPROTOCOL_INFOA, LPSTR, LPDWORD) {
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
}
INT WSAAddressToStringW(LPSOCKADDR, DWORD, LPWSAPROTOCOL_INFOW, LPWSTR, LPDWORD) {
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
}
INT inet_pton(INT, PCSTR, PVOID) {
    SetLastError(WSAEAFNOSUPPORT);
    return -1;
}
PCSTR inet_ntop(INT, const VOID*, PSTR, size_t) {
    SetLastError(WSAEAFNOSUPPORT);
    return nullptr;
}
