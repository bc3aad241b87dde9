#include "TestRoot.h"

#include <brenhall/Text.h>

#include <string>

namespace {

using brenhall::StringToWString;
using brenhall::WStringToString;

class CodePageTest : public commontest::TestRoot {};

TEST_F(CodePageTest, EveryAnsiByteRoundTripsThroughUtf8) {
    ASSERT_EQ(GetACP(), 1250u);  // the machine model's default
    std::string all;
    for (int byte = 0x01; byte <= 0xFF; ++byte) {
        const std::string ansi(1, static_cast<char>(byte));
        const std::wstring wide = StringToWString(ansi, CP_ACP);
        ASSERT_EQ(wide.size(), 1u) << byte;
        const std::string utf8 = WStringToString(wide, CP_UTF8);
        ASSERT_TRUE(brenhall::IsValidUtf8(utf8.data(), utf8.size())) << byte;
        EXPECT_EQ(WStringToString(StringToWString(utf8, CP_UTF8), CP_ACP), ansi) << byte;
        all += ansi;
    }
    EXPECT_EQ(WStringToString(StringToWString(all, CP_ACP), CP_ACP), all);
}

TEST_F(CodePageTest, KnownCharacters) {
    struct Case {
        std::string ansi;
        std::wstring wide;
    };
    const Case cases[] = {
        {"\x8A", L"\u0160"},  // S with caron
        {"\xE9", L"\u00E9"},
        {"\x80", L"\u20AC"},
        {"\xB9", L"\u0105"},
        {"abc", L"abc"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},  // embedded zeros are kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringToWString(c.ansi, CP_ACP), c.wide);
        EXPECT_EQ(WStringToString(c.wide, CP_ACP), c.ansi);
    }
}

TEST_F(CodePageTest, SystemReplacementsAndEmptyTexts) {
    EXPECT_EQ(StringToWString("", CP_UTF8), L"");
    EXPECT_EQ(WStringToString(L"", CP_ACP), "");
    EXPECT_EQ(StringToWString("a\xFF"
                              "b",
                              CP_UTF8),
              L"a\uFFFDb");
    EXPECT_EQ(WStringToString(L"x\u4E2Dy", CP_ACP), "x?y");
    EXPECT_EQ(WStringToString(L"\U0001F600", CP_UTF8), "\xF0\x9F\x98\x80");
    EXPECT_EQ(StringToWString("\xF0\x9F\x98\x80", CP_UTF8), L"\U0001F600");
}

TEST_F(CodePageTest, AnsiPageFollowsTheMachineModel) {
    dwplatform::testing::SetAnsiCodePage(1252);
    EXPECT_EQ(StringToWString("\x8A", CP_ACP), L"\u0160");
    EXPECT_EQ(StringToWString("\xB9", CP_ACP), L"\u00B9");
    EXPECT_EQ(WStringToString(L"\u0105", CP_ACP), "?");
}

}  // namespace
