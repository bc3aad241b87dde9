// Address normalisation: the hashed text has to come out exactly as the side that
// fills the databases makes it.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "UrlPathModel.h"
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
        // A '%' without two hexadecimal digits stands for itself, as it does to the servers
        // that answer such a target (the others refuse it). It used to end the decoding and
        // drop the rest, which made "/a%zz/../b" the key of "/a" while such a server serves "/b".
        {"http://example.com/100%", true, "http", "example.com", "/100%", "", "example.com/100%"},
        {"http://example.com/a%2", true, "http", "example.com", "/a%2", "", "example.com/a%2"},
        {"http://example.com/a%zz/b", true, "http", "example.com", "/a%zz/b", "", "example.com/a%zz/b"},
        // "%25" is decoded once, as the server does; it used to be decoded twice, which made
        // this address unparsable (and "%2541" the key of "A").
        {"http://example.com/50%25off", true, "http", "example.com", "/50%off", "", "example.com/50%off"},
        {"http://example.com/%2541", true, "http", "example.com", "/%41", "", "example.com/%41"},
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

// An escaped delimiter past the authority is part of the path (or query, or fragment) the
// server reads; it never splits the address, so the dot segments behind it are removed
// from the key as the server removes them from the path it serves. These keys used to be
// the site's root with the rest in a fragment ("a.com#/../private").
TEST(UrlInfoParse, EscapedDelimitersStayInTheirPart) {
    const struct {
        std::string address;
        const char* path;
        const char* query;
    } cases[] = {
        {"http://a.com/%23/../private", "/private", ""},
        {"http://a.com/%3F/../private", "/private", ""},
        {"http://a.com/%3f/..%2fprivate", "/private", ""},
        {"http://a.com/x%23y/%2e%2e/private?q", "/private", "q"},
        {"http://a.com/pub/%2E%2e/private", "/private", ""},
        {"http://a.com/pub%5c..%5cprivate", "/private", ""},
        {"http://a.com/pub\\..\\private", "/private", ""},
        {"http://a.com/%23", "/#", ""},
        {"http://a.com/a%3Fb=1", "/a?b=1", ""},
        {"http://a.com/p?x=%23y&z=%3F", "/p", "x=#y&z=?"},
        {"http://a.com/p?x=%23", "/p", "x=#"},
        {"http://a.com/p?x=1#F%3FG%2523", "/p", "x=1#f?g%23"},
        {"a.com/%23/../private", "/private", ""},
    };
    for (const auto& c : cases) {
        brenhall::UrlInfo u;
        ASSERT_TRUE(u.Parse(c.address)) << c.address;
        EXPECT_EQ(u.host, "a.com") << c.address;
        EXPECT_EQ(u.path, c.path) << c.address;
        EXPECT_EQ(u.query, c.query) << c.address;
        EXPECT_EQ(u.normalized, "a.com" + std::string(c.path) + c.query) << c.address;
    }
}

// The authority keeps its reading: its escapes are decoded before it is split, as before.
TEST(UrlInfoParse, EscapesInTheAuthorityAsBefore) {
    const Golden cases[] = {
        {"http://a.com%2Fprivate", true, "http", "a.com", "/private", "", "a.com/private"},
        {"http://a.com%3Fq=1", true, "http", "a.com", "", "q=1", "a.comq=1"},
        {"http://a.com%5Cx/y", true, "http", "a.com", "/x/y", "", "a.com/x/y"},
        {"http%3A//a.com/x", true, "http", "a.com", "/x", "", "a.com/x"},
    };
    for (const auto& c : cases) {
        brenhall::UrlInfo u;
        EXPECT_EQ(u.Parse(c.address), c.ok) << c.address;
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

TEST(UrlInfoParse, HostLongerThanDnsAllowsIsKept) {
    // A longer host is no DNS name, but it is still read, so that the URL decision can
    // judge it by its parent domains instead of not at all.
    const std::string longest = std::string(61, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(63, 'd');
    ASSERT_EQ(longest.size(), 253u);
    const struct {
        std::string address;
        std::string host;
    } cases[] = {
        {"http://" + longest + "/p", longest},
        {"http://www." + longest + "./p", longest},
        {"http://x" + longest + "/p", "x" + longest},
        {"http://" + std::string(60000, 'h') + "/p", std::string(60000, 'h')},
    };
    for (const auto& c : cases) {
        brenhall::UrlInfo u;
        ASSERT_TRUE(u.Parse(c.address)) << c.address.size();
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.normalized, c.host + "/p");
    }
}

}  // namespace

namespace {

// Every target of up to four pieces that change what a path means, against the server's
// reading written from RFC 3986 (fuzz/UrlPathModel.h, which the url_path fuzz target also
// holds the key to).
TEST(UrlInfoParse, PathClassifiedIsPathServed) {
    const char* const pieces[] = {"/",   "\\", ".",  "..", "%2e", "%2E%2e", "%2f", "%5c", "%23", "%3f",
                                  "%25", "%",  "%z", "?",  "#",   "a",      "B",   "%41", "//",  "+"};
    const std::size_t n = std::size(pieces);
    std::size_t checked = 0;
    std::vector<std::size_t> digits;
    for (std::size_t length = 0; length <= 4; ++length) {
        digits.assign(length, 0);
        for (;;) {
            std::string target = "/";
            for (std::size_t d : digits) target += pieces[d];
            brenhall::UrlInfo u;
            ASSERT_TRUE(u.Parse("http://allowed.example" + target)) << target;
            const urlmodel::Served served = urlmodel::ServedPath(target);
            ASSERT_EQ(u.path, served.path) << target;
            ASSERT_EQ(u.query, served.query) << target;
            ++checked;
            std::size_t k = 0;
            while (k < length && ++digits[k] == n) digits[k++] = 0;
            if (k == length) break;
        }
    }
    EXPECT_EQ(checked, 1u + 20u + 400u + 8000u + 160000u);
}

}  // namespace
