// Owner of every stored policy collection and of the per-user settings built from them.
// No lock of its own: loads, reloads, settings look-ups and application checks all run
// under the engine's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "store/ContentFilterStore.h"
#include "policy/MacroDictionary.h"
#include "policy/PolicyCollections.h"
#include "policy/WindowsUserSettings.h"

class ApiCollections {
public:
    // dbDir ends with a backslash. Loads nothing.
    ApiCollections(const std::wstring& dbDir, brenhall::ContentFilterStore& contentStore,
                   brenhall::MacroDictionary& macros, std::int32_t deviceType, bool logEnabled);
    ApiCollections(const ApiCollections&) = delete;
    ApiCollections& operator=(const ApiCollections&) = delete;
    ~ApiCollections();

    // dbDir + number + ".dat".
    std::wstring GetCollectionPath(int number) const;

    // Loads every collection, then brings "s.db" up to date and, when the content filters
    // changed, rebuilds "c.db". True only when every load and the updates succeeded.
    bool LoadCollections();
    // LoadCollections, then refreshes every cached settings object in place.
    bool ReloadCollections();
    // Only the loads of the collection files (no database work); true when all succeeded.
    bool LoadCollectionFiles();

    // The cached settings of domain\user\session, made on first request.
    std::shared_ptr<WindowsUserSettings> GetUserSettings(const std::wstring& domain, const std::wstring& user,
                                                         std::int32_t sessionId);
    bool IsProcessFilteringRequired();

    // Rebuilds the tables u, p and regex of "c.db" from the content filters, in one
    // transaction with the "db" version: a failure leaves the previous content.
    bool UpdateContentFilters();
    // Applies the database updates of collection 1 to "s.db".
    bool UpdateBhDb();

    void LogUserSettings(const WindowsUserSettings& settings) const;

    PolicyCollectionRefs Refs();
    std::size_t CachedSettingsCount() const { return userSettings_.size(); }

    pbcollections::AppCategoriesCollection& AppCategories() { return *appCategories_; }
    pbcollections::AppFiltersCollection& UserAppFilters() { return *userAppFilters_; }
    pbcollections::AppFiltersCollection& SystemAppFilters() { return *systemAppFilters_; }
    pbcollections::ContentFiltersCollection& ContentFilters() { return *contentFilters_; }
    pbcollections::DesktopsCollection& Desktops() { return *desktops_; }
    pbcollections::DesktopItemsCollection& DesktopItems() { return *desktopItems_; }
    pbcollections::DevicesCollection& Devices() { return *devices_; }
    pbcollections::PermissionDescriptionsCollection& PermissionDescriptions() {
        return *permissionDescriptions_;
    }
    pbcollections::RolesCollection& Roles() { return *roles_; }
    pbcollections::RoleUsersCollection& RoleUsers() { return *roleUsers_; }
    pbcollections::SettingsCollection& Settings() { return *settings_; }

private:
    void LogImportStep(brenhall::ClientImportStep step);
    bool LoadCollectionFiles(bool& contentFiltersLoaded);

    brenhall::ContentFilterStore& contentStore_;
    brenhall::MacroDictionary& macros_;
    std::wstring dbDir_;
    el::Logger* logger_;
    bool logEnabled_;
    std::unique_ptr<pbcollections::AppCategoriesCollection> appCategories_;
    std::unique_ptr<pbcollections::AppFiltersCollection> userAppFilters_;
    std::unique_ptr<pbcollections::AppFiltersCollection> systemAppFilters_;
    std::unique_ptr<pbcollections::ContentFiltersCollection> contentFilters_;
    std::unique_ptr<pbcollections::DesktopsCollection> desktops_;
    std::unique_ptr<pbcollections::DesktopItemsCollection> desktopItems_;
    std::unique_ptr<pbcollections::DevicesCollection> devices_;
    std::unique_ptr<pbcollections::PermissionDescriptionsCollection> permissionDescriptions_;
    std::unique_ptr<pbcollections::RolesCollection> roles_;
    std::unique_ptr<pbcollections::RoleUsersCollection> roleUsers_;
    std::unique_ptr<pbcollections::SettingsCollection> settings_;
    std::map<std::wstring, std::shared_ptr<WindowsUserSettings>> userSettings_;
};

// The three import texts that UpdateContentFilters builds from a content-filters
// collection, with the number of lines of each kind.
struct ContentFilterImportTexts {
    std::string hashText;
    std::wstring phraseText;
    std::wstring regexText;
    std::int32_t hashCount = 0;
    std::int32_t phraseCount = 0;
    std::int32_t regexCount = 0;
};

// Filters with no usable category or a malformed hash are left out and logged (when a
// logger is given and logging is on).
ContentFilterImportTexts BuildContentFilterImportTexts(const dwpb::ContentFiltersCollection& collection,
                                                       el::Logger* logger, bool logEnabled);
