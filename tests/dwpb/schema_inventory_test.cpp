// The schema as the generated descriptor pool holds it. This program names no generated
// type, so every file found here was registered at start-up only because dwpb links whole.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;

const DescriptorPool& Pool() {
    return *DescriptorPool::generated_pool();
}

struct FileInventory {
    const char* file;
    std::vector<std::string> imports;
    std::vector<std::string> messages;  // in file order
    std::vector<std::string> enums;     // in file order
    std::vector<std::string> services;
};

const std::vector<FileInventory>& Files() {
    static const std::vector<FileInventory> files = {
        {"basic.proto",
         {},
         {"ApiError", "MessageWndToShow", "NetworkInterfaceInfo", "NetworkInterfaceInfoV6",
          "WindowsUserSettings", "WindowsUserInfo", "Country", "Language", "SystemI18nInfo"},
         {"AppType", "ApiErrorType", "ControlState", "InetControlState", "AppControlState",
          "AuthTokenPermissionFlags", "DeviceType", "DeviceSessionType", "DeviceGroupsSelectMode",
          "ProductType", "SearchEnginesFlags", "UserAuthType", "UserStatus", "WebHistoryLogFlags",
          "AppHistoryLogFlags", "AppHistoryItemType"},
         {}},
        {"filter_service_defs.proto",
         {},
         {"DesktopItem", "DesktopItemsCollection", "Desktop", "DesktopsCollection"},
         {},
         {}},
        {"log_items.proto",
         {"basic.proto"},
         {"AppTrackerLogHeader", "AppHistoryLogItem", "AppWebHistoryLogItem", "WebHistoryLogItem"},
         {},
         {}},
        {"dwfilter.proto", {}, {"DwFilterEvent"}, {}, {}},
        {"filter_service.proto",
         {"basic.proto", "filter_service_defs.proto"},
         {"AppCategory",
          "AppCategoriesCollection",
          "AppPathFilter",
          "AppHashFilter",
          "AppFilter",
          "AppFiltersCollection",
          "CreateAppCategoryRequest",
          "CreateAppFilterRequest",
          "DeleteAppCategoryRequest",
          "DeleteAppCategoryResponse",
          "DeleteAppFilterRequest",
          "DeleteAppFilterResponse",
          "UpdateAppCategoryRequest",
          "UpdateAppFilterRequest",
          "CreateDesktopRequest",
          "CreateDesktopItemRequest",
          "DeleteDesktopItemRequest",
          "DeleteDesktopItemResponse",
          "DeleteDesktopRequest",
          "DeleteDesktopResponse",
          "UpdateDesktopRequest",
          "UpdateDesktopItemRequest",
          "ContentFilter",
          "URLCategory",
          "URLCategoriesCollection",
          "ContentFiltersCollection",
          "GetURLCategoriesRequest",
          "GetContentFiltersRequest",
          "CreateURLCategoryRequest",
          "CreateContentFilterRequest",
          "DeleteContentFilterRequest",
          "DeleteContentFilterResponse",
          "DeleteURLCategoryRequest",
          "DeleteURLCategoryResponse",
          "UpdateURLCategoryRequest",
          "UpdateContentFilterRequest"},
         {"AppCategoryType", "AppFilterType", "ContentFilterType"},
         {"FilterService"}},
        {"roles_service.proto",
         {"basic.proto"},
         {"PermissionDescription",
          "PermissionDescriptionsCollection",
          "PermissionValue",
          "Role",
          "RolesCollection",
          "RoleUser",
          "RoleUsersCollection",
          "CreateRoleRequest",
          "CreateRoleUserRequest",
          "UserPermissions",
          "GetCurrentUserPermissionsRequest",
          "GetPermissionDescriptionsRequest",
          "GetRolesRequest",
          "GetRoleUsersRequest",
          "DeletePermissionDescriptionResponse",
          "DeleteRoleRequest",
          "DeleteRoleResponse",
          "DeleteRoleUserRequest",
          "DeleteRoleUserResponse",
          "UpdatePermissionValueRequest",
          "UpdateRoleRequest",
          "UpdateRoleUserRequest"},
         {"PermissionType", "PermissionValueType", "RoleType"},
         {"RolesService"}},
        {"devices_service.proto",
         {"basic.proto"},
         {"DevicesGroup", "GetDevicesGroupRequest", "DevicesGroupCollection", "CreateDevicesGroupRequest",
          "UpdateDevicesGroupRequest", "Device", "GetDevicesRequest", "DevicesCollection",
          "UpdateDeviceRequest", "DeleteDeviceRequest", "DeleteDeviceResponse", "DeleteDevicesGroupRequest",
          "DeleteDevicesGroupResponse", "DeleteManyDevicesRequest", "DeleteManyDevicesResponse",
          "DeleteManyDevicesGroupsRequest", "DeleteManyDevicesGroupsResponse"},
         {},
         {"DevicesService"}},
        {"settings_service.proto",
         {},
         {"SettingsGroup", "SettingsCollection", "GetSettingsRequest", "DeleteSettingsGroupRequest",
          "DeleteSettingsGroupResponse", "UpdateSettingsRequest", "UserSettings", "GetUserSettingsRequest",
          "SetUserSettingsRequest", "SetUserSettingsResponse"},
         {},
         {"SettingsService"}},
        {"updates_service.proto",
         {},
         {"ItemUpdate", "DeleteItemId", "CollectionUpdate", "MultipleCollectionsUpdate", "VersionInfo",
          "VersionsCollection", "GetVersionsRequest", "CollectionUpdateRequest",
          "MultipleCollectionsUpdateRequest", "BhDbUpdate", "BhDbUpdatesCollection"},
         {"UpdateType"},
         {"UpdatesService"}},
    };
    return files;
}

const FileDescriptor* File(const std::string& name) {
    return Pool().FindFileByName(name);
}

// Visits every message, enumeration and service of the nine files.
void ForEachMessage(const std::function<void(const Descriptor&)>& visit) {
    for (const auto& f : Files()) {
        const FileDescriptor* file = File(f.file);
        ASSERT_NE(file, nullptr) << f.file;
        for (int i = 0; i < file->message_type_count(); ++i) visit(*file->message_type(i));
    }
}

void ForEachEnum(const std::function<void(const EnumDescriptor&)>& visit) {
    for (const auto& f : Files()) {
        const FileDescriptor* file = File(f.file);
        ASSERT_NE(file, nullptr) << f.file;
        for (int i = 0; i < file->enum_type_count(); ++i) visit(*file->enum_type(i));
    }
}

TEST(SchemaInventory, EachFileDeclaresWhatItShould) {
    for (const auto& expected : Files()) {
        SCOPED_TRACE(expected.file);
        const FileDescriptor* file = File(expected.file);
        ASSERT_NE(file, nullptr) << "not registered";
        EXPECT_EQ(file->package(), "dwpb");
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
        EXPECT_EQ(file->options().ByteSizeLong(), 0u) << "file options set";
        EXPECT_EQ(file->extension_count(), 0);

        std::vector<std::string> imports, messages, enums, services;
        for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
        for (int i = 0; i < file->message_type_count(); ++i)
            messages.push_back(file->message_type(i)->name());
        for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
        for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
        EXPECT_EQ(imports, expected.imports);
        EXPECT_EQ(messages, expected.messages);
        EXPECT_EQ(enums, expected.enums);
        EXPECT_EQ(services, expected.services);
    }
}

TEST(SchemaInventory, Totals) {
    int messages = 0, enums = 0, services = 0, methods = 0;
    for (const auto& f : Files()) {
        const FileDescriptor* file = File(f.file);
        ASSERT_NE(file, nullptr) << f.file;
        messages += file->message_type_count();
        enums += file->enum_type_count();
        services += file->service_count();
        for (int i = 0; i < file->service_count(); ++i) methods += file->service(i)->method_count();
    }
    EXPECT_EQ(messages, 114);
    EXPECT_EQ(enums, 23);
    EXPECT_EQ(services, 5);
    EXPECT_EQ(methods, 47);
}

TEST(SchemaInventory, FullNamesResolveInThePackage) {
    // Peers and the engine look types up by full name; the names must resolve through the pool
    // without any generated class being touched first.
    for (const char* name : {"dwpb.WebHistoryLogItem", "dwpb.DwFilterEvent", "dwpb.RolesCollection",
                             "dwpb.BhDbUpdatesCollection", "dwpb.DeletePermissionDescriptionResponse"}) {
        EXPECT_NE(Pool().FindMessageTypeByName(name), nullptr) << name;
    }
    EXPECT_NE(Pool().FindEnumTypeByName("dwpb.InetControlState"), nullptr);
    EXPECT_NE(Pool().FindServiceByName("dwpb.UpdatesService"), nullptr);
    EXPECT_NE(Pool().FindEnumValueByName("dwpb.URL_BLOCKED"), nullptr)
        << "enumerators live in the package scope";
}

// Method, request, response; all unary.
struct MethodRow {
    const char* service;
    const char* method;
    const char* request;
    const char* response;
};

TEST(SchemaInventory, ServiceMethodsInDeclarationOrder) {
    const std::vector<MethodRow> rows = {
        {"FilterService", "CreateAppCategory", "CreateAppCategoryRequest", "AppCategory"},
        {"FilterService", "CreateAppFilter", "CreateAppFilterRequest", "AppFilter"},
        {"FilterService", "CreateDesktop", "CreateDesktopRequest", "Desktop"},
        {"FilterService", "CreateDesktopItem", "CreateDesktopItemRequest", "DesktopItem"},
        {"FilterService", "CreateContentFilter", "CreateContentFilterRequest", "ContentFilter"},
        {"FilterService", "CreateURLCategory", "CreateURLCategoryRequest", "URLCategory"},
        {"FilterService", "DeleteAppFilter", "DeleteAppFilterRequest", "DeleteAppFilterResponse"},
        {"FilterService", "DeleteDesktop", "DeleteDesktopRequest", "DeleteDesktopResponse"},
        {"FilterService", "DeleteAppCategory", "DeleteAppCategoryRequest", "DeleteAppCategoryResponse"},
        {"FilterService", "DeleteDesktopItem", "DeleteDesktopItemRequest", "DeleteDesktopItemResponse"},
        {"FilterService", "DeleteURLCategory", "DeleteURLCategoryRequest", "DeleteURLCategoryResponse"},
        {"FilterService", "DeleteContentFilter", "DeleteContentFilterRequest", "DeleteContentFilterResponse"},
        {"FilterService", "GetContentFilters", "GetContentFiltersRequest", "ContentFiltersCollection"},
        {"FilterService", "GetURLCategories", "GetURLCategoriesRequest", "URLCategoriesCollection"},
        {"FilterService", "GetURLSystemCategories", "GetURLCategoriesRequest", "URLCategoriesCollection"},
        {"FilterService", "UpdateAppCategory", "UpdateAppCategoryRequest", "AppCategory"},
        {"FilterService", "UpdateAppFilter", "UpdateAppFilterRequest", "AppFilter"},
        {"FilterService", "UpdateDesktop", "UpdateDesktopRequest", "Desktop"},
        {"FilterService", "UpdateDesktopItem", "UpdateDesktopItemRequest", "DesktopItem"},
        {"FilterService", "UpdateContentFilter", "UpdateContentFilterRequest", "ContentFilter"},
        {"FilterService", "UpdateURLCategory", "UpdateURLCategoryRequest", "URLCategory"},
        {"RolesService", "CreateRole", "CreateRoleRequest", "Role"},
        {"RolesService", "CreateRoleUser", "CreateRoleUserRequest", "RoleUser"},
        {"RolesService", "DeleteRole", "DeleteRoleRequest", "DeleteRoleResponse"},
        {"RolesService", "DeleteRoleUser", "DeleteRoleUserRequest", "DeleteRoleUserResponse"},
        {"RolesService", "GetCurrentUserPermissions", "GetCurrentUserPermissionsRequest", "UserPermissions"},
        {"RolesService", "GetRoles", "GetRolesRequest", "RolesCollection"},
        {"RolesService", "GetRoleUsers", "GetRoleUsersRequest", "RoleUsersCollection"},
        {"RolesService", "GetPermissionDescriptions", "GetPermissionDescriptionsRequest",
         "PermissionDescriptionsCollection"},
        {"RolesService", "UpdatePermissionValue", "UpdatePermissionValueRequest", "Role"},
        {"RolesService", "UpdateRole", "UpdateRoleRequest", "Role"},
        {"RolesService", "UpdateRoleUser", "UpdateRoleUserRequest", "RoleUser"},
        {"DevicesService", "CreateDevicesGroup", "CreateDevicesGroupRequest", "DevicesGroup"},
        {"DevicesService", "GetDevices", "GetDevicesRequest", "DevicesCollection"},
        {"DevicesService", "GetDevicesGroup", "GetDevicesGroupRequest", "DevicesGroupCollection"},
        {"DevicesService", "DeleteDevice", "DeleteDeviceRequest", "DeleteDeviceResponse"},
        {"DevicesService", "DeleteDevicesGroup", "DeleteDevicesGroupRequest", "DeleteDevicesGroupResponse"},
        {"DevicesService", "DeleteManyDevices", "DeleteManyDevicesRequest", "DeleteManyDevicesResponse"},
        {"DevicesService", "DeleteManyDevicesGroups", "DeleteManyDevicesGroupsRequest",
         "DeleteManyDevicesGroupsResponse"},
        {"DevicesService", "UpdateDevice", "UpdateDeviceRequest", "Device"},
        {"DevicesService", "UpdateDevicesGroup", "UpdateDevicesGroupRequest", "DevicesGroup"},
        {"SettingsService", "GetSettings", "GetSettingsRequest", "SettingsCollection"},
        {"SettingsService", "UpdateSettings", "UpdateSettingsRequest", "SettingsGroup"},
        {"SettingsService", "GetUserSettings", "GetUserSettingsRequest", "UserSettings"},
        {"SettingsService", "SetUserSettings", "SetUserSettingsRequest", "SetUserSettingsResponse"},
        {"UpdatesService", "GetCollectionsUpdates", "MultipleCollectionsUpdateRequest",
         "MultipleCollectionsUpdate"},
        {"UpdatesService", "GetVersions", "GetVersionsRequest", "VersionsCollection"},
    };
    std::map<std::string, int> nextIndex;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.service) + "." + row.method);
        const ServiceDescriptor* service = Pool().FindServiceByName(std::string("dwpb.") + row.service);
        ASSERT_NE(service, nullptr);
        const int index = nextIndex[row.service]++;
        ASSERT_LT(index, service->method_count());
        const auto* method = service->method(index);
        EXPECT_EQ(method->name(), row.method);
        EXPECT_EQ(method->input_type()->full_name(), std::string("dwpb.") + row.request);
        EXPECT_EQ(method->output_type()->full_name(), std::string("dwpb.") + row.response);
        EXPECT_FALSE(method->client_streaming());
        EXPECT_FALSE(method->server_streaming());
        EXPECT_EQ(method->options().ByteSizeLong(), 0u);
    }
    for (const auto& [service, count] : nextIndex) {
        EXPECT_EQ(Pool().FindServiceByName("dwpb." + service)->method_count(), count) << service;
    }
}

// protobuf's default JSON name, computed here on its own.
std::string LowerCamel(const std::string& name) {
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '_') {
            upper = true;
        } else {
            out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
            upper = false;
        }
    }
    return out;
}

TEST(SchemaRules, MessagesAreFlatAndPlain) {
    const std::set<FieldDescriptor::Type> allowed = {
        FieldDescriptor::TYPE_STRING, FieldDescriptor::TYPE_BYTES,  FieldDescriptor::TYPE_BOOL,
        FieldDescriptor::TYPE_INT32,  FieldDescriptor::TYPE_UINT32, FieldDescriptor::TYPE_INT64,
        FieldDescriptor::TYPE_UINT64, FieldDescriptor::TYPE_ENUM,   FieldDescriptor::TYPE_MESSAGE};
    ForEachMessage([&](const Descriptor& m) {
        SCOPED_TRACE(m.full_name());
        EXPECT_EQ(m.nested_type_count(), 0);
        EXPECT_EQ(m.enum_type_count(), 0);
        EXPECT_EQ(m.oneof_decl_count(), 0);
        EXPECT_EQ(m.extension_count(), 0);
        EXPECT_EQ(m.extension_range_count(), 0);
        EXPECT_EQ(m.reserved_range_count(), 0);
        EXPECT_EQ(m.reserved_name_count(), 0);
        EXPECT_EQ(m.options().ByteSizeLong(), 0u);

        std::vector<int> numbers;
        for (int i = 0; i < m.field_count(); ++i) {
            const FieldDescriptor& f = *m.field(i);
            SCOPED_TRACE(f.name());
            numbers.push_back(f.number());
            EXPECT_TRUE(allowed.count(f.type())) << f.type_name();
            EXPECT_TRUE(f.is_repeated() || f.label() == FieldDescriptor::LABEL_OPTIONAL);
            EXPECT_FALSE(f.is_map());
            EXPECT_EQ(f.containing_oneof(), nullptr) << "no proto3 optional either";
            EXPECT_FALSE(f.has_json_name());
            EXPECT_EQ(f.json_name(), LowerCamel(f.name()));
            EXPECT_EQ(f.options().ByteSizeLong(), 0u);
            if (f.is_repeated() && f.type() != FieldDescriptor::TYPE_MESSAGE) {
                EXPECT_EQ(f.type(), FieldDescriptor::TYPE_STRING) << "only strings repeat among scalars";
            }
            if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
                EXPECT_EQ(f.message_type()->file()->package(), "dwpb");
            }
        }
        // Numbers run 1..n; the only gap is field 4 of CreateAppCategoryRequest.
        std::vector<int> expected;
        for (int n = 1; n <= m.field_count(); ++n) expected.push_back(n);
        if (m.name() == "CreateAppCategoryRequest") expected = {1, 2, 3, 5};
        EXPECT_EQ(numbers, expected);
    });
}

TEST(SchemaRules, EveryCollectionHoldsOnlyRepeatedItems) {
    // The stored collections and what they hold; every message named "...Collection" follows the
    // rule, and so do the two multi-collection messages.
    const std::map<std::string, std::string> itemOf = {
        {"DesktopItemsCollection", "DesktopItem"},
        {"DesktopsCollection", "Desktop"},
        {"AppCategoriesCollection", "AppCategory"},
        {"AppFiltersCollection", "AppFilter"},
        {"URLCategoriesCollection", "URLCategory"},
        {"ContentFiltersCollection", "ContentFilter"},
        {"PermissionDescriptionsCollection", "PermissionDescription"},
        {"RolesCollection", "Role"},
        {"RoleUsersCollection", "RoleUser"},
        {"DevicesGroupCollection", "DevicesGroup"},
        {"DevicesCollection", "Device"},
        {"SettingsCollection", "SettingsGroup"},
        {"MultipleCollectionsUpdate", "CollectionUpdate"},
        {"VersionsCollection", "VersionInfo"},
        {"MultipleCollectionsUpdateRequest", "CollectionUpdateRequest"},
        {"BhDbUpdatesCollection", "BhDbUpdate"},
    };
    int collections = 0;
    ForEachMessage([&](const Descriptor& m) {
        const bool named = m.name().size() > 10 && m.name().ends_with("Collection");
        if (!named && !itemOf.count(m.name())) return;
        SCOPED_TRACE(m.name());
        ++collections;
        ASSERT_TRUE(itemOf.count(m.name())) << "collection missing from the table";
        ASSERT_EQ(m.field_count(), 1);
        const FieldDescriptor* items = m.field(0);
        EXPECT_EQ(items->name(), "items");
        EXPECT_EQ(items->number(), 1);
        EXPECT_TRUE(items->is_repeated());
        ASSERT_EQ(items->type(), FieldDescriptor::TYPE_MESSAGE);
        EXPECT_EQ(items->message_type()->full_name(), "dwpb." + itemOf.at(m.name()));
    });
    EXPECT_EQ(collections, static_cast<int>(itemOf.size()));

    // The two messages whose repeated "items" is text, not a collection of messages.
    for (const char* name : {"dwpb.SettingsGroup", "dwpb.UpdateSettingsRequest"}) {
        const FieldDescriptor* items = Pool().FindMessageTypeByName(name)->FindFieldByName("items");
        ASSERT_NE(items, nullptr) << name;
        EXPECT_EQ(items->number(), 3) << name;
        EXPECT_TRUE(items->is_repeated()) << name;
        EXPECT_EQ(items->type(), FieldDescriptor::TYPE_STRING) << name;
    }
}

TEST(SchemaRules, EnumerationsStartAtZeroAndFlagsAreBits) {
    const std::set<std::string> flags = {"dwpb.WebHistoryLogFlags", "dwpb.SearchEnginesFlags",
                                         "dwpb.AuthTokenPermissionFlags"};
    std::set<std::string> valueNames;
    int flagEnums = 0;
    ForEachEnum([&](const EnumDescriptor& e) {
        SCOPED_TRACE(e.full_name());
        ASSERT_GT(e.value_count(), 0);
        EXPECT_EQ(e.value(0)->number(), 0) << "first value is the default";
        EXPECT_EQ(e.options().ByteSizeLong(), 0u) << "no allow_alias";
        EXPECT_EQ(e.reserved_range_count(), 0);
        EXPECT_EQ(e.reserved_name_count(), 0);
        std::set<int> numbers;
        for (int i = 0; i < e.value_count(); ++i) {
            EXPECT_TRUE(numbers.insert(e.value(i)->number()).second) << "alias " << e.value(i)->name();
            EXPECT_TRUE(valueNames.insert(e.value(i)->name()).second) << "duplicate " << e.value(i)->name();
            EXPECT_EQ(e.value(i)->options().ByteSizeLong(), 0u);
        }
        if (flags.count(e.full_name())) {
            ++flagEnums;
            for (int i = 1; i < e.value_count(); ++i) {
                const int n = e.value(i)->number();
                EXPECT_TRUE(n > 0 && (n & (n - 1)) == 0) << e.value(i)->name() << " is not a single bit";
            }
        }
    });
    EXPECT_EQ(flagEnums, 3);
}

// The records the service stores or reads, field by field: "number name type" with "repeated"
// before the type where it repeats; enumerations and messages by full name.
struct FieldLayout {
    const char* message;
    std::vector<std::string> fields;
};

std::string Describe(const FieldDescriptor& f) {
    std::string type;
    switch (f.type()) {
        case FieldDescriptor::TYPE_ENUM:
            type = f.enum_type()->full_name();
            break;
        case FieldDescriptor::TYPE_MESSAGE:
            type = f.message_type()->full_name();
            break;
        default:
            type = f.type_name();
    }
    return std::to_string(f.number()) + " " + f.name() + " " + (f.is_repeated() ? "repeated " : "") + type;
}

TEST(SchemaFields, RecordsTheServiceUses) {
    const std::vector<FieldLayout> layouts = {
        {"WebHistoryLogItem",
         {"1 timestamp uint64", "2 pid uint32", "3 url string", "4 title string", "5 item_flags uint32",
          "6 state_flags uint32", "7 category_id string", "8 role_id string"}},
        {"DwFilterEvent", {"1 topic string", "2 payload bytes"}},
        {"DesktopItem",
         {"1 id string", "2 desktop_id string", "3 name string", "4 file_name string", "5 params string",
          "6 icon bytes"}},
        {"Desktop", {"1 id string", "2 name string", "3 description string", "4 app_white_list_id string"}},
        {"AppCategory",
         {"1 id string", "2 name string", "3 category_type dwpb.AppCategoryType", "4 description string",
          "5 roles repeated string"}},
        {"AppFilter",
         {"1 id string", "2 filter_type dwpb.AppFilterType", "3 categories_id repeated string",
          "4 description string", "5 data string"}},
        {"AppPathFilter", {"1 path string"}},
        {"ContentFilter",
         {"1 id string", "2 filter_type dwpb.ContentFilterType", "3 categories_id repeated string",
          "4 data string", "5 hash string"}},
        {"PermissionDescription",
         {"1 id string", "2 name string", "3 description string", "4 role_type dwpb.RoleType",
          "5 permission_type dwpb.PermissionType", "6 permission_value_type dwpb.PermissionValueType",
          "7 default_value string", "8 can_be_updated bool"}},
        {"PermissionValue", {"1 id string", "2 value string"}},
        {"Role",
         {"1 id string", "2 name string", "3 role_type dwpb.RoleType",
          "4 permissions repeated dwpb.PermissionValue"}},
        {"RoleUser",
         {"1 id string", "2 role_id string", "3 identy string", "4 name string", "5 status dwpb.UserStatus"}},
        {"Device",
         {"1 id string", "2 parent_id string", "3 device_type dwpb.DeviceType", "4 name string",
          "5 macs repeated string", "6 description string", "7 ip_v6 repeated string"}},
        {"SettingsGroup", {"1 id string", "2 value string", "3 items repeated string"}},
        {"BhDbUpdate", {"1 id string", "2 from_version int64", "3 changeset bytes", "4 sql_before string"}},
        {"CollectionUpdate",
         {"1 id int32", "2 from_version int64", "3 to_version int64", "4 updates repeated dwpb.ItemUpdate"}},
        {"VersionInfo", {"1 id int32", "2 version int64"}},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.message);
        const Descriptor* m = Pool().FindMessageTypeByName(std::string("dwpb.") + layout.message);
        ASSERT_NE(m, nullptr);
        std::vector<std::string> actual;
        for (int i = 0; i < m->field_count(); ++i) actual.push_back(Describe(*m->field(i)));
        EXPECT_EQ(actual, layout.fields);
    }
}

// Every enumeration the service interprets, with all its values in declaration order.
struct EnumLayout {
    const char* name;
    std::vector<std::pair<std::string, int>> values;
};

TEST(SchemaEnums, ValuesTheServiceInterprets) {
    const std::vector<EnumLayout> layouts = {
        {"ControlState", {{"CHECK", 0}, {"BLOCK", 1}, {"ALLOW", 2}, {"DEPENDS_ON_USER", 3}}},
        {"InetControlState", {{"INET_CHECK", 0}, {"INET_BLOCK", 1}, {"INET_ALLOW", 2}, {"INET_STRICT", 4}}},
        {"AppControlState",
         {{"APP_CHECK", 0},
          {"APP_BLOCK", 1},
          {"APP_ALLOW", 2},
          {"APP_STRICT_TO_DESKTOP", 4},
          {"APP_USE_BLACK_LIST", 5},
          {"APP_USE_WHITE_LIST", 6}}},
        {"WebHistoryLogFlags", {{"WEB_HISTORY_LOG_DISABLED", 0}, {"URL_BLOCKED", 2}, {"URL_VISITED", 4}}},
        {"SearchEnginesFlags",
         {{"SEARCH_ENGINE_DISABLED", 0}, {"FORCE_SAFE", 1}, {"CHECK_QUERY", 2}, {"DENY_IMAGES", 4}}},
        {"DeviceType",
         {{"UNKNOWN_DEVICE_TYPE", 0}, {"DESKTOP", 1}, {"TERMINAL_SERVER", 2}, {"TERMINAL_CLIENT", 3}}},
        {"RoleType", {{"API_USERS", 0}, {"WINDOWS_USERS", 1}}},
        {"PermissionValueType",
         {{"BOOL", 0},
          {"REMOTE_CONTROL", 1},
          {"INET_CONTROL_STATE", 2},
          {"INT", 3},
          {"STRING", 4},
          {"APP_CONTROL_STATE", 5}}},
        {"AppFilterType", {{"PATH_FILTER", 0}, {"HASH_FILTER", 1}}},
        {"AppCategoryType",
         {{"APP_BLACK_LIST", 0},
          {"APP_WHITE_LIST", 1},
          {"APP_INET_BLACK_LIST", 2},
          {"APP_INET_WHITE_LIST", 3}}},
        {"ContentFilterType", {{"URL_FILTER", 0}, {"PHRASE_FILTER", 1}, {"URL_REGEX_FILTER", 3}}},
        {"UpdateType", {{"CREATE_ITEM", 0}, {"UPDATE_ITEM", 1}, {"DELETE_ITEM", 2}, {"FULL_COLLECTION", 3}}},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const EnumDescriptor* e = Pool().FindEnumTypeByName(std::string("dwpb.") + layout.name);
        ASSERT_NE(e, nullptr);
        std::vector<std::pair<std::string, int>> actual;
        for (int i = 0; i < e->value_count(); ++i)
            actual.emplace_back(e->value(i)->name(), e->value(i)->number());
        EXPECT_EQ(actual, layout.values);
    }
}

TEST(SchemaEnums, OddSpellingsPeersDependOn) {
    // Misspellings that are part of the wire vocabulary (JSON enum names and field names).
    const struct {
        const char* value;
        int number;
    } values[] = {{"AUTH_USER_NOT_ASIGNED", 1},
                  {"RPC_UNAVALIABLE_ON_DEVICE_TYPE", 19},
                  {"AUTH_USER_NEED_MIGRATE_FROM_V4", 29}};
    const EnumDescriptor* errors = Pool().FindEnumTypeByName("dwpb.ApiErrorType");
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors->value_count(), 29);
    EXPECT_EQ(errors->FindValueByNumber(28), nullptr);
    for (const auto& v : values) {
        const auto* value = errors->FindValueByName(v.value);
        ASSERT_NE(value, nullptr) << v.value;
        EXPECT_EQ(value->number(), v.number) << v.value;
    }
    for (const char* message :
         {"dwpb.RoleUser", "dwpb.CreateRoleUserRequest", "dwpb.UpdateRoleUserRequest"}) {
        const FieldDescriptor* identy = Pool().FindMessageTypeByName(message)->FindFieldByName("identy");
        ASSERT_NE(identy, nullptr) << message;
        EXPECT_EQ(identy->json_name(), "identy");
    }
}

}  // namespace
