// Wire behaviour of the generated schema code, checked against bytes built by hand: the
// blocked-address record the service writes, the stored records it reads, malformed input,
// UTF-8 rules, and what survives a parse and a re-serialisation.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "basic.pb.h"
#include "devices_service.pb.h"
#include "dwfilter.pb.h"
#include "filter_service.pb.h"
#include "log_items.pb.h"
#include "roles_service.pb.h"
#include "updates_service.pb.h"
#include "wire_codec.h"

namespace {

namespace wire = dwpb_test::wire;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::unique_ptr<Message> NewMessage(const std::string& name) {
    const auto* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("dwpb." + name);
    if (!descriptor) return nullptr;
    return std::unique_ptr<Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// --- The blocked-address record -------------------------------------------------------------

// What a block hands over: the state word is 16 bits and the category one byte.
struct Block {
    const char* name;
    uint32_t pid;
    std::string url;
    std::string title;
    int16_t stateFlags;
    uint8_t category;
    std::string roleId;
};

// Fills the record as the service does, setters deliberately in descending field order.
dwpb::WebHistoryLogItem MakeRecord(const Block& block) {
    dwpb::WebHistoryLogItem item;
    item.set_role_id(block.roleId);
    item.set_category_id(std::to_string(block.category));
    item.set_state_flags(static_cast<uint32_t>(static_cast<int32_t>(block.stateFlags)));
    item.set_item_flags(dwpb::URL_BLOCKED);
    item.set_title(block.title);
    item.set_url(block.url);
    item.set_pid(block.pid);
    return item;
}

// The same record from the wire format alone: no timestamp, defaults left out.
std::string ExpectedRecordBytes(const Block& block) {
    std::string out;
    if (block.pid != 0) out += wire::VarintField(2, block.pid);
    if (!block.url.empty()) out += wire::BytesField(3, block.url);
    if (!block.title.empty()) out += wire::BytesField(4, block.title);
    out += wire::VarintField(5, 2);
    // A 16-bit state sign-extends to 32 bits; a uint32 varint never takes more than five bytes.
    const auto state = static_cast<uint32_t>(static_cast<int32_t>(block.stateFlags));
    if (state != 0) out += wire::VarintField(6, state);
    out += wire::BytesField(7, std::to_string(block.category));
    if (!block.roleId.empty()) out += wire::BytesField(8, block.roleId);
    return out;
}

TEST(BlockedAddressRecord, GoldenBytesOfTheFirstCase) {
    // Worked out by hand: pid 300, url "http://a/", state -1, category 0, no title, no role.
    const dwpb::WebHistoryLogItem item = MakeRecord({"", 300, "http://a/", "", -1, 0, ""});
    dwpb::DwFilterEvent event;
    event.set_topic("UrlBlocked");
    event.set_payload(item.SerializeAsString());
    EXPECT_EQ(Hex(event.SerializeAsString()),
              "0a 0a 55 72 6c 42 6c 6f 63 6b 65 64 "  // topic "UrlBlocked"
              "12 19 "                                // payload, 25 bytes
              "10 ac 02 "                             // pid 300
              "1a 09 68 74 74 70 3a 2f 2f 61 2f "     // url
              "28 02 "                                // item_flags URL_BLOCKED
              "30 ff ff ff ff 0f "                    // state_flags 0xffffffff
              "3a 01 30");                            // category_id "0"
}

TEST(BlockedAddressRecord, EnvelopeMatchesHandEncoding) {
    const std::vector<Block> blocks = {
        {"state -1, category 0, no role", 300, "http://a/", "", -1, 0, ""},
        {"lowest state word", 1, "http://x.example/", "", INT16_MIN, 255, "role-1"},
        {"positive state and a title", 4242, "https://example.org/page?q=1", "Page title", 15, 37,
         "5f3a9c2e-role"},
        {"state 0 is not written", 7, "http://b/", "file.exe", 0, 1, "r"},
        {"pid 0 stays out", 0, "http://c/", "", 3, 200, ""},
    };
    for (const auto& block : blocks) {
        SCOPED_TRACE(block.name);
        const std::string expectedItem = ExpectedRecordBytes(block);

        const dwpb::WebHistoryLogItem item = MakeRecord(block);
        EXPECT_EQ(Hex(item.SerializeAsString()), Hex(expectedItem));

        dwpb::DwFilterEvent event;
        event.set_topic("UrlBlocked");
        event.set_payload(item.SerializeAsString());
        const std::string expectedEvent =
            wire::BytesField(1, "UrlBlocked") + wire::BytesField(2, expectedItem);
        EXPECT_EQ(Hex(event.SerializeAsString()), Hex(expectedEvent));
        EXPECT_EQ(event.ByteSizeLong(), expectedEvent.size());

        // What the agent sees: one envelope, then the record inside it.
        dwpb::DwFilterEvent received;
        ASSERT_TRUE(received.ParseFromString(expectedEvent));
        EXPECT_EQ(received.topic(), "UrlBlocked");
        dwpb::WebHistoryLogItem record;
        ASSERT_TRUE(record.ParseFromString(received.payload()));
        EXPECT_EQ(record.timestamp(), 0u);
        EXPECT_EQ(record.pid(), block.pid);
        EXPECT_EQ(record.url(), block.url);
        EXPECT_EQ(record.title(), block.title);
        EXPECT_EQ(record.item_flags(), 2u);
        EXPECT_EQ(static_cast<int16_t>(record.state_flags()), block.stateFlags);
        EXPECT_EQ(record.category_id(), std::to_string(block.category));
        EXPECT_EQ(record.role_id(), block.roleId);
    }
}

// --- Other records --------------------------------------------------------------------------

struct EncodingCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> build;
    std::string expected;
};

TEST(RecordEncoding, MatchesHandEncoding) {
    const std::vector<EncodingCase> cases = {
        {"device MAC addresses keep their order",
         [] {
             auto d = std::make_unique<dwpb::Device>();
             d->add_ip_v6("fe80::1");
             d->add_macs("00-1A-2B-3C-4D-5E");
             d->add_macs("00-00-00-00-00-01");
             d->add_macs("AA-BB-CC-DD-EE-FF");
             d->set_device_type(dwpb::TERMINAL_SERVER);
             d->set_id("dev-1");
             return d;
         },
         wire::BytesField(1, "dev-1") + wire::VarintField(3, 2) + wire::BytesField(5, "00-1A-2B-3C-4D-5E") +
             wire::BytesField(5, "00-00-00-00-00-01") + wire::BytesField(5, "AA-BB-CC-DD-EE-FF") +
             wire::BytesField(7, "fe80::1")},
        {"negative int64 version takes ten bytes",
         [] {
             auto u = std::make_unique<dwpb::CollectionUpdate>();
             u->set_id(1);
             u->set_from_version(-1);
             return u;
         },
         wire::VarintField(1, 1) + "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
        {"negative int32 collection number takes ten bytes too",
         [] {
             auto v = std::make_unique<dwpb::VersionInfo>();
             v->set_id(-2);
             v->set_version(1700000000123);
             return v;
         },
         wire::VarintField(1, static_cast<uint64_t>(int64_t{-2})) + wire::VarintField(2, 1700000000123)},
        {"zero versions are not written",
         [] {
             auto u = std::make_unique<dwpb::CollectionUpdate>();
             u->set_id(1);
             u->add_updates()->set_operation(dwpb::FULL_COLLECTION);
             return u;
         },
         wire::VarintField(1, 1) + wire::BytesField(4, wire::VarintField(1, 3))},
        {"database update without SQL and changeset",
         [] {
             auto u = std::make_unique<dwpb::BhDbUpdate>();
             u->set_id("upd-7");
             u->set_from_version(41);
             return u;
         },
         wire::BytesField(1, "upd-7") + wire::VarintField(2, 41)},
        {"database update with a binary changeset",
         [] {
             auto c = std::make_unique<dwpb::BhDbUpdatesCollection>();
             auto* u = c->add_items();
             u->set_sql_before("DELETE FROM u;");
             u->set_changeset(std::string("T\x02\x00\xff\x80", 5));
             return c;
         },
         wire::BytesField(1, wire::BytesField(3, std::string("T\x02\x00\xff\x80", 5)) +
                                 wire::BytesField(4, "DELETE FROM u;"))},
        {"role without permissions has no field 4",
         [] {
             auto r = std::make_unique<dwpb::Role>();
             r->set_role_type(dwpb::WINDOWS_USERS);
             r->set_id("r1");
             return r;
         },
         wire::BytesField(1, "r1") + wire::VarintField(3, 1)},
        {"content filter with categories and the regex type",
         [] {
             auto f = std::make_unique<dwpb::ContentFilter>();
             f->set_data("^https?://ads\\.");
             f->add_categories_id("25");
             f->add_categories_id("3");
             f->set_filter_type(dwpb::URL_REGEX_FILTER);
             return f;
         },
         wire::VarintField(2, 3) + wire::BytesField(3, "25") + wire::BytesField(3, "3") +
             wire::BytesField(4, "^https?://ads\\.")},
        {"empty envelope", [] { return std::make_unique<dwpb::DwFilterEvent>(); }, ""},
        {"empty collection", [] { return std::make_unique<dwpb::ContentFiltersCollection>(); }, ""},
        {"collection of one empty item",
         [] {
             auto c = std::make_unique<dwpb::DesktopsCollection>();
             c->add_items();
             return c;
         },
         wire::BytesField(1, "")},
        {"nested message set but empty",
         [] {
             auto r = std::make_unique<dwpb::UpdatePermissionValueRequest>();
             r->mutable_permission_value();
             return r;
         },
         wire::BytesField(2, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = c.build();
        EXPECT_EQ(Hex(message->SerializeAsString()), Hex(c.expected));

        const auto parsed = std::unique_ptr<Message>(message->New());
        ASSERT_TRUE(parsed->ParseFromString(c.expected));
        EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *message));
    }
}

TEST(RecordEncoding, EveryMessageAtDefaultsIsZeroBytes) {
    int messages = 0;
    for (const char* fileName :
         {"basic.proto", "filter_service_defs.proto", "log_items.proto", "dwfilter.proto",
          "filter_service.proto", "roles_service.proto", "devices_service.proto", "settings_service.proto",
          "updates_service.proto"}) {
        const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(fileName);
        ASSERT_NE(file, nullptr) << fileName;
        for (int i = 0; i < file->message_type_count(); ++i, ++messages) {
            const auto message = NewMessage(file->message_type(i)->name());
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message->SerializeAsString(), "") << message->GetTypeName();
            EXPECT_TRUE(message->ParseFromString("")) << message->GetTypeName();
            EXPECT_EQ(message->ByteSizeLong(), 0u) << message->GetTypeName();
        }
    }
    EXPECT_EQ(messages, 114);
}

// --- Malformed input and UTF-8 ---------------------------------------------------------------

struct ParseCase {
    const char* name;
    const char* type;
    std::string bytes;
    bool ok;
};

TEST(ParseRobustness, AcceptsWellFormedAndRejectsMalformed) {
    const std::string invalidUtf8[] = {"\xc3\x28", "\xff", "\x80", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80"};
    std::vector<ParseCase> cases = {
        {"empty input", "WebHistoryLogItem", "", true},
        {"truncated varint", "WebHistoryLogItem", "\x10\x80", false},
        {"varint of eleven bytes", "WebHistoryLogItem", "\x10" + std::string(10, '\x80') + "\x01", false},
        {"varint of ten bytes", "CollectionUpdate", "\x10" + std::string(9, '\xff') + "\x01", true},
        {"length beyond the end", "WebHistoryLogItem",
         "\x1a\x05"
         "ab",
         false},
        {"huge length", "WebHistoryLogItem",
         "\x1a\xff\xff\xff\xff\x0f"
         "ab",
         false},
        {"truncated tag", "WebHistoryLogItem", "\x80", false},
        {"field number 0", "WebHistoryLogItem", std::string("\x00\x01", 2), false},
        {"wire type 7", "WebHistoryLogItem", "\x17\x01", false},
        {"wire type 6", "WebHistoryLogItem", "\x16\x01", false},
        {"truncated fixed64", "WebHistoryLogItem", "\x49\x01\x02", false},
        {"truncated fixed32", "WebHistoryLogItem", "\x4d\x01", false},
        {"group start without end", "WebHistoryLogItem", "\x4b", false},
        {"lone group end", "WebHistoryLogItem", "\x4c", false},
        {"truncated item inside a collection", "RolesCollection",
         "\x0a\x04\x0a\x05"
         "ab",
         false},
        {"valid multi-byte text", "WebHistoryLogItem",
         wire::BytesField(3, "\xc5\xbe\xe2\x82\xac\xf0\x9f\x98\x80"), true},
    };
    // Each invalid UTF-8 sequence fails in a string field and passes in a bytes field of the same number.
    for (const auto& text : invalidUtf8) {
        cases.push_back(
            {"invalid UTF-8 in url (string 3)", "WebHistoryLogItem", wire::BytesField(3, text), false});
        cases.push_back({"same bytes in changeset (bytes 3)", "BhDbUpdate", wire::BytesField(3, text), true});
        cases.push_back(
            {"invalid UTF-8 in value (string 2)", "PermissionValue", wire::BytesField(2, text), false});
        cases.push_back(
            {"same bytes in payload (bytes 2)", "DwFilterEvent", wire::BytesField(2, text), true});
        cases.push_back({"invalid UTF-8 in a repeated string", "Device", wire::BytesField(5, text), false});
        cases.push_back({"invalid UTF-8 inside a stored item", "ContentFiltersCollection",
                         wire::BytesField(1, wire::BytesField(4, text)), false});
    }
    google::protobuf::LogSilencer quiet;  // the UTF-8 failures are logged by protobuf
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " [" + Hex(c.bytes) + "]");
        const auto message = NewMessage(c.type);
        ASSERT_NE(message, nullptr) << c.type;
        EXPECT_EQ(message->ParseFromString(c.bytes), c.ok);
        if (c.ok && c.bytes.empty()) {
            EXPECT_EQ(message->ByteSizeLong(), 0u);
        }
    }
}

TEST(ParseRobustness, PayloadIsCheckedOnlyWhenItIsParsed) {
    // The envelope carries the record as bytes; a bad record inside still gives a good envelope.
    const std::string badRecord = wire::BytesField(3, "http://a/\xff");
    const std::string envelope = wire::BytesField(1, "UrlBlocked") + wire::BytesField(2, badRecord);
    google::protobuf::LogSilencer quiet;
    dwpb::DwFilterEvent event;
    ASSERT_TRUE(event.ParseFromString(envelope));
    EXPECT_EQ(event.payload(), badRecord);
    dwpb::WebHistoryLogItem record;
    EXPECT_FALSE(record.ParseFromString(event.payload()));
}

TEST(ParseRobustness, TextCutInsideACharacterSerialisesButDoesNotParse) {
    // Cutting an address at a byte count can split a multi-byte character. Serialising still
    // writes the bytes as they are, but a proto3 reader rejects the record.
    const std::string url = std::string(511, 'a') + "\xc5\xbe";
    dwpb::WebHistoryLogItem item;
    item.set_url(url.substr(0, 512));
    item.set_item_flags(dwpb::URL_BLOCKED);

    google::protobuf::LogSilencer quiet;
    std::string bytes;
    ASSERT_TRUE(item.SerializeToString(&bytes));
    std::vector<wire::Record> records;
    ASSERT_TRUE(wire::Decode(bytes, &records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].field, 3u);
    EXPECT_EQ(records[0].bytes, url.substr(0, 512));

    dwpb::WebHistoryLogItem parsed;
    EXPECT_FALSE(parsed.ParseFromString(bytes));
}

// --- Unknown fields and unknown enumeration values -------------------------------------------

struct SurvivalCase {
    const char* name;
    const char* type;
    std::string bytes;
    const char* enumField;  // an enumeration field that must keep a number without a name
    int enumNumber;
    int unknownFields;  // how many records the parsed message keeps as unrecognised
};

std::vector<wire::Record> SortedRecords(const std::string& bytes) {
    std::vector<wire::Record> records;
    EXPECT_TRUE(wire::Decode(bytes, &records)) << Hex(bytes);
    std::stable_sort(records.begin(), records.end(),
                     [](const wire::Record& a, const wire::Record& b) { return a.field < b.field; });
    return records;
}

TEST(UnknownData, SurvivesParseAndSerialise) {
    const std::vector<SurvivalCase> cases = {
        {"unassigned field 4 of CreateAppCategoryRequest", "CreateAppCategoryRequest",
         wire::BytesField(1, "games") + wire::VarintField(4, 7) + wire::BytesField(5, "r1") +
             wire::BytesField(4, "text"),
         nullptr, 0, 2},
        {"content filter type 2", "ContentFilter", wire::BytesField(1, "cf") + wire::VarintField(2, 2),
         "filter_type", 2, 0},
        {"internet state 3", "WindowsUserSettings", wire::VarintField(2, 3) + wire::VarintField(7, 3),
         "inet_access", 3, 0},
        {"negative enumeration number", "Device", wire::VarintField(3, static_cast<uint64_t>(int64_t{-5})),
         "device_type", -5, 0},
        {"largest 32-bit enumeration number", "AppFilter", wire::VarintField(2, 0x7fffffff), "filter_type",
         0x7fffffff, 0},
        {"known number with another wire type", "WebHistoryLogItem",
         wire::BytesField(2, "not a pid") + wire::VarintField(5, 2), nullptr, 0, 1},
        {"fixed-width and high-numbered fields", "DesktopItem",
         wire::BytesField(1, "i1") + wire::Fixed32Field(100, 0xdeadbeef) + wire::Fixed64Field(7, 1) +
             wire::VarintField(536870911, 9),
         nullptr, 0, 3},
        {"unknown field inside a stored item", "RolesCollection",
         wire::BytesField(1, wire::BytesField(1, "r1") + wire::VarintField(9, 1)) +
             wire::BytesField(1, wire::BytesField(2, "second")),
         nullptr, 0, 0},
        {"unknown field with invalid UTF-8 is not checked", "Desktop",
         wire::BytesField(1, "d1") + wire::BytesField(12, "\xff\xfe"), nullptr, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = NewMessage(c.type);
        ASSERT_TRUE(first->ParseFromString(c.bytes));
        const auto* reflection = first->GetReflection();
        EXPECT_EQ(reflection->GetUnknownFields(*first).field_count(), c.unknownFields);
        if (c.enumField) {
            const auto* field = first->GetDescriptor()->FindFieldByName(c.enumField);
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(reflection->GetEnumValue(*first, field), c.enumNumber);
            EXPECT_EQ(field->enum_type()->FindValueByNumber(c.enumNumber), nullptr) << "number has a name";
        }

        const std::string again = first->SerializeAsString();
        const auto second = NewMessage(c.type);
        ASSERT_TRUE(second->ParseFromString(again));
        EXPECT_TRUE(MessageDifferencer::Equals(*first, *second));
        // Independent of protobuf: the same records, value for value, whatever their order.
        EXPECT_EQ(SortedRecords(again), SortedRecords(c.bytes));
    }
}

TEST(UnknownData, GeneratedAccessorsKeepUnnamedNumbers) {
    dwpb::WindowsUserSettings settings;
    ASSERT_TRUE(settings.ParseFromString(wire::VarintField(2, 3)));
    EXPECT_EQ(static_cast<int>(settings.inet_access()), 3);
    EXPECT_FALSE(dwpb::InetControlState_IsValid(settings.inet_access()));
    EXPECT_TRUE(dwpb::InetControlState_IsValid(dwpb::INET_STRICT));
    EXPECT_EQ(dwpb::InetControlState_Name(dwpb::INET_STRICT), "INET_STRICT");

    dwpb::ContentFilter filter;
    filter.set_filter_type(static_cast<dwpb::ContentFilterType>(2));
    EXPECT_EQ(filter.SerializeAsString(), wire::VarintField(2, 2));
}

}  // namespace
