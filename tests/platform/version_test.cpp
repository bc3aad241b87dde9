// Version resources: the program's own block (embedded at build time),
// blocks of the machine model, the binary layout and the failures.
#include <windows.h>

#include <dwplatform/testing.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class VersionTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root_;

    static std::vector<std::uint8_t> Load(const std::wstring& path) {
        DWORD handle = 7;
        DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        EXPECT_EQ(0u, handle);
        if (!size) return {};
        std::vector<std::uint8_t> data(size);
        EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
        return data;
    }

    static std::wstring Text(const std::vector<std::uint8_t>& data, const std::wstring& query) {
        LPVOID p = nullptr;
        UINT len = 0;
        if (!VerQueryValueW(data.data(), query.c_str(), &p, &len)) return L"<none>";
        const auto* text = static_cast<const wchar_t*>(p);
        EXPECT_EQ(std::wcslen(text) + 1, len);
        return text;
    }

    static std::wstring SelfPath() {
        wchar_t name[4096];
        DWORD n = GetModuleFileNameW(nullptr, name, 4096);
        return std::wstring(name, n);
    }
};

TEST_F(VersionTest, OwnProgramCarriesItsBuildBlock) {
    auto data = Load(SelfPath());
    ASSERT_FALSE(data.empty());
    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", &p, &len));
    ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), len);
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, p, sizeof fixed);
    EXPECT_EQ(static_cast<DWORD>(VS_FFI_SIGNATURE), fixed.dwSignature);
    EXPECT_EQ(0x00050000u, fixed.dwProductVersionMS);
    EXPECT_EQ(0x000007D6u, fixed.dwProductVersionLS);  // 0.2006

    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &p, &len));
    ASSERT_EQ(4u, len);
    WORD pair[2];
    std::memcpy(pair, p, 4);
    EXPECT_EQ(0x0409, pair[0]);
    EXPECT_EQ(0x04B0, pair[1]);

    EXPECT_EQ(L"Platform Tests", Text(data, L"\\StringFileInfo\\040904b0\\ProductName"));
    EXPECT_EQ(L"Platform Tests", Text(data, L"\\StringFileInfo\\040904B0\\productname"));
    EXPECT_EQ(L"trailing  ", Text(data, L"\\StringFileInfo\\040904b0\\Comments"));
    EXPECT_EQ(L"<none>", Text(data, L"\\StringFileInfo\\040904b0\\CompanyName"));  // not given, not stored
    EXPECT_EQ(L"<none>", Text(data, L"\\StringFileInfo\\04070000\\ProductName"));
}

TEST_F(VersionTest, MachineModelGivesAnyFileABlock) {
    dwplatform::VersionBlock block;
    block.fileVersion = {1, 2, 3, 4};
    block.productVersion = {10, 0, 19041, 1};
    block.translations.clear();
    block.translations.emplace_back(WORD{0x0405}, WORD{0x04E2});
    block.translations.emplace_back(WORD{0x0409}, WORD{0x04B0});
    std::wstring name = L"Prohl\x00ED\x017E\x0065\x010D ";
    name.push_back(static_cast<wchar_t>(0x1F310));  // outside the BMP: a surrogate pair on disk
    block.strings = {{L"ProductName", name}, {L"FileDescription", L"Browser"}};
    dwplatform::testing::SetVersionBlock(L"C:\\Program Files\\Browser\\browser.exe", block);

    auto data = Load(L"c:\\program files\\browser\\BROWSER.EXE");
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(name, Text(data, L"\\StringFileInfo\\040504e2\\ProductName"));
    EXPECT_EQ(L"Browser", Text(data, L"\\StringFileInfo\\040904b0\\FileDescription"));
    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &p, &len));
    EXPECT_EQ(8u, len);

    dwplatform::testing::SetVersionBlock(L"C:\\x.exe", L"Other", "5.0.0.2006");
    data = Load(L"C:\\x.exe");
    EXPECT_EQ(L"5.0.0.2006", Text(data, L"\\StringFileInfo\\040904b0\\ProductVersion"));
    dwplatform::testing::RemoveVersionBlock(L"C:\\x.exe");
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(L"C:\\x.exe", nullptr));
}

TEST_F(VersionTest, BlockHasTheWindowsLayout) {
    dwplatform::VersionBlock block;
    block.productVersion = {5, 0, 0, 2006};
    block.strings = {{L"ProductName", L"AB"}};
    auto bytes = dwplatform::BuildVersionResource(block);
    auto word = [&](size_t at) { return static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8); };
    ASSERT_GE(bytes.size(), 92u);
    EXPECT_EQ(bytes.size(), word(0));  // wLength covers the whole block
    EXPECT_EQ(52u, word(2));           // wValueLength: the fixed information
    EXPECT_EQ(0u, word(4));            // binary value
    const char16_t key[] = u"VS_VERSION_INFO";
    EXPECT_EQ(0, std::memcmp(bytes.data() + 6, key, sizeof key));  // UTF-16 key with its terminator
    // 6 + 32 = 38, padded to 40: the fixed information starts with its signature.
    EXPECT_EQ(0x04BDu, word(40));
    EXPECT_EQ(0xFEEFu, word(42));
    dwplatform::VersionBlock back;
    ASSERT_TRUE(dwplatform::ParseVersionResource(bytes, back));
    EXPECT_EQ(block.productVersion, back.productVersion);
    EXPECT_EQ(block.strings, back.strings);
    bytes[0] = 3;
    EXPECT_FALSE(dwplatform::ParseVersionResource(bytes, back));
}

TEST_F(VersionTest, FilesWithoutABlock) {
    root_.WriteFile(L"C:\\plain.exe", "MZ not really");
    SetLastError(0);
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(L"C:\\plain.exe", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(L"C:\\missing.exe", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(L"C:\\nofolder\\missing.exe", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    std::vector<std::uint8_t> small(8);
    EXPECT_FALSE(GetFileVersionInfoW(SelfPath().c_str(), 0, 8, small.data()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

}  // namespace
