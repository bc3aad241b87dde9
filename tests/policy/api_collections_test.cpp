#include <gtest/gtest.h>

#include <brenhall/DvTxtFile.h>
#include <brenhall/Files.h>
#include <dwplatform/testing_sessions.h>

#include "policy/ApiCollections.h"
#include "PolicyTestSupport.h"

namespace {

dwpb::RolesCollection OneRole(const std::string& appAccess, dwpb::RoleType type = dwpb::WINDOWS_USERS) {
    dwpb::RolesCollection roles;
    auto* role = roles.add_items();
    role->set_id("R");
    role->set_role_type(type);
    if (!appAccess.empty()) {
        auto* p = role->add_permissions();
        p->set_id("UserAppAccess");
        p->set_value(appAccess);
    }
    return roles;
}

dwpb::AppFiltersCollection Filters(int count) {
    dwpb::AppFiltersCollection filters;
    for (int i = 0; i < count; ++i) {
        auto* f = filters.add_items();
        f->set_id("f" + std::to_string(i));
        f->add_categories_id("0");
        f->set_data(R"({"path": "C:\\Windows\\*"})");
    }
    return filters;
}

dwpb::SettingsCollection DeviceAccess(const std::string& value) {
    dwpb::SettingsCollection settings;
    if (!value.empty()) {
        auto* g = settings.add_items();
        g->set_id("AppAccess");
        g->set_value(value);
        g->add_items("");  // the device that the adapters do not identify
    }
    return settings;
}

class Collections : public policytest::PolicyMachine {
protected:
    void SetUp() override {
        PolicyMachine::SetUp();
        dwplatform::testing::SetAdapters({});
    }
    void WriteMandatory() {
        Write(2, dwpb::PermissionDescriptionsCollection());
        Write(4, dwpb::ContentFiltersCollection());
        Write(6, dwpb::DevicesCollection());
        Write(8, dwpb::SettingsCollection());
        Write(10, dwpb::RolesCollection());
        dwpb::RoleUsersCollection users;
        auto* u = users.add_items();
        u->set_identy("corp\\anna");
        u->set_role_id("R");
        Write(11, users);
    }
};

TEST_F(Collections, NoFilesAtAll) {
    OpenStore();
    EXPECT_FALSE(Api().LoadCollections());
    EXPECT_FALSE(Api().ContentFilters().IsLoaded());
    EXPECT_FALSE(Api().Roles().IsLoaded());
    EXPECT_FALSE(Api().AppCategories().IsLoaded());  // optional: not there, not loaded, no failure
    EXPECT_EQ(store_->GetClientDbVersion(), 0);
    // The updates still ran: an empty updates file at the database's version.
    EXPECT_TRUE(brenhall::FileExists(policytest::CollectionPath(1)));
    brenhall::DvTxtFile updates(policytest::CollectionPath(1));
    EXPECT_EQ(updates.GetVersion(), 0);
}

TEST_F(Collections, MandatoryFilesAreEnough) {
    WriteMandatory();
    OpenStore();
    EXPECT_TRUE(Api().LoadCollections());
    EXPECT_EQ(Api().GetCollectionPath(17), policytest::kDbDir + L"17.dat");
}

TEST_F(Collections, ProcessFilteringRequired) {
    struct Case {
        const char* name;
        int systemFilters;
        int userFilters;
        const char* roleAccess;
        dwpb::RoleType roleType;
        const char* deviceAccess;  // empty: no group, the default "2"
        bool required;
    };
    const Case cases[] = {
        {"no system white list", 0, 3, "1", dwpb::WINDOWS_USERS, "1", false},
        {"role blocks", 1, 0, "1", dwpb::WINDOWS_USERS, "", true},
        {"strict desktop", 1, 0, "4:desk", dwpb::WINDOWS_USERS, "", true},
        {"role checks, user filters", 1, 1, "0", dwpb::WINDOWS_USERS, "", true},
        {"black list, user filters", 1, 1, "5:c", dwpb::WINDOWS_USERS, "", true},
        {"white list, user filters", 1, 1, "6:c", dwpb::WINDOWS_USERS, "", true},
        {"white list, no user filters, device allows", 1, 0, "6:c", dwpb::WINDOWS_USERS, "", false},
        {"role allows, device allows", 1, 1, "2", dwpb::WINDOWS_USERS, "2", false},
        {"role allows, device blocks", 1, 1, "2", dwpb::WINDOWS_USERS, "1", true},
        {"role allows, device checks", 1, 0, "2", dwpb::WINDOWS_USERS, "0", true},
        {"no role value: the default allows", 1, 1, "", dwpb::WINDOWS_USERS, "", false},
        {"API role never counts", 1, 1, "1", dwpb::API_USERS, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteMandatory();
        Write(10, OneRole(c.roleAccess, c.roleType));
        Write(18, Filters(c.userFilters));
        Write(19, Filters(c.systemFilters));
        Write(8, DeviceAccess(c.deviceAccess));
        api_.reset();
        ASSERT_TRUE(Api().LoadCollectionFiles());
        EXPECT_EQ(Api().IsProcessFilteringRequired(), c.required);
    }
}

TEST_F(Collections, SettingsCacheKeepsOneObjectPerUserAndSession) {
    WriteMandatory();
    Write(10, OneRole("1"));
    ASSERT_TRUE(Api().LoadCollectionFiles());
    auto& api = Api();

    auto first = api.GetUserSettings(L"CORP", L"Anna", 1);
    EXPECT_EQ(api.GetUserSettings(L"CORP", L"Anna", 1), first);
    auto other = api.GetUserSettings(L"corp", L"anna", 1);  // another key, the same user and role
    EXPECT_NE(other, first);
    EXPECT_EQ(other->roleId, "R");
    EXPECT_EQ(first->roleId, "R");
    auto session2 = api.GetUserSettings(L"CORP", L"Anna", 2);
    EXPECT_NE(session2, first);
    EXPECT_EQ(api.CachedSettingsCount(), 3u);

    // Only what a process record still holds survives the next new entry.
    other.reset();
    session2.reset();
    EXPECT_EQ(api.CachedSettingsCount(), 3u);
    auto bob = api.GetUserSettings(L"corp", L"bob", 1);
    EXPECT_EQ(api.CachedSettingsCount(), 2u);
    EXPECT_EQ(api.GetUserSettings(L"CORP", L"Anna", 1), first);

    // A reload refreshes the held objects in place.
    EXPECT_EQ(first->GetEffectiveAppAccess(), 1);
    Write(11, dwpb::RoleUsersCollection());
    OpenStore();
    api.ReloadCollections();
    EXPECT_FALSE(first->role);
    EXPECT_EQ(first->GetEffectiveAppAccess(), 2);
    EXPECT_EQ(api.GetUserSettings(L"CORP", L"Anna", 1), first);
}

}  // namespace
