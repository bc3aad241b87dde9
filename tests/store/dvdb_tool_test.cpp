// The operator tool end to end: encryption checked with the system sqlite3 tool,
// imports, classification and scanning, errors.
#include <gtest/gtest.h>

#include <fstream>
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

// A database of another key reads as no database: the error points at the key.
TEST(DvdbTool, WrongKeyErrorsNameTheKeyOption) {
    TempDir dir;
    const std::string sdb = (dir.Path() / "s.db").string();
    const std::string cdb = (dir.Path() / "c.db").string();
    ASSERT_EQ(RunCommand(Dvdb("--key-hex a1b2c3 create '" + sdb + "'")), 0);
    ASSERT_EQ(RunCommand(Dvdb("--key-hex a1b2c3 create '" + cdb + "'")), 0);
    // A system database the service would load holds a phrase.
    ASSERT_EQ(RunCommand("printf '0\\n1\\tbadword\\t0\\t90\\t10\\n' | " +
                         Dvdb("--key-hex a1b2c3 import-phrases '" + sdb + "'")),
              0);
    for (const std::string& command :
         {Dvdb("set-version '" + sdb + "' db 1"), Dvdb("classify '" + sdb + "' '" + cdb + "' http://a.example/"),
          "printf 'x' | " + Dvdb("set-text '" + sdb + "' bhhosts")}) {
        SCOPED_TRACE(command);
        std::string out;
        EXPECT_EQ(RunCommand(command, &out), 1) << out;
        EXPECT_NE(out.find("another key"), std::string::npos) << out;
        EXPECT_NE(out.find("--key-hex"), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(RunCommand(Dvdb("--key-hex a1b2c3 classify '" + sdb + "' '" + cdb + "' http://a.example/"), &out), 0)
        << out;
}

// An existing database is data: create keeps it unless told to replace it.
TEST(DvdbTool, CreateRefusesAnExistingFileUnlessToldToReplace) {
    TempDir dir;
    const std::string file = (dir.Path() / "s.db").string();
    ASSERT_EQ(RunCommand(Dvdb("create '" + file + "'")), 0);
    ASSERT_EQ(RunCommand(Dvdb("set-version '" + file + "' db 7")), 0);
    const std::string before = storetest::ReadBytes(file);
    const std::wstring fileWide = storetest::ToWinPath(file);
    const std::string fileWin = "'" + std::string(fileWide.begin(), fileWide.end()) + "'";
    const std::string text = (dir.Path() / "notes.txt").string();
    std::ofstream(text) << "not a database\n";

    const struct {
        std::string command;
        int code;
        const char* message;
    } refused[] = {
        {Dvdb("create '" + file + "'"), 1, "--replace"},
        {Dvdb("create " + fileWin), 1, "--replace"},
        {Dvdb("create '" + text + "'"), 1, "exists"},
        {Dvdb("create --force '" + file + "'"), 2, "create takes [--replace] FILE"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.command);
        std::string out;
        EXPECT_EQ(RunCommand(c.command, &out), c.code) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_EQ(storetest::ReadBytes(file), before);
    EXPECT_EQ(storetest::ReadBytes(text), "not a database\n");

    std::string out;
    ASSERT_EQ(RunCommand(Dvdb("create --replace '" + file + "'"), &out), 0) << out;
    brenhall::DvDbFile db(storetest::ToWinPath(file), brenhall::DbCodecKey());
    ASSERT_TRUE(db.Open(brenhall::kDbOpenReadWrite));
    EXPECT_EQ(db.GetVersion("db"), 0) << "a new, empty database";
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

    std::string longHost;  // longer than DNS allows
    while (longHost.size() < 260) longHost += "a.";
    const struct {
        std::string args;
        std::string expected;
    } cases[] = {
        {"http://www.blocked.example/ 10=1", "state=1 category=10 flags=4 reason=3 DENY (url)\n"},
        {"http://" + longHost + "blocked.example/ 10=1", "state=1 category=10 flags=4 reason=3 DENY (url)\n"},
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
    const std::string machine = dir.Path().string();
    const std::string onMachine = "DW_PLATFORM_ROOT='" + machine + "' ";
    const std::string noMachine = "DW_PLATFORM_ROOT='" + machine + "/none' ";
    const struct {
        const char* name;
        std::string command;
        std::string message;
    } cases[] = {
        {"a path on the machine names it", onMachine + Dvdb("set-version 'C:\\Nope\\s.db' db 1"),
         "(on the machine at " + machine + ")"},
        {"a path on a machine that does not exist", noMachine + Dvdb("set-version 'C:\\Nope\\s.db' db 1"),
         "the platform root " + machine + "/none (DW_PLATFORM_ROOT) does not exist"},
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

// classify and scan read; they never create, rebuild or change the files they are given, and
// refuse what the service would refuse.
TEST(DvdbTool, InspectionRefusesWhatIsNoDatabaseAndChangesNothing) {
    TempDir dir;
    const std::string sdb = (dir.Path() / "s.db").string();
    const std::string cdb = (dir.Path() / "c.db").string();
    ASSERT_EQ(RunCommand(Dvdb("create '" + sdb + "'")), 0);
    ASSERT_EQ(RunCommand(Dvdb("create '" + cdb + "'")), 0);
    const std::string page = (dir.Path() / "page.html").string();
    std::ofstream(page) << "a page";

    const std::string text = (dir.Path() / "notes.txt").string();
    std::ofstream(text) << "a text file, not a database\n";
    const std::string old = (dir.Path() / "old.db").string();
    ASSERT_EQ(RunCommand(Dvdb("create '" + old + "'")), 0);
    ASSERT_EQ(RunCommand(Dvdb("set-version '" + old + "' scheme 2")), 0);
    const std::string oldBytes = storetest::ReadBytes(old);
    const struct {
        const char* name;
        std::string client;
        std::string before;
        const char* message;
    } cases[] = {
        {"text file", text, storetest::ReadBytes(text), "not a content-filter database"},
        {"old scheme", old, oldBytes, "scheme 2"},
        {"missing file", (dir.Path() / "none.db").string(), "", ""},
        // Both files are sound, but the system database holds no phrase: the service refuses it.
        {"no phrase", cdb, storetest::ReadBytes(cdb), "s.db: phrases: none; a system database without phrases"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& command :
             {Dvdb("classify '" + sdb + "' '" + c.client + "' http://a.example/"),
              Dvdb("scan '" + sdb + "' '" + c.client + "' '" + page + "'")}) {
            std::string out;
            EXPECT_EQ(RunCommand(command, &out), 1) << out;
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            EXPECT_EQ(storetest::ReadBytes(c.client), c.before) << "the file is left as it was";
        }
    }
    EXPECT_FALSE(storetest::fs::exists(dir.Path() / "none.db"));
}

// scan reads regular files only, and only up to its bound.
TEST(DvdbTool, ScanRefusesWhatIsNoRegularFile) {
    TempDir dir;
    const std::string sdb = (dir.Path() / "s.db").string();
    const std::string cdb = (dir.Path() / "c.db").string();
    ASSERT_EQ(RunCommand(Dvdb("create '" + sdb + "'")), 0);
    ASSERT_EQ(RunCommand(Dvdb("create '" + cdb + "'")), 0);
    const std::string fifo = (dir.Path() / "fifo").string();
    ASSERT_EQ(RunCommand("mkfifo '" + fifo + "'"), 0);
    const std::string big = (dir.Path() / "big.html").string();
    ASSERT_EQ(RunCommand("truncate -s 65M '" + big + "'"), 0);
    for (const std::string& page : {fifo, std::string("/dev/zero"), dir.Path().string(), big}) {
        SCOPED_TRACE(page);
        std::string out;
        // timeout: today's failure mode is a scan that never ends.
        EXPECT_EQ(RunCommand("timeout 60 " + Dvdb("scan '" + sdb + "' '" + cdb + "' '" + page + "'"), &out),
                  1)
            << out;
        EXPECT_NE(out.find("cannot read"), std::string::npos) << out;
    }
}

// Numbers are numbers, and an import that fails keeps none of its rows.
TEST(DvdbTool, BadNumbersAndBadImportsChangeNothing) {
    TempDir dir;
    const std::string file = (dir.Path() / "n.db").string();
    ASSERT_EQ(RunCommand(Dvdb("create '" + file + "'")), 0);
    ASSERT_EQ(RunCommand(Dvdb("set-version '" + file + "' db 7")), 0);
    for (const std::string& command :
         {Dvdb("set-version '" + file + "' db notanumber"), Dvdb("set-version '" + file + "' db 5x"),
          Dvdb("add-content-type '" + file + "' abc .exe 05"),
          Dvdb("classify '" + file + "' '" + file + "' http://a/ 5=abc"),
          Dvdb("classify '" + file + "' '" + file + "' http://a/ x=1")}) {
        SCOPED_TRACE(command);
        std::string out;
        EXPECT_EQ(RunCommand(command, &out), 2) << out;
        EXPECT_NE(out.find("decimal number"), std::string::npos) << out;
    }
    {
        brenhall::DvDbFile db(storetest::ToWinPath(file), brenhall::DbCodecKey());
        ASSERT_TRUE(db.Open(brenhall::kDbOpenReadWrite));
        EXPECT_EQ(db.GetVersion("db"), 7);
        brenhall::ContentTypeRules rules;
        ASSERT_TRUE(db.GetContentTypes(rules));
        EXPECT_TRUE(rules.extensionRules.empty());
    }

    const std::string good = std::string(40, 'A') + "0005";
    std::string out;
    EXPECT_EQ(RunCommand("printf '0\\n" + good + "\\nABC\\n' | " + Dvdb("import-hash '" + file + "'"), &out),
              1);
    brenhall::DvDbFile db(storetest::ToWinPath(file), brenhall::DbCodecKey());
    ASSERT_TRUE(db.Open(brenhall::kDbOpenReadWrite));
    brenhall::HashBytes bytes{};
    EXPECT_EQ(db.FindHash(std::string(40, 'A'), bytes), 0) << "the line before the bad one is not kept";
}

}  // namespace
