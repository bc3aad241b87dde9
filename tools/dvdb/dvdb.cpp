// dvdb: builds and inspects the content-filter databases without hand-written SQL.
#include <windows.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>
#include <dwplatform/paths.h>
#include <dwplatform/platform.h>

#include "store/ContentFilterStore.h"
#include "store/DbPath.h"
#include "DvDbWriter.h"
#include "store/UrlInfo.h"

namespace {

const char kUsage[] =
    "Usage: dvdb [--key-hex HEX] COMMAND ARGS...\n"
    "\n"
    "Builds and inspects the encrypted content-filter databases.\n"
    "\n"
    "Commands:\n"
    "  create [--replace] FILE              new database: the schema, \"db\" 0, \"scheme\" 3; an\n"
    "                                       existing FILE is refused unless --replace is given\n"
    "  import-hash FILE                     address hashes from standard input (hash import text)\n"
    "  import-phrases FILE                  phrases from standard input (phrase import text, UTF-8)\n"
    "  import-regex FILE                    expressions from standard input (regex import text, UTF-8)\n"
    "  set-text FILE NAME                   standard input becomes the named text\n"
    "  add-content-type FILE ID TYPEID HEXCATS\n"
    "                                       content-type rule: '.ext' or a MIME type, 1-3 categories\n"
    "  set-version FILE NAME N              version row NAME = N\n"
    "  classify SDB CDB URL [CAT=STATE,...] the address's verdict under those category states\n"
    "  scan SDB CDB FILE [CHARSET] [CAT=STATE,...]\n"
    "                                       the page's verdict under those category states\n"
    "\n"
    "Import texts start with a header line that is not imported; an import that fails\n"
    "keeps none of its rows. Categories not listed in CAT=STATE are 0 (1 blocks, 2 allows).\n"
    "classify and scan open both databases read-only and change nothing; like the service,\n"
    "they refuse a system database without any phrase. scan reads at most 64 MiB of a\n"
    "regular file. FILE paths may be in Unix or Windows form.\n"
    "\n"
    "Options:\n"
    "  --key-hex HEX   codec key in hexadecimal instead of the build's (empty: no encryption);\n"
    "                  a database made with another key reads as no database\n"
    "  --help          this text\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::wstring Wide(const std::string& s) {
    return brenhall::StringToWString(s, CP_UTF8);
}

// Set once a FILE lies on the machine's drives: the errors then name the machine's root.
bool g_onMachine = false;

std::string MachineNote() {
    return g_onMachine ? " (on the machine at " + dwplatform::PlatformRoot().string() + ")" : std::string();
}

// FILE arguments: a Windows path ("C:\\x", "Z:/x", "\\\\server\\x") is used as it is, anything
// else is a Unix path and gets its Windows form.
std::wstring FilePath(const std::string& arg) {
    const bool drive = arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) && arg[1] == ':' &&
                       (arg[2] == '\\' || arg[2] == '/');
    const bool unc = arg.size() >= 2 && arg[0] == '\\' && arg[1] == '\\';
    if (drive || unc) {
        // Other bytes would decode to U+FFFD and name another file.
        if (!brenhall::IsValidUtf8(arg.data(), arg.size()))
            throw UsageError("a Windows-form FILE must be UTF-8");
        // Drive Z: is the Unix root; every other drive lies on the machine.
        if (drive && std::toupper(static_cast<unsigned char>(arg[0])) != 'Z') {
            const std::string problem = dwplatform::PlatformRootProblem();
            if (!problem.empty()) throw std::runtime_error(arg + " lies on the machine, but " + problem);
            g_onMachine = true;
        }
        return Wide(arg);
    }
    return dwplatform::UnixPathToWindows(arg);
}

// The most of a page that scan reads: far above any page the service analyses.
constexpr std::uintmax_t kMaxScanBytes = 64u << 20;

// A decimal argument, whole: "abc", "5x" or a value out of range is a usage error.
std::int32_t ParseNumber(const std::string& text, const std::string& what) {
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw UsageError(what + " must be a decimal number, not '" + text + "'");
    return value;
}

// Read straight into one string: a stream buffer and its copy would hold a large import
// text twice.
std::string ReadStdin() {
    std::string text;
    char chunk[1 << 16];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) text.append(chunk, n);
    if (std::ferror(stdin)) throw std::runtime_error("cannot read standard input");
    return text;
}

brenhall::CategoryStates ParseStates(const std::string& text) {
    brenhall::CategoryStates states{};
    std::vector<std::string> items;
    brenhall::SplitString(text, items, ',', true);
    for (const auto& item : items) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) throw UsageError("bad category state '" + item + "' (want CAT=STATE)");
        const std::int32_t cat = ParseNumber(item.substr(0, eq), "the category in '" + item + "'");
        if (cat < 1 || cat > 255) throw UsageError("category out of range in '" + item + "'");
        states[static_cast<std::size_t>(cat)] =
            ParseNumber(item.substr(eq + 1), "the state in '" + item + "'");
    }
    return states;
}

void Need(const std::vector<std::string>& args, std::size_t min, std::size_t max) {
    if (args.size() < min || args.size() > max) throw UsageError("wrong number of arguments for " + args[0]);
}

// SQLite's answer for a file it cannot read as a database, which is also what a
// database encrypted under another key looks like.
constexpr std::int32_t kSqliteNotADatabase = 26;

std::string KeyHint(std::int32_t code) {
    return code == kSqliteNotADatabase
               ? " (or a database encrypted with another key: give that key with --key-hex)"
               : "";
}

[[noreturn]] void Fail(brenhall::DvDbFile& db, const std::string& what) {
    throw std::runtime_error(what + ": " + db.GetLastError() + KeyHint(db.GetLastErrorCode()));
}

// The store's error text is fixed; which file and table failed is its log line.
void PrintLoadErrors(brenhall::ContentFilterStore& store) {
    store.SetLogSink([](bool error, const std::string& line) {
        if (error) std::fprintf(stderr, "dvdb: %s\n", line.c_str());
    });
}

// A database file that exists is data: replacing it needs --replace.
void RefuseToReplace(const std::string& arg) {
    const std::string native = brenhall::DbNativePath(FilePath(arg));
    std::error_code error;
    if (!native.empty() && std::filesystem::symlink_status(native, error).type() !=
                               std::filesystem::file_type::not_found)
        throw std::runtime_error(arg + " exists: give create --replace to replace it (its rows are lost)");
}

void OpenOrFail(dvdb::DvDbWriter& db) {
    if (!db.Open(brenhall::kDbOpenReadWrite)) Fail(db, "cannot open the database");
}

int Run(const std::vector<std::string>& args, const std::string& key) {
    const std::string& cmd = args[0];
    if (cmd == "create") {
        Need(args, 2, 3);
        const bool replace = args.size() == 3;
        if (replace && args[1] != "--replace") throw UsageError("create takes [--replace] FILE");
        const std::string& file = args.back();
        if (!replace) RefuseToReplace(file);
        dvdb::DvDbWriter db(FilePath(file), key);
        if (!db.Create()) Fail(db, "cannot create the database");
        return 0;
    }
    if (cmd == "import-hash" || cmd == "import-phrases" || cmd == "import-regex") {
        Need(args, 2, 2);
        dvdb::DvDbWriter db(FilePath(args[1]), key);
        OpenOrFail(db);
        const std::string text = ReadStdin();
        // One transaction: a bad line anywhere leaves the database as it was.
        if (!db.Execute("BEGIN IMMEDIATE")) Fail(db, "cannot start the import");
        bool ok = false;
        try {
            if (cmd == "import-hash") {
                ok = db.ImportHashFromString(text);
            } else if (cmd == "import-phrases") {
                ok = db.ImportPhrasesFromString(Wide(text));
            } else {
                ok = db.ImportRegexFiltersFromString(Wide(text));
            }
        } catch (...) {
            db.Execute("ROLLBACK");
            throw;
        }
        if (!ok) {
            const std::string error = db.GetLastError();
            db.Execute("ROLLBACK");
            throw std::runtime_error("import failed: " + error);
        }
        if (!db.Execute("COMMIT")) Fail(db, "cannot commit the import");
        return 0;
    }
    if (cmd == "set-text") {
        Need(args, 3, 3);
        dvdb::DvDbWriter db(FilePath(args[1]), key);
        OpenOrFail(db);
        if (!db.SetText(args[2], ReadStdin())) Fail(db, "cannot set the text");
        return 0;
    }
    if (cmd == "add-content-type") {
        Need(args, 5, 5);
        const std::string cats = brenhall::HexToStringNoThrow(args[4]);
        if (cats.empty() || cats.size() > 3) throw UsageError("HEXCATS must be 1 to 3 bytes in hexadecimal");
        dvdb::DvDbWriter db(FilePath(args[1]), key);
        OpenOrFail(db);
        const std::int32_t id = ParseNumber(args[2], "ID");
        if (!db.AddContentType(id, args[3], cats)) Fail(db, "cannot add the rule");
        return 0;
    }
    if (cmd == "set-version") {
        Need(args, 4, 4);
        const std::int32_t version = ParseNumber(args[3], "N");
        dvdb::DvDbWriter db(FilePath(args[1]), key);
        OpenOrFail(db);
        if (!db.SetVersion(version, args[2])) Fail(db, "cannot set the version");
        return 0;
    }
    if (cmd == "classify") {
        Need(args, 4, 5);
        const brenhall::CategoryStates states =
            args.size() > 4 ? ParseStates(args[4]) : brenhall::CategoryStates{};
        brenhall::ContentFilterStore store(FilePath(args[1]), FilePath(args[2]), key);
        PrintLoadErrors(store);
        store.OpenForReading();
        brenhall::UrlInfo url;
        url.Parse(args[3]);
        const brenhall::UrlVerdict v = store.ClassifyUrl(url, states);
        std::printf("state=%d category=%u flags=%u reason=%d %s\n", v.state, v.category, v.flags, v.reason,
                    brenhall::UrlReasonText(v.reason));
        return 0;
    }
    if (cmd == "scan") {
        Need(args, 4, 6);
        std::string charset;
        brenhall::CategoryStates states{};
        for (std::size_t i = 4; i < args.size(); ++i) {
            if (args[i].find('=') != std::string::npos) {
                states = ParseStates(args[i]);
            } else {
                charset = args[i];
            }
        }
        // A FIFO or a device would block or never end: only a regular file of bounded size.
        const std::filesystem::path pagePath(brenhall::DbNativePath(FilePath(args[3])));
        std::error_code error;
        if (!std::filesystem::is_regular_file(pagePath, error))
            throw std::runtime_error("cannot read " + args[3] + ": not a regular file");
        const std::uintmax_t size = std::filesystem::file_size(pagePath, error);
        if (error || size > kMaxScanBytes)
            throw std::runtime_error("cannot read " + args[3] + ": larger than 64 MiB");
        std::ifstream in(pagePath, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + args[3]);
        std::string page(static_cast<std::size_t>(size), '\0');
        in.read(page.data(), static_cast<std::streamsize>(size));
        page.resize(static_cast<std::size_t>(in.gcount()));
        brenhall::ContentFilterStore store(FilePath(args[1]), FilePath(args[2]), key);
        PrintLoadErrors(store);
        store.OpenForReading();
        const brenhall::ContentVerdict v = store.AnalyzeBody(page.data(), page.size(), charset, states);
        std::printf("state=%d category=%u reason=%d weight=%d clientWeight=%d title=%s\n", v.state,
                    v.category, v.reason, v.weight, v.clientWeight, v.title.c_str());
        return 0;
    }
    throw UsageError("unknown command '" + cmd + "'");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::string key = brenhall::DbCodecKey();
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--help" || a == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (a == "--key-hex") {
                if (i + 1 >= argc) throw UsageError("--key-hex needs a value");
                const std::string hex = argv[++i];
                try {
                    key = brenhall::HexToString(hex);
                } catch (const brenhall::BhException&) {
                    throw UsageError("--key-hex needs an even number of hexadecimal digits");
                }
                continue;
            }
            args.push_back(a);
        }
        if (args.empty()) throw UsageError("no command");
        return Run(args, key);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dvdb: %s\n\n%s", e.what(), kUsage);
        return 2;
    } catch (const brenhall::BhException& e) {
        std::fprintf(stderr, "dvdb: %s%s%s\n", e.GetDescription().c_str(), KeyHint(e.GetCode()).c_str(),
                     MachineNote().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dvdb: %s%s\n", e.what(), MachineNote().c_str());
        return 1;
    }
}
