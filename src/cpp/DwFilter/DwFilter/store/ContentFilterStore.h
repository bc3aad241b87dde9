// The content-filter store: both databases, the in-memory rules, the URL decision and
// the page analysis. Every decision reads one immutable snapshot of the rules; a reload
// builds a new snapshot and publishes it whole.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/AddressCache.h"
#include "store/DvContentSearch.h"
#include "store/DvDbFile.h"
#include "store/RegexFilter.h"
#include "store/UrlInfo.h"

namespace brenhall {

// ControlState per category byte: 1 blocks, 2 allows, anything else decides nothing.
using CategoryStates = std::array<std::int32_t, 256>;

inline constexpr std::int32_t kStateBlock = 1;
inline constexpr std::int32_t kStateAllow = 2;

enum UrlReason : std::int16_t {
    kReasonNone = 0,
    kReasonInternalError = 1,
    kReasonAllowUrl = 2,
    kReasonDenyUrl = 3,
    kReasonAllowCustomerUrl = 4,
    kReasonDenyCustomerUrl = 5,
    kReasonDenyContent = 6,
    kReasonDenyCustomerContent = 7,
    kReasonDenyUrlContent = 8,
    kReasonDenyUrlCustomerContent = 9,
    kReasonDenyImageSearch = 10,
    kReasonAllowTemporaryByUser = 11,
    kReasonDenyFileType = 12,
    kReasonDenyCustomerFileType = 13,
    kReasonAllowCustomerStrictCategory = 14,
    kReasonDenyCustomerStrictCategory = 15,
    kReasonAllowCustomerStrictRegex = 16,
    kReasonAllowRegex = 17,
    kReasonDenyRegex = 18,
    kReasonAllowCustomerRegex = 19,
    kReasonDenyCustomerRegex = 20,
};

// Log text of a reason code; "UNKNOWN!" for codes without one.
const char* UrlReasonText(std::int16_t reason);

struct UrlVerdict {
    std::int32_t state = 0;
    std::uint8_t category = 0;
    std::uint8_t flags = 0;
    std::int16_t reason = 0;

    bool operator==(const UrlVerdict&) const = default;
};

struct ContentVerdict {
    std::int32_t state = 0;
    std::uint8_t category = 0;
    std::uint8_t spare = 0;
    std::int16_t reason = 0;
    std::string title;
    std::int32_t weight = 0;
    std::int32_t clientWeight = 0;
    std::string systemHeadIds;
    std::string systemBodyIds;
    std::string clientHeadIds;
    std::string clientBodyIds;
};

inline constexpr std::int32_t kBodyWeightLimit = 80;
inline constexpr std::int32_t kTextWeightLimit = 50;

ContentVerdict ComputeContentVerdict(const std::vector<PhraseMatch>& matches, const CategoryStates& states,
                                     std::int32_t limit);

// A regex filter compiled once per load; an expression that does not compile never matches.
struct CompiledRegexFilter {
    RegexFilterRecord record;
    std::shared_ptr<const RegexMatcher> matcher;  // never null
};

CompiledRegexFilter CompileRegexFilter(const RegexFilterRecord& record);

// Searched anywhere in the text. kGaveUp only from an expression that needs backtracking;
// the callers decide it the safe way: a match where the filter blocks, none where it allows.
RegexAnswer RegexFilterMatches(const CompiledRegexFilter& filter, const std::string& text);

// Of the keys that cut the path before a '/', only those at the first kMaxPathKeys
// slashes are tried (the deepest first, down to the bare host): addresses of real sites
// stay far below that depth, and a hostile address with thousands of segments costs a
// bounded number of lookups. Only parent domains of at most kMaxHostLength bytes are
// tried (126 at most for a DNS name, one per length for any host), so one address tries
// at most 2 + kMaxPathKeys + kMaxHostLength + 1 keys per database, whatever its host.
inline constexpr std::size_t kMaxPathKeys = 64;

// The keys tried for one address, closest first; tryKey returns true to stop.
void ForEachFallbackKey(const std::string& normalized, const std::string& host, const std::string& path,
                        const std::string& query, const std::function<bool(const std::string&)>& tryKey);

// Upper-case hex SHA-1 of the text: the stored form of an address key.
std::string UrlKeyHash(const std::string& text);

// Everything the decisions read, replaced whole by each load.
struct StoreSnapshot {
    ContentTypeRules systemContentTypes;
    ContentTypeRules clientContentTypes;
    std::vector<CompiledRegexFilter> systemRegex;
    std::vector<CompiledRegexFilter> clientRegex;
    std::shared_ptr<const DvContentSearch> phrases;  // null until phrases loaded once
    std::vector<std::string> bhhosts;
    std::vector<std::wstring> webbrowsers;
    // The block-page templates of the system database ("txt" rows of kBlockTemplateNames,
    // empty when missing), read with the rest so that a block costs no query.
    std::vector<std::pair<std::string, std::string>> blockTemplates;
    // The lines of the system database's "historylogexclusions" text (empty lines kept).
    std::vector<std::string> historyLogExclusions;
    // The log sink as of the load, for the few things the decisions report (an expression
    // that gave up); called from any thread.
    std::function<void(bool error, const std::string& line)> log;
};

// The "txt" rows that block pages are built from.
inline constexpr const char* kBlockTemplateNames[] = {"template_deny", "template_denystation"};

class ContentFilterStore {
public:
    // dbFolder ends with a backslash.
    explicit ContentFilterStore(const std::wstring& dbFolder);
    // Another codec key than the build's (operator tools and tests).
    ContentFilterStore(const std::wstring& dbFolder, const std::string& codecKey);
    // Databases at other paths than the folder's "s.db" and "c.db" (operator tools).
    ContentFilterStore(const std::wstring& systemPath, const std::wstring& clientPath,
                       const std::string& codecKey);
    ContentFilterStore(const ContentFilterStore&) = delete;
    ContentFilterStore& operator=(const ContentFilterStore&) = delete;
    ~ContentFilterStore();

    // Opens both databases (creating "c.db" when missing or outdated) and loads the
    // tables; throws BhFileException or BhException on failure.
    bool Open();
    // The operator tools: both databases read-only, nothing created or rebuilt; a file that
    // is no database, or a client database of an older scheme, is refused with the file
    // exception. Throws as Open does when the tables do not load.
    bool OpenForReading();
    // Rebuilds every table from the databases and publishes them together.
    bool LoadMemoryData();
    // Where the load reports rows it skipped (warnings) and what made it fail (errors).
    using LogSink = std::function<void(bool error, const std::string& line)>;
    void SetLogSink(LogSink sink);
    // Which file and table the last LoadMemoryData failed on, and why; empty after a full load.
    std::string GetLastLoadError() const;
    // Closes both databases and clears the loaded flag.
    void CloseDatabases();

    std::int32_t GetSystemDbVersion();
    std::int32_t GetClientDbVersion();
    DvDbFile& GetSystemDb() { return systemDb_; }
    DvDbFile& GetClientDb() { return clientDb_; }
    const std::wstring& GetFolder() const { return folder_; }

    bool IsLoaded() const { return loaded_.load(std::memory_order_acquire); }
    std::shared_ptr<const StoreSnapshot> GetSnapshot() const;
    std::vector<std::string> GetBhHosts() const;
    // The text of a block-page template as of the last load: a reload, an import or an
    // applied changeset that changes it is seen by the next call. Other names are read
    // from the system database; empty when missing.
    std::string GetBlockTemplate(const std::string& name);
    std::vector<std::wstring> GetWebBrowsers() const;
    // Whether a line of "historylogexclusions", as of the last load, is part of the address.
    bool IsInHistoryLogExclusions(const std::string& address) const;

    UrlVerdict ClassifyUrl(const UrlInfo& url, const CategoryStates& states);
    UrlVerdict Classify(const std::string& normalized, const std::string& host, const std::string& path,
                        const std::string& query, const CategoryStates& states);
    UrlVerdict CheckContentType(const std::string& contentType, const std::string& pathOrName,
                                const CategoryStates& states) const;
    bool IsInClientCategory(const std::string& address, std::uint8_t category);
    bool MatchesClientRegexCategory(const std::string& address, std::uint8_t category) const;

    // Both analyses answer state 1, category 1, reason 1 (as when not loaded) when memory
    // runs out on the way: a page that could not be searched never passes as clean.
    ContentVerdict AnalyzeBody(const char* body, std::size_t length, const std::string& charset,
                               const CategoryStates& states) const;
    ContentVerdict AnalyzeText(const std::string& text, const CategoryStates& states) const;
    std::wstring GetSystemPhrases(const std::string& ids);
    std::wstring GetClientPhrases(const std::string& ids);

private:
    static ContentVerdict AnalyzeBodyWith(const DvContentSearch& search, const char* body, std::size_t length,
                                          const std::string& charset, const CategoryStates& states);
    bool LoadPhrases(StoreSnapshot& next, const StoreSnapshot& previous);
    void Publish(std::shared_ptr<const StoreSnapshot> next);
    static UrlVerdict CheckContentTypeIn(const StoreSnapshot& snapshot, const std::string& contentType,
                                         const std::string& pathOrName, const CategoryStates& states);
    void NoteLoadError(const DvDbFile& db, const char* table);
    void LogPhraseCount(const DvDbFile& db, const DvContentSearch::PhraseLoadCount& count);

    // One database's lookups: true on a hit with its bytes.
    bool LookupUrlKey(DvDbFile& db, const std::string& text, HashBytes& bytes);

    const std::wstring folder_;
    DvDbFile systemDb_;
    DvDbFile clientDb_;
    std::mutex loadMutex_;              // one load at a time
    mutable std::mutex snapshotMutex_;  // held only to copy or replace the pointer
    std::shared_ptr<const StoreSnapshot> snapshot_;
    std::atomic<bool> loaded_{false};
    AddressCache addressCache_;
    LogSink logSink_;            // set and used under loadMutex_
    std::string loadError_;      // built under loadMutex_
    std::string lastLoadError_;  // published under snapshotMutex_
};

}  // namespace brenhall
