#include <brenhall/TextIcu.h>

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The whole text through ICU in one piece: what the fold must equal byte for byte.
std::string IcuFold(const std::string& bytes, const char* charset) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(charset, &status), ucnv_close);
    EXPECT_TRUE(U_SUCCESS(status)) << charset;
    icu::UnicodeString text(bytes.data(), static_cast<std::int32_t>(bytes.size()), converter.get(), status);
    EXPECT_TRUE(U_SUCCESS(status)) << charset;
    text.foldCase();
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string Fold(const std::string& bytes, const char* charset) {
    std::string out = "stale";
    EXPECT_TRUE(
        brenhall::ConvertToFoldedUtf8(bytes.data(), static_cast<std::int32_t>(bytes.size()), charset, out))
        << charset;
    return out;
}

// ASCII-compatible single- and multi-byte charsets, stateful and wide ones, EBCDIC and a
// code page whose table moves control characters.
const char* const kCharsets[] = {
    "utf-8",      "iso-8859-1", "windows-1252", "windows-1250", "windows-1251", "iso-8859-9",
    "iso-8859-7", "koi8-r",     "us-ascii",     "shift_jis",    "euc-jp",       "gbk",
    "big5",       "euc-kr",     "utf-16",       "utf-16le",     "iso-2022-jp",  "utf-7",
    "cesu-8",     "ibm037",     "ibm-437",      "hz-gb-2312",   "scsu",
};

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

// Long ASCII stretches are folded without ICU: the result must stay what ICU makes of
// the whole text, at every boundary between the two.
TEST(TextIcuTest, FoldEqualsIcuOnTrickyText) {
    const std::string longAscii(70, 'Q');  // long enough to be folded without ICU
    std::string longTwoByte;                // the same in UTF-8, of two-byte characters
    for (int i = 0; i < 12; ++i) longTwoByte += "\xC3\x9F\xC3\x89s \xCE\xA3\xD0\x96";
    const std::string pieces[] = {
        "PLAIN ASCII Text With IKS iks",
        "\xC4\xB0stanbul I\xC4\xB1 i\xC4\xB0",  // U+0130, U+0131
        "\xE2\x84\xAA"
        "ELVIN k K",  // U+212A KELVIN SIGN
        "Stra\xC3\x9F"
        "e STRASSE \xE1\xBA\x9E",                                       // sharp s, capital sharp s
        "\xCE\xA3\xCE\xA5\xCE\xA3 \xCF\x83\xCF\x82 \xCE\xBF\xCF\x82.",  // sigma, final sigma
        "\xEF\xAC\x83 \xC5\xBF \xE1\xBE\x88",  // ffi ligature, long s, Greek with ypogegrammeni
        "\xF0\x9F\x98\x80 \xF0\x90\x90\x80",   // outside the BMP, Deseret capital
        "\xFF\xFE bad \x80 \xC3 \xE2\x82 \xF0\x9F\x98 \xC0\x80 \xED\xA0\x80 \xF5\x80",  // invalid UTF-8
        std::string("NUL\0IN\0TEXT", 11),
        // cut and bad sequences right before two-byte characters
        "\xE2\xC3\x9F \xF0\x9F\xC3\x9F \xE0\xC3\x9F \xC3\xC3\x9F \xDF\xC0\x80 \xED\xC3\x89\xBF",
    };
    std::vector<std::string> texts;
    for (const auto& p : pieces) {
        texts.push_back(p);
        texts.push_back(longAscii + p);
        texts.push_back(p + longAscii);
        texts.push_back(longAscii + p + longAscii + p);
        texts.push_back(p + std::string(63, 'a') + p + std::string(64, 'B') + p);
        texts.push_back(longTwoByte + p + longTwoByte);
        texts.push_back(p + longTwoByte + p);
    }
    std::string all;
    for (const auto& p : pieces) all += p + longAscii;
    texts.push_back(all);
    texts.push_back("\xC3" + longAscii);      // a cut sequence right before a long ASCII stretch
    texts.push_back(longAscii + "\xE2\x82");  // and at the very end
    for (const char* charset : kCharsets) {
        for (const auto& t : texts) EXPECT_EQ(Fold(t, charset), IcuFold(t, charset)) << charset << ": " << t;
    }
}

// Every character of two UTF-8 bytes, alone, in a long stretch and among ASCII.
TEST(TextIcuTest, FoldEqualsIcuForEveryTwoByteCharacter) {
    std::string all, spaced;
    for (unsigned c = 0x80; c < 0x800; ++c) {
        const std::string one = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        ASSERT_EQ(Fold(one, "utf-8"), IcuFold(one, "utf-8")) << c;
        all += one;
        spaced += one + "A b";
    }
    EXPECT_EQ(Fold(all, "utf-8"), IcuFold(all, "utf-8"));
    EXPECT_EQ(Fold(spaced, "utf-8"), IcuFold(spaced, "utf-8"));
}

// Generated pages: ASCII stretches of every length around the point where they stop
// going to ICU, tags, upper case, characters whose folds are special, and random bytes.
TEST(TextIcuTest, FoldEqualsIcuOnGeneratedPages) {
    const std::vector<std::string> specials = {
        "\xC4\xB0", "\xC4\xB1",     "\xE2\x84\xAA", "\xC3\x9F", "\xE1\xBA\x9E", "\xCE\xA3",
        "\xCF\x82", "\xEF\xAC\x83", "\xC5\xBF",     "\xD0\x96", "\xE4\xB8\xAD", "\xF0\x90\x90\x80",
        "\xC3\x89", "\x80",         "\xC3",         "\xE2\x82", "\xED\xA0\x80", "\xFF",
    };
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> kind(0, 9), asciiLen(0, 140), byte(0, 255), ascii(0x20, 0x7E);
    std::uniform_int_distribution<std::size_t> special(0, specials.size() - 1);
    for (int page = 0; page < 300; ++page) {
        std::string text;
        while (text.size() < 4000) {
            const int k = kind(rng);
            if (k < 5) {
                for (int n = asciiLen(rng); n > 0; --n) text.push_back(static_cast<char>(ascii(rng)));
            } else if (k < 7) {
                text += "<P CLASS=\"X\">KISS";
            } else if (k < 9) {
                text += specials[special(rng)];
            } else {
                text.push_back(static_cast<char>(byte(rng)));
            }
        }
        for (const char* charset : kCharsets) {
            ASSERT_EQ(Fold(text, charset), IcuFold(text, charset)) << charset << ", page " << page;
        }
    }
}

}  // namespace
