#include "TestRoot.h"

#include <brenhall/Files.h>
#include <brenhall/SystemApi.h>

#include <shlobj.h>

#include <algorithm>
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
    static HKEY OpenKey(bool view64) {
        HKEY key = nullptr;
        EXPECT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion", 0, nullptr,
                            0, KEY_ALL_ACCESS | (view64 ? KEY_WOW64_64KEY : 0), nullptr, &key, nullptr),
            ERROR_SUCCESS);
        return key;
    }
    // A string value with its terminator, sized as Windows code sizes it.
    static void SetText(const wchar_t* name, const std::wstring& text, bool view64 = false) {
        HKEY key = OpenKey(view64);
        EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Exactly the given bytes.
    static void SetBytes(const char* name, DWORD type, const std::string& bytes) {
        HKEY key = OpenKey(false);
        EXPECT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(CurrentVersionFolderTest, ValuesAndDefaults) {
    SetText(L"ProgramFilesDir", L"C:\\Program Files (x86)");
    SetText(L"Slash", L"C:\\Data\\");
    SetText(L"Empty", L"");
    SetText(L"Long", std::wstring(511, L'l'));
    SetText(L"TooLong", std::wstring(512, L'm'));
    SetBytes("NoTerminator", REG_SZ, "abcd");
    SetBytes("OneByte", REG_BINARY, "a");
    struct Case {
        const wchar_t* name;
        const wchar_t* defaultValue;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"ProgramFilesDir", L"", L"C:\\Program Files (x86)\\"},
        {L"Slash", L"", L"C:\\Data\\"},
        {L"NoTerminator", L"", L"abcd\\"},  // the last character is data, not a terminator
        {L"OneByte", L"C:\\Apps", L""},     // no whole character: an empty value, not the default
        {L"Empty", L"C:\\Apps", L""},
        {L"Long", L"", std::wstring(511, L'l') + L"\\"},
        {L"TooLong", L"C:\\Apps", L"C:\\Apps\\"},  // more than 1024 bytes of UTF-16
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
    SetText(L"ProgramFilesDir", L"C:\\Program Files", true);
    SetText(L"ProgramFilesDir", L"C:\\Program Files (x86)", false);
    EXPECT_EQ(brenhall::GetCurrentVersionFolder(L"ProgramFilesDir", L"", true), L"C:\\Program Files\\");
    EXPECT_EQ(brenhall::GetCurrentVersionFolder(L"ProgramFilesDir", L"", false),
              L"C:\\Program Files (x86)\\");
}

}  // namespace
