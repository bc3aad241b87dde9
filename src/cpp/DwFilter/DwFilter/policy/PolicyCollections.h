// The stored policy collections, one class per collection message, and their lookups:
// settings groups, permissions, devices and application path filters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "basic.pb.h"
#include "devices_service.pb.h"
#include "filter_service.pb.h"
#include "filter_service_defs.pb.h"
#include "roles_service.pb.h"
#include "settings_service.pb.h"
#include "updates_service.pb.h"

#include "policy/PolicyValues.h"
#include "policy/ProtoBuffCollection.h"

namespace pbcollections {

// Collection numbers; each names its file (number + ".dat") in the database folder.
inline constexpr int kBhDbUpdatesNumber = 1;
inline constexpr int kPermissionDescriptionsNumber = 2;
inline constexpr int kContentFiltersNumber = 4;
inline constexpr int kDevicesNumber = 6;
inline constexpr int kSettingsNumber = 8;
inline constexpr int kRolesNumber = 10;
inline constexpr int kRoleUsersNumber = 11;
inline constexpr int kDesktopItemsNumber = 14;
inline constexpr int kDesktopsNumber = 15;
inline constexpr int kAppCategoriesNumber = 17;
inline constexpr int kUserAppFiltersNumber = 18;
inline constexpr int kSystemAppFiltersNumber = 19;

// The first item whose id equals the given one exactly, as a copy; empty when none.
template <class TCollection, class TItem>
std::shared_ptr<TItem> FindItemById(const ProtoBuffCollection<TCollection, TItem>& collection,
                                    const std::string& id) {
    for (const auto& item : collection.Collection().items()) {
        if (item.id() == id) return std::make_shared<TItem>(item);
    }
    return nullptr;
}

class ContentFiltersCollection
    : public ProtoBuffCollection<dwpb::ContentFiltersCollection, dwpb::ContentFilter> {
public:
    ContentFiltersCollection(const std::wstring& path, bool logEnabled)
        : ProtoBuffCollection(path, "ContentFilters", logEnabled) {}
};

class AppCategoriesCollection : public ProtoBuffCollection<dwpb::AppCategoriesCollection, dwpb::AppCategory> {
public:
    AppCategoriesCollection(const std::wstring& path, bool logEnabled)
        : ProtoBuffCollection(path, "AppCategories", logEnabled) {}
};

class AppFiltersCollection : public ProtoBuffCollection<dwpb::AppFiltersCollection, dwpb::AppFilter> {
public:
    AppFiltersCollection(const std::wstring& path, bool logEnabled)
        : ProtoBuffCollection(path, "AppFilters", logEnabled) {}
};

class DesktopsCollection : public ProtoBuffCollection<dwpb::DesktopsCollection, dwpb::Desktop> {
public:
    DesktopsCollection(const std::wstring& path, bool logEnabled)
        : ProtoBuffCollection(path, "Desktops", logEnabled) {}
    std::shared_ptr<dwpb::Desktop> FindById(const std::string& id) const { return FindItemById(*this, id); }
};

class DesktopItemsCollection : public ProtoBuffCollection<dwpb::DesktopItemsCollection, dwpb::DesktopItem> {
public:
    DesktopItemsCollection(const std::wstring& path, bool logEnabled)
        : ProtoBuffCollection(path, "DesktopItems", logEnabled) {}
};

class RolesCollection : public ProtoBuffCollection<dwpb::RolesCollection, dwpb::Role> {
public:
    RolesCollection(const std::wstring& path, bool logEnabled)
        : ProtoBuffCollection(path, "Roles", logEnabled) {}
    std::shared_ptr<dwpb::Role> FindById(const std::string& id) const { return FindItemById(*this, id); }
};

class RoleUsersCollection : public ProtoBuffCollection<dwpb::RoleUsersCollection, dwpb::RoleUser> {
public:
    RoleUsersCollection(const std::wstring& path, bool logEnabled)
        : ProtoBuffCollection(path, "RoleUsers", logEnabled) {}
};

class PermissionDescriptionsCollection
    : public ProtoBuffCollection<dwpb::PermissionDescriptionsCollection, dwpb::PermissionDescription> {
public:
    PermissionDescriptionsCollection(const std::wstring& path, bool logEnabled)
        : ProtoBuffCollection(path, "PermissionDescriptions", logEnabled) {}
    std::shared_ptr<dwpb::PermissionDescription> FindById(const std::string& id) const {
        return FindItemById(*this, id);
    }
    // The description's default_value (even when empty), else the given default.
    std::string GetDefaultValue(const std::string& id, const std::string& defaultValue) const;
    // The role's own value for the permission, else the description's default.
    std::string GetPermissionValue(const std::string& id, const std::string& defaultValue,
                                   const std::shared_ptr<dwpb::Role>& role) const;
};

class SettingsCollection : public ProtoBuffCollection<dwpb::SettingsCollection, dwpb::SettingsGroup> {
public:
    SettingsCollection(const std::wstring& path, bool logEnabled)
        : ProtoBuffCollection(path, "Settings", logEnabled) {}

    // Copies of every group whose id begins with the prefix, in stored order.
    std::vector<std::shared_ptr<dwpb::SettingsGroup>> FindGroupsByPrefix(const std::string& prefix) const;
    // The value of the first group (by prefix) listing the subject, else the default group's.
    std::string GetValue(const std::string& prefix, const std::string& subject,
                         const std::string& defaultValue) const;
    std::string GetDefaultValue(const std::string& name, const std::string& defaultValue) const;
    std::int32_t GetWebCatAccess(std::int32_t category) const;
    std::int32_t GetWebCatAccessForRole(std::int32_t category, const std::string& roleId) const;
    AppAccess GetAppAccess(const std::string& deviceId) const;
};

// The session queries behind device identification; replaceable so that tools can
// resolve a device without the session routines.
class DevicesCollection : public ProtoBuffCollection<dwpb::DevicesCollection, dwpb::Device> {
public:
    DevicesCollection(const std::wstring& path, bool logEnabled, std::int32_t deviceType)
        : ProtoBuffCollection(path, "Devices", logEnabled), deviceType_(deviceType) {}

    std::int32_t GetDeviceType() const { return deviceType_; }
    // The id of the device that the session runs on, or empty.
    std::string FindDeviceIdForSession(std::int32_t sessionId) const;
    // The id of the first device listing the MAC text exactly, or empty.
    std::string FindDeviceIdByMac(const std::string& mac) const;
    // MAC texts ("AA-BB-CC-DD-EE-FF") of the local adapters, in enumeration order.
    std::vector<std::string> GetLocalMacs() const;
    // A remote session from a thin terminal (not from the Windows remote-desktop client).
    bool IsTerminalSession(std::int32_t sessionId) const;

private:
    std::int32_t deviceType_;
};

class BhbUpdatesCollection : public ProtoBuffCollection<dwpb::BhDbUpdatesCollection, dwpb::BhDbUpdate> {
public:
    BhbUpdatesCollection(const std::wstring& path, bool logEnabled)
        : ProtoBuffCollection(path, "BHDbUpdates", logEnabled) {}
};

// The path filter of a PATH_FILTER application filter whose data is the JSON of an
// AppPathFilter; empty for any other filter.
std::shared_ptr<dwpb::AppPathFilter> ParseAppPathFilter(const std::shared_ptr<dwpb::AppFilter>& filter);
std::shared_ptr<dwpb::AppPathFilter> ParseAppPathFilter(const dwpb::AppFilter& filter);

}  // namespace pbcollections
