// Opening the store: missing and outdated client databases, failures, and the lists
// read from the system database.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <brenhall/Exceptions.h>

#include "store/ContentFilterStore.h"
#include "StoreTestSupport.h"

namespace {

using brenhall::ContentFilterStore;
using storetest::DbBuilder;
using storetest::TempDir;

void WriteSystem(const TempDir& dir, bool withPhrase = true) {
    DbBuilder b(dir.WinPath("s.db"));
    if (withPhrase) b.Phrase(1, L"word", 10, 10, 5);
    b.Text("bhhosts", "a.example;;b.example;")
        .Text("webbrowsers", "chrome.exe;firefox.exe")
        .Version("db", 17);
    b.Write();
}

// What Open throws when the data cannot be loaded; a file error, or none, fails the test.
struct LoadError {
    std::string text;
    std::int32_t code = -1;
};
LoadError OpenFailure(ContentFilterStore& store) {
    try {
        store.Open();
        ADD_FAILURE() << "no exception";
    } catch (const brenhall::BhFileException&) {
        ADD_FAILURE() << "wrong exception";
    } catch (const brenhall::BhException& e) {
        return {e.GetMessageText(), e.GetCode()};
    }
    return {};
}

TEST(StoreOpen, MissingClientDatabaseIsCreated) {
    TempDir dir;
    WriteSystem(dir);
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());
    EXPECT_TRUE(store.IsLoaded());
    EXPECT_TRUE(storetest::fs::exists(dir.Path() / "c.db"));
    EXPECT_EQ(store.GetClientDbVersion(), 0);
    EXPECT_EQ(store.GetClientDb().GetVersion("scheme"), 3);
    EXPECT_EQ(store.GetSystemDbVersion(), 17);
    EXPECT_EQ(store.GetBhHosts(), (std::vector<std::string>{"a.example", "", "b.example"}));
    EXPECT_EQ(store.GetWebBrowsers(), (std::vector<std::wstring>{L"chrome.exe", L"firefox.exe"}));
}

TEST(StoreOpen, OutdatedClientDatabaseIsRecreatedEmpty) {
    TempDir dir;
    WriteSystem(dir);
    DbBuilder(dir.WinPath("c.db")).Url("old.example", {9}).Version("scheme", 2).Version("db", 55).Write();
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());
    EXPECT_EQ(store.GetClientDbVersion(), 0);
    EXPECT_EQ(store.GetClientDb().GetVersion("scheme"), 3);
    brenhall::HashBytes b{};
    EXPECT_EQ(store.GetClientDb().FindHash(brenhall::UrlKeyHash("old.example"), b), 0);
}

TEST(StoreOpen, MissingSystemDatabaseThrowsWithItsPath) {
    TempDir dir;
    ContentFilterStore store(dir.WinPath());
    try {
        store.Open();
        FAIL() << "no exception";
    } catch (const brenhall::BhFileException& e) {
        EXPECT_EQ(e.GetPath(), dir.WinPath("s.db"));
        EXPECT_NE(e.GetCode(), 0);
    }
    EXPECT_FALSE(store.IsLoaded());
}

TEST(StoreOpen, UnreadableClientFileThrows) {
    TempDir dir;
    WriteSystem(dir);
    storetest::fs::create_directories(dir.Path() / "c.db");  // exists, cannot be opened as a file
    ContentFilterStore store(dir.WinPath());
    EXPECT_THROW(store.Open(), brenhall::BhFileException);
}

// A system database without any phrase is refused even when everything else loads (client
// phrases included); one whose only phrase is skipped still loads.
TEST(StoreOpen, SystemDatabaseWithoutPhrasesFailsToLoad) {
    TempDir dir;
    WriteSystem(dir, false);
    DbBuilder(dir.WinPath("c.db"))
        .Url("blocked.example", {5})
        .Phrase(1, L"client", 10, 10, 5)
        .Version("scheme", 3)
        .Write();
    ContentFilterStore store(dir.WinPath());
    std::vector<std::string> errors;
    store.SetLogSink([&](bool error, const std::string& line) {
        if (error) errors.push_back(line);
    });
    const LoadError error = OpenFailure(store);
    EXPECT_EQ(error.text, "LoadMemoryData error");
    EXPECT_EQ(error.code, 0);
    EXPECT_FALSE(store.IsLoaded());
    const std::string why = store.GetLastLoadError();
    EXPECT_NE(why.find("s.db: phrases: none"), std::string::npos) << why;
    EXPECT_NE(why.find("refused"), std::string::npos) << why;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(why), std::string::npos) << errors[0];

    TempDir skipped;
    DbBuilder(skipped.WinPath("s.db")).Phrase(1, L"zero", 0, 0, 5).Write();
    ContentFilterStore loads(skipped.WinPath());
    EXPECT_TRUE(loads.Open());
    EXPECT_TRUE(loads.IsLoaded());
}

// Unusual system rows are skipped or give way; the other phrases load and count.
TEST(StoreOpen, UnusualSystemPhrasesDoNotStopTheLoad) {
    struct Case {
        const char* name;
        std::wstring text;
        int wh, wb;
        bool logged;  // skipped or repeated; a marker's text is a phrase like any other
    };
    const Case cases[] = {
        {"marker text", L"charset=", 10, 10, false}, {"script marker", L"<script", 10, 10, false},
        {"duplicate", L"word", 20, 20, true},        {"star", L"*", 10, 10, true},
        {"two stars", L"**", 10, 10, true},          {"zero weights", L"zero", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        DbBuilder(dir.WinPath("s.db")).Phrase(1, L"word", 10, 10, 5).Phrase(2, c.text, c.wh, c.wb, 5).Write();
        ContentFilterStore store(dir.WinPath());
        std::vector<std::string> warnings;
        store.SetLogSink([&](bool error, const std::string& line) {
            if (!error) warnings.push_back(line);
        });
        ASSERT_NO_THROW(store.Open());
        EXPECT_TRUE(store.IsLoaded());
        ASSERT_EQ(warnings.size(), c.logged ? 1u : 0u) << "a skipped or repeated row is logged";
        if (c.logged) {
            EXPECT_NE(warnings[0].find("s.db: 1 phrase rows"), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("ids 2"), std::string::npos) << warnings[0];
        }
        const std::string page = "a word here";
        EXPECT_EQ(store.AnalyzeBody(page.data(), page.size(), "", storetest::States({5})).weight, 10);
    }
}

// A load that fails throws the fixed text alone (it reaches the critical-error page); which
// file and which table, and why, go to an error line of its own.
TEST(StoreOpen, FailedLoadLogsTheFileAndTheCause) {
    TempDir dir;
    WriteSystem(dir);
    {
        ContentFilterStore store(dir.WinPath());
        ASSERT_TRUE(store.Open());
        ASSERT_TRUE(store.GetSystemDb().Execute("drop table regex"));
    }
    ContentFilterStore store(dir.WinPath());
    std::vector<std::string> errors;
    store.SetLogSink([&](bool error, const std::string& line) {
        if (error) errors.push_back(line);
    });
    const LoadError error = OpenFailure(store);
    EXPECT_EQ(error.text, "LoadMemoryData error");
    EXPECT_EQ(error.code, 0);
    EXPECT_FALSE(store.IsLoaded());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("s.db: regex filters: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("no such table"), std::string::npos) << errors[0];
}

TEST(StoreOpen, WrongKeyDoesNotLoad) {
    TempDir dir;
    WriteSystem(dir);
    ContentFilterStore store(dir.WinPath(), "another");
    EXPECT_THROW(store.Open(), brenhall::BhException);
    EXPECT_FALSE(store.IsLoaded());
}

TEST(StoreOpen, FailedReloadKeepsThePreviousPhrases) {
    TempDir dir;
    WriteSystem(dir);
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());
    const auto before = store.GetSnapshot()->phrases;
    ASSERT_TRUE(store.GetClientDb().Execute("drop table p"));
    EXPECT_FALSE(store.LoadMemoryData());
    EXPECT_EQ(store.GetSnapshot()->phrases, before);
    EXPECT_TRUE(store.IsLoaded()) << "a failed reload leaves the store loaded";
    const std::string page = "a word here";
    EXPECT_EQ(store.AnalyzeBody(page.data(), page.size(), "", storetest::States({5})).weight, 10);
}

// The changeset that the statements make on a plain database with the content-filter
// schema and the seed, as the update service records one.
std::string RecordChangeset(const std::string& seed, const std::string& statements) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, brenhall::DbSchemaText().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, seed.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_session* session = nullptr;
    EXPECT_EQ(sqlite3session_create(db, "main", &session), SQLITE_OK);
    EXPECT_EQ(sqlite3session_attach(session, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    int size = 0;
    void* bytes = nullptr;
    EXPECT_EQ(sqlite3session_changeset(session, &size, &bytes), SQLITE_OK);
    std::string changeset(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    sqlite3session_delete(session);
    sqlite3_close(db);
    return changeset;
}

// Block pages read their templates from the published tables: a block makes no query (the
// system database's generation, which every use of its connection advances, stays), and a
// changeset or reload that changes a template is seen by the next block.
TEST(StoreOpen, BlockTemplatesAreKeptWithTheTablesAndFollowEachLoad) {
    TempDir dir;
    DbBuilder(dir.WinPath("s.db")).Phrase(1, L"word", 10, 10, 5).Text("template_deny", "<p>old</p>").Write();
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());
    EXPECT_EQ(store.GetBlockTemplate("template_deny"), "<p>old</p>");
    EXPECT_EQ(store.GetBlockTemplate("template_denystation"), "");

    const std::uint64_t generation = store.GetSystemDb().GetGeneration();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(store.GetBlockTemplate("template_deny"), "<p>old</p>");
    EXPECT_EQ(store.GetSystemDb().GetGeneration(), generation);

    const std::string changeset = RecordChangeset(
        "insert into txt(name, value) values('template_deny', '<p>old</p>');",
        "update txt set value = '<p>changed</p>' where name = 'template_deny';"
        "insert into txt(name, value) values('template_denystation', '<p>station</p>');");
    ASSERT_TRUE(store.GetSystemDb().ApplyChangeset(changeset));
    ASSERT_TRUE(store.LoadMemoryData());
    EXPECT_EQ(store.GetBlockTemplate("template_deny"), "<p>changed</p>");
    EXPECT_EQ(store.GetBlockTemplate("template_denystation"), "<p>station</p>");

    ASSERT_TRUE(store.GetSystemDb().Execute("delete from txt where name = 'template_deny'"));
    ASSERT_TRUE(store.LoadMemoryData());
    EXPECT_EQ(store.GetBlockTemplate("template_deny"), "");
    EXPECT_EQ(store.GetBlockTemplate("template_denystation"), "<p>station</p>");
}

// The history-log exclusions are kept the same way: asked at every block, read at each load.
TEST(StoreOpen, HistoryLogExclusionsAreKeptWithTheTables) {
    TempDir dir;
    DbBuilder(dir.WinPath("s.db")).Phrase(1, L"word", 10, 10, 5).Text("historylogexclusions", "ads.\nexample.org").Write();
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());
    const std::uint64_t generation = store.GetSystemDb().GetGeneration();
    EXPECT_TRUE(store.IsInHistoryLogExclusions("http://www.example.org/x"));
    EXPECT_FALSE(store.IsInHistoryLogExclusions("http://blocked.example/"));
    EXPECT_EQ(store.GetSystemDb().GetGeneration(), generation);

    ASSERT_TRUE(store.GetSystemDb().Execute("update txt set value = 'blocked.' where name = 'historylogexclusions'"));
    EXPECT_TRUE(store.IsInHistoryLogExclusions("http://www.example.org/x")) << "until the next load";
    ASSERT_TRUE(store.LoadMemoryData());
    EXPECT_FALSE(store.IsInHistoryLogExclusions("http://www.example.org/x"));
    EXPECT_TRUE(store.IsInHistoryLogExclusions("http://blocked.example/"));
}

}  // namespace
