#include "TestRoot.h"

#include <brenhall/SystemApi.h>

#include <string>

namespace {

class VersionInfoTest : public commontest::TestRoot {};

TEST_F(VersionInfoTest, FixedVersionAndText) {
    WriteBytes(L"C:\\app\\agent.exe", "MZ");
    WriteBytes(L"C:\\app\\plain.exe", "MZ");
    dwplatform::VersionBlock block;
    block.productVersion = {5, 0, 0, 2006};
    block.fileVersion = {1, 2, 3, 4};
    dwplatform::testing::SetVersionBlock(L"C:\\app\\agent.exe", block);
    block.productVersion = {65535, 1, 65534, 0};
    dwplatform::testing::SetVersionBlock(L"C:\\app\\big.exe", block);
    WriteBytes(L"C:\\app\\big.exe", "MZ");

    EXPECT_EQ(brenhall::GetFileVersionText(L"C:\\app\\agent.exe"), "5.0.0.2006");
    EXPECT_EQ(brenhall::GetFileVersionText(L"C:\\app\\big.exe"), "65535.1.65534.0");
    EXPECT_EQ(brenhall::GetFileVersionText(L"C:\\app\\plain.exe"), "");
    EXPECT_EQ(brenhall::GetFileVersionText(L"C:\\app\\missing.exe"), "");
    DWORD most = 0;
    DWORD least = 0;
    ASSERT_TRUE(brenhall::GetFixedFileVersion(L"C:\\app\\agent.exe", most, least));
    EXPECT_EQ(most, 0x00050000u);
    EXPECT_EQ(least, 0x000007D6u);
}

TEST_F(VersionInfoTest, StringEntries) {
    WriteBytes(L"C:\\app\\agent.exe", "MZ");
    dwplatform::VersionBlock block;
    block.translations = {{0x0415, 0x04E2}, {0x0409, 0x04B0}};
    block.strings = {{L"ProductName", std::wstring(L"DravikWEB \r\n\0\0", 14)},
                     {L"CompanyName", L" \r\n"},
                     {L"FileDescription", L"Agent"}};
    dwplatform::testing::SetVersionBlock(L"C:\\app\\agent.exe", block);
    std::wstring value;
    ASSERT_TRUE(brenhall::GetFileProductName(L"C:\\app\\agent.exe", value));
    EXPECT_EQ(value, L"DravikWEB");
    ASSERT_TRUE(brenhall::GetVersionInfoString(L"C:\\app\\agent.exe", L"CompanyName", value));
    EXPECT_EQ(value.substr(0, 3), L" \r\n");  // made only of trimmed characters: unchanged
    EXPECT_FALSE(brenhall::GetVersionInfoString(L"C:\\app\\agent.exe", L"LegalCopyright", value));
    EXPECT_FALSE(brenhall::GetFileProductName(L"C:\\app\\missing.exe", value));
}

}  // namespace
