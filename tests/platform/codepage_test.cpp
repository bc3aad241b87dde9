// Code pages: the ANSI page of the machine model, UTF-8 and the sizing rules
// of MultiByteToWideChar / WideCharToMultiByte.
#include <windows.h>

#include <dwplatform/testing.h>
#include <gtest/gtest.h>

#include <iconv.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

class CodePageTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root_;
};

std::wstring AnsiToWide(const std::string& s, UINT cp = CP_ACP) {
    int n = MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    EXPECT_EQ(n, MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), w.data(), n));
    return w;
}

std::string WideToBytes(const std::wstring& w, UINT cp) {
    int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    EXPECT_EQ(
        n, WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr));
    return s;
}

// The host's iconv as an independent mapping table; nullopt for bytes it
// leaves undefined.
std::optional<wchar_t> IconvDecode(const char* charset, unsigned char byte) {
    iconv_t cd = iconv_open("WCHAR_T", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    char in[1] = {static_cast<char>(byte)};
    wchar_t out[2] = {};
    char* inp = in;
    char* outp = reinterpret_cast<char*>(out);
    size_t inLeft = 1, outLeft = sizeof out;
    size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return std::nullopt;
    return out[0];
}

TEST_F(CodePageTest, DefaultAnsiPageIs1250) {
    EXPECT_EQ(1250u, GetACP());
}

TEST_F(CodePageTest, SingleBytePagesAgreeWithIconvAndKeepUndefinedBytes) {
    struct Page {
        UINT codePage;
        const char* iconvName;
    };
    for (Page page : {Page{1250, "CP1250"}, Page{1252, "CP1252"}}) {
        SCOPED_TRACE(page.codePage);
        dwplatform::testing::SetAnsiCodePage(page.codePage);
        ASSERT_EQ(page.codePage, GetACP());
        for (int b = 1; b < 256; ++b) {
            std::string byte(1, static_cast<char>(b));
            std::wstring w = AnsiToWide(byte);
            ASSERT_EQ(1u, w.size());
            auto expected = IconvDecode(page.iconvName, static_cast<unsigned char>(b));
            // Windows gives bytes without a character their own value.
            EXPECT_EQ(expected.value_or(static_cast<wchar_t>(b)), w[0]) << "byte " << b;
        }
    }
}

TEST_F(CodePageTest, EveryByteRoundTripsThroughUtf8On1250) {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::wstring wide = AnsiToWide(all);
    std::string utf8 = WideToBytes(wide, CP_UTF8);
    std::wstring back = AnsiToWide(utf8, CP_UTF8);
    EXPECT_EQ(wide, back);
    EXPECT_EQ(all, WideToBytes(back, CP_ACP));
}

TEST_F(CodePageTest, SizingAndTerminatorRules) {
    // -1 counts the terminator; an explicit length does not add one.
    EXPECT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0));
    EXPECT_EQ(3, MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0));
    wchar_t small[2];
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "abc", -1, small, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    char narrow[2];
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, narrow, 2, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(4, WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, nullptr, 0, nullptr, nullptr));
}

TEST_F(CodePageTest, BadArgumentsFailWithWindowsErrors) {
    wchar_t out[8];
    char narrow[8];
    BOOL used = FALSE;
    struct Case {
        const char* name;
        std::function<int()> call;
        DWORD error;
    };
    const Case cases[] = {
        {"zero input length", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, out, 8); },
         ERROR_INVALID_PARAMETER},
        {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, out, 8); },
         ERROR_INVALID_PARAMETER},
        {"length below -1", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, out, 8); },
         ERROR_INVALID_PARAMETER},
        {"unknown page", [&] { return MultiByteToWideChar(42424, 0, "a", 1, out, 8); },
         ERROR_INVALID_PARAMETER},
        {"flags on UTF-8", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, out, 8); },
         ERROR_INVALID_FLAGS},
        {"default char with UTF-8",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, narrow, 2, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"used flag with UTF-8",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, narrow, 2, nullptr, &used); },
         ERROR_INVALID_PARAMETER},
        {"strict invalid UTF-8",
         [&] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3", 1, out, 8); },
         ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(0, c.call());
        EXPECT_EQ(c.error, GetLastError());
    }
}

TEST_F(CodePageTest, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::wstring wide;
    };
    const Case cases[] = {
        {"a\x80"
         "b",
         L"a\xFFFD"
         L"b"},
        {"\xE2\x82", L"\xFFFD"},                            // cut off: one replacement
        {"\xC0\x80", L"\xFFFD\xFFFD"},                      // overlong lead is never valid
        {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},            // encoded surrogate
        {"\xF5\x80\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // beyond U+10FFFF
        {"\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
        {"\xE2\x82"
         "A",
         L"\xFFFD"
         L"A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(c.wide, AnsiToWide(c.bytes, CP_UTF8));
    }
}

TEST_F(CodePageTest, WideToAnsiUsesDefaultCharacter) {
    std::wstring text = L"a\x4E2D\x010D";  // CJK letter has no 1250 byte; c caron is E8
    BOOL used = FALSE;
    char out[8] = {};
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), 3, out, 8, nullptr, &used);
    EXPECT_EQ(3, n);
    EXPECT_EQ(std::string("a?\xE8"), std::string(out, 3));
    EXPECT_TRUE(used);
    n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), 3, out, 8, "#", &used);
    EXPECT_EQ(std::string("a#\xE8"), std::string(out, 3));
    n = WideCharToMultiByte(CP_ACP, 0, L"ab", 2, out, 8, nullptr, &used);
    EXPECT_FALSE(used);
}

TEST_F(CodePageTest, LoneSurrogatesBecomeReplacementInUtf8) {
    std::wstring text = {L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0xDC00)};
    EXPECT_EQ(
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD",
        WideToBytes(text, CP_UTF8));
    EXPECT_EQ(
        0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.c_str(), 4, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
}

TEST_F(CodePageTest, SuccessfulCallLeavesLastErrorAlone) {
    SetLastError(1234);
    EXPECT_EQ(2, MultiByteToWideChar(CP_UTF8, 0, "ab", 2, nullptr, 0));
    EXPECT_EQ(1234u, GetLastError());
}

// The page is kept between conversions; each way the model can change reaches it.
TEST_F(CodePageTest, ModelChangesReachTheKeptPage) {
    const std::string byte = "\x8C";  // S with acute in 1250, OE in 1252
    EXPECT_EQ(AnsiToWide(byte), L"\u015A");
    // This process, through the test-control API: at once.
    dwplatform::testing::SetAnsiCodePage(1252);
    EXPECT_EQ(AnsiToWide(byte), L"\u0152");
    EXPECT_EQ(GetACP(), 1252u);
    // The file replaced behind this process's back, as another process replaces it:
    // seen within about a second.
    const auto model = root_.Root() / "machine.json";
    const auto written = root_.Root() / "machine.json.other";
    std::ofstream(written) << R"({"ansiCodePage": 1250})";
    std::filesystem::rename(written, model);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (GetACP() != 1250 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(AnsiToWide(byte), L"\u015A");
    // Replaced again, then the caches dropped (as for a new root): at once.
    std::ofstream(written) << R"({"ansiCodePage": 1252})";
    std::filesystem::rename(written, model);
    dwplatform::ResetCaches();
    EXPECT_EQ(AnsiToWide(byte), L"\u0152");
}

}  // namespace
