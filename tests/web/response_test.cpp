// Responses through the stand-in: the header-part decision and its status,
// the whole-page analysis, decompression of search results, and the block
// pages with their variables, escaping and scheme rewrite.
#include "WebFixture.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <chrono>

namespace {

using namespace webtest;

class Responses : public WebMachine {};

const std::string kAppDirValue = "C:\\Program Files\\DravikWEB\\Filter\\";

std::string Gzip(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Brotli(const std::string& text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

TEST_F(Responses, HeaderPartDecisions) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    struct Case {
        const char* name;
        int state;
        std::string request;  // absolute address
        std::vector<std::string> header;
        int result;
        int status;
    } cases[] = {
        {"image of an ordinary site", 0, "http://unknown.example/a.png", {"Content-Type: image/png"}, 3, 5},
        {"page", 0, "http://unknown.example/a", {"Content-Type: text/html"}, 1, 0},
        {"allowed address", 0, "http://allowed.example/a", {"Content-Type: text/html"}, 3, 1},
        {"root page, flag 1", 0, "http://nocheckroot.example/", {"Content-Type: text/html"}, 3, 2},
        {"inner page, flag 1", 0, "http://nocheckroot.example/a", {"Content-Type: text/html"}, 1, 0},
        {"flag 2", 0, "http://nocheckdomain.example/a", {"Content-Type: text/html"}, 3, 3},
        {"product host", 0, "http://dravikweb.example/a", {"Content-Type: text/html"}, 3, 4},
        {"google search result",
         0,
         "http://www.google.com/search?q=cats",
         {"Content-Type: application/json"},
         1,
         0},
        {"google suggestion",
         0,
         "http://www.google.com/complete/search?q=cats",
         {"Content-Type: application/json"},
         3,
         1},
        {"json elsewhere", 0, "http://unknown.example/api", {"Content-Type: application/json"}, 3, 5},
        {"no content type", 0, "http://unknown.example/a", {"Content-Length: 3"}, 1, 0},
        {"allow", 2, "http://unknown.example/a", {"Content-Type: text/html"}, 3, 0},
        {"strict", 4, "http://strict.example/a", {"Content-Type: text/html"}, 3, 0},
    };
    nfapi::ENDPOINT_ID id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPolicy(c.state, 50);
        Connect(++id, tool);
        ASSERT_EQ(Read(Request(id, "GET " + c.request + " HTTP/1.1", {"Host: x"})).kind, Outcome::Passed);
        std::vector<nf::PostedObject> posted;
        EXPECT_EQ(ResponsePart(id, c.header, &posted), c.result);
        EXPECT_TRUE(posted.empty());
        EXPECT_EQ(Entry(id).contentCheckStatus, c.status);
    }
    EXPECT_TRUE(engine->TakeBlocked().empty());
}

TEST_F(Responses, FileTypeBlockAtTheHeaderPart) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    Connect(1, tool);
    Request(1, "GET /dl HTTP/1.1", {"Host: unknown.example"});
    std::vector<nf::PostedObject> posted;
    EXPECT_EQ(ResponsePart(1,
                           {"Content-Type: application/octet-stream",
                            "Content-Disposition: attachment; filename=\"my setup.exe\"; size=3"},
                           &posted),
              ProtocolFilters::DPCR_BLOCK_POSTED);
    const Outcome o = Read(posted);
    ASSERT_EQ(o.kind, Outcome::Denied);
    const auto blocked = engine->TakeBlocked();
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].title, "my setup.exe");
    EXPECT_EQ(blocked[0].url, "http://unknown.example/dl");
    EXPECT_EQ(blocked[0].category, 10);
    const ConnectionEntry e = Entry(1);
    EXPECT_EQ(e.urlVerdict.state, 1);
    EXPECT_EQ(blocked[0].stateFlags, e.stateCode);
    EXPECT_EQ(o.values[3], "10");
    EXPECT_EQ(o.values[4], std::to_string(e.stateCode));
    EXPECT_EQ(o.values[5], "0");  // no content values on a file-type page
}

TEST_F(Responses, WholePageAnalysis) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    Connect(1, tool);
    Request(1, "GET /page HTTP/1.1", {"Host: unknown.example"});
    // A clean page passes.
    auto posted =
        Response(1, {"Content-Type: text/html; charset=utf-8"}, "<html><title>Nice</title>ok</html>");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].streams[0], "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(posted[0].streams[2], "<html><title>Nice</title>ok</html>");
    EXPECT_EQ(Entry(1).contentCheckStatus, 6);
    EXPECT_TRUE(engine->TakeBlocked().empty());

    // A page the phrases block: the page title is reported, the content values shown.
    posted = Response(1, {"Content-Type: text/html"},
                      "<html><head><title>Bad page</title></head><body>forbidden forbidden</body></html>");
    const Outcome o = Read(posted);
    ASSERT_EQ(o.kind, Outcome::Denied);
    const ConnectionEntry e = Entry(1);
    const auto blocked = engine->TakeBlocked();
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].title, e.contentVerdict.title);
    EXPECT_EQ(blocked[0].title, "bad page");  // the analysis gives it case-folded
    EXPECT_EQ(blocked[0].stateFlags, e.contentVerdict.reason);
    EXPECT_EQ(e.stateCode, e.contentVerdict.reason);
    EXPECT_EQ(blocked[0].category, 10);
    EXPECT_EQ(o.values[5], std::to_string(e.contentVerdict.weight));
    EXPECT_NE(e.contentVerdict.weight, 0);
    EXPECT_EQ(o.values[7], e.contentVerdict.systemBodyIds);
    EXPECT_FALSE(e.contentVerdict.systemBodyIds.empty());

    // Responses on product hosts are never analysed.
    Request(1, "GET /page HTTP/1.1", {"Host: dravikweb.example"});
    posted = Response(1, {"Content-Type: text/html"}, "<html>forbidden forbidden</html>");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, ProtocolFilters::OT_HTTP_RESPONSE);
    EXPECT_EQ(posted[0].streams[0], "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(Entry(1).contentCheckStatus, 4);
}

TEST_F(Responses, SearchResultsAreDecompressedFirst) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    const std::string json = "{\"results\":[\"cats\",\"more cats\"]}";
    struct Case {
        const char* name;
        std::string request;
        std::string contentType, encoding;
        std::string body;
        bool decompressed;
    } cases[] = {
        {"gzip result", "http://www.google.com/search?q=cats", "application/json", "gzip", Gzip(json), true},
        {"br result", "http://www.google.com/search?q=cats", "application/json; charset=UTF-8", "br",
         Brotli(json), true},
        {"suggestion", "http://www.google.com/complete/search?q=cats", "application/json", "gzip", Gzip(json),
         false},
        {"html result", "http://www.google.com/search?q=cats", "text/html", "gzip", Gzip(json), false},
        {"json elsewhere", "http://unknown.example/api?q=cats", "application/json", "gzip", Gzip(json),
         false},
        {"deflate", "http://www.google.com/search?q=cats", "application/json", "deflate", Gzip(json), false},
        {"GZIP", "http://www.google.com/search?q=cats", "application/json", "GZIP", Gzip(json), false},
    };
    nfapi::ENDPOINT_ID id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(++id, tool);
        ASSERT_EQ(Read(Request(id, "GET " + c.request + " HTTP/1.1", {"Host: x"})).kind, Outcome::Passed);
        const auto posted =
            Response(id, {"Content-Type: " + c.contentType, "Content-Encoding: " + c.encoding}, c.body);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].streams[2], c.decompressed ? json : c.body);
    }

    // A broken stream is logged and analysed as it is.
    Connect(++id, tool);
    Request(id, "GET /search?q=cats HTTP/1.1", {"Host: www.google.com"});
    LogLines::Take();
    const std::string broken = "\x1f\x8b not really gzip, forbidden forbidden";
    const auto posted = Response(id, {"Content-Type: application/json", "Content-Encoding: gzip"}, broken);
    EXPECT_TRUE(LogLines::Contains(LogLines::Take(), "dataAvailable: unzipStream error!"));
    EXPECT_EQ(Read(posted).kind, Outcome::Denied);
    EXPECT_EQ(Entry(id).contentCheckStatus, 6);
}

TEST_F(Responses, BlockPageVariablesEscapingAndScheme) {
    const DWORD anna = Stage(L"C:\\Apps\\tool.exe");
    const DWORD bob = Stage(L"C:\\Apps\\chrome.exe", L"CORP\\bob");
    Start();

    // Over TLS the template's links read https, the blocked address keeps its own scheme.
    Connect(1, anna, 443);
    Tls(1, "blocked.example");
    // The stamp's clock read around the request (std::time reads a coarser clock that lags it).
    const auto seconds = [] {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    };
    const long long before = seconds();
    auto posted = Request(1, "GET http://blocked.example/p HTTP/1.1", {"Host: blocked.example"});
    const long long after = seconds();
    Outcome o = Read(posted);
    ASSERT_EQ(o.kind, Outcome::Denied);
    EXPECT_EQ(o.values[0], "http://blocked.example/p");
    const std::string page = posted[0].streams[2];
    EXPECT_NE(page.find("<a href=\"https://help.example/\">"), std::string::npos);
    EXPECT_NE(page.find(kAppDirValue), std::string::npos);  // the dictionary still fills the rest
    EXPECT_EQ(o.values[1], "anna");
    EXPECT_EQ(o.values[2], "CORP");
    EXPECT_EQ(o.values[3], "10");
    EXPECT_EQ(o.values[4], "3");
    EXPECT_EQ(o.values[5], "0");
    EXPECT_EQ(o.values[6], "");
    EXPECT_EQ(o.values[7], "");
    const long long stamp = std::stoll(o.values[8]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    // Request data is escaped, and names inside it are not expanded again.
    Connect(2, anna);
    posted = Request(2, "GET /x\"><script>alert('1')</script>{APP_DIR}WIN_OSNAME HTTP/1.1",
                     {"Host: blocked.example"});
    o = Read(posted);
    ASSERT_EQ(o.kind, Outcome::Denied);
    EXPECT_EQ(o.values[0],
              "http://blocked.example/x&quot;&gt;&lt;script&gt;alert(&#39;1&#39;)&lt;/"
              "script&gt;{APP_DIR}WIN_OSNAME");
    EXPECT_EQ(posted[0].streams[2].find("<script>"), std::string::npos);

    // bob has no role: the station page shows his own request, none of anna's values.
    Connect(3, bob);
    o = Read(Request(3, "GET /bob HTTP/1.1", {"Host: allowed.example"}));
    ASSERT_EQ(o.kind, Outcome::Station);
    EXPECT_EQ(o.values, (std::vector<std::string>{"http://allowed.example/bob", "bob", "0"}));

    // The shared dictionary never holds a block's values.
    for (const char* name : {"DV_DURL", "DV_DUSERNAME", "DV_DSTATEFLAGS"})
        EXPECT_EQ(engine->Macros().NarrowValues().count(name), 0u) << name;
}

}  // namespace
