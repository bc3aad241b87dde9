// Whole requests through the stand-in, checked on what was posted: the full
// address, the browser-address field, added header fields, the exact bytes of
// the generated responses, the decision by internet state, safe search, the
// critical-error state, and the faults of reused and unparsable addresses.
#include "WebFixture.h"

#include <dw_web_settings.h>

namespace {

using namespace webtest;

class Requests : public WebMachine {};

const std::string kAppDirValue = "C:\\Program Files\\DravikWEB\\Filter\\";

TEST_F(Requests, FullAddressOfTheRequest) {
    // Strict mode without a strict category blocks everything, and the page shows
    // the full address the decision was made on.
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    SetPolicy(4, 0);
    Start();
    struct Case {
        const char* name;
        std::string line;
        std::vector<std::string> header;
        bool tls;
        Outcome::Kind kind;
        std::string url;  // Denied and Station: the address shown
    } cases[] = {
        {"absolute",
         "GET http://abs.example/x HTTP/1.1",
         {"Host: other.example"},
         false,
         Outcome::Denied,
         "http://abs.example/x"},
        {"absolute, any case",
         "GET HTTP://abs.example/ HTTP/1.1",
         {"Host: other.example"},
         false,
         Outcome::Denied,
         "HTTP://abs.example/"},
        {"relative on TLS",
         "GET /p?q=1 HTTP/1.1",
         {"Host: h.example"},
         true,
         Outcome::Denied,
         "https://h.example/p?q=1"},
        {"relative",
         "GET /p HTTP/1.1",
         {"host: h.example:8080"},
         false,
         Outcome::Denied,
         "http://h.example:8080/p"},
        {"'://' beyond position 8",
         "GET /go?u=http://x.example HTTP/1.1",
         {"Host: h.example"},
         false,
         Outcome::Denied,
         "http://h.example/go?u=http://x.example"},
        {"'://' early but no scheme",
         "GET /?:// HTTP/1.1",
         {"Host: blocked.example"},
         false,
         Outcome::Denied,
         "http://blocked.example/?://"},
        {"'*'", "OPTIONS * HTTP/1.1", {"Host: h.example"}, false, Outcome::Passed, ""},
        {"empty target", "GET  HTTP/1.1", {"Host: h.example"}, false, Outcome::Passed, ""},
        {"double blank", "GET  /x HTTP/1.1", {"Host: h.example"}, false, Outcome::Passed, ""},
        {"four parts", "GET /x HTTP/1.1 more", {"Host: h.example"}, false, Outcome::Passed, ""},
        {"no Host", "GET /x HTTP/1.0", {"Accept: */*"}, false, Outcome::Station, ""},
    };
    nfapi::ENDPOINT_ID id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(++id, tool, c.tls ? 443 : 80);
        if (c.tls) Tls(id, "h.example");
        engine->TakeBlocked();
        const auto posted = Request(id, c.line, c.header);
        const Outcome o = Read(posted);
        ASSERT_EQ(o.kind, c.kind);
        const auto blocked = engine->TakeBlocked();
        if (c.kind == Outcome::Denied) {
            EXPECT_EQ(o.values[0], c.url);
            EXPECT_EQ(o.values[4], "15");
            ASSERT_EQ(blocked.size(), 1u);
            EXPECT_EQ(blocked[0].url, c.url);
            EXPECT_EQ(blocked[0].title, "");
            EXPECT_EQ(blocked[0].category, 0);
            EXPECT_EQ(blocked[0].stateFlags, 15);
            EXPECT_TRUE(blocked[0].lockFree);
            EXPECT_EQ(Entry(id).fullUrl, c.url);
        } else if (c.kind == Outcome::Station) {
            EXPECT_EQ(o.values[0], c.url);
            EXPECT_TRUE(blocked.empty());
        } else {
            // Posted unchanged, with no decision.
            EXPECT_EQ(posted[0].streams[0], c.line + "\r\n");
            EXPECT_TRUE(blocked.empty());
            EXPECT_EQ(Entry(id).fullUrl, "");
        }
    }
}

TEST_F(Requests, BrowserAddressFieldIsOnlyABrowsersAndNeverReachesTheServer) {
    // Strict category 50 holds strict.example only; the request goes to blocked.example.
    const DWORD browser = Stage(L"C:\\Apps\\chrome.exe");
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    SetPolicy(4, 50);
    Start();
    struct Case {
        const char* name;
        DWORD pid;
        std::vector<std::string> fields;
        bool passes;
        const char* browserUrl;  // kept on the entry
    } cases[] = {
        {"browser", browser, {"DVWEB: http://strict.example/"}, true, "http://strict.example/"},
        {"other program", tool, {"DVWEB: http://strict.example/"}, false, ""},
        {"empty value", browser, {"DVWEB:"}, false, ""},
        {"repeated: the first counts",
         browser,
         {"DVWEB: http://strict.example/", "dvweb: http://x.example/"},
         true,
         "http://strict.example/"},
        {"repeated, first empty", browser, {"DVWEB: ", "DVWEB: http://strict.example/"}, false, ""},
    };
    nfapi::ENDPOINT_ID id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(++id, c.pid);
        std::vector<std::string> header = {"Host: blocked.example"};
        header.insert(header.end(), c.fields.begin(), c.fields.end());
        header.push_back("Accept: */*");
        const Outcome o = Read(Request(id, "GET /page HTTP/1.1", header));
        EXPECT_EQ(o.kind, c.passes ? Outcome::Passed : Outcome::Denied);
        if (c.passes) {
            EXPECT_EQ(o.header, "Host: blocked.example\r\nAccept: */*\r\n\r\n");
        }
        EXPECT_EQ(Entry(id).browserUrl, c.browserUrl);
    }
    // Requests posted without a decision lose the field too.
    Connect(++id, tool);
    const auto posted = Request(id, "OPTIONS * HTTP/1.1", {"Host: h.example", "DVWEB: x", "DVWEB: y"});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].streams[1], "Host: h.example\r\n\r\n");
}

TEST_F(Requests, ProductHostsGetTheirFieldsOrARedirect) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    SetPolicy(1);  // even a blocked process reaches the product's hosts
    Start();
    Connect(1, tool);
    // One field per non-empty value, '_' turned into '-', each put first in ascending
    // name order; a field of that name the client sent goes.
    Outcome o = Read(
        Request(1, "GET /api HTTP/1.1", {"Host: www.dravikweb.example", "DV-CID: forged", "Accept: */*"}));
    ASSERT_EQ(o.kind, Outcome::Passed);
    EXPECT_EQ(o.header,
              "DV-DID: dev 9\r\nDV-CID: cid-7\r\nHost: www.dravikweb.example\r\nAccept: */*\r\n\r\n");
    ConnectionEntry e = Entry(1);
    EXPECT_TRUE(e.isBhHost);
    EXPECT_EQ(e.urlVerdict.state, 2);

    // A macro name in the target: redirected to the expanded target, the value percent-encoded.
    o = Read(Request(1, "GET /dev?d=DV_DID&c=DV_CID HTTP/1.1", {"Host: dravikweb.example"}));
    ASSERT_EQ(o.kind, Outcome::Redirected);
    EXPECT_EQ(o.location, "/dev?d=dev%209&c=cid%2D7");

    // A look-alike host is no product host.
    o = Read(Request(1, "GET / HTTP/1.1", {"Host: x-dravikweb.example"}));
    EXPECT_EQ(o.kind, Outcome::Station);
    EXPECT_FALSE(Entry(1).isBhHost);
}

TEST_F(Requests, GeneratedResponsesByteForByte) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    SetPolicy(0, 0, 1);
    Start();
    Connect(1, tool);
    auto posted = Request(1, "GET /search?q=cats HTTP/1.1", {"Host: www.google.com"});
    ASSERT_EQ(posted.size(), 1u);
    const std::string redirectBody = "<html><head><title>302 Moved Temporarily</title></head></html>";
    ASSERT_EQ(redirectBody.size(), 62u);
    EXPECT_EQ(posted[0].type, ProtocolFilters::OT_HTTP_RESPONSE);
    EXPECT_EQ(posted[0].streams,
              (std::vector<std::string>{"HTTP/1.1 302 Moved Temporarily\r\n",
                                        "Location: http://www.google.com/search?safe=active&q=cats\r\n"
                                        "Cache-Control: no-cache, no-store\r\nConnection: close\r\n"
                                        "Content-Length: 62\r\nContent-Type: text/html\r\n\r\n",
                                        redirectBody}));

    posted = Request(1, "GET /a HTTP/1.1", {"Host: blocked.example"});
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0].streams.size(), 3u);
    const std::string page = posted[0].streams[2];
    EXPECT_EQ(posted[0].streams[0], "HTTP/1.1 404 Not Found\r\n");
    EXPECT_EQ(posted[0].streams[1],
              "Cache-Control: no-cache, no-store\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n");
    EXPECT_EQ(page.compare(0, 8, "<p>DENY "), 0);
}

TEST_F(Requests, MissingTemplateGivesAnEmptyNotFound) {
    WriteDatabases(false);
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    Connect(1, tool);
    const auto posted = Request(1, "GET / HTTP/1.1", {"Host: blocked.example"});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].streams,
              (std::vector<std::string>{"HTTP/1.1 404 Not Found\r\n",
                                        "Cache-Control: no-cache, no-store\r\nConnection: close\r\n"
                                        "Content-Length: 0\r\nContent-Type: text/html\r\n\r\n"}));
    EXPECT_EQ(engine->TakeBlocked().size(), 1u);  // still reported
}

// The templates are kept with the store's tables: a database update that changes one is
// seen by the next block, as is one that removes it.
TEST_F(Requests, BlockPageFollowsATemplateUpdate) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    Connect(1, tool);
    auto page = [&] {
        const auto posted = Request(1, "GET /a HTTP/1.1", {"Host: blocked.example"});
        return posted.size() == 1 && posted[0].streams.size() == 3 ? posted[0].streams[2] : std::string();
    };
    EXPECT_EQ(page().compare(0, 8, "<p>DENY "), 0);

    auto update = [&](const std::string& sql) {
        dwpb::BhDbUpdatesCollection updates;
        auto* u = updates.add_items();
        u->set_from_version(1);
        u->set_sql_before(sql);
        Write(1, updates);
        engine->OnSignal(1);
    };
    update("update txt set value = '<p>NEW DV_DCATEGORYNO</p>' where name = 'template_deny'");
    EXPECT_EQ(page(), "<p>NEW 10</p>");
    update("delete from txt where name = 'template_deny'");
    EXPECT_EQ(page(), "");
}

TEST_F(Requests, DecisionByInternetState) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    const std::string update = std::string(dw_web_settings::kExtUpdateServicePrefix) + "/crx?x=1";
    struct Case {
        const char* name;
        int state, strictCategory;
        std::string address;
        Outcome::Kind kind;
        int urlState, reason, stateCode;  // on the entry afterwards
        int reportedCategory;             // -1: no report
    } cases[] = {
        {"allow", 2, 0, "http://blocked.example/", Outcome::Passed, 1, 0, 0, -1},
        {"block", 1, 0, "http://allowed.example/", Outcome::Station, 1, 0, 0, -1},
        {"strict, category 0", 4, 0, "http://strict.example/", Outcome::Denied, 1, 15, 15, 0},
        {"strict, category 0, update address", 4, 0, update, Outcome::Denied, 1, 15, 15, 0},
        {"strict, in category", 4, 50, "http://strict.example/a", Outcome::Passed, 2, 14, 0, -1},
        {"strict, expression", 4, 50, "http://x.example/strictre", Outcome::Passed, 2, 16, 0, -1},
        {"strict, update address", 4, 50, update, Outcome::Passed, 2, 14, 0, -1},
        {"strict, look-alike update host", 4, 50,
         std::string(dw_web_settings::kExtPackageHostPrefix) + ".evil.example/x", Outcome::Denied, 1, 15, 15,
         0},
        {"strict, elsewhere", 4, 50, "http://blocked.example/", Outcome::Denied, 1, 15, 15, 0},
        {"check, blocked", 0, 0, "http://blocked.example/a", Outcome::Denied, 1, 3, 3, 10},
        {"check, allowed", 0, 0, "http://allowed.example/", Outcome::Passed, 2, 2, 0, -1},
        {"check, undecided", 0, 0, "http://unknown.example/", Outcome::Passed, 0, 0, 0, -1},
        {"check, customer expression", 0, 0, "http://custregex.example/", Outcome::Passed, 2, 19, 0, -1},
    };
    nfapi::ENDPOINT_ID id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPolicy(c.state, c.strictCategory);
        Connect(++id, tool);
        const Outcome o = Read(Request(id, "GET " + c.address + " HTTP/1.1", {"Host: ignored.example"}));
        ASSERT_EQ(o.kind, c.kind);
        const ConnectionEntry e = Entry(id);
        EXPECT_EQ(e.urlVerdict.state, c.urlState);
        EXPECT_EQ(e.urlVerdict.reason, c.reason);
        EXPECT_EQ(e.stateCode, c.stateCode);
        const auto blocked = engine->TakeBlocked();
        if (c.reportedCategory < 0) {
            EXPECT_TRUE(blocked.empty());
        } else {
            ASSERT_EQ(blocked.size(), 1u);
            EXPECT_EQ(blocked[0].pid, tool);
            EXPECT_EQ(blocked[0].url, c.address);
            EXPECT_EQ(blocked[0].category, c.reportedCategory);
            EXPECT_EQ(blocked[0].stateFlags, c.stateCode);  // the state code is the reason passed on
            EXPECT_EQ(o.values[4], std::to_string(c.stateCode));
            EXPECT_TRUE(blocked[0].lockFree);
        }
        if (c.kind == Outcome::Station) {
            EXPECT_EQ(o.values, (std::vector<std::string>{c.address, "anna", "0"}));
        }
    }
}

TEST_F(Requests, SafeSearchAndVideoSite) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    struct Case {
        const char* name;
        int flags;
        std::string address;
        Outcome::Kind kind;
        std::string location;  // Redirected
        int reason;            // Denied: the state flags shown and reported
    } cases[] = {
        {"forced safe", 1, "http://www.google.com/search?q=cats", Outcome::Redirected,
         "http://www.google.com/search?safe=active&q=cats", 0},
        {"safe twice", 1, "http://www.google.com/search?safe=active&q=cats&safe=active", Outcome::Redirected,
         "http://www.google.com/search?safe=active&q=cats", 0},
        {"safe off", 1, "http://www.google.com/search?safe=off&q=cats", Outcome::Redirected,
         "http://www.google.com/search?safe=active&q=cats", 0},
        {"safe already", 1, "http://www.google.com/search?q=cats&safe=active", Outcome::Passed, "", 0},
        {"bare SAFE goes", 1, "http://www.google.com/search?q=cats&SAFE", Outcome::Redirected,
         "http://www.google.com/search?safe=active&q=cats", 0},
        {"escaped name goes", 1, "http://www.google.com/search?q=cats&%73afe=", Outcome::Redirected,
         "http://www.google.com/search?safe=active&q=cats", 0},
        {"redirect target passes", 1, "http://www.google.com/search?safe=active&q=cats", Outcome::Passed, "", 0},
        {"map is no search", 7, "http://www.google.com/search?q=cats&tbm=map", Outcome::Passed, "", 0},
        {"suggestion", 7, "http://www.google.com/complete/search?q=forbidden&tbm=isch", Outcome::Passed, "",
         0},
        // Autocomplete passes unclassified, also towards a blocked Google host: no page, no record.
        {"suggestion to a blocked host", 7, "http://www.google.de/complete/search?q=cats", Outcome::Passed, "",
         0},
        {"search on that host is classified", 0, "http://www.google.de/search?q=cats", Outcome::Denied, "", 3},
        {"suggestion to another blocked Google host", 7, "http://www.google.co.uk/complete/search?q=cats",
         Outcome::Passed, "", 0},
        // Only Google's own names ("google" and a public suffix): "google." inside another name is
        // classified like any host.
        {"suggestion path on another name", 0, "http://google.someproxy.example/complete/search?q=cats",
         Outcome::Denied, "", 3},
        {"suggestion path under a registered name", 6, "http://google.bad.com/complete/search?q=cats",
         Outcome::Denied, "", 3},
        {"google image search", 4, "http://www.google.com/search?q=cats&tbm=isch&safe=active",
         Outcome::Denied, "", 10},
        {"bing image search, strict", 4, "http://www.bing.com/images/search?q=cats&adlt=strict",
         Outcome::Denied, "", 10},
        {"bing forced safe", 1, "http://www.bing.com/search?q=cats", Outcome::Redirected,
         "http://www.bing.com/search?adlt=strict&q=cats", 0},
        {"yahoo without search path", 7, "http://news.yahoo.com/news?p=cats", Outcome::Passed, "", 0},
        {"yahoo forced safe", 1, "http://search.yahoo.com/search?p=cats", Outcome::Redirected,
         "http://search.yahoo.com/search?vm=r&p=cats", 0},
        // The query check reports the text analysis's reason for an address.
        {"query check", 2, "http://www.google.com/search?q=forbidden", Outcome::Denied, "", 8},
        {"query check on the video site", 2, "http://www.youtube.com/results?search_query=forbidden",
         Outcome::Denied, "", 8},
        {"query check elsewhere", 2, "http://www.example.org/?q=forbidden", Outcome::Passed, "", 0},
        {"encoded phrase is not seen", 2, "http://www.google.com/search?q=forb%69dden", Outcome::Passed, "",
         0},
        {"disabled", 0, "http://www.google.com/search?q=forbidden&tbm=isch", Outcome::Passed, "", 0},
        // Encoded separators stay inside their value.
        {"encoded safe", 1, "http://www.google.com/search?q=x%26safe%3Dactive", Outcome::Redirected,
         "http://www.google.com/search?safe=active&q=x%26safe%3Dactive", 0},
        {"encoded map", 2, "http://www.google.com/search?q=forbidden&x=1%26tbm%3Dmap", Outcome::Denied, "",
         8},
        {"encoded image", 4, "http://www.google.com/search?q=cats%26tbm%3Disch", Outcome::Passed, "", 0},
    };
    nfapi::ENDPOINT_ID id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPolicy(0, 0, c.flags);
        Connect(++id, tool);
        const Outcome o = Read(Request(id, "GET " + c.address + " HTTP/1.1", {"Host: x"}));
        ASSERT_EQ(o.kind, c.kind);
        const auto blocked = engine->TakeBlocked();
        if (c.kind == Outcome::Redirected) {
            EXPECT_EQ(o.location, c.location);
        }
        if (c.kind == Outcome::Denied) {
            EXPECT_EQ(o.values[4], std::to_string(c.reason));
            ASSERT_EQ(blocked.size(), 1u);
            EXPECT_EQ(blocked[0].stateFlags, c.reason);
            EXPECT_EQ(Entry(id).stateCode, c.reason);
        } else {
            EXPECT_TRUE(blocked.empty());
        }
    }

    // The video site under forced safety: our field replaces the client's; not on a block.
    SetPolicy(0, 0, 1);
    Connect(++id, tool);
    Outcome o =
        Read(Request(id, "GET /watch?v=1 HTTP/1.1", {"YouTube-Restrict: off", "Host: www.youtube.com"}));
    ASSERT_EQ(o.kind, Outcome::Passed);
    EXPECT_EQ(o.header, "YouTube-Restrict: Moderate\r\nHost: www.youtube.com\r\n\r\n");
    EXPECT_EQ(Entry(id).isVideoSite, 1);
    SetPolicy(0, 0, 3);
    o = Read(Request(id, "GET /results?search_query=forbidden HTTP/1.1", {"Host: m.youtube.com"}));
    EXPECT_EQ(o.kind, Outcome::Denied);

    // The suggestion is neither classified nor analysed.
    SetPolicy(0, 0, 7);
    Request(id, "GET /complete/search?q=cats HTTP/1.1", {"Host: www.google.com"});
    EXPECT_EQ(Entry(id).urlVerdict.state, 2);
    EXPECT_EQ(Entry(id).urlVerdict.reason, 0);
    EXPECT_EQ(ResponsePart(id, {"Content-Type: text/html"}), ProtocolFilters::DPCR_BYPASS);
    EXPECT_EQ(Entry(id).contentCheckStatus, 1);
}

TEST_F(Requests, ReusedConnectionAndUnparsableAddresses) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    Connect(1, tool);
    // A kept-alive connection: each request is decided on its own address.
    EXPECT_EQ(Read(Request(1, "GET /ok HTTP/1.1", {"Host: unknown.example"})).kind, Outcome::Passed);
    Outcome o = Read(Request(1, "GET /x HTTP/1.1", {"Host: blocked.example:99999999"}));
    ASSERT_EQ(o.kind, Outcome::Denied);  // classified by its host alone
    EXPECT_EQ(o.values[0], "http://blocked.example:99999999/x");
    ConnectionEntry e = Entry(1);
    EXPECT_EQ(e.url.host, "blocked.example");
    EXPECT_EQ(e.url.path, "");
    EXPECT_EQ(Read(Request(1, "GET /ok HTTP/1.1", {"Host: unknown.example:99999999"})).kind, Outcome::Passed);
    EXPECT_EQ(Read(Request(1, "GET /x HTTP/1.1", {"Host: user@Blocked.Example:99999999"})).kind,
              Outcome::Denied);
    // Not even a host: the station page, in check and strict mode.
    o = Read(Request(1, "GET /x HTTP/1.1", {"Host: [::1"}));
    ASSERT_EQ(o.kind, Outcome::Station);
    EXPECT_EQ(o.values[0], "http://[::1/x");
    EXPECT_EQ(Entry(1).url.host, "");
    SetPolicy(4, 50);
    EXPECT_EQ(Read(Request(1, "GET /x HTTP/1.1", {"Host: [::1"})).kind, Outcome::Station);
    SetPolicy(2);
    EXPECT_EQ(Read(Request(1, "GET /x HTTP/1.1", {"Host: [::1"})).kind, Outcome::Passed);
}

TEST_F(Requests, DecisionsNeverRecreateClosedConnectionsOrUseMissingProcesses) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    Connect(1, tool);
    Connect(2, tool);
    Close(1, tool);
    // A decision on a connection closed meanwhile leaves no entry behind.
    RequestVerdict v = engine->HTTPRequestSend(1, "/", "http://unknown.example/", "");
    EXPECT_FALSE(v.allow);
    engine->SetIsSSLForConnection(1);
    engine->HTTPRequestReceivedNeedContent(1, "text/html", "");
    engine->HTTPRequestRecv(1, "text/html", "", "x", 1);
    ConnectionEntry e;
    EXPECT_FALSE(engine->FindConnection(1, e));
    EXPECT_EQ(engine->ConnectionCount(), 1u);

    // The process entry gone under a live connection: added again.
    engine->RemoveProcess(tool);
    EXPECT_EQ(Read(Request(2, "GET / HTTP/1.1", {"Host: unknown.example"})).kind, Outcome::Passed);
    ProcessEntry p;
    EXPECT_TRUE(engine->FindProcess(tool, p));

    // ... and when it cannot be added, everything on the connection is blocked.
    engine->RemoveProcess(tool);
    dwplatform::testing::RemoveSimulatedProcess(tool);
    EXPECT_EQ(Read(Request(2, "GET / HTTP/1.1", {"Host: allowed.example"})).kind, Outcome::Station);
    std::vector<nf::PostedObject> posted;
    EXPECT_EQ(ResponsePart(2, {"Content-Type: text/html"}, &posted), ProtocolFilters::DPCR_BLOCK_POSTED);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(Read(Response(2, {"Content-Type: text/html"}, "<html>hello</html>")).kind,
              Outcome::NotFoundEmpty);
    EXPECT_FALSE(engine->FindProcess(tool, p));
}

TEST_F(Requests, CriticalErrorStateAnswersEveryRequestAndResponse) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    SetPolicy(2);
    Start();
    Connect(1, tool);
    engine->SetCriticalError(L"disk <full> & 'gone' \u0142");
    const ConnectionEntry before = Entry(1);
    auto posted = Request(1, "GET / HTTP/1.1", {"Host: allowed.example"});
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0].streams.size(), 3u);
    const std::string page = posted[0].streams[2];
    EXPECT_EQ(posted[0].streams[0], "HTTP/1.1 404 Not Found\r\n");
    EXPECT_NE(page.find("<title>B\xc5\x82\xc4\x85"
                        "d krytyczny DravikWEB</title>"),
              std::string::npos);
    EXPECT_NE(page.find("Komunikat b\xc5\x82\xc4\x99"
                        "du: disk &lt;full&gt; &amp; &#39;gone&#39; \xc5\x82</p>"),
              std::string::npos);
    EXPECT_NE(page.find("data:image/gif;base64,R0lGOD"), std::string::npos);
    EXPECT_NE(page.find(dw_web_settings::kSupportPhone), std::string::npos);
    EXPECT_EQ(page.find("{CRITICAL_ERROR}"), std::string::npos);
    // Nothing else changes.
    EXPECT_EQ(Entry(1).fullUrl, before.fullUrl);
    EXPECT_TRUE(engine->TakeBlocked().empty());
    // The header part is decided as usual; the whole response gets the page.
    EXPECT_EQ(ResponsePart(1, {"Content-Type: text/html"}), ProtocolFilters::DPCR_BYPASS);
    posted = Response(1, {"Content-Type: text/html"}, "<html>hello</html>");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].streams[2], page);
}

}  // namespace
