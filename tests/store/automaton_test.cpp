// The phrase automaton against a brute-force reference, and how phrase rows become
// patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "store/DvContentSearch.h"

namespace {

using brenhall::DvContentSearch;
using Report = std::pair<std::size_t, std::uint32_t>;  // start, pattern index

std::vector<Report> ScanAll(const DvContentSearch& s, const std::string& text) {
    std::vector<Report> out;
    s.Scan(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
           [&](std::size_t start, std::uint32_t p) {
               out.emplace_back(start, p);
               return true;
           });
    return out;
}

// Every occurrence, ordered by its last byte and, for the same last byte, longest first.
std::vector<Report> BruteForce(const std::vector<std::string>& patterns, const std::string& text) {
    std::vector<Report> out;
    for (std::size_t end = 0; end < text.size(); ++end) {
        std::vector<std::pair<std::size_t, std::uint32_t>> here;  // length, index
        for (std::uint32_t i = 0; i < patterns.size(); ++i) {
            const auto& p = patterns[i];
            if (p.size() <= end + 1 && text.compare(end + 1 - p.size(), p.size(), p) == 0)
                here.emplace_back(p.size(), i);
        }
        std::sort(here.begin(), here.end(), [](auto a, auto b) { return a.first > b.first; });
        for (auto [len, i] : here) out.emplace_back(end + 1 - len, i);
    }
    return out;
}

TEST(DvContentSearchScan, MatchesBruteForceOnRandomPatternsAndTexts) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 400; ++round) {
        const std::string alphabet = round % 2 ? "ab" : "abc\xC3\xA9";
        std::uniform_int_distribution<int> letter(0, static_cast<int>(alphabet.size()) - 1);
        std::uniform_int_distribution<int> patLen(1, 6);
        std::uniform_int_distribution<int> count(1, 40);
        std::uniform_int_distribution<int> textLen(0, 300);

        DvContentSearch s;
        s.Init();
        std::vector<std::string> added;  // in pattern-index order
        const int n = count(rng);
        for (int i = 0; i < n; ++i) {
            std::string p;
            for (int k = patLen(rng); k > 0; --k)
                p.push_back(alphabet[static_cast<std::size_t>(letter(rng))]);
            const bool isNew = std::find(added.begin(), added.end(), p) == added.end();
            EXPECT_EQ(s.AddPattern(p, i, 1, 1, 1, 0), isNew) << p;
            if (isNew) added.push_back(p);
        }
        ASSERT_EQ(s.Build(), 0);
        ASSERT_EQ(s.GetPatternCount(), added.size());
        std::string text;
        for (int k = textLen(rng); k > 0; --k)
            text.push_back(alphabet[static_cast<std::size_t>(letter(rng))]);
        ASSERT_EQ(ScanAll(s, text), BruteForce(added, text)) << "round " << round << " text " << text;
    }
}

TEST(DvContentSearchScan, BothEnginesMatchBruteForceOnHandPickedPages) {
    // Pages where a matcher that filters candidates first could lose an occurrence.
    const std::vector<std::string> patterns = {
        "a",
        "ab",
        "abc",
        "bca",
        "\xC3\xA9",
        "caf\xC3\xA9",
        "\xC3",
        "<head",
        "/head",
        "charset=",
        "<title",
        "</title",
        "<script",
        "</script",
        "end",
        "x\ny",
        std::string("n\0l", 3),
        "zzzz",
    };
    const std::string pages[] = {
        "",
        "a",
        "abc",
        "end",
        "the end",
        "abcabcabca",
        "zzzzzzzz",
        "caf\xC3\xA9 caf\xC3\xA9",
        "\xC3\xA9\xC3",
        "<html><head><meta charset=utf-8><title>t</title></head><body>x\ny</body></html>",
        "<script>abc</script><script",
        std::string("n\0ln\0l", 6),
        std::string(200, 'b') + "abc" + std::string(5000, ' ') + "end",
    };
    for (const auto engine : {DvContentSearch::Engine::kVector, DvContentSearch::Engine::kAutomaton}) {
        DvContentSearch s;
        s.Init();
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            ASSERT_TRUE(s.AddPattern(patterns[i], static_cast<std::int32_t>(i), 1, 1, 1, 0)) << patterns[i];
        }
        ASSERT_EQ(s.Build(engine), 0);
        ASSERT_EQ(s.GetEngine(), engine);
        for (const auto& page : pages) {
            EXPECT_EQ(ScanAll(s, page), BruteForce(patterns, page))
                << "engine " << static_cast<int>(engine) << ", page " << page;
        }
    }
}

// The vector matcher's replay in windows, narrowed to a few bytes and a few held reports
// so that occurrences cross window edges and windows overflow and are scanned again.
TEST(DvContentSearchScan, NarrowVectorWindowsMatchBruteForce) {
    std::mt19937 rng(7071);
    std::uint64_t narrowed = 0;
    for (int round = 0; round < 300; ++round) {
        const std::string alphabet = round % 3 ? "ab" : "a";
        std::uniform_int_distribution<int> letter(0, static_cast<int>(alphabet.size()) - 1);
        std::uniform_int_distribution<int> patLen(1, 9);
        std::uniform_int_distribution<int> count(1, 12);
        std::uniform_int_distribution<int> textLen(0, 400);
        std::uniform_int_distribution<std::size_t> window(1, 40), held(1, 60);

        DvContentSearch s;
        s.Init();
        std::vector<std::string> added;
        for (int i = count(rng); i > 0; --i) {
            std::string p;
            for (int k = patLen(rng); k > 0; --k)
                p.push_back(alphabet[static_cast<std::size_t>(letter(rng))]);
            if (s.AddPattern(p, i, 1, 1, 1, 0)) added.push_back(p);
        }
        ASSERT_EQ(s.Build(), 0);
        ASSERT_EQ(s.GetEngine(), DvContentSearch::Engine::kVector);
        s.SetVectorLimits({window(rng), held(rng)});
        std::string text;
        for (int k = textLen(rng); k > 0; --k)
            text.push_back(alphabet[static_cast<std::size_t>(letter(rng))]);
        ASSERT_EQ(ScanAll(s, text), BruteForce(added, text)) << "round " << round << " text " << text;
        narrowed += s.GetNarrowedWindowCount();
    }
    EXPECT_GT(narrowed, 0u);
}

// One letter repeated, with phrases that all end at every byte: with the default bounds the
// replay must narrow its windows, and what the match rules make of it must be exactly what
// they make of the automaton's reports.
TEST(DvContentSearchScan, RepeatedLetterPageTakesTheBoundedPath) {
    const std::vector<brenhall::PhraseRecord> rows = {
        {1, L"*a*", 5, 5, 3},     {2, L"*aa*", 5, 5, 3}, {3, L"*aaa*", 5, 5, 3},
        {4, L"*aaaa*", 5, 5, 3},  {5, L"a", 5, 5, 3},    {6, L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 5, 5, 4},
        {7, L"aaaa*", 5, 5, 4},   {8, L"*aaa", 5, 5, 4},
    };
    DvContentSearch vector;
    DvContentSearch automaton;
    for (auto* s : {&vector, &automaton}) {
        s->Init();
        s->AddPhrases(rows, false);
        s->AddMarkers();
    }
    ASSERT_EQ(vector.Build(DvContentSearch::Engine::kVector), 0);
    ASSERT_EQ(automaton.Build(DvContentSearch::Engine::kAutomaton), 0);
    ASSERT_EQ(vector.GetEngine(), DvContentSearch::Engine::kVector);
    vector.SetReady(true);
    automaton.SetReady(true);

    // 8 reports a byte once past the first 30: more than one window's reports hold.
    const std::string page = "<html><head><title>" + std::string(30000, 'a') + "</title></head><body> " +
                             std::string(30000, 'a') + " a</body></html>";
    for (int mode : {brenhall::kSearchStopOnCharset | brenhall::kSearchOverlapRule, int{brenhall::kSearchOverlapRule},
                     brenhall::kSearchAllInHead | brenhall::kSearchOverlapRule}) {
        const auto ours = vector.Search(page.data(), page.size(), "utf-8", mode);
        const auto reference = automaton.Search(page.data(), page.size(), "utf-8", mode);
        EXPECT_EQ(ours.matches, reference.matches) << "mode " << mode;
        EXPECT_EQ(ours.title, reference.title) << "mode " << mode;
        EXPECT_EQ(ours.charsetDiffers, reference.charsetDiffers) << "mode " << mode;
        EXPECT_FALSE(ours.matches.empty());
    }
    EXPECT_EQ(ScanAll(vector, page), ScanAll(automaton, page));
    EXPECT_GT(vector.GetNarrowedWindowCount(), 0u);
}

TEST(DvContentSearchScan, AutomatonMatchesBruteForceOnRandomPatternsAndTexts) {
    std::mt19937 rng(20261217);
    for (int round = 0; round < 200; ++round) {
        const std::string alphabet = round % 2 ? "ab" : "abc\xC3\xA9";
        std::uniform_int_distribution<int> letter(0, static_cast<int>(alphabet.size()) - 1);
        std::uniform_int_distribution<int> patLen(1, 6);
        std::uniform_int_distribution<int> count(1, 40);
        std::uniform_int_distribution<int> textLen(0, 300);
        DvContentSearch s;
        s.Init();
        std::vector<std::string> added;
        for (int i = count(rng); i > 0; --i) {
            std::string p;
            for (int k = patLen(rng); k > 0; --k)
                p.push_back(alphabet[static_cast<std::size_t>(letter(rng))]);
            if (s.AddPattern(p, i, 1, 1, 1, 0)) added.push_back(p);
        }
        ASSERT_EQ(s.Build(DvContentSearch::Engine::kAutomaton), 0);
        std::string text;
        for (int k = textLen(rng); k > 0; --k)
            text.push_back(alphabet[static_cast<std::size_t>(letter(rng))]);
        ASSERT_EQ(ScanAll(s, text), BruteForce(added, text)) << "round " << round << " text " << text;
    }
}

TEST(DvContentSearchScan, PatternAddedAfterAVectorBuildIsFoundOnceRebuilt) {
    DvContentSearch s;
    s.Init();
    ASSERT_TRUE(s.AddPattern("one", 1, 1, 1, 1, 0));
    ASSERT_EQ(s.Build(), 0);
    EXPECT_FALSE(s.AddPattern("one", 9, 1, 1, 1, 0)) << "still a duplicate";
    ASSERT_TRUE(s.AddPattern("two", 2, 1, 1, 1, 0));
    for (const auto engine : {DvContentSearch::Engine::kVector, DvContentSearch::Engine::kAutomaton}) {
        ASSERT_EQ(s.Build(engine), 0);
        EXPECT_EQ(ScanAll(s, "one two"), (std::vector<Report>{{0, 0}, {4, 1}}));
    }
}

TEST(DvContentSearchScan, ReportsInOrderOfLastByteLongestFirst) {
    DvContentSearch s;
    s.Init();
    ASSERT_TRUE(s.AddPattern("he", 1, 1, 1, 1, 0));
    ASSERT_TRUE(s.AddPattern("she", 2, 1, 1, 1, 0));
    ASSERT_TRUE(s.AddPattern("hers", 3, 1, 1, 1, 0));
    ASSERT_EQ(s.Build(), 0);
    // 'she' at 1, then 'he' at 2 (same last byte, shorter), then 'hers' at 2.
    EXPECT_EQ(ScanAll(s, "ushers"), (std::vector<Report>{{1, 1}, {2, 0}, {2, 2}}));
}

TEST(DvContentSearchScan, HandlerCanStopTheScan) {
    DvContentSearch s;
    s.Init();
    ASSERT_TRUE(s.AddPattern("a", 1, 1, 1, 1, 0));
    ASSERT_EQ(s.Build(), 0);
    int seen = 0;
    const std::string text = "aaaa";
    s.Scan(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
           [&](std::size_t, std::uint32_t) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
}

TEST(DvContentSearchPatterns, EmptyAndDuplicatePatternsAreRefused) {
    DvContentSearch s;
    s.Init();
    EXPECT_FALSE(s.AddPattern("", 1, 1, 1, 1, 0)) << "an empty pattern would match at every byte";
    EXPECT_TRUE(s.AddPattern("abc", 1, 10, 20, 3, 6));
    EXPECT_FALSE(s.AddPattern("abc", 2, 30, 40, 4, 8));
    ASSERT_EQ(s.GetPatternCount(), 1u);
    EXPECT_EQ(s.GetPattern(0).id, 1);
    EXPECT_EQ(s.GetPattern(0).wh, 10);
    EXPECT_EQ(s.GetPattern(0).category, 3);
}

TEST(DvContentSearchPatterns, LengthKeepsItsLowEightBits) {
    DvContentSearch s;
    s.Init();
    ASSERT_TRUE(s.AddPattern(std::string(300, 'x'), 1, 1, 1, 1, 0));
    EXPECT_EQ(s.GetPattern(0).length, 300 % 256);
    ASSERT_EQ(s.Build(), 0);
    // The start position comes from the trie depth, not from the stored length.
    const auto r = ScanAll(s, "y" + std::string(300, 'x'));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, 1u);
}

struct PhraseRowCase {
    const wchar_t* text;
    int wh, wb;
    bool client;
    bool added;
    const char* pattern;
    std::uint8_t flags;
};

TEST(DvContentSearchPatterns, PhraseRowsBecomePatternsWithWordFlags) {
    const PhraseRowCase cases[] = {
        {L"abc", 1, 1, false, true, "abc", 2 | 4},
        {L"*abc", 1, 1, false, true, "abc", 4},
        {L"abc*", 1, 1, false, true, "abc", 2},
        {L"*abc*", 1, 1, false, true, "abc", 0},
        {L"*abc", 1, 0, true, true, "abc", 4 | 8},
        {L"abc", 0, 0, false, false, "", 0},
        {L"*", 1, 1, false, false, "", 0},
        {L"**", 1, 1, false, false, "", 0},
        {L"", 1, 1, false, false, "", 0},
        {L"\u017e\u00e1k", 1, 1, false, true, "\xC5\xBE\xC3\xA1k", 6},
    };
    for (const auto& c : cases) {
        DvContentSearch s;
        s.Init();
        s.AddPhrases({brenhall::PhraseRecord{7, c.text, 5, static_cast<std::int8_t>(c.wh),
                                             static_cast<std::int8_t>(c.wb)}},
                     c.client);
        ASSERT_EQ(s.GetPatternCount(), c.added ? 1u : 0u) << std::wstring(c.text).size();
        if (!c.added) continue;
        EXPECT_EQ(s.GetPattern(0).flags, c.flags);
        EXPECT_EQ(s.GetPattern(0).id, 7);
        ASSERT_EQ(s.Build(), 0);
        EXPECT_EQ(ScanAll(s, c.pattern).size(), 1u);
    }
}

TEST(DvContentSearchPatterns, ClientRowWinsOverSystemRowWithTheSameText) {
    DvContentSearch s;
    s.Init();
    s.AddPhrases({{11, L"word", 3, 1, 2}}, true);
    s.AddPhrases({{22, L"word", 4, 9, 9}}, false);
    s.AddMarkers();
    ASSERT_EQ(s.GetPatternCount(), 1u + 7u);
    EXPECT_EQ(s.GetPhraseCount(), 1u);
    EXPECT_EQ(s.GetPattern(0).id, 11);
    EXPECT_EQ(s.GetPattern(0).category, 3);
    EXPECT_EQ(s.GetPattern(0).flags, 2 | 4 | 8);
}

TEST(DvContentSearchPatterns, SearchNeedsAReadyAutomaton) {
    DvContentSearch s;
    s.Init();
    s.AddPhrases({{1, L"word", 1, 1, 1}}, false);
    s.AddMarkers();
    EXPECT_THROW(s.Search("word", 4, "utf-8", 6), std::exception);
    ASSERT_EQ(s.Build(), 0);
    s.SetReady(true);
    EXPECT_EQ(s.Search("word", 4, "utf-8", 6).matches.size(), 1u);
    // Adding a pattern after the build makes it unusable until it is built again.
    s.AddPattern("more", 2, 1, 1, 1, 0);
    EXPECT_FALSE(s.IsReady());
}

TEST(DvContentSearchPatterns, OnlyMarkersMeansNothingIsScanned) {
    DvContentSearch s;
    s.Init();
    s.AddMarkers();
    ASSERT_EQ(s.Build(), 0);
    s.SetReady(true);
    const std::string page = "<head><title>x</title></head>";
    const auto r = s.Search(page.data(), page.size(), "utf-8", 6);
    EXPECT_TRUE(r.title.empty());
    EXPECT_TRUE(r.matches.empty());
}

// A phrase with a marker's text, from either database, leaves the marker working: the
// charset is read, the title taken, script text skipped, and the marker count is 7.
TEST(DvContentSearchPatterns, PhraseWithAMarkerTextKeepsTheMarker) {
    const std::string page =
        "<head><title>Tee</title><meta charset=x-test></head>"
        "<body><script>word</script> word</body>";
    const std::size_t outsideScript = page.rfind(" word") + 1;
    for (const bool client : {true, false}) {
        for (const wchar_t* marker :
             {L"<head", L"/head", L"charset=", L"<title", L"</title", L"<script", L"</script"}) {
            SCOPED_TRACE(testing::Message()
                         << (client ? "client " : "system ") << std::wstring(marker).size());
            DvContentSearch s;
            s.Init();
            s.AddPhrases({{50, marker, 1, 9, 9}, {60, L"word", 2, 9, 9}}, client);
            s.AddMarkers();
            EXPECT_EQ(s.GetMarkerCount(), 7);
            EXPECT_EQ(s.GetPhraseCount(), 2u);
            EXPECT_EQ(s.GetPattern(0).id, 50) << "the phrase keeps its own record";
            ASSERT_EQ(s.Build(), 0);
            s.SetReady(true);
            const auto r = s.Search(page.data(), page.size(), "x-test", 4);
            EXPECT_EQ(r.charset, "x-test");
            EXPECT_EQ(r.title, "Tee");
            std::vector<std::int32_t> wordStarts;
            for (const auto& m : r.matches) {
                if (m.id == 60) wordStarts.push_back(m.start);
            }
            EXPECT_EQ(wordStarts, std::vector<std::int32_t>{static_cast<std::int32_t>(outsideScript)});
        }
    }
}

// A phrase and a marker ending on the same node are both reported, the phrase first.
TEST(DvContentSearchScan, PhraseAndMarkerWithTheSameBytesAreBothReported) {
    DvContentSearch s;
    s.Init();
    ASSERT_TRUE(s.AddPattern("<title", 9, 1, 1, 1, 0));
    s.AddMarkers();
    ASSERT_EQ(s.GetPatternCount(), 8u);
    ASSERT_EQ(s.Build(), 0);
    const auto reports = ScanAll(s, "x<title");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (Report{1, 0}));
    EXPECT_EQ(s.GetPattern(reports[1].second).flags, 1);
    EXPECT_EQ(s.GetPattern(reports[1].second).id, 3);
}

// What AddPhrases did with each row: the store logs skipped and repeated rows and loads on.
TEST(DvContentSearchPatterns, PhraseRowsAreCountedAddedSkippedOrRepeated) {
    DvContentSearch s;
    s.Init();
    const auto client = s.AddPhrases({{1, L"same", 1, 1, 1}}, true);
    EXPECT_EQ(client.added, 1u);
    const auto system = s.AddPhrases({{2, L"same", 1, 1, 1},
                                      {3, L"*", 1, 1, 1},
                                      {4, L"**", 1, 1, 1},
                                      {5, L"zero", 1, 0, 0},
                                      {6, L"charset=", 1, 5, 5},
                                      {7, L"other", 1, 0, 5},
                                      {8, L"other", 1, 5, 0}},
                                     false);
    EXPECT_EQ(system.added, 2u);
    EXPECT_EQ(system.skipped, 3u);
    EXPECT_EQ(system.duplicates, 2u);
    EXPECT_EQ(system.failed, 0u);
    EXPECT_EQ(system.skippedIds, (std::vector<std::int32_t>{3, 4, 5}));
    EXPECT_EQ(system.duplicateIds, (std::vector<std::int32_t>{2, 8}));
    s.AddMarkers();
    EXPECT_EQ(s.GetPhraseCount(), 3u);
}

}  // namespace
