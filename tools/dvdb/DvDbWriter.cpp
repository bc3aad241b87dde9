#include "DvDbWriter.h"

#include <windows.h>

#include <sqlite3.h>

#include <vector>

#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>

namespace dvdb {

namespace {

std::u16string ToUtf16(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c >= 0x10000 && c <= 0x10FFFF && sizeof(wchar_t) > 2) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string Narrow(const std::wstring& text) {
    return brenhall::WStringToString(text, CP_UTF8);
}

// Runs one prepared insert per row; throws FormatError with the failing call and line.
class Inserter {
public:
    Inserter(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Inserter() { sqlite3_finalize(stmt_); }
    Inserter(const Inserter&) = delete;
    Inserter& operator=(const Inserter&) = delete;

    bool Ready() const { return stmt_ != nullptr; }
    sqlite3_stmt* Get() const { return stmt_; }

    void Check(int rc, int expected, const char* what, const std::string& line) const {
        if (rc != expected) {
            throw FormatError(std::string(what) + " error (" + sqlite3_errmsg(db_) + ") in line: " + line);
        }
    }
    void Run(const std::string& line) const {
        Check(sqlite3_step(stmt_), SQLITE_DONE, "sqlite_step", line);
        Check(sqlite3_reset(stmt_), SQLITE_OK, "sqlite_reset", line);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

bool DvDbWriter::ImportHashText(const std::string& text) {
    if (text.empty()) return false;
    std::vector<std::string> lines;
    brenhall::SplitLines(text, lines);
    return WithConnection([&](sqlite3* db) {
        Inserter ins(db, "insert into u (h,c,f) values (?,?,?)");
        if (!ins.Ready()) return CheckResult(sqlite3_errcode(db), SQLITE_OK);
        for (std::size_t n = 1; n < lines.size(); ++n) {
            const std::string& line = lines[n];
            if (line.size() < 42) {
                throw FormatError("ImportHashFromString file format error (line length): '" + line + "'");
            }
            std::string flag;
            std::string cats;
            try {
                flag = brenhall::HexToString(line.substr(40, 2));
                cats = brenhall::HexToString(line.substr(42, 6));
            } catch (const brenhall::BhException& e) {
                throw FormatError(std::string(e.what()) + " in line: " + line);
            }
            if (cats.empty()) throw FormatError("file format error (categories)");
            sqlite3_stmt* s = ins.Get();
            ins.Check(sqlite3_bind_text(s, 1, line.data(), 40, SQLITE_TRANSIENT), SQLITE_OK, "sqlite_bind(1)",
                      line);
            ins.Check(sqlite3_bind_text(s, 2, cats.data(), static_cast<int>(cats.size()), SQLITE_TRANSIENT),
                      SQLITE_OK, "sqlite_bind(2)", line);
            ins.Check(sqlite3_bind_int(s, 3, static_cast<std::int8_t>(flag[0])), SQLITE_OK, "sqlite_bind(3)",
                      line);
            ins.Run(line);
        }
        return true;
    });
}

bool DvDbWriter::ImportPhrasesText(const std::wstring& text) {
    if (text.empty()) return false;
    std::vector<std::wstring> lines;
    brenhall::SplitLinesW(text, lines);
    return WithConnection([&](sqlite3* db) {
        Inserter ins(db, "insert into p (id,p,wh,wb,c) values (?,?,?,?,?)");
        if (!ins.Ready()) return CheckResult(sqlite3_errcode(db), SQLITE_OK);
        std::vector<std::wstring> f;
        for (std::size_t n = 1; n < lines.size(); ++n) {
            const std::string line = Narrow(lines[n]);
            brenhall::SplitTabFieldsW(lines[n], f);
            if (f.size() != 5) {
                throw FormatError("StringToPhrasesVector file format error (line length): '" + line + "'");
            }
            const std::u16string phrase = ToUtf16(f[1]);
            const char category = static_cast<char>(brenhall::StringToInt(Narrow(f[4])) & 0xFF);
            sqlite3_stmt* s = ins.Get();
            ins.Check(sqlite3_bind_int(s, 1, brenhall::StringToInt(Narrow(f[0]))), SQLITE_OK,
                      "sqlite_bind(1)", line);
            ins.Check(sqlite3_bind_text16(s, 2, phrase.data(), static_cast<int>(phrase.size() * 2),
                                          SQLITE_TRANSIENT),
                      SQLITE_OK, "sqlite_bind(2)", line);
            ins.Check(
                sqlite3_bind_int(s, 3, static_cast<std::int8_t>(brenhall::StringToInt(Narrow(f[2])) & 0xFF)),
                SQLITE_OK, "sqlite_bind(3)", line);
            ins.Check(
                sqlite3_bind_int(s, 4, static_cast<std::int8_t>(brenhall::StringToInt(Narrow(f[3])) & 0xFF)),
                SQLITE_OK, "sqlite_bind(4)", line);
            ins.Check(sqlite3_bind_text(s, 5, &category, 1, SQLITE_TRANSIENT), SQLITE_OK, "sqlite_bind(5)",
                      line);
            ins.Run(line);
        }
        return true;
    });
}

bool DvDbWriter::ImportRegexText(const std::wstring& text) {
    std::vector<std::wstring> lines;
    brenhall::SplitLinesW(text, lines);
    return WithConnection([&](sqlite3* db) {
        Inserter ins(db, "insert into regex (id,ex,c) values (?,?,?)");
        if (!ins.Ready()) return CheckResult(sqlite3_errcode(db), SQLITE_OK);
        std::vector<std::wstring> f;
        for (std::size_t n = 1; n < lines.size(); ++n) {
            const std::string line = Narrow(lines[n]);
            brenhall::SplitTabFieldsW(lines[n], f);
            if (f.size() != 3) {
                throw FormatError("StringToRegexFilterVector file format error (line length): '" + line +
                                  "'");
            }
            std::string cats = brenhall::HexToStringNoThrow(Narrow(f[2]));
            if (cats.empty() || cats.size() > 3) {
                throw FormatError("file format error (regex category) line: '" + line + "'");
            }
            cats.resize(3, '\0');
            const std::u16string expr = ToUtf16(f[1]);
            sqlite3_stmt* s = ins.Get();
            ins.Check(sqlite3_bind_int(s, 1, brenhall::StringToInt(Narrow(f[0]))), SQLITE_OK,
                      "sqlite_bind(1)", line);
            ins.Check(
                sqlite3_bind_text16(s, 2, expr.data(), static_cast<int>(expr.size() * 2), SQLITE_TRANSIENT),
                SQLITE_OK, "sqlite_bind(2)", line);
            ins.Check(sqlite3_bind_text(s, 3, cats.data(), 3, SQLITE_TRANSIENT), SQLITE_OK, "sqlite_bind(3)",
                      line);
            ins.Run(line);
        }
        return true;
    });
}

bool DvDbWriter::SetText(const std::string& name, const std::string& value) {
    return WithConnection([&](sqlite3* db) {
        Inserter ins(db, "insert or replace into txt (name,value) values (?,?)");
        if (!ins.Ready()) return CheckResult(sqlite3_errcode(db), SQLITE_OK);
        sqlite3_bind_text(ins.Get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins.Get(), 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return CheckResult(sqlite3_step(ins.Get()), SQLITE_DONE);
    });
}

bool DvDbWriter::AddContentType(std::int32_t id, const std::string& typeId, const std::string& categories) {
    return WithConnection([&](sqlite3* db) {
        Inserter ins(db, "insert into ct (id,typeid,c) values (?,?,?)");
        if (!ins.Ready()) return CheckResult(sqlite3_errcode(db), SQLITE_OK);
        sqlite3_bind_int(ins.Get(), 1, id);
        sqlite3_bind_text(ins.Get(), 2, typeId.data(), static_cast<int>(typeId.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins.Get(), 3, categories.data(), static_cast<int>(categories.size()),
                          SQLITE_TRANSIENT);
        return CheckResult(sqlite3_step(ins.Get()), SQLITE_DONE);
    });
}

}  // namespace dvdb
