#include "policy/PolicyCollections.h"

#include <google/protobuf/util/json_util.h>

#include <brenhall/Text.h>

#include "DwConstants.h"

namespace pbcollections {

namespace {

bool BeginsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string PermissionDescriptionsCollection::GetDefaultValue(const std::string& id,
                                                              const std::string& defaultValue) const {
    for (const auto& description : collection_.items()) {
        if (description.id() == id) return description.default_value();
    }
    return defaultValue;
}

std::string PermissionDescriptionsCollection::GetPermissionValue(
    const std::string& id, const std::string& defaultValue, const std::shared_ptr<dwpb::Role>& role) const {
    if (role) {
        for (const auto& permission : role->permissions()) {
            if (permission.id() == id) return permission.value();
        }
    }
    return GetDefaultValue(id, defaultValue);
}

std::vector<std::shared_ptr<dwpb::SettingsGroup>> SettingsCollection::FindGroupsByPrefix(
    const std::string& prefix) const {
    std::vector<std::shared_ptr<dwpb::SettingsGroup>> groups;
    for (const auto& group : collection_.items()) {
        if (BeginsWith(group.id(), prefix)) groups.push_back(std::make_shared<dwpb::SettingsGroup>(group));
    }
    return groups;
}

std::string SettingsCollection::GetValue(const std::string& prefix, const std::string& subject,
                                         const std::string& defaultValue) const {
    // Walks the held groups directly: the same groups, in the same order, as
    // FindGroupsByPrefix gives, without copying each of them for every category.
    for (const auto& group : collection_.items()) {
        if (!BeginsWith(group.id(), prefix)) continue;
        for (const auto& item : group.items()) {
            if (item == subject) return group.value();
        }
    }
    return GetDefaultValue(prefix, defaultValue);
}

std::string SettingsCollection::GetDefaultValue(const std::string& name,
                                                const std::string& defaultValue) const {
    const std::string key =
        BeginsWith(name, dwconst::kPolicyWebCatAccessForRole) ? dwconst::kPolicyWebCatAccess : name;
    const std::string id = dwconst::kPolicyDefaults + key;
    for (const auto& group : collection_.items()) {
        if (group.id() == id) return group.value();
    }
    return defaultValue;
}

std::int32_t SettingsCollection::GetWebCatAccess(std::int32_t category) const {
    return ParseControlState(GetValue(dwconst::kPolicyWebCatAccess, brenhall::IntToString(category), "1"));
}

std::int32_t SettingsCollection::GetWebCatAccessForRole(std::int32_t category,
                                                        const std::string& roleId) const {
    const std::string prefix =
        dwconst::kPolicyWebCatAccessForRole + "[" + brenhall::IntToString(category) + "]";
    return ParseControlState(GetValue(prefix, roleId, "1"));
}

AppAccess SettingsCollection::GetAppAccess(const std::string& deviceId) const {
    return ParseAppAccess(GetValue(dwconst::kPolicyAppAccess, deviceId, "2"));
}

std::shared_ptr<dwpb::AppPathFilter> ParseAppPathFilter(const dwpb::AppFilter& filter) {
    if (filter.filter_type() != dwpb::PATH_FILTER) return nullptr;
    auto path = std::make_shared<dwpb::AppPathFilter>();
    google::protobuf::util::JsonParseOptions options;  // unknown members are errors
    if (!google::protobuf::util::JsonStringToMessage(filter.data(), path.get(), options).ok()) return nullptr;
    return path;
}

std::shared_ptr<dwpb::AppPathFilter> ParseAppPathFilter(const std::shared_ptr<dwpb::AppFilter>& filter) {
    if (!filter) return nullptr;
    return ParseAppPathFilter(*filter);
}

}  // namespace pbcollections
