// Command-line options, value decoding and the password option.
#include <brenhall/SecureBuffer.h>
#include <dw_build_settings.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "DwMsgTestSupport.h"
#include "MsgParams.h"

namespace {

struct LookupCase {
    const wchar_t* name;
    int expected;
};

// The arguments as one line, for a trace.
std::string Joined(const std::vector<std::wstring>& args) {
    std::wstring joined;
    for (const auto& a : args) joined += a + L" ";
    return std::string(joined.begin(), joined.end());
}

TEST(CommandLineParserTest, LookupOptionTakesExactNamesAndUniquePrefixes) {
    const int A = CommandLineParser::kAmbiguous, U = CommandLineParser::kUnknown;
    const LookupCase cases[] = {
        {L"-mode", kOptMode},
        {L"-app", kOptApp},
        {L"-appp", kOptAppparams},
        {L"-confirmt", kOptConfirmtxt},
        {L"-confirmm", kOptConfirmmsg},
        {L"-mo", kOptMode},
        {L"-p", kOptPasswd},
        {L"-passwd", kOptPasswd},
        {L"-u", kOptUsername},
        {L"-a", A},
        {L"-m", A},
        {L"-confirm", A},
        {L"-ti", A},
        {L"-", A},
        {L"--mode", U},
        {L"-Mode", U},
        {L"-modex", U},
        {L"", U},
        {L"mode", U},
    };
    for (const auto& c : cases) EXPECT_EQ(CommandLineParser::LookupOption(c.name), c.expected) << c.name;
}

// One row: the arguments and the fields they leave.
struct ParseCase {
    std::vector<std::wstring> args;
    std::wstring mode, title, msg, app;
    int icon, showmode, time;
};

TEST(CommandLineParserTest, ParseCommandLineTable) {
    const ParseCase cases[] = {
        {{}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-mode=1", L"-msg=Hi"}, L"1", L"", L"Hi", L"", 0, 0, 0},
        {{L"/mode=1"}, L"1", L"", L"", L"", 0, 0, 0},
        {{L"/-mode=1"}, L"", L"", L"", L"", 0, 0, 0},
        {{L"--mode=1"}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-mode", L"1"}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-m=1"}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-mo=1"}, L"1", L"", L"", L"", 0, 0, 0},
        {{L"-Mode=1"}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-mode=1", L"-mode=2"}, L"2", L"", L"", L"", 0, 0, 0},
        {{L"-mode="}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-title=a=b"}, L"", L"a=b", L"", L"", 0, 0, 0},
        {{L"-ti=x"}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-time=abc"}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-time=2500ms"}, L"", L"", L"", L"", 0, 0, 2500},
        {{L"-time= +42"}, L"", L"", L"", L"", 0, 0, 42},
        {{L"-time=2147483647"}, L"", L"", L"", L"", 0, 0, INT_MAX},
        {{L"-time=2147483648"}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-time=99999999999999999999"}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-time=-2147483648"}, L"", L"", L"", L"", 0, 0, INT_MIN},
        {{L"-time=-2147483649"}, L"", L"", L"", L"", 0, 0, 0},
        {{L"-icon=3", L"-icon=x"}, L"", L"", L"", L"", 3, 0, 0},
        {{L"-icon=12ab", L"-sh=3"}, L"", L"", L"", L"", 12, 3, 0},
        {{L"-app=QQ"}, L"", L"", L"", L"A", 0, 0, 0},
        {{L"-app=QUJD*REVG"}, L"", L"", L"", L"", 0, 0, 0},
        // "C:\Program Files\Zażółć\x.exe" in UTF-8, base64
        {{L"-app=QzpcUHJvZ3JhbSBGaWxlc1xaYcW8w7PFgsSHXHguZXhl"},
         L"",
         L"",
         L"",
         L"C:\\Program Files\\Zażółć\\x.exe",
         0,
         0,
         0},
    };
    for (const auto& c : cases) {
        MsgParams p;
        ParseCommandLine(c.args, p);
        SCOPED_TRACE(Joined(c.args));
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.title, c.title);
        EXPECT_EQ(p.msg, c.msg);
        EXPECT_EQ(p.app, c.app);
        EXPECT_EQ(p.icon, c.icon);
        EXPECT_EQ(p.showmode, c.showmode);
        EXPECT_EQ(p.time, c.time);
        EXPECT_EQ(p.confirmtxt, L"Zaznacz dla potwierdzenia przeczytania");
        EXPECT_EQ(p.confirmmsg, L"Potwierdź przeczytanie wiadomości!");
    }
}

// A base64 value that does not decode is refused whole, never cut short; the last
// occurrence of each option decides whether the start is refused.
TEST(CommandLineParserTest, Base64ValuesThatDoNotDecodeRefuseTheStart) {
    struct Case {
        std::vector<std::wstring> args;
        std::wstring app, appparams;
        bool refused;
    };
    const Case cases[] = {
        {{L"-app=QQ"}, L"A", L"", false},
        {{L"-app=QQ=="}, L"A", L"", false},
        {{L"-app=QUI", L"-appparams=QUJD"}, L"AB", L"ABC", false},
        {{L"-app="}, L"", L"", false},
        {{L"-app=QUJD*REVG"}, L"", L"", true},
        {{L"-app=QUJD=REVG"}, L"", L"", true},
        {{L"-app=QU JD"}, L"", L"", true},
        {{L"-app=Q"}, L"", L"", true},
        {{L"-app=QQ", L"-app=QUJD-REVG"}, L"A", L"", true},
        {{L"-app=QUJD-REVG", L"-app=QQ"}, L"A", L"", false},
        {{L"-app=QQ", L"-appparams=a b"}, L"A", L"", true},
        {{L"-app=QQ", L"-appp=QUI="}, L"A", L"AB", false},
    };
    for (const auto& c : cases) {
        MsgParams p;
        ParseCommandLine(c.args, p);
        SCOPED_TRACE(Joined(c.args));
        EXPECT_EQ(p.app, c.app);
        EXPECT_EQ(p.appparams, c.appparams);
        EXPECT_EQ(p.appRefused, c.refused);
    }
}

// AES-128-CBC with PKCS#7 through OpenSSL directly: an oracle independent of brenhall.
std::string Encrypt(const std::string& plain, const unsigned char* key) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, dw_build_settings::kContainerIv);
    std::string out(plain.size() + 32, '\0');
    int n = 0, tail = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : out) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::wstring Wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

class PasswordOptionTest : public dwmsgtest::DwMsgTest {};

TEST_F(PasswordOptionTest, DecryptsUnderTheBuildKeyOnly) {
    dwplatform::testing::SetAnsiCodePage(1250);
    // "hasło" in Windows-1250: ł is 0xB3.
    const std::string ansi = "has\xb3o 1";
    const std::string good = Encrypt(ansi, dw_build_settings::kPasswordKey);
    const unsigned char otherKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string other = Encrypt(ansi, otherKey);

    struct Case {
        std::vector<std::wstring> args;
        std::wstring expected;
    };
    const Case cases[] = {
        {{L"-passwd=" + Wide(good)}, L"hasło 1"},
        {{L"-p=" + Wide(good)}, L"hasło 1"},
        {{L"-passwd=" + Wide(other)}, L""},
        {{L"-passwd=zz"}, L""},
        {{L"-passwd=abc"}, L""},
        {{L"-passwd="}, L""},
        {{L"-passwd=" + Wide(good), L"-passwd=" + Wide(other)}, L"hasło 1"},
        {{L"-passwd=" + Wide(Encrypt("", dw_build_settings::kPasswordKey))}, L""},
    };
    for (const auto& c : cases) {
        MsgParams p;
        ParseCommandLine(c.args, p);
        EXPECT_EQ(std::wstring(p.passwd.c_str()), c.expected);
    }
}

}  // namespace
