// The URL decision over a small system and client database pair: precedence of the
// sources, reason codes, fallback keys and the regular-expression filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <windows.h>

#include <brenhall/Text.h>

#include "store/ContentFilterStore.h"
#include "StoreTestSupport.h"

namespace {

using brenhall::ContentFilterStore;
using brenhall::UrlVerdict;
using storetest::DbBuilder;
using storetest::States;
using storetest::TempDir;

// Category numbers of the fixture.
enum : std::uint8_t {
    kAdult = 10,
    kNews = 11,
    kGames = 12,
    kMixed = 13,
    kFiles = 14,
    kQuiet = 15,
    kTop = 16
};

class ClassifyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        DbBuilder(dir_.WinPath("s.db"))
            .Url("sys-block.example", {kAdult}, 0)
            .Url("sys-allow.example", {kNews}, 4)
            .Url("both.example", {kAdult})
            .Url("mixed.example", {kNews, kAdult})
            .Url("quiet.example", {kQuiet}, 2)
            .Url("deep.example/a", {kGames})
            .Url("com", {kTop})
            .Url("nested.example/p", {kGames})
            .Url("strip.example/secret", {kAdult})
            .Url("strip.example/open", {kNews})
            .Url("sys-allow.example/secret", {kAdult})
            .Regex(1, L"regex-allow", {kNews})
            .Regex(2, L"regex-block", {kAdult})
            .Regex(3, L"(", {kAdult})
            .Regex(4, L"\u017elu\u0165ou\u010dk\u00fd", {kAdult})
            .Regex(5, L"(a+)+$", {kGames})
            .ContentType(1, ".exe", {kFiles})
            .Phrase(1, L"unused", 1, 1, kAdult)
            .Write();
        DbBuilder(dir_.WinPath("c.db"))
            .Url("both.example", {kNews})
            .Url("client-quiet.example", {kQuiet})
            .Url("client-block.example", {kMixed}, 0)
            .Regex(1, L"^cregex-", {kGames})
            .ContentType(1, ".zip", {kFiles})
            .Write();
        store_ = std::make_unique<ContentFilterStore>(dir_.WinPath());
        ASSERT_TRUE(store_->Open());
    }

    UrlVerdict Classify(const std::string& address, const brenhall::CategoryStates& states) {
        brenhall::UrlInfo url;
        url.Parse(address);
        return store_->ClassifyUrl(url, states);
    }

    TempDir dir_;
    std::unique_ptr<ContentFilterStore> store_;
};

TEST_F(ClassifyFixture, PrecedenceAndReasons) {
    const auto states = States({kAdult, kFiles, kMixed}, {kNews, kGames});
    const struct {
        const char* address;
        UrlVerdict expected;
    } cases[] = {
        {"http://sys-block.example/", {1, kAdult, 0, 3}},
        {"http://sys-allow.example/x", {2, kNews, 4, 2}},
        {"http://quiet.example/", {0, kQuiet, 2, 0}},
        {"http://mixed.example/", {1, kAdult, 0, 3}},
        {"http://both.example/", {2, kNews, 0, 4}},
        {"http://client-block.example/", {1, kMixed, 0, 5}},
        {"http://client-quiet.example/", {0, kQuiet, 0, 0}},
        {"http://sys-allow.example/setup.exe", {1, kFiles, 0, 13}},
        {"http://both.example/archive.zip", {1, kFiles, 0, 13}},
        {"http://deep.example/a/b/c?q=1", {2, kGames, 0, 2}},
        {"http://www.nested.example/p/q", {2, kGames, 0, 2}},
        {"http://sub.nested.example/p/q", {0, 0, 0, 0}},
        {"http://unknown.com/", {0, kTop, 0, 0}},
        {"http://unknown.org/regex-allow/regex-block", {1, kAdult, 0, 18}},
        {"http://unknown.org/regex-allow", {2, kNews, 0, 17}},
        {"http://cregex-site.org/", {2, kGames, 0, 19}},
        {"http://unknown.org/%C5%BElu%C5%A5ou%C4%8Dk%C3%BD", {1, kAdult, 0, 18}},
        {"http://unknown.org/", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(Classify(c.address, states), c.expected) << c.address;
}

// Servers that drop a segment's ';' parameters, or the dots and blanks ending the last
// segment, serve these paths as "/secret": each is classified as that path too, and the
// stricter answer wins. Paths without such forms keep their one set of keys.
TEST_F(ClassifyFixture, PathFormsThatServersStripAreClassifiedAsTheServedPath) {
    const auto states = States({kAdult, kFiles}, {kNews, kGames});
    const UrlVerdict secret{1, kAdult, 0, 3};
    const struct {
        const char* address;
        UrlVerdict expected;
    } cases[] = {
        {"http://strip.example/secret", secret},
        {"http://strip.example/secret;x=1", secret},
        {"http://strip.example/secret;", secret},
        {"http://strip.example/x/..;/secret", secret},
        {"http://strip.example/x;y/..;z/secret;w/", secret},
        {"http://strip.example/;x/secret", secret},
        {"http://strip.example/secret.", secret},
        {"http://strip.example/secret%20", secret},
        {"http://strip.example/secret.%20.", secret},
        {"http://strip.example/secret;x=1.?q=1", secret},  // the query stays as it was
        {"http://strip.example/secret;x/inner", secret},    // the served path's own prefix key
        {"http://www.strip.example/SECRET%3Bx", secret},     // an escaped ';' is cut as well
        // An allowed host does not hide its blocked path.
        {"http://sys-allow.example/secret;x=1", secret},
        {"http://sys-allow.example/secret.", secret},
        // The file-type rule reads the served path's extension.
        {"http://sys-allow.example/setup.exe;jsessionid=1", {1, kFiles, 0, 13}},
        {"http://sys-allow.example/setup.exe.", {1, kFiles, 0, 13}},
        // Not the blocked path: as before.
        {"http://strip.example/secretx", {}},
        {"http://strip.example/secret.x", {}},
        {"http://strip.example/x;/..", {}},
        {"http://sys-allow.example/x;y", {2, kNews, 4, 2}},
        // An allow of the served path never loosens the address as sent.
        {"http://strip.example/open", {2, kNews, 0, 2}},
        {"http://strip.example/open;x=1", {}},
        {"http://strip.example/open.", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Classify(c.address, states), c.expected) << c.address;
}

TEST_F(ClassifyFixture, ClientEntryHidesTheSystemDatabaseEvenUndecided) {
    // both.example is blocked in the system database but the client lists it under a
    // category this user leaves unchecked.
    EXPECT_EQ(Classify("http://both.example/", States({kAdult})), (UrlVerdict{0, kNews, 0, 0}));
}

TEST_F(ClassifyFixture, ContentTypeRulesOnlyWhenABlockedCategoryUsesThem) {
    EXPECT_EQ(Classify("http://sys-allow.example/setup.exe", States({}, {kNews})),
              (UrlVerdict{2, kNews, 4, 2}));
    EXPECT_EQ(store_->CheckContentType("", "/dir.exe/file", States({kFiles})), UrlVerdict{})
        << "the extension runs from the last '.' to the end";
    EXPECT_EQ(store_->CheckContentType("", "setup.EXE", States({kFiles})), UrlVerdict{});
}

TEST_F(ClassifyFixture, NotLoadedBlocksWithInternalError) {
    store_->CloseDatabases();
    EXPECT_EQ(Classify("http://unknown.org/", States({})), (UrlVerdict{1, 1, 0, 1}));
}

TEST_F(ClassifyFixture, HostileAddressIsDecidedExactlyByTheRunawayExpression) {
    // "(a+)+$" against a long run of 'a' makes a backtracking matcher run away; the
    // automaton decides it: no match when a 'b' follows, a match when not.
    const std::string address = "http://unknown.org/" + std::string(5000, 'a');
    EXPECT_EQ(Classify(address + "b", States({}, {kGames})), UrlVerdict{});
    EXPECT_EQ(Classify(address, States({}, {kGames})), (UrlVerdict{2, kGames, 0, 17}));
}

// An expression that only backtracking can decide and that gives up on an address: it
// blocks where its category is blocked, allows nothing, and is logged once.
TEST(ClassifyGivingUpExpression, BlocksButNeverAllowsAndIsLoggedOnce) {
    TempDir dir;
    const wchar_t* runaway = L"^(x+x+)+(?=y)";
    DbBuilder(dir.WinPath("s.db")).Regex(7, runaway, {kAdult}).Phrase(1, L"unused", 1, 1, kAdult).Write();
    DbBuilder(dir.WinPath("c.db")).Regex(3, runaway, {kNews}).Write();
    ContentFilterStore store(dir.WinPath());
    std::vector<std::string> lines;
    store.SetLogSink([&](bool, const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(store.Open());
    ASSERT_EQ(store.GetSnapshot()->systemRegex[0].matcher->GetEngine(),
              brenhall::RegexMatcher::Engine::kBacktracking);

    // Long enough that backtracking gives up, short enough that giving up is quick under
    // the sanitizers (the matcher's step budget grows with the square of the length).
    const std::string hostile = std::string(500, 'x');
    const struct {
        brenhall::CategoryStates states;
        UrlVerdict hostileVerdict;
        UrlVerdict matchVerdict;  // of a short address that matches
    } cases[] = {
        {States({kAdult}, {kNews}),
         {1, kAdult, 0, 18},
         {2, kNews, 0, 19}},  // the client filter allows nothing
        {States({kNews}, {}), {1, kNews, 0, 20}, {1, kNews, 0, 20}},
        {States({}, {kNews, kAdult}), {}, {2, kNews, 0, 19}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.Classify(hostile, hostile, "", "", c.states), c.hostileVerdict);
        EXPECT_EQ(store.Classify("xxy", "xxy", "", "", c.states), c.matchVerdict);
    }
    EXPECT_FALSE(store.MatchesClientRegexCategory(hostile, kNews));
    EXPECT_TRUE(store.MatchesClientRegexCategory("xxy", kNews));

    ASSERT_EQ(lines.size(), 2u) << "once per expression";
    EXPECT_NE(lines[0].find("regex filter 3 gave up on an address of 500 bytes"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("regex filter 7 gave up"), std::string::npos) << lines[1];
}

TEST_F(ClassifyFixture, ClientCategoryAndClientRegexChecks) {
    EXPECT_TRUE(store_->IsInClientCategory("http://both.example/", kNews));
    EXPECT_FALSE(store_->IsInClientCategory("http://both.example/", kAdult));
    EXPECT_TRUE(store_->IsInClientCategory("http://both.example/some/page?x=1", kNews)) << "bare host";
    EXPECT_FALSE(store_->IsInClientCategory("http://sub.both.example/", kNews)) << "no parent domains here";
    EXPECT_FALSE(store_->IsInClientCategory("http://both.example/", 0));
    EXPECT_TRUE(store_->MatchesClientRegexCategory("cregex-x", kGames));
    EXPECT_FALSE(store_->MatchesClientRegexCategory("http://cregex-x", kGames))
        << "the address is not normalised";
    EXPECT_FALSE(store_->MatchesClientRegexCategory("cregex-x", kNews));
}

// The expressions mean what the standard library's ECMAScript grammar says they mean:
// ^ and $ only at the ends of the text, '.' not across a line break, and Perl-only
// syntax refused. The standard library is the oracle on these short texts.
TEST(RegexFilterSemantics, MatchesLikeTheStandardGrammar) {
    const struct {
        const char* expression;
        const char* text;
    } cases[] = {
        {"^school\\.edu", "evil.test/\nschool.edu"},
        {"^school\\.edu", "school.edu/x"},
        {"evil\\.test$", "evil.test\n/x"},
        {"evil\\.test$", "a.evil.test"},
        {"school\\.edu$", "school.edu\n"},
        {"a.b", "a\nb"},
        {"a.b", "a\rb"},
        {"a.b", "a-b"},
        {"^y", "x\ny"},
        {"x$", "x\r\ny"},
        {"a|^b", "c\nb"},
        {"[^x]b", "\nb"},
        {"\\sb", "\nb"},
        {"\\bfoo", "a foo"},
        {"(?=a)a", "a"},
        {"(?!b)a", "ab"},
        {"(a)\\1", "aa"},
        {"A", "a"},
        {"[[:digit:]]+", "x12"},
        // Perl-only syntax that the standard grammar refuses: never a match.
        {"(?<=x)y", "xy"},
        {"(?i)abc", "ABC"},
        {"\\Aabc", "abc"},
        {"\\AAabc", "xAabc"},
        {"abc\\z", "abc"},
        {"\\e\\a\\Q.", "eaQx"},
        {"[\\h]", "h"},
        {"(?<n>a)", "a"},
        {"a++", "aa"},
        {"(?>a)", "a"},
        {"(", "("},
    };
    for (const auto& c : cases) {
        bool oracle = false;
        try {
            oracle = std::regex_search(std::string(c.text), std::regex(c.expression, std::regex::ECMAScript));
        } catch (const std::regex_error&) {
            oracle = false;
        }
        const brenhall::CompiledRegexFilter filter = brenhall::CompileRegexFilter(
            brenhall::RegexFilterRecord(1, brenhall::StringToWString(c.expression, CP_UTF8), {1, 0, 0}));
        EXPECT_EQ(brenhall::RegexFilterMatches(filter, c.text) == brenhall::RegexAnswer::kMatch, oracle)
            << c.expression << " on " << c.text;
    }
}

// An address with an encoded line break neither passes a client allow expression
// anchored at the start nor escapes the system database's block of its host.
TEST(RegexFilterSemantics, EncodedLineBreakDoesNotPassAnAnchoredAllowRule) {
    TempDir dir;
    DbBuilder(dir.WinPath("s.db")).Url("evil.test", {kAdult}).Phrase(1, L"unused", 1, 1, kAdult).Write();
    DbBuilder(dir.WinPath("c.db")).Regex(1, L"^school\\.edu", {kNews}).Write();
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());
    const auto states = States({kAdult}, {kNews});
    brenhall::UrlInfo url;
    url.Parse("http://evil.test/%0Aschool.edu");
    ASSERT_NE(url.normalized.find('\n'), std::string::npos) << url.normalized;
    EXPECT_EQ(store.ClassifyUrl(url, states), (UrlVerdict{1, kAdult, 0, 3}));
    url.Parse("http://school.edu/");
    EXPECT_EQ(store.ClassifyUrl(url, states), (UrlVerdict{2, kNews, 0, 19}));
}

TEST_F(ClassifyFixture, RepeatedAddressesGiveTheVerdictOfAFreshStoreForEveryUser) {
    // The second store answers each address once, from the databases; the first one
    // answers it again after other users' decisions have filled its address cache.
    ContentFilterStore fresh(dir_.WinPath());
    ASSERT_TRUE(fresh.Open());
    const brenhall::CategoryStates users[] = {
        States({kAdult, kFiles, kMixed}, {kNews, kGames}),
        States({kNews}, {kAdult}),
        States({}, {kTop, kQuiet}),
    };
    const char* addresses[] = {
        "http://sys-block.example/",      "http://sys-allow.example/x",    "http://mixed.example/",
        "http://both.example/",           "http://client-block.example/",  "http://client-quiet.example/",
        "http://deep.example/a/b/c?q=1",  "http://sub.nested.example/p/q", "http://unknown.com/",
        "http://unknown.org/regex-allow", "http://cregex-site.org/",
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& states : users) {
            for (const char* a : addresses) Classify(a, states);
        }
    }
    for (std::size_t u = 0; u < std::size(users); ++u) {
        for (const char* a : addresses) {
            brenhall::UrlInfo url;
            url.Parse(a);
            EXPECT_EQ(Classify(a, users[u]), fresh.ClassifyUrl(url, users[u])) << a << ", user " << u;
        }
    }
}

TEST_F(ClassifyFixture, RewrittenClientDatabaseChangesRepeatedVerdicts) {
    const auto states = States({kAdult, kMixed}, {kNews});
    ASSERT_EQ(Classify("http://sys-block.example/", states), (UrlVerdict{1, kAdult, 0, 3}));
    ASSERT_EQ(Classify("http://both.example/", states), (UrlVerdict{2, kNews, 0, 4}));
    brenhall::ClientImportResults results;
    const std::string hashText = "0\n" + brenhall::UrlKeyHash("sys-block.example") + "000B\n";
    ASSERT_TRUE(store_->GetClientDb().ReplaceClientFilters(hashText, L"0\n", L"0\n", 2, results));
    EXPECT_EQ(Classify("http://sys-block.example/", states), (UrlVerdict{2, kNews, 0, 4}));
    EXPECT_EQ(Classify("http://both.example/", states), (UrlVerdict{1, kAdult, 0, 3}));
}

// Addresses whose path is n segments deep under "deep.example": "/s0/s1/...".
std::string DeepPath(int n) {
    std::string path;
    for (int i = 0; i < n; ++i) path += "/s" + std::to_string(i);
    return path;
}

TEST(ClassifyDeepAddresses, PathKeysAreHashedAlongThePathAndBounded) {
    TempDir dir;
    DbBuilder(dir.WinPath("s.db"))
        .Url("deep.example" + DeepPath(5), {kNews})
        .Url("deep.example" + DeepPath(63), {kGames})
        .Url("deep.example" + DeepPath(64), {kAdult})
        .Url("deep.example" + DeepPath(66), {kMixed})
        .Phrase(1, L"unused", 1, 1, kAdult)
        .Write();
    DbBuilder(dir.WinPath("c.db")).Write();
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());
    const auto states = States({kAdult, kGames, kMixed}, {kNews});
    const struct {
        std::string address;
        UrlVerdict expected;
    } cases[] = {
        {"http://deep.example" + DeepPath(10), {2, kNews, 0, 2}},
        {"http://deep.example" + DeepPath(64), {1, kAdult, 0, 3}},   // the whole address
        {"http://deep.example" + DeepPath(100), {1, kGames, 0, 3}},  // 64 deep is beyond the bound
        {"http://deep.example" + DeepPath(66) + "?x=1", {1, kMixed, 0, 3}},
        {"http://deep.example" + DeepPath(4), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        brenhall::UrlInfo url;
        ASSERT_TRUE(url.Parse(c.address));
        EXPECT_EQ(store.ClassifyUrl(url, states), c.expected) << c.address.size();
    }

    // A hostile address of thousands of segments asks a bounded number of keys: the
    // lookup cache holds every key asked.
    store.GetSystemDb().ClearCache();
    brenhall::UrlInfo hostile;
    ASSERT_TRUE(hostile.Parse("http://a.b.deep.example" + DeepPath(6000) + "?q"));
    EXPECT_EQ(store.ClassifyUrl(hostile, states), UrlVerdict{});
    EXPECT_EQ(store.GetSystemDb().GetCache().Size(), 2 + brenhall::kMaxPathKeys + 3);
}

TEST(ClassifyEmptyClientDatabase, AskedNothingUntilItHoldsAddresses) {
    TempDir dir;
    DbBuilder(dir.WinPath("s.db")).Url("listed.example", {kAdult}).Phrase(1, L"unused", 1, 1, kAdult).Write();
    DbBuilder(dir.WinPath("c.db")).Write();
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());
    const auto states = States({kAdult}, {kNews});
    brenhall::UrlInfo listed, other;
    listed.Parse("http://listed.example/a/b?c");
    other.Parse("http://other.example/");
    EXPECT_EQ(store.ClassifyUrl(listed, states), (UrlVerdict{1, kAdult, 0, 3}));
    EXPECT_EQ(store.ClassifyUrl(other, states), UrlVerdict{});
    EXPECT_FALSE(store.IsInClientCategory("http://listed.example/", kAdult));
    EXPECT_EQ(store.GetClientDb().GetCache().Size(), 0u) << "no key was looked up in the empty file";

    brenhall::ClientImportResults results;
    const std::string hashText = "0\n" + brenhall::UrlKeyHash("listed.example") + "000B\n";
    ASSERT_TRUE(store.GetClientDb().ReplaceClientFilters(hashText, L"0\n", L"0\n", 1, results));
    EXPECT_EQ(store.ClassifyUrl(listed, states), (UrlVerdict{2, kNews, 0, 4}));
    EXPECT_TRUE(store.IsInClientCategory("http://listed.example/", kNews));
    EXPECT_GT(store.GetClientDb().GetCache().Size(), 0u);

    ASSERT_TRUE(store.GetClientDb().ReplaceClientFilters("0\n", L"0\n", L"0\n", 2, results));
    EXPECT_EQ(store.ClassifyUrl(listed, states), (UrlVerdict{1, kAdult, 0, 3}));
}

TEST(UrlFallbackKeys, OnlyTheShallowestPathCutsOfADeepAddress) {
    const std::string path = DeepPath(100);
    std::vector<std::string> seen;
    brenhall::ForEachFallbackKey("a.example" + path, "a.example", path, "", [&](const std::string& k) {
        seen.push_back(k);
        return false;
    });
    ASSERT_EQ(seen.size(), 1 + brenhall::kMaxPathKeys + 1);
    EXPECT_EQ(seen[0], "a.example" + path);
    EXPECT_EQ(seen[1], "a.example" + DeepPath(63));
    EXPECT_EQ(seen[brenhall::kMaxPathKeys], "a.example");
    EXPECT_EQ(seen.back(), "example");
}

// A host longer than DNS allows is classified by the parent domains that can be listed,
// and asks no parent domain longer than a DNS name.
TEST(ClassifyLongHost, DecidedByItsListedParentDomainWithBoundedKeys) {
    TempDir dir;
    DbBuilder(dir.WinPath("s.db"))
        .Url("blocked.example", {kAdult})
        .Phrase(1, L"unused", 1, 1, kAdult)
        .Write();
    DbBuilder(dir.WinPath("c.db")).Write();
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());
    const auto states = States({kAdult});
    std::string labels;
    while (labels.size() < 260) labels += "a.";
    for (const std::string& prefix : {labels, labels + labels + labels, std::string(16 * 1024, '.')}) {
        brenhall::UrlInfo url;
        ASSERT_TRUE(url.Parse("http://" + prefix + "blocked.example/"));
        ASSERT_GT(url.host.size(), brenhall::kMaxHostLength);
        store.GetSystemDb().ClearCache();
        EXPECT_EQ(store.ClassifyUrl(url, states), (UrlVerdict{1, kAdult, 0, 3})) << url.host.size();

        std::size_t keys = 0;
        std::size_t longest = 0;
        brenhall::ForEachFallbackKey(url.normalized, url.host, url.path, url.query,
                                     [&](const std::string& k) {
                                         ++keys;
                                         if (k != url.normalized) longest = std::max(longest, k.size());
                                         return false;
                                     });
        EXPECT_LE(longest, brenhall::kMaxHostLength);
        EXPECT_LE(keys, 1 + brenhall::kMaxHostLength + 1);
    }
}

TEST(UrlFallbackKeys, OrderOfKeys) {
    const struct {
        const char* host;
        const char* path;
        const char* query;
        std::vector<std::string> keys;
    } cases[] = {
        {"example.com",
         "/a/b",
         "x=1",
         {"example.com/a/bx=1", "example.com/a/b", "example.com/a", "example.com", "com"}},
        {"a.b.example.com", "", "", {"a.b.example.com", "b.example.com", "example.com", "com"}},
        {"example.com", "", "q", {"example.comq", "example.com", "com"}},
        {"example.com", "/a", "", {"example.com/a", "example.com", "com"}},
        {"localhost", "", "", {"localhost"}},
        {"", "", "", {""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        const std::string normalized = std::string(c.host) + c.path + c.query;
        brenhall::ForEachFallbackKey(normalized, c.host, c.path, c.query, [&](const std::string& k) {
            seen.push_back(k);
            return false;
        });
        EXPECT_EQ(seen, c.keys) << normalized;
    }
    std::vector<std::string> stopped;
    brenhall::ForEachFallbackKey("a.b.c", "a.b.c", "", "", [&](const std::string& k) {
        stopped.push_back(k);
        return k == "b.c";
    });
    EXPECT_EQ(stopped, (std::vector<std::string>{"a.b.c", "b.c"}));
}

TEST(UrlKeyHash, UpperCaseHexSha1) {
    EXPECT_EQ(brenhall::UrlKeyHash("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(brenhall::UrlKeyHash(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

}  // namespace
