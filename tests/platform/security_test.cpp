// SIDs, ACLs, security descriptors and SDDL, and the security recorded on a
// kernel object by SetSecurityInfo.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <dwplatform/testing.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

class SecurityTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root_;

    static std::string SidString(PSID sid) {
        LPSTR text = nullptr;
        if (!ConvertSidToStringSidA(sid, &text)) return "<invalid>";
        std::string out = text;
        LocalFree(text);
        return out;
    }

    struct Ace {
        BYTE type;
        BYTE flags;
        DWORD mask;
        std::string sid;
    };

    static std::vector<Ace> Aces(PACL acl) {
        std::vector<Ace> out;
        for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
            LPVOID raw = nullptr;
            EXPECT_TRUE(GetAce(acl, i, &raw));
            auto* ace = static_cast<PACCESS_ALLOWED_ACE>(raw);
            out.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, SidString(&ace->SidStart)});
        }
        return out;
    }
};

TEST_F(SecurityTest, WellKnownSidsHaveTheirDocumentedText) {
    struct Case {
        WELL_KNOWN_SID_TYPE type;
        const char* text;
    };
    const Case cases[] = {
        {WinLocalSystemSid, "S-1-5-18"},
        {WinBuiltinAdministratorsSid, "S-1-5-32-544"},
        {WinWorldSid, "S-1-1-0"},
        {WinAuthenticatedUserSid, "S-1-5-11"},
        {WinLowLabelSid, "S-1-16-4096"},
        {WinMediumLabelSid, "S-1-16-8192"},
        {WinBuiltinUsersSid, "S-1-5-32-545"},
        {WinLocalServiceSid, "S-1-5-19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        BYTE buffer[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof buffer;
        ASSERT_TRUE(CreateWellKnownSid(c.type, nullptr, buffer, &size));
        EXPECT_EQ(GetLengthSid(buffer), size);
        EXPECT_EQ(c.text, SidString(buffer));
        PSID parsed = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidA(c.text, &parsed));
        EXPECT_TRUE(EqualSid(parsed, buffer));
        LocalFree(parsed);
    }
    DWORD size = 4;
    BYTE small[4];
    EXPECT_FALSE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, small, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(16u, size);

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                         0, 0, 0, 0, &admins));
    EXPECT_EQ("S-1-5-32-544", SidString(admins));
    EXPECT_EQ(2, *GetSidSubAuthorityCount(admins));
    EXPECT_EQ(544u, *GetSidSubAuthority(admins, 1));
    FreeSid(admins);
}

TEST_F(SecurityTest, DaclBuiltWithAclCallsReadsBack) {
    BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE], everyone[SECURITY_MAX_SID_SIZE];
    DWORD s1 = sizeof system, s2 = sizeof admins, s3 = sizeof everyone;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &s1));
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &s2));
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &s3));
    DWORD size = sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + s1 + s2 + s3;
    std::vector<BYTE> buffer(size);
    auto* acl = reinterpret_cast<PACL>(buffer.data());
    ASSERT_TRUE(InitializeAcl(acl, size, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE | EVENT_MODIFY_STATE, everyone));
    EXPECT_TRUE(IsValidAcl(acl));
    // The ACL is full: one more entry does not fit.
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, everyone));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED), GetLastError());

    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    BOOL present = FALSE, defaulted = TRUE;
    PACL back = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &back, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_FALSE(defaulted);
    ASSERT_EQ(acl, back);
    auto aces = Aces(back);
    ASSERT_EQ(3u, aces.size());
    EXPECT_EQ("S-1-5-18", aces[0].sid);
    EXPECT_EQ(static_cast<DWORD>(GENERIC_ALL), aces[1].mask);
    EXPECT_EQ("S-1-1-0", aces[2].sid);
    EXPECT_EQ(static_cast<DWORD>(SYNCHRONIZE | EVENT_MODIFY_STATE), aces[2].mask);

    HANDLE object = dwplatform::testing::CreateTestKernelObject();
    EXPECT_EQ(
        static_cast<DWORD>(ERROR_SUCCESS),
        SetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr));
    auto recorded = dwplatform::testing::GetObjectSecurity(object);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_TRUE(recorded->hasDacl);
    EXPECT_FALSE(recorded->hasLabel);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.end()), recorded->dacl);
    EXPECT_TRUE(CloseHandle(object));
    EXPECT_EQ(
        static_cast<DWORD>(ERROR_INVALID_HANDLE),
        SetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr));
}

TEST_F(SecurityTest, SddlDescriptors) {
    struct Case {
        const char* sddl;
        bool hasDacl;
        std::vector<Ace> dacl;
        bool hasSacl;
        std::vector<Ace> sacl;
    };
    const Case cases[] = {
        {"S:(ML;;NW;;;LW)", false, {}, true, {{SYSTEM_MANDATORY_LABEL_ACE_TYPE, 0, 1, "S-1-16-4096"}}},
        {"D:(A;;GA;;;SY)(A;;0x1F0003;;;BA)(A;;GRGW;;;WD)",
         true,
         {{0, 0, GENERIC_ALL, "S-1-5-18"},
          {0, 0, 0x1F0003, "S-1-5-32-544"},
          {0, 0, GENERIC_READ | GENERIC_WRITE, "S-1-1-0"}},
         false,
         {}},
        {"O:BAG:SYD:P(D;OICI;GA;;;S-1-5-7)S:(ML;;NWNR;;;HI)",
         true,
         {{1, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, "S-1-5-7"}},
         true,
         {{SYSTEM_MANDATORY_LABEL_ACE_TYPE, 0, 3, "S-1-16-12288"}}},
        {"D:", true, {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        PSECURITY_DESCRIPTOR sd = nullptr;
        ULONG size = 0;
        ASSERT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &sd, &size));
        EXPECT_GT(size, 0u);
        BOOL present = FALSE, defaulted = FALSE;
        PACL acl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
        EXPECT_EQ(c.hasDacl, present != FALSE);
        auto dacl = Aces(acl);
        ASSERT_EQ(c.dacl.size(), dacl.size());
        for (size_t i = 0; i < dacl.size(); ++i) {
            EXPECT_EQ(c.dacl[i].type, dacl[i].type);
            EXPECT_EQ(c.dacl[i].flags, dacl[i].flags);
            EXPECT_EQ(c.dacl[i].mask, dacl[i].mask);
            EXPECT_EQ(c.dacl[i].sid, dacl[i].sid);
        }
        ASSERT_TRUE(GetSecurityDescriptorSacl(sd, &present, &acl, &defaulted));
        EXPECT_EQ(c.hasSacl, present != FALSE);
        auto sacl = Aces(acl);
        ASSERT_EQ(c.sacl.size(), sacl.size());
        for (size_t i = 0; i < sacl.size(); ++i) {
            EXPECT_EQ(c.sacl[i].type, sacl[i].type);
            EXPECT_EQ(c.sacl[i].mask, sacl[i].mask);
            EXPECT_EQ(c.sacl[i].sid, sacl[i].sid);
        }
        LocalFree(sd);
    }
    for (const char* bad :
         {"X:(A;;GA;;;SY)", "D:(A;;GA;;;ZZ)", "D:(Q;;GA;;;SY)", "D:(A;;GA;;;SY", "S:(ML;;QQ;;;LW)"}) {
        SCOPED_TRACE(bad);
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_FALSE(
            ConvertStringSecurityDescriptorToSecurityDescriptorA(bad, SDDL_REVISION_1, &sd, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
}

TEST_F(SecurityTest, LowIntegrityLabelIsRecordedOnTheObject) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("S:(ML;;NW;;;LW)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted));
    HANDLE object = dwplatform::testing::CreateTestKernelObject();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              sacl));
    auto recorded = dwplatform::testing::GetObjectSecurity(object);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_TRUE(recorded->hasLabel);
    ASSERT_FALSE(recorded->sacl.empty());
    auto* label = reinterpret_cast<PACL>(recorded->sacl.data());
    auto aces = Aces(label);
    ASSERT_EQ(1u, aces.size());
    EXPECT_EQ("S-1-16-4096", aces[0].sid);
    EXPECT_EQ(static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP), aces[0].mask);
    LocalFree(sd);
    CloseHandle(object);
}

TEST_F(SecurityTest, SetEntriesInAclPutsDenialsFirst) {
    BYTE system[SECURITY_MAX_SID_SIZE], everyone[SECURITY_MAX_SID_SIZE];
    DWORD s1 = sizeof system, s2 = sizeof everyone;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &s1);
    CreateWellKnownSid(WinWorldSid, nullptr, everyone, &s2);
    EXPLICIT_ACCESS_W entries[2] = {};
    entries[0].grfAccessPermissions = GENERIC_ALL;
    entries[0].grfAccessMode = SET_ACCESS;
    entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(system);
    entries[1].grfAccessPermissions = WRITE_DAC;
    entries[1].grfAccessMode = DENY_ACCESS;
    entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), SetEntriesInAclW(2, entries, nullptr, &acl));
    auto aces = Aces(acl);
    ASSERT_EQ(2u, aces.size());
    EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, aces[0].type);
    EXPECT_EQ("S-1-1-0", aces[0].sid);
    EXPECT_EQ("S-1-5-18", aces[1].sid);
    LocalFree(acl);
}

}  // namespace

namespace {

// A file's DACL as the mode of the Unix file: what the DACL grants beyond
// SYSTEM, Administrators and the owner, and a folder's inheritable entries
// reaching everything below it.
TEST_F(SecurityTest, NamedFileSecurityBecomesTheMode) {
    const std::string file = root_.WriteFile(L"C:\\data\\sub\\file.txt", "x");
    const std::string folder = std::filesystem::path(file).parent_path().parent_path().string();
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    auto setDacl = [](const wchar_t* sddl, const wchar_t* path, SECURITY_INFORMATION info) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
        std::wstring name = path;
        const DWORD result = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, nullptr, nullptr, dacl, nullptr);
        LocalFree(sd);
        return result;
    };
    const SECURITY_INFORMATION dacl = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    struct Case {
        const char* name;
        const wchar_t* sddl;
        mode_t folderMode, fileMode;
    } cases[] = {
        {"SYSTEM and Administrators", L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", 0700, 0600},
        {"and Everyone reading", L"D:P(A;OICI;GA;;;SY)(A;OICI;GR;;;WD)", 0755, 0644},
        {"and Users writing", L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BU)", 0777, 0666},
        {"entries for the folder only", L"D:P(A;;GA;;;SY)", 0700, 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(folder.c_str(), 0777);
        ::chmod(file.c_str(), 0666);
        ASSERT_EQ(setDacl(c.sddl, L"C:\\data", dacl), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(mode(folder), c.folderMode);
        EXPECT_EQ(mode(file), c.fileMode);
    }
    EXPECT_EQ(setDacl(L"D:P(A;;GA;;;SY)", L"C:\\missing", dacl), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(setDacl(L"D:P(A;;GA;;;SY)", L"C:\\data", OWNER_SECURITY_INFORMATION),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
