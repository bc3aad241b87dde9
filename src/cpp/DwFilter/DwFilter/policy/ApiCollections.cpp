#include "policy/ApiCollections.h"

#include <windows.h>

#include <cctype>
#include <exception>

#include <brenhall/DvTxtFile.h>
#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>

#include "DwConstants.h"
#include "policy/PolicyLog.h"

namespace {

bool IsHashKey(const std::string& hash) {
    if (hash.size() != 40) return false;
    for (const char c : hash) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A category entry read as a number from 1 to 255, or 0 (logged) for anything else.
std::int32_t CategoryNumber(const std::string& entry, el::Logger* logger, bool logEnabled) {
    const std::int32_t category = brenhall::StringToInt(entry);
    if (category < 1 || category > 255) {
        if (logEnabled && logger) logger->info("UpdateContentFilters: invalid categoryId: '%v'", entry);
        return 0;
    }
    return category;
}

// The import texts are lines: a field holding a line break would start a line of its own
// (a row with chosen weights or categories). A tab only lengthens its line, which then
// fails the whole import with the line-length error and keeps the previous tables.
bool FitsImportLine(const dwpb::ContentFilter& filter, el::Logger* logger, bool logEnabled) {
    if (filter.data().find_first_of("\n\r") == std::string::npos) return true;
    if (logEnabled && logger) {
        logger->info("UpdateContentFilters: data with a line break left out: '%v'", filter.id());
    }
    return false;
}

std::string UpperHashKey(std::string hash) {
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hash;
}

// Two upper-case hex digits for each of the first three categories from 1 to 255.
std::string CategoryDigits(const dwpb::ContentFilter& filter, el::Logger* logger, bool logEnabled) {
    std::string digits;
    const int count = std::min(filter.categories_id_size(), 3);
    for (int i = 0; i < count; ++i) {
        const std::int32_t category = CategoryNumber(filter.categories_id(i), logger, logEnabled);
        if (category == 0) continue;
        digits += brenhall::StringToHex(std::string(1, static_cast<char>(category)));
    }
    return digits;
}

}  // namespace

ContentFilterImportTexts BuildContentFilterImportTexts(const dwpb::ContentFiltersCollection& collection,
                                                       el::Logger* logger, bool logEnabled) {
    ContentFilterImportTexts texts;
    texts.hashText = "0\n";
    texts.phraseText = L"0\n";
    texts.regexText = L"0\n";
    for (const auto& item : collection.items()) {
        const dwpb::ContentFilter filter(item);
        switch (filter.filter_type()) {
            case dwpb::URL_FILTER: {
                const std::string digits = CategoryDigits(filter, logger, logEnabled);
                if (digits.empty()) break;
                // The key has fixed columns: anything but 40 digits would shift the flag
                // and the categories of the line.
                if (!IsHashKey(filter.hash())) {
                    if (logEnabled && logger)
                        logger->info("UpdateContentFilters: invalid hash: '%v'", filter.hash());
                    break;
                }
                // Lookup keys are upper-case hex; a lower-case key would be stored and never found.
                texts.hashText += UpperHashKey(filter.hash()) + "00" + digits + "\n";
                ++texts.hashCount;
                break;
            }
            case dwpb::URL_REGEX_FILTER: {
                const std::string digits = CategoryDigits(filter, logger, logEnabled);
                if (digits.empty() || !FitsImportLine(filter, logger, logEnabled)) break;
                ++texts.regexCount;
                texts.regexText += brenhall::IntToWString(texts.regexCount) + L"\t" +
                                   brenhall::StringToWString(filter.data(), CP_UTF8) + L"\t" +
                                   brenhall::StringToWString(digits, CP_UTF8) + L"\n";
                break;
            }
            case dwpb::PHRASE_FILTER: {
                if (filter.categories_id_size() == 0 || !FitsImportLine(filter, logger, logEnabled)) break;
                // Not range-checked: the importer keeps the low byte (300 is stored as 44). Written
                // as the number the importer reads from the entry, so no text of it reaches the line.
                const std::int32_t category = brenhall::StringToInt(filter.categories_id(0));
                ++texts.phraseCount;
                texts.phraseText += brenhall::IntToWString(texts.phraseCount) + L"\t" +
                                    brenhall::StringToWString(filter.data(), CP_UTF8) + L"\t100\t100\t" +
                                    brenhall::IntToWString(category) + L"\n";
                break;
            }
            default:
                break;
        }
    }
    return texts;
}

ApiCollections::ApiCollections(const std::wstring& dbDir, brenhall::ContentFilterStore& contentStore,
                               brenhall::MacroDictionary& macros, std::int32_t deviceType, bool logEnabled)
    : contentStore_(contentStore),
      macros_(macros),
      dbDir_(dbDir),
      logger_(policylog::GetLogger("ApiCollections")),
      logEnabled_(logEnabled) {
    using namespace pbcollections;
    appCategories_ =
        std::make_unique<AppCategoriesCollection>(GetCollectionPath(kAppCategoriesNumber), logEnabled);
    userAppFilters_ =
        std::make_unique<AppFiltersCollection>(GetCollectionPath(kUserAppFiltersNumber), logEnabled);
    systemAppFilters_ =
        std::make_unique<AppFiltersCollection>(GetCollectionPath(kSystemAppFiltersNumber), logEnabled);
    contentFilters_ =
        std::make_unique<ContentFiltersCollection>(GetCollectionPath(kContentFiltersNumber), logEnabled);
    desktops_ = std::make_unique<DesktopsCollection>(GetCollectionPath(kDesktopsNumber), logEnabled);
    desktopItems_ =
        std::make_unique<DesktopItemsCollection>(GetCollectionPath(kDesktopItemsNumber), logEnabled);
    devices_ = std::make_unique<DevicesCollection>(GetCollectionPath(kDevicesNumber), logEnabled, deviceType);
    permissionDescriptions_ = std::make_unique<PermissionDescriptionsCollection>(
        GetCollectionPath(kPermissionDescriptionsNumber), logEnabled);
    roles_ = std::make_unique<RolesCollection>(GetCollectionPath(kRolesNumber), logEnabled);
    roleUsers_ = std::make_unique<RoleUsersCollection>(GetCollectionPath(kRoleUsersNumber), logEnabled);
    settings_ = std::make_unique<SettingsCollection>(GetCollectionPath(kSettingsNumber), logEnabled);
}

ApiCollections::~ApiCollections() {
    userSettings_.clear();
    appCategories_.reset();
    userAppFilters_.reset();
    systemAppFilters_.reset();
    contentFilters_.reset();
    desktops_.reset();
    desktopItems_.reset();
    devices_.reset();
    permissionDescriptions_.reset();
    settings_.reset();
    roles_.reset();
    roleUsers_.reset();
}

std::wstring ApiCollections::GetCollectionPath(int number) const {
    return dbDir_ + brenhall::IntToWString(number) + L".dat";
}

PolicyCollectionRefs ApiCollections::Refs() {
    return PolicyCollectionRefs{
        *appCategories_, *userAppFilters_, *systemAppFilters_, *desktops_, *desktopItems_,
        *devices_,       *roles_,          *roleUsers_,        *settings_, *permissionDescriptions_};
}

bool ApiCollections::LoadCollectionFiles() {
    bool contentFiltersLoaded = false;
    return LoadCollectionFiles(contentFiltersLoaded);
}

bool ApiCollections::LoadCollectionFiles(bool& contentFiltersLoaded) {
    // Every load runs, whatever the ones before it gave.
    contentFiltersLoaded = contentFilters_->Load(true);
    bool result = contentFiltersLoaded;
    result = appCategories_->Load(false) && result;
    result = userAppFilters_->Load(false) && result;
    result = systemAppFilters_->Load(false) && result;
    result = desktops_->Load(false) && result;
    result = desktopItems_->Load(false) && result;
    result = devices_->Load(true) && result;
    result = permissionDescriptions_->Load(true) && result;
    result = roles_->Load(true) && result;
    result = roleUsers_->Load(true) && result;
    result = settings_->Load(true) && result;
    return result;
}

bool ApiCollections::LoadCollections() {
    bool contentFiltersLoaded = false;
    bool result = LoadCollectionFiles(contentFiltersLoaded);
    if (logEnabled_) {
        if (result) {
            logger_->info("LoadCollections: OK");
        } else {
            logger_->error("LoadCollections: ERROR");
        }
    }
    if (!UpdateBhDb()) result = false;
    if (contentFiltersLoaded && contentFilters_->IsLoaded() &&
        static_cast<std::int32_t>(contentFilters_->GetVersion()) != contentStore_.GetClientDbVersion()) {
        UpdateContentFilters();
    }
    return result;
}

bool ApiCollections::ReloadCollections() {
    if (logEnabled_) logger_->info("ReloadCollections");
    const bool result = LoadCollections();
    for (auto& entry : userSettings_) {
        entry.second->Refresh();
        LogUserSettings(*entry.second);
    }
    return result;
}

std::shared_ptr<WindowsUserSettings> ApiCollections::GetUserSettings(const std::wstring& domain,
                                                                     const std::wstring& user,
                                                                     std::int32_t sessionId) {
    const std::wstring key = domain + L"\\" + user + L"\\" + brenhall::IntToWString(sessionId);
    const auto found = userSettings_.find(key);
    if (found != userSettings_.end()) return found->second;
    // Drop the objects that no process record holds any more.
    for (auto it = userSettings_.begin(); it != userSettings_.end();) {
        if (it->second.use_count() == 1) {
            it = userSettings_.erase(it);
        } else {
            ++it;
        }
    }
    auto settings = std::make_shared<WindowsUserSettings>(domain, user, sessionId, macros_, Refs());
    userSettings_.emplace(key, settings);
    LogUserSettings(*settings);
    return settings;
}

void ApiCollections::LogUserSettings(const WindowsUserSettings& settings) const {
    if (!logEnabled_) return;
    logger_->info("WindowsUserSettings: '%v'", settings.ToString());
    logger_->info("WindowsUserSettings AppBlackList: '%v'",
                  policylog::Ansi(settings.AppBlackList.PathRulesToText()));
    logger_->info("WindowsUserSettings AppWhiteList: '%v'",
                  policylog::Ansi(settings.AppWhiteList.PathRulesToText()));
    logger_->info("WindowsUserSettings AppInetBlackList: '%v'",
                  policylog::Ansi(settings.AppInetBlackList.PathRulesToText()));
    logger_->info("WindowsUserSettings AppInetWhiteList: '%v'",
                  policylog::Ansi(settings.AppInetWhiteList.PathRulesToText()));
    logger_->info("WindowsUserSettings SystemAppWhiteList: '%v'",
                  policylog::Ansi(settings.SystemAppWhiteList.PathRulesToText()));
}

bool ApiCollections::IsProcessFilteringRequired() {
    // Without a system white list, process filtering is never started.
    if (systemAppFilters_->Count() == 0) return false;
    for (const auto& item : roles_->Collection().items()) {
        if (item.role_type() != dwpb::WINDOWS_USERS) continue;
        const auto role = std::make_shared<dwpb::Role>(item);
        const std::int32_t mode =
            ParseAppAccess(permissionDescriptions_->GetPermissionValue(dwconst::kUserAppAccess, "2", role))
                .mode;
        if (mode == dwpb::APP_BLOCK || mode == dwpb::APP_STRICT_TO_DESKTOP) return true;
        if ((mode == dwpb::APP_CHECK || mode == dwpb::APP_USE_BLACK_LIST ||
             mode == dwpb::APP_USE_WHITE_LIST) &&
            userAppFilters_->Count() > 0) {
            return true;
        }
    }
    const std::string deviceId = devices_->FindDeviceIdForSession(0);
    return settings_->GetAppAccess(deviceId).mode != dwpb::APP_ALLOW;
}

// Each step's line is written as that step begins.
void ApiCollections::LogImportStep(brenhall::ClientImportStep step) {
    if (!logEnabled_) return;
    switch (step) {
        case brenhall::ClientImportStep::kHashes:
            logger_->info("UpdateContentFilters: ImportClientHash");
            break;
        case brenhall::ClientImportStep::kPhrases:
            logger_->info("UpdateContentFilters: ImportClientPhrases");
            break;
        case brenhall::ClientImportStep::kRegex:
            logger_->info("UpdateContentFilters: ImportClientRegExpresions");
            break;
    }
}

bool ApiCollections::UpdateContentFilters() {
    if (logEnabled_) logger_->info("->UpdateContentFilters");
    const ContentFilterImportTexts texts =
        BuildContentFilterImportTexts(contentFilters_->Collection(), logger_, logEnabled_);
    brenhall::DvDbFile& clientDb = contentStore_.GetClientDb();
    try {
        brenhall::ClientImportResults results;
        const bool imported =
            clientDb.RebuildBesideAndSwap(texts.hashText, texts.phraseText, texts.regexText,
                                          static_cast<std::int32_t>(contentFilters_->GetVersion()), results,
                                          [this](brenhall::ClientImportStep step) { LogImportStep(step); });
        if (logEnabled_) {
            logger_->error("UpdateContentFilters: Import results: %v %v %v", results.hashes ? 1 : 0,
                           results.phrases ? 1 : 0, results.regex ? 1 : 0);
        }
        contentStore_.LoadMemoryData();
        if (logEnabled_) {
            if (imported) {
                logger_->info("UpdateContentFilters: OK: imported: %v hashes, phrases: %v, regex: %v",
                              texts.hashCount, texts.phraseCount, texts.regexCount);
            } else {
                logger_->error("UpdateContentFilters: ERROR");
                logger_->error("UpdateContentFilters: %v", clientDb.GetLastError());
            }
        }
        return imported;
    } catch (const std::exception& e) {
        if (logEnabled_) logger_->error("UpdateContentFilters: EXCEPTION: '%v'", e.what());
        return false;
    }
}

bool ApiCollections::UpdateBhDb() {
    const std::wstring path = GetCollectionPath(pbcollections::kBhDbUpdatesNumber);
    pbcollections::BhbUpdatesCollection updates(path, logEnabled_);
    brenhall::DvDbFile& systemDb = contentStore_.GetSystemDb();
    try {
        brenhall::TxtFileVersionResult versionResult;
        versionResult.path = path;
        const std::int64_t updatesVersion = brenhall::TryGetTxtFileVersion(versionResult);
        const std::int64_t dbVersion = contentStore_.GetSystemDbVersion();
        if (logEnabled_)
            logger_->info("UpdateBHDb: updatesVersion: '%v', DbVersion: '%v'", updatesVersion, dbVersion);

        if (updatesVersion < 0 || dbVersion > updatesVersion) {
            if (logEnabled_)
                logger_->info("UpdateBHDb: create empty updates file for DbVersion: '%v'", dbVersion);
            brenhall::DvTxtFile file(path);
            file.Write(nullptr, 0, dbVersion);
            return true;
        }
        if (updatesVersion == dbVersion) {
            if (logEnabled_) logger_->info("UpdateBHDb: nothing to do, version equal");
            return true;
        }
        // A file that cannot be read is a failure, not an empty list of updates.
        if (!updates.Load(true)) {
            throw brenhall::BhFileException(path, "UpdateBhDb error: cannot load the updates", -1);
        }
        for (const auto& update : updates.Collection().items()) {
            if (logEnabled_) logger_->info("UpdateBHDb: updating from version: '%v'", update.from_version());
            bool sqlResult = true;
            if (!update.sql_before().empty()) sqlResult = systemDb.ExecuteUpdateSql(update.sql_before());
            if (!update.changeset().empty()) {
                if (contentStore_.GetSystemDbVersion() != static_cast<std::int32_t>(update.from_version())) {
                    throw brenhall::BhFileException(systemDb.GetPath(),
                                                    "UpdateBhDb error: Invalid file version", 0);
                }
                if (!systemDb.ApplyChangeset(update.changeset())) {
                    throw brenhall::BhFileException(systemDb.GetPath(),
                                                    "UpdateBhDb error: " + systemDb.GetLastError(),
                                                    systemDb.GetLastErrorCode());
                }
            }
            contentStore_.LoadMemoryData();
            if (!sqlResult) {
                throw brenhall::BhFileException(systemDb.GetPath(), "UpdateBhDb error: Excecute query", 0);
            }
        }
        contentStore_.LoadMemoryData();
        if (logEnabled_)
            logger_->info("UpdateBHDb: done. DbVersion: '%v'", contentStore_.GetSystemDbVersion());
        return true;
    } catch (const brenhall::BhException& e) {
        if (logEnabled_) logger_->error("UpdateBHDb:: EXCEPTION: '%v'", e.GetDescription());
        return false;
    } catch (const std::exception& e) {
        if (logEnabled_) logger_->error("UpdateBHDb:: EXCEPTION: '%v'", e.what());
        return false;
    }
}
