// Local security authority: policy handles, name lookup and account rights.
// The simulated machine keeps granted rights per SID in its model.
#pragma once

#include <ntstatus.h>
#include <securitybaseapi.h>
#include <windef.h>
#include <winnt.h>

typedef PVOID LSA_HANDLE;
typedef LSA_HANDLE* PLSA_HANDLE;

// Length and MaximumLength count bytes, not characters; Buffer need not end in a zero.
typedef struct _LSA_UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} LSA_UNICODE_STRING, *PLSA_UNICODE_STRING;

typedef struct _LSA_OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} LSA_OBJECT_ATTRIBUTES, *PLSA_OBJECT_ATTRIBUTES;

typedef struct _LSA_TRUST_INFORMATION {
    LSA_UNICODE_STRING Name;
    PSID Sid;
} LSA_TRUST_INFORMATION, *PLSA_TRUST_INFORMATION;

typedef struct _LSA_REFERENCED_DOMAIN_LIST {
    ULONG Entries;
    PLSA_TRUST_INFORMATION Domains;
} LSA_REFERENCED_DOMAIN_LIST, *PLSA_REFERENCED_DOMAIN_LIST;

typedef struct _LSA_TRANSLATED_SID2 {
    SID_NAME_USE Use;
    PSID Sid;
    LONG DomainIndex;
    ULONG Flags;
} LSA_TRANSLATED_SID2, *PLSA_TRANSLATED_SID2;

#define POLICY_VIEW_LOCAL_INFORMATION 0x00000001L
#define POLICY_CREATE_ACCOUNT 0x00000010L
#define POLICY_LOOKUP_NAMES 0x00000800L
#define POLICY_ALL_ACCESS 0x000F0FFFL

#define SE_SERVICE_LOGON_NAME L"SeServiceLogonRight"
#define SE_BATCH_LOGON_NAME L"SeBatchLogonRight"
#define SE_INTERACTIVE_LOGON_NAME L"SeInteractiveLogonRight"

#ifndef STATUS_ACCESS_DENIED
#define STATUS_ACCESS_DENIED (static_cast<NTSTATUS>(0xC0000022L))
#endif
#ifndef STATUS_NONE_MAPPED
#define STATUS_NONE_MAPPED (static_cast<NTSTATUS>(0xC0000073L))
#endif
#ifndef STATUS_NO_SUCH_PRIVILEGE
#define STATUS_NO_SUCH_PRIVILEGE (static_cast<NTSTATUS>(0xC0000060L))
#endif
#ifndef STATUS_INVALID_HANDLE
#define STATUS_INVALID_HANDLE (static_cast<NTSTATUS>(0xC0000008L))
#endif
#ifndef STATUS_OBJECT_NAME_NOT_FOUND
#define STATUS_OBJECT_NAME_NOT_FOUND (static_cast<NTSTATUS>(0xC0000034L))
#endif
#ifndef STATUS_NO_MEMORY
#define STATUS_NO_MEMORY (static_cast<NTSTATUS>(0xC0000017L))
#endif
#ifndef STATUS_UNSUCCESSFUL
#define STATUS_UNSUCCESSFUL (static_cast<NTSTATUS>(0xC0000001L))
#endif

// Only the local machine (SystemName null or empty). Opening with
// POLICY_CREATE_ACCOUNT needs an administrator (root).
NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES ObjectAttributes,
                       ACCESS_MASK DesiredAccess, PLSA_HANDLE PolicyHandle);
NTSTATUS LsaClose(LSA_HANDLE ObjectHandle);
NTSTATUS LsaFreeMemory(PVOID Buffer);
// Names are "DOMAIN\name" or "name". Both outputs are freed with LsaFreeMemory.
NTSTATUS LsaLookupNames2(LSA_HANDLE PolicyHandle, ULONG Flags, ULONG Count, PLSA_UNICODE_STRING Names,
                         PLSA_REFERENCED_DOMAIN_LIST* ReferencedDomains, PLSA_TRANSLATED_SID2* Sids);
NTSTATUS LsaAddAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, PLSA_UNICODE_STRING UserRights,
                             ULONG CountOfRights);
// UserRights is freed with LsaFreeMemory; STATUS_OBJECT_NAME_NOT_FOUND when the account has none.
NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, PLSA_UNICODE_STRING* UserRights,
                                   PULONG CountOfRights);
ULONG LsaNtStatusToWinError(NTSTATUS Status);
