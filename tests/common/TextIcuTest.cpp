#include <brenhall/TextIcu.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextIcuTest, UnicodeStringToWStringKeepsCharactersOutsideTheBmp) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8("a\xC3\xA9\xF0\x9F\x98\x80z");
    EXPECT_EQ(brenhall::UnicodeStringToWString(text), std::wstring(L"a\u00E9\U0001F600z"));
    EXPECT_EQ(brenhall::UnicodeStringToWString(icu::UnicodeString()), L"");
}

TEST(TextIcuTest, ConvertToFoldedUtf8) {
    struct Case {
        std::string bytes;
        const char* charset;
        std::string expected;
    };
    const Case cases[] = {
        {"ABC \xC9", "windows-1252", "abc \xC3\xA9"},
        {"\xC5\xA0KOLA", "UTF-8", "\xC5\xA1kola"},
        {"Stra\xC3\x9F"
         "e",
         "utf-8", "strasse"},
        {"\x8A", "windows-1250", "\xC5\xA1"},
        {"\xFF", "UTF-8", "\xEF\xBF\xBD"},  // undecodable: the substitution character
        {"", "UTF-8", ""},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_TRUE(brenhall::ConvertToFoldedUtf8(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size()),
                                                  c.charset, out))
            << c.charset;
        EXPECT_EQ(out, c.expected) << c.charset;
    }
    std::string out = "stale";
    EXPECT_FALSE(brenhall::ConvertToFoldedUtf8("x", 1, "no-such-charset-xyz", out));
    EXPECT_EQ(out, "");
}

}  // namespace
