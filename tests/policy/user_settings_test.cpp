#include <gtest/gtest.h>

#include <dwplatform/testing_sessions.h>

#include "PolicyTestSupport.h"
#include "policy/WindowsUserSettings.h"

namespace {

struct Grant {
    const char* identity;
    const char* roleId;
};

dwpb::RolesCollection Roles() {
    dwpb::RolesCollection roles;
    for (const char* id : {"R-exact", "R-domain", "R-user", "R-all"}) {
        auto* r = roles.add_items();
        r->set_id(id);
        r->set_name(std::string("name of ") + id);
        r->set_role_type(dwpb::WINDOWS_USERS);
    }
    auto* api = roles.add_items();
    api->set_id("R-api");
    api->set_role_type(dwpb::API_USERS);
    return roles;
}

dwpb::RoleUsersCollection RoleUsers(std::initializer_list<Grant> grants) {
    dwpb::RoleUsersCollection users;
    for (const auto& g : grants) {
        auto* u = users.add_items();
        u->set_identy(g.identity);
        u->set_role_id(g.roleId);
    }
    return users;
}

class UserSettings : public policytest::PolicyMachine {
protected:
    void SetUp() override {
        PolicyMachine::SetUp();
        dwplatform::testing::SetAdapters({});
        Write(2, dwpb::PermissionDescriptionsCollection());
        Write(4, dwpb::ContentFiltersCollection());
        Write(6, dwpb::DevicesCollection());
        Write(8, dwpb::SettingsCollection());
        Write(10, Roles());
        Write(11, dwpb::RoleUsersCollection());
    }
    ApiCollections& Load() {
        EXPECT_TRUE(Api().LoadCollectionFiles());
        return Api();
    }
    std::unique_ptr<WindowsUserSettings> Make(const std::wstring& domain, const std::wstring& user,
                                              int session = 1) {
        return std::make_unique<WindowsUserSettings>(domain, user, session, macros_, Api().Refs());
    }
};

TEST_F(UserSettings, RoleResolutionPrecedence) {
    struct Case {
        const char* name;
        std::initializer_list<Grant> grants;
        const char* expected;  // empty: no role
    };
    const Case cases[] = {
        {"exact user wins",
         {{"*\\*", "R-all"}, {"*\\anna", "R-user"}, {"corp\\*", "R-domain"}, {"corp\\anna", "R-exact"}},
         "R-exact"},
        {"whole domain next",
         {{"*\\*", "R-all"}, {"*\\anna", "R-user"}, {"corp\\*", "R-domain"}},
         "R-domain"},
        {"user in any domain next", {{"*\\*", "R-all"}, {"*\\anna", "R-user"}}, "R-user"},
        {"everybody last", {{"*\\*", "R-all"}}, "R-all"},
        {"API role fills no slot", {{"corp\\anna", "R-api"}, {"*\\anna", "R-user"}}, "R-user"},
        {"unknown role fills no slot", {{"corp\\anna", "nope"}, {"corp\\anna", "R-exact"}}, "R-exact"},
        {"later entry of one pattern wins",
         {{"corp\\anna", "R-exact"}, {"corp\\anna", "R-domain"}},
         "R-domain"},
        {"capital letters never match", {{"CORP\\Anna", "R-exact"}, {"corp\\ANNA", "R-exact"}}, ""},
        {"other users do not match", {{"corp\\bob", "R-exact"}, {"home\\*", "R-domain"}}, ""},
        {"no grants", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(11, RoleUsers(c.grants));
        Load();
        const auto settings = Make(L"CORP", L"Anna");
        EXPECT_EQ(settings->domain, L"corp");
        EXPECT_EQ(settings->user, L"anna");
        EXPECT_EQ(settings->role ? settings->role->id() : "", c.expected);
        EXPECT_EQ(settings->roleId, c.expected);
    }
}

TEST_F(UserSettings, NoRoleDefaults) {
    Load();
    const auto s = Make(L"corp", L"anna");
    EXPECT_FALSE(s->role);
    EXPECT_EQ(s->roleAppAccess, 2);
    EXPECT_EQ(s->roleInetAccess, 1);
    EXPECT_EQ(s->GetEffectiveAppAccess(), 2);
    EXPECT_EQ(s->GetEffectiveInetAccess(), 1);
    for (int category = 0; category < 256; ++category) {
        int expected = 1;
        if (category == 32 || category == 126) expected = 2;
        if (category == 73 || category == 87) expected = 0;
        EXPECT_EQ(s->categoryStates[static_cast<std::size_t>(category)], expected) << category;
    }
    EXPECT_EQ(s->CheckApp(L"C:\\Any\\program.exe").state, appfilter::APP_ALLOW_MODE);
    EXPECT_EQ(
        s->ToString(),
        "WindowsUser:corp@anna, DeviceId: , RoleId: NOT FOUND !!, AppAccess: APP_ALLOW (DeviceAppAccess: "
        "APP_CHECK), AppAccessCategoryId: , RoleAppAccess: APP_ALLOW)");
}

TEST_F(UserSettings, PermissionsAndCategoryStatesOfTheRole) {
    dwpb::RolesCollection roles = Roles();
    auto* role = roles.mutable_items(0);
    const std::pair<const char*, const char*> values[] = {{"UserAppAccess", "5:cat-1"},
                                                          {"UserInetAccess", "4"},
                                                          {"UserInetStrictCategory", "300"},
                                                          {"UserHideTrayIcon", "1"},
                                                          {"UserSearchEnginesFlag", " 5x"}};
    for (const auto& [id, value] : values) {
        auto* p = role->add_permissions();
        p->set_id(id);
        p->set_value(value);
    }
    Write(10, roles);
    dwpb::PermissionDescriptionsCollection descriptions;
    auto* d = descriptions.add_items();
    d->set_id("UserWebHistoryFlags");
    d->set_default_value("6");
    Write(2, descriptions);
    dwpb::SettingsCollection groups;
    const auto group = [&](const std::string& id, const std::string& value,
                           std::initializer_list<const char*> items) {
        auto* g = groups.add_items();
        g->set_id(id);
        g->set_value(value);
        for (const char* item : items) g->add_items(item);
    };
    group("WebCatAccess", "2", {"10"});
    group("WebCatAccess", "3", {"20", "21"});
    group("WebCatAccessForRole[20]", "2", {"R-exact"});
    group("WebCatAccessForRole[21]", "0", {"R-other"});
    group("DefaultsWebCatAccess", "0", {});
    group("AppAccess", "6:dev-cat", {""});
    group("InetStrictCategory", "257", {""});
    Write(8, groups);
    Write(11, RoleUsers({{"corp\\anna", "R-exact"}}));
    Load();
    const auto s = Make(L"corp", L"anna");
    ASSERT_TRUE(s->role);
    EXPECT_EQ(s->categoryStates[10], 2);
    EXPECT_EQ(s->categoryStates[20], 2);  // depends on the role: the role's own group
    EXPECT_EQ(s->categoryStates[21], 0);  // depends on the role, none for it: the default
    EXPECT_EQ(s->categoryStates[99], 0);
    EXPECT_EQ(s->roleAppAccess, 5);
    EXPECT_EQ(s->roleAppAccessArg, "cat-1");
    EXPECT_EQ(s->GetAppAccessCategoryId(), "cat-1");
    EXPECT_EQ(s->roleInetAccess, 4);
    EXPECT_EQ(s->roleInetStrictCategory, 44);
    EXPECT_TRUE(s->hideTrayIcon);
    EXPECT_EQ(s->searchEnginesFlags, 5);
    EXPECT_EQ(s->webHistoryFlags, 6);
    EXPECT_EQ(s->deviceAppAccess, 6);
    EXPECT_EQ(s->deviceAppAccessArg, "dev-cat");
    EXPECT_EQ(s->deviceInetAccess, 0);
    EXPECT_EQ(s->deviceInetStrictCategory, 1);
    EXPECT_EQ(s->GetEffectiveInetStrictCategory(), 44);
}

TEST_F(UserSettings, RoleWithoutSettingsBlocksEveryCategory) {
    Write(11, RoleUsers({{"*\\*", "R-all"}}));
    Load();
    const auto s = Make(L"corp", L"anna");
    ASSERT_TRUE(s->role);
    for (int category = 0; category < 256; ++category)
        EXPECT_EQ(s->categoryStates[static_cast<std::size_t>(category)], 1);
    EXPECT_EQ(s->deviceAppAccess, 2);
    EXPECT_EQ(s->deviceInetAccess, 0);
    EXPECT_EQ(s->roleAppAccess, 0);
    EXPECT_EQ(s->GetEffectiveAppAccess(), 2);
}

}  // namespace
