// The address expressions decided by the linear-time automaton against the backtracking
// matcher, which is the oracle of their meaning: a table of expressions and addresses,
// every byte against every class, and random expressions over a small alphabet.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "store/RegexFilter.h"

namespace {

using brenhall::RegexAnswer;
using brenhall::RegexMatcher;
using Engine = RegexMatcher::Engine;

// Both readings of the expression on the text, or a failure naming them. A text the
// backtracking matcher gives up on has no oracle and is skipped.
::testing::AssertionResult SameAnswer(const RegexMatcher& matcher, const RegexMatcher& oracle,
                                      const std::string& expression, const std::string& text) {
    const RegexAnswer expected = oracle.Search(text);
    if (expected == RegexAnswer::kGaveUp) return ::testing::AssertionSuccess();
    const RegexAnswer got = matcher.Search(text);
    if (got == expected) return ::testing::AssertionSuccess();
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        }
    }
    return ::testing::AssertionFailure()
           << "'" << expression << "' on '" << shown << "': linear " << (got == RegexAnswer::kMatch)
           << ", backtracking " << (expected == RegexAnswer::kMatch);
}

TEST(RegexMatcherEngines, WhichExpressionsTheAutomatonDecides) {
    const struct {
        const char* expression;
        Engine engine;
    } cases[] = {
        {".*\\.client\\.", Engine::kLinear},
        {"(a+)+$", Engine::kLinear},
        {"^https?://([a-z0-9-]+\\.)*example\\.(com|org)(/|$)", Engine::kLinear},
        {"[^/]{3,8}/x{0,2}?y*?", Engine::kLinear},
        {"\\bads?\\b|banner\\d+", Engine::kLinear},
        {"(?:a|b)\\x41\\/\\-\\.[\\w.-]+", Engine::kLinear},
        {"\\q\\e\\z", Engine::kLinear},  // escaped letters without a meaning are the letters
        {"(a)\\1", Engine::kBacktracking},
        {"\\Boo", Engine::kBacktracking},
        {"(?=a)a", Engine::kBacktracking},
        {"(?!b)a", Engine::kBacktracking},
        {"\\0", Engine::kBacktracking},
        {"\\cJ", Engine::kBacktracking},
        {"\\u0041", Engine::kBacktracking},
        {"[]a]", Engine::kBacktracking},
        {"[[:digit:]]", Engine::kBacktracking},
        {"[\\S\\W]", Engine::kBacktracking},  // Boost: neither a space nor a word byte
        {"a{1001}", Engine::kBacktracking},
        {"(", Engine::kNone},    // the standard grammar refuses it
        {"a**", Engine::kNone},  // the standard grammar takes it, Boost does not
        {"(?<=x)y", Engine::kNone},
        {"a{12345678901234567890123}", Engine::kNone},    // no such count or group number can
        {"(a)\\44444444444444444444444", Engine::kNone},  // compile
        {"[{]12345678901234567890123", Engine::kLinear},
    };
    for (const auto& c : cases) EXPECT_EQ(RegexMatcher(c.expression).GetEngine(), c.engine) << c.expression;
}

TEST(RegexMatcherDifferential, TableOfExpressionsAndAddresses) {
    const std::vector<std::string> expressions = {
        ".*\\.client\\.",
        "^school\\.edu",
        "evil\\.test$",
        "a.b",
        "^y|x$",
        "[^x]b",
        "\\sb",
        "\\bfoo\\b",
        "(a+)+$",
        "ab{2,3}c",
        "ab{2,}c",
        "ab{0}c",
        "a(b|)c",
        "()x",
        "[a-]x",
        "[-a]x",
        "[\\d-]x",
        "[\\]\\[]",
        "[a[]",
        "[\\w.-]+@[\\w-]+",
        "[\\W\\d]",
        "[^\\s\\S]",
        "[\\x41-\\x43]",
        "[\\x80-\\xff]",
        "\xc3\xa9",
        "[\xc3\xa0-\xc3\xbc]",
        "\xc3\xa9$|\xc3\xa9",  // a shared first byte above 0x7F
        "\\x414",
        "\\v",
        "[\\v]",
        "[\\b]",
        "\\f|\\t",
        "a\\ b",
        "x*?y",
        "(?:ab)+?c",
        "a|b|",
        "\\/\\:\\?\\=\\&\\%\\#\\+\\*\\(\\)\\|\\{\\}\\^\\$\\.\\!\\\"\\,\\;\\@\\~\\_",
        "^$",
        "a^b",
        "a$b",
        std::string("a\0b", 3),
    };
    const std::vector<std::string> texts = {
        "",
        "example.com/x.client.y",
        "a.client",
        "school.edu/x",
        "evil.test/\nschool.edu",
        "a.evil.test",
        "evil.test\n",
        "a\nb",
        "a\rb",
        "a\fb",
        "a-b",
        "x\ny",
        "x",
        "y",
        "\nb",
        " foo bar",
        "foobar",
        "boot",
        "aaaa",
        "aaaab",
        "abbc",
        "abbbbc",
        "ac",
        "abc",
        "-x",
        "ax",
        "5x",
        "[",
        "]",
        "user.name@mail-host",
        "ABCD",
        "\x80\xff",
        "caf\xc3\xa9",
        "\xc3\xa1",
        "\xbc",
        "A4",
        "\v",
        "\n",
        "\b",
        "\t",
        "a b",
        "xxy",
        "ababc",
        "/:?=&%#+*()|{}^$.!\",;@~_",
        std::string("a\0b", 3),
    };
    for (const auto& e : expressions) {
        const RegexMatcher matcher(e);
        const auto oracle = RegexMatcher::BacktrackingOnly(e);
        ASSERT_EQ(matcher.GetEngine(), Engine::kLinear) << e;
        for (const auto& t : texts) EXPECT_TRUE(SameAnswer(matcher, *oracle, e, t));
    }
}

TEST(RegexMatcherDifferential, EveryByteAgainstEveryClass) {
    std::vector<std::string> expressions = {
        ".",     "\\w",  "\\W",   "\\d",    "\\D",   "\\s",  "\\S",  "\\v",           "[\\v]",
        "[\\b]", "[^a]", "[\\w]", "[^\\W]", "[\\S]", "a\\b", "\\ba", "[\\x80-\\xff]", "[\\x00-\\x1f]"};
    // Every escaped punctuation byte that the automaton takes as itself, in and out of a class.
    for (int c = 0x20; c < 0x7F; ++c) {
        const std::string escaped = std::string("\\") + static_cast<char>(c);
        for (const std::string& e : {escaped, "[" + escaped + "]"}) {
            if (RegexMatcher(e).GetEngine() == Engine::kLinear) expressions.push_back(e);
        }
    }
    ASSERT_GT(expressions.size(), 80u);
    for (const auto& e : expressions) {
        const RegexMatcher matcher(e);
        const auto oracle = RegexMatcher::BacktrackingOnly(e);
        ASSERT_EQ(matcher.GetEngine(), Engine::kLinear) << e;
        for (int b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            for (const std::string& t :
                 {std::string(1, byte), std::string("a") + byte, byte + std::string("a")})
                EXPECT_TRUE(SameAnswer(matcher, *oracle, e, t));
        }
    }
}

// Expressions drawn from pieces that both grammars share, and some they read apart;
// whatever the automaton takes must answer as the backtracking matcher does.
TEST(RegexMatcherDifferential, RandomExpressions) {
    const std::vector<std::string> pieces = {
        "a",   "b",     ".",     "\\.",   "\\d",  "\\w",   "\\s",  "\\W",      "\\b", "\\B",
        "^",   "$",     "|",     "(",     ")",    "(?:",   "*",    "+",        "?",   "*?",
        "{2}", "{1,}",  "{0,2}", "[ab]",  "[^a]", "[a-c]", "[.-]", "[\\d\\s]", "\\/", "x",
        "\\n", "\\x61", "\\1",   "(?=a)", "[]",   "\\v",   "\\-",  "-",        "/"};
    const std::string alphabet = "ab./x-1 \n\r\f_A";
    std::mt19937 random(20240611);
    int linear = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string e;
        const int count = 1 + static_cast<int>(random() % 7);
        for (int k = 0; k < count; ++k) e += pieces[random() % pieces.size()];
        const RegexMatcher matcher(e);
        if (matcher.GetEngine() != Engine::kLinear) continue;
        ++linear;
        const auto oracle = RegexMatcher::BacktrackingOnly(e);
        for (int n = 0; n < 12; ++n) {
            std::string t;
            const int length = static_cast<int>(random() % 10);
            for (int k = 0; k < length; ++k) t += alphabet[random() % alphabet.size()];
            EXPECT_TRUE(SameAnswer(matcher, *oracle, e, t));
        }
    }
    EXPECT_GT(linear, 1000) << "too few expressions reached the automaton to compare";
}

// Where the backtracking matcher gives up, the automaton still answers, exactly.
TEST(RegexMatcherLongAddress, DecidedExactlyWhereBacktrackingGivesUp) {
    const std::string address = "example.com/" + std::string(16 * 1024, 'a');
    const RegexMatcher runaway("(a+)+$b");
    ASSERT_EQ(runaway.GetEngine(), Engine::kLinear);
    EXPECT_EQ(runaway.Search(address), RegexAnswer::kNoMatch);
    const std::string xs(500, 'x');  // beyond the backtracking matcher's budget
    EXPECT_EQ(RegexMatcher("(x+x+)+y").Search(xs), RegexAnswer::kNoMatch);
    EXPECT_EQ(RegexMatcher::BacktrackingOnly("(x+x+)+y")->Search(xs),
              RegexAnswer::kGaveUp);
    EXPECT_EQ(RegexMatcher(".*\\.client\\.").Search(address), RegexAnswer::kNoMatch);
    EXPECT_EQ(RegexMatcher(".*\\.client\\.").Search(address + ".client."), RegexAnswer::kMatch);

    const RegexMatcher lookahead("(x+x+)+(?=y)");
    ASSERT_EQ(lookahead.GetEngine(), Engine::kBacktracking);
    EXPECT_EQ(lookahead.Search(xs), RegexAnswer::kGaveUp);
    EXPECT_TRUE(lookahead.FirstGiveUp());
    EXPECT_FALSE(lookahead.FirstGiveUp());
}

}  // namespace
