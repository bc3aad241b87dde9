// What the stored policy says about one Windows user in one session: the resolved role,
// its permissions, the device settings, the web-category states and the application rule
// lists. Refreshed in place on every reload; read under the engine's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "policy/MacroDictionary.h"
#include "policy/PathRules.h"
#include "policy/PolicyCollections.h"

// Identifier of every rule that comes from a desktop item.
inline const std::string kStrictDesktopRuleId = "StD";

// Application-filter states of a process-start verdict. CheckApp produces 0, 1, 2 and 6 to
// 11; 3, 4, 5 and 12 are set by the process-creation verdict.
namespace appfilter {
enum State : std::int32_t {
    APP_FILTER_STATE_NONE = 0,
    APP_ALLOW_MODE = 1,
    APP_BLOCK_MODE = 2,
    APP_ALLOW_IS_OUR_APP = 3,
    APP_ALLOW_IS_RUN_BY_OUR_APP = 4,
    APP_ALLOW_IS_SYSTEM_PROCESS = 5,
    APP_ALLOW_BY_SYSTEM_WHITE_LIST = 6,
    APP_ALLOW_BY_STRICT_DESKTOP = 7,
    APP_ALLOW_BY_WHITE_LIST = 8,
    APP_ALLOW_NOT_IN_BLACK_LIST = 9,
    APP_BLOCK_NOT_IN_WHITE_LIST = 10,
    APP_BLOCK_BY_BLACK_LIST = 11,
    APP_BLOCK_BY_STRICT_DESKTOP = 12,
};
// The state's name, "?" for any other value.
std::string StateName(std::int32_t state);
}  // namespace appfilter

struct AppCheckResult {
    bool allowed = false;
    std::string ruleId;
    std::int32_t state = appfilter::APP_FILTER_STATE_NONE;
};

struct InetAppCheckResult {
    std::string ruleId;
    std::int32_t state = 0;  // 0 no verdict, 1 INET_BLOCK by the black list, 2 INET_ALLOW by the white list
};

// The collections a settings object reads; all owned by ApiCollections.
struct PolicyCollectionRefs {
    pbcollections::AppCategoriesCollection& appCategories;
    pbcollections::AppFiltersCollection& userAppFilters;
    pbcollections::AppFiltersCollection& systemAppFilters;
    pbcollections::DesktopsCollection& desktops;
    pbcollections::DesktopItemsCollection& desktopItems;
    pbcollections::DevicesCollection& devices;
    pbcollections::RolesCollection& roles;
    pbcollections::RoleUsersCollection& roleUsers;
    pbcollections::SettingsCollection& settings;
    pbcollections::PermissionDescriptionsCollection& permissionDescriptions;
};

using CategoryStateTable = std::array<std::int32_t, 256>;

class WindowsUserSettings {
public:
    // Names as the account lookup gave them; they are kept lower-cased (A-Z only).
    WindowsUserSettings(const std::wstring& domain, const std::wstring& user, std::int32_t sessionId,
                        brenhall::MacroDictionary& macros, const PolicyCollectionRefs& collections);
    WindowsUserSettings(const WindowsUserSettings&) = delete;
    WindowsUserSettings& operator=(const WindowsUserSettings&) = delete;

    // Recomputes every field from the collections. A refreshed object equals a new one
    // made for the same user: nothing of an earlier role survives a refresh without one.
    void Refresh();
    std::shared_ptr<dwpb::Role> FindRole(const std::wstring& domain, const std::wstring& user) const;
    std::string GetAppAccessCategoryId() const;
    std::string ToString() const;

    // The pattern expanded for this user and upper-cased. False when a macro in it had no
    // value (a user folder not found, an empty engine macro): such a pattern must not become
    // a rule, since the bare remainder would match far more than was meant.
    bool ExpandPathForUser(const std::string& pattern, std::wstring& expanded) const;
    std::wstring ExpandPathForUser(const std::string& pattern) const;
    void BuildAppLists();
    AppCheckResult CheckApp(const std::wstring& path) const;
    InetAppCheckResult CheckInetApp(const std::wstring& path) const;
    // The same for a path already upper-cased by IcuUpper and split.
    InetAppCheckResult CheckInetAppUpper(const SplitPath& upper) const;

    // Derived values.
    std::int32_t GetEffectiveAppAccess() const {
        return roleAppAccess != 0 ? roleAppAccess : deviceAppAccess;
    }
    std::int32_t GetEffectiveInetAccess() const {
        return roleInetAccess != 0 ? roleInetAccess : deviceInetAccess;
    }
    std::uint8_t GetEffectiveInetStrictCategory() const {
        return roleInetAccess != 0 ? roleInetStrictCategory : deviceInetStrictCategory;
    }

    std::string deviceId;
    std::string roleId;
    brenhall::MacroDictionary& macros;
    std::int32_t deviceAppAccess = 0;
    std::int32_t deviceInetAccess = 0;
    std::shared_ptr<dwpb::Role> role;
    std::int32_t sessionId;
    bool hideTrayIcon = false;
    std::int32_t searchEnginesFlags = 0;
    std::int32_t roleAppAccess = 0;
    std::int32_t roleInetAccess = 0;
    std::string roleAppAccessArg;
    std::string deviceAppAccessArg;
    std::uint8_t roleInetStrictCategory = 0;
    std::uint8_t deviceInetStrictCategory = 0;
    std::int32_t webHistoryFlags = 0;
    CategoryStateTable categoryStates{};
    std::wstring domain;
    std::wstring user;

    PathRuleList AppBlackList;
    PathRuleList AppWhiteList;
    PathRuleList AppInetBlackList;
    PathRuleList AppInetWhiteList;
    PathRuleList SystemAppWhiteList;

private:
    void ResetDerived();
    // Adds the pattern's rule, or leaves it out (logged) when the pattern did not expand.
    void AddExpandedRule(PathRuleList& list, const std::string& id, const std::string& pattern);

    PolicyCollectionRefs c_;
};

// ICU's full upper-case mapping in the default locale.
std::wstring IcuUpper(const std::wstring& text);
