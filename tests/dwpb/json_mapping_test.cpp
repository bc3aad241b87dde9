// protobuf's JSON mapping of the stored collections: the member names peers exchange, both
// spellings accepted on input, and the path filter the service reads from JSON text.
#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices_service.pb.h"
#include "filter_service.pb.h"
#include "roles_service.pb.h"
#include "updates_service.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::MessageToJsonString;
using nlohmann::json;

struct JsonCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> build;
    json expected;  // protobuf's default JSON names
    json original;  // the same record with the .proto field names
};

std::vector<JsonCase> Cases() {
    return {
        {"roles with permissions",
         [] {
             auto c = std::make_unique<dwpb::RolesCollection>();
             auto* r = c->add_items();
             r->set_id("r1");
             r->set_name("Kids");
             r->set_role_type(dwpb::WINDOWS_USERS);
             auto* p = r->add_permissions();
             p->set_id("inet_access");
             p->set_value("4");
             r->add_permissions()->set_id("device_lock");
             c->add_items()->set_name("Admins");
             return c;
         },
         json::parse(R"({"items":[{"id":"r1","name":"Kids","roleType":"WINDOWS_USERS",
                        "permissions":[{"id":"inet_access","value":"4"},{"id":"device_lock"}]},
                       {"name":"Admins"}]})"),
         json::parse(R"({"items":[{"id":"r1","name":"Kids","role_type":"WINDOWS_USERS",
                        "permissions":[{"id":"inet_access","value":"4"},{"id":"device_lock"}]},
                       {"name":"Admins"}]})")},
        {"role users keep the identy spelling",
         [] {
             auto c = std::make_unique<dwpb::RoleUsersCollection>();
             auto* u = c->add_items();
             u->set_id("u1");
             u->set_role_id("r1");
             u->set_identy("OFFICE\\anna");
             u->set_status(dwpb::USER_ACTIVE);
             return c;
         },
         json::parse(
             R"({"items":[{"id":"u1","roleId":"r1","identy":"OFFICE\\anna","status":"USER_ACTIVE"}]})"),
         json::parse(
             R"({"items":[{"id":"u1","role_id":"r1","identy":"OFFICE\\anna","status":"USER_ACTIVE"}]})")},
        {"application filters",
         [] {
             auto c = std::make_unique<dwpb::AppFiltersCollection>();
             auto* f = c->add_items();
             f->set_id("f1");
             f->set_filter_type(dwpb::HASH_FILTER);
             f->add_categories_id("0");
             f->add_categories_id("c7");
             f->set_data(R"({"path":"%ProgramFiles%\\Game\\*.exe"})");
             return c;
         },
         json::parse(R"({"items":[{"id":"f1","filterType":"HASH_FILTER","categoriesId":["0","c7"],
                        "data":"{\"path\":\"%ProgramFiles%\\\\Game\\\\*.exe\"}"}]})"),
         json::parse(R"({"items":[{"id":"f1","filter_type":"HASH_FILTER","categories_id":["0","c7"],
                        "data":"{\"path\":\"%ProgramFiles%\\\\Game\\\\*.exe\"}"}]})")},
        {"devices with IPv6 addresses",
         [] {
             auto c = std::make_unique<dwpb::DevicesCollection>();
             auto* d = c->add_items();
             d->set_id("d1");
             d->set_parent_id("g1");
             d->set_device_type(dwpb::TERMINAL_CLIENT);
             d->add_macs("00-1A-2B-3C-4D-5E");
             d->add_ip_v6("fe80::1");
             return c;
         },
         json::parse(R"({"items":[{"id":"d1","parentId":"g1","deviceType":"TERMINAL_CLIENT",
                        "macs":["00-1A-2B-3C-4D-5E"],"ipV6":["fe80::1"]}]})"),
         json::parse(R"({"items":[{"id":"d1","parent_id":"g1","device_type":"TERMINAL_CLIENT",
                        "macs":["00-1A-2B-3C-4D-5E"],"ip_v6":["fe80::1"]}]})")},
        {"database updates: int64 as text, bytes as base64",
         [] {
             auto c = std::make_unique<dwpb::BhDbUpdatesCollection>();
             auto* u = c->add_items();
             u->set_id("u9");
             u->set_from_version(-5);
             u->set_changeset(std::string("\x00\xff\x10", 3));
             u->set_sql_before("DELETE FROM p;");
             return c;
         },
         json::parse(
             R"({"items":[{"id":"u9","fromVersion":"-5","changeset":"AP8Q","sqlBefore":"DELETE FROM p;"}]})"),
         json::parse(
             R"({"items":[{"id":"u9","from_version":"-5","changeset":"AP8Q","sql_before":"DELETE FROM p;"}]})")},
    };
}

TEST(JsonMapping, CollectionsRoundTripWithPeerNames) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        const auto message = c.build();

        std::string text;
        ASSERT_TRUE(MessageToJsonString(*message, &text).ok());
        EXPECT_EQ(json::parse(text), c.expected) << text;

        JsonPrintOptions original;
        original.preserve_proto_field_names = true;
        text.clear();  // the printer appends
        ASSERT_TRUE(MessageToJsonString(*message, &text, original).ok());
        EXPECT_EQ(json::parse(text), c.original) << text;

        // Both spellings read back to the same record.
        for (const json* input : {&c.expected, &c.original}) {
            const auto parsed = std::unique_ptr<Message>(message->New());
            ASSERT_TRUE(JsonStringToMessage(input->dump(), parsed.get()).ok()) << input->dump();
            EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *message)) << input->dump();
        }
    }
}

TEST(JsonMapping, EnumerationsAcceptNamesAndNumbers) {
    dwpb::ContentFiltersCollection fromName, fromNumber;
    ASSERT_TRUE(JsonStringToMessage(R"({"items":[{"filterType":"URL_REGEX_FILTER"}]})", &fromName).ok());
    ASSERT_TRUE(JsonStringToMessage(R"({"items":[{"filterType":3}]})", &fromNumber).ok());
    EXPECT_EQ(fromName.items(0).filter_type(), dwpb::URL_REGEX_FILTER);
    EXPECT_TRUE(MessageDifferencer::Equals(fromName, fromNumber));

    // An unnamed number is printed as a number and read back as the same number.
    dwpb::ContentFilter unnamed;
    unnamed.set_filter_type(static_cast<dwpb::ContentFilterType>(2));
    std::string text;
    ASSERT_TRUE(MessageToJsonString(unnamed, &text).ok());
    EXPECT_EQ(json::parse(text), json::parse(R"({"filterType":2})"));
    dwpb::ContentFilter back;
    ASSERT_TRUE(JsonStringToMessage(text, &back).ok());
    EXPECT_EQ(static_cast<int>(back.filter_type()), 2);
}

struct PathFilterCase {
    const char* text;
    bool ok;
    const char* path;
};

TEST(JsonMapping, PathFilterWithStandardOptions) {
    const std::vector<PathFilterCase> cases = {
        {R"({"path":"C:\\Program Files\\Game\\*.exe"})", true, "C:\\Program Files\\Game\\*.exe"},
        {R"({"path":"%USERPROFILE%\\Downloads\\*"})", true, "%USERPROFILE%\\Downloads\\*"},
        {R"({"path":"\u017elu\u0165ou\u010dk\u00fd.exe"})", true,
         "\xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd.exe"},
        {R"({})", true, ""},
        {R"({"path":"a.exe","size":1})", false, ""},
        {R"({"Path":"a.exe"})", false, ""},
        {R"({"path":5})", false, ""},
        {R"({"path":"a.exe")", false, ""},
        {R"(C:\Windows\*)", false, ""},
        {R"(["a.exe"])", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dwpb::AppPathFilter filter;
        EXPECT_EQ(JsonStringToMessage(c.text, &filter, JsonParseOptions()).ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(filter.path(), c.path);
        }
    }
}

}  // namespace
