#include "DvDbWriter.h"

#include <sqlite3.h>

namespace dvdb {

namespace {

// One prepared statement, finalised on every path.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ready() const { return stmt_ != nullptr; }
    sqlite3_stmt* Get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

bool DvDbWriter::SetText(const std::string& name, const std::string& value) {
    return WithConnection([&](sqlite3* db) {
        Statement ins(db, "insert or replace into txt (name,value) values (?,?)");
        if (!ins.Ready()) return CheckResult(sqlite3_errcode(db), SQLITE_OK);
        sqlite3_bind_text(ins.Get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins.Get(), 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return CheckResult(sqlite3_step(ins.Get()), SQLITE_DONE);
    });
}

bool DvDbWriter::AddContentType(std::int32_t id, const std::string& typeId, const std::string& categories) {
    return WithConnection([&](sqlite3* db) {
        Statement ins(db, "insert into ct (id,typeid,c) values (?,?,?)");
        if (!ins.Ready()) return CheckResult(sqlite3_errcode(db), SQLITE_OK);
        sqlite3_bind_int(ins.Get(), 1, id);
        sqlite3_bind_text(ins.Get(), 2, typeId.data(), static_cast<int>(typeId.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins.Get(), 3, categories.data(), static_cast<int>(categories.size()),
                          SQLITE_TRANSIENT);
        return CheckResult(sqlite3_step(ins.Get()), SQLITE_DONE);
    });
}

}  // namespace dvdb
