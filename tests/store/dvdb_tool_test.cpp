// The operator tool end to end: encryption checked with the system sqlite3 tool,
// imports, classification and scanning, errors.
#include <gtest/gtest.h>

#include <string>

#include "store/DvDbFile.h"
#include "StoreTestSupport.h"

namespace {

using storetest::RunCommand;
using storetest::TempDir;

std::string Dvdb(const std::string& args) {
    return std::string("'") + DVDB_PATH + "' " + args;
}

TEST(DvdbTool, CreatedDatabaseIsEncryptedAndNeedsTheKey) {
    TempDir dir;
    const std::string file = (dir.Path() / "s.db").string();
    const std::string marker = "plain-marker-0123456789-must-stay-hidden";
    ASSERT_EQ(RunCommand(Dvdb("create '" + file + "'")), 0);
    ASSERT_EQ(RunCommand("printf '%s' '" + marker + "' | " + Dvdb("set-text '" + file + "' bhhosts")), 0);

    const std::string bytes = storetest::ReadBytes(file);
    EXPECT_NE(bytes.compare(0, 15, "SQLite format 3"), 0);
    EXPECT_EQ(bytes.find(marker), std::string::npos);

    if (storetest::HaveSystemSqlite()) {
        std::string out;
        EXPECT_NE(RunCommand("sqlite3 '" + file + "' 'select count(*) from sqlite_master'", &out), 0);
        EXPECT_NE(out.find("not a database"), std::string::npos) << out;
    }

    brenhall::DvDbFile db(storetest::ToWinPath(file));
    ASSERT_TRUE(db.Open(brenhall::kDbOpenReadWrite));
    EXPECT_EQ(db.GetTxtValueOr("bhhosts", ""), marker);
    EXPECT_EQ(db.GetVersion("scheme"), 3);
    EXPECT_EQ(db.GetVersion("db"), 0);

    std::string err;
    EXPECT_NE(RunCommand(Dvdb("--key-hex 000102030405060708 set-version '" + file + "' db 5"), &err), 0);
    EXPECT_NE(RunCommand(Dvdb("--key-hex '' set-version '" + file + "' db 5"), &err), 0);
    EXPECT_EQ(db.GetVersion("db"), 0);
}

TEST(DvdbTool, OtherKeyMakesADatabaseOnlyThatKeyOpens) {
    TempDir dir;
    const std::string file = (dir.Path() / "k.db").string();
    ASSERT_EQ(RunCommand(Dvdb("--key-hex a1b2c3 create '" + file + "'")), 0);
    EXPECT_EQ(RunCommand(Dvdb("--key-hex a1b2c3 set-version '" + file + "' db 9")), 0);
    brenhall::DvDbFile db(storetest::ToWinPath(file), std::string("\xA1\xB2\xC3"));
    ASSERT_TRUE(db.Open(brenhall::kDbOpenReadWrite));
    EXPECT_EQ(db.GetVersion("db"), 9);
    EXPECT_NE(RunCommand(Dvdb("set-version '" + file + "' db 1")), 0) << "the build's key does not open it";
}

TEST(DvdbTool, BuildsDatabasesThatClassifyAndScan) {
    TempDir dir;
    const std::string sdb = (dir.Path() / "s.db").string();
    const std::wstring cdbWide = storetest::ToWinPath(dir.Path() / "c.db");
    const std::string cdbWin = "'" + std::string(cdbWide.begin(), cdbWide.end()) + "'";
    ASSERT_EQ(RunCommand(Dvdb("create '" + sdb + "'")), 0);
    ASSERT_EQ(RunCommand(Dvdb("create " + cdbWin)), 0) << "Windows form of the path";

    // "blocked.example" with flag 0x04 and categories 10, 11.
    std::string out;
    ASSERT_EQ(RunCommand("printf '0\\n%s040A0B\\n' \"$(printf '%s' blocked.example | sha1sum | cut -c1-40 | "
                         "tr a-f A-F)\" | " +
                             Dvdb("import-hash '" + sdb + "'"),
                         &out),
              0)
        << out;
    ASSERT_EQ(RunCommand("printf '0\\n1\\tbadword\\t0\\t90\\t10\\n2\\tp\\xc3\\xa1r\\t0\\t5\\t11\\n' | " +
                             Dvdb("import-phrases '" + sdb + "'"),
                         &out),
              0)
        << out;
    ASSERT_EQ(RunCommand("printf '0\\n1\\t^regex-\\t0C\\n' | " + Dvdb("import-regex " + cdbWin), &out), 0)
        << out;
    ASSERT_EQ(RunCommand(Dvdb("add-content-type '" + sdb + "' 1 .exe 0D")), 0);
    ASSERT_EQ(RunCommand(Dvdb("set-version '" + sdb + "' db 12")), 0);

    const struct {
        std::string args;
        std::string expected;
    } cases[] = {
        {"http://www.blocked.example/ 10=1", "state=1 category=10 flags=4 reason=3 DENY (url)\n"},
        {"http://blocked.example/x 11=2", "state=2 category=11 flags=4 reason=2 ALLOW (url)\n"},
        {"http://blocked.example/", "state=0 category=10 flags=4 reason=0 NONE\n"},
        {"http://regex-a.org/ 12=1", "state=1 category=12 flags=0 reason=20 DENY (customer regex)\n"},
        {"http://a.org/x.exe 13=1,12=2", "state=1 category=13 flags=0 reason=13 DENY (customer file type)\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(RunCommand(Dvdb("classify '" + sdb + "' " + cdbWin + " " + c.args), &out), 0) << out;
        EXPECT_EQ(out, c.expected) << c.args;
    }

    const std::string page = (dir.Path() / "page.html").string();
    ASSERT_EQ(RunCommand("printf '<html><head><title>Hello</title></head><body>a BADWORD b</body>' > '" +
                         page + "'"),
              0);
    ASSERT_EQ(RunCommand(Dvdb("scan '" + sdb + "' " + cdbWin + " '" + page + "' 10=1"), &out), 0) << out;
    EXPECT_EQ(out, "state=1 category=10 reason=6 weight=90 clientWeight=0 title=hello\n");
    ASSERT_EQ(RunCommand(Dvdb("scan '" + sdb + "' " + cdbWin + " '" + page + "' utf-8"), &out), 0) << out;
    EXPECT_EQ(out, "state=0 category=0 reason=0 weight=0 clientWeight=0 title=hello\n");
}

TEST(DvdbTool, ErrorsGoToStandardErrorWithNonZeroExit) {
    TempDir dir;
    const std::string file = (dir.Path() / "e.db").string();
    ASSERT_EQ(RunCommand(Dvdb("create '" + file + "'")), 0);
    const struct {
        const char* name;
        std::string command;
        const char* message;
    } cases[] = {
        {"short hash line", "printf '0\\nABC\\n' | " + Dvdb("import-hash '" + file + "'"), "line length"},
        {"bad category digits",
         "printf '0\\n" + std::string(40, 'A') + "00XY\\n' | " + Dvdb("import-hash '" + file + "'"),
         "HexToString"},
        {"phrase with a tab inside",
         "printf '0\\n1\\ta\\tb\\t1\\t1\\t1\\n' | " + Dvdb("import-phrases '" + file + "'"), "line length"},
        {"regex category too long",
         "printf '0\\n1\\tx\\t01020304\\n' | " + Dvdb("import-regex '" + file + "'"), "regex category"},
        {"missing database", Dvdb("set-version '" + (dir.Path() / "none.db").string() + "' db 1"),
         "cannot open"},
        {"unknown command", Dvdb("frobnicate"), "unknown command"},
        {"bad key", Dvdb("--key-hex xyz create '" + file + "'"), "key-hex"},
        {"bad state list", Dvdb("classify '" + file + "' '" + file + "' http://a/ 300=1"), "category"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_NE(RunCommand(c.command, &out), 0) << c.name;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    }
    std::string help;
    EXPECT_EQ(RunCommand(Dvdb("--help"), &help), 0);
    EXPECT_NE(help.find("import-hash"), std::string::npos);
}

}  // namespace
