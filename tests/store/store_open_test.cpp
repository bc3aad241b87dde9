// Opening the store: missing and outdated client databases, failures, and the lists
// read from the system database.
#include <gtest/gtest.h>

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

TEST(StoreOpen, SystemDatabaseWithoutPhrasesFailsToLoad) {
    TempDir dir;
    WriteSystem(dir, false);
    ContentFilterStore store(dir.WinPath());
    try {
        store.Open();
        FAIL() << "no exception";
    } catch (const brenhall::BhFileException&) {
        FAIL() << "wrong exception";
    } catch (const brenhall::BhException& e) {
        EXPECT_EQ(e.GetMessageText(), "LoadMemoryData error");
        EXPECT_EQ(e.GetCode(), 0);
    }
    EXPECT_FALSE(store.IsLoaded());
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

}  // namespace
