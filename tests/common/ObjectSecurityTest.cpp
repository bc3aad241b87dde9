#include "TestRoot.h"

#include <brenhall/SystemApi.h>

#include <aclapi.h>
#include <sddl.h>

#include <map>
#include <string>

namespace {

class ObjectSecurityTest : public commontest::TestRoot {};

std::string SidText(PSID sid) {
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) return "?";
    std::string result = text;
    LocalFree(text);
    return result;
}

TEST_F(ObjectSecurityTest, SharedObjectAttributes) {
    SECURITY_ATTRIBUTES* attributes = brenhall::CreateSharedObjectSecurityAttributes();
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_TRUE(attributes->bInheritHandle);
    ASSERT_NE(attributes->lpSecurityDescriptor, nullptr);
    EXPECT_TRUE(IsValidSecurityDescriptor(attributes->lpSecurityDescriptor));

    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);  // a null DACL would grant everybody everything
    ASSERT_EQ(dacl->AceCount, 3);

    std::map<std::string, DWORD> granted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<LPVOID*>(&ace)));
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        granted[SidText(&ace->SidStart)] = ace->Mask;
    }
    EXPECT_EQ(granted["S-1-5-18"], static_cast<DWORD>(GENERIC_ALL));
    EXPECT_EQ(granted["S-1-5-32-544"], static_cast<DWORD>(GENERIC_ALL));
    const DWORD everyone = granted["S-1-1-0"];
    const DWORD needed[] = {SYNCHRONIZE, EVENT_MODIFY_STATE, FILE_READ_DATA, FILE_WRITE_DATA,
                            FILE_WRITE_ATTRIBUTES};
    for (const DWORD right : needed) EXPECT_EQ(everyone & right, right) << std::hex << right;
    const DWORD refused[] = {DELETE,
                             WRITE_DAC,
                             WRITE_OWNER,
                             FILE_APPEND_DATA /* create pipe instance */,
                             static_cast<DWORD>(GENERIC_ALL),
                             static_cast<DWORD>(GENERIC_WRITE)};
    for (const DWORD right : refused) EXPECT_EQ(everyone & right, 0u) << std::hex << right;

    LocalFree(attributes->lpSecurityDescriptor);
    LocalFree(attributes);
}

TEST_F(ObjectSecurityTest, NoAttributesOffTheNtPlatform) {
    dwplatform::OsVersion version;
    version.major = 4;
    version.platformId = VER_PLATFORM_WIN32_WINDOWS;
    dwplatform::testing::SetOsVersion(version);
    EXPECT_EQ(brenhall::CreateSharedObjectSecurityAttributes(), nullptr);
}

TEST_F(ObjectSecurityTest, LowIntegrityLabel) {
    HANDLE object = dwplatform::testing::CreateTestKernelObject();
    ASSERT_TRUE(brenhall::SetLowIntegrityLabel(object));
    const auto record = dwplatform::testing::GetObjectSecurity(object);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(record->hasLabel);
    ASSERT_FALSE(record->sacl.empty());
    const auto* sacl = reinterpret_cast<const ACL*>(record->sacl.data());
    ASSERT_EQ(sacl->AceCount, 1);
    SYSTEM_MANDATORY_LABEL_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(const_cast<ACL*>(sacl), 0, reinterpret_cast<LPVOID*>(&ace)));
    EXPECT_EQ(ace->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
    EXPECT_EQ(ace->Mask, 1u);  // no write up
    EXPECT_EQ(SidText(&ace->SidStart), "S-1-16-4096");
    CloseHandle(object);
}

TEST_F(ObjectSecurityTest, NoLabelBeforeVista) {
    dwplatform::OsVersion version;
    version.major = 5;
    version.minor = 1;
    dwplatform::testing::SetOsVersion(version);
    HANDLE object = dwplatform::testing::CreateTestKernelObject();
    EXPECT_TRUE(brenhall::SetLowIntegrityLabel(object));
    const auto record = dwplatform::testing::GetObjectSecurity(object);
    EXPECT_TRUE(!record.has_value() || !record->hasLabel);
    CloseHandle(object);
}

}  // namespace
