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

}  // namespace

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

void ContentFilterStore::Publish(std::shared_ptr<const StoreSnapshot> next) {
    std::shared_ptr<const StoreSnapshot> old;
    {
        std::lock_guard lock(snapshotMutex_);
        old = std::exchange(snapshot_, std::move(next));
    }
    // The previous tables are freed here, outside the lock, unless a decision still holds them.
}

bool ContentFilterStore::LoadPhrases(StoreSnapshot& next, const StoreSnapshot& previous) {
    std::vector<PhraseRecord> systemPhrases;
    std::vector<PhraseRecord> clientPhrases;
    if (!systemDb_.GetAllPhrases(systemPhrases) || !clientDb_.GetAllPhrases(clientPhrases)) {
        next.phrases = previous.phrases;
        return false;
    }
    auto search = std::make_shared<DvContentSearch>();
    search->Init();
    search->AddPhrases(clientPhrases, true);
    search->AddPhrases(systemPhrases, false);
    search->AddMarkers();
    // A build that ran out of memory has unfinished failure links: it must not scan.
    search->SetReady(search->Build() == 0);
    const std::size_t phraseCount = search->GetPhraseCount();
    next.phrases = std::move(search);
    return !systemPhrases.empty() && phraseCount >= systemPhrases.size();
}

bool ContentFilterStore::LoadMemoryData() {
    std::lock_guard lock(loadMutex_);
    const std::shared_ptr<const StoreSnapshot> previous = GetSnapshot();
    auto next = std::make_shared<StoreSnapshot>();

    const bool phrasesLoaded = LoadPhrases(*next, *previous);

    const bool systemTypes = systemDb_.GetContentTypes(next->systemContentTypes);
    const bool clientTypes = clientDb_.GetContentTypes(next->clientContentTypes);
    const bool typesLoaded = systemTypes && clientTypes;

    std::vector<RegexFilterRecord> systemRegex;
    std::vector<RegexFilterRecord> clientRegex;
    const bool systemRegexLoaded = systemDb_.GetAllRegexFilters(systemRegex);
    const bool clientRegexLoaded = clientDb_.GetAllRegexFilters(clientRegex);
    const bool regexLoaded = systemRegexLoaded && clientRegexLoaded;
    next->systemRegex.reserve(systemRegex.size());
    for (const auto& r : systemRegex) next->systemRegex.push_back(CompileRegexFilter(r));
    next->clientRegex.reserve(clientRegex.size());
    for (const auto& r : clientRegex) next->clientRegex.push_back(CompileRegexFilter(r));

    SplitString(systemDb_.GetTxtValueOr("bhhosts", ""), next->bhhosts, ';', true);
    std::vector<std::string> browsers;
    SplitString(systemDb_.GetTxtValueOr("webbrowsers", ""), browsers, ';', true);
    for (const auto& b : browsers) next->webbrowsers.push_back(StringToWString(b, CP_ACP));

    Publish(std::move(next));
    return phrasesLoaded && typesLoaded && regexLoaded;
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
