#include <brenhall/Base64.h>
#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using brenhall::BhException;
using Items = std::vector<std::string>;

TEST(SplitTest, ItemsAsLineReadingGivesThem) {
    struct Case {
        std::string text;
        Items expected;
    };
    const Case cases[] = {
        {"a,,b,", {"a", "", "b"}}, {"", {}},           {",", {""}},
        {",a", {"", "a"}},         {"a,,", {"a", ""}}, {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        Items items;
        brenhall::SplitString(c.text, items, ',', true);
        EXPECT_EQ(items, c.expected) << c.text;
    }
}

TEST(SplitTest, ClearFirstOnlyWhenAsked) {
    Items items{"x"};
    brenhall::SplitString("a,b", items, ',', false);
    EXPECT_EQ(items, (Items{"x", "a", "b"}));
    brenhall::SplitString("c", items, ',', true);
    EXPECT_EQ(items, (Items{"c"}));
}

TEST(SplitTest, LinesLoseOneTrailingCarriageReturn) {
    Items lines{"stale"};
    brenhall::SplitLines("one\r\ntw\ro\r\n\r\nthree\r\r\n", lines);
    EXPECT_EQ(lines, (Items{"one", "tw\ro", "", "three\r"}));

    std::vector<std::wstring> wide{L"stale"};
    brenhall::SplitLinesW(L"a\r\nb\n", wide);
    EXPECT_EQ(wide, (std::vector<std::wstring>{L"a", L"b"}));

    brenhall::SplitTabFieldsW(L"1\t\tx\t", wide);
    EXPECT_EQ(wide, (std::vector<std::wstring>{L"1", L"", L"x"}));
}

TEST(JoinTest, SeparatorOnlyAfterNonEmptyText) {
    struct Case {
        Items items;
        std::string expected;
    };
    const Case cases[] = {
        {{"", "", "x"}, "x"},
        {{"x", "", "y"}, "x;;y"},
        {{"x", ""}, "x;"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(brenhall::JoinStrings(";", c.items), c.expected);
}

TEST(CaseTest, AsciiOnly) {
    EXPECT_EQ(brenhall::ToLower("AbZ\xC9\x80@[`{"), "abz\xC9\x80@[`{");
    EXPECT_EQ(brenhall::ToLowerW(L"AZ\u00C9\u0100"), L"az\u00C9\u0100");
    EXPECT_TRUE(brenhall::EqualsNoCaseW(L"Chrome.EXE", L"chrome.exe"));
    EXPECT_FALSE(brenhall::EqualsNoCaseW(L"\u00C9", L"\u00E9"));
    EXPECT_FALSE(brenhall::EqualsNoCaseW(L"ab", L"abc"));
    EXPECT_TRUE(brenhall::StartsWithW(L"abc", L""));
    EXPECT_TRUE(brenhall::StartsWithW(L"abc", L"abc"));
    EXPECT_FALSE(brenhall::StartsWithW(L"abc", L"ABC"));
    EXPECT_FALSE(brenhall::StartsWithW(L"ab", L"abc"));
}

TEST(UrlTest, Escape) {
    const std::string text = "a b/\xC3\xA9";
    EXPECT_EQ(brenhall::UrlEscape(text, 1), "a%20b%2F%C3%A9");
    EXPECT_EQ(brenhall::UrlEscape(text, 2), "a&#x20;b&#x2F;&#xC3;&#xA9;");
    EXPECT_EQ(brenhall::UrlEscape(text, 0), text);
    EXPECT_EQ(brenhall::UrlEscape(std::string("\0Z9", 3), 7), "%00Z9");
}

TEST(UrlTest, Decode) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"%41", "A"},           {"%zz", std::string(1, '\0')},
        {"%4z", "\x04"},        {"x%", std::string("x\0", 2)},
        {"%-1x", "x"},          {"a+b", "a b"},
        {"%e9%C3", "\xE9\xC3"}, {"%4", "\x04"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(brenhall::UrlDecode(c.text), c.expected) << c.text;
}

TEST(UrlTest, RemoveQueryParam) {
    struct Case {
        std::string query;
        std::string expected;
    };
    const Case cases[] = {
        {"safe=off&q=x", "q=x"},
        {"q=x&SAFE=1", "q=x"},
        {"q=x&&safe=1&r=y", "q=x&&r=y"},
        {"&safe=1&&q=x", "q=x"},
        {"q=x&", "q=x"},
        // Names are decoded once and lowered; an item without '=' is no parameter and stays.
        {"s%61fe=1&safe&q=%73afe", "safe&q=%73afe"},
        {"q=x&SAFE&%73afe&%73afe=", "q=x&SAFE&%73afe"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string query = c.query;
        brenhall::RemoveQueryParam("safe", query);
        EXPECT_EQ(query, c.expected) << c.query;
    }
    EXPECT_FALSE(brenhall::IsQueryParamNamed("safe", "safe"));
    EXPECT_FALSE(brenhall::IsQueryParamNamed("SAFE", "safe"));
    EXPECT_TRUE(brenhall::IsQueryParamNamed("Safe=", "safe"));
    EXPECT_TRUE(brenhall::IsQueryParamNamed("%53afe=on", "safe"));
    EXPECT_FALSE(brenhall::IsQueryParamNamed("safer", "safe"));
    EXPECT_FALSE(brenhall::IsQueryParamNamed("saf%2565=on", "safe"));  // decoded once only
    EXPECT_EQ(brenhall::QueryParamName("A%3Db=c=d"), "a=b");
}

TEST(ReplaceTest, ScanContinuesAfterReplacement) {
    struct Case {
        std::string text, search, replacement, expected;
    };
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"abcabc", "bc", "", "aa"},
        {"{X}{X}", "{X}", "1", "11"},
        {"text", "", "x", "text"},  // an empty search would never advance
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(brenhall::ReplaceAll(text, c.search, c.replacement), c.expected);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(brenhall::ReplaceAllCopy(c.text, c.search, c.replacement), c.expected);
    }
    std::wstring wide = L"x\u00E9x";
    EXPECT_EQ(brenhall::ReplaceAllW(wide, L"x", L"xx"), L"xx\u00E9xx");
    EXPECT_EQ(brenhall::ReplaceAllW(wide, L"", L"y"), L"xx\u00E9xx");
}

TEST(NumberTest, Formatting) {
    EXPECT_EQ(brenhall::IntToString(INT32_MIN), "-2147483648");
    EXPECT_EQ(brenhall::Int64ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(brenhall::UIntToString(UINT32_MAX), "4294967295");
    EXPECT_EQ(brenhall::IntToWString(-7), L"-7");
    EXPECT_EQ(brenhall::UIntToWString(0), L"0");
}

TEST(NumberTest, StringToIntClampsLikeThe32BitRuntime) {
    struct Case {
        std::string text;
        std::int32_t expected;
    };
    const Case cases[] = {
        {" 42x", 42},
        {"x", 0},
        {"", 0},
        {"\t\n\v\f\r-17", -17},
        {"+5", 5},
        {"- 5", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"3000000000", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999", INT32_MAX},
        {"-99999999999999999999999", INT32_MIN},
        {"007", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(brenhall::StringToInt(c.text), c.expected) << c.text;
}

TEST(NumberTest, StringToInt64Clamps) {
    struct Case {
        std::string text;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"3000000000", 3000000000LL},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {" -12abc", -12},
        {"abc", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(brenhall::StringToInt64(c.text), c.expected) << c.text;
}

TEST(TrimTest, AllTrimmedTextStaysUnchanged) {
    std::string blanks = "   ";
    EXPECT_EQ(brenhall::TrimLeft(blanks, " "), "   ");
    std::string text = " \tab ";
    EXPECT_EQ(brenhall::TrimLeft(text, " \t"), "ab ");
    std::string empty;
    EXPECT_EQ(brenhall::TrimLeft(empty, " "), "");

    const std::wstring set(L" \r\n\0", 4);
    std::wstring wide(L"name \r\n\0\0", 9);
    EXPECT_EQ(brenhall::TrimRightW(wide, set), L"name");
    std::wstring only(L" \0\r", 3);
    EXPECT_EQ(brenhall::TrimRightW(only, set), std::wstring(L" \0\r", 3));
}

// ICU's strict decoder as the independent judge of well-formed UTF-8.
bool IcuAcceptsUtf8(const unsigned char* bytes, std::size_t length) {
    UChar out[8];
    std::int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(out, 8, &written, reinterpret_cast<const char*>(bytes), static_cast<std::int32_t>(length),
                  &status);
    return U_SUCCESS(status);
}

bool Valid(const unsigned char* bytes, std::size_t length) {
    return brenhall::IsValidUtf8(reinterpret_cast<const char*>(bytes), length);
}

TEST(Utf8Test, WellFormedOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain \xC3\xA9", true},
        {"\xC2\x80", true},               // U+0080
        {"\xE0\xA0\x80", true},           // U+0800
        {"\xED\x9F\xBF", true},           // U+D7FF
        {"\xEE\x80\x80", true},           // U+E000
        {"\xF0\x90\x80\x80", true},       // U+10000
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"\xC0\x80", false},              // overlong NUL
        {"\xC1\xBF", false},              // overlong
        {"\xE0\x9F\xBF", false},          // overlong
        {"\xF0\x8F\xBF\xBF", false},      // overlong
        {"\xED\xA0\x80", false},          // high surrogate
        {"\xED\xBF\xBF", false},          // low surrogate
        {"\xF4\x90\x80\x80", false},      // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},
        {"\xE2\x82", false},              // cut off
        {"a\xF0\x9F\x98", false},
        {"\xC3\x28", false},
        {"\xFF", false},
        // the ASCII fast path hands over mid-word
        {"0123456789abcdef\xC3\xA9", true},
        {"0123456789abcdef\xC0\x80", false},
        {"01234567\xED\xA0\x80" "89abcdef", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brenhall::IsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid)
            << brenhall::StringToHex(c.bytes);
    }
    // The length bounds the walk, not a terminator.
    EXPECT_TRUE(brenhall::IsValidUtf8("a\xC3", 1));
}

// Every sequence of one to three bytes, and four-byte sequences over every pair of leading
// bytes with the last two drawn from each byte range that decides anything; alone and
// behind eight ASCII bytes (the fast path's hand-over), compared with ICU.
TEST(Utf8Test, AgreesWithIcuDecoder) {
    unsigned char buf[16];
    const auto check = [&](std::size_t n) {
        const bool expected = IcuAcceptsUtf8(buf + 8, n);
        if (Valid(buf + 8, n) != expected || Valid(buf, n + 8) != expected) {
            ADD_FAILURE() << brenhall::StringToHex(std::string(reinterpret_cast<char*>(buf + 8), n));
            return false;
        }
        return true;
    };
    std::memset(buf, 'a', 8);
    for (unsigned a = 0; a < 256; ++a) {
        buf[8] = static_cast<unsigned char>(a);
        if (!check(1)) return;
        for (unsigned b = 0; b < 256; ++b) {
            buf[9] = static_cast<unsigned char>(b);
            if (!check(2)) return;
            for (unsigned c = 0; c < 256; ++c) {
                buf[10] = static_cast<unsigned char>(c);
                if (!check(3)) return;
            }
        }
    }
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF4, 0xFF};
    for (unsigned a = 0; a < 256; ++a) {
        buf[8] = static_cast<unsigned char>(a);
        for (unsigned b = 0; b < 256; ++b) {
            buf[9] = static_cast<unsigned char>(b);
            for (unsigned char c : edges) {
                buf[10] = c;
                for (unsigned char d : edges) {
                    buf[11] = d;
                    if (!check(4)) return;
                }
            }
        }
    }
}

TEST(HexTest, EncodeAndDecode) {
    EXPECT_EQ(brenhall::StringToHex(std::string("\x00\x0A\xFF\x7F", 4)), "000AFF7F");
    EXPECT_EQ(brenhall::HexToString("0a0B"), "\x0A\x0B");
    EXPECT_EQ(brenhall::HexToString(""), "");
    const std::string all = [] {
        std::string bytes;
        for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
        return bytes;
    }();
    EXPECT_EQ(brenhall::HexToString(brenhall::StringToHex(all)), all);
}

TEST(HexTest, MalformedTextThrowsOrGivesNothing) {
    for (const std::string text : {"abc", "0g", "g0", " 0", "0x"}) {
        try {
            brenhall::HexToString(text);
            ADD_FAILURE() << text;
        } catch (const BhException& e) {
            EXPECT_EQ(e.GetDescription(), "BhException: HexToString exception: 0");
            EXPECT_EQ(e.GetCode(), 0);
        }
        EXPECT_EQ(brenhall::HexToStringNoThrow(text), "");
    }
    EXPECT_EQ(brenhall::HexToStringNoThrow("ff"), "\xFF");
}

TEST(Base64Test, AlphabetIsRfc4648) {
    ASSERT_EQ(brenhall::kBase64Alphabet.size(), 64u);
    EXPECT_EQ(brenhall::kBase64Alphabet.substr(26, 1), "a");
    EXPECT_EQ(brenhall::kBase64Alphabet.substr(52), "0123456789+/");
}

// The RFC 4648 section 10 vectors, with and without their padding.
TEST(Base64Test, EncodesAndDecodesTheRfcVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        SCOPED_TRACE(coded);
        EXPECT_EQ(brenhall::Base64Encode(plain), coded);
        std::string bytes = "left over";
        ASSERT_TRUE(brenhall::Base64Decode(coded, bytes));
        EXPECT_EQ(bytes, plain);
        std::string unpadded = coded;
        unpadded.erase(unpadded.find_last_not_of('=') + 1);
        bytes = "left over";
        ASSERT_TRUE(brenhall::Base64Decode(unpadded, bytes));
        EXPECT_EQ(bytes, plain);
    }
    std::string bytes;
    ASSERT_TRUE(brenhall::Base64Decode("+/8=", bytes));
    EXPECT_EQ(bytes, "\xfb\xff");
}

// Whatever is not base64 is refused whole, and the output is left alone.
TEST(Base64Test, RefusesWhatIsNoBase64) {
    const std::string cases[] = {
        "Z",           // a single character left over
        "Zm9vY",       // the same after whole groups
        "Zg=",         // padding short of a whole group
        "Zg===",       // more padding than a group needs
        "Zm9v=",       // padding after a whole group
        "====",        // padding alone
        "Zm9v=Zm9v",   // padding in the middle
        "Zm 9v",       // white space
        "Zm9v\n",      // a line end
        "Zm9v-_",      // the URL-safe alphabet
        "Zm9v*",       // a stray character after a group
        std::string("Zm9v\0Zm9v", 9),
        "Zm9v\xc3\xa9",  // not ASCII
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        std::string bytes = "untouched";
        EXPECT_FALSE(brenhall::Base64Decode(text, bytes));
        EXPECT_EQ(bytes, "untouched");
    }
}

// Long inputs go through the coder in slices; the joins must not show.
TEST(Base64Test, LongInputsRoundTripAcrossSlices) {
    std::string bytes(200003, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    const std::string coded = brenhall::Base64Encode(bytes);
    ASSERT_EQ(coded.size(), (bytes.size() + 2) / 3 * 4);
    // Split at a group boundary of its own: the two codes join to the whole one.
    EXPECT_EQ(coded, brenhall::Base64Encode(bytes.substr(0, 3000)) + brenhall::Base64Encode(bytes.substr(3000)));
    std::string back;
    ASSERT_TRUE(brenhall::Base64Decode(coded, back));
    EXPECT_EQ(back, bytes);
    EXPECT_FALSE(brenhall::Base64Decode(coded.substr(0, 100001) + "*" + coded.substr(100002), back));
}

}  // namespace
