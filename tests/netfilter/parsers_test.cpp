// The proxy face's parsers against bytes made by independent producers
// (OpenSSL's own ClientHello, zlib's own compressors) and hand-made tables.
#include <dwplatform/netfilter_parsers.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <ProtocolFilters.h>
#include <brotli/encode.h>
#include <dwplatform/netfilter.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace dwplatform::netfilter;

// A real ClientHello from OpenSSL's client, taken from its output BIO.
std::string MakeClientHello(const char* serverName, std::size_t padTo = 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
    if (padTo) {
        // A long ALPN list makes the hello larger than one small record would hold.
        std::string alpn;
        while (alpn.size() < padTo) alpn += std::string(1, char(30)) + std::string(30, 'p');
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    }
    SSL_connect(ssl);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return hello;
}

// The same handshake bytes cut into records of at most `size` bytes.
std::string Rerecord(const std::string& hello, std::size_t size) {
    std::string hs = hello.substr(5);
    std::string out;
    for (std::size_t pos = 0; pos < hs.size(); pos += size) {
        std::string part = hs.substr(pos, size);
        out += std::string("\x16\x03\x01", 3);
        out += static_cast<char>(part.size() >> 8);
        out += static_cast<char>(part.size() & 0xFF);
        out += part;
    }
    return out;
}

TEST(ClientHelloTest, FindsTheServerNameOfRealHellos) {
    std::string host;
    std::string hello = MakeClientHello("shop.example.test");
    EXPECT_EQ(ParseClientHelloSni(hello, host), HelloResult::Complete);
    EXPECT_EQ(host, "shop.example.test");

    // Split over many records, as a large hello may be.
    EXPECT_EQ(ParseClientHelloSni(Rerecord(hello, 40), host), HelloResult::Complete);
    EXPECT_EQ(host, "shop.example.test");

    std::string big = MakeClientHello("big.example.test", 20000);
    ASSERT_GT(big.size(), 16384u + 5);
    EXPECT_EQ(ParseClientHelloSni(big, host), HelloResult::Complete);
    EXPECT_EQ(host, "big.example.test");

    EXPECT_EQ(ParseClientHelloSni(MakeClientHello(nullptr), host), HelloResult::Complete);
    EXPECT_EQ(host, "");
}

TEST(ClientHelloTest, EveryPrefixAsksForMore) {
    std::string hello = MakeClientHello("a.test");
    std::string host;
    for (std::size_t n = 1; n < hello.size(); ++n)
        ASSERT_EQ(ParseClientHelloSni(std::string_view(hello).substr(0, n), host), HelloResult::NeedMore)
            << n;
}

TEST(ClientHelloTest, RefusesWhatIsNotAHello) {
    std::string hello = MakeClientHello("a.test");
    std::string host;
    struct Case {
        const char* name;
        std::string bytes;
        HelloResult expected;
    };
    std::string badType = hello;
    badType[5] = 2;  // server_hello
    std::string longSession = hello;
    longSession[5 + 4 + 2 + 32] = 33;  // session id longer than 32
    std::string hugeHandshake = hello;
    hugeHandshake[6] = 0x10;  // handshake length of a megabyte
    std::string overrun = hello;
    // The extensions block claims more than the hello holds.
    std::size_t sid = static_cast<unsigned char>(hello[5 + 4 + 34]);
    std::size_t at = 5 + 4 + 35 + sid;
    std::size_t suites =
        (static_cast<unsigned char>(hello[at]) << 8) | static_cast<unsigned char>(hello[at + 1]);
    at += 2 + suites;
    at += 1 + static_cast<unsigned char>(hello[at]);
    overrun[at] = '\x7F';
    const std::vector<Case> cases = {
        {"plain http", "GET / HTTP/1.1\r\n", HelloResult::NotTls},
        {"alert record", std::string("\x15\x03\x01\x00\x02\x02\x28", 7), HelloResult::NotTls},
        {"not a client hello", badType, HelloResult::Invalid},
        {"session id too long", longSession, HelloResult::Invalid},
        {"handshake over the cap", hugeHandshake, HelloResult::Invalid},
        {"extensions overrun", overrun, HelloResult::Invalid},
        {"empty record", std::string("\x16\x03\x01\x00\x00", 5), HelloResult::Invalid},
        // A whole record too short for the handshake's length, of another type.
        {"short record, not a client hello", std::string("\x16\x03\x01\x00\x03\x00\x00\x01", 8),
         HelloResult::Invalid},
        {"short records, not a client hello",
         std::string("\x16\x03\x01\x00\x01\x02\x16\x03\x01\x00\x01\x00", 12), HelloResult::Invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseClientHelloSni(c.bytes, host), c.expected) << c.name;
}

TEST(HttpHeadTest, ParsesAndRefusesHeads) {
    struct Case {
        const char* name;
        std::string bytes;
        HeadResult expected;
        std::size_t fields;
    };
    const std::vector<Case> cases = {
        {"request", "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-A:  v  \r\n\r\nBODY",
         HeadResult::Complete, 2},
        {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", HeadResult::Complete, 1},
        {"blank lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadResult::Complete, 0},
        {"partial", "GET / HTTP/1.1\r\nHost: a\r\n", HeadResult::NeedMore, 0},
        {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HeadResult::Invalid, 0},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadResult::Invalid, 0},
        {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HeadResult::Invalid, 0},
        {"bare CR inside", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", HeadResult::Invalid, 0},
        {"control in first line", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), HeadResult::Invalid, 0},
    };
    for (const auto& c : cases) {
        HttpHead head;
        std::size_t consumed = 0;
        ASSERT_EQ(ParseHttpHead(c.bytes, head, consumed), c.expected) << c.name;
        if (c.expected != HeadResult::Complete) continue;
        EXPECT_EQ(head.fields.size(), c.fields) << c.name;
        EXPECT_EQ(c.bytes.substr(consumed), c.name == std::string("request") ? "BODY" : "") << c.name;
    }
    HttpHead head;
    std::size_t consumed = 0;
    ASSERT_EQ(ParseHttpHead("GET / HTTP/1.1\r\nX-A:  v  \r\n\r\n", head, consumed), HeadResult::Complete);
    EXPECT_EQ(head.Find("x-a")->value, "v");
}

TEST(HttpHeadTest, SplitsRequestLinesAndRefusesControlsInTheTarget) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"GET http://a.test/x HTTP/1.1", true},
        {"GET /x?y=1 HTTP/1.0", true},
        {"GET http://a.test/\tx HTTP/1.1", false},  // a tab: a blank to some readers
        {"GET /x\ty HTTP/1.1", false},
        {"GET /x\x7f HTTP/1.1", false},
        {"GET  /x HTTP/1.1", false},
        {"GET /x HTTP/2", false},
    };
    for (const auto& [line, ok] : cases) {
        RequestLine out;
        EXPECT_EQ(SplitRequestLine(line, out), ok) << line;
    }
}

TEST(HttpHeadTest, CapsTheHeadBlock) {
    std::string head = "GET / HTTP/1.1\r\n";
    while (head.size() <= kMaxHeadBytes) head += "X-Fill: " + std::string(100, 'x') + "\r\n";
    HttpHead parsed;
    std::size_t consumed = 0;
    EXPECT_EQ(ParseHttpHead(head, parsed, consumed), HeadResult::TooLarge);
    EXPECT_EQ(ParseHttpHead(head + "\r\n", parsed, consumed), HeadResult::TooLarge);
    std::string many = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i <= kMaxHeadFields; ++i) many += "A: b\r\n";
    EXPECT_EQ(ParseHttpHead(many + "\r\n", parsed, consumed), HeadResult::TooLarge);
}

HttpHead Head(std::vector<HttpField> fields) {
    HttpHead h;
    h.firstLine = "X";
    h.fields = std::move(fields);
    return h;
}

TEST(FramingTest, RequestAndResponseFraming) {
    struct Case {
        const char* name;
        std::vector<HttpField> fields;
        bool response;
        const char* method;
        int status;
        Framing kind;
        std::uint64_t length;
    };
    const std::vector<Case> cases = {
        {"request without body", {}, false, "GET", 0, Framing::None, 0},
        {"request length", {{"Content-Length", "12"}}, false, "POST", 0, Framing::Length, 12},
        {"equal lengths",
         {{"Content-Length", "5"}, {"content-length", "5"}},
         false,
         "POST",
         0,
         Framing::Length,
         5},
        {"length list", {{"Content-Length", "5, 5"}}, false, "POST", 0, Framing::Length, 5},
        {"different lengths",
         {{"Content-Length", "5"}, {"Content-Length", "6"}},
         false,
         "POST",
         0,
         Framing::Conflict,
         0},
        {"length not a number", {{"Content-Length", "+5"}}, false, "POST", 0, Framing::Conflict, 0},
        {"length and chunked",
         {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
         false,
         "POST",
         0,
         Framing::Conflict,
         0},
        {"chunked", {{"Transfer-Encoding", "gzip, chunked"}}, false, "POST", 0, Framing::Chunked, 0},
        {"chunked not last",
         {{"Transfer-Encoding", "chunked, gzip"}},
         false,
         "POST",
         0,
         Framing::Conflict,
         0},
        {"chunked twice",
         {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
         false,
         "POST",
         0,
         Framing::Conflict,
         0},
        {"response to HEAD", {{"Content-Length", "50"}}, true, "HEAD", 200, Framing::None, 0},
        {"204", {{"Content-Length", "50"}}, true, "GET", 204, Framing::None, 0},
        {"304", {{"Transfer-Encoding", "chunked"}}, true, "GET", 304, Framing::None, 0},
        {"100", {}, true, "GET", 100, Framing::None, 0},
        {"response length", {{"Content-Length", "7"}}, true, "GET", 200, Framing::Length, 7},
        {"response chunked", {{"Transfer-Encoding", "chunked"}}, true, "GET", 200, Framing::Chunked, 0},
        {"response until close", {}, true, "GET", 200, Framing::UntilClose, 0},
        {"response coding not chunked",
         {{"Transfer-Encoding", "gzip"}},
         true,
         "GET",
         200,
         Framing::UntilClose,
         0},
        {"response length and chunked",
         {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
         true,
         "GET",
         200,
         Framing::Conflict,
         0},
    };
    for (const auto& c : cases) {
        HttpHead h = Head(c.fields);
        BodyFraming f = c.response ? ResponseFraming(h, c.method, c.status) : RequestFraming(h);
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.length, c.length) << c.name;
    }
}

TEST(AuthorityTest, SplitsTargetsAndAuthorities) {
    std::string scheme, origin;
    Authority a;
    ASSERT_TRUE(SplitAbsoluteTarget("http://Shop.Test:8080/a/b?q=1#frag", scheme, a, origin));
    EXPECT_EQ(a.host, "shop.test");
    EXPECT_EQ(a.port, 8080);
    EXPECT_EQ(origin, "/a/b?q=1");
    ASSERT_TRUE(SplitAbsoluteTarget("http://a.test?x", scheme, a, origin));
    EXPECT_EQ(a.port, 80);
    EXPECT_EQ(origin, "/?x");
    ASSERT_TRUE(ParseAuthority("[::1]:443", 0, a));
    EXPECT_EQ(a.host, "::1");
    EXPECT_EQ(a.port, 443);
    for (const char* bad : {"https://a.test/", "/relative", "http://user@a.test/", "http://a.test:99999/",
                            "http://a.test:/", "http://a b/", "http:///x"})
        EXPECT_FALSE(SplitAbsoluteTarget(bad, scheme, a, origin)) << bad;
}

TEST(ChunkDecoderTest, DecodesWholeAndByteByByte) {
    const std::string body =
        "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nNEXT";
    const std::string expected = "Wikipedia in\r\n\r\nchunks.";
    {
        ChunkDecoder d;
        std::string out;
        std::size_t consumed = 0;
        EXPECT_EQ(d.Feed(body, consumed, &out), ChunkDecoder::Status::Done);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(body.substr(consumed), "NEXT");
    }
    {
        ChunkDecoder d;
        std::string out;
        std::size_t total = 0;
        ChunkDecoder::Status st = ChunkDecoder::Status::NeedMore;
        for (std::size_t i = 0; i < body.size() && st == ChunkDecoder::Status::NeedMore; ++i) {
            std::size_t consumed = 0;
            st = d.Feed(std::string_view(body).substr(i, 1), consumed, &out);
            total += consumed;
        }
        EXPECT_EQ(st, ChunkDecoder::Status::Done);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(total, body.size() - 4);
    }
}

TEST(ChunkDecoderTest, RefusesMalformedCoding) {
    const std::vector<std::string> bad = {
        "x\r\n",                                     // not hex
        "\r\n",                                      // empty size
        "4\r\nWikiX\r\n",                            // data longer than its size
        "FFFFFFFFFFFFFFFF\r\n",                      // size beyond the cap of digits
        std::string(5000, '1'),                      // endless size line
        "0\r\n" + std::string(70000, 'a') + "\r\n",  // endless trailer line
    };
    for (const auto& b : bad) {
        ChunkDecoder d;
        std::size_t consumed = 0;
        EXPECT_EQ(d.Feed(b, consumed, nullptr), ChunkDecoder::Status::Invalid) << b.substr(0, 20);
    }
}

std::string Compress(const std::string& data, int windowBits) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(DecodeContentTest, GzipAndBothDeflatesWithinTheCap) {
    const std::string page = "<html>" + std::string(5000, 'a') + "forbidden</html>";
    std::string out;
    EXPECT_TRUE(DecodeContent("gzip", Compress(page, 16 + 15), out, 1 << 20));
    EXPECT_EQ(out, page);
    EXPECT_TRUE(DecodeContent("deflate", Compress(page, 15), out, 1 << 20));
    EXPECT_EQ(out, page);
    EXPECT_TRUE(DecodeContent("Deflate", Compress(page, -15), out, 1 << 20));
    EXPECT_EQ(out, page);
    // A small body that would inflate past the cap is refused, not expanded.
    EXPECT_FALSE(DecodeContent("gzip", Compress(std::string(1 << 22, '\0'), 16 + 15), out, 1 << 20));
    EXPECT_FALSE(DecodeContent("gzip", "not compressed", out, 1 << 20));
    EXPECT_FALSE(DecodeContent("br", Compress(page, 16 + 15), out, 1 << 20));
    std::string truncated = Compress(page, 16 + 15);
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(DecodeContent("gzip", truncated, out, 1 << 20));
}

std::string Brotli(const std::string& data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

TEST(DecodeContentTest, BrotliAndGzipMembersAsClientsDecodeThem) {
    const std::string page = "<html>" + std::string(5000, 'b') + "forbidden</html>";
    std::string out;
    EXPECT_EQ(DecodeBody("br", Brotli(page), out, 1 << 20), DecodeStatus::Ok);
    EXPECT_EQ(out, page);
    EXPECT_EQ(DecodeBody(" BR ", Brotli(page), out, 1 << 20), DecodeStatus::Ok);
    // Two gzip members are one body to a browser, so both are decoded for the filters.
    EXPECT_EQ(DecodeBody("gzip", Compress("first, ", 16 + 15) + Compress("second", 16 + 15), out, 1 << 20),
              DecodeStatus::Ok);
    EXPECT_EQ(out, "first, second");
    EXPECT_EQ(DecodeBody("br", "not brotli at all", out, 1 << 20), DecodeStatus::Damaged);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(DecodeBody("compress", "x", out, 1 << 20), DecodeStatus::Unsupported);
    EXPECT_EQ(DecodeBody("gzip, compress", "x", out, 1 << 20), DecodeStatus::Unsupported);
    EXPECT_EQ(DecodeBody("identity", "x", out, 1 << 20), DecodeStatus::Unsupported);
}

// What a command-line compressor makes of `data` (an oracle independent of the decoders).
std::string Coded(const std::string& command, const std::string& data) {
    char path[] = "/tmp/nf-decode-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    std::string out;
    if (FILE* p = popen(("cat " + std::string(path) + " | " + command).c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        EXPECT_EQ(pclose(p), 0) << command;
    }
    unlink(path);
    return out;
}

std::string Cut(std::string s, std::size_t drop) {
    s.resize(s.size() - std::min(drop, s.size()));
    return s;
}

std::string Flip(std::string s, std::size_t fromEnd) {
    s[s.size() - fromEnd] ^= 0x55;
    return s;
}

// Browsers show a damaged or cut stream up to the damage, skip the gzip
// trailer's check and decode every listed coding: the filters see the same.
TEST(DecodeContentTest, DecodesAsBrowsersDo) {
    std::string page = "<html><title>t</title>";
    for (int i = 0; page.size() < 300000; ++i) page += "<p>line " + std::to_string(i * 7919 % 100003) + "</p>";
    page += "blocked phrase</html>";
    const std::string gz = Coded("gzip -c", page), br = Coded("brotli -c", page), zst = Coded("zstd -q -c", page);
    struct Case {
        const char* name;
        const char* coding;
        std::string body;
        DecodeStatus status;
        bool whole;  // the whole page comes out; else its start, at least a tenth
    };
    const Case cases[] = {
        {"gzip", "gzip", gz, DecodeStatus::Ok, true},
        {"wrong crc", "gzip", Flip(gz, 8), DecodeStatus::Damaged, true},
        {"wrong length", "gzip", Flip(gz, 2), DecodeStatus::Damaged, true},
        {"cut trailer", "gzip", Cut(gz, 8), DecodeStatus::Damaged, true},
        {"cut stream", "gzip", Cut(gz, gz.size() / 2), DecodeStatus::Damaged, false},
        {"damaged stream", "gzip", Flip(gz, gz.size() / 2), DecodeStatus::Damaged, false},
        {"gzip twice", "gzip, gzip", Coded("gzip -c | gzip -c", page), DecodeStatus::Ok, true},
        {"empty item", "gzip,", gz, DecodeStatus::Ok, true},
        {"items and identity", " identity,, GZIP ", gz, DecodeStatus::Ok, true},
        {"br then gzip", "br, gzip", Coded("brotli -c | gzip -c", page), DecodeStatus::Ok, true},
        {"gzip then zstd", "gzip, zstd", Coded("gzip -c | zstd -q -c", page), DecodeStatus::Ok, true},
        {"cut inner", "gzip, gzip", Coded("gzip -c", Cut(gz, gz.size() / 2)), DecodeStatus::Damaged, false},
        {"br cut", "br", Cut(br, br.size() / 2), DecodeStatus::Damaged, false},
        {"zstd", "zstd", zst, DecodeStatus::Ok, true},
        {"zstd frames", "zstd", Coded("head -c 100000 | zstd -q -c", page) + Coded("tail -c +100001 | zstd -q -c", page),
         DecodeStatus::Ok, true},
        {"zstd cut", "zstd", Cut(zst, zst.size() / 2), DecodeStatus::Damaged, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(DecodeBody(c.coding, c.body, out, 1 << 20), c.status);
        if (c.whole) {
            EXPECT_TRUE(out == page);
        } else {
            // Up to the damage (a damaged stream may give some garbage before
            // the decoder notices, as it does in a browser).
            const auto same = std::mismatch(out.begin(), out.end(), page.begin(), page.end());
            EXPECT_GE(same.first - out.begin(), static_cast<std::ptrdiff_t>(page.size() / 10));
            EXPECT_LT(out.size(), page.size());
        }
    }
    std::string out;
    EXPECT_EQ(DecodeBody("gzip, gzip, gzip, gzip, gzip", gz, out, 1 << 20), DecodeStatus::Refused);
    EXPECT_TRUE(out.empty());
    // A zstd frame whose window passes what browsers take (8 MiB) is not decoded:
    // its memory would be the sender's choice.
    EXPECT_EQ(DecodeBody("zstd", Coded("zstd -q -c --long=26", page), out, 1 << 20), DecodeStatus::Damaged);
    EXPECT_TRUE(out.empty());
}

TEST(DecodeContentTest, BombsStopAtTheCapWithoutGrowingPastIt) {
    constexpr std::size_t kCap = 1 << 20;
    const std::string zeros(32 << 20, '\0');
    const std::string exact(kCap, 'x');
    struct Case {
        const char* coding;
        std::string bomb, fits;
    };
    const Case cases[] = {{"gzip", Compress(zeros, 16 + 15), Compress(exact, 16 + 15)},
                          {"deflate", Compress(zeros, 15), Compress(exact, 15)},
                          {"deflate", Compress(zeros, -15), Compress(exact, -15)},
                          {"br", Brotli(zeros), Brotli(exact)},
                          {"zstd", Coded("zstd -q -c", zeros), Coded("zstd -q -c", exact)},
                          {"gzip, gzip", Compress(Compress(zeros, 16 + 15), 16 + 15),
                           Compress(Compress(exact, 16 + 15), 16 + 15)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding);
        std::string out;
        // Past the cap the first kCap bytes are kept, to judge the body on.
        EXPECT_EQ(DecodeBody(c.coding, c.bomb, out, kCap), DecodeStatus::TooLarge);
        EXPECT_EQ(out.size(), kCap);
        EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
        EXPECT_LE(out.capacity(), kCap);
        EXPECT_EQ(DecodeBody(c.coding, c.fits, out, kCap), DecodeStatus::Ok);
        EXPECT_EQ(out.size(), kCap);
        EXPECT_LE(out.capacity(), kCap);
    }
}

TEST(DecodeContentTest, UnzipStreamIsBoundedByTheScanCapToo) {
    const std::string page = "{\"results\": [\"a\", \"b\"]}";
    for (const std::string& packed : {Compress(page, 16 + 15), Compress(page, 15), Brotli(page),
                                      Coded("zstd -q -c", page), Cut(Compress(page, 16 + 15), 8)}) {
        ProtocolFilters::PFObject* o = dwplatform::netfilter::MakeObject(ProtocolFilters::OT_HTTP_RESPONSE, {packed});
        EXPECT_EQ(ProtocolFilters::pf_unzipStream(o->getStream(0)), 1);
        EXPECT_EQ(dwplatform::netfilter::ReadStream(o->getStream(0)), page);
        o->free();
    }
    // Nothing decoded (a broken header): refused, the stream as it was.
    const std::string broken = "\x1f\x8b not really gzip";
    ProtocolFilters::PFObject* b = dwplatform::netfilter::MakeObject(ProtocolFilters::OT_HTTP_RESPONSE, {broken});
    EXPECT_EQ(ProtocolFilters::pf_unzipStream(b->getStream(0)), 0);
    EXPECT_TRUE(dwplatform::netfilter::ReadStream(b->getStream(0)) == broken);
    b->free();
    // Past the cap: refused, the stream as it was.
    const std::string bomb = Brotli(std::string(kMaxScannedBody + 1, '{'));
    ProtocolFilters::PFObject* o = dwplatform::netfilter::MakeObject(ProtocolFilters::OT_HTTP_RESPONSE, {bomb});
    EXPECT_EQ(ProtocolFilters::pf_unzipStream(o->getStream(0)), 0);
    EXPECT_TRUE(dwplatform::netfilter::ReadStream(o->getStream(0)) == bomb);
    o->free();
}

}  // namespace
