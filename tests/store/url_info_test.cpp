// Address normalisation: the hashed text has to come out exactly as the side that
// fills the databases makes it.
#include <gtest/gtest.h>

#include <string>

#include "store/UrlInfo.h"

namespace {

struct Golden {
    std::string address;
    bool ok;
    const char* scheme;
    const char* host;
    std::string path;
    const char* query;
    std::string normalized;
};

TEST(UrlInfoParse, GoldenTable) {
    const Golden cases[] = {
        {"HTTP://WWW.Example.COM/", true, "http", "example.com", "", "", "example.com"},
        {"example.com/a/../b/", true, "http", "example.com", "/b", "", "example.com/b"},
        {"https://www.example.com:8443/Search?Q=A+B#Top", true, "https", "example.com", "/search",
         "q=a+b#top", "example.com/searchq=a+b#top"},
        {"http://example.com/100%", true, "http", "example.com", "/100", "", "example.com/100"},
        {"http://example.com/a%2", true, "http", "example.com", "/a", "", "example.com/a"},
        {"http://example.com/a%zz/b", true, "http", "example.com", "/a", "", "example.com/a"},
        {"http://example.com/50%25off", false, "", "", "", "", ""},
        {"http://host.example.org./a%5Cb", true, "http", "host.example.org", "/a/b", "",
         "host.example.org/a/b"},
        {"http://user:secret@Example.com:8080/x", true, "http", "example.com", "/x", "", "example.com/x"},
        {"http://a.com/x//y/./z/../w/", true, "http", "a.com", "/x/y/w", "", "a.com/x/y/w"},
        {"a.com/../../x", true, "http", "a.com", "/x", "", "a.com/x"},
        {"www.www.a.b", true, "http", "www.a.b", "", "", "www.a.b"},
        {"a.com?x=1", true, "http", "a.com", "", "x=1", "a.comx=1"},
        {"a.com/p?x=%41%2B", true, "http", "a.com", "/p", "x=a+", "a.com/px=a+"},
        {"a.com/p#frag", true, "http", "a.com", "/p", "#frag", "a.com/p#frag"},
        {"http://a.com/x%00y", true, "http", "a.com", std::string("/x\0y", 4), "",
         std::string("a.com/x\0y", 9)},
        {"localhost:8080/x", true, "localhost", "", "8080/x", "", "8080/x"},
        {"http://[::1", false, "", "", "", "", ""},
        {"http://a.com:99999/", false, "", "", "", "", ""},
        {"http:", false, "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        brenhall::UrlInfo u;
        EXPECT_EQ(u.Parse(c.address), c.ok) << c.address;
        EXPECT_EQ(u.source, c.address);
        EXPECT_EQ(u.scheme, c.scheme) << c.address;
        EXPECT_EQ(u.host, c.host) << c.address;
        EXPECT_EQ(u.path, c.path) << c.address;
        EXPECT_EQ(u.query, c.query) << c.address;
        EXPECT_EQ(u.normalized, c.normalized) << c.address;
    }
}

TEST(UrlInfoParse, EmptyTextLeavesTheRecordAlone) {
    brenhall::UrlInfo u;
    u.source = "kept";
    EXPECT_FALSE(u.Parse(""));
    EXPECT_EQ(u.source, "kept");
}

TEST(UrlInfoParse, FailureKeepsThePreviousParts) {
    brenhall::UrlInfo u;
    ASSERT_TRUE(u.Parse("http://a.com/x"));
    EXPECT_FALSE(u.Parse("http://a.com:99999/"));
    EXPECT_EQ(u.source, "http://a.com:99999/");
    EXPECT_EQ(u.normalized, "a.com/x");
}

}  // namespace

namespace {

TEST(UrlInfoParse, HostLongerThanDnsAllowsIsUnparsable) {
    // 253 bytes is the longest DNS name; "www." and one trailing dot are not counted.
    const std::string longest = std::string(61, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(63, 'd');
    ASSERT_EQ(longest.size(), 253u);
    const struct {
        std::string address;
        bool ok;
    } cases[] = {
        {"http://" + longest + "/p", true},
        {"http://www." + longest + "./p", true},
        {"http://x" + longest + "/p", false},
        {"http://" + std::string(60000, 'h') + "/p", false},
    };
    for (const auto& c : cases) {
        brenhall::UrlInfo u;
        EXPECT_EQ(u.Parse(c.address), c.ok) << c.address.size();
        if (c.ok) {
            EXPECT_EQ(u.host, longest);
        } else {
            EXPECT_EQ(u.host, "");
            EXPECT_EQ(u.normalized, "");
        }
    }
}

}  // namespace
