// The pinned SQLite3 Multiple Ciphers build: a keyed database is really encrypted,
// reopens with its key and refuses to open without it or with another key.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

const char kKey[] = "\x6b\x3e\x91\xd0\xa7\xc4\x2f\x58\xe1";
const char kMarker[] = "marker-text-that-must-not-appear-in-the-file";

class Sqlite3mcSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sqlite3mc-smoke-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "keyed.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens the file, applies the key (if any), and runs one query; returns the result code
  // and the first column of the first row.
  static int Query(const std::string& path, const char* key, int keyLen, const char* sql,
                   std::string* value) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK && key) rc = sqlite3_key_v2(db, "main", key, keyLen);
    sqlite3_stmt* stmt = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        if (value) value->assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rc;
  }

  std::string FileBytes() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(Sqlite3mcSmoke, BuildOptions) {
  EXPECT_EQ(sqlite3_threadsafe(), 1) << "serialized threading";
  EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_SESSION"));
  EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_PREUPDATE_HOOK"));
  EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_FTS4"));
  EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_RTREE"));
  EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_API_ARMOR"));
  EXPECT_TRUE(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"));
}

TEST_F(Sqlite3mcSmoke, KeyedDatabaseIsEncryptedAndNeedsItsKey) {
  const int keyLen = sizeof(kKey) - 1;
  ASSERT_EQ(Query(path_, kKey, keyLen, "CREATE TABLE t(v TEXT)", nullptr), SQLITE_OK);
  ASSERT_EQ(Query(path_, kKey, keyLen,
                  (std::string("INSERT INTO t VALUES('") + kMarker + "')").c_str(), nullptr),
            SQLITE_OK);

  const std::string bytes = FileBytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_NE(bytes.compare(0, 15, "SQLite format 3"), 0) << "plain SQLite header in an encrypted file";
  EXPECT_EQ(bytes.find(kMarker), std::string::npos) << "stored text is visible in the file";

  std::string value;
  EXPECT_EQ(Query(path_, kKey, keyLen, "SELECT v FROM t", &value), SQLITE_OK);
  EXPECT_EQ(value, kMarker);

  EXPECT_EQ(Query(path_, nullptr, 0, "SELECT v FROM t", nullptr), SQLITE_NOTADB);
  EXPECT_EQ(Query(path_, "wrong-key", 9, "SELECT v FROM t", nullptr), SQLITE_NOTADB);
}

}  // namespace
