// The content-filter importers of DvDbFile: rows of u, p and regex from the import texts.
#include <windows.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>

#include "store/DvDbFile.h"

namespace brenhall {

namespace {

// SQLite's UTF-16 binding takes UTF-16 units; wchar_t may be 32 bits wide.
std::u16string ToUtf16(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (const wchar_t wc : text) {
        auto c = static_cast<std::uint32_t>(wc);
        if (sizeof(wchar_t) > 2 && c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::int32_t ReadNumber(const std::wstring& field) {
    return StringToInt(WStringToString(field, CP_UTF8));
}

std::int8_t LowByte(std::int32_t value) {
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(value & 0xFF));
}

// Finalises the statement however the import leaves.
class InsertStatement {
public:
    InsertStatement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~InsertStatement() { sqlite3_finalize(stmt_); }
    InsertStatement(const InsertStatement&) = delete;
    InsertStatement& operator=(const InsertStatement&) = delete;
    sqlite3_stmt* Get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

std::vector<PhraseRecord> StringToPhrasesVector(const std::wstring& text) {
    std::vector<std::wstring> lines;
    SplitLinesW(text, lines);
    std::vector<PhraseRecord> records;
    std::vector<std::wstring> fields;
    for (std::size_t n = 1; n < lines.size(); ++n) {
        SplitTabFieldsW(lines[n], fields);
        if (fields.size() != 5) {
            throw std::runtime_error("StringToPhrasesVector file format error (line length): '" +
                                     WStringToString(lines[n], CP_ACP) + "'");
        }
        PhraseRecord record;
        record.id = ReadNumber(fields[0]);
        record.phrase = fields[1];
        record.category = static_cast<std::uint8_t>(ReadNumber(fields[4]) & 0xFF);
        record.wh = LowByte(ReadNumber(fields[2]));
        record.wb = LowByte(ReadNumber(fields[3]));
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<RegexFilterRecord> StringToRegexFilterVector(const std::wstring& text) {
    std::vector<std::wstring> lines;
    SplitLinesW(text, lines);
    std::vector<RegexFilterRecord> records;
    std::vector<std::wstring> fields;
    for (std::size_t n = 1; n < lines.size(); ++n) {
        SplitTabFieldsW(lines[n], fields);
        if (fields.size() != 3) {
            throw std::runtime_error("StringToRegexFilterVector file format error (line length): '" +
                                     WStringToString(lines[n], CP_ACP) + "'");
        }
        const std::string bytes = HexToStringNoThrow(WStringToString(fields[2], CP_ACP));
        if (bytes.empty() || bytes.size() > 3) {
            throw std::runtime_error("file format error (regex category) line: '" +
                                     WStringToString(lines[n], CP_ACP) + "'");
        }
        CategoryBytes categories{};
        for (std::size_t i = 0; i < bytes.size(); ++i) categories[i] = static_cast<std::uint8_t>(bytes[i]);
        records.emplace_back(ReadNumber(fields[0]), fields[1], categories);
    }
    return records;
}

bool DvDbFile::ImportHashFromString(const std::string& text) {
    std::lock_guard lock(mutex_);
    return ImportHashLocked(text);
}

bool DvDbFile::ImportPhrasesFromString(const std::wstring& text) {
    std::lock_guard lock(mutex_);
    return ImportPhrasesLocked(text);
}

bool DvDbFile::ImportRegexFiltersFromString(const std::wstring& text) {
    std::lock_guard lock(mutex_);
    return ImportRegexFiltersLocked(text);
}

namespace {

// One line of the hash text, checked and decoded; the key stays in the text.
struct HashRow {
    const char* line;
    std::uint32_t lineLength;
    std::uint32_t lineNumber;  // in the text, the header being 0
    char categories[3];
    std::uint8_t categoryCount;
    std::int8_t flag;
};

// The lines of the text as SplitLines gives them (one carriage return dropped at each
// line's end, no empty last line after a final line feed), without copying them.
template <class OnLine>
void ForEachLine(const std::string& text, OnLine&& onLine) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) end = text.size();
        std::size_t length = end - pos;
        if (length > 0 && text[pos + length - 1] == '\r') --length;
        if (!onLine(std::string_view(text.data() + pos, length))) return;
        pos = next;
    }
}

}  // namespace

bool DvDbFile::ImportHashLocked(const std::string& text) {
    if (text.empty()) return false;
    if (!isOpen_.load(std::memory_order_relaxed)) {
        SetErrorText(SQLITE_MISUSE, "database is not open");
        return false;
    }
    InsertStatement insert(connection_, "insert into u (h,c,f) values (?,?,?)");
    sqlite3_stmt* stmt = insert.Get();
    if (!stmt) return CheckResult(sqlite3_errcode(connection_), SQLITE_OK);

    // Every line is checked first, in the text's order; rows after the first bad line are
    // never inserted, and its error is thrown once the rows before it are in.
    std::vector<HashRow> rows;
    std::exception_ptr formatError;
    std::uint32_t lineNumber = 0;
    ForEachLine(text, [&](std::string_view line) {
        const std::uint32_t number = lineNumber++;
        if (number == 0) return true;
        try {
            if (line.size() < 42) {
                throw std::runtime_error("ImportHashFromString file format error (line length): '" +
                                         std::string(line) + "'");
            }
            const std::string flag = HexToString(std::string(line.substr(40, 2)));
            const std::string categories = HexToString(std::string(line.substr(42, 6)));
            if (categories.empty()) throw std::runtime_error("file format error (categories)");
            HashRow row{line.data(), static_cast<std::uint32_t>(line.size()), number, {}, 0,
                        static_cast<std::int8_t>(flag[0])};
            row.categoryCount = static_cast<std::uint8_t>(categories.size());
            categories.copy(row.categories, categories.size());
            rows.push_back(row);
            return true;
        } catch (...) {
            formatError = std::current_exception();
            return false;
        }
    });

    // Keys go in in the index's order (binary, as the column compares them), so both the
    // table and its index only ever grow at their ends: each page is written once, and
    // the page cache never has to read back a page it let go. Equal keys keep the text's
    // order, so the first of them is the one stored, as line by line.
    std::sort(rows.begin(), rows.end(), [](const HashRow& a, const HashRow& b) {
        const int c = std::memcmp(a.line, b.line, 40);
        return c != 0 ? c < 0 : a.lineNumber < b.lineNumber;
    });

    // A row that cannot be inserted (a key already stored or given twice) fails in sorted
    // order, but the error must be the one line by line would meet first: the earliest
    // failing line of the text. The inserts run on past failures to find it; then the
    // rows are put in again up to that line only, as a line-by-line import leaves them.
    struct Failure {
        std::uint32_t lineNumber = 0xFFFFFFFFu;
        int code = SQLITE_OK;
        std::string message;
        std::string what;
        const HashRow* row = nullptr;
    } failure;
    const auto insertRows = [&](std::uint32_t beforeLine) {
        for (const HashRow& row : rows) {
            if (row.lineNumber >= beforeLine) continue;
            const char* what = nullptr;
            int rc = sqlite3_bind_text(stmt, 1, row.line, 40, SQLITE_STATIC);
            if (rc != SQLITE_OK) {
                what = "sqlite_bind(1) error";
            } else if ((rc = sqlite3_bind_text(stmt, 2, row.categories, row.categoryCount, SQLITE_STATIC)) !=
                       SQLITE_OK) {
                what = "sqlite_bind(2) error";
            } else if ((rc = sqlite3_bind_int(stmt, 3, row.flag)) != SQLITE_OK) {
                what = "sqlite_bind(3) error";
            } else if ((rc = sqlite3_step(stmt)) != SQLITE_DONE) {
                what = "sqlite_step error";
            } else if ((rc = sqlite3_reset(stmt)) != SQLITE_OK) {
                what = "sqlite_reset error";
            }
            if (!what) continue;
            if (row.lineNumber < failure.lineNumber) {
                failure.lineNumber = row.lineNumber;
                failure.code = rc;
                failure.message = sqlite3_errmsg(connection_);
                failure.what = what;
                failure.row = &row;
            }
            sqlite3_reset(stmt);  // after a failed step: ready for the next row
            // Only a refused row leaves the transaction going; anything else (a full disk,
            // no memory) may have ended it, so the rows go no further.
            if ((rc & 0xFF) != SQLITE_CONSTRAINT) return false;
        }
        return true;
    };

    if (!ExecuteLocked("SAVEPOINT import_hash")) return false;
    const std::uint32_t formatLine = formatError ? lineNumber - 1 : 0xFFFFFFFFu;
    bool going = false;
    try {
        going = insertRows(formatLine);
        if (going && failure.row) {
            going = ExecuteLocked("ROLLBACK TO import_hash") && insertRows(failure.lineNumber);
        }
    } catch (...) {
        ExecuteLocked("ROLLBACK TO import_hash");
        ExecuteLocked("RELEASE import_hash");
        throw;
    }
    if (!going) {
        // Nothing of this import stays; the transaction may be gone already, and an outer
        // one is the caller's to end.
        ExecuteLocked("ROLLBACK TO import_hash");
    }
    ExecuteLocked("RELEASE import_hash");
    if (failure.row) {
        SetErrorText(failure.code, failure.message);
        throw std::runtime_error(failure.what + " in line: " +
                                 std::string(failure.row->line, failure.row->lineLength));
    }
    if (formatError) std::rethrow_exception(formatError);
    return true;
}

bool DvDbFile::ImportPhrasesLocked(const std::wstring& text) {
    if (text.empty()) return false;
    const std::vector<PhraseRecord> records = StringToPhrasesVector(text);
    if (!isOpen_.load(std::memory_order_relaxed)) {
        SetErrorText(SQLITE_MISUSE, "database is not open");
        return false;
    }
    InsertStatement insert(connection_, "insert into p (id,p,wh,wb,c) values (?,?,?,?,?)");
    sqlite3_stmt* stmt = insert.Get();
    if (!stmt) return CheckResult(sqlite3_errcode(connection_), SQLITE_OK);
    for (const PhraseRecord& record : records) {
        const std::u16string phrase = ToUtf16(record.phrase);
        const char category = static_cast<char>(record.category);
        if (!CheckResult(sqlite3_bind_int(stmt, 1, record.id), SQLITE_OK) ||
            !CheckResult(sqlite3_bind_text16(stmt, 2, phrase.data(), static_cast<int>(phrase.size() * 2),
                                             SQLITE_TRANSIENT),
                         SQLITE_OK) ||
            !CheckResult(sqlite3_bind_int(stmt, 3, record.wh), SQLITE_OK) ||
            !CheckResult(sqlite3_bind_int(stmt, 4, record.wb), SQLITE_OK) ||
            !CheckResult(sqlite3_bind_text(stmt, 5, &category, 1, SQLITE_TRANSIENT), SQLITE_OK) ||
            !CheckResult(sqlite3_step(stmt), SQLITE_DONE) || !CheckResult(sqlite3_reset(stmt), SQLITE_OK)) {
            return false;
        }
    }
    return true;
}

bool DvDbFile::ImportRegexFiltersLocked(const std::wstring& text) {
    const std::vector<RegexFilterRecord> records = StringToRegexFilterVector(text);
    if (!isOpen_.load(std::memory_order_relaxed)) {
        SetErrorText(SQLITE_MISUSE, "database is not open");
        return false;
    }
    InsertStatement insert(connection_, "insert into regex (id,ex,c) values (?,?,?)");
    sqlite3_stmt* stmt = insert.Get();
    if (!stmt) return CheckResult(sqlite3_errcode(connection_), SQLITE_OK);
    for (const RegexFilterRecord& record : records) {
        const std::u16string expression = ToUtf16(record.expression);
        const char categories[3] = {static_cast<char>(record.categories[0]),
                                    static_cast<char>(record.categories[1]),
                                    static_cast<char>(record.categories[2])};
        if (!CheckResult(sqlite3_bind_int(stmt, 1, record.id), SQLITE_OK) ||
            !CheckResult(sqlite3_bind_text16(stmt, 2, expression.data(),
                                             static_cast<int>(expression.size() * 2), SQLITE_TRANSIENT),
                         SQLITE_OK) ||
            !CheckResult(sqlite3_bind_text(stmt, 3, categories, 3, SQLITE_TRANSIENT), SQLITE_OK) ||
            !CheckResult(sqlite3_step(stmt), SQLITE_DONE) || !CheckResult(sqlite3_reset(stmt), SQLITE_OK)) {
            return false;
        }
    }
    return true;
}

bool DvDbFile::ReplaceClientFilters(const std::string& hashText, const std::wstring& phraseText,
                                    const std::wstring& regexText, std::int32_t version,
                                    ClientImportResults& results,
                                    const std::function<void(ClientImportStep)>& beforeStep) {
    results = ClientImportResults{};
    std::lock_guard lock(mutex_);
    if (!ExecuteLocked("BEGIN IMMEDIATE")) return false;
    // Keeps the failure's error, not the rollback's.
    const auto rollback = [this] {
        const std::int32_t code = lastErrorCode_;
        const std::string text = lastError_;
        ExecuteLocked("ROLLBACK");
        SetErrorText(code, text);
    };
    try {
        const auto step = [&beforeStep](ClientImportStep which) {
            if (beforeStep) beforeStep(which);
        };
        step(ClientImportStep::kHashes);
        results.hashes = ExecuteLocked("delete from u") && ImportHashLocked(hashText);
        step(ClientImportStep::kPhrases);
        results.phrases = ExecuteLocked("delete from p") && ImportPhrasesLocked(phraseText);
        step(ClientImportStep::kRegex);
        results.regex = ExecuteLocked("delete from regex") && ImportRegexFiltersLocked(regexText);
        if (results.hashes && results.phrases && results.regex)
            results.version = SetVersionLocked(version, "db");
    } catch (...) {
        rollback();
        cache_.Clear();
        throw;
    }
    bool committed = false;
    if (results.version) {
        committed = ExecuteLocked("COMMIT");
        if (!committed) results.version = false;
    }
    if (!committed) rollback();
    // After the import, not before: lookups made while it ran may have cached old rows.
    cache_.Clear();
    return committed;
}

}  // namespace brenhall
