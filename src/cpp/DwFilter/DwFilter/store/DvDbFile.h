// One encrypted content-filter database file ("s.db" or "c.db"): schema, codec key,
// fixed statements, the cached hash lookup and the table readers.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_changeset_iter;

namespace brenhall {

// The schema of both databases, run unchanged as one multi-statement text.
const std::string& DbSchemaText();

// The codec key of both databases, assembled on first use from the build setting.
// Never log or print it.
const std::string& DbCodecKey();

inline constexpr std::int32_t kDbSchemeVersion = 3;
inline constexpr std::int32_t kDbOpenReadOnly = 1;
inline constexpr std::int32_t kDbOpenReadWrite = 2;
inline constexpr std::int32_t kDbOpenReadWriteCreate = 6;

// Category bytes as stored: up to three, a zero byte ends a shorter list.
using CategoryBytes = std::array<std::uint8_t, 3>;

// Up to three bytes of a stored category text, stopping at its first zero byte.
CategoryBytes CategoryBytesFromText(const unsigned char* text, std::size_t length);

struct PhraseRecord {
    std::int32_t id = 0;
    std::wstring phrase;
    std::uint8_t category = 0;
    std::int8_t wh = 0;
    std::int8_t wb = 0;
};

struct RegexFilterRecord {
    RegexFilterRecord() = default;
    RegexFilterRecord(std::int32_t filterId, std::wstring expr, const CategoryBytes& cats);

    std::int32_t id = 0;
    std::wstring expression;
    CategoryBytes categories{};
    // The expression as UTF-8, the form the address bytes are in when it is matched.
    std::string expressionUtf8;
};

struct ContentTypeRecord {
    std::int32_t id = 0;
    std::string typeId;
    CategoryBytes categories{};
};

struct ContentTypeRules {
    std::vector<ContentTypeRecord> extensionRules;
    std::vector<ContentTypeRecord> typeRules;
    std::vector<std::uint8_t> categories;
};

// The import texts of the phrase and regex tables (header line first, never imported);
// a malformed line throws std::runtime_error naming it.
std::vector<PhraseRecord> StringToPhrasesVector(const std::wstring& text);
std::vector<RegexFilterRecord> StringToRegexFilterVector(const std::wstring& text);

// The steps of ReplaceClientFilters, in order.
enum class ClientImportStep { kHashes, kPhrases, kRegex };

// What ReplaceClientFilters achieved, step by step.
struct ClientImportResults {
    bool hashes = false;
    bool phrases = false;
    bool regex = false;
    bool version = false;
};

// Adds one unless the counter is at its maximum: the hottest keys keep their rank
// instead of wrapping to the most negative count and being pruned first.
void IncrementSaturating(std::atomic<std::int32_t>& counter);

// Result bytes of a hash lookup: three category bytes and the flag byte.
using HashBytes = std::array<std::uint8_t, 4>;

// A read-only connection of a file's lookup pool with its own prepared statements.
struct LookupConnection {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;  // the hash lookup
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* anyRow = nullptr;  // whether the address table holds a row
};

// Bounded cache of hash lookups, found or not. Lookups take a shared lock and count
// their hit atomically, so the network threads do not queue behind each other.
class HashCache {
public:
    static constexpr std::int32_t kDefaultLimit = 3000;

    explicit HashCache(std::int32_t limit = kDefaultLimit) : limit_(limit) {}

    // True on a hit; the bytes are copied only for an entry whose key was found.
    bool Lookup(const std::string& key, HashBytes& bytes, bool& found) const;
    // Stores or overwrites an entry with a hit count of 0, pruning first when full.
    void Store(const std::string& key, const HashBytes& bytes, bool found);
    void Clear();

    std::int32_t GetLimit() const { return limit_; }
    std::size_t Size() const;
    // Hit count of an entry, or -1 when the key is not cached.
    std::int32_t GetHits(const std::string& key) const;

private:
    struct Entry {
        HashBytes bytes{};
        bool found = false;
        mutable std::atomic<std::int32_t> hits{0};
    };
    using EntryNode = std::unordered_map<std::string, Entry>::node_type;
    // Moves the pruned entries out, to be freed once the lock is let go.
    void PruneLocked(std::vector<EntryNode>& pruned);

    std::int32_t limit_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// The file's lock: lookups share it, everything on the main connection (imports, updates,
// the table readers) holds it alone. A waiting writer holds back new lookups, so a steady
// stream of cache misses cannot starve an import.
//
// Every release of the lock held alone counts one generation: rows may have changed, so
// answers remembered from an earlier generation no longer hold.
class DbFileLock {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();
    std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> generation_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int32_t readers_ = 0;
    std::int32_t writersWaiting_ = 0;
    bool writer_ = false;
};

class DvDbFile {
public:
    // Read-only connections that answer cache misses side by side, at most this many
    // (fewer on a machine with fewer processors).
    static constexpr std::size_t kMaxLookupConnections = 8;

    explicit DvDbFile(const std::wstring& path);
    // Another codec key than the build's (operator tools); an empty key opens without a codec.
    DvDbFile(const std::wstring& path, const std::string& codecKey);
    DvDbFile(const DvDbFile&) = delete;
    DvDbFile& operator=(const DvDbFile&) = delete;
    virtual ~DvDbFile();

    bool Open(std::int32_t flags);
    void Close();
    bool Create();
    bool IsOpen() const { return isOpen_.load(std::memory_order_acquire); }

    bool Execute(const std::string& sql);
    bool ExecuteToText(const std::string& sql, std::string& text);

    std::int32_t GetVersion(const std::string& name);
    bool SetVersion(std::int32_t version, const std::string& name);

    // -1 error or closed, 0 not found, 1 found (bytes filled). Misses from several threads
    // run side by side on the lookup pool; they wait while the main connection writes.
    std::int32_t FindHash(const std::string& key, HashBytes& bytes);

    bool GetPhrasesWhere(std::vector<PhraseRecord>& phrases, const std::string& condition);
    bool GetAllPhrases(std::vector<PhraseRecord>& phrases);
    bool GetPhrasesByIds(std::vector<PhraseRecord>& phrases, const std::string& ids);
    bool GetAllRegexFilters(std::vector<RegexFilterRecord>& filters);
    bool GetContentTypes(ContentTypeRules& rules);
    bool GetTxtValue(const std::string& name, std::string& value);
    std::string GetTxtValueOr(const std::string& name, const std::string& defaultValue);

    // Empties the lookup cache (after the address table was rewritten) and starts a new
    // generation.
    void ClearCache();
    // Changes whenever rows may have changed (every write, Open, Close, ClearCache). An
    // answer read at one generation holds as long as the generation stays the same.
    std::uint64_t GetGeneration() const { return mutex_.Generation(); }

    // The lookups of one decision in this file: every key that the lookup cache does not
    // answer is read in one read transaction on one pooled connection, started at the
    // first such key and ended with the batch. Whether the address table holds any row is
    // learnt once per generation, so a file without addresses costs no transaction.
    class LookupBatch {
    public:
        explicit LookupBatch(DvDbFile& file) : file_(file) {}
        ~LookupBatch() { End(); }
        LookupBatch(const LookupBatch&) = delete;
        LookupBatch& operator=(const LookupBatch&) = delete;

        // True when the file is open and its address table is known to be empty: no key
        // can be found, and no key needs to be made.
        bool NothingToFind();
        // As FindHash: -1 error or closed, 0 not found, 1 found (bytes filled).
        std::int32_t Find(const std::string& key, HashBytes& bytes);
        // True when some answer of this batch came from a failed lookup.
        bool Failed() const { return failed_; }

    private:
        bool Begin();
        void End();

        DvDbFile& file_;
        LookupConnection* lookup_ = nullptr;
        std::uint64_t generation_ = 0;
        bool begun_ = false;
        bool locked_ = false;
        bool fallback_ = false;  // answered by FindHash, key by key
        bool failed_ = false;
    };
    const HashCache& GetCache() const { return cache_; }

    // Content-filter imports: rows from the import texts. Format errors throw.
    bool ImportHashFromString(const std::string& text);
    bool ImportPhrasesFromString(const std::wstring& text);
    bool ImportRegexFiltersFromString(const std::wstring& text);
    // Replaces u, p and regex and sets "db" in one transaction, rolled back on any failure
    // or exception; lookups wait for it, and the lookup cache is emptied afterwards.
    bool ReplaceClientFilters(const std::string& hashText, const std::wstring& phraseText,
                              const std::wstring& regexText, std::int32_t version,
                              ClientImportResults& results,
                              const std::function<void(ClientImportStep)>& beforeStep = {});

    // The same rebuild in a copy beside the file (path + ".~new"), which then replaces it:
    // lookups read the old tables until the new ones are complete and wait only for the
    // swap. A failed rebuild leaves the file as it was.
    bool RebuildBesideAndSwap(const std::string& hashText, const std::wstring& phraseText,
                              const std::wstring& regexText, std::int32_t version,
                              ClientImportResults& results,
                              const std::function<void(ClientImportStep)>& beforeStep = {});

    // Changeset updates: conflicting changes are counted and skipped.
    bool ApplyChangeset(const std::string& changeset);
    // An update's SQL, which may not attach other files; empties the lookup cache.
    bool ExecuteUpdateSql(const std::string& sql);
    std::int32_t GetConflictCount() const;

    std::wstring GetPath() const { return path_; }
    std::int32_t GetLastErrorCode() const;
    std::string GetLastError() const;

protected:
    // Runs work on the open connection under the file's lock; false when closed. The
    // importers and the changeset apply build on this.
    bool WithConnection(const std::function<bool(sqlite3*)>& work);
    // Runs a query through WithConnection and hands each row to onRow; a thrown exception
    // fails the read with the reader's name in the error text.
    bool ReadRows(const std::string& sql, const char* reader,
                  const std::function<void(sqlite3_stmt*)>& onRow);

    // Both expect the file's lock to be held.
    bool CheckResult(int result, int expected);
    void SetError(int result, char* message);
    void SetErrorText(int result, const std::string& text);

private:
    friend class LookupBatch;
    static int CountConflict(void* context, int conflict, sqlite3_changeset_iter* iterator);
    bool ImportHashLocked(const std::string& text);
    bool ImportPhrasesLocked(const std::wstring& text);
    bool ImportRegexFiltersLocked(const std::wstring& text);
    bool OpenLocked(std::int32_t flags);
    void CloseLocked();
    bool ExecuteLocked(const std::string& sql);
    bool ExecuteToTextLocked(const std::string& sql, std::string& text);
    bool SetVersionLocked(std::int32_t version, const std::string& name);

    void OpenLookupPoolLocked(const std::string& fileName);
    void CloseLookupPoolLocked();
    // Both need the file's lock held shared or alone. Null when the pool is empty.
    LookupConnection* AcquireLookupConnection();
    void ReleaseLookupConnection(LookupConnection* lookup);

    // Held alone: the main connection, its statement and the error state. Held shared:
    // lookups on the pool, which leave the error state to the main connection.
    mutable DbFileLock mutex_;
    // Set up by Open and retired by Close with the lock held alone; lookups check
    // connections out of it with the lock held shared.
    std::vector<LookupConnection> lookupPool_;
    std::mutex poolMutex_;  // the free list
    std::condition_variable lookupFreed_;
    std::vector<LookupConnection*> freeLookups_;
    sqlite3* connection_ = nullptr;
    std::string lastError_;
    sqlite3_stmt* lookupStatement_ = nullptr;
    const std::wstring path_;
    const std::string codecKey_;
    HashCache cache_;
    std::int32_t lastErrorCode_ = 0;
    std::int32_t conflictCount_ = 0;
    std::atomic<bool> isOpen_{false};
    // (generation + 1) * 2, plus 1 when the address table was empty at that generation;
    // 0 while unknown.
    std::atomic<std::uint64_t> addressRowsKnown_{0};
};

}  // namespace brenhall
