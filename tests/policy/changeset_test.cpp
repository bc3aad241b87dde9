// Database updates of "s.db" with changesets recorded in the test through SQLite's
// session extension.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <brenhall/DvTxtFile.h>

#include "policy/ApiCollections.h"
#include "PolicyTestSupport.h"

namespace {

// A plain in-memory database with the content-filter schema, seeded like "s.db" at the
// start of each case; Record turns statements into the changeset they make.
class ChangesetMaker {
public:
    explicit ChangesetMaker(const std::string& seed) {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        Exec(brenhall::DbSchemaText());
        Exec(seed);
    }
    ~ChangesetMaker() { sqlite3_close(db_); }
    ChangesetMaker(const ChangesetMaker&) = delete;
    ChangesetMaker& operator=(const ChangesetMaker&) = delete;

    std::string Record(const std::string& sql) {
        sqlite3_session* session = nullptr;
        EXPECT_EQ(sqlite3session_create(db_, "main", &session), SQLITE_OK);
        EXPECT_EQ(sqlite3session_attach(session, nullptr), SQLITE_OK);
        Exec(sql);
        int size = 0;
        void* bytes = nullptr;
        EXPECT_EQ(sqlite3session_changeset(session, &size, &bytes), SQLITE_OK);
        std::string changeset(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
        sqlite3_free(bytes);
        sqlite3session_delete(session);
        return changeset;
    }

private:
    void Exec(const std::string& sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
    }
    sqlite3* db_ = nullptr;
};

const char kSeed7[] =
    "insert or replace into v(name, ver) values('db', 7);"
    "insert into txt(name, value) values('greeting', 'hello');";

dwpb::BhDbUpdate Update(std::int64_t from, const std::string& changeset, const std::string& sql = "") {
    dwpb::BhDbUpdate u;
    u.set_from_version(from);
    u.set_changeset(changeset);
    u.set_sql_before(sql);
    return u;
}

class Updates : public policytest::PolicyMachine {
protected:
    void SetUp() override {
        PolicyMachine::SetUp();
        OpenStore();
        ASSERT_TRUE(System().Execute(kSeed7));
    }
    brenhall::DvDbFile& System() { return store_->GetSystemDb(); }
    // Empty for a missing row.
    std::string Text(const std::string& name) { return System().GetTxtValueOr(name, "?"); }
    void WriteUpdates(std::int64_t version, std::initializer_list<dwpb::BhDbUpdate> updates) {
        dwpb::BhDbUpdatesCollection c;
        for (const auto& u : updates) *c.add_items() = u;
        Write(1, c, version);
    }
    std::int64_t UpdatesFileVersion() {
        brenhall::DvTxtFile file(policytest::CollectionPath(1));
        return file.GetVersion();
    }
};

TEST_F(Updates, VersionDecisions) {
    ChangesetMaker maker(kSeed7);
    const std::string to8 = maker.Record(
        "update v set ver = 8 where name = 'db'; insert into txt(name, value) values('a', 'from 7');");
    const std::string to9 = maker.Record(
        "update v set ver = 9 where name = 'db'; insert into txt(name, value) values('b', 'from 8');");
    struct Case {
        const char* name;
        std::int32_t dbVersion;
        std::int64_t fileVersion;  // 0: no file
        bool result;
        std::int32_t dbAfter;
        std::int64_t fileAfter;
        const char* a;
        const char* b;
    };
    const Case cases[] = {
        {"no file: one is made at the database version", 7, 0, true, 7, 7, "", ""},
        {"equal versions: nothing runs", 7, 7, true, 7, 7, "", ""},
        {"older file is replaced by an empty one", 9, 5, true, 9, 9, "", ""},
        {"update chain", 7, 9, true, 9, 9, "from 7", "from 8"},
        {"database ahead of the first update", 8, 9, false, 8, 9, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(System().Execute("delete from txt where name in ('a', 'b')"));
        ASSERT_TRUE(System().SetVersion(c.dbVersion, "db"));
        std::filesystem::remove(root_->UnixPath(policytest::CollectionPath(1)));
        if (c.fileVersion != 0) WriteUpdates(c.fileVersion, {Update(7, to8), Update(8, to9)});
        EXPECT_EQ(Api().UpdateBhDb(), c.result);
        EXPECT_EQ(store_->GetSystemDbVersion(), c.dbAfter);
        EXPECT_EQ(UpdatesFileVersion(), c.fileAfter);
        EXPECT_EQ(Text("a"), c.a);
        EXPECT_EQ(Text("b"), c.b);
    }
}

TEST_F(Updates, VersionCheckUsesTheLowThirtyTwoBitsAndSqlOnlyUpdatesNone) {
    ChangesetMaker maker(kSeed7);
    const std::string to8 = maker.Record("update v set ver = 8 where name = 'db'");
    WriteUpdates(20, {Update(999, "", "insert into txt(name, value) values('sql', 'ran')"),
                      Update((std::int64_t{1} << 32) + 7, to8)});
    EXPECT_TRUE(Api().UpdateBhDb());
    EXPECT_EQ(Text("sql"), "ran");
    EXPECT_EQ(store_->GetSystemDbVersion(), 8);
}

TEST_F(Updates, ConflictsAreCountedAndTheOthersApplied) {
    ChangesetMaker maker(kSeed7);
    const std::string changeset = maker.Record(
        "update txt set value = 'changed' where name = 'greeting';"
        "insert into txt(name, value) values('new', 'row');");
    // The row the update expects no longer holds its old value.
    ASSERT_TRUE(System().Execute("update txt set value = 'edited here' where name = 'greeting'"));
    EXPECT_FALSE(System().ApplyChangeset(changeset));
    EXPECT_EQ(System().GetConflictCount(), 1);
    EXPECT_EQ(System().GetLastErrorCode(), 11);
    EXPECT_EQ(System().GetLastError(), "Update conflicts count: 1");
    EXPECT_EQ(Text("greeting"), "edited here");
    EXPECT_EQ(Text("new"), "row");

    // Empty bytes change nothing, the error included.
    EXPECT_FALSE(System().ApplyChangeset(""));
    EXPECT_EQ(System().GetConflictCount(), 1);
    EXPECT_EQ(System().GetLastErrorCode(), 11);

    // Through the updates: the pass fails with the conflict text.
    ASSERT_TRUE(System().Execute("delete from txt where name = 'new'"));
    WriteUpdates(8, {Update(7, changeset)});
    EXPECT_FALSE(Api().UpdateBhDb());
    EXPECT_EQ(Text("new"), "row");
}

TEST_F(Updates, LookupCacheIsEmptiedByUpdates) {
    const std::string key(40, 'D');
    ASSERT_TRUE(System().ImportHashFromString("0\n" + key + "0005\n" + std::string(40, 'E') + "0005\n"));
    brenhall::HashBytes bytes{};
    ASSERT_EQ(System().FindHash(key, bytes), 1);  // now cached
    ChangesetMaker maker(std::string(kSeed7) + "insert into u(h, c, f) values('" + key +
                         "', cast(x'05' as text), 0);");
    const std::string removal =
        maker.Record("delete from u where h = '" + key + "'; update v set ver = 8 where name = 'db'");
    WriteUpdates(
        9, {Update(7, removal), Update(8, "", "delete from u where h = '" + std::string(40, 'E') + "'")});
    ASSERT_EQ(System().FindHash(std::string(40, 'E'), bytes), 1);
    EXPECT_TRUE(Api().UpdateBhDb());
    EXPECT_EQ(System().FindHash(key, bytes), 0);
    EXPECT_EQ(System().FindHash(std::string(40, 'E'), bytes), 0);
}

TEST_F(Updates, UpdateSqlMayNotAttachFiles) {
    const std::string target = root_->UnixPath(L"C:\\attached.db");
    const std::string sql = "attach database '" + target + "' as other; create table other.t(x);";
    EXPECT_FALSE(System().ExecuteUpdateSql(sql));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(System().ExecuteUpdateSql("detach database main"));
    // Everything else of the database stays reachable, and the guard goes with the call.
    EXPECT_TRUE(System().ExecuteUpdateSql("insert into txt(name, value) values('ok', '1')"));
    EXPECT_EQ(Text("ok"), "1");

    WriteUpdates(8, {Update(7, "", sql)});
    EXPECT_FALSE(Api().UpdateBhDb());
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Updates, UnreadableUpdatesAreAFailure) {
    WriteUpdates(9, {Update(7, "x")});
    // The header still says 9, but the payload cannot be decrypted.
    std::filesystem::resize_file(root_->UnixPath(policytest::CollectionPath(1)),
                                 brenhall::DvTxtFile::kHeaderSize + 5);
    EXPECT_FALSE(Api().UpdateBhDb());
    EXPECT_EQ(store_->GetSystemDbVersion(), 7);
}

}  // namespace
