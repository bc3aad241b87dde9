// The registry through its Win32 calls: views, enumeration order, sizes,
// errors, A/W conversion and a second process writing at the same time.
#include <windows.h>

#include <dwplatform/testing.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

class RegistryTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root_;

    HKEY Create(const wchar_t* path, REGSAM extra = 0) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS | extra, nullptr, &key, &disposition));
        return key;
    }

    static void SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
    }

    static std::wstring GetString(HKEY root, const wchar_t* path, const wchar_t* name, REGSAM sam = 0) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path, 0, KEY_READ | sam, &key) != ERROR_SUCCESS) return L"<no key>";
        wchar_t buf[256];
        DWORD size = sizeof buf;
        DWORD type = 0;
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return L"<no value>";
        return std::wstring(buf, size / 2 - 1);
    }
};

TEST_F(RegistryTest, SoftwareIsRedirectedForThe32BitView) {
    HKEY key = Create(L"SOFTWARE\\Vendor\\App");
    SetString(key, L"Where", L"32");
    RegCloseKey(key);
    key = Create(L"SOFTWARE\\Vendor\\App", KEY_WOW64_64KEY);
    SetString(key, L"Where", L"64");
    RegCloseKey(key);

    struct Case {
        const wchar_t* path;
        REGSAM sam;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"SOFTWARE\\Vendor\\App", 0, L"32"},
        {L"Software\\vendor\\APP", KEY_WOW64_32KEY, L"32"},
        {L"SOFTWARE\\Vendor\\App", KEY_WOW64_64KEY, L"64"},
        {L"SOFTWARE\\WOW6432Node\\Vendor\\App", KEY_WOW64_64KEY, L"32"},
        {L"SOFTWARE\\WOW6432Node\\Vendor\\App", 0, L"32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sam);
        EXPECT_EQ(c.expected, GetString(HKEY_LOCAL_MACHINE, c.path, L"Where", c.sam));
    }

    // A handle keeps its view for keys opened below it.
    HKEY software = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ | KEY_WOW64_64KEY, &software));
    EXPECT_EQ(L"64", GetString(software, L"Vendor\\App", L"Where"));
    RegCloseKey(software);
}

TEST_F(RegistryTest, NoRedirectionOnA32BitMachine) {
    dwplatform::testing::SetOsVersion(10, 0, 19045, false);
    HKEY key = Create(L"SOFTWARE\\Vendor");
    SetString(key, L"V", L"x");
    RegCloseKey(key);
    EXPECT_EQ(L"x", GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", L"V", KEY_WOW64_64KEY));
    EXPECT_EQ(L"<no key>", GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Vendor", L"V"));
}

TEST_F(RegistryTest, WindowsFolderValuesDifferBetweenViews) {
    const wchar_t* cv = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    EXPECT_EQ(L"C:\\Program Files (x86)", GetString(HKEY_LOCAL_MACHINE, cv, L"ProgramFilesDir"));
    EXPECT_EQ(L"C:\\Program Files", GetString(HKEY_LOCAL_MACHINE, cv, L"ProgramFilesDir", KEY_WOW64_64KEY));
}

TEST_F(RegistryTest, ValuesEnumerateInInsertionOrderAndKeysByName) {
    HKEY key = Create(L"SOFTWARE\\Order");
    for (const wchar_t* name : {L"zeta", L"Alpha", L"mid", L"beta"}) SetString(key, name, name);
    SetString(key, L"ALPHA", L"again");  // replacing keeps the place and the first spelling
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(key, L"mid"));
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD cch = sizeof name;
        LSTATUS status = RegEnumValueA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(ERROR_SUCCESS, status);
        EXPECT_EQ(std::strlen(name), cch);
        names.push_back(name);
    }
    EXPECT_EQ((std::vector<std::string>{"zeta", "Alpha", "beta"}), names);
    EXPECT_EQ(L"again", GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Order", L"alpha"));

    for (const wchar_t* sub : {L"b", L"C", L"a"})
        RegCloseKey(Create((std::wstring(L"SOFTWARE\\Order\\") + sub).c_str()));
    std::vector<std::wstring> keys;
    wchar_t name[64];
    for (DWORD i = 0;; ++i) {
        DWORD cch = 64;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        keys.push_back(name);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"C"}), keys);
    RegCloseKey(key);
}

TEST_F(RegistryTest, SizesAndMoreData) {
    HKEY key = Create(L"SOFTWARE\\Sizes");
    SetString(key, L"s", L"abc");
    DWORD dword = 0x12345678;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"d", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dword), 4));

    DWORD type = 0, size = 0;
    // Sizing call: the Windows byte size, 2 per character plus the terminator.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"s", nullptr, &type, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(8u, size);
    wchar_t two[2];
    size = sizeof two;
    EXPECT_EQ(ERROR_MORE_DATA,
              RegQueryValueExW(key, L"s", nullptr, &type, reinterpret_cast<LPBYTE>(two), &size));
    EXPECT_EQ(8u, size);
    char ansi[3];
    size = sizeof ansi;
    EXPECT_EQ(ERROR_MORE_DATA,
              RegQueryValueExA(key, "s", nullptr, &type, reinterpret_cast<LPBYTE>(ansi), &size));
    EXPECT_EQ(4u, size);
    char ansiOk[8];
    size = sizeof ansiOk;
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(key, "s", nullptr, &type, reinterpret_cast<LPBYTE>(ansiOk), &size));
    EXPECT_EQ(4u, size);
    EXPECT_STREQ("abc", ansiOk);

    DWORD read = 0;
    size = sizeof read;
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(key, "d", nullptr, &type, reinterpret_cast<LPBYTE>(&read), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(0x12345678u, read);
    EXPECT_EQ(4u, size);
    BYTE tiny[2];
    size = sizeof tiny;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "d", nullptr, &type, tiny, &size));
    EXPECT_EQ(4u, size);

    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, L"missing", nullptr, &type, nullptr, &size));
    RegCloseKey(key);
}

TEST_F(RegistryTest, AnsiCallsConvertThroughTheAnsiPage) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ansi", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const char value[] = "\x8a\xe8";  // S caron, c caron in 1250
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "\xe8", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), 3));
    EXPECT_EQ(std::wstring(L"\x0160\x010D"), GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ansi", L"\x010D"));
    wchar_t wide[16];
    DWORD size = sizeof wide;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key, L"\x010D", nullptr, nullptr, reinterpret_cast<LPBYTE>(wide), &size));
    EXPECT_EQ(6u, size);  // two UTF-16 units and the terminator
    RegCloseKey(key);
}

TEST_F(RegistryTest, KeyErrors) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nope", 0, KEY_READ, &key));
    key = Create(L"SOFTWARE\\Parent\\Child");
    RegCloseKey(key);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Parent"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Parent\\Nope"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Parent\\Child"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Parent", KEY_WOW64_32KEY, 0));

    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key));
    DWORD v = 1;
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExW(key, L"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(HKEY_LOCAL_MACHINE, L"nothing"));

    HKEY doomed = Create(L"SOFTWARE\\Doomed");
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Doomed"));
    DWORD size = 0;
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(doomed, L"x", nullptr, nullptr, nullptr, &size));
    RegCloseKey(doomed);

    char name[4];
    DWORD cch = sizeof name;
    HKEY longName = Create(L"SOFTWARE\\LongName");
    SetString(longName, L"abcdef", L"1");
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(longName, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(longName);
}

TEST_F(RegistryTest, StoreIsSharedWithAnotherProcessWritingAtTheSameTime) {
    HKEY key = Create(L"SOFTWARE\\Shared");
    RegCloseKey(key);
    constexpr int kEach = 40;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HKEY k = nullptr;
        int failures = 0;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS)
            _exit(2);
        for (int i = 0; i < kEach; ++i) {
            DWORD v = static_cast<DWORD>(i);
            std::wstring name = L"child" + std::to_wstring(i);
            if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) !=
                ERROR_SUCCESS)
                ++failures;
        }
        _exit(failures ? 1 : 0);
    }
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &k));
    for (int i = 0; i < kEach; ++i) {
        DWORD v = static_cast<DWORD>(i);
        std::wstring name = L"parent" + std::to_wstring(i);
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // Every write of both processes survived.
    DWORD count = 0;
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        DWORD cch = 64;
        if (RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        ++count;
    }
    EXPECT_EQ(static_cast<DWORD>(2 * kEach), count);
    for (const char* prefix : {"parent", "child"}) {
        std::string name = std::string(prefix) + std::to_string(kEach - 1);
        DWORD v = 0, size = 4;
        EXPECT_EQ(ERROR_SUCCESS,
                  RegQueryValueExA(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size));
        EXPECT_EQ(static_cast<DWORD>(kEach - 1), v);
    }
    RegCloseKey(k);
}

TEST_F(RegistryTest, InjectedFailureIsReturned) {
    dwplatform::testing::InjectFailure("RegOpenKeyExW", ERROR_ACCESS_DENIED, 1);
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key));
    RegCloseKey(key);
}

}  // namespace
