// Modes 3, 4 and 5, the exit code and the wiping of the password.
#include <brenhall/Crypto.h>
#include <brenhall/SecureBuffer.h>
#include <dw_build_settings.h>
#include <dwplatform/platform.h>
#include <dwplatform/sessions.h>
#include <dwplatform/testing_sessions.h>
#include <openssl/evp.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DwMsgTestSupport.h"
#include "LogonActions.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ui = dwplatform::ui::testing;

std::wstring Base64(const std::wstring& text) {
    std::string utf8 = dwplatform::WideToUtf8(text);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::wstring out;
    size_t i = 0;
    for (; i + 2 < utf8.size(); i += 3) {
        unsigned v =
            (unsigned char)utf8[i] << 16 | (unsigned char)utf8[i + 1] << 8 | (unsigned char)utf8[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (i + 1 == utf8.size()) {
        unsigned v = (unsigned char)utf8[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += L"==";
    } else if (i + 2 == utf8.size()) {
        unsigned v = (unsigned char)utf8[i] << 16 | (unsigned char)utf8[i + 1] << 8;
        for (int s = 18; s >= 6; s -= 6) out += alphabet[(v >> s) & 63];
        out += L"=";
    }
    return out;
}

// -passwd value: hex of AES-128-CBC/PKCS#7 under the build's key, made with OpenSSL directly.
std::wstring PasswordOption(const std::string& ansi) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, dw_build_settings::kPasswordKey,
                       dw_build_settings::kContainerIv);
    std::string out(ansi.size() + 32, '\0');
    int n = 0, tail = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(ansi.data()), static_cast<int>(ansi.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring hex = L"-passwd=";
    for (unsigned char c : out) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

template <class Predicate>
bool WaitFor(Predicate done, int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ModesTest : public dwmsgtest::DwMsgTest {
protected:
    // A program that writes each of its arguments on a line of `out`.
    std::string WriteRecorder(const std::wstring& windowsPath, const std::string& out) {
        std::string script = "#!/bin/sh\n: > '" + out +
                             ".tmp'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out +
                             ".tmp'; done\nmv '" + out + ".tmp' '" + out + "'\n";
        std::string unix = root_->WriteFile(windowsPath, script);
        fs::permissions(unix, fs::perms::owner_all);
        return unix;
    }
    static std::vector<std::string> Lines(const std::string& file) {
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string Out(const char* name) const { return (root_->Root() / name).string(); }
};

TEST_F(ModesTest, NoOrUnknownModeEndsAtOnceWithZero) {
    const std::vector<std::vector<std::wstring>> cases = {
        {}, {L"-mode=6"}, {L"-mode=01"}, {L"-mode= 1"}, {L"-mode 1"}, {L"-msg=x"}};
    for (const auto& args : cases) EXPECT_EQ(DwMsgMain(args), 0);
    EXPECT_EQ(ui::EnumWindowsCalls(), 0);
    EXPECT_TRUE(ui::FrameworkCalls().empty());
}

TEST_F(ModesTest, RunAsUserStartsWithTheArgumentsAsGivenAndNoShell) {
    dwplatform::testing::SetAnsiCodePage(1250);
    dwplatform::testing::AddAccount(dwplatform::machine::Domain(), L"anna");
    ASSERT_TRUE(dwplatform::testing::SetAccountPassword(L"anna", L"Tajne;1"));
    const std::wstring app = L"C:\\Tools\\my tool;$(id) `x`.sh";
    const std::string out = Out("args.txt");
    WriteRecorder(app, out);
    const std::wstring params = L"a;b \"$(touch pwned)\" `touch pwned2` 'q u' \"two words\" x\\\"y";
    fs::path cwd = fs::current_path();
    EXPECT_EQ(DwMsgMain({L"-mode=4", L"-app=" + Base64(app), L"-appparams=" + Base64(params),
                         L"-username=anna", PasswordOption("Tajne;1")}),
              0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(out); }));
    EXPECT_EQ(Lines(out), (std::vector<std::string>{"a;b", "$(touch pwned)", "`touch", "pwned2`", "'q", "u'",
                                                    "two words", "x\"y"}));
    EXPECT_FALSE(fs::exists(cwd / "pwned"));
    EXPECT_FALSE(fs::exists(cwd / "pwned2"));

    // No parameters: an empty command line, the program alone.
    fs::remove(out);
    EXPECT_EQ(DwMsgMain({L"-mode=4", L"-app=" + Base64(app), L"-username=anna", PasswordOption("Tajne;1")}),
              0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(out); }));
    EXPECT_TRUE(Lines(out).empty());
}

TEST_F(ModesTest, RunAsUserFailuresGiveTheSystemError) {
    dwplatform::testing::AddAccount(dwplatform::machine::Domain(), L"anna");
    ASSERT_TRUE(dwplatform::testing::SetAccountPassword(L"anna", L"right"));
    const std::wstring app = L"C:\\Tools\\prog.sh";
    WriteRecorder(app, Out("unused.txt"));
    struct Case {
        std::wstring app, user;
        std::string password;
        int code;
    };
    const Case cases[] = {
        {app, L"anna", "wrong", 1326},
        {app, L"nobody", "right", 1326},
        {app, L"anna", "", 1326},
        {L"C:\\Tools\\missing.sh", L"anna", "right", 2},
        {L"C:\\Tools\\pro\"g.sh", L"anna", "right", 123},
        {L"", L"anna", "right", 87},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> args = {L"-mode=4", L"-app=" + Base64(c.app), L"-username=" + c.user};
        if (!c.password.empty()) args.push_back(PasswordOption(c.password));
        EXPECT_EQ(DwMsgMain(args), c.code) << dwplatform::WideToUtf8(c.app) << " " << c.password;
    }
    // 1326 seen from a Linux shell: the low 8 bits.
    EXPECT_EQ(1326 & 0xFF, 46);
}

std::vector<std::string>* g_wiped = nullptr;
void RecordWipe(const void* data, size_t bytes) {
    if (g_wiped) g_wiped->emplace_back(static_cast<const char*>(data), bytes);
}

TEST_F(ModesTest, PasswordIsWipedOnEveryPath) {
    dwplatform::testing::SetAnsiCodePage(1250);
    dwplatform::testing::AddAccount(dwplatform::machine::Domain(), L"anna");
    ASSERT_TRUE(dwplatform::testing::SetAccountPassword(L"anna", L"Sekret-7"));
    const std::wstring app = L"C:\\Tools\\prog.sh";
    WriteRecorder(app, Out("wipe.txt"));
    const std::string ansi = "Sekret-7";
    const std::wstring wide = L"Sekret-7";
    const std::string wideBytes(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
    struct Case {
        std::wstring app;
        int code;
    };
    for (const Case& c : {Case{app, 0}, Case{L"C:\\Tools\\missing.sh", 2}}) {
        std::vector<std::string> wiped;
        g_wiped = &wiped;
        brenhall::SetWipeHook(RecordWipe);
        EXPECT_EQ(DwMsgMain({L"-mode=4", L"-app=" + Base64(c.app), L"-username=anna", PasswordOption(ansi)}),
                  c.code);
        brenhall::SetWipeHook(nullptr);
        g_wiped = nullptr;
        auto holds = [&](const std::string& secret) {
            for (const auto& w : wiped)
                if (w.find(secret) != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(holds(ansi)) << "the decrypted bytes were not wiped";
        EXPECT_TRUE(holds(wideBytes)) << "the wide password was not wiped";
    }
    // A bad padding wipes what it rejects.
    std::vector<std::string> wiped;
    g_wiped = &wiped;
    brenhall::SetWipeHook(RecordWipe);
    bool ok = true;
    brenhall::AesCbcDecrypt(std::string(16, 'x'), std::string(16, '\0'), std::string(16, 'k'), ok);
    brenhall::SetWipeHook(nullptr);
    g_wiped = nullptr;
    EXPECT_FALSE(ok);
    EXPECT_FALSE(wiped.empty());
}

TEST_F(ModesTest, ShellOpenTable) {
    const std::string out = Out("shell.txt");
    const std::string recorder = WriteRecorder(L"C:\\Tools\\open.sh", out);
    const std::wstring recorderZ = dwplatform::UnixPathToWindows(recorder);
    root_->WriteFile(L"C:\\Docs\\my file;$(x).dwt", "doc");
    root_->WriteFile(L"C:\\Docs\\plain.zzz", "doc");
    auto setCommand = [](const std::wstring& key, const std::wstring& value) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(h);
    };
    setCommand(L".dwt", L"DwTest.Doc");
    setCommand(L"DwTest.Doc\\shell\\open\\command", L"\"" + recorderZ + L"\" \"%1\" --flag");
    setCommand(L"dwtest\\shell\\open\\command", L"\"" + recorderZ + L"\" %1");

    struct Case {
        std::wstring app, params;
        int code;
        std::vector<std::string> args;  // empty: nothing runs
    };
    const Case cases[] = {
        {L"C:\\Docs\\none.txt", L"", 2, {}},
        {L"C:\\Nowhere\\none.txt", L"", 3, {}},
        {L"C:\\Tools\\open.sh", L"a;b `c` \"d e\"", 0, {"a;b", "`c`", "d e"}},
        {L"C:\\Docs\\my file;$(x).dwt", L"", 0, {"C:\\Docs\\my file;$(x).dwt", "--flag"}},
        {L"dwtest://x y;$(z)", L"", 0, {"dwtest://x y;$(z)"}},
        {L"C:\\Docs\\plain.zzz", L"", 31, {}},
        {L"nosuch:thing", L"", 31, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dwplatform::WideToUtf8(c.app));
        fs::remove(out);
        EXPECT_EQ(DwMsgMain({L"-mode=5", L"-app=" + Base64(c.app), L"-appparams=" + Base64(c.params)}),
                  c.code);
        if (!c.args.empty()) {
            ASSERT_TRUE(WaitFor([&] { return fs::exists(out); }));
            EXPECT_EQ(Lines(out), c.args);
        }
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

// A part of the command that is no base64 would leave another command: nothing starts.
TEST_F(ModesTest, AnAppOptionThatIsNoBase64StartsNothing) {
    dwplatform::testing::AddAccount(dwplatform::machine::Domain(), L"anna");
    ASSERT_TRUE(dwplatform::testing::SetAccountPassword(L"anna", L"Tajne;1"));
    const std::string out = Out("refused.txt");
    const std::wstring app = L"C:\\Tools\\open.sh";
    WriteRecorder(app, out);
    const std::vector<std::vector<std::wstring>> cases = {
        {L"-mode=5", L"-app=" + Base64(app), L"-appparams=bm90*YmFzZTY0"},
        {L"-mode=5", L"-app=" + Base64(app) + L"!"},
        {L"-mode=4", L"-app=" + Base64(app), L"-appparams=YQ=b", L"-username=anna", PasswordOption("Tajne;1")},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(DwMsgMain(args), ERROR_INVALID_PARAMETER);
    }
    // The same starts with valid values do run.
    EXPECT_EQ(DwMsgMain({L"-mode=5", L"-app=" + Base64(app), L"-appparams=" + Base64(L"ok")}), 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(out); }));
    EXPECT_EQ(Lines(out), std::vector<std::string>{"ok"});
}

TEST_F(ModesTest, ShellOpenOutOfResourcesIsAFailure) {
    root_->WriteFile(L"C:\\Docs\\a.txt", "x");
    dwplatform::testing::InjectFailure("ShellExecuteW", ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_EQ(DwMsgMain({L"-mode=5", L"-app=" + Base64(L"C:\\Docs\\a.txt")}), SE_ERR_OOM);
}

TEST_F(ModesTest, IsWindows10OrLaterTable) {
    struct Case {
        DWORD major, minor;
        BYTE product;
        bool expected;
    };
    const Case cases[] = {
        {10, 0, VER_NT_WORKSTATION, true},
        {10, 0, VER_NT_SERVER, true},  // step 2 answers before the product type
        {11, 0, VER_NT_WORKSTATION, true},
        {6, 4, VER_NT_WORKSTATION, true},
        {6, 4, VER_NT_SERVER, false},
        {6, 3, VER_NT_WORKSTATION, false},
        {6, 2, VER_NT_WORKSTATION, false},
        {6, 1, VER_NT_WORKSTATION, false},
        {5, 1, VER_NT_WORKSTATION, false},
    };
    for (const auto& c : cases) {
        dwplatform::OsVersion v;
        v.major = c.major;
        v.minor = c.minor;
        v.productType = c.product;
        dwplatform::testing::SetOsVersion(v);
        EXPECT_EQ(IsWindows10OrLater(), c.expected) << c.major << "." << c.minor << " " << int(c.product);
    }
    dwplatform::OsVersion v;
    v.major = 6;
    v.minor = 4;
    dwplatform::testing::SetOsVersion(v);
    dwplatform::testing::RemoveModuleExport(L"ntdll.dll", "RtlGetVersion");
    EXPECT_FALSE(IsWindows10OrLater());
    dwplatform::testing::ResetModules();
    dwplatform::testing::SetOsVersion(10, 0, 19045, true);
    dwplatform::testing::InjectFailure("GetVersionExW", ERROR_INVALID_PARAMETER, 1);
    EXPECT_FALSE(IsWindows10OrLater());
}

TEST_F(ModesTest, LogonOkWithoutALogonScreenRetriesOnWindows10Only) {
    dwplatform::testing::UseVirtualClock(0);
    EXPECT_EQ(DwMsgMain({L"-mode=3"}), 0);
    EXPECT_EQ(ui::EnumWindowsCalls(), 20);
    EXPECT_EQ(dwplatform::clock::NowMilliseconds(), 20u * 150u);

    ui::Reset();
    dwplatform::testing::UseVirtualClock(0);
    dwplatform::testing::SetOsVersion(6, 1, 7601, true);
    EXPECT_EQ(DwMsgMain({L"-mode=3"}), 0);
    EXPECT_EQ(ui::EnumWindowsCalls(), 1);
    EXPECT_EQ(dwplatform::clock::NowMilliseconds(), 0u);
}

class LogonScreenTest : public ModesTest {
protected:
    pid_t StartFake(const std::string& record, bool button) {
        std::vector<std::string> store = {FAKE_LOGON_WINDOW, "--record", record};
        if (!button) store.push_back("--no-button");
        std::vector<char*> argv;
        for (auto& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        setenv("DW_UI_BACKEND", "headless", 1);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, FAKE_LOGON_WINDOW, nullptr, nullptr, argv.data(), environ), 0);
        EXPECT_TRUE(WaitFor([&] { return fs::exists(record + ".ready"); }));
        return pid;
    }
    static void Stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

TEST_F(LogonScreenTest, PressesTheButtonOnceAtTheFirstAttempt) {
    struct Case {
        bool windows10;
        bool button;
    };
    for (const Case& c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(std::to_string(c.windows10) + std::to_string(c.button));
        ui::Reset();
        if (c.windows10)
            dwplatform::testing::SetOsVersion(10, 0, 19045, true);
        else
            dwplatform::testing::SetOsVersion(6, 1, 7601, true);
        const std::string record = Out(c.windows10 ? (c.button ? "w10.txt" : "w10nb.txt") : "w7.txt");
        pid_t fake = StartFake(record, c.button);
        EXPECT_EQ(DwMsgMain({L"-mode=3"}), 0);
        EXPECT_EQ(ui::EnumWindowsCalls(), 1);
        if (c.button) {
            EXPECT_TRUE(WaitFor([&] { return Lines(record).size() >= 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(Lines(record), std::vector<std::string>{"pressed"});
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(Lines(record).empty());
        }
        Stop(fake);
    }
}

}  // namespace
