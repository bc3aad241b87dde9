// Which phrase occurrences count: head and body, scripts, word boundaries, encoded data,
// overlap, titles and charset markers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/DvContentSearch.h"

namespace {

using brenhall::DvContentSearch;
using brenhall::SearchResult;

struct Row {
    std::int32_t id;
    const wchar_t* text;
    int wh, wb;
    bool client = false;
};

std::unique_ptr<DvContentSearch> Make(const std::vector<Row>& rows) {
    auto s = std::make_unique<DvContentSearch>();
    s->Init();
    std::vector<brenhall::PhraseRecord> client, system;
    for (const auto& r : rows) {
        (r.client ? client : system)
            .push_back({r.id, r.text, 1, static_cast<std::int8_t>(r.wh), static_cast<std::int8_t>(r.wb)});
    }
    s->AddPhrases(client, true);
    s->AddPhrases(system, false);
    s->AddMarkers();
    EXPECT_EQ(s->Build(), 0);
    s->SetReady(true);
    return s;
}

// id@start, with 'h' for a head occurrence and 'c' for a client phrase.
std::string Describe(const SearchResult& r) {
    std::string out;
    for (const auto& m : r.matches) {
        if (!out.empty()) out += " ";
        out += std::to_string(m.id) + "@" + std::to_string(m.start);
        if (m.inHead) out += "h";
        if (m.flags & brenhall::kPatternClient) out += "c";
    }
    return out;
}

struct RuleCase {
    const char* name;
    std::vector<Row> rows;
    std::string text;
    int mode;
    const char* expected;
};

TEST(PhraseMatchRules, Table) {
    const RuleCase cases[] = {
        {"word boundaries both sides", {{1, L"cat", 5, 5}}, "category a cat.", 4, "1@11"},
        {"star at the end allows a longer word", {{1, L"cat*", 5, 5}}, "category", 4, "1@0"},
        {"star at the end: ten encoded bytes after it are data",
         {{1, L"cat*", 5, 5}},
         "catABCDEFGHIJ0 more",
         4,
         ""},
        {"star at the end: encoded run must have a byte after it",
         {{1, L"cat*", 5, 5}},
         "catABCDEFGHIJ",
         4,
         "1@0"},
        {"star at the start allows a longer word", {{1, L"*cat", 5, 5}}, "bobcat", 4, "1@3"},
        {"delimiters are the listed bytes only", {{1, L"cat", 5, 5}}, "x:cat;", 4, ""},
        {"tab is not a delimiter", {{1, L"cat", 5, 5}}, "\tcat", 4, ""},
        {"start of text and end of text are boundaries", {{1, L"cat", 5, 5}}, "cat", 4, "1@0"},
        {"head weight 0 does not count in the head",
         {{1, L"cat", 0, 5}},
         "<head> cat </head> cat",
         4,
         "1@19"},
        {"mode 8 counts everywhere as head", {{1, L"cat", 0, 5}}, "<head> cat </head> cat", 8, "1@7h 1@19h"},
        {"body weight 0 does not count in the body",
         {{1, L"cat", 5, 0}},
         "<head> cat </head> cat",
         4,
         "1@7h"},
        {"inside a script is ignored, after it counts",
         {{1, L"cat", 5, 5}},
         "<script> cat </script> cat",
         4,
         "1@23"},
        {"an unclosed script hides the rest", {{1, L"cat", 5, 5}}, "<script> cat", 4, ""},
        {"the same phrase twice counts once", {{1, L"cat", 5, 5}}, "cat cat", 4, "1@0"},
        {"without the overlap rule both count", {{1, L"cat", 5, 5}}, "cat cat", 8, "1@0h 1@4h"},
        {"a longer phrase replaces the shorter one it contains",
         {{1, L"abc*", 5, 5}, {2, L"abcdef", 5, 5}},
         "abcdef",
         4,
         "2@0"},
        {"an overlapping later phrase does not count",
         {{1, L"ab*", 5, 5}, {2, L"*bc", 5, 5}},
         "abc",
         4,
         "1@0"},
        {"client and system phrases with the same number are different phrases",
         {{7, L"red", 5, 5, true}, {7, L"blue", 5, 5, false}},
         "red blue",
         4,
         "7@0c 7@4"},
    };
    for (const auto& c : cases) {
        const auto s = Make(c.rows);
        const SearchResult r = s->Search(c.text.data(), c.text.size(), "utf-8", c.mode);
        EXPECT_EQ(Describe(r), c.expected) << c.name;
    }
}

struct MarkerCase {
    const char* name;
    std::string text;
    const char* expectedCharset;
    int mode;
    const char* charset;
    const char* title;
    bool differs;
};

TEST(PhraseMatchRules, CharsetAndTitle) {
    const MarkerCase cases[] = {
        {"declared charset equal", "<html><head><meta charset=utf-8><title>hi</title></head>", "utf-8", 6,
         "utf-8", "hi", false},
        {"declared charset differs: stops at it", "<html><head><meta charset=utf-8><title>hi</title></head>",
         "windows-1250", 6, "utf-8", "", true},
        {"without mode 2 a different charset does not stop",
         "<html><head><meta charset=utf-8><title>hi</title></head>", "windows-1250", 4, "utf-8", "hi", false},
        {"quoted content attribute ends at the quote",
         "<head><meta http-equiv=\"content-type\" content=\"text/html; charset=iso-8859-2\"></head>", "utf-8",
         6, "iso-8859-2", "", true},
        {"charset after the head is ignored", "<head></head><meta charset=koi8-r>", "utf-8", 6, "", "",
         false},
        {"title bytes below 0x20 are left out", "<head><title id=x>a\tb\nc</title></head>", "utf-8", 6, "",
         "abc", false},
        {"a title outside the head is ignored", "<head></head><title>late</title>", "utf-8", 6, "", "",
         false},
        {"two titles in the head are joined", "<head><title>a</title><title>b</title></head>", "utf-8", 6, "",
         "ab", false},
    };
    const auto s = Make({{1, L"zzz", 1, 1}});
    for (const auto& c : cases) {
        const SearchResult r = s->Search(c.text.data(), c.text.size(), c.expectedCharset, c.mode);
        EXPECT_EQ(r.charset, c.charset) << c.name;
        EXPECT_EQ(r.title, c.title) << c.name;
        EXPECT_EQ(r.charsetDiffers, c.differs) << c.name;
    }
}

// The title as the rule reads it, straight from the text: every "</title" in the head
// appends what follows the first '>' after the latest "<title" (bytes below 0x20 left out).
// The texts below open the head at once and never close it.
std::string NaiveTitle(const std::string& text) {
    std::string title;
    std::size_t latest = std::string::npos;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text.compare(pos, 6, "<title") == 0) latest = pos;
        if (text.compare(pos, 7, "</title") != 0 || latest == std::string::npos) continue;
        std::size_t k = text.find('>', latest);
        if (k == std::string::npos || k >= pos) continue;
        for (++k; k < pos; ++k) {
            if (static_cast<unsigned char>(text[k]) >= 0x20) title.push_back(text[k]);
        }
    }
    return title;
}

TEST(PhraseMatchRules, TitleOfManyClosingTagsIsKeptToItsBound) {
    std::string manyClosers = "<head><title class=x>ab\x01c";
    for (int i = 0; i < 400; ++i) manyClosers += "</title>d\x02";
    std::string noBracket = "<head><title";
    for (int i = 0; i < 400; ++i) noBracket += "</title";
    noBracket += ">late</title";
    std::string manyTitles = "<head>";
    for (int i = 0; i < 400; ++i) manyTitles += "<title>t" + std::to_string(i) + "</title>";
    const std::string texts[] = {manyClosers, noBracket, manyTitles, "<head><title>short</title></title>",
                                 "<head><title>a</title>b</title><title>c>d</title>"};
    const auto s = Make({{1, L"zzz", 1, 1}});
    for (const auto& t : texts) {
        const std::string naive = NaiveTitle(t);
        const SearchResult r = s->Search(t.data(), t.size(), "utf-8", 6);
        EXPECT_EQ(r.title, naive.substr(0, brenhall::kTitleBytesKept)) << t.substr(0, 40);
    }
    EXPECT_GT(NaiveTitle(manyClosers).size(), brenhall::kTitleBytesKept);  // the bound is reached
}

TEST(PhraseMatchRules, StoppingAtTheCharsetDropsLaterMatches) {
    const auto s = Make({{1, L"cat", 5, 5}});
    const std::string page = "<head><meta charset=koi8-r></head> cat";
    EXPECT_TRUE(s->Search(page.data(), page.size(), "utf-8", 6).matches.empty());
    EXPECT_EQ(s->Search(page.data(), page.size(), "koi8-r", 6).matches.size(), 1u);
}

}  // namespace
