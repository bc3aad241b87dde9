// Page and text analysis: weights and limits, client phrases, charset handling and
// the texts of the counted phrases.
#include <gtest/gtest.h>

#include <windows.h>

#include <dwplatform/testing.h>

#include <cctype>
#include <string>
#include <vector>

#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>
#include <brenhall/TextIcu.h>

#include "store/ContentFilterStore.h"
#include "StoreTestSupport.h"

namespace {

using brenhall::ComputeContentVerdict;
using brenhall::ContentFilterStore;
using brenhall::ContentVerdict;
using brenhall::PhraseMatch;
using storetest::DbBuilder;
using storetest::States;
using storetest::TempDir;

PhraseMatch M(std::int32_t id, int wh, int wb, std::uint8_t cat, bool client, bool inHead) {
    PhraseMatch m;
    m.id = id;
    m.wh = static_cast<std::int8_t>(wh);
    m.wb = static_cast<std::int8_t>(wb);
    m.category = cat;
    m.flags = static_cast<std::uint8_t>(2 | 4 | (client ? 8 : 0));
    m.inHead = inHead;
    return m;
}

TEST(ComputeContentVerdict, Table) {
    const auto states = States({5, 6}, {7});
    const struct {
        const char* name;
        std::vector<PhraseMatch> matches;
        std::int32_t state, category, reason, weight, clientWeight;
        const char* sysHead;
        const char* sysBody;
        const char* cliHead;
        const char* cliBody;
    } cases[] = {
        {"system phrase above the limit", {M(1, 0, 90, 5, false, false)}, 1, 5, 6, 90, 0, "", "1", "", ""},
        {"system phrase at the limit keeps its category",
         {M(1, 0, 80, 5, false, false)},
         0,
         5,
         0,
         80,
         0,
         "",
         "1",
         "",
         ""},
        {"client phrase blocks at any weight",
         {M(1, 0, 10, 5, true, false)},
         1,
         5,
         6,
         10,
         10,
         "",
         "",
         "",
         "1"},
        {"client weight above the limit", {M(1, 0, 100, 5, true, false)}, 1, 5, 7, 100, 100, "", "", "", "1"},
        {"allowed and unchecked categories add nothing",
         {M(1, 0, 100, 7, false, false), M(2, 0, 100, 8, false, false)},
         0,
         0,
         0,
         0,
         0,
         "",
         "",
         "",
         ""},
        {"head weight in the head, body weight outside",
         {M(1, 50, 1, 5, false, true), M(2, 1, 40, 6, false, false)},
         1,
         5,
         6,
         90,
         0,
         "1",
         "2",
         "",
         ""},
        {"negative weights subtract",
         {M(1, 0, 100, 5, false, false), M(2, 0, -56, 5, false, false)},
         0,
         5,
         0,
         44,
         0,
         "",
         "1,2",
         "",
         ""},
        {"category: last client match, else first system match",
         {M(1, 0, 50, 5, false, false), M(2, 0, 50, 6, true, false), M(3, 50, 0, 5, true, true)},
         1,
         5,
         7,
         150,
         100,
         "",
         "1",
         "3",
         "2"},
    };
    for (const auto& c : cases) {
        const ContentVerdict v = ComputeContentVerdict(c.matches, states, 80);
        EXPECT_EQ(v.state, c.state) << c.name;
        EXPECT_EQ(v.category, c.category) << c.name;
        EXPECT_EQ(v.reason, c.reason) << c.name;
        EXPECT_EQ(v.weight, c.weight) << c.name;
        EXPECT_EQ(v.clientWeight, c.clientWeight) << c.name;
        EXPECT_EQ(v.systemHeadIds, c.sysHead) << c.name;
        EXPECT_EQ(v.systemBodyIds, c.sysBody) << c.name;
        EXPECT_EQ(v.clientHeadIds, c.cliHead) << c.name;
        EXPECT_EQ(v.clientBodyIds, c.cliBody) << c.name;
    }
}

class AnalysisFixture : public ::testing::Test {
protected:
    void SetUp() override {
        DbBuilder(dir_.WinPath("s.db"))
            .Phrase(1, L"heavy", 0, 90, 5)
            .Phrase(2, L"\u017elu\u0165ou\u010dk\u00fd", 90, 90, 5)  // windows-1250 and iso-8859-2 letters
            .Phrase(3, L"query", 30, 0, 5)
            .Write();
        DbBuilder(dir_.WinPath("c.db")).Phrase(1, L"mine", 0, 10, 6).Phrase(2, L"query", 60, 60, 6).Write();
        store_ = std::make_unique<ContentFilterStore>(dir_.WinPath());
        ASSERT_TRUE(store_->Open());
    }
    ContentVerdict Body(const std::string& page, const std::string& charset,
                        const brenhall::CategoryStates& s) {
        return store_->AnalyzeBody(page.data(), page.size(), charset, s);
    }

    TempDir dir_;
    std::unique_ptr<ContentFilterStore> store_;
};

TEST_F(AnalysisFixture, BodyWeightsAndReasons) {
    const auto blockBoth = States({5, 6});
    EXPECT_EQ(Body("<html><body>HEAVY</body>", "", blockBoth).reason, 6) << "case folded before the search";
    EXPECT_EQ(Body("<html><body>mine</body>", "", blockBoth).reason, 6);
    EXPECT_EQ(Body("<html><body>heavy</body>", "", States({6})).state, 0);
    const ContentVerdict v =
        Body("<head><title>T\xC3\x8dTLE</title></head><body>heavy mine</body>", "", blockBoth);
    EXPECT_EQ(v.title, "t\xC3\xADtle");
    EXPECT_EQ(v.systemBodyIds, "1");
    EXPECT_EQ(v.clientBodyIds, "1");
    EXPECT_EQ(store_->GetSystemPhrases(v.systemBodyIds), L"heavy");
    EXPECT_EQ(store_->GetClientPhrases(v.clientBodyIds), L"mine");
    EXPECT_EQ(store_->GetSystemPhrases(""), L"");
}

TEST_F(AnalysisFixture, CharsetConversionAndRetry) {
    const auto s = States({5});
    // "ŽLUŤOUČKÝ" in windows-1250 and in UTF-8.
    const std::string cp1250 = "\x8E\x4C\x55\x8D\x4F\x55\xC8\x4B\xDD";
    const std::string utf8 = "\xC5\xBD\x4C\x55\xC5\xA4\x4F\x55\xC4\x8C\x4B\xC3\x9D";
    const struct {
        const char* name;
        std::string page;
        std::string charset;
        std::int32_t state;
    } cases[] = {
        {"labelled windows-1250", "<body> " + cp1250 + " </body>", "windows-1250", 1},
        {"unlabelled, head declares windows-1250, body not UTF-8",
         "<head><meta charset=windows-1250></head><body> " + cp1250 + " </body>", "", 1},
        {"labelled iso-8859-2, valid UTF-8 body, head declares utf-8",
         "<head><meta charset=utf-8></head><body> " + utf8 + " </body>", "ISO-8859-2", 1},
        {"unlabelled UTF-8", "<body> " + utf8 + " </body>", "", 1},
        {"unknown charset falls back to the raw bytes", "<body> heavy </body>", "x-no-such-charset", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(Body(c.page, c.charset, s).state, c.state) << c.name;
}

// Where the page declares another charset and the second search would read the very
// bytes of the first, the first goes on instead of a second scan: the verdicts must be
// those of two searches, made here with a search of the same phrases.
TEST_F(AnalysisFixture, RetryOnTheSameTextEqualsASecondSearch) {
    brenhall::DvContentSearch two;
    two.Init();
    two.AddPhrases({{1, L"mine", 6, 0, 10}, {2, L"query", 6, 60, 60}}, true);
    two.AddPhrases({{1, L"heavy", 5, 0, 90}, {2, L"\u017elu\u0165ou\u010dk\u00fd", 5, 90, 90}, {3, L"query", 5, 30, 0}},
                   false);
    two.AddMarkers();
    ASSERT_EQ(two.Build(), 0);
    two.SetReady(true);
    const auto lower = [](const std::string& page) {
        std::string out = page;
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const auto fold = [&](const std::string& page, const std::string& charset, std::string& out) {
        return brenhall::ConvertToFoldedUtf8(page.data(), static_cast<std::int32_t>(page.size()), charset, out);
    };
    const auto twoSearches = [&](const std::string& page, const std::string& charset,
                                 const brenhall::CategoryStates& states) {
        const std::string working = charset.empty() ? "utf-8" : brenhall::ToLower(charset);
        std::string text;
        if (!fold(page, working, text)) text = lower(page);
        brenhall::SearchResult r = two.Search(text.data(), text.size(), working, 6);
        if (r.charsetDiffers) {
            const bool valid = brenhall::IsValidUtf8(page.data(), page.size());
            const std::string from = valid ? "utf-8" : working == "utf-8" ? r.charset : working;
            std::string again, expected = from;
            if ((valid && working == "utf-8") || !fold(page, from, again)) {
                again = lower(page);
                expected.clear();
            }
            r = two.Search(again.data(), again.size(), expected, 4);
        }
        ContentVerdict v = ComputeContentVerdict(r.matches, states, 80);
        v.title = r.title;
        return v;
    };
    const std::string cp1250 = "\x8E\x4C\x55\x8D\x4F\x55\xC8\x4B\xDD";
    const std::string head = "<html><head><title>Query HEAVY</title>query heavy mine<meta charset=";
    const struct {
        std::string page;
        std::string charset;
    } cases[] = {
        {head + "windows-1250>query heavy<title>two</title></head><body>HEAVY mine quer</body>", ""},
        {head + "windows-1250>heavy</head><body>heavy heavy mine</body>", "ISO-8859-2"},
        {head + "\"utf-8\"></head><body>heavy heavy mine</body>", "windows-1252"},
        {head + "koi8-r></head><body><script>heavy</script>mineheavy heavy</body>", ""},
        {head + "windows-1250></head><body>\xC5\xBD heavy mine</body>", ""},          // not the same text
        {head + "windows-1250></head><body> " + cp1250 + " heavy</body>", ""},        // not UTF-8
        {head + "windows-1250></head><body> " + cp1250 + " heavy</body>", "latin1"},  // not UTF-8
    };
    for (const auto& states : {States({5}), States({6}), States({5, 6})}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.page);
            const ContentVerdict got = Body(c.page, c.charset, states);
            const ContentVerdict want = twoSearches(c.page, c.charset, states);
            EXPECT_EQ(got.state, want.state);
            EXPECT_EQ(got.category, want.category);
            EXPECT_EQ(got.reason, want.reason);
            EXPECT_EQ(got.weight, want.weight);
            EXPECT_EQ(got.clientWeight, want.clientWeight);
            EXPECT_EQ(got.title, want.title);
            EXPECT_EQ(got.systemHeadIds + "/" + got.systemBodyIds + "/" + got.clientHeadIds + "/" + got.clientBodyIds,
                      want.systemHeadIds + "/" + want.systemBodyIds + "/" + want.clientHeadIds + "/" +
                          want.clientBodyIds);
        }
    }
}

TEST_F(AnalysisFixture, TextAnalysisWeighsEveryOccurrenceAsHead) {
    const struct {
        const char* name;
        std::string text;
        brenhall::CategoryStates states;
        std::int32_t state, reason, weight;
    } cases[] = {
        {"client phrase, counted once", "query query", States({6}), 1, 9, 60},
        {"system phrase above the text limit", "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", States({5}), 1, 8,
         90},
        {"head weight 0 counts but weighs nothing", "heavy", States({5}), 0, 0, 0},
        {"searched unchanged: no case folding", "HEAVY QUERY", States({5, 6}), 0, 0, 0},
    };
    for (const auto& c : cases) {
        const ContentVerdict v = store_->AnalyzeText(c.text, c.states);
        EXPECT_EQ(v.state, c.state) << c.name;
        EXPECT_EQ(v.reason, c.reason) << c.name;
        EXPECT_EQ(v.weight, c.weight) << c.name;
    }
}

// Memory that runs out while the page is searched (here: the vector matcher's report
// buffer, which comes from the process heap) must not pass the page as clean.
TEST_F(AnalysisFixture, AllocationFailureIsAnInternalErrorNotACleanPage) {
    const auto s = States({5, 6});
    const std::string page = "<html><body>a heavy page, mine</body></html>";
    ASSERT_EQ(Body(page, "", s).reason, 6);
    dwplatform::testing::InjectFailure("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY, -1);
    const ContentVerdict body = Body(page, "", s);
    const ContentVerdict text = store_->AnalyzeText("query", s);
    dwplatform::testing::ClearFailures();
    for (const ContentVerdict* v : {&body, &text}) {
        EXPECT_EQ(v->state, 1);
        EXPECT_EQ(v->category, 1);
        EXPECT_EQ(v->reason, 1);
    }
    EXPECT_EQ(Body(page, "", s).reason, 6);
}

TEST(AnalysisNotLoaded, BlocksWithInternalError) {
    TempDir dir;
    ContentFilterStore store(dir.WinPath());
    const std::string page = "x";
    const ContentVerdict body = store.AnalyzeBody(page.data(), page.size(), "", States({}));
    EXPECT_EQ(body.state, 1);
    EXPECT_EQ(body.category, 1);
    EXPECT_EQ(body.reason, 1);
    EXPECT_EQ(store.AnalyzeText("x", States({})).reason, 1);
}

}  // namespace
