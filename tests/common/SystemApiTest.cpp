#include "TestRoot.h"

#include <brenhall/Files.h>
#include <brenhall/SystemApi.h>

#include <shlobj.h>

#include <aclapi.h>
#include <sddl.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

class ShellFolderTest : public commontest::TestRoot {};

TEST_F(ShellFolderTest, CommonAppDataFolder) {
    const std::wstring common = brenhall::GetCommonAppDataDir();
    EXPECT_EQ(common,
              brenhall::AddTrailingBackslash(dwplatform::machine::SpecialFolder(CSIDL_COMMON_APPDATA)));
    ASSERT_FALSE(common.empty());
    EXPECT_EQ(common.back(), L'\\');
}

TEST_F(ShellFolderTest, WindowsDllHoldsTheModule) {
    brenhall::WindowsDll shell(L"Shell32.dll");
    EXPECT_NE(shell.GetHandle(), nullptr);
    brenhall::WindowsDll missing(L"no-such-library.dll");
    EXPECT_EQ(missing.GetHandle(), nullptr);
}

class RegistryTest : public commontest::TestRoot {
protected:
    void SetUp() override {
        TestRoot::SetUp();
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\BrenhallTest", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(key_);
        TestRoot::TearDown();
    }
    void SetRaw(const char* name, DWORD type, const std::string& data) {
        ASSERT_EQ(RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }
    HKEY key_ = nullptr;
};

TEST_F(RegistryTest, RegReadString) {
    SetRaw("plain", REG_SZ, std::string("C:\\Apps\0", 8));
    SetRaw("empty", REG_SZ, std::string("\0", 1));
    SetRaw("zeroLength", REG_SZ, "");
    SetRaw("embedded", REG_SZ, std::string("ab\0cd\0", 6));
    SetRaw("unterminated", REG_BINARY, "xyz");
    SetRaw("fits", REG_SZ, std::string(1023, 'f') + '\0');
    SetRaw("tooLarge", REG_SZ, std::string(1024, 'g') + '\0');
    SetRaw("full", REG_BINARY, std::string(1024, 'h'));
    struct Case {
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "C:\\Apps"},
        {"empty", ""},
        {"zeroLength", ""},
        {"embedded", "ab"},
        {"unterminated", "xyz"},
        {"fits", std::string(1023, 'f')},
        {"tooLarge", "<default>"},
        {"full", std::string(1024, 'h')},  // no terminator within the buffer: no read past it
        {"missing", "<default>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brenhall::RegReadString(key_, c.name, "<default>"), c.expected) << c.name;
}

TEST_F(RegistryTest, RegGetValueNamesAppendsAll) {
    // Long and short names alternate whatever the enumeration order: a name
    // length that is not reset between calls would cut the enumeration short.
    const std::vector<std::string> names = {"x", std::string(200, 'y'), "z", std::string(255, 'w'), "v"};
    for (const auto& name : names) SetRaw(name.c_str(), REG_SZ, std::string("1\0", 2));
    std::vector<std::string> got{"kept"};
    EXPECT_TRUE(brenhall::RegGetValueNames(key_, got));
    ASSERT_EQ(got.size(), names.size() + 1);
    EXPECT_EQ(got[0], "kept");
    std::vector<std::string> sortedGot(got.begin() + 1, got.end());
    std::vector<std::string> sortedNames = names;
    std::sort(sortedGot.begin(), sortedGot.end());
    std::sort(sortedNames.begin(), sortedNames.end());
    EXPECT_EQ(sortedGot, sortedNames);

    HKEY empty = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\BrenhallEmpty", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &empty, nullptr),
              ERROR_SUCCESS);
    std::vector<std::string> none;
    EXPECT_TRUE(brenhall::RegGetValueNames(empty, none));
    EXPECT_TRUE(none.empty());
    RegCloseKey(empty);
}

class CurrentVersionFolderTest : public commontest::TestRoot {
protected:
    static void SetValue(const wchar_t* name, const std::wstring& text, DWORD byteSize, bool view64) {
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion", 0, nullptr,
                            0, KEY_ALL_ACCESS | (view64 ? KEY_WOW64_64KEY : 0), nullptr, &key, nullptr),
            ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), byteSize),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Windows byte size of UTF-16 text with its terminator.
    static DWORD Utf16Size(const std::wstring& text) { return static_cast<DWORD>((text.size() + 1) * 2); }
};

TEST_F(CurrentVersionFolderTest, ValuesAndDefaults) {
    const std::wstring programs = L"C:\\Program Files (x86)";
    SetValue(L"ProgramFilesDir", programs, Utf16Size(programs), false);
    SetValue(L"Slash", L"C:\\Data\\", Utf16Size(L"C:\\Data\\"), false);
    SetValue(L"NoTerminator", L"abcd", 8, false);
    SetValue(L"OddSize", L"abcd", 7, false);
    SetValue(L"OneByte", L"a", 1, false);
    SetValue(L"Empty", L"", 2, false);
    SetValue(L"Long", std::wstring(511, L'l'), Utf16Size(std::wstring(511, L'l')), false);
    SetValue(L"TooLong", std::wstring(512, L'm'), Utf16Size(std::wstring(512, L'm')), false);
    struct Case {
        const wchar_t* name;
        const wchar_t* defaultValue;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"ProgramFilesDir", L"", L"C:\\Program Files (x86)\\"},
        {L"Slash", L"", L"C:\\Data\\"},
        {L"NoTerminator", L"", L"abcd\\"},  // no character is lost
        {L"OddSize", L"", L"abc\\"},        // whole characters only
        {L"OneByte", L"C:\\Apps", L""},
        {L"Empty", L"C:\\Apps", L""},
        {L"Long", L"", std::wstring(511, L'l') + L"\\"},
        {L"TooLong", L"C:\\Apps", L"C:\\Apps\\"},
        {L"Missing", L"C:\\Apps", L"C:\\Apps\\"},
        {L"Missing", L"", L""},
        {L"Missing", L"C:\\Apps/", L"C:\\Apps/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brenhall::GetCurrentVersionFolder(c.name, c.defaultValue, false), c.expected)
            << dwplatform::WideToUtf8(c.name);
    }
}

TEST_F(CurrentVersionFolderTest, SixtyFourBitView) {
    SetValue(L"ProgramFilesDir", L"C:\\Program Files", Utf16Size(L"C:\\Program Files"), true);
    SetValue(L"ProgramFilesDir", L"C:\\Program Files (x86)", Utf16Size(L"C:\\Program Files (x86)"), false);
    EXPECT_EQ(brenhall::GetCurrentVersionFolder(L"ProgramFilesDir", L"", true), L"C:\\Program Files\\");
    EXPECT_EQ(brenhall::GetCurrentVersionFolder(L"ProgramFilesDir", L"", false),
              L"C:\\Program Files (x86)\\");
}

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

TEST(AddressTextTest, Ipv4ToString) {
    struct Case {
        unsigned char bytes[4];
        const char* expected;
    };
    const Case cases[] = {
        {{0xC0, 0xA8, 0x01, 0x0A}, "192.168.1.10"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{127, 0, 0, 1}, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        std::uint32_t address = 0;
        std::memcpy(&address, c.bytes, 4);  // network byte order as it lies in memory
        EXPECT_EQ(brenhall::Ipv4ToString(address), c.expected);
    }
}

TEST(AddressTextTest, SockAddrToString) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    const unsigned char linkLocal[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                         0x1c, 0x3a, 0x5b, 0x2d, 0x7e, 0x4f, 0x9a, 0x10};
    std::memcpy(&v6.sin6_addr, linkLocal, 16);
    v6.sin6_scope_id = 12;
    EXPECT_EQ(brenhall::SockAddrToString(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)),
              "fe80::1c3a:5b2d:7e4f:9a10%12");
    v6.sin6_port = htons(443);
    EXPECT_EQ(brenhall::SockAddrToString(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)),
              "[fe80::1c3a:5b2d:7e4f:9a10%12]:443");

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8080);
    const unsigned char bytes[4] = {10, 0, 0, 1};
    std::memcpy(&v4.sin_addr, bytes, 4);
    EXPECT_EQ(brenhall::SockAddrToString(reinterpret_cast<sockaddr*>(&v4), sizeof(v4)), "10.0.0.1:8080");

    sockaddr unknown{};
    unknown.sa_family = 12345;
    EXPECT_EQ(brenhall::SockAddrToString(&unknown, sizeof(unknown)), "");
}

}  // namespace
