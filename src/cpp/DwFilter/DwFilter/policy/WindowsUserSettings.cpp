#include "policy/WindowsUserSettings.h"

#include <windows.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cwctype>
#include <set>

#include <brenhall/Text.h>
#include <brenhall/TextIcu.h>

#include "DwConstants.h"
#include "policy/PolicyLog.h"

namespace appfilter {

std::string StateName(std::int32_t state) {
    static const char* const kNames[] = {"APP_FILTER_STATE_NONE",
                                         "APP_ALLOW_MODE",
                                         "APP_BLOCK_MODE",
                                         "APP_ALLOW_IS_OUR_APP",
                                         "APP_ALLOW_IS_RUN_BY_OUR_APP",
                                         "APP_ALLOW_IS_SYSTEM_PROCESS",
                                         "APP_ALLOW_BY_SYSTEM_WHITE_LIST",
                                         "APP_ALLOW_BY_STRICT_DESKTOP",
                                         "APP_ALLOW_BY_WHITE_LIST",
                                         "APP_ALLOW_NOT_IN_BLACK_LIST",
                                         "APP_BLOCK_NOT_IN_WHITE_LIST",
                                         "APP_BLOCK_BY_BLACK_LIST",
                                         "APP_BLOCK_BY_STRICT_DESKTOP"};
    if (state < 0 || state > APP_BLOCK_BY_STRICT_DESKTOP) return "?";
    return kNames[state];
}

}  // namespace appfilter

namespace {

// The four folder macros that depend on the session's user.
const std::wstring* const kUserFolderMacros[] = {&dwconst::kMacroDocumentsDir, &dwconst::kMacroDesktopDir,
                                                 &dwconst::kMacroDownloadDir, &dwconst::kMacroUserProfileDir};

std::wstring LowerAtoZ(const std::wstring& text) {
    std::wstring lower(text);
    for (auto& c : lower) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return lower;
}

bool ListsId(const google::protobuf::RepeatedPtrField<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::wstring IcuUpper(const std::wstring& text) {
    icu::UnicodeString unicode;
    if constexpr (sizeof(wchar_t) == 4) {
        unicode = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                                static_cast<int32_t>(text.size()));
    } else {
        unicode = icu::UnicodeString(reinterpret_cast<const UChar*>(text.data()),
                                     static_cast<int32_t>(text.size()));
    }
    unicode.toUpper();
    return brenhall::UnicodeStringToWString(unicode);
}

WindowsUserSettings::WindowsUserSettings(const std::wstring& domainName, const std::wstring& userName,
                                         std::int32_t session, brenhall::MacroDictionary& macroDictionary,
                                         const PolicyCollectionRefs& collections)
    : macros(macroDictionary),
      sessionId(session),
      domain(LowerAtoZ(domainName)),
      user(LowerAtoZ(userName)),
      c_(collections) {
    Refresh();
}

void WindowsUserSettings::ResetDerived() {
    deviceId.clear();
    roleId.clear();
    deviceAppAccess = 0;
    deviceInetAccess = 0;
    role.reset();
    hideTrayIcon = false;
    searchEnginesFlags = 0;
    roleAppAccess = 0;
    roleInetAccess = 0;
    roleAppAccessArg.clear();
    deviceAppAccessArg.clear();
    roleInetStrictCategory = 0;
    deviceInetStrictCategory = 0;
    webHistoryFlags = 0;
    categoryStates.fill(0);
    AppBlackList.Clear();
    AppWhiteList.Clear();
    AppInetBlackList.Clear();
    AppInetWhiteList.Clear();
    SystemAppWhiteList.Clear();
}

std::shared_ptr<dwpb::Role> WindowsUserSettings::FindRole(const std::wstring& domainName,
                                                          const std::wstring& userName) const {
    const std::wstring patterns[4] = {domainName + L"\\" + userName, domainName + L"\\*", L"*\\" + userName,
                                      L"*\\*"};
    std::shared_ptr<dwpb::Role> slots[4];
    for (const auto& roleUser : c_.roleUsers.Collection().items()) {
        const std::wstring identity = brenhall::StringToWString(roleUser.identy(), CP_UTF8);
        for (int i = 0; i < 4; ++i) {
            if (identity != patterns[i]) continue;
            auto found = c_.roles.FindById(roleUser.role_id());
            if (found && found->role_type() == dwpb::WINDOWS_USERS) slots[i] = std::move(found);
        }
    }
    for (auto& slot : slots) {
        if (slot) return slot;
    }
    return nullptr;
}

void WindowsUserSettings::Refresh() {
    // Start from what a new object holds, so that no value of an earlier role survives.
    ResetDerived();
    deviceId = c_.devices.FindDeviceIdForSession(sessionId);
    role = FindRole(domain, user);
    if (!role) {
        categoryStates.fill(dwpb::BLOCK);
        categoryStates[32] = dwpb::ALLOW;
        categoryStates[126] = dwpb::ALLOW;
        categoryStates[73] = dwpb::CHECK;
        categoryStates[87] = dwpb::CHECK;
        roleInetAccess = dwpb::INET_BLOCK;
        deviceInetAccess = dwpb::INET_BLOCK;
        roleAppAccess = dwpb::APP_ALLOW;
        return;
    }
    roleId = role->id();
    for (int category = 0; category < 256; ++category) {
        std::int32_t state = c_.settings.GetWebCatAccess(category);
        if (state == dwpb::DEPENDS_ON_USER) state = c_.settings.GetWebCatAccessForRole(category, roleId);
        categoryStates[static_cast<std::size_t>(category)] = state;
    }
    const auto& permissions = c_.permissionDescriptions;
    const AppAccess roleAccess =
        ParseAppAccess(permissions.GetPermissionValue(dwconst::kUserAppAccess, "0", role));
    roleAppAccess = roleAccess.mode;
    roleAppAccessArg = roleAccess.argument;
    roleInetAccess =
        ParseInetControlState(permissions.GetPermissionValue(dwconst::kUserInetAccess, "0", role));
    roleInetStrictCategory = static_cast<std::uint8_t>(
        ReadPolicyNumber(permissions.GetPermissionValue(dwconst::kUserInetStrictCategory, "0", role)) & 0xFF);
    hideTrayIcon = permissions.GetPermissionValue(dwconst::kUserHideTrayIcon, "0", role) == "1";
    searchEnginesFlags =
        ReadPolicyNumber(permissions.GetPermissionValue(dwconst::kUserSearchEnginesFlag, "", role));
    webHistoryFlags =
        ReadPolicyNumber(permissions.GetPermissionValue(dwconst::kUserWebHistoryFlags, "", role));

    const AppAccess deviceAccess = c_.settings.GetAppAccess(deviceId);
    deviceAppAccess = deviceAccess.mode;
    deviceAppAccessArg = deviceAccess.argument;
    deviceInetAccess = ParseInetControlState(c_.settings.GetValue(dwconst::kPolicyInetAccess, deviceId, "0"));
    deviceInetStrictCategory = static_cast<std::uint8_t>(
        ReadPolicyNumber(c_.settings.GetValue(dwconst::kPolicyInetStrictCategory, deviceId, "0")) & 0xFF);

    BuildAppLists();
}

std::string WindowsUserSettings::GetAppAccessCategoryId() const {
    const auto usesArgument = [](std::int32_t mode) {
        return mode == dwpb::APP_STRICT_TO_DESKTOP || mode == dwpb::APP_USE_BLACK_LIST ||
               mode == dwpb::APP_USE_WHITE_LIST;
    };
    if (usesArgument(roleAppAccess)) return roleAppAccessArg;
    if (roleAppAccess == dwpb::APP_CHECK && usesArgument(deviceAppAccess)) return deviceAppAccessArg;
    return std::string();
}

std::string WindowsUserSettings::ToString() const {
    std::string text = "WindowsUser:" + policylog::Ansi(domain + L"@" + user);
    text += ", DeviceId: " + deviceId;
    text += ", ";
    if (role) {
        text += "RoleId: " + role->id() + ", RoleName: " +
                brenhall::WStringToString(brenhall::StringToWString(role->name(), CP_UTF8), CP_ACP);
    } else {
        text += "RoleId: NOT FOUND !!";
    }
    text += ", AppAccess: " + AppControlStateName(GetEffectiveAppAccess());
    text += " (DeviceAppAccess: " + AppControlStateName(deviceAppAccess);
    text += "), AppAccessCategoryId: " + GetAppAccessCategoryId();
    text += ", RoleAppAccess: " + AppControlStateName(roleAppAccess) + ")";
    return text;
}

bool WindowsUserSettings::ExpandPathForUser(const std::string& pattern, std::wstring& expanded) const {
    // The folder values already end with a backslash.
    std::string text(pattern);
    brenhall::ReplaceAll(text, "}\\", "}");
    std::wstring wide = IcuUpper(brenhall::StringToWString(text, CP_UTF8));
    bool complete = true;
    for (const auto& entry : macros.WideValues()) {
        if (entry.second.empty() && !entry.first.empty() && entry.first[0] == L'{' &&
            wide.find(entry.first) != std::wstring::npos) {
            complete = false;
        }
    }
    wide = macros.ExpandW(wide);
    bool hasUserMacro = false;
    for (const std::wstring* macro : kUserFolderMacros) {
        if (wide.find(*macro) != std::wstring::npos) hasUserMacro = true;
    }
    const bool userFoldersFound = brenhall::ExpandUserFolderMacros(sessionId, wide);
    if (hasUserMacro && !userFoldersFound) complete = false;
    expanded = IcuUpper(wide);
    // A macro the dictionary does not know stays as written; the rule would then match
    // far more than it names.
    const std::size_t open = expanded.find(L'{');
    if (open != std::wstring::npos && expanded.find(L'}', open) != std::wstring::npos) complete = false;
    return complete;
}

std::wstring WindowsUserSettings::ExpandPathForUser(const std::string& pattern) const {
    std::wstring expanded;
    ExpandPathForUser(pattern, expanded);
    return expanded;
}

void WindowsUserSettings::AddExpandedRule(PathRuleList& list, const std::string& id,
                                          const std::string& pattern) {
    std::wstring expanded;
    if (!ExpandPathForUser(pattern, expanded)) {
        policylog::GetLogger("ApiCollections")
            ->error("BuildAppLists: rule '%v' left out, its path '%v' did not expand for session %v: '%v'",
                    id, pattern, sessionId, policylog::Utf8(expanded));
        return;
    }
    list.AddPathRule(id, expanded);
}

void WindowsUserSettings::BuildAppLists() {
    AppBlackList.Clear();
    AppWhiteList.Clear();
    AppInetBlackList.Clear();
    AppInetWhiteList.Clear();
    SystemAppWhiteList.Clear();

    for (const auto& filter : c_.systemAppFilters.Collection().items()) {
        if (!ListsId(filter.categories_id(), "0")) continue;
        const auto pathFilter = pbcollections::ParseAppPathFilter(filter);
        if (pathFilter) AddExpandedRule(SystemAppWhiteList, filter.id(), pathFilter->path());
    }

    const std::string argument = GetAppAccessCategoryId();
    const std::int32_t mode = GetEffectiveAppAccess();
    const auto& categories = c_.appCategories.Collection().items();
    // Selected categories by stored position: each once, processed in stored order.
    std::set<int> selection;

    if (mode == dwpb::APP_STRICT_TO_DESKTOP) {
        const auto desktop = c_.desktops.FindById(argument);
        if (desktop) {
            if (!desktop->app_white_list_id().empty()) {
                for (int i = 0; i < categories.size(); ++i) {
                    if (categories[i].id() != desktop->app_white_list_id()) continue;
                    if (categories[i].category_type() == dwpb::APP_WHITE_LIST) selection.insert(i);
                    break;
                }
            }
            for (const auto& item : c_.desktopItems.Collection().items()) {
                if (item.desktop_id() == desktop->id())
                    AddExpandedRule(AppWhiteList, kStrictDesktopRuleId, item.file_name());
            }
        }
    }

    for (int i = 0; i < categories.size(); ++i) {
        const auto& category = categories[i];
        const bool candidate = category.category_type() == dwpb::APP_INET_BLACK_LIST ||
                               category.category_type() == dwpb::APP_INET_WHITE_LIST ||
                               (roleAppAccess == dwpb::APP_CHECK && deviceAppAccess == dwpb::APP_CHECK) ||
                               (!argument.empty() && argument == category.id());
        if (candidate && ListsId(category.roles(), roleId)) selection.insert(i);
    }

    for (const int index : selection) {
        const auto& category = categories[index];
        PathRuleList* list = nullptr;
        switch (category.category_type()) {
            case dwpb::APP_BLACK_LIST:
                list = &AppBlackList;
                break;
            case dwpb::APP_WHITE_LIST:
                list = &AppWhiteList;
                break;
            case dwpb::APP_INET_BLACK_LIST:
                list = &AppInetBlackList;
                break;
            case dwpb::APP_INET_WHITE_LIST:
                list = &AppInetWhiteList;
                break;
            default:
                break;
        }
        if (!list) continue;
        for (const auto& filter : c_.userAppFilters.Collection().items()) {
            if (!ListsId(filter.categories_id(), category.id())) continue;
            const auto pathFilter = pbcollections::ParseAppPathFilter(filter);
            if (pathFilter) AddExpandedRule(*list, filter.id(), pathFilter->path());
        }
    }
}

AppCheckResult WindowsUserSettings::CheckApp(const std::wstring& path) const {
    using namespace appfilter;
    const std::int32_t mode = GetEffectiveAppAccess();
    if (mode == dwpb::APP_ALLOW) return {true, std::string(), APP_ALLOW_MODE};
    const std::wstring upper = IcuUpper(path);
    std::string rule = SystemAppWhiteList.MatchPathRules(upper);
    if (!rule.empty()) return {true, rule, APP_ALLOW_BY_SYSTEM_WHITE_LIST};
    if (mode == dwpb::APP_BLOCK) return {false, std::string(), APP_BLOCK_MODE};
    rule = AppBlackList.MatchPathRules(upper);
    if (!rule.empty()) return {false, rule, APP_BLOCK_BY_BLACK_LIST};
    rule = AppWhiteList.MatchPathRules(upper);
    if (!rule.empty()) {
        return {true, rule,
                rule == kStrictDesktopRuleId ? APP_ALLOW_BY_STRICT_DESKTOP : APP_ALLOW_BY_WHITE_LIST};
    }
    if (mode == dwpb::APP_USE_WHITE_LIST || !AppWhiteList.Empty()) {
        return {false, std::string(), APP_BLOCK_NOT_IN_WHITE_LIST};
    }
    return {true, std::string(),
            mode == dwpb::APP_USE_BLACK_LIST ? APP_ALLOW_NOT_IN_BLACK_LIST : APP_FILTER_STATE_NONE};
}

InetAppCheckResult WindowsUserSettings::CheckInetApp(const std::wstring& path) const {
    return CheckInetAppUpper(MakeSplitPath(IcuUpper(path)));
}

InetAppCheckResult WindowsUserSettings::CheckInetAppUpper(const SplitPath& upper) const {
    std::string rule = AppInetBlackList.MatchPathRules(upper);
    if (!rule.empty()) return {rule, dwpb::INET_BLOCK};
    rule = AppInetWhiteList.MatchPathRules(upper);
    if (!rule.empty()) return {rule, dwpb::INET_ALLOW};
    return {std::string(), 0};
}

