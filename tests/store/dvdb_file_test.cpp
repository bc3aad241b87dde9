// The database file: cache behaviour, stored byte encodings (written by the system
// sqlite3 tool as an independent writer), versions, texts and the error state.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>

#include "store/ContentFilterStore.h"
#include "store/DvDbFile.h"
#include "StoreTestSupport.h"

namespace {

using brenhall::DvDbFile;
using brenhall::HashBytes;
using brenhall::HashCache;
using storetest::TempDir;

// ---------------------------------------------------------------------------------------------
// HashCache

struct PruneCase {
    const char* name;
    std::int32_t limit;
    std::vector<std::pair<int, int>> groups;  // {entries, hits each}
    std::size_t sizeAfterNewEntry;
};

TEST(HashCache, PruneThresholds) {
    const PruneCase cases[] = {
        {"all equal: everything goes", 3000, {{3000, 0}}, 1},
        {"599 at 0 and the rest at 1: threshold 1, everything goes", 3000, {{599, 0}, {2401, 1}}, 1},
        {"600 at 0: only those go", 3000, {{600, 0}, {2400, 5}}, 2401},
        {"ties with the threshold all go", 3000, {{100, 0}, {1000, 2}, {1900, 3}}, 1901},
        {"small limit", 10, {{2, 0}, {8, 4}}, 9},
        {"limit below five still prunes the least used", 1, {{1, 0}}, 1},
    };
    for (const auto& c : cases) {
        HashCache cache(c.limit);
        int n = 0;
        for (const auto& [entries, hits] : c.groups) {
            for (int i = 0; i < entries; ++i, ++n) {
                const std::string key = "K" + std::to_string(n);
                cache.Store(key, {1, 2, 3, 4}, true);
                HashBytes b{};
                bool found = false;
                for (int h = 0; h < hits; ++h) ASSERT_TRUE(cache.Lookup(key, b, found));
            }
        }
        ASSERT_EQ(cache.Size(), static_cast<std::size_t>(n)) << c.name;
        cache.Store("new", {0, 0, 0, 0}, false);
        EXPECT_EQ(cache.Size(), c.sizeAfterNewEntry) << c.name;
        EXPECT_EQ(cache.GetHits("new"), 0) << c.name;
    }
}

TEST(HashCache, LimitZeroSwitchesItOff) {
    HashCache cache(0);
    cache.Store("k", {1, 0, 0, 0}, true);
    HashBytes b{};
    bool found = false;
    EXPECT_FALSE(cache.Lookup("k", b, found));
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(HashCache, HitCountSaturates) {
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {0, 1}, {INT_MAX - 1, INT_MAX}, {INT_MAX, INT_MAX}, {-5, -4}};
    for (auto [before, after] : cases) {
        std::atomic<std::int32_t> counter{before};
        brenhall::IncrementSaturating(counter);
        EXPECT_EQ(counter.load(), after) << before;
    }
}

// ---------------------------------------------------------------------------------------------
// DvDbFile over an unencrypted file written by the system sqlite3 tool

class DvDbFileRows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storetest::HaveSystemSqlite()) GTEST_SKIP() << "system sqlite3 tool missing";
        file_ = dir_.Path() / "plain.db";
        DvDbFile create(storetest::ToWinPath(file_), "");
        ASSERT_TRUE(create.Create()) << create.GetLastError();
        Sql("insert into u values('ONE', CAST(X'05' AS TEXT), -1);"
            "insert into u values('THREE', CAST(X'050C07' AS TEXT), 127);"
            "insert into u values('ZERO', CAST(X'0500' AS TEXT), -128);"
            "insert into u values('FOUR', CAST(X'01020304' AS TEXT), 300);"
            "insert into p values(1, 'alpha', 200, -1, CAST(X'09' AS TEXT));"
            "insert into p values(2, 'b\xC3\xA9ta', 100, 0, CAST(X'FF' AS TEXT));"
            "insert into p values(3, 'gamma', 1, 1, CAST(X'07' AS TEXT));"
            "insert into regex values(1, 'ab+c', CAST(X'050000' AS TEXT));"
            "insert into regex values(2, '\xC5\xBE' || 'x', CAST(X'010203' AS TEXT));"
            "insert into ct values(1, '.exe', CAST(X'0500' AS TEXT));"
            "insert into ct values(2, 'application/zip', CAST(X'0506' AS TEXT));"
            "insert into ct values(3, '', CAST(X'07' AS TEXT));"
            "insert into ct values(4, '.zip', 'AB');"
            "insert into txt values('bhhosts', 'a.example;;b.example');"
            "insert into txt values('nullvalue', NULL);");
        db_ = std::make_unique<DvDbFile>(storetest::ToWinPath(file_), "");
        ASSERT_TRUE(db_->Open(brenhall::kDbOpenReadWrite));
    }

    void Sql(const std::string& sql) {
        std::string out;
        ASSERT_EQ(storetest::RunCommand("sqlite3 '" + file_.string() + "' \"" + sql + "\"", &out), 0) << out;
    }

    TempDir dir_;
    storetest::fs::path file_;
    std::unique_ptr<DvDbFile> db_;
};

TEST_F(DvDbFileRows, FindHashDecodesCategoryAndFlagBytes) {
    struct Case {
        const char* key;
        std::int32_t result;
        HashBytes bytes;
    };
    const Case cases[] = {
        {"ONE", 1, {5, 0, 0, 0xFF}},        {"THREE", 1, {5, 12, 7, 127}}, {"ZERO", 1, {5, 0, 0, 0x80}},
        {"FOUR", 1, {1, 2, 3, 300 & 0xFF}}, {"MISSING", 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        HashBytes b{0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(db_->FindHash(c.key, b), c.result) << c.key;
        EXPECT_EQ(b, c.bytes) << c.key;
    }
    // From the cache, a negative answer leaves the output alone.
    HashBytes untouched{0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(db_->FindHash("MISSING", untouched), 0);
    EXPECT_EQ(untouched, (HashBytes{0xAA, 0xAA, 0xAA, 0xAA}));
}

TEST_F(DvDbFileRows, NegativeAnswersAreCachedAndCounted) {
    HashBytes b{};
    EXPECT_EQ(db_->FindHash("LATER", b), 0);
    EXPECT_EQ(db_->GetCache().GetHits("LATER"), 0);
    Sql("insert into u values('LATER', CAST(X'09' AS TEXT), 0);");
    EXPECT_EQ(db_->FindHash("LATER", b), 0) << "answered from the cache, not the table";
    EXPECT_EQ(db_->GetCache().GetHits("LATER"), 1);
    db_->ClearCache();
    EXPECT_EQ(db_->FindHash("LATER", b), 1);
    EXPECT_EQ(b[0], 9);
}

TEST_F(DvDbFileRows, CloseForgetsTheCacheAndReopenPreparesAfresh) {
    HashBytes b{};
    EXPECT_EQ(db_->FindHash("ONE", b), 1);
    db_->Close();
    EXPECT_EQ(db_->GetCache().Size(), 0u);
    EXPECT_EQ(db_->FindHash("ONE", b), -1);
    ASSERT_TRUE(db_->Open(brenhall::kDbOpenReadWrite));
    EXPECT_EQ(db_->FindHash("ONE", b), 1);
}

TEST_F(DvDbFileRows, PhraseReaderKeepsSignedLowBytes) {
    std::vector<brenhall::PhraseRecord> rows;
    ASSERT_TRUE(db_->GetAllPhrases(rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].phrase, L"alpha");
    EXPECT_EQ(rows[0].wh, -56);
    EXPECT_EQ(rows[0].wb, -1);
    EXPECT_EQ(rows[0].category, 9);
    EXPECT_EQ(rows[1].phrase, L"b\u00e9ta");
    EXPECT_EQ(rows[1].category, 0xFF);

    std::vector<brenhall::PhraseRecord> some;
    ASSERT_TRUE(db_->GetPhrasesByIds(some, "3,1"));
    EXPECT_EQ(some.size(), 2u);
    std::vector<brenhall::PhraseRecord> untouched{{9, L"x", 1, 1, 1}};
    EXPECT_FALSE(db_->GetPhrasesByIds(untouched, ""));
    EXPECT_EQ(untouched.size(), 1u);
}

TEST_F(DvDbFileRows, RegexAndContentTypeReaders) {
    std::vector<brenhall::RegexFilterRecord> filters;
    ASSERT_TRUE(db_->GetAllRegexFilters(filters));
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].categories, (brenhall::CategoryBytes{5, 0, 0}));
    EXPECT_EQ(filters[1].expression, L"\u017ex");
    EXPECT_EQ(filters[1].expressionUtf8, "\xC5\xBEx");

    brenhall::ContentTypeRules rules;
    ASSERT_TRUE(db_->GetContentTypes(rules));
    ASSERT_EQ(rules.extensionRules.size(), 2u);
    EXPECT_EQ(rules.extensionRules[0].typeId, ".exe");
    EXPECT_EQ(rules.extensionRules[0].categories, (brenhall::CategoryBytes{5, 0, 0}));
    ASSERT_EQ(rules.typeRules.size(), 1u) << "the empty type is dropped";
    EXPECT_EQ(rules.typeRules[0].typeId, "application/zip");
    EXPECT_EQ(rules.categories, (std::vector<std::uint8_t>{5, 6, 'A', 'B'}));
}

TEST_F(DvDbFileRows, TextsAndVersions) {
    std::string v = "untouched";
    EXPECT_TRUE(db_->GetTxtValue("missing", v));
    EXPECT_EQ(v, "untouched");
    EXPECT_EQ(db_->GetTxtValueOr("missing", "default"), "");
    EXPECT_EQ(db_->GetTxtValueOr("bhhosts", ""), "a.example;;b.example");
    EXPECT_EQ(db_->GetTxtValueOr("nullvalue", "default"), "");
    EXPECT_EQ(db_->GetVersion("scheme"), 3);
    EXPECT_EQ(db_->GetVersion("db"), 0);
    EXPECT_EQ(db_->GetVersion("nothing"), -1);
    EXPECT_TRUE(db_->SetVersion(42, "db"));
    EXPECT_EQ(db_->GetVersion("db"), 42);
    EXPECT_TRUE(db_->SetVersion(7, "it's"));
    EXPECT_EQ(db_->GetVersion("it's"), 7) << "names are bound, never spliced into the statement";
    std::string text;
    EXPECT_TRUE(db_->ExecuteToText("select name, ver from v where name = 'db'", text));
    EXPECT_EQ(text, "db 42");
}

TEST_F(DvDbFileRows, CreateReplacesTheFileWithAnEmptySchema) {
    db_->Close();
    DvDbFile again(storetest::ToWinPath(file_), "");
    ASSERT_TRUE(again.Create());
    again.Close();
    std::string out;
    ASSERT_EQ(
        storetest::RunCommand("sqlite3 '" + file_.string() +
                                  "' \"select group_concat(name) from (select name from sqlite_master "
                                  "where type='table' order by name); select count(*) from u; "
                                  "select count(*) from p; select name || '=' || ver from v order by name;\"",
                              &out),
        0)
        << out;
    EXPECT_EQ(out, "ct,p,regex,txt,u,v\n0\n0\ndb=0\nscheme=3\n");
}

// ---------------------------------------------------------------------------------------------
// Failure paths

TEST(DvDbFileErrors, EveryOperationOnAClosedFileFailsCleanly) {
    TempDir dir;
    DvDbFile db(dir.WinPath("absent.db"), "");
    HashBytes b{};
    std::vector<brenhall::PhraseRecord> phrases;
    std::vector<brenhall::RegexFilterRecord> filters;
    brenhall::ContentTypeRules rules;
    std::string text;
    EXPECT_EQ(db.FindHash("X", b), -1);
    EXPECT_FALSE(db.Execute("select 1"));
    EXPECT_FALSE(db.ExecuteToText("select 1", text));
    EXPECT_FALSE(db.GetAllPhrases(phrases));
    EXPECT_FALSE(db.GetAllRegexFilters(filters));
    EXPECT_FALSE(db.GetContentTypes(rules));
    EXPECT_FALSE(db.GetTxtValue("a", text));
    EXPECT_EQ(db.GetTxtValueOr("a", "default"), "default");
    EXPECT_EQ(db.GetVersion("db"), -1);
    EXPECT_FALSE(db.SetVersion(1, "db"));
    EXPECT_NE(db.GetLastErrorCode(), 0);
    EXPECT_FALSE(db.GetLastError().empty());
}

TEST(DvDbFileErrors, FailedOpenRecordsTheErrorAndStaysClosed) {
    TempDir dir;
    const struct {
        const char* name;
        std::wstring path;
        std::int32_t flags;
    } cases[] = {
        {"missing file without create", dir.WinPath("missing.db"), brenhall::kDbOpenReadWrite},
        {"missing folder", dir.WinPath("no\\such\\dir\\x.db"), brenhall::kDbOpenReadWriteCreate},
    };
    for (const auto& c : cases) {
        DvDbFile db(c.path);
        EXPECT_FALSE(db.Open(c.flags)) << c.name;
        EXPECT_FALSE(db.IsOpen()) << c.name;
        EXPECT_NE(db.GetLastErrorCode(), 0) << c.name;
        EXPECT_FALSE(db.GetLastError().empty()) << c.name;
        HashBytes b{};
        EXPECT_EQ(db.FindHash("X", b), -1) << c.name;
    }
}

TEST(DvDbFileErrors, OpenOnAnOpenFileKeepsTheConnection) {
    TempDir dir;
    DvDbFile db(dir.WinPath("x.db"));
    ASSERT_TRUE(db.Create());
    ASSERT_TRUE(db.Execute("insert into txt values('k','v')"));
    EXPECT_TRUE(db.Open(brenhall::kDbOpenReadWrite));
    EXPECT_EQ(db.GetTxtValueOr("k", ""), "v");
}

TEST(DvDbFileErrors, FailedStatementKeepsItsMessage) {
    TempDir dir;
    DvDbFile db(dir.WinPath("x.db"));
    ASSERT_TRUE(db.Create());
    EXPECT_FALSE(db.Execute("select * from nosuchtable"));
    EXPECT_EQ(db.GetLastErrorCode(), 1);
    EXPECT_NE(db.GetLastError().find("nosuchtable"), std::string::npos);
    EXPECT_TRUE(db.Execute("select 1"));
    EXPECT_EQ(db.GetLastErrorCode(), 1) << "success does not clear the last error";
}

// Lookups run on connections of their own; they must still see what the main connection
// wrote, its open transaction included, and fail with the main connection's error.
TEST(DvDbFileErrors, LookupsFollowTheMainConnection) {
    TempDir dir;
    DvDbFile db(dir.WinPath("x.db"));
    ASSERT_TRUE(db.Create()) << db.GetLastError();
    const struct {
        const char* sql;
        const char* key;
        std::int32_t result;
        std::uint8_t category;
        std::int32_t errorCode;
    } steps[] = {
        {"insert into u values('A', CAST(X'04' AS TEXT), 0)", "A", 1, 4, 0},
        {"BEGIN; insert into u values('B', CAST(X'05' AS TEXT), 0)", "B", 1, 5, 0},
        {"ROLLBACK", "B", 0, 0, 0},
        {"drop table u", "A", -1, 0, 1},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(db.Execute(s.sql)) << s.sql << ": " << db.GetLastError();
        db.ClearCache();
        HashBytes b{};
        EXPECT_EQ(db.FindHash(s.key, b), s.result) << s.sql;
        EXPECT_EQ(b[0], s.category) << s.sql;
        if (s.errorCode != 0) {
            EXPECT_EQ(db.GetLastErrorCode(), s.errorCode) << s.sql;
            EXPECT_NE(db.GetLastError().find("no such table: u"), std::string::npos) << db.GetLastError();
        }
    }
}

// Once no lookup runs, no lookup connection holds the file: another connection writes at
// once (it would get "database is locked" otherwise) and the next lookup sees its rows.
TEST(DvDbFileErrors, IdleLookupsLeaveTheFileToOtherWriters) {
    TempDir dir;
    DvDbFile db(dir.WinPath("x.db"));
    ASSERT_TRUE(db.Create()) << db.GetLastError();
    DvDbFile other(dir.WinPath("x.db"));
    ASSERT_TRUE(other.Open(brenhall::kDbOpenReadWrite)) << other.GetLastError();
    const std::string keys[] = {"K1", "K2", "K3"};
    for (const auto& key : keys) {
        HashBytes b{};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(db.FindHash(key + std::to_string(i), b), 0);
        ASSERT_TRUE(other.Execute("insert into u values('" + key + "', CAST(X'06' AS TEXT), 0)"))
            << key << ": " << other.GetLastError();
        EXPECT_EQ(db.FindHash(key, b), 1) << key;
        EXPECT_EQ(b[0], 6) << key;
    }
}

// ---------------------------------------------------------------------------------------------
// Hash import against its line-by-line reading

// What an import left: the rows (by key), the exception's kind and text, the file's error.
struct ImportOutcome {
    std::string rows;
    std::string thrown;
    std::string lastError;
    std::int32_t lastCode = 0;

    bool operator==(const ImportOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ImportOutcome& o) {
    return out << "rows [" << o.rows << "] thrown [" << o.thrown << "] error [" << o.lastError << "] code "
               << o.lastCode;
}

template <class Run>
ImportOutcome Outcome(DvDbFile& db, Run&& run) {
    ImportOutcome o;
    try {
        if (!run()) o.thrown = "false";
    } catch (const brenhall::BhException& e) {
        o.thrown = std::string("BhException: ") + e.GetMessageText();
    } catch (const std::runtime_error& e) {
        o.thrown = std::string("runtime_error: ") + e.what();
    }
    EXPECT_TRUE(db.ExecuteToText("select h || ':' || hex(c) || ':' || f from u order by h", o.rows));
    o.lastError = db.GetLastError();
    o.lastCode = db.GetLastErrorCode();
    return o;
}

TEST(DvDbFileHashImport, AgreesWithLineByLine) {
    std::vector<std::string> keys;
    for (int i = 0; i < 120; ++i) keys.push_back(brenhall::UrlKeyHash("k" + std::to_string(i) + ".example"));
    const std::string a = keys[0], b = keys[1], c = keys[2], d = keys[3], stored = keys[4];
    std::string many = "0\n";
    for (std::size_t i = 10; i < keys.size(); ++i) many += keys[i] + (i % 3 ? "0005\n" : "FF0A0B0C\r\n");
    std::string lower = a;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"distinct keys in no order, some lines ending CR LF", many},
        {"header only", "0\n"},
        {"no final line feed", "0\n" + b + "0001\n" + a + "0002"},
        {"the second of two repeated keys fails first in the text", "0\n" + a + "0001\n" + b + "0002\n" + b +
                                                                          "0003\n" + a + "0004\n"},
        {"a key stored before", "0\n" + c + "0001\n" + stored + "0002\n" + a + "0003\n"},
        {"a repeated key before a short line", "0\n" + d + "0001\n" + d + "0002\n" + "0000\n" + a + "0003\n"},
        {"a short line before a repeated key", "0\n" + d + "0001\n" + "0000\n" + c + "0002\n" + c + "0003\n"},
        {"an empty line", "0\n" + b + "0001\n\n" + a + "0002\n"},
        {"no categories", "0\n" + c + "0001\n" + a + "00\n"},
        {"a bad flag digit", "0\n" + c + "0001\n" + b + "0G01\n" + a + "0001\n"},
        {"odd category digits", "0\n" + c + "0001\n" + b + "00012\n"},
        {"lower and upper case are two keys", "0\n" + a + "0001\n" + lower + "0002\n"},
        {"a repeated key after many rows", many + keys[70] + "0009\n" + a + "0001\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        TempDir dir;
        DvDbFile whole(dir.WinPath("whole.db"), ""), byLine(dir.WinPath("lines.db"), "");
        ASSERT_TRUE(whole.Create() && byLine.Create());
        for (DvDbFile* db : {&whole, &byLine}) {
            ASSERT_TRUE(db->Execute("PRAGMA synchronous=OFF"));
            ASSERT_TRUE(db->Execute("insert into u values('" + stored + "', CAST(X'07' AS TEXT), 0)"));
        }
        const ImportOutcome got = Outcome(whole, [&] { return whole.ImportHashFromString(t.text); });
        // Each line on its own, as its own import, until one fails.
        std::vector<std::string> lines;
        brenhall::SplitLines(t.text, lines);
        const ImportOutcome expected = Outcome(byLine, [&] {
            for (std::size_t n = 1; n < lines.size(); ++n) {
                if (!byLine.ImportHashFromString("0\n" + lines[n] + "\n")) return false;
            }
            return true;
        });
        EXPECT_EQ(got, expected);
        // The file as any SQLite reader sees it: table and index agree.
        if (storetest::HaveSystemSqlite()) {
            std::string check;
            whole.Close();
            EXPECT_EQ(storetest::RunCommand("sqlite3 '" + (dir.Path() / "whole.db").string() +
                                                "' 'pragma integrity_check'",
                                            &check),
                      0);
            EXPECT_EQ(check, "ok\n");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Encryption

TEST(DvDbFileCodec, FileIsEncryptedAndNeedsItsKey) {
    TempDir dir;
    const std::string marker = "marker-text-that-must-not-appear-in-the-file";
    {
        DvDbFile db(dir.WinPath("enc.db"));
        ASSERT_TRUE(db.Create()) << db.GetLastError();
        ASSERT_TRUE(db.Execute("insert into txt values('m','" + marker + "')"));
    }
    const std::string bytes = storetest::ReadBytes(dir.Path() / "enc.db");
    ASSERT_GE(bytes.size(), 1024u);
    EXPECT_NE(bytes.compare(0, 15, "SQLite format 3"), 0);
    EXPECT_EQ(bytes.find(marker), std::string::npos);
    EXPECT_EQ(bytes.size() % 1024, 0u) << "pages of the older codec layout";

    DvDbFile good(dir.WinPath("enc.db"));
    ASSERT_TRUE(good.Open(brenhall::kDbOpenReadWrite));
    EXPECT_EQ(good.GetTxtValueOr("m", "?"), marker);

    const struct {
        const char* name;
        std::string key;
    } wrong[] = {{"wrong key", "wrong-key"}, {"no key", ""}};
    for (const auto& w : wrong) {
        DvDbFile db(dir.WinPath("enc.db"), w.key);
        db.Open(brenhall::kDbOpenReadWrite);
        EXPECT_EQ(db.GetVersion("scheme"), -1) << w.name;
        EXPECT_EQ(db.GetLastErrorCode(), 26) << w.name << ": " << db.GetLastError();
        EXPECT_EQ(db.GetTxtValueOr("m", "default"), "default") << w.name;
        HashBytes b{};
        EXPECT_EQ(db.FindHash("X", b), -1) << w.name;
        EXPECT_EQ(db.GetLastErrorCode(), 26) << w.name << ": " << db.GetLastError();
    }
}

TEST(DvDbFileCodec, KeyIsTheBuildSetting) {
    EXPECT_EQ(brenhall::DbCodecKey().size(), 9u);
}

}  // namespace
