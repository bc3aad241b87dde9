#include <brenhall/JsonConfig.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kDefault = "<default>";

TEST(JsonConfigTest, LookupsByDottedPath) {
    brenhall::JsonConfig config;
    ASSERT_TRUE(config.Parse(R"({
        "DeviceType": 3, "Name": "caf\u00e9", "a": {"b": true, "c": false, "n": null, "d": {"e": "deep"}},
        "arr": [1, 2], "obj": {}, "x": {"": "empty name"},
        "f1": 2.9, "f2": -1.5, "f3": 1e300, "f4": -1e300, "big": 3000000000, "neg": -3000000000,
        "u64": 18446744073709551615, "max": 2147483647, "min": -2147483648, "zero": -0.5
    })"));
    EXPECT_EQ(config.GetError(), "");
    struct Case {
        const char* path;
        std::string expected;
    };
    const Case cases[] = {
        {"DeviceType", "3"},
        {"DeviceType.x", kDefault},
        {"Name", "caf\xC3\xA9"},
        {"a.b", "1"},
        {"a.c", "0"},
        {"a.n", kDefault},
        {"a.d.e", "deep"},
        {"a.d", kDefault},
        {"a.b.", "1"},       // one final dot adds nothing
        {"a..b", kDefault},  // an empty name in the middle
        {"arr", kDefault},
        {"arr.0", kDefault},
        {"obj", kDefault},
        {"missing", kDefault},
        {"missing.deeper", kDefault},
        {"", kDefault},
        {".", kDefault},
        {"x.", kDefault},
        {"f1", "2"},
        {"f2", "-1"},
        {"zero", "0"},
        {"max", "2147483647"},
        {"min", "-2147483648"},
        // Beyond the 32-bit range: clamped, never undefined.
        {"f3", "2147483647"},
        {"f4", "-2147483648"},
        {"big", "2147483647"},
        {"neg", "-2147483648"},
        {"u64", "2147483647"},
    };
    for (const auto& c : cases) EXPECT_EQ(config.GetString(c.path, kDefault), c.expected) << c.path;
    EXPECT_TRUE(config.GetNode("a.d").is_object());
    EXPECT_TRUE(config.GetNode("a.b.c").is_null());
}

// The value model of the files' writers: bytes that are not UTF-8 stay in strings, a
// number beyond a double's range still parses, escapes decode to UTF-8.
TEST(JsonConfigTest, LenientValues) {
    brenhall::JsonConfig config;
    ASSERT_TRUE(config.Parse(
        "{\"id\": \"\xE8\x9A\xB9x\", \"lone\": \"\xC3\", \"inf\": 1e400, \"ninf\": -1E+999, "
        "\"esc\": \"\\u00e9\\ud83d\\ude00\\n\\/\", \"half\": \"\\ud800x\", \"dup\": 1, \"dup\": 2}"))
        << config.GetError();
    EXPECT_EQ(config.GetString("id", kDefault), "\xE8\x9A\xB9x");
    EXPECT_EQ(config.GetString("lone", kDefault), "\xC3");
    EXPECT_EQ(config.GetString("inf", kDefault), "2147483647");
    EXPECT_EQ(config.GetString("ninf", kDefault), "-2147483648");
    EXPECT_EQ(config.GetString("esc", kDefault), "\xC3\xA9\xF0\x9F\x98\x80\n/");
    EXPECT_EQ(config.GetString("half", kDefault), "\xED\xA0\x80x");
    EXPECT_EQ(config.GetString("dup", kDefault), "2");
    for (const std::string text : {"{\"a\": 01}", "{\"a\": 1.}", "{\"a\": .5}", "{\"a\": 1e}", "{\"a\": -}",
                                   "{\"a\": \"x\ty\"}", "{\"a\": \"\\x\"}", "{\"a\": \"\\u12\"}", "{\"a\" 1}",
                                   "[1,]", "{\"a\":1,}", "truex", "\"open", "[1 2]"}) {
        EXPECT_FALSE(config.Parse(text)) << text;
        EXPECT_NE(config.GetError(), "") << text;
    }
    ASSERT_TRUE(config.Parse(" \t\r\n{ \"a\" : [ true , false , null , -0 , 1.5e-3 ] }\n"));
    EXPECT_EQ(config.GetNode("a").size(), 5u);
}

TEST(JsonConfigTest, ArrayRootHasNoMembers) {
    brenhall::JsonConfig config;
    ASSERT_TRUE(config.Parse("[1, {\"a\": 1}]"));
    EXPECT_EQ(config.GetString("a", kDefault), kDefault);
    EXPECT_EQ(config.GetString("0", kDefault), kDefault);
}

TEST(JsonConfigTest, FailedParseClearsTheDocument) {
    brenhall::JsonConfig config;
    ASSERT_TRUE(config.Parse(R"({"DeviceType": "7"})"));
    EXPECT_EQ(config.GetString("DeviceType", kDefault), "7");
    for (const std::string text : {"", "{", "{\"a\":1} x", "{'a': 1}", "{\"a\": 1, // note\n}", "nul"}) {
        EXPECT_FALSE(config.Parse(text)) << text;
        EXPECT_NE(config.GetError(), "") << text;
        EXPECT_EQ(config.GetSource(), text);
        EXPECT_EQ(config.GetString("DeviceType", kDefault), kDefault) << text;
        EXPECT_EQ(config.GetString("a", kDefault), kDefault) << text;
    }
    EXPECT_TRUE(config.Parse("{\"a\": 1}"));
    EXPECT_EQ(config.GetError(), "");
    EXPECT_EQ(config.GetString("a", kDefault), "1");
}

TEST(JsonConfigTest, NestingIsLimited) {
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    brenhall::JsonConfig config;
    EXPECT_TRUE(config.Parse(nested(brenhall::JsonConfig::kMaxDepth)));
    EXPECT_FALSE(config.Parse(nested(brenhall::JsonConfig::kMaxDepth + 1)));
    EXPECT_FALSE(config.Parse(nested(100000)));
    // Brackets inside strings do not count.
    EXPECT_TRUE(config.Parse("{\"a\": \"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"}"));
    EXPECT_EQ(config.GetString("a", kDefault), std::string(500, '[') + "\"" + std::string(500, '{'));
}

}  // namespace
