#include <brenhall/SystemApi.h>

#include <aclapi.h>
#include <sddl.h>

namespace brenhall {

namespace {

// What a client in a user session needs: wait on, set and reset an event;
// connect to a pipe instance, read, write and set its read mode. Not included:
// DELETE, WRITE_DAC, WRITE_OWNER and FILE_CREATE_PIPE_INSTANCE (FILE_APPEND_DATA).
constexpr DWORD kClientAccess = SYNCHRONIZE | READ_CONTROL | EVENT_MODIFY_STATE | FILE_READ_DATA |
                                FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

bool GetOsVersion(OSVERSIONINFOW& info) {
    ZeroMemory(&info, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    return GetVersionExW(&info) != FALSE;
}

struct SidHolder {
    PSID sid = nullptr;
    ~SidHolder() {
        if (sid != nullptr) FreeSid(sid);
    }
};

}  // namespace

SECURITY_ATTRIBUTES* CreateSharedObjectSecurityAttributes() {
    OSVERSIONINFOW version;
    if (!GetOsVersion(version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT) return nullptr;

    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    SidHolder system, administrators, everyone;
    if (!AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &system.sid) ||
        !AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                  0, 0, 0, 0, &administrators.sid) ||
        !AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone.sid))
        return nullptr;

    const DWORD aceBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    const DWORD aclSize = sizeof(ACL) + 3 * aceBase + GetLengthSid(system.sid) +
                          GetLengthSid(administrators.sid) + GetLengthSid(everyone.sid);
    // One block: the descriptor, then its DACL, so that one LocalFree releases both.
    auto* descriptor =
        static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH + aclSize));
    auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(LocalAlloc(LPTR, sizeof(SECURITY_ATTRIBUTES)));
    if (descriptor == nullptr || attributes == nullptr) {
        if (descriptor != nullptr) LocalFree(descriptor);
        if (attributes != nullptr) LocalFree(attributes);
        return nullptr;
    }
    auto* acl = reinterpret_cast<PACL>(static_cast<BYTE*>(descriptor) + SECURITY_DESCRIPTOR_MIN_LENGTH);
    const bool built = InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                       InitializeAcl(acl, aclSize, ACL_REVISION) &&
                       AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system.sid) &&
                       AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, administrators.sid) &&
                       AddAccessAllowedAce(acl, ACL_REVISION, kClientAccess, everyone.sid) &&
                       SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE);
    if (!built) {
        LocalFree(descriptor);
        LocalFree(attributes);
        return nullptr;
    }
    attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes->lpSecurityDescriptor = descriptor;
    attributes->bInheritHandle = TRUE;
    return attributes;
}

bool SetLowIntegrityLabel(HANDLE& object) {
    OSVERSIONINFOW version;
    GetOsVersion(version);
    if (version.dwMajorVersion < 6) return true;  // no integrity levels before Vista

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("S:(ML;;NW;;;LW)", SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return false;
    bool result = false;
    PACL sacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted)) {
        result = SetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                 nullptr, sacl) == ERROR_SUCCESS;
    }
    LocalFree(descriptor);
    return result;
}

}  // namespace brenhall
