// Security descriptor definition language.
#pragma once

#include <windows.h>

#define SDDL_REVISION_1 1
#define SDDL_REVISION SDDL_REVISION_1

// Supports owner/group SIDs, "D:" with allow/deny entries and "S:" with
// mandatory labels ("S:(ML;;NW;;;LW)"). The descriptor is one LocalAlloc block.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);
// "S-1-5-18" and friends; the strings are freed with LocalFree.
BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
BOOL ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid);
BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);
BOOL ConvertStringSidToSidA(LPCSTR StringSid, PSID* Sid);
