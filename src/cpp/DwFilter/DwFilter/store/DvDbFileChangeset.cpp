// Changeset updates of DvDbFile: one changeset applied in SQLite's own savepoint, with
// conflicting changes counted and skipped, and the SQL that may run before it.
#include <sqlite3.h>

#include "store/DvDbFile.h"

namespace brenhall {

namespace {

// The error code left by a changeset whose conflicting changes were skipped.
constexpr int kConflictErrorCode = 11;

// An update's SQL comes from a local file: it may change this database, but never
// attach another file (which could create or overwrite any path the service can reach).
int RefuseAttach(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

}  // namespace

int DvDbFile::CountConflict(void* context, int, sqlite3_changeset_iter*) {
    if (context) ++static_cast<DvDbFile*>(context)->conflictCount_;
    return SQLITE_CHANGESET_OMIT;
}

bool DvDbFile::ApplyChangeset(const std::string& changeset) {
    if (changeset.empty()) return false;
    std::lock_guard lock(mutex_);
    if (!isOpen_.load(std::memory_order_relaxed)) {
        SetErrorText(SQLITE_MISUSE, "database is not open");
        return false;
    }
    conflictCount_ = 0;
    lastErrorCode_ = 0;
    const int rc =
        sqlite3changeset_apply(connection_, static_cast<int>(changeset.size()),
                               const_cast<char*>(changeset.data()), nullptr, &DvDbFile::CountConflict, this);
    if (rc != SQLITE_OK) SetErrorText(rc, sqlite3_errmsg(connection_));
    if (lastErrorCode_ == 0 && conflictCount_ > 0) {
        SetErrorText(kConflictErrorCode, "Update conflicts count: " + std::to_string(conflictCount_));
    }
    cache_.Clear();
    return rc == SQLITE_OK && conflictCount_ == 0;
}

bool DvDbFile::ExecuteUpdateSql(const std::string& sql) {
    bool ok;
    {
        std::lock_guard lock(mutex_);
        if (!isOpen_.load(std::memory_order_relaxed)) {
            SetErrorText(SQLITE_MISUSE, "database is not open");
            return false;
        }
        sqlite3_set_authorizer(connection_, &RefuseAttach, nullptr);
        ok = ExecuteLocked(sql);
        sqlite3_set_authorizer(connection_, nullptr, nullptr);
        // Before the lock is let go: the generation that follows has no old answers.
        cache_.Clear();
    }
    return ok;
}

std::int32_t DvDbFile::GetConflictCount() const {
    std::lock_guard lock(mutex_);
    return conflictCount_;
}

}  // namespace brenhall
