#include "store/DvDbFile.h"

#include <windows.h>

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <limits>
#include <shared_mutex>
#include <thread>

#include <brenhall/Text.h>
#include <dw_build_settings.h>

#include "store/DbPath.h"

namespace brenhall {

namespace {

constexpr char kSchemaText[] =
    "CREATE TABLE [p] ([id] NUMERIC UNIQUE NOT NULL, [p] TEXT NOT NULL, [wh] INTEGER(1) NOT NULL, [wb] "
    "INTEGER(1) NOT NULL, [c] VARCHAR(1) NOT NULL, PRIMARY KEY ([id]), UNIQUE([id] ASC));CREATE TABLE [u] "
    "([h] "
    "NVARCHAR(40) UNIQUE NOT NULL, [c] VARCHAR(3) NOT NULL, [f] INTEGER(1) NOT NULL, PRIMARY KEY([h]), "
    "UNIQUE([h] ASC));CREATE TABLE [txt] ([name] VARCHAR(32)  UNIQUE NOT NULL,[value] TEXT, PRIMARY "
    "KEY([name]), UNIQUE([name] ASC));CREATE TABLE [v] ([name] VARCHAR(32) NOT NULL, [ver] NUMERIC NOT NULL, "
    "PRIMARY KEY([name]), UNIQUE([name] ASC));CREATE TABLE [ct] ([id] NUMERIC UNIQUE NOT NULL, [typeid] TEXT "
    "NOT NULL, [c] VARCHAR(3) NOT NULL, PRIMARY KEY ([id]), UNIQUE([id] ASC));CREATE TABLE [regex] ([id] "
    "NUMERIC UNIQUE NOT NULL, [ex] TEXT NOT NULL, [c] VARCHAR(3) NOT NULL, PRIMARY KEY ([id]), UNIQUE([id] "
    "ASC));";

constexpr char kLookupSql[] = "select c,f from u where h = ?";
constexpr char kCodecCipher[] = "aes128cbc";

// Finalises a statement whatever way the reader leaves.
class StatementGuard {
public:
    explicit StatementGuard(sqlite3_stmt*& stmt) : stmt_(stmt) {}
    ~StatementGuard() {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
    StatementGuard(const StatementGuard&) = delete;
    StatementGuard& operator=(const StatementGuard&) = delete;

private:
    sqlite3_stmt*& stmt_;
};

std::string ColumnText(sqlite3_stmt* stmt, int column) {
    const auto* text = sqlite3_column_text(stmt, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

CategoryBytes ColumnCategories(sqlite3_stmt* stmt, int column) {
    const auto* text = sqlite3_column_text(stmt, column);
    if (!text) return {};
    return CategoryBytesFromText(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The codec of the older layout: AES-128-CBC with the first page encrypted whole.
int ConfigureCodec(sqlite3* db, const std::string& key) {
    const int cipher = sqlite3mc_cipher_index(kCodecCipher);
    if (cipher < 0 || sqlite3mc_config(db, "cipher", cipher) != cipher) return SQLITE_ERROR;
    if (sqlite3mc_config_cipher(db, kCodecCipher, "legacy", 1) != 1) return SQLITE_ERROR;
    if (sqlite3mc_config_cipher(db, kCodecCipher, "legacy_page_size", dw_build_settings::kDbLegacyPageSize) !=
        dw_build_settings::kDbLegacyPageSize) {
        return SQLITE_ERROR;
    }
    return sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size()));
}

// Process-wide settings, made before SQLite initialises itself at the first open. Without
// the allocation statistics no allocation takes SQLite's global memory mutex, which lookups
// running side by side would otherwise queue on. Once initialised (by an earlier user of
// SQLite) the setting is refused and the default stays.
void ConfigureSqliteOnce() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

// Opens one connection to the file, with the codec set up when there is a key; null with
// the result code and text on failure.
sqlite3* OpenConnection(const std::string& fileName, int flags, const std::string& codecKey, int& rc,
                        std::string& error) {
    ConfigureSqliteOnce();
    sqlite3* db = nullptr;
    rc = sqlite3_open_v2(fileName.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    if (!codecKey.empty()) {
        rc = ConfigureCodec(db, codecKey);
        if (rc != SQLITE_OK) {
            error = std::string("codec set-up failed: ") + sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            return nullptr;
        }
    }
    return db;
}

// What a failed lookup leaves: the result code and the connection's message at the time.
struct LookupFailure {
    int code = SQLITE_OK;
    std::string text;
};

// One hash lookup on a connection, preparing its statement on first use: -1 on failure,
// 0 not found, 1 found. The result is four zero bytes unless a row was found.
int StepLookup(sqlite3* db, sqlite3_stmt*& stmt, const std::string& key, HashBytes& result,
               LookupFailure& failure) {
    result = HashBytes{};
    const auto fail = [&](int rc) {
        failure = {rc, sqlite3_errmsg(db)};
        return -1;
    };
    if (!stmt) {
        const int rc = sqlite3_prepare_v2(db, kLookupSql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            stmt = nullptr;
            return fail(rc);
        }
    }
    int rc = sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_STATIC);
    if (rc != SQLITE_OK) {
        fail(rc);
        sqlite3_reset(stmt);
        return -1;
    }
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        fail(rc);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return -1;
    }
    const bool row = rc == SQLITE_ROW;
    if (row) {
        const CategoryBytes cats = ColumnCategories(stmt, 0);
        std::copy(cats.begin(), cats.end(), result.begin());
        result[3] = static_cast<std::uint8_t>(sqlite3_column_int(stmt, 1) & 0xFF);
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return row ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DbFileLock

void DbFileLock::lock() {
    std::unique_lock lock(mutex_);
    ++writersWaiting_;
    changed_.wait(lock, [this] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
}

void DbFileLock::unlock() {
    {
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        writer_ = false;
    }
    changed_.notify_all();
}

void DbFileLock::lock_shared() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
}

void DbFileLock::unlock_shared() {
    bool wakeWriter;
    {
        std::lock_guard lock(mutex_);
        wakeWriter = --readers_ == 0 && writersWaiting_ > 0;
    }
    if (wakeWriter) changed_.notify_all();
}

const std::string& DbSchemaText() {
    static const std::string text(kSchemaText);
    return text;
}

const std::string& DbCodecKey() {
    // Assembled from its pieces on first use, so nothing initialised earlier can copy
    // an empty key.
    static const std::string key = [] {
        const auto& k = dw_build_settings::kDbCodecKey;
        std::string first(reinterpret_cast<const char*>(k), 4);
        std::string second(reinterpret_cast<const char*>(k) + 4, 4);
        const char last = static_cast<char>(k[8]);
        return first + second + last;
    }();
    return key;
}

CategoryBytes CategoryBytesFromText(const unsigned char* text, std::size_t length) {
    CategoryBytes bytes{};
    for (std::size_t i = 0; i < length && i < bytes.size(); ++i) {
        if (text[i] == 0) break;
        bytes[i] = text[i];
    }
    return bytes;
}

RegexFilterRecord::RegexFilterRecord(std::int32_t filterId, std::wstring expr, const CategoryBytes& cats)
    : id(filterId),
      expression(std::move(expr)),
      categories(cats),
      expressionUtf8(WStringToString(expression, CP_UTF8)) {}

// ---------------------------------------------------------------------------------------------
// HashCache

void IncrementSaturating(std::atomic<std::int32_t>& counter) {
    std::int32_t value = counter.load(std::memory_order_relaxed);
    while (value < std::numeric_limits<std::int32_t>::max() &&
           !counter.compare_exchange_weak(value, value + 1, std::memory_order_relaxed)) {
    }
}

namespace {

// The cache's lock is held for a map operation at a time: a thread that finds it taken
// tries again a few times before it sleeps, which costs less than being woken.
template <typename TryLock, typename Lock>
void LockBriefly(TryLock tryLock, Lock lock) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (tryLock()) return;
        std::this_thread::yield();
    }
    lock();
}

}  // namespace

bool HashCache::Lookup(const std::string& key, HashBytes& bytes, bool& found) const {
    LockBriefly([this] { return mutex_.try_lock_shared(); }, [this] { mutex_.lock_shared(); });
    std::shared_lock lock(mutex_, std::adopt_lock);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    IncrementSaturating(it->second.hits);
    found = it->second.found;
    if (found) bytes = it->second.bytes;
    return true;
}

void HashCache::Store(const std::string& key, const HashBytes& bytes, bool found) {
    if (limit_ == 0) return;
    // The entry is made before the lock is taken, and pruned or unneeded entries are
    // freed after it is let go: the lock covers no allocation.
    std::unordered_map<std::string, Entry> staging;
    Entry& staged = staging[key];
    staged.bytes = bytes;
    staged.found = found;
    auto node = staging.extract(staging.begin());
    std::vector<EntryNode> pruned;
    LockBriefly([this] { return mutex_.try_lock(); }, [this] { mutex_.lock(); });
    std::unique_lock lock(mutex_, std::adopt_lock);
    if (entries_.size() >= static_cast<std::size_t>(limit_)) PruneLocked(pruned);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        entries_.insert(std::move(node));
        return;
    }
    Entry& e = it->second;
    e.bytes = bytes;
    e.found = found;
    e.hits.store(0, std::memory_order_relaxed);
}

void HashCache::PruneLocked(std::vector<EntryNode>& pruned) {
    std::vector<std::int32_t> hits;
    hits.reserve(entries_.size());
    for (const auto& [key, e] : entries_) hits.push_back(e.hits.load(std::memory_order_relaxed));
    auto index = static_cast<std::int64_t>(static_cast<double>(limit_) * 0.2) - 1;
    index = std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(hits.size()) - 1);
    // The value a full sort would put at the index, found without sorting.
    const auto at = hits.begin() + index;
    std::nth_element(hits.begin(), at, hits.end());
    const std::int32_t threshold = *at;
    pruned.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto next = std::next(it);
        if (it->second.hits.load(std::memory_order_relaxed) <= threshold)
            pruned.push_back(entries_.extract(it));
        it = next;
    }
}

void HashCache::Clear() {
    std::unique_lock lock(mutex_);
    entries_.clear();
}

std::size_t HashCache::Size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

std::int32_t HashCache::GetHits(const std::string& key) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? -1 : it->second.hits.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// DvDbFile

DvDbFile::DvDbFile(const std::wstring& path) : DvDbFile(path, DbCodecKey()) {}

DvDbFile::DvDbFile(const std::wstring& path, const std::string& codecKey)
    : path_(path), codecKey_(codecKey) {}

DvDbFile::~DvDbFile() {
    Close();
}

bool DvDbFile::Open(std::int32_t flags) {
    std::lock_guard lock(mutex_);
    return OpenLocked(flags);
}

bool DvDbFile::OpenLocked(std::int32_t flags) {
    if (isOpen_.load(std::memory_order_relaxed)) return true;
    const std::string fileName = DbNativePath(path_);
    if (fileName.empty()) {
        // SQLite would open a private temporary database for an empty name.
        SetErrorText(SQLITE_CANTOPEN, "the database path has no file-system form");
        return false;
    }
    int rc = SQLITE_OK;
    std::string error;
    sqlite3* db = OpenConnection(fileName, flags, codecKey_, rc, error);
    if (!db) {
        SetErrorText(rc, error);
        return false;
    }
    connection_ = db;
    OpenLookupPoolLocked(fileName);
    isOpen_.store(true, std::memory_order_release);
    return true;
}

void DvDbFile::OpenLookupPoolLocked(const std::string& fileName) {
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t size = std::min(kMaxLookupConnections, processors);
    lookupPool_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        int rc = SQLITE_OK;
        std::string error;
        // A reader that cannot be opened only narrows the pool; with none at all the
        // lookups use the main connection.
        sqlite3* db =
            OpenConnection(fileName, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, codecKey_, rc, error);
        if (!db) break;
        lookupPool_.push_back({db, nullptr});
    }
    std::lock_guard lock(poolMutex_);
    for (auto& lookup : lookupPool_) freeLookups_.push_back(&lookup);
}

void DvDbFile::Close() {
    std::lock_guard lock(mutex_);
    CloseLocked();
}

void DvDbFile::CloseLocked() {
    cache_.Clear();
    if (!isOpen_.load(std::memory_order_relaxed)) return;
    // The lock held alone means no lookup has a pooled connection checked out.
    CloseLookupPoolLocked();
    if (lookupStatement_) {
        sqlite3_finalize(lookupStatement_);
        lookupStatement_ = nullptr;
    }
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    isOpen_.store(false, std::memory_order_release);
}

void DvDbFile::CloseLookupPoolLocked() {
    {
        std::lock_guard lock(poolMutex_);
        freeLookups_.clear();
    }
    for (auto& lookup : lookupPool_) {
        for (sqlite3_stmt* stmt : {lookup.statement, lookup.begin, lookup.commit, lookup.anyRow}) {
            if (stmt) sqlite3_finalize(stmt);
        }
        sqlite3_close_v2(lookup.db);
    }
    lookupPool_.clear();
}

LookupConnection* DvDbFile::AcquireLookupConnection() {
    if (lookupPool_.empty()) return nullptr;
    std::unique_lock lock(poolMutex_);
    lookupFreed_.wait(lock, [this] { return !freeLookups_.empty(); });
    LookupConnection* lookup = freeLookups_.back();
    freeLookups_.pop_back();
    return lookup;
}

void DvDbFile::ReleaseLookupConnection(LookupConnection* lookup) {
    {
        std::lock_guard lock(poolMutex_);
        freeLookups_.push_back(lookup);
    }
    lookupFreed_.notify_one();
}

bool DvDbFile::Create() {
    std::lock_guard lock(mutex_);
    CloseLocked();
    if (!DeleteFileW(path_.c_str())) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            SetErrorText(static_cast<int>(error), "cannot delete the old database file");
            return false;
        }
    }
    if (!OpenLocked(kDbOpenReadWriteCreate)) return false;
    return ExecuteLocked(DbSchemaText()) && SetVersionLocked(0, "db") &&
           SetVersionLocked(kDbSchemeVersion, "scheme");
}

bool DvDbFile::Execute(const std::string& sql) {
    std::lock_guard lock(mutex_);
    return ExecuteLocked(sql);
}

bool DvDbFile::ExecuteLocked(const std::string& sql) {
    if (!isOpen_.load(std::memory_order_relaxed)) {
        SetErrorText(SQLITE_MISUSE, "database is not open");
        return false;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        SetError(rc, message);
        return false;
    }
    return true;
}

bool DvDbFile::ExecuteToText(const std::string& sql, std::string& text) {
    std::lock_guard lock(mutex_);
    return ExecuteToTextLocked(sql, text);
}

bool DvDbFile::ExecuteToTextLocked(const std::string& sql, std::string& text) {
    if (!isOpen_.load(std::memory_order_relaxed)) {
        SetErrorText(SQLITE_MISUSE, "database is not open");
        return false;
    }
    auto callback = [](void* out, int columns, char** values, char**) -> int {
        auto& s = *static_cast<std::string*>(out);
        for (int i = 0; i < columns; ++i) {
            if (!s.empty()) s.push_back(' ');
            if (values[i]) s.append(values[i]);
        }
        return 0;
    };
    char* message = nullptr;
    const int rc = sqlite3_exec(connection_, sql.c_str(), callback, &text, &message);
    if (rc != SQLITE_OK) {
        SetError(rc, message);
        return false;
    }
    return true;
}

std::int32_t DvDbFile::GetVersion(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!isOpen_.load(std::memory_order_relaxed)) {
        SetErrorText(SQLITE_MISUSE, "database is not open");
        return -1;
    }
    sqlite3_stmt* stmt = nullptr;
    StatementGuard guard(stmt);
    int rc = sqlite3_prepare_v2(connection_, "select ver from v where name = ?", -1, &stmt, nullptr);
    if (rc != SQLITE_OK || sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()),
                                             SQLITE_TRANSIENT) != SQLITE_OK) {
        CheckResult(rc == SQLITE_OK ? SQLITE_ERROR : rc, SQLITE_OK);
        return -1;
    }
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) CheckResult(rc, SQLITE_DONE);
        return -1;
    }
    const std::string text = ColumnText(stmt, 0);
    return text.empty() ? -1 : std::atoi(text.c_str());
}

bool DvDbFile::SetVersion(std::int32_t version, const std::string& name) {
    std::lock_guard lock(mutex_);
    return SetVersionLocked(version, name);
}

bool DvDbFile::SetVersionLocked(std::int32_t version, const std::string& name) {
    if (!isOpen_.load(std::memory_order_relaxed)) {
        SetErrorText(SQLITE_MISUSE, "database is not open");
        return false;
    }
    // Bound rather than spliced, so a name can never change the statement.
    sqlite3_stmt* stmt = nullptr;
    StatementGuard guard(stmt);
    int rc = sqlite3_prepare_v2(connection_, "insert or replace into v(name, ver) values(?, ?)", -1, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return CheckResult(rc, SQLITE_OK);
    rc = sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 2, version);
    if (rc != SQLITE_OK) return CheckResult(rc, SQLITE_OK);
    return CheckResult(sqlite3_step(stmt), SQLITE_DONE);
}

void DvDbFile::SetError(int result, char* message) {
    if (message) {
        SetErrorText(result, message);
        sqlite3_free(message);
    } else {
        SetErrorText(result, "SQLite error no: " + std::to_string(result));
    }
}

void DvDbFile::SetErrorText(int result, const std::string& text) {
    lastErrorCode_ = result;
    lastError_ = text;
}

bool DvDbFile::CheckResult(int result, int expected) {
    if (result == expected) return true;
    SetErrorText(result, connection_ ? sqlite3_errmsg(connection_) : sqlite3_errstr(result));
    return false;
}

std::int32_t DvDbFile::GetLastErrorCode() const {
    std::lock_guard lock(mutex_);
    return lastErrorCode_;
}

std::string DvDbFile::GetLastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void DvDbFile::ClearCache() {
    // Under the lock held alone: its release starts the new generation only once no
    // lookup can store an old answer any more.
    std::lock_guard lock(mutex_);
    cache_.Clear();
}

namespace {

// Steps a statement without parameters that returns no row or one; prepares it on first
// use. SQLITE_ROW, SQLITE_DONE or the error.
int StepOnce(sqlite3* db, sqlite3_stmt*& stmt, const char* sql) {
    if (!stmt) {
        const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            stmt = nullptr;
            return rc;
        }
    }
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc;
}

}  // namespace

bool DvDbFile::LookupBatch::Begin() {
    begun_ = true;
    file_.mutex_.lock_shared();
    locked_ = true;
    generation_ = file_.GetGeneration();
    if (!file_.isOpen_.load(std::memory_order_relaxed)) {
        End();
        return false;
    }
    // While a caller keeps a transaction open on the main connection, lookups go there
    // (FindHash) and see its uncommitted rows.
    if (sqlite3_get_autocommit(file_.connection_)) lookup_ = file_.AcquireLookupConnection();
    if (lookup_ && StepOnce(lookup_->db, lookup_->begin, "BEGIN") == SQLITE_DONE) return true;
    End();
    fallback_ = true;
    return false;
}

void DvDbFile::LookupBatch::End() {
    if (lookup_) {
        if (!sqlite3_get_autocommit(lookup_->db) &&
            StepOnce(lookup_->db, lookup_->commit, "COMMIT") != SQLITE_DONE) {
            sqlite3_exec(lookup_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        file_.ReleaseLookupConnection(lookup_);
        lookup_ = nullptr;
    }
    if (locked_) {
        file_.mutex_.unlock_shared();
        locked_ = false;
    }
}

bool DvDbFile::LookupBatch::NothingToFind() {
    const std::uint64_t known = file_.addressRowsKnown_.load(std::memory_order_acquire);
    if (known != 0) {
        if ((known >> 1) == file_.GetGeneration() + 1) return (known & 1) != 0;
    }
    if (fallback_ || !file_.isOpen_.load(std::memory_order_acquire)) return false;
    if (!begun_ && !Begin()) return false;
    if (!lookup_) return false;
    const int rc = StepOnce(lookup_->db, lookup_->anyRow, "select 1 from u limit 1");
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
    const bool empty = rc == SQLITE_DONE;
    file_.addressRowsKnown_.store(((generation_ + 1) << 1) | (empty ? 1 : 0), std::memory_order_release);
    return empty;
}

std::int32_t DvDbFile::LookupBatch::Find(const std::string& key, HashBytes& bytes) {
    if (!fallback_) {
        bool found = false;
        if (file_.cache_.Lookup(key, bytes, found)) return found ? 1 : 0;
        if (!begun_) Begin();
        if (lookup_) {
            HashBytes result{};
            LookupFailure failure;
            const int answer = StepLookup(lookup_->db, lookup_->statement, key, result, failure);
            if (answer >= 0) {
                file_.cache_.Store(key, result, answer == 1);
                bytes = result;
                return answer;
            }
            // A reader can fail where the main connection would not (a journal left by a
            // crash needs a writer to roll it back): the main connection answers the rest.
            End();
            fallback_ = true;
        } else if (!fallback_) {
            // Closed.
            failed_ = true;
            return -1;
        }
    }
    End();
    const std::int32_t answer = file_.FindHash(key, bytes);
    if (answer < 0) failed_ = true;
    return answer;
}

std::int32_t DvDbFile::FindHash(const std::string& key, HashBytes& bytes) {
    if (!isOpen_.load(std::memory_order_acquire)) return -1;
    bool found = false;
    if (cache_.Lookup(key, bytes, found)) return found ? 1 : 0;

    HashBytes result{};
    LookupFailure failure;
    {
        // Shared: misses from other threads run beside this one; Close and the writers
        // wait until it has stored its answer, so an import's emptying of the cache
        // always comes after it.
        std::shared_lock lock(mutex_);
        if (!isOpen_.load(std::memory_order_relaxed)) return -1;
        // While a caller keeps a transaction open on the main connection, lookups go
        // there and see its uncommitted rows.
        LookupConnection* lookup = sqlite3_get_autocommit(connection_) ? AcquireLookupConnection() : nullptr;
        if (lookup) {
            const int answer = StepLookup(lookup->db, lookup->statement, key, result, failure);
            ReleaseLookupConnection(lookup);
            if (answer >= 0) {
                cache_.Store(key, result, answer == 1);
                bytes = result;
                return answer;
            }
            // A reader can fail where the main connection would not (a journal left by
            // a crash needs a writer to roll it back): the main connection answers, and
            // its failure is the one recorded.
        }
    }

    std::lock_guard lock(mutex_);
    if (!isOpen_.load(std::memory_order_relaxed)) return -1;
    const int answer = StepLookup(connection_, lookupStatement_, key, result, failure);
    if (answer < 0) {
        SetErrorText(failure.code, failure.text);
        return -1;
    }
    cache_.Store(key, result, answer == 1);
    bytes = result;
    return answer;
}

bool DvDbFile::GetPhrasesWhere(std::vector<PhraseRecord>& phrases, const std::string& condition) {
    return ReadRows("select id,p,wh,wb,c from p " + condition, "GetPhrasesWhere", [&](sqlite3_stmt* stmt) {
        PhraseRecord rec;
        rec.id = sqlite3_column_int(stmt, 0);
        rec.phrase = StringToWString(ColumnText(stmt, 1), CP_UTF8);
        rec.wh = static_cast<std::int8_t>(sqlite3_column_int(stmt, 2) & 0xFF);
        rec.wb = static_cast<std::int8_t>(sqlite3_column_int(stmt, 3) & 0xFF);
        const auto* c = sqlite3_column_text(stmt, 4);
        rec.category = (c && sqlite3_column_bytes(stmt, 4) > 0) ? c[0] : 0;
        phrases.push_back(std::move(rec));
    });
}

bool DvDbFile::GetAllPhrases(std::vector<PhraseRecord>& phrases) {
    return GetPhrasesWhere(phrases, "");
}

bool DvDbFile::GetPhrasesByIds(std::vector<PhraseRecord>& phrases, const std::string& ids) {
    if (ids.empty()) return false;
    // The list is only ever one the store wrote: decimal numbers and commas.
    if (ids.find_first_not_of("0123456789,-") != std::string::npos) return false;
    return GetPhrasesWhere(phrases, "where id in (" + ids + ")");
}

bool DvDbFile::GetAllRegexFilters(std::vector<RegexFilterRecord>& filters) {
    return ReadRows("select id,ex,c from regex", "GetAllRegexFilters", [&](sqlite3_stmt* stmt) {
        filters.emplace_back(sqlite3_column_int(stmt, 0), StringToWString(ColumnText(stmt, 1), CP_UTF8),
                             ColumnCategories(stmt, 2));
    });
}

bool DvDbFile::GetContentTypes(ContentTypeRules& rules) {
    return ReadRows("select id,typeid,c from ct", "GetContentTypes", [&](sqlite3_stmt* stmt) {
        ContentTypeRecord rec;
        rec.id = sqlite3_column_int(stmt, 0);
        rec.typeId = ColumnText(stmt, 1);
        rec.categories = ColumnCategories(stmt, 2);
        if (rec.typeId.empty()) return;
        for (std::uint8_t c : rec.categories) {
            if (c == 0) break;
            if (std::find(rules.categories.begin(), rules.categories.end(), c) == rules.categories.end()) {
                rules.categories.push_back(c);
            }
        }
        (rec.typeId[0] == '.' ? rules.extensionRules : rules.typeRules).push_back(std::move(rec));
    });
}

bool DvDbFile::GetTxtValue(const std::string& name, std::string& value) {
    std::lock_guard lock(mutex_);
    if (!isOpen_.load(std::memory_order_relaxed)) {
        SetErrorText(SQLITE_MISUSE, "database is not open");
        return false;
    }
    sqlite3_stmt* stmt = nullptr;
    StatementGuard guard(stmt);
    try {
        // Bound rather than spliced: the name never becomes part of the statement.
        int rc = sqlite3_prepare_v2(connection_, "select value from txt where name = ?", -1, &stmt, nullptr);
        if (rc != SQLITE_OK) return CheckResult(rc, SQLITE_OK);
        rc = sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) return CheckResult(rc, SQLITE_OK);
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            value = ColumnText(stmt, 0);
            return true;
        }
        return rc == SQLITE_DONE;
    } catch (const std::exception&) {
        lastError_ = "GetTxtValue exception";
        return false;
    }
}

std::string DvDbFile::GetTxtValueOr(const std::string& name, const std::string& defaultValue) {
    std::string value;
    return GetTxtValue(name, value) ? value : defaultValue;
}

bool DvDbFile::WithConnection(const std::function<bool(sqlite3*)>& work) {
    std::lock_guard lock(mutex_);
    if (!isOpen_.load(std::memory_order_relaxed)) {
        SetErrorText(SQLITE_MISUSE, "database is not open");
        return false;
    }
    return work(connection_);
}

bool DvDbFile::ReadRows(const std::string& sql, const char* reader,
                        const std::function<void(sqlite3_stmt*)>& onRow) {
    return WithConnection([&](sqlite3* db) {
        sqlite3_stmt* stmt = nullptr;
        StatementGuard guard(stmt);
        try {
            const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
            if (rc != SQLITE_OK) return CheckResult(rc, SQLITE_OK);
            while (sqlite3_step(stmt) == SQLITE_ROW) onRow(stmt);
            return true;
        } catch (const std::exception&) {
            lastError_ = std::string(reader) + " exception";
            return false;
        }
    });
}

}  // namespace brenhall
