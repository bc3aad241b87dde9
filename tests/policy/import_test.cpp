#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <easylogging++.h>

#include <brenhall/Exceptions.h>

#include "policy/ApiCollections.h"
#include "PolicyTestSupport.h"

namespace {

brenhall::CategoryStates Blocking(std::initializer_list<int> categories) {
    brenhall::CategoryStates states{};
    for (const int c : categories) states[static_cast<std::size_t>(c)] = brenhall::kStateBlock;
    return states;
}

dwpb::ContentFilter* Add(dwpb::ContentFiltersCollection& c, dwpb::ContentFilterType type,
                         std::initializer_list<const char*> categories, const std::string& data,
                         const std::string& hash = "") {
    auto* f = c.add_items();
    f->set_filter_type(type);
    for (const char* category : categories) f->add_categories_id(category);
    f->set_data(data);
    f->set_hash(hash);
    return f;
}

TEST(ContentFilterImportTexts, LinesOfEachKind) {
    const std::string hash(40, 'A');
    dwpb::ContentFiltersCollection c;
    Add(c, dwpb::URL_FILTER, {"5", "300", "12", "7"}, "", hash);
    Add(c, dwpb::URL_FILTER, {"6"}, "", std::string(40, 'c'));        // lower case: the same key
    Add(c, dwpb::URL_FILTER, {"0"}, "", hash);                        // no usable category
    Add(c, dwpb::URL_FILTER, {"5"}, "", hash.substr(1));              // 39 digits
    Add(c, dwpb::URL_FILTER, {"5"}, "", std::string(39, 'A') + "G");  // not hexadecimal
    Add(c, dwpb::URL_REGEX_FILTER, {"255", "1"}, "a\\d+b");
    Add(c, dwpb::URL_REGEX_FILTER, {"-3"}, "never");
    // A phrase's category is not range-checked; the importer keeps its low byte.
    Add(c, dwpb::PHRASE_FILTER, {"300"}, "out of range");
    Add(c, dwpb::PHRASE_FILTER, {"0"}, "category zero");
    Add(c, dwpb::PHRASE_FILTER, {"12", "13"}, "caf\xC3\xA9");
    Add(c, dwpb::PHRASE_FILTER, {}, "no category");
    // The category goes in as the number the importer would read: no row rides on its text.
    Add(c, dwpb::PHRASE_FILTER, {" 9\n2\tq\t127\t127\t1"}, "riding");
    Add(c, dwpb::PHRASE_FILTER, {"x"}, "no digits");
    Add(c, static_cast<dwpb::ContentFilterType>(2), {"5"}, "unknown type");
    const ContentFilterImportTexts texts = BuildContentFilterImportTexts(c, nullptr, false);
    EXPECT_EQ(texts.hashText, "0\n" + hash + "00050C\n" + std::string(40, 'C') + "0006\n");
    EXPECT_EQ(texts.regexText, L"0\n1\ta\\d+b\tFF01\n");
    EXPECT_EQ(texts.phraseText,
              L"0\n1\tout of range\t100\t100\t300\n2\tcategory zero\t100\t100\t0\n"
              L"3\tcaf\u00E9\t100\t100\t12\n4\triding\t100\t100\t9\n5\tno digits\t100\t100\t0\n");
    EXPECT_EQ(texts.hashCount, 2);
    EXPECT_EQ(texts.regexCount, 1);
    EXPECT_EQ(texts.phraseCount, 5);
}

class Import : public policytest::PolicyMachine {
protected:
    void SetUp() override {
        PolicyMachine::SetUp();
        OpenStore();
    }
    brenhall::DvDbFile& Client() { return store_->GetClientDb(); }
    std::string Key(const std::string& address) { return brenhall::UrlKeyHash(address); }
    brenhall::UrlVerdict Classify(const std::string& address, const brenhall::CategoryStates& states) {
        brenhall::UrlInfo url;
        url.Parse(address);
        return store_->ClassifyUrl(url, states);
    }
    // The filters the end-to-end cases start from.
    dwpb::ContentFiltersCollection Filters() {
        dwpb::ContentFiltersCollection c;
        Add(c, dwpb::URL_FILTER, {"5"}, "", Key("blocked.example"));
        Add(c, dwpb::URL_REGEX_FILTER, {"7"}, "casino[0-9]+");
        Add(c, dwpb::PHRASE_FILTER, {"9"}, "forbidden");
        return c;
    }
};

TEST_F(Import, CollectionRebuildsTheClientDatabase) {
    // Looked up before the import: "not found" is cached, and must not outlive it.
    EXPECT_EQ(Classify("http://blocked.example/", Blocking({5})).reason, brenhall::kReasonNone);
    Write(4, Filters(), (std::int64_t{1} << 32) + 12);
    Api().LoadCollections();
    EXPECT_EQ(store_->GetClientDbVersion(), 12);  // the low 32 bits

    const brenhall::UrlVerdict url = Classify("http://blocked.example/", Blocking({5}));
    EXPECT_EQ(url.reason, brenhall::kReasonDenyCustomerUrl);
    EXPECT_EQ(url.category, 5);
    EXPECT_EQ(Classify("http://casino77.example/", Blocking({7})).reason, brenhall::kReasonDenyCustomerRegex);
    const std::string page = "<html><body>a forbidden word</body></html>";
    const brenhall::ContentVerdict content = store_->AnalyzeBody(page.data(), page.size(), "", Blocking({9}));
    EXPECT_EQ(content.clientBodyIds, "1");
    EXPECT_EQ(store_->GetClientPhrases(content.clientBodyIds), L"forbidden");

    // Unchanged version: no second import (a row added by hand survives the reload).
    ASSERT_TRUE(Client().ImportHashFromString("0\n" + Key("manual.example") + "0005\n"));
    Api().LoadCollections();
    brenhall::HashBytes bytes{};
    EXPECT_EQ(Client().FindHash(Key("manual.example"), bytes), 1);
}

// The phrase's category byte is the low byte of its number: 300 is category 44.
TEST_F(Import, PhraseCategoryKeepsItsLowByte) {
    dwpb::ContentFiltersCollection c;
    Add(c, dwpb::PHRASE_FILTER, {"300"}, "wide");
    Write(4, c, 8);
    Api().LoadCollections();
    ASSERT_EQ(store_->GetClientDbVersion(), 8);
    std::vector<brenhall::PhraseRecord> phrases;
    ASSERT_TRUE(Client().GetAllPhrases(phrases));
    ASSERT_EQ(phrases.size(), 1u);
    EXPECT_EQ(phrases[0].phrase, L"wide");
    EXPECT_EQ(phrases[0].category, 44);
    std::string stored;
    ASSERT_TRUE(Client().ExecuteToText("select hex(c) from p", stored));
    EXPECT_EQ(stored, "2C");
    const std::string page = "<html><body>a wide word</body></html>";
    EXPECT_EQ(store_->AnalyzeBody(page.data(), page.size(), "", Blocking({44})).clientBodyIds, "1");
}

TEST_F(Import, LowerCaseHashIsFoundByItsAddress) {
    dwpb::ContentFiltersCollection c;
    std::string key = Key("lower.example");
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    Add(c, dwpb::URL_FILTER, {"5"}, "", key);
    Write(4, c, 3);
    Api().LoadCollections();
    ASSERT_EQ(store_->GetClientDbVersion(), 3);
    EXPECT_EQ(Classify("http://lower.example/", Blocking({5})).reason, brenhall::kReasonDenyCustomerUrl);
}

TEST_F(Import, EachStepLineIsWrittenAsItsStepBegins) {
    using policytest::LogLines;
    el::Helpers::installLogDispatchCallback<LogLines>("import-test-lines");
    const auto steps = [] {
        std::vector<std::string> seen;
        for (const std::string& line : LogLines::Lines()) {
            if (line.rfind("UpdateContentFilters: Import", 0) == 0) seen.push_back(line);
        }
        return seen;
    };
    // The hash step fails on the repeated key: the later steps never begin.
    dwpb::ContentFiltersCollection twice;
    Add(twice, dwpb::URL_FILTER, {"5"}, "", Key("a.example"));
    Add(twice, dwpb::URL_FILTER, {"5"}, "", Key("a.example"));
    Write(4, twice, 5);
    Api(0, true).LoadCollections();
    EXPECT_EQ(steps(), (std::vector<std::string>{"UpdateContentFilters: ImportClientHash"}));

    LogLines::Lines().clear();
    Write(4, Filters(), 6);
    Api().LoadCollections();
    EXPECT_EQ(steps(), (std::vector<std::string>{"UpdateContentFilters: ImportClientHash",
                                                 "UpdateContentFilters: ImportClientPhrases",
                                                 "UpdateContentFilters: ImportClientRegExpresions",
                                                 "UpdateContentFilters: Import results: 1 1 1"}));
    el::Helpers::uninstallLogDispatchCallback<LogLines>("import-test-lines");
    LogLines::Lines().clear();
}

TEST_F(Import, BadItemLeavesThePreviousDatabase) {
    Write(4, Filters(), 12);
    Api().LoadCollections();
    ASSERT_EQ(store_->GetClientDbVersion(), 12);

    struct Case {
        const char* name;
        std::function<void(dwpb::ContentFiltersCollection&)> spoil;
    };
    const Case cases[] = {
        {"the same hash twice",
         [this](dwpb::ContentFiltersCollection& c) {
             Add(c, dwpb::URL_FILTER, {"6"}, "", Key("new.example"));
         }},
        // A tab makes the line one field too long: the whole import fails.
        {"a phrase with a tab",
         [](dwpb::ContentFiltersCollection& c) { Add(c, dwpb::PHRASE_FILTER, {"9"}, "two\tfields"); }},
        {"an expression with a tab",
         [](dwpb::ContentFiltersCollection& c) { Add(c, dwpb::URL_REGEX_FILTER, {"7"}, "a\tb"); }},
    };
    std::int64_t version = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dwpb::ContentFiltersCollection next;
        Add(next, dwpb::URL_FILTER, {"6"}, "", Key("new.example"));
        c.spoil(next);
        Write(4, next, ++version);
        Api().LoadCollections();
        EXPECT_EQ(store_->GetClientDbVersion(), 12);
        EXPECT_EQ(Classify("http://blocked.example/", Blocking({5})).reason,
                  brenhall::kReasonDenyCustomerUrl);
        EXPECT_EQ(Classify("http://new.example/", Blocking({6})).reason, brenhall::kReasonNone);
        std::vector<brenhall::PhraseRecord> phrases;
        ASSERT_TRUE(Client().GetAllPhrases(phrases));
        ASSERT_EQ(phrases.size(), 1u);
        EXPECT_EQ(phrases[0].phrase, L"forbidden");
    }
}

// A filter whose text would break its line (a line break) is left out; the others import,
// and no row of the attacker's making appears.
TEST_F(Import, FilterWithALineBreakIsLeftOut) {
    struct Case {
        const char* name;
        dwpb::ContentFilterType type;
        const char* data;
    };
    const Case cases[] = {
        {"phrase injecting a row", dwpb::PHRASE_FILTER, "p\t-128\t-128\t9\n2\tq"},
        {"phrase with a line feed", dwpb::PHRASE_FILTER, "line\nbreak"},
        {"phrase with a carriage return", dwpb::PHRASE_FILTER, "line\rbreak"},
        {"expression injecting a row", dwpb::URL_REGEX_FILTER, "x\t09\n2\t.*"},
    };
    std::int64_t version = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dwpb::ContentFiltersCollection filters = Filters();
        Add(filters, c.type, {"9"}, c.data);
        Write(4, filters, ++version);
        Api().LoadCollections();
        EXPECT_EQ(store_->GetClientDbVersion(), version);
        EXPECT_EQ(Classify("http://blocked.example/", Blocking({5})).reason,
                  brenhall::kReasonDenyCustomerUrl);
        EXPECT_EQ(Classify("http://casino77.example/", Blocking({7})).reason,
                  brenhall::kReasonDenyCustomerRegex);
        EXPECT_EQ(Classify("http://anything.example/", Blocking({9})).reason, brenhall::kReasonNone);
        std::vector<brenhall::PhraseRecord> phrases;
        ASSERT_TRUE(Client().GetAllPhrases(phrases));
        ASSERT_EQ(phrases.size(), 1u);
        EXPECT_EQ(phrases[0].phrase, L"forbidden");
        std::vector<brenhall::RegexFilterRecord> regex;
        ASSERT_TRUE(Client().GetAllRegexFilters(regex));
        EXPECT_EQ(regex.size(), 1u);
    }
}

TEST_F(Import, ImportersStoreTheFixedLayouts) {
    const std::string key(40, 'B');
    ASSERT_TRUE(Client().ImportHashFromString("0\n" + key + "7F0A0B0C0D\r\n"));
    brenhall::HashBytes bytes{};
    ASSERT_EQ(Client().FindHash(key, bytes), 1);
    EXPECT_EQ(bytes, (brenhall::HashBytes{0x0A, 0x0B, 0x0C, 0x7F}));  // four categories given, three kept
    ASSERT_TRUE(Client().ImportPhrasesFromString(L"0\n4\tword\t-1\t300\t300\n"));
    ASSERT_TRUE(Client().ImportRegexFiltersFromString(L"0\n3\tx+\t2A\n"));
    std::vector<brenhall::PhraseRecord> phrases;
    ASSERT_TRUE(Client().GetAllPhrases(phrases));
    ASSERT_EQ(phrases.size(), 1u);
    EXPECT_EQ(phrases[0].id, 4);
    EXPECT_EQ(phrases[0].wh, -1);
    EXPECT_EQ(phrases[0].wb, 44);
    EXPECT_EQ(phrases[0].category, 44);
    std::vector<brenhall::RegexFilterRecord> regex;
    ASSERT_TRUE(Client().GetAllRegexFilters(regex));
    ASSERT_EQ(regex.size(), 1u);
    EXPECT_EQ(regex[0].categories, (brenhall::CategoryBytes{0x2A, 0, 0}));
    std::string stored;
    ASSERT_TRUE(Client().ExecuteToText("select hex(c) from regex", stored));
    EXPECT_EQ(stored, "2A0000");
    EXPECT_FALSE(Client().ImportHashFromString(""));
    EXPECT_FALSE(Client().ImportPhrasesFromString(L""));
    EXPECT_TRUE(Client().ImportRegexFiltersFromString(L""));
}

TEST_F(Import, FormatErrorsNameTheLine) {
    const std::string key(40, 'C');
    struct Case {
        std::string hash;
        std::wstring phrases;
        std::wstring regex;
        const char* message;
    };
    const Case cases[] = {
        {"0\n" + key.substr(1) + "00", L"0\n", L"0\n",
         "ImportHashFromString file format error (line length): '" /* + line */},
        {"0\n" + key + "00", L"0\n", L"0\n", "file format error (categories)"},
        {"0\n" + key + "0001\n" + key + "0002\n", L"0\n", L"0\n", "sqlite_step error in line: "},
        {"0\n", L"0\n1\ta\tb\t1\t2\t3\n", L"0\n", "StringToPhrasesVector file format error (line length): '"},
        {"0\n", L"0\n", L"0\n1\tx\t01020304\n", "file format error (regex category) line: '"},
        {"0\n", L"0\n", L"0\n1\tx\n", "StringToRegexFilterVector file format error (line length): '"},
    };
    ASSERT_TRUE(Client().SetVersion(5, "db"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        brenhall::ClientImportResults results;
        try {
            Client().ReplaceClientFilters(c.hash, c.phrases, c.regex, 6, results);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_FALSE(results.version);
        EXPECT_EQ(Client().GetVersion("db"), 5);
    }
    // Hexadecimal decoding errors come from the decoder.
    brenhall::ClientImportResults results;
    EXPECT_THROW(Client().ReplaceClientFilters("0\n" + key + "0G01\n", L"0\n", L"0\n", 6, results),
                 brenhall::BhException);
    EXPECT_TRUE(Client().ReplaceClientFilters("0\n" + key + "0001\n", L"0\n", L"0\n", 6, results));
    EXPECT_TRUE(results.hashes && results.phrases && results.regex && results.version);
    EXPECT_EQ(Client().GetVersion("db"), 6);
}

// The rebuild runs in a copy: while it imports, lookups of the live file answer from the
// old tables without waiting (here from the import's own thread, which a lock held for
// the whole import would block for ever); the copy then replaces the file.
TEST_F(Import, RebuildBesideLeavesLookupsTheOldTablesUntilTheSwap) {
    const std::string oldKey = Key("old.example");
    const std::string newKey = Key("new.example");
    brenhall::ClientImportResults first;
    ASSERT_TRUE(Client().ReplaceClientFilters("0\n" + oldKey + "0005\n", L"0\n", L"0\n", 1, first));
    const std::filesystem::path beside = root_->UnixPath(policytest::kDbDir + L"c.db.~new");
    brenhall::HashBytes bytes{};
    std::vector<std::pair<int, int>> seen;  // (old found, new found) before each step
    brenhall::ClientImportResults results;
    ASSERT_TRUE(Client().RebuildBesideAndSwap("0\n" + newKey + "0006\n", L"0\n", L"0\n", 2, results,
                                              [&](brenhall::ClientImportStep) {
                                                  seen.emplace_back(Client().FindHash(oldKey, bytes),
                                                                    Client().FindHash(newKey, bytes));
                                              }))
        << Client().GetLastError();
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>(3, {1, 0})));
    EXPECT_TRUE(results.hashes && results.phrases && results.regex && results.version);
    EXPECT_EQ(Client().FindHash(oldKey, bytes), 0) << "the cache was emptied by the swap";
    EXPECT_EQ(Client().FindHash(newKey, bytes), 1);
    EXPECT_EQ(Client().GetVersion("db"), 2);
    EXPECT_FALSE(std::filesystem::exists(beside));

    // A rebuild that throws leaves the live file as it was, and no copy.
    ASSERT_TRUE(Client().RebuildBesideAndSwap("0\n", L"0\n", L"0\n1\tx\t01\n", 3, results));
    EXPECT_THROW(Client().RebuildBesideAndSwap("0\n" + oldKey + "0001\n" + oldKey + "0002\n", L"0\n", L"0\n",
                                               4, results),
                 std::runtime_error);
    EXPECT_EQ(Client().GetVersion("db"), 3);
    EXPECT_EQ(Client().FindHash(newKey, bytes), 0);
    EXPECT_FALSE(std::filesystem::exists(beside));
}

}  // namespace
