// The web road's small tests and rewrites, each checked against addresses
// written out by hand: product hosts, extension-update addresses, search
// requests with encoded separators, query rewriting, the charset and
// attachment name of a response, escaping.
#include "engine/WebVerdicts.h"
#include "web/NetFilter.h"

#include <dw_web_settings.h>
#include <dwplatform/netfilter.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

namespace {

TEST(WebHelpers, ProductHostsMatchWholeLabelsOnly) {
    const std::vector<std::string> list = {"dravikweb.example", "api.brenhall.example"};
    const std::vector<std::string> withEmpty = {"", "dravikweb.example", ""};
    struct Case {
        const char* host;
        bool expected;
    } cases[] = {
        {"dravikweb.example", true},
        {"www.dravikweb.example", true},
        {"a.b.dravikweb.example", true},
        {"api.brenhall.example", true},
        {"x-dravikweb.example", false},  // a suffix without a dot boundary
        {"evildravikweb.example", false},
        {"brenhall.example", false},  // the parent of an entry is not an entry
        {"dravikweb.example.evil", false},
        {"DRAVIKWEB.EXAMPLE", false},  // byte-exact, as hosts arrive lower-cased
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(HostMatchesList(c.host, list), c.expected);
        // Empty entries (";;" or a leading ';' in the list) never match anything.
        EXPECT_EQ(HostMatchesList(c.host, withEmpty),
                  c.expected && std::string(c.host).find("brenhall") == std::string::npos);
    }
    EXPECT_FALSE(HostMatchesList("anything.example", {""}));
    EXPECT_FALSE(HostMatchesList("anything.example", {}));
}

TEST(WebHelpers, ExtensionUpdateAddresses) {
    const std::string update = dw_web_settings::kExtUpdateServicePrefix;  // https://host/service/update2
    const std::string package = dw_web_settings::kExtPackageHostPrefix;   // https://host
    const std::string download = dw_web_settings::kAddonDownloadPrefix;   // https://host/firefox/downloads
    ASSERT_EQ(update, "https://clients2.google.com/service/update2");
    ASSERT_EQ(package, "https://clients2.googleusercontent.com");
    ASSERT_EQ(download, "https://addons.mozilla.org/firefox/downloads");
    struct Case {
        std::string address;
        bool expected;
    } cases[] = {
        {update, true},
        {update + "/crx?x=1", true},
        {update + "?response=redirect", true},
        {update + "x", false},  // a longer path segment
        {update + "x/crx", false},
        {package, true},
        {package + "/crx/blobs/abc.crx", true},  // any path on the package host
        {package + "?x", true},
        {package + ".evil.example/crx", false},  // a look-alike host
        {package + "@evil.example/", false},
        {"https://clients2.google.com.evil.example/service/update2", false},
        {download + "/latest/x.xpi", true},
        {download, true},
        {"http://addons.mozilla.org/firefox/downloads/latest/x.xpi", false},  // not https
        {"https://addons.mozilla.org/firefox/downloadsx", false},
        {"https://addons.mozilla.org/firefox/", false},
        {"HTTPS://addons.mozilla.org/firefox/downloads", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(IsBrowserExtensionUpdateUrl(c.address), c.expected);
    }
}

brenhall::UrlInfo Url(const std::string& address) {
    brenhall::UrlInfo url;
    EXPECT_TRUE(url.Parse(address)) << address;
    return url;
}

TEST(WebHelpers, SearchRequests) {
    struct Case {
        const char* address;
        int engine;
        bool image, safeSet, suggestion;
        const char* safeUrl;  // null: not checked
    } cases[] = {
        {"https://www.google.com/search?q=cats", 1, false, false, false,
         "https://www.google.com/search?safe=active&q=cats"},
        {"https://www.google.com/search?q=cats&safe=active", 1, false, true, false, nullptr},
        {"https://www.google.com/search?q=cats&safe=off&safe=active", 1, false, false, false,
         "https://www.google.com/search?safe=active&q=cats"},  // a repeated name reads "?"
        {"https://www.google.com/search?safe=active&q=cats&SAFE=x", 1, false, false, false, nullptr},
        {"https://www.google.com/search?q=cats&tbm=isch", 1, true, false, false, nullptr},
        {"https://www.google.com/search?q=cats&tbm=map", 0, false, false, false, nullptr},
        {"https://www.google.com/search?tbm=isch", 0, false, false, false, nullptr},  // no query: no search
        {"https://www.google.com/search?query=x", 1, false, false, false, nullptr},
        {"https://www.google.com/complete/search?q=ca", 1, false, false, true, nullptr},
        {"https://google.co.uk/complete/search?q=ca", 1, false, false, true, nullptr},
        {"https://www.google.com./complete/search?q=ca", 1, false, false, true, nullptr},
        // A search engine by the host rule, but not Google's own name: no autocomplete pass.
        {"https://google.someproxy.example/complete/search?q=ca", 1, false, false, false, nullptr},
        {"https://mygoogle.com/complete/search?q=ca", 1, false, false, false, nullptr},
        {"https://www.google.com.evil.example/complete/search?q=ca", 1, false, false, false, nullptr},
        // Encoded separators belong to the value: no parameter of their own.
        {"https://www.google.com/search?q=x%26safe%3Dactive", 1, false, false, false,
         "https://www.google.com/search?safe=active&q=x%26safe%3Dactive"},
        {"https://www.google.com/search?q=cats%26tbm%3Dmap", 1, false, false, false, nullptr},
        {"https://www.google.com/search?q=cats%26tbm%3Disch", 1, false, false, false, nullptr},
        {"https://www.google.com/search?q%3Dx=1", 0, false, false, false, nullptr},
        {"https://www.google.com/search?saf%65=activ%65&q=a+b", 1, false, true, false, nullptr},
        {"https://www.bing.com/search?q=cats", 2, false, false, false,
         "https://www.bing.com/search?adlt=strict&q=cats"},
        {"https://www.bing.com/images/search?q=cats&adlt=strict", 2, true, true, false, nullptr},
        {"https://www.bing.com/search?form=x", 0, false, false, false, nullptr},
        {"https://search.yahoo.com/search?p=cats", 3, false, false, false,
         "https://search.yahoo.com/search?vm=r&p=cats"},
        {"https://images.search.yahoo.com/search/images?p=cats&vm=r", 3, true, true, false, nullptr},
        {"https://news.yahoo.com/news?p=cats", 0, false, false, false, nullptr},  // path lacks "search"
        {"https://www.example.com/search?q=cats", 0, false, false, false, nullptr},
        {"https://www.google.com/search", 0, false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const SafeSearchInfo info = ParseSearchRequest(Url(c.address));
        EXPECT_EQ(info.engine, c.engine);
        EXPECT_EQ(info.isImageSearch, c.image);
        EXPECT_EQ(info.isSafeSearchSet, c.safeSet);
        EXPECT_EQ(info.isSuggestionRequest, c.suggestion);
        if (c.engine == 0) {
            EXPECT_EQ(info.safeUrl, "");
        }
        if (c.safeUrl) {
            EXPECT_EQ(info.safeUrl, c.safeUrl);
        }
    }
}

// Autocomplete passes unclassified only on Google's own names: "google" followed by a
// suffix of the Public Suffix List's ICANN part. Every host here is a search engine by the
// host rule; only the pass differs.
TEST(WebHelpers, AutocompleteOnlyOnGooglesOwnNames) {
    struct Case {
        const char* host;
        bool suggestion;
    } cases[] = {
        {"www.google.com", true},
        {"google.com", true},
        {"google.de", true},
        {"www.google.co.uk", true},
        {"www.google.com.au", true},
        {"clients1.google.com", true},
        {"www.google.com.", true},
        {"google.bad.com", false},           // "bad.com" is a name, not a suffix
        {"www.google.bad.com", false},
        {"google.someproxy.example", false},
        {"www.google.com.evil.example", false},
        {"mygoogle.com", false},
        {"google.someone.github.io", false},  // the list's private part: names for anyone
        {"google.github.io", false},
        {"google.uk.com", false},
        {"google.zz", false},                // an unlisted top-level label
        {"google.com.google.bad.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const SafeSearchInfo info =
            ParseSearchRequest(Url(std::string("https://") + c.host + "/complete/search?q=ca"));
        EXPECT_EQ(info.engine, 1);
        EXPECT_EQ(info.isSuggestionRequest, c.suggestion);
    }
}

TEST(WebHelpers, SetQueryParameterPutsThePairFirst) {
    struct Case {
        const char* address;
        const char* expected;
    } cases[] = {
        {"http://a.example/s", "http://a.example/s?safe=active"},
        {"http://a.example/s?q=1", "http://a.example/s?safe=active&q=1"},
        {"http://a.example/s?safe=off&q=1&safe=on", "http://a.example/s?safe=active&q=1"},
        {"http://a.example/s?SAFE=off&q=1&%73afe=x", "http://a.example/s?safe=active&q=1"},
        {"http://a.example/s?safer=1", "http://a.example/s?safe=active&safer=1"},
        {"http://a.example/s?q=1&Safe&s%61fe", "http://a.example/s?safe=active&q=1"},
        {"http://a.example/s?q=1#f&safe=off", "http://a.example/s?safe=active&q=1#f&safe=off"},
        {"http://a.example/s?q=1&&r=2&&safe=1&", "http://a.example/s?safe=active&q=1&&r=2"},
        {"http://a.example/s?&&q=1&+&#f", "http://a.example/s?safe=active&q=1&+#f"},
        {"http://a.example/s#f?q=1", "http://a.example/s?safe=active#f?q=1"},
    };
    for (const Case& c : cases) EXPECT_EQ(SetQueryParameter(c.address, "safe", "active"), c.expected);
}

// A rewritten address must pass the check that asked for it: whatever the query holds
// (bare names, escaped names, other cases, repeats, fragments), the redirect target is the
// same search with its safe-search parameter set, so the browser is redirected once.
TEST(WebHelpers, SafeSearchRedirectTargetIsSafe) {
    const char* const engines[] = {
        "https://www.google.com/search?",
        "https://www.bing.com/search?",
        "https://search.yahoo.com/search?",
    };
    const char* const items[] = {
        "q=a",     "p=a",       "Q=A",          "query=x",       "safe",        "SAFE",
        "Safe=",   "safe=off",  "safe=active",  "SAFE=ACTIVE",   "%73afe=",     "%73afe",
        "s%61fe",  "%53AFE=on", "safe%3Dactive", "safe+",        "%2573afe=1",  "adlt",
        "ADLT=off", "%61dlt=",  "adlt=strict",  "vm",            "VM=x",        "v%6d=r",
        "vm=r",    "tbm=isch",  "tbm=map",      "",              "=",           "%",
        "%zz",     "#",         "#safe=off&q=b", "?",            "a=b?c",       "%26safe=off",
    };
    std::uint32_t state = 12345;
    auto next = [&state](std::uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    std::size_t redirects = 0;
    for (int round = 0; round < 20000; ++round) {
        const char* base = engines[round % 3];
        std::string query;
        const std::uint32_t count = 1 + next(6);
        for (std::uint32_t k = 0; k < count; ++k) {
            if (k > 0) query += next(8) == 0 ? "&&" : "&";
            query += items[next(static_cast<std::uint32_t>(std::size(items)))];
        }
        const std::string address = std::string(base) + query;
        const SafeSearchInfo first = ParseSearchRequest(Url(address));
        if (first.engine == 0 || first.isSafeSearchSet) continue;
        ++redirects;
        const SafeSearchInfo second = ParseSearchRequest(Url(first.safeUrl));
        ASSERT_EQ(second.engine, first.engine) << address << " -> " << first.safeUrl;
        ASSERT_TRUE(second.isSafeSearchSet) << address << " -> " << first.safeUrl;
        ASSERT_EQ(second.isImageSearch, first.isImageSearch) << address;
        // Rewriting the rewritten address again changes nothing.
        static const char* const pairs[][2] = {{"safe", "active"}, {"adlt", "strict"}, {"vm", "r"}};
        const auto& pair = pairs[first.engine - 1];
        ASSERT_EQ(SetQueryParameter(first.safeUrl, pair[0], pair[1]), first.safeUrl) << address;
    }
    EXPECT_GT(redirects, 1000u);  // the generator does reach the redirect
}

// Escaped names and bare names (a parameter with an empty value to a server) are the
// parameter: all go, and the rewritten address passes the check, so the browser is
// redirected once.
TEST(WebHelpers, BareAndEscapedSafeNamesAreReplaced) {
    struct Case {
        const char* address;
        const char* safeUrl;
    } cases[] = {
        {"https://www.google.com/search?q=a&SAFE", "https://www.google.com/search?safe=active&q=a"},
        {"https://www.google.com/search?q=a&safe=active&safe", "https://www.google.com/search?safe=active&q=a"},
        {"https://www.google.com/search?q=a&%73afe=", "https://www.google.com/search?safe=active&q=a"},
        {"https://www.google.com/search?q=a&safe#x&safe=off", "https://www.google.com/search?safe=active&q=a#x&safe=off"},
        {"https://www.bing.com/search?q=a&ADLT", "https://www.bing.com/search?adlt=strict&q=a"},
        {"https://search.yahoo.com/search?p=a&v%6D", "https://search.yahoo.com/search?vm=r&p=a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const SafeSearchInfo info = ParseSearchRequest(Url(c.address));
        EXPECT_FALSE(info.isSafeSearchSet);
        EXPECT_EQ(info.safeUrl, c.safeUrl);
        EXPECT_TRUE(ParseSearchRequest(Url(info.safeUrl)).isSafeSearchSet);
    }
}

TEST(WebHelpers, VideoSiteHosts) {
    struct Case {
        const char* address;
        bool expected;
    } cases[] = {
        {"https://www.youtube.com/watch?v=1", true},
        {"https://m.youtube.com/", true},
        {"https://youtubei.googleapis.com/youtubei/v1", true},
        {"https://www.youtube-nocookie.com/embed/x", true},
        {"https://youtube.example/", false},
        {"https://www.example.com/youtube.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(IsVideoSiteHost(Url(c.address)), c.expected);
    }
}

TEST(WebHelpers, CharsetOfContentType) {
    struct Case {
        const char* contentType;
        const char* charset;
    } cases[] = {
        {"text/html; charset=utf-8", "utf-8"},
        {"text/html;charset=\"windows-1250\"", "windows-1250"},
        {"text/html; charset = ISO-8859-2", "ISO-8859-2"},
        {"text/html; charset=utf-8; format=flowed", "utf-8"},  // the next parameter is not part of it
        {"text/html", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(NetFilter::GetCharset(c.contentType), c.charset) << c.contentType;
}

TEST(WebHelpers, AttachmentFileName) {
    struct Case {
        const char* disposition;  // null: no field
        const char* name;
    } cases[] = {
        {"attachment; filename=\"my file.exe\"; size=10", "my file.exe"},
        {"attachment; filename=setup.exe; size=10", "setup.exe"},
        {"  attachment;filename=setup.exe", "setup.exe"},
        {"attachment; filename=\"unterminated.exe", "unterminated.exe"},
        {"attachment; filename=", ""},
        {"attachment", ""},
        {"inline; filename=setup.exe", ""},
        {"attachment; filename*=UTF-8''x.exe", ""},  // the extended form is not read
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition ? c.disposition : "(none)");
        std::string header = "Content-Type: application/octet-stream\r\n";
        if (c.disposition) header += std::string("Content-Disposition: ") + c.disposition + "\r\n";
        ProtocolFilters::PFObject* o = dwplatform::netfilter::MakeObject(
            ProtocolFilters::OT_HTTP_RESPONSE, {"HTTP/1.1 200 OK\r\n", header + "\r\n"});
        EXPECT_EQ(NetFilter::GetAttachmentFileName(o), c.name);
        o->free();
    }
}

// The body handed to the response decision: the stream's bytes as ReadStream
// gives them, wherever the stream stood, and the stream back at its start.
TEST(WebHelpers, ContentIsTheStreamsBytesAsReadStreamGivesThem) {
    std::string big(300000, 'q');
    big[0] = '\0';
    big[big.size() - 1] = '!';
    const std::string bodies[] = {std::string(), std::string("a\0b", 3), "<html>page</html>", big};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.size());
        ProtocolFilters::PFObject* o = dwplatform::netfilter::MakeObject(
            ProtocolFilters::OT_HTTP_RESPONSE, {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n\r\n", body});
        ProtocolFilters::PFStream* stream = o->getStream(ProtocolFilters::HS_CONTENT);
        stream->seek(0, 2);
        const NetFilter::Content content = NetFilter::ReadContent(stream);
        ASSERT_EQ(content.size, body.size());
        EXPECT_TRUE(std::string(content.bytes.get(), content.size) == body);
        EXPECT_TRUE(std::string(content.bytes.get(), content.size) == NetFilter::ReadStream(stream));
        EXPECT_EQ(stream->seek(0, 1), 0u);
        o->free();
    }
    EXPECT_EQ(NetFilter::ReadContent(nullptr).size, 0u);
}

TEST(WebHelpers, HtmlEscapeAndLogTexts) {
    EXPECT_EQ(HtmlEscape("a&b<c>d\"e'f\xc5\x82"), "a&amp;b&lt;c&gt;d&quot;e&#39;f\xc5\x82");
    EXPECT_EQ(UrlVerdictText({1, 10, 2, 3}),
              "State: BLOCK, Category: 10, StateFlags: 3, UrlFilterFlags: 2, StateFlagsAsTxt: DENY (url)");
    EXPECT_EQ(UrlVerdictText({7, 0, 0, 99}),
              "State: , Category: 0, StateFlags: 99, UrlFilterFlags: 0, StateFlagsAsTxt: UNKNOWN!");
    EXPECT_STREQ(brenhall::UrlReasonText(brenhall::kReasonDenyCustomerStrictCategory),
                 "DENY (customer strict category)");
    EXPECT_STREQ(ContentCheckStatusText(4), "DISABLED (BH host)");
    EXPECT_STREQ(ContentCheckStatusText(7), "");
    EXPECT_STREQ(ContentPartResultText(3), "Unknown");
}

}  // namespace
