#include "store/ContentFilterStore.h"

#include "DwConstants.h"

#include <windows.h>

#include <utility>

#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>

namespace brenhall {

namespace {

std::wstring JoinPhrases(const std::vector<PhraseRecord>& rows) {
    std::wstring joined;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) joined += L",";
        joined += rows[i].phrase;
    }
    return joined;
}

bool PathExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string JoinIds(const std::vector<std::int32_t>& ids, std::size_t total) {
    std::string text;
    for (std::int32_t id : ids) {
        if (!text.empty()) text += ",";
        text += std::to_string(id);
    }
    if (total > ids.size()) text += ",...";
    return text;
}

}  // namespace

void ContentFilterStore::SetLogSink(LogSink sink) {
    std::lock_guard lock(loadMutex_);
    logSink_ = std::move(sink);
}

void ContentFilterStore::LogPhraseCount(const DvDbFile& db, const DvContentSearch::PhraseLoadCount& count) {
    if (!logSink_ || (count.skipped == 0 && count.duplicates == 0)) return;
    const std::string path = WStringToString(db.GetPath(), CP_UTF8);
    if (count.skipped > 0) {
        logSink_(false, path + ": " + std::to_string(count.skipped) +
                            " phrase rows skipped (no weight or no text): ids " +
                            JoinIds(count.skippedIds, count.skipped));
    }
    if (count.duplicates > 0) {
        logSink_(false, path + ": " + std::to_string(count.duplicates) +
                            " phrase rows repeat a phrase loaded before: ids " +
                            JoinIds(count.duplicateIds, count.duplicates));
    }
}

const char* UrlReasonText(std::int16_t reason) {
    static const char* const kTexts[] = {
        "NONE",
        "INTERNAL ERROR",
        "ALLOW (url)",
        "DENY (url)",
        "ALLOW (by customer url)",
        "DENY (customer url)",
        "DENY (content)",
        "DENY (customer content)",
        "DENY (url content)",
        "DENY (url customer content)",
        "DENY (image search)",
        "ALLOW (temporary by user)",
        "DENY (file type)",
        "DENY (customer file type)",
        "ALLOW (customer strict category)",
        "DENY (customer strict category)",
        "ALLOW (customer strict regex)",
        "ALLOW (regex)",
        "DENY (regex)",
        "ALLOW (customer regex)",
        "DENY (customer regex)",
    };
    if (reason < 0 || reason >= static_cast<std::int16_t>(std::size(kTexts))) return "UNKNOWN!";
    return kTexts[reason];
}

ContentFilterStore::ContentFilterStore(const std::wstring& dbFolder)
    : ContentFilterStore(dbFolder, DbCodecKey()) {}

ContentFilterStore::ContentFilterStore(const std::wstring& dbFolder, const std::string& codecKey)
    : folder_(dbFolder),
      systemDb_(dbFolder + dwconst::kSystemDbFileName, codecKey),
      clientDb_(dbFolder + dwconst::kClientDbFileName, codecKey),
      snapshot_(std::make_shared<const StoreSnapshot>()) {}

ContentFilterStore::ContentFilterStore(const std::wstring& systemPath, const std::wstring& clientPath,
                                       const std::string& codecKey)
    : systemDb_(systemPath, codecKey),
      clientDb_(clientPath, codecKey),
      snapshot_(std::make_shared<const StoreSnapshot>()) {}

ContentFilterStore::~ContentFilterStore() {
    systemDb_.Close();
    clientDb_.Close();
}

bool ContentFilterStore::Open() {
    if (!systemDb_.Open(kDbOpenReadWrite)) {
        throw BhFileException(systemDb_.GetPath(), systemDb_.GetLastError(), systemDb_.GetLastErrorCode());
    }

    auto rebuildClient = [this] {
        clientDb_.Close();
        if (!clientDb_.Create()) {
            throw BhFileException(clientDb_.GetPath(), clientDb_.GetLastError(),
                                  clientDb_.GetLastErrorCode());
        }
        clientDb_.Close();
        if (!clientDb_.Open(kDbOpenReadWrite)) {
            throw BhFileException(clientDb_.GetPath(), clientDb_.GetLastError(),
                                  clientDb_.GetLastErrorCode());
        }
    };
    if (clientDb_.Open(kDbOpenReadWrite)) {
        if (clientDb_.GetVersion("scheme") < kDbSchemeVersion) rebuildClient();
    } else if (!PathExists(clientDb_.GetPath())) {
        rebuildClient();
    } else {
        throw BhFileException(clientDb_.GetPath(), clientDb_.GetLastError(), clientDb_.GetLastErrorCode());
    }

    // The text goes onto the critical-error page: which file and table failed, and why,
    // is the log line LoadMemoryData writes.
    if (!LoadMemoryData()) throw BhException("LoadMemoryData error", 0);
    loaded_.store(true, std::memory_order_release);
    return true;
}

bool ContentFilterStore::OpenForReading() {
    for (DvDbFile* db : {&systemDb_, &clientDb_}) {
        if (!db->Open(kDbOpenReadOnly)) {
            throw BhFileException(db->GetPath(), db->GetLastError(), db->GetLastErrorCode());
        }
        // SQLite reads the file only at the first query: one that fails means no database.
        std::string tables;
        if (!db->ExecuteToText("select count(*) from sqlite_master", tables)) {
            throw BhFileException(db->GetPath(), "not a content-filter database: " + db->GetLastError(),
                                  db->GetLastErrorCode());
        }
    }
    const std::int32_t scheme = clientDb_.GetVersion("scheme");
    if (scheme < kDbSchemeVersion) {
        throw BhFileException(clientDb_.GetPath(),
                              "client database scheme " + std::to_string(scheme) + ", not " +
                                  std::to_string(kDbSchemeVersion) + " (the service rebuilds it)",
                              -1);
    }
    if (!LoadMemoryData()) throw BhException("LoadMemoryData error", 0);
    loaded_.store(true, std::memory_order_release);
    return true;
}

void ContentFilterStore::CloseDatabases() {
    loaded_.store(false, std::memory_order_release);
    systemDb_.Close();
    clientDb_.Close();
}

std::int32_t ContentFilterStore::GetSystemDbVersion() {
    return systemDb_.GetVersion("db");
}
std::int32_t ContentFilterStore::GetClientDbVersion() {
    return clientDb_.GetVersion("db");
}

std::shared_ptr<const StoreSnapshot> ContentFilterStore::GetSnapshot() const {
    std::lock_guard lock(snapshotMutex_);
    return snapshot_;
}

std::vector<std::string> ContentFilterStore::GetBhHosts() const {
    return GetSnapshot()->bhhosts;
}
std::vector<std::wstring> ContentFilterStore::GetWebBrowsers() const {
    return GetSnapshot()->webbrowsers;
}

std::string ContentFilterStore::GetBlockTemplate(const std::string& name) {
    {
        const std::shared_ptr<const StoreSnapshot> snap = GetSnapshot();
        for (const auto& [kept, text] : snap->blockTemplates) {
            if (kept == name) return text;
        }
    }
    for (const char* kept : kBlockTemplateNames) {
        if (name == kept) return std::string();  // not loaded yet
    }
    return systemDb_.GetTxtValueOr(name, std::string());
}

bool ContentFilterStore::IsInHistoryLogExclusions(const std::string& address) const {
    const std::shared_ptr<const StoreSnapshot> snap = GetSnapshot();
    for (const auto& entry : snap->historyLogExclusions)
        if (address.find(entry) != std::string::npos) return true;
    return false;
}

void ContentFilterStore::Publish(std::shared_ptr<const StoreSnapshot> next) {
    std::shared_ptr<const StoreSnapshot> old;
    {
        std::lock_guard lock(snapshotMutex_);
        old = std::exchange(snapshot_, std::move(next));
    }
    // The previous tables are freed here, outside the lock, unless a decision still holds them.
}

void ContentFilterStore::NoteLoadError(const DvDbFile& db, const char* table) {
    if (!loadError_.empty()) loadError_ += "; ";
    loadError_ += WStringToString(db.GetPath(), CP_UTF8) + ": " + table + ": " + db.GetLastError();
}

std::string ContentFilterStore::GetLastLoadError() const {
    std::lock_guard lock(snapshotMutex_);
    return lastLoadError_;
}

bool ContentFilterStore::LoadPhrases(StoreSnapshot& next, const StoreSnapshot& previous) {
    std::vector<PhraseRecord> systemPhrases;
    std::vector<PhraseRecord> clientPhrases;
    if (!systemDb_.GetAllPhrases(systemPhrases)) {
        NoteLoadError(systemDb_, "phrases");
        next.phrases = previous.phrases;
        return false;
    }
    if (!clientDb_.GetAllPhrases(clientPhrases)) {
        NoteLoadError(clientDb_, "phrases");
        next.phrases = previous.phrases;
        return false;
    }
    auto search = std::make_shared<DvContentSearch>();
    search->Init();
    const auto clientCount = search->AddPhrases(clientPhrases, true);
    const auto systemCount = search->AddPhrases(systemPhrases, false);
    search->AddMarkers();
    LogPhraseCount(clientDb_, clientCount);
    LogPhraseCount(systemDb_, systemCount);
    // A build that ran out of memory has unfinished failure links: it must not scan.
    const bool built = search->Build() == 0;
    search->SetReady(built);
    next.phrases = std::move(search);
    // Rows skipped or repeated are part of a valid policy; rows lost for want of memory are
    // not. A system database without any phrase is no policy the service runs on.
    bool loaded = true;
    if (systemPhrases.empty()) {
        if (!loadError_.empty()) loadError_ += "; ";
        loadError_ += WStringToString(systemDb_.GetPath(), CP_UTF8) +
                      ": phrases: none; a system database without phrases is refused";
        loaded = false;
    }
    if (!built || clientCount.failed > 0 || systemCount.failed > 0) {
        if (!loadError_.empty()) loadError_ += "; ";
        loadError_ += "phrases: out of memory building the phrase search";
        loaded = false;
    }
    return loaded;
}

bool ContentFilterStore::LoadMemoryData() {
    std::lock_guard lock(loadMutex_);
    loadError_.clear();
    const std::shared_ptr<const StoreSnapshot> previous = GetSnapshot();
    auto next = std::make_shared<StoreSnapshot>();

    const bool phrasesLoaded = LoadPhrases(*next, *previous);

    const bool systemTypes = systemDb_.GetContentTypes(next->systemContentTypes);
    if (!systemTypes) NoteLoadError(systemDb_, "content types");
    const bool clientTypes = clientDb_.GetContentTypes(next->clientContentTypes);
    if (!clientTypes) NoteLoadError(clientDb_, "content types");
    const bool typesLoaded = systemTypes && clientTypes;

    std::vector<RegexFilterRecord> systemRegex;
    std::vector<RegexFilterRecord> clientRegex;
    const bool systemRegexLoaded = systemDb_.GetAllRegexFilters(systemRegex);
    if (!systemRegexLoaded) NoteLoadError(systemDb_, "regex filters");
    const bool clientRegexLoaded = clientDb_.GetAllRegexFilters(clientRegex);
    if (!clientRegexLoaded) NoteLoadError(clientDb_, "regex filters");
    const bool regexLoaded = systemRegexLoaded && clientRegexLoaded;
    next->systemRegex.reserve(systemRegex.size());
    for (const auto& r : systemRegex) next->systemRegex.push_back(CompileRegexFilter(r));
    next->clientRegex.reserve(clientRegex.size());
    for (const auto& r : clientRegex) next->clientRegex.push_back(CompileRegexFilter(r));

    SplitString(systemDb_.GetTxtValueOr("bhhosts", ""), next->bhhosts, ';', true);
    std::vector<std::string> browsers;
    SplitString(systemDb_.GetTxtValueOr("webbrowsers", ""), browsers, ';', true);
    for (const auto& b : browsers) next->webbrowsers.push_back(StringToWString(b, CP_ACP));
    for (const char* name : kBlockTemplateNames)
        next->blockTemplates.emplace_back(name, systemDb_.GetTxtValueOr(name, std::string()));
    SplitString(systemDb_.GetTxtValueOr("historylogexclusions", ""), next->historyLogExclusions, '\n', true);

    next->log = logSink_;
    Publish(std::move(next));
    {
        std::lock_guard snapshotLock(snapshotMutex_);
        lastLoadError_ = loadError_;
    }
    const bool loaded = phrasesLoaded && typesLoaded && regexLoaded;
    if (!loaded && logSink_) logSink_(true, "LoadMemoryData error (" + loadError_ + ")");
    return loaded;
}

std::wstring ContentFilterStore::GetSystemPhrases(const std::string& ids) {
    if (ids.empty()) return {};
    std::vector<PhraseRecord> rows;
    if (!systemDb_.GetPhrasesByIds(rows, ids)) return {};
    return JoinPhrases(rows);
}

std::wstring ContentFilterStore::GetClientPhrases(const std::string& ids) {
    if (ids.empty()) return {};
    std::vector<PhraseRecord> rows;
    if (!clientDb_.GetPhrasesByIds(rows, ids)) return {};
    return JoinPhrases(rows);
}

}  // namespace brenhall
