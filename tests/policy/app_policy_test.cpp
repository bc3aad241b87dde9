#include <gtest/gtest.h>

#include <brenhall/Text.h>
#include <dwplatform/testing_sessions.h>

#include "PolicyTestSupport.h"
#include "policy/WindowsUserSettings.h"

namespace {

using appfilter::State;

void AddCategory(dwpb::AppCategoriesCollection& c, const std::string& id, dwpb::AppCategoryType type,
                 std::initializer_list<const char*> roles) {
    auto* category = c.add_items();
    category->set_id(id);
    category->set_category_type(type);
    for (const char* role : roles) category->add_roles(role);
}

void AddFilter(dwpb::AppFiltersCollection& c, const std::string& id,
               std::initializer_list<const char*> categories, const std::string& path) {
    auto* filter = c.add_items();
    filter->set_id(id);
    filter->set_filter_type(dwpb::PATH_FILTER);
    for (const char* category : categories) filter->add_categories_id(category);
    std::string escaped;
    for (const char ch : path) {
        if (ch == '\\') escaped += '\\';
        escaped += ch;
    }
    filter->set_data("{\"path\": \"" + escaped + "\"}");
}

// One role R whose application access each case sets; a second role R2 that only a black
// list names. The device's own application access is APP_CHECK.
class AppPolicy : public policytest::PolicyMachine {
protected:
    void SetUp() override {
        PolicyMachine::SetUp();
        dwplatform::testing::SetAdapters({});
        dwpb::AppCategoriesCollection categories;
        AddCategory(categories, "black", dwpb::APP_BLACK_LIST, {"R", "R2"});
        AddCategory(categories, "white", dwpb::APP_WHITE_LIST, {"R"});
        AddCategory(categories, "inet-black", dwpb::APP_INET_BLACK_LIST, {"R"});
        AddCategory(categories, "inet-white", dwpb::APP_INET_WHITE_LIST, {"R"});
        AddCategory(categories, "desk-white", dwpb::APP_WHITE_LIST, {"R"});
        AddCategory(categories, "not-for-R", dwpb::APP_WHITE_LIST, {"X"});
        Write(17, categories);

        dwpb::AppFiltersCollection user;
        AddFilter(user, "f-black", {"black"}, "C:\\Games\\*");
        AddFilter(user, "f-white", {"white"}, "C:\\Tools\\*.exe");
        AddFilter(user, "f-both", {"black", "white"}, "C:\\Both\\b.exe");
        AddFilter(user, "f-inet-black", {"inet-black"}, "*\\chat.exe");
        AddFilter(user, "f-inet-white", {"inet-white"}, "C:\\Tools\\browser.exe");
        AddFilter(user, "f-desk", {"desk-white"}, "C:\\Office\\**");
        AddFilter(user, "f-other", {"not-for-R"}, "C:\\Other\\*");
        Write(18, user);

        dwpb::AppFiltersCollection system;
        AddFilter(system, "sys", {"0"}, "{SYS_DIR}\\*");
        AddFilter(system, "not-system", {"1"}, "C:\\NotSystem\\*");
        Write(19, system);

        dwpb::DesktopsCollection desktops;
        auto* desk = desktops.add_items();
        desk->set_id("desk");
        desk->set_app_white_list_id("desk-white");
        Write(15, desktops);
        dwpb::DesktopItemsCollection items;
        for (const char* file : {"C:\\Kiosk\\one.exe", "C:\\Kiosk\\two.exe"}) {
            auto* item = items.add_items();
            item->set_desktop_id("desk");
            item->set_file_name(file);
        }
        auto* elsewhere = items.add_items();
        elsewhere->set_desktop_id("other-desk");
        elsewhere->set_file_name("C:\\Kiosk\\three.exe");
        Write(14, items);

        dwpb::SettingsCollection settings;
        auto* device = settings.add_items();
        device->set_id("DefaultsAppAccess");
        device->set_value("0");
        Write(8, settings);
        Write(2, dwpb::PermissionDescriptionsCollection());
        Write(4, dwpb::ContentFiltersCollection());
        Write(6, dwpb::DevicesCollection());
        dwpb::RoleUsersCollection users;
        const std::pair<const char*, const char*> grants[] = {{"corp\\anna", "R"}, {"corp\\bob", "R2"}};
        for (const auto& [identity, role] : grants) {
            auto* u = users.add_items();
            u->set_identy(identity);
            u->set_role_id(role);
        }
        Write(11, users);
        macros_.SetValue("{SYS_DIR}", "C:\\Windows\\System32\\");
    }

    void SetAccess(const std::string& anna, const std::string& bob = "0") {
        dwpb::RolesCollection roles;
        const std::pair<const char*, const std::string*> values[] = {{"R", &anna}, {"R2", &bob}};
        for (const auto& [id, access] : values) {
            auto* role = roles.add_items();
            role->set_id(id);
            role->set_role_type(dwpb::WINDOWS_USERS);
            auto* p = role->add_permissions();
            p->set_id("UserAppAccess");
            p->set_value(*access);
        }
        Write(10, roles);
        ASSERT_TRUE(Api().LoadCollectionFiles());
    }
};

struct Decision {
    const char* access;
    const char* user;
    const wchar_t* path;
    bool allowed;
    State state;
    const char* rule;
};

TEST_F(AppPolicy, DecisionTableOverAllModes) {
    using namespace appfilter;
    const Decision cases[] = {
        {"2", "anna", L"C:\\Games\\x.exe", true, APP_ALLOW_MODE, ""},
        {"1", "anna", L"C:\\Windows\\System32\\cmd.exe", true, APP_ALLOW_BY_SYSTEM_WHITE_LIST, "sys"},
        {"1", "anna", L"c:\\windows\\system32\\CMD.EXE", true, APP_ALLOW_BY_SYSTEM_WHITE_LIST, "sys"},
        {"1", "anna", L"C:\\Tools\\a.exe", false, APP_BLOCK_MODE, ""},
        {"1", "anna", L"C:\\NotSystem\\a.exe", false, APP_BLOCK_MODE, ""},
        // APP_CHECK for role and device: every category that lists the role.
        {"0", "anna", L"C:\\Games\\x.exe", false, APP_BLOCK_BY_BLACK_LIST, "f-black"},
        {"0", "anna", L"C:\\Both\\b.exe", false, APP_BLOCK_BY_BLACK_LIST, "f-both"},
        {"0", "anna", L"C:\\Tools\\a.exe", true, APP_ALLOW_BY_WHITE_LIST, "f-white"},
        {"0", "anna", L"C:\\Office\\sub\\w.exe", true, APP_ALLOW_BY_WHITE_LIST, "f-desk"},
        {"0", "anna", L"C:\\Other\\o.exe", false, APP_BLOCK_NOT_IN_WHITE_LIST, ""},
        {"0", "anna", L"C:\\Windows\\System32\\cmd.exe", true, APP_ALLOW_BY_SYSTEM_WHITE_LIST, "sys"},
        // APP_CHECK with only a black list: no match is allowed without a state.
        {"0", "bob", L"C:\\Games\\x.exe", false, APP_BLOCK_BY_BLACK_LIST, "f-black"},
        {"0", "bob", L"C:\\Tools\\a.exe", true, APP_FILTER_STATE_NONE, ""},
        {"5:black", "anna", L"C:\\Games\\x.exe", false, APP_BLOCK_BY_BLACK_LIST, "f-black"},
        {"5:black", "anna", L"C:\\Tools\\a.exe", true, APP_ALLOW_NOT_IN_BLACK_LIST, ""},
        {"5:white", "anna", L"C:\\Other\\a.exe", false, APP_BLOCK_NOT_IN_WHITE_LIST, ""},
        {"6:white", "anna", L"C:\\Tools\\a.exe", true, APP_ALLOW_BY_WHITE_LIST, "f-white"},
        {"6:white", "anna", L"C:\\Games\\x.exe", false, APP_BLOCK_NOT_IN_WHITE_LIST, ""},
        {"6:nosuch", "anna", L"C:\\Tools\\a.exe", false, APP_BLOCK_NOT_IN_WHITE_LIST, ""},
        {"6:nosuch", "anna", L"C:\\Windows\\System32\\cmd.exe", true, APP_ALLOW_BY_SYSTEM_WHITE_LIST, "sys"},
        {"6:not-for-R", "anna", L"C:\\Other\\o.exe", false, APP_BLOCK_NOT_IN_WHITE_LIST, ""},
        {"4:desk", "anna", L"C:\\Kiosk\\one.exe", true, APP_ALLOW_BY_STRICT_DESKTOP, "StD"},
        {"4:desk", "anna", L"C:\\Kiosk\\two.exe", true, APP_ALLOW_BY_STRICT_DESKTOP, "StD"},
        {"4:desk", "anna", L"C:\\Kiosk\\three.exe", false, APP_BLOCK_NOT_IN_WHITE_LIST, ""},
        {"4:desk", "anna", L"C:\\Office\\w.exe", true, APP_ALLOW_BY_WHITE_LIST, "f-desk"},
        {"4:desk", "anna", L"C:\\Tools\\a.exe", false, APP_BLOCK_NOT_IN_WHITE_LIST, ""},
        {"4:nodesk", "anna", L"C:\\Tools\\a.exe", true, APP_FILTER_STATE_NONE, ""},
        {"3", "anna", L"C:\\Games\\x.exe", false, APP_BLOCK_BY_BLACK_LIST, "f-black"},  // reads as APP_CHECK
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.access) + " " + c.user + " " +
                     testing::PrintToString(std::wstring(c.path)));
        SetAccess(c.access, c.access);
        WindowsUserSettings settings(L"CORP", brenhall::StringToWString(c.user, CP_UTF8), 1, macros_,
                                     Api().Refs());
        const AppCheckResult result = settings.CheckApp(c.path);
        EXPECT_EQ(result.allowed, c.allowed);
        EXPECT_EQ(result.state, c.state) << appfilter::StateName(result.state);
        EXPECT_EQ(result.ruleId, c.rule);
    }
}

TEST_F(AppPolicy, InternetListsApplyInEveryMode) {
    for (const char* access : {"0", "1", "2", "4:desk", "5:black", "6:white"}) {
        SCOPED_TRACE(access);
        SetAccess(access);
        WindowsUserSettings settings(L"corp", L"anna", 1, macros_, Api().Refs());
        const InetAppCheckResult chat = settings.CheckInetApp(L"D:\\Apps\\Chat.exe");
        EXPECT_EQ(chat.state, 1);
        EXPECT_EQ(chat.ruleId, "f-inet-black");
        const InetAppCheckResult browser = settings.CheckInetApp(L"C:\\TOOLS\\BROWSER.EXE");
        EXPECT_EQ(browser.state, 2);
        EXPECT_EQ(browser.ruleId, "f-inet-white");
        EXPECT_EQ(settings.CheckInetApp(L"C:\\Tools\\a.exe").state, 0);
    }
}

TEST_F(AppPolicy, RefreshWithoutRoleEqualsANewObject) {
    SetAccess("6:white");
    WindowsUserSettings settings(L"corp", L"anna", 1, macros_, Api().Refs());
    ASSERT_FALSE(settings.AppInetWhiteList.Empty());
    ASSERT_EQ(settings.CheckInetApp(L"C:\\Tools\\browser.exe").state, 2);

    // The user loses the role.
    Write(11, dwpb::RoleUsersCollection());
    ASSERT_TRUE(Api().LoadCollectionFiles());
    settings.Refresh();
    const WindowsUserSettings fresh(L"corp", L"anna", 1, macros_, Api().Refs());

    EXPECT_EQ(settings.roleId, fresh.roleId);
    EXPECT_EQ(settings.roleAppAccess, fresh.roleAppAccess);
    EXPECT_EQ(settings.roleAppAccessArg, fresh.roleAppAccessArg);
    EXPECT_EQ(settings.roleInetAccess, fresh.roleInetAccess);
    EXPECT_EQ(settings.deviceAppAccess, fresh.deviceAppAccess);
    EXPECT_EQ(settings.deviceAppAccessArg, fresh.deviceAppAccessArg);
    EXPECT_EQ(settings.deviceInetAccess, fresh.deviceInetAccess);
    EXPECT_EQ(settings.hideTrayIcon, fresh.hideTrayIcon);
    EXPECT_EQ(settings.searchEnginesFlags, fresh.searchEnginesFlags);
    EXPECT_EQ(settings.webHistoryFlags, fresh.webHistoryFlags);
    EXPECT_EQ(settings.categoryStates, fresh.categoryStates);
    EXPECT_EQ(settings.ToString(), fresh.ToString());
    for (const auto list : {&WindowsUserSettings::AppBlackList, &WindowsUserSettings::AppWhiteList,
                            &WindowsUserSettings::AppInetBlackList, &WindowsUserSettings::AppInetWhiteList,
                            &WindowsUserSettings::SystemAppWhiteList}) {
        EXPECT_EQ((settings.*list).PathRulesToText(), (fresh.*list).PathRulesToText());
    }
    // The per-application internet allowance went with the role.
    EXPECT_EQ(settings.CheckInetApp(L"C:\\Tools\\browser.exe").state, 0);
    EXPECT_EQ(settings.GetEffectiveInetAccess(), 1);
}

TEST_F(AppPolicy, PatternsWhoseMacrosDoNotExpandMakeNoRule) {
    dwpb::AppFiltersCollection user;
    AddFilter(user, "downloads", {"black"}, "{DOWNLOAD_DIR}\\*.exe");
    AddFilter(user, "empty-macro", {"black"}, "{EMPTY_DIR}\\*");
    AddFilter(user, "app-dir", {"black"}, "{APP_DIR}\\bad.exe");
    AddFilter(user, "plain", {"black"}, "C:\\Games\\*");
    // A macro the dictionary does not know at all must not turn into a rule for every .exe.
    AddFilter(user, "unknown-macro", {"black"}, "{NOSUCH_DIR}\\*.exe");
    AddFilter(user, "unknown-lower", {"black"}, "C:\\{nosuch}\\x.exe");
    Write(18, user);
    macros_.SetValue("{EMPTY_DIR}", "");
    macros_.SetValue("{APP_DIR}", "C:\\Program Files\\Dravik\\");
    SetAccess("5:black");
    // Session 1 has no shell process: its user's folders cannot be found.
    WindowsUserSettings settings(L"corp", L"anna", 1, macros_, Api().Refs());
    EXPECT_EQ(settings.AppBlackList.PathRulesToText(),
              L"Id: app-dir C:\\PROGRAM FILES\\DRAVIK\\BAD.EXE,Id: plain C:\\GAMES\\*");
    EXPECT_EQ(settings.CheckApp(L"C:\\Elsewhere\\setup.exe").state, appfilter::APP_ALLOW_NOT_IN_BLACK_LIST);
    EXPECT_EQ(settings.CheckApp(L"C:\\EVIL\\MALWARE.EXE").state, appfilter::APP_ALLOW_NOT_IN_BLACK_LIST);
    EXPECT_EQ(settings.CheckApp(L"C:\\Program Files\\Dravik\\bad.exe").ruleId, "app-dir");

    std::wstring expanded;
    EXPECT_FALSE(settings.ExpandPathForUser("{DOWNLOAD_DIR}\\*.exe", expanded));
    EXPECT_EQ(expanded, L"{DOWNLOAD_DIR}*.EXE");
    EXPECT_FALSE(settings.ExpandPathForUser("{NOSUCH_DIR}\\*.exe", expanded));
    EXPECT_EQ(expanded, L"{NOSUCH_DIR}*.EXE");
    EXPECT_TRUE(settings.ExpandPathForUser("{APP_DIR}\\straße.exe", expanded));
    EXPECT_EQ(expanded, L"C:\\PROGRAM FILES\\DRAVIK\\STRASSE.EXE");
}

}  // namespace
