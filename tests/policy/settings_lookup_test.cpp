#include <gtest/gtest.h>

#include "policy/PolicyCollections.h"
#include "PolicyTestSupport.h"

namespace {

using policytest::CollectionPath;

void AddGroup(dwpb::SettingsCollection& c, const std::string& id, const std::string& value,
              std::initializer_list<const char*> items) {
    auto* g = c.add_items();
    g->set_id(id);
    g->set_value(value);
    for (const char* item : items) g->add_items(item);
}

class SettingsLookup : public policytest::PolicyMachine {
protected:
    void Load(const dwpb::SettingsCollection& groups) {
        Write(8, groups);
        ASSERT_TRUE(settings_.Load(true));
    }
    pbcollections::SettingsCollection settings_{CollectionPath(8), false};
};

TEST_F(SettingsLookup, WebCategoryStates) {
    dwpb::SettingsCollection groups;
    AddGroup(groups, "WebCatAccess", "2", {"10", "11"});
    AddGroup(groups, "WebCatAccessExtra", "3", {"20"});  // any id with the prefix applies
    AddGroup(groups, "WebCatAccess", "1", {"10"});       // the first group listing a subject wins
    AddGroup(groups, "WebCatAccessForRole[1]", "2", {"roleA", "30"});
    AddGroup(groups, "WebCatAccessForRole[12]", "1", {"roleA"});
    AddGroup(groups, "WebCatAccess", "12", {"40"});  // not a one-character state
    AddGroup(groups, "DefaultsWebCatAccess", "2", {});
    AddGroup(groups, "Defaults WebCatAccess", "1", {});  // not the default: a space between
    Load(groups);

    const std::pair<int, int> states[] = {
        {10, 2}, {11, 2}, {20, 3},
        {40, 0}, {30, 2},  // a role id that reads as a category number sets it for everybody
        {99, 2},           // no group: the default group
    };
    for (const auto& [category, state] : states)
        EXPECT_EQ(settings_.GetWebCatAccess(category), state) << category;

    EXPECT_EQ(settings_.GetWebCatAccessForRole(1, "roleA"), 2);
    EXPECT_EQ(settings_.GetWebCatAccessForRole(12, "roleA"), 1);
    // The closing bracket keeps category 1 apart from 12; per-role lookups fall back to
    // the default of the plain setting.
    EXPECT_EQ(settings_.GetWebCatAccessForRole(1, "roleB"), 2);
    EXPECT_EQ(settings_.GetWebCatAccessForRole(2, "roleA"), 2);

    const auto found = settings_.FindGroupsByPrefix("WebCatAccessForRole[1");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->id(), "WebCatAccessForRole[1]");
    EXPECT_EQ(settings_.FindGroupsByPrefix("").size(), static_cast<std::size_t>(groups.items_size()));
    EXPECT_TRUE(settings_.FindGroupsByPrefix("WebCatAccessForRole[1]X").empty());
}

TEST_F(SettingsLookup, DefaultsWhenNothingApplies) {
    Load(dwpb::SettingsCollection());
    EXPECT_EQ(settings_.GetWebCatAccess(5), 1);
    EXPECT_EQ(settings_.GetWebCatAccessForRole(5, "r"), 1);
    const AppAccess app = settings_.GetAppAccess("dev");
    EXPECT_EQ(app.mode, 2);
    EXPECT_EQ(settings_.GetValue("InetAccess", "dev", "0"), "0");
}

TEST_F(SettingsLookup, DeviceSettings) {
    dwpb::SettingsCollection groups;
    AddGroup(groups, "AppAccess", "4:desk", {"dev1"});
    AddGroup(groups, "AppAccess", "1", {""});  // devices that could not be identified
    AddGroup(groups, "DefaultsAppAccess", "6:cat", {});
    AddGroup(groups, "InetAccess", "4", {"dev1"});
    Load(groups);
    const std::tuple<const char*, int, const char*> cases[] = {
        {"dev1", 4, "desk"}, {"", 1, ""}, {"dev2", 6, "cat"}, {"DEV1", 6, "cat"}};
    for (const auto& [device, mode, argument] : cases) {
        const AppAccess app = settings_.GetAppAccess(device);
        EXPECT_EQ(app.mode, mode) << device;
        EXPECT_EQ(app.argument, argument) << device;
    }
    EXPECT_EQ(settings_.GetValue("InetAccess", "dev1", "0"), "4");
}

TEST_F(SettingsLookup, PermissionValues) {
    dwpb::PermissionDescriptionsCollection descriptions;
    auto* d = descriptions.add_items();
    d->set_id("UserInetAccess");
    d->set_default_value("2");
    d = descriptions.add_items();
    d->set_id("UserHideTrayIcon");  // described, with an empty default
    Write(2, descriptions);
    pbcollections::PermissionDescriptionsCollection permissions(CollectionPath(2), false);
    ASSERT_TRUE(permissions.Load(true));

    auto role = std::make_shared<dwpb::Role>();
    auto* value = role->add_permissions();
    value->set_id("UserAppAccess");
    value->set_value("5:cat");

    EXPECT_EQ(permissions.GetPermissionValue("UserAppAccess", "0", role), "5:cat");
    EXPECT_EQ(permissions.GetPermissionValue("UserInetAccess", "0", role), "2");
    EXPECT_EQ(permissions.GetPermissionValue("UserHideTrayIcon", "x", role), "");
    EXPECT_EQ(permissions.GetPermissionValue("UserWebHistoryFlags", "dflt", role), "dflt");
    EXPECT_EQ(permissions.GetPermissionValue("userappaccess", "0", role), "0");  // exact names
    ASSERT_TRUE(permissions.FindById("UserInetAccess"));
    EXPECT_FALSE(permissions.FindById("userinetaccess"));
}

}  // namespace
