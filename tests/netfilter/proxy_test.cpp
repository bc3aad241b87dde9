// The proxy face on loopback: a sink registered through the SDK API as the
// service does, servers on 127.0.0.2, and the test process (or a child) as
// the client.
#include <dwplatform/netfilter_parsers.h>
#include <dwplatform/netfilter_proxy.h>
#include <dwplatform/testing.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include "proxy_test_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace proxytest;
using namespace std::chrono_literals;
using ProtocolFilters::PFObject;

constexpr const char* kSubject = "Test Interception Root";

std::string Gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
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

std::string Ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

// A block response as the service posts it.
void PostBlockPage(nfapi::ENDPOINT_ID id, const std::string& page) {
    PFObject* o = dwplatform::netfilter::MakeObject(
        ProtocolFilters::OT_HTTP_RESPONSE,
        {"HTTP/1.1 404 Not Found\r\n",
         "Cache-Control: no-cache, no-store\r\nConnection: close\r\nContent-Length: " +
             std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n",
         page});
    ProtocolFilters::pf_postObject(id, o);
    o->free();
}

constexpr uid_t kNobody = 65534;

// Sends the request and reads to the end as another account, from a child
// process of that account.
std::string ExchangeAs(uid_t uid, const std::string& proxy, const std::string& request) {
    int fds[2];
    if (::pipe(fds) != 0) return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        const std::string answer = Exchange(proxy, request);
        const char* p = answer.data();
        std::size_t left = answer.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override { dwplatform::netfilter::Reset(); }
    void TearDown() override {
        nfapi::nf_free();
        ProtocolFilters::pf_free();
        dwplatform::netfilter::Reset();
        dwplatform::netfilter::SetDeadlinesForTesting({});
    }

    // Writes the machine model and the hosts file, then starts the layer as
    // the service does: pf_init, nf_init, its rules, the root's subject.
    void Start(nlohmann::json config = {}, bool nameTheRoot = true) {
        if (!config.contains("listen")) config["listen"] = ProxyListenAddress();
        const auto machinePath = root_.Root() / "machine.json";
        nlohmann::json machine = nlohmann::json::object();
        if (std::ifstream in(machinePath); in) machine = nlohmann::json::parse(in, nullptr, false);
        if (!machine.is_object()) machine = nlohmann::json::object();
        machine["netfilterProxy"] = config;
        {
            std::ofstream out(machinePath.string() + ".new");
            out << machine.dump();
        }
        std::filesystem::rename(machinePath.string() + ".new", machinePath);
        root_.WriteFile(L"C:\\Windows\\System32\\drivers\\etc\\hosts",
                        "# test hosts\n127.0.0.2 allowed.test secure.test "
                        "trusted.test\n127.0.0.2\tblocked.test # comment\n");
        ASSERT_NE(ProtocolFilters::pf_init(&sink_, L"C:\\DwFilter"), 0);
        ASSERT_EQ(nfapi::nf_init("dvwebfilter", ProtocolFilters::pf_getNFEventHandler()), 0);
        AddServiceRules();
        if (nameTheRoot) ProtocolFilters::pf_setRootSSLCertSubject(kSubject);
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!dwplatform::netfilter::GetProxyInfo().running && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        info_ = dwplatform::netfilter::GetProxyInfo();
        ASSERT_TRUE(info_.running);
        proxy_ = info_.listen;
    }

    // The service's rules: filter and indicate all TCP, loopback 127.0.0.1 exempt.
    static void AddServiceRules() {
        nfapi::NF_RULE r{};
        r.protocol = 6;
        r.direction = nfapi::NF_D_BOTH;
        r.filteringFlag = nfapi::NF_FILTER | nfapi::NF_INDICATE_CONNECT_REQUESTS;
        nfapi::nf_addRule(&r, 1);
        for (bool remote : {true, false}) {
            nfapi::NF_RULE l{};
            l.direction = nfapi::NF_D_BOTH;
            l.ip_family = 2;
            std::uint8_t* address = remote ? l.remoteIpAddress : l.localIpAddress;
            address[0] = 127;
            address[3] = 1;
            l.filteringFlag = nfapi::NF_ALLOW;
            nfapi::nf_addRule(&l, 1);
        }
    }

    // The proxy's open client connections once they have gone (bounded).
    static std::size_t WaitForNoClients() {
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             dwplatform::netfilter::GetProxyInfo().openConnections > 0 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        return dwplatform::netfilter::GetProxyInfo().openConnections;
    }

    std::string Get(std::uint16_t port, const std::string& path = "/page",
                    const std::string& host = "allowed.test") {
        std::string authority = host + ":" + std::to_string(port);
        return Exchange(proxy_, "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
                                    "\r\nProxy-Connection: keep-alive\r\nConnection: close\r\n\r\n");
    }

    dwplatform::testing::ScopedPlatformRoot root_;
    Sink sink_;
    dwplatform::netfilter::ProxyInfo info_;
    std::string proxy_;
};

std::string AddressOf(const std::uint8_t* sa) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, sa + 4, text, sizeof text);
    std::uint16_t port;
    std::memcpy(&port, sa + 2, 2);
    return std::string(text) + ":" + std::to_string(ntohs(port));
}

TEST_F(ProxyTest, DescribesAttributesAndFiltersAPlainRequest) {
    RawServer server([](const std::string&) { return Ok("hello"); });
    Start();
    std::string response = Get(server.port(), "/page?x=1");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_EQ(Body(response), "hello");

    // The server sees origin form, from 127.0.0.2, with the filtered request's encodings.
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string request = server.Requests()[0];
    EXPECT_EQ(request.rfind("GET /page?x=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Accept-Encoding: gzip, deflate\r\n"), std::string::npos);
    EXPECT_EQ(request.find("Proxy-Connection"), std::string::npos);
    ASSERT_EQ(server.Peers().size(), 1u);
    EXPECT_EQ(server.Peers()[0].rfind("127.0.0.2:", 0), 0u);

    ASSERT_TRUE(sink_.ClosedOncePerAnnouncedId());
    auto requests = sink_.Events("connectRequest");
    ASSERT_EQ(requests.size(), 1u);
    const auto& info = requests[0].info;
    // Packed fields are copied out, never bound.
    const std::uint32_t pid = info.processId;
    const std::uint8_t direction = info.direction;
    const std::uint16_t family = info.ip_family;
    // The client is this process, which runs the proxy: the service's own process is
    // never described as the product's own program (pid 0, which the engine blocks).
    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(direction, nfapi::NF_D_OUT);
    EXPECT_EQ(family, 2);
    // Described before the connect: the source address it will use, its port not yet known;
    // tcpClosed carries the source the server saw.
    EXPECT_EQ(AddressOf(info.localAddress), "127.0.0.2:0");
    EXPECT_EQ(AddressOf(info.remoteAddress), "127.0.0.2:" + std::to_string(server.port()));
    ASSERT_EQ(sink_.Events("connected").size(), 1u);
    EXPECT_EQ(sink_.Events("connected")[0].id, requests[0].id);
    ASSERT_EQ(sink_.Events("closed").size(), 1u);
    EXPECT_EQ(AddressOf(sink_.Events("closed")[0].info.localAddress), server.Peers()[0]);

    // Header parts, then whole objects: the request with its absolute line, the response with its body.
    auto parts = sink_.Events("part");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].type, ProtocolFilters::OT_HTTP_REQUEST);
    EXPECT_EQ(parts[0].streams[0],
              "GET http://allowed.test:" + std::to_string(server.port()) + "/page?x=1 HTTP/1.1");
    EXPECT_EQ(parts[1].type, ProtocolFilters::OT_HTTP_RESPONSE);
    EXPECT_EQ(parts[1].streams[0], "HTTP/1.1 200 OK");
    auto data = sink_.Events("data");
    ASSERT_EQ(data.size(), 2u);
    ASSERT_EQ(data[1].streams.size(), 3u);
    EXPECT_EQ(data[1].streams[2], "hello");
    EXPECT_NE(data[1].streams[1].find("Content-Length: 5\r\n"), std::string::npos);
    // Objects posted to the proxy's connections are not recorded.
    EXPECT_TRUE(dwplatform::netfilter::Snapshot().posted.empty());
}

TEST_F(ProxyTest, AttributesAConnectionToTheProcessThatOpenedIt) {
    RawServer server([](const std::string&) { return Ok("child"); });
    Start();
    const std::string request = "GET http://allowed.test:" + std::to_string(server.port()) +
                                "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    pid_t child = ::fork();
    if (child == 0) {
        int fd = Connect(proxy_);
        bool ok = fd >= 0 && SendAll(fd, request) && ReadAll(fd).find("child") != std::string::npos;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto requests = sink_.Events("connectRequest");
    ASSERT_EQ(requests.size(), 1u);
    const std::uint32_t pid = requests[0].info.processId;
    EXPECT_EQ(pid, static_cast<std::uint32_t>(child));
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

TEST_F(ProxyTest, RulesAndVerdictsDecideEachConnection) {
    RawServer server([](const std::string&) { return Ok("served"); });
    RawServer local([](const std::string&) { return Ok("local"); }, "127.0.0.1");
    Start();
    std::uint16_t closedPort;
    {
        RawServer gone([](const std::string&) { return std::string(); });
        closedPort = gone.port();
    }
    struct Case {
        const char* name;
        std::uint32_t verdict;
        std::string host;
        std::uint16_t port;
        const char* status;
        int announced;   // tcpConnectRequest raised
        int inspected;   // header parts raised
        int serverHits;  // requests the server on 127.0.0.2 saw
    };
    const std::vector<Case> cases = {
        {"block", nfapi::NF_BLOCK, "blocked.test", server.port(), "HTTP/1.1 403", 1, 0, 0},
        {"allow", nfapi::NF_ALLOW, "allowed.test", server.port(), "HTTP/1.1 200", 1, 0, 1},
        {"filter", nfapi::NF_FILTER, "allowed.test", server.port(), "HTTP/1.1 200", 1, 2, 1},
        // Not in the hosts file: the system resolver names it.
        {"exempt loopback", nfapi::NF_FILTER, "localhost", local.port(), "HTTP/1.1 200", 0, 0, 0},
        // The connect is made once the request is to go out: its header part was seen.
        {"failed connect", nfapi::NF_FILTER, "allowed.test", closedPort, "HTTP/1.1 502", 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t eventsBefore = sink_.Events().size();
        std::size_t hitsBefore = server.Requests().size();
        sink_.verdict = [&](const nfapi::NF_TCP_CONN_INFO&) { return c.verdict; };
        std::string response = Get(c.port, "/", c.host);
        EXPECT_EQ(response.rfind(c.status, 0), 0u) << response;
        ASSERT_TRUE(sink_.ClosedOncePerAnnouncedId());
        auto events = sink_.Events();
        int announced = 0, inspected = 0, closed = 0;
        for (std::size_t i = eventsBefore; i < events.size(); ++i) {
            announced += events[i].kind == "connectRequest";
            inspected += events[i].kind == "part";
            closed += events[i].kind == "closed";
        }
        EXPECT_EQ(announced, c.announced);
        EXPECT_EQ(closed, c.announced);
        EXPECT_EQ(inspected, c.inspected);
        EXPECT_EQ(static_cast<int>(server.Requests().size() - hitsBefore), c.serverHits);
    }
    // The allowed one still went out in origin form.
    EXPECT_EQ(server.Requests()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(local.Requests().size(), 1u);
}

// What the sink of the proxy's own lines received.
std::mutex g_logMutex;
std::vector<std::pair<bool, std::string>> g_logLines;
void KeepLogLine(bool problem, const std::string& line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logLines.emplace_back(problem, line);
}

// The proxy's problems reach the service's log through the sink, not only stderr.
TEST_F(ProxyTest, ItsOwnLinesReachTheLogSink) {
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logLines.clear();
    }
    dwplatform::netfilter::SetProxyLogSink(&KeepLogLine);
    RawServer server([](const std::string&) { return Ok("served"); });
    Start();
    // A name the hosts file gives no address: not resolved, and no resolver asked.
    root_.WriteFile(L"C:\\Windows\\System32\\drivers\\etc\\hosts",
                    "127.0.0.2 allowed.test\nno-address gone.test\n");
    sink_.verdict = [](const nfapi::NF_TCP_CONN_INFO&) { return nfapi::NF_FILTER; };
    const std::string response = Get(server.port(), "/", "gone.test");
    EXPECT_EQ(response.rfind("HTTP/1.1 502", 0), 0u) << response;
    // Problems a client causes at will are bounded: the first few of a minute.
    const std::string authority = "allowed.test:" + std::to_string(server.port());
    for (int i = 0; i < 30; ++i) {
        const int fd = Connect(proxy_);
        ASSERT_TRUE(SendAll(fd, "CONNECT " + authority + " HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(ReadResponse(fd, true).rfind("HTTP/1.1 200", 0), 0u);
        ASSERT_TRUE(SendAll(fd, std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9)));  // no ClientHello
        EXPECT_EQ(ReadAll(fd), "");
        ::close(fd);
    }
    dwplatform::netfilter::SetProxyLogSink(nullptr);
    std::lock_guard<std::mutex> lock(g_logMutex);
    const auto has = [](bool problem, const std::string& line) {
        return std::find(g_logLines.begin(), g_logLines.end(), std::make_pair(problem, line)) != g_logLines.end();
    };
    EXPECT_TRUE(has(false, "listening on " + proxy_));
    EXPECT_TRUE(has(true, "cannot resolve gone.test"));
    const auto problems = std::count_if(g_logLines.begin(), g_logLines.end(), [](const auto& l) { return l.first; });
    const auto hellos = std::count_if(g_logLines.begin(), g_logLines.end(), [](const auto& l) {
        return l.second.rfind("malformed TLS ClientHello", 0) == 0;
    });
    EXPECT_GE(hellos, 1);
    EXPECT_LE(problems, 10);
}

// A name server of the test's own on loopback: it answers A queries for
// `name` with 127.0.0.2 (others with no address), or, silent, never answers.
class TestDns {
public:
    TestDns(std::string name, bool silent) : name_(std::move(name)), silent_(silent) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TestDns() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    int queries() const { return queries_; }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 17) continue;
            ++queries_;
            if (silent_) continue;
            // The question: labels from byte 12, then its type and class.
            std::size_t end = 12;
            std::string asked;
            while (end < static_cast<std::size_t>(n) && q[end] != 0) {
                if (end + 1 + q[end] > static_cast<std::size_t>(n)) break;
                if (!asked.empty()) asked += '.';
                asked.append(reinterpret_cast<char*>(q) + end + 1, q[end]);
                end += q[end] + 1u;
            }
            end += 5;
            if (end > static_cast<std::size_t>(n)) continue;
            const bool typeA = q[end - 4] == 0 && q[end - 3] == 1;
            const bool answer = typeA && asked == name_;
            std::string r(reinterpret_cast<char*>(q), end);
            r[2] = char(0x81), r[3] = char(0x80);  // a response, recursion available, no error
            r[6] = 0, r[7] = answer ? 1 : 0;        // answers
            r[8] = r[9] = r[10] = r[11] = 0;        // no authority or additional records
            if (answer) r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x02", 16);
            ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }
    std::string name_;
    bool silent_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// Names past the hosts file go to the name servers the machine model names,
// asynchronously: lookups that never end hold no decision, another request is
// decided meanwhile, an account's lookups at once are bounded, and each ends
// at its deadline.
TEST_F(ProxyTest, LooksNamesUpOffTheDecisionPoolWithADeadline) {
    RawServer server([](const std::string&) { return Ok("served"); });
    TestDns answering("dns-only.test", false);
    Start({{"nameServers", {answering.server()}}});
    EXPECT_EQ(Body(Get(server.port(), "/", "dns-only.test")), "served");
    EXPECT_GE(answering.queries(), 1);
    EXPECT_EQ(Get(server.port(), "/", "absent.test").rfind("HTTP/1.1 502", 0), 0u);
    nfapi::nf_free();
    ProtocolFilters::pf_free();

    TestDns silent("", true);
    dwplatform::netfilter::ProxyDeadlines deadlines;
    deadlines.lookupMs = 4000;
    dwplatform::netfilter::SetDeadlinesForTesting(deadlines);
    Start({{"nameServers", {silent.server()}}});
    const std::size_t share = 16;  // an account's lookups at once
    std::vector<std::thread> hanging;
    std::vector<std::string> answers(share);
    for (std::size_t i = 0; i < share; ++i)
        hanging.emplace_back([&, i] { answers[i] = Get(server.port(), "/", "hang" + std::to_string(i) + ".test"); });
    // Each lookup asks for an IPv4 and an IPv6 address at once.
    const int asked = 2 * static_cast<int>(share);
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         silent.queries() < asked && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(silent.queries(), asked);
    // Every lookup is under way, and none holds a decision.
    EXPECT_EQ(dwplatform::netfilter::GetProxyInfo().exchangesDeciding, 0u);
    // A name of the hosts file is decided meanwhile; one more lookup of the same
    // account is refused.
    EXPECT_EQ(Body(Get(server.port(), "/", "allowed.test")), "served");
    EXPECT_EQ(Get(server.port(), "/", "one-more.test").rfind("HTTP/1.1 503", 0), 0u);
    for (auto& t : hanging) t.join();
    for (const auto& a : answers) EXPECT_EQ(a.rfind("HTTP/1.1 502", 0), 0u) << a;
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

// At rest nothing of the proxy runs (its name lookups' thread included): a
// thread that polls without waiting would show as a second of CPU a second.
TEST_F(ProxyTest, TakesNoCpuAtRest) {
    Start();
    const auto cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
    };
    const double before = cpu();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu() - before, 300.0);
}

TEST_F(ProxyTest, FramesBodiesAndDecodesThemForTheFilters) {
    const std::string page = "<html><title>t</title>forbidden words</html>";
    RawServer server([&](const std::string& request) -> std::string {
        if (request.find(" /chunked ") != std::string::npos)
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n "
                   "world\r\n0\r\n\r\n";
        if (request.find(" /gzip ") != std::string::npos) return Ok(Gzip(page), "Content-Encoding: gzip\r\n");
        if (request.find(" /untilclose ") != std::string::npos) return "HTTP/1.1 200 OK\r\n\r\nto the end";
        if (request.find(" /conflict ") != std::string::npos)
            return "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
                   "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
        return Ok("x");
    });
    server.closeAfterAnswer = true;
    Start();
    // Chunked: de-chunked for the filter, re-framed by length for the client.
    std::string chunked = Get(server.port(), "/chunked");
    EXPECT_EQ(Body(chunked), "hello world");
    EXPECT_NE(chunked.find("Content-Length: 11\r\n"), std::string::npos) << chunked;
    EXPECT_EQ(chunked.find("Transfer-Encoding"), std::string::npos);
    // Gzip: decoded before the whole object is handed over; Content-Encoding dropped.
    std::string gz = Get(server.port(), "/gzip");
    EXPECT_EQ(Body(gz), page);
    EXPECT_EQ(gz.find("Content-Encoding"), std::string::npos);
    auto data = sink_.Events("data");
    bool sawDecoded = false;
    for (const auto& e : data)
        if (e.type == ProtocolFilters::OT_HTTP_RESPONSE && e.streams.size() == 3 && e.streams[2] == page)
            sawDecoded = e.streams[1].find("Content-Encoding") == std::string::npos;
    EXPECT_TRUE(sawDecoded);
    // Contradictory framing: refused both ways.
    EXPECT_EQ(Get(server.port(), "/conflict").rfind("HTTP/1.1 502", 0), 0u);
    std::size_t seen = server.Requests().size();
    std::string authority = "allowed.test:" + std::to_string(server.port());
    std::string bad = Exchange(
        proxy_, "POST http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                    "\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
    EXPECT_EQ(server.Requests().size(), seen);
    // A response ended by the server's close, passed on as it comes: the client's
    // connection ends with it, as that is how the client sees the body's end.
    dwplatform::netfilter::ProxyDeadlines longKeepAlive;
    longKeepAlive.keepAliveMs = 600000;
    nfapi::nf_free();
    dwplatform::netfilter::SetDeadlinesForTesting(longKeepAlive);
    Start();
    sink_.part = [](nfapi::ENDPOINT_ID, PFObject* o) {
        return o->getType() == ProtocolFilters::OT_HTTP_RESPONSE ? ProtocolFilters::DPCR_BYPASS
                                                                 : ProtocolFilters::DPCR_FILTER;
    };
    int fd = Connect(proxy_);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(SendAll(fd, "GET http://" + authority + "/untilclose HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    std::string untilClose;
    char tmp[4096];
    ssize_t n;
    while ((n = ::recv(fd, tmp, sizeof tmp, 0)) > 0) untilClose.append(tmp, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the connection did not end";
    EXPECT_EQ(Body(untilClose), "to the end");
    ::close(fd);
    sink_.part = nullptr;
    // A head block over 64 KiB.
    std::string huge = "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n";
    while (huge.size() < 70 * 1024) huge += "X-Fill: " + std::string(200, 'f') + "\r\n";
    EXPECT_EQ(Exchange(proxy_, huge + "\r\n").rfind("HTTP/1.1 431", 0), 0u);
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

TEST_F(ProxyTest, KeepsAliveAcrossBodylessAnswersAndPostsBodies) {
    RawServer server([](const std::string& request) -> std::string {
        if (request.rfind("HEAD ", 0) == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
        if (request.find(" /nothing ") != std::string::npos) return "HTTP/1.1 204 No Content\r\n\r\n";
        if (request.find(" /same ") != std::string::npos)
            return "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n";
        std::size_t end = request.find("\r\n\r\n");
        return Ok("got:" + request.substr(end + 4));
    });
    Start();
    int fd = Connect(proxy_);
    ASSERT_GE(fd, 0);
    std::string authority = "allowed.test:" + std::to_string(server.port());
    auto send = [&](const std::string& method, const std::string& path, const std::string& extra) {
        return SendAll(fd, method + " http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
                               "\r\n" + extra + "\r\n");
    };
    ASSERT_TRUE(send("HEAD", "/", ""));
    std::string head = ReadResponse(fd, true);
    EXPECT_NE(head.find("Content-Length: 50"), std::string::npos) << head;
    ASSERT_TRUE(send("GET", "/nothing", ""));
    EXPECT_EQ(ReadResponse(fd, true).rfind("HTTP/1.1 204", 0), 0u);
    ASSERT_TRUE(send("GET", "/same", ""));
    EXPECT_EQ(ReadResponse(fd, true).rfind("HTTP/1.1 304", 0), 0u);
    // A chunked upload with Expect: the proxy says continue, reads it whole, sends it by length.
    ASSERT_TRUE(send("POST", "/up", "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n"));
    EXPECT_EQ(ReadResponse(fd, true), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(SendAll(fd, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    std::string posted = ReadResponse(fd);
    EXPECT_EQ(Body(posted), "got:abcde") << posted;
    ::close(fd);
    // All of it over one server connection, announced once.
    EXPECT_EQ(server.Connections(), 1);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[3].find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(requests[3].find("Expect"), std::string::npos);
    EXPECT_EQ(sink_.Events("connectRequest").size(), 1u);
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

TEST_F(ProxyTest, PartAnswersAndPostedObjectsSteerTheTraffic) {
    const std::string zipped = Gzip("<html>page</html>");
    RawServer server([&](const std::string& request) -> std::string {
        if (request.find(" /big ") != std::string::npos) return Ok(std::string(16 * 1024 * 1024 + 10, 'b'));
        return Ok(zipped, "Content-Encoding: gzip\r\n");
    });
    Start();
    const std::string port = std::to_string(server.port());

    // 3 on the response header: the body passes untouched and is not handed over.
    sink_.part = [](nfapi::ENDPOINT_ID, PFObject* o) {
        return o->getType() == ProtocolFilters::OT_HTTP_RESPONSE ? ProtocolFilters::DPCR_BYPASS
                                                                 : ProtocolFilters::DPCR_FILTER;
    };
    std::string raw = Get(server.port(), "/raw");
    EXPECT_EQ(Body(raw), zipped);
    EXPECT_NE(raw.find("Content-Encoding: gzip"), std::string::npos);
    for (const auto& e : sink_.Events("data")) EXPECT_NE(e.type, ProtocolFilters::OT_HTTP_RESPONSE);

    // 4 on the response header, with a block page posted.
    sink_.part = [](nfapi::ENDPOINT_ID id, PFObject* o) {
        if (o->getType() != ProtocolFilters::OT_HTTP_RESPONSE) return ProtocolFilters::DPCR_FILTER;
        PostBlockPage(id, "<html>blocked type</html>");
        return ProtocolFilters::DPCR_BLOCK_POSTED;
    };
    std::string blockedType = Get(server.port(), "/file");
    EXPECT_EQ(blockedType.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << blockedType;
    EXPECT_EQ(Body(blockedType), "<html>blocked type</html>");

    // A request answered by the filter: the server never sees it.
    sink_.part = nullptr;
    std::size_t seen = server.Requests().size();
    sink_.data = [](nfapi::ENDPOINT_ID id, PFObject* o) {
        if (o->getType() == ProtocolFilters::OT_HTTP_REQUEST)
            PostBlockPage(id, "<html>blocked address</html>");
        else
            ProtocolFilters::pf_postObject(id, o);
    };
    std::string blocked = Get(server.port(), "/blocked", "blocked.test");
    EXPECT_EQ(Body(blocked), "<html>blocked address</html>");
    EXPECT_EQ(server.Requests().size(), seen);

    // A request changed by the filter goes out with its new header and length.
    sink_.data = [](nfapi::ENDPOINT_ID id, PFObject* o) {
        if (o->getType() == ProtocolFilters::OT_HTTP_REQUEST) {
            ProtocolFilters::PFHeader h;
            ProtocolFilters::pf_readHeader(o->getStream(1), &h);
            h.addField("X-Added", "1", true);
            ProtocolFilters::pf_writeHeader(o->getStream(1), &h);
            o->getStream(1)->seek(0, 2);
            o->getStream(1)->write("\r\n", 2);
            o->getStream(2)->reset();
            o->getStream(2)->write("longer body", 11);
        }
        ProtocolFilters::pf_postObject(id, o);
        // What was posted is what goes out, whatever the object holds afterwards.
        o->getStream(2)->reset();
        o->getStream(2)->write("changed after posting", 21);
    };
    std::string authority = "allowed.test:" + port;
    Exchange(proxy_, "POST http://" + authority + "/form HTTP/1.1\r\nHost: " + authority +
                         "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab");
    std::string changed = server.Requests().back();
    EXPECT_EQ(changed.rfind("POST /form HTTP/1.1\r\nX-Added: 1\r\n", 0), 0u) << changed;
    EXPECT_NE(changed.find("Content-Length: 11\r\n"), std::string::npos);
    EXPECT_EQ(Body(changed), "longer body");

    // A body over the cap is judged on its first part and, passed unchanged,
    // goes on whole, byte for byte.
    sink_.data = nullptr;
    std::size_t dataBefore = sink_.Events("data").size();
    std::string big = Get(server.port(), "/big");
    EXPECT_EQ(Body(big).size(), 16u * 1024 * 1024 + 10);
    EXPECT_EQ(Body(big).find_first_not_of('b'), std::string::npos);
    const auto dataAfter = sink_.Events("data");
    ASSERT_EQ(dataAfter.size() - dataBefore, 2u);  // the request and the response's first part
    EXPECT_EQ(dataAfter.back().streams[2].size(), dwplatform::netfilter::kMaxScannedBody);
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

TEST_F(ProxyTest, LimitsExchangesBeingDecidedAndClosesEverythingAtFree) {
    RawServer server([](const std::string&) { return Ok("x"); });
    // Of three slots one account takes two at most: one is kept for others.
    Start({{"maxConnections", 3}});
    // The first connection (a tunnel) is allowed; the next two are held in the handler.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool release = false;
    sink_.verdict = [&](const nfapi::NF_TCP_CONN_INFO&) {
        std::unique_lock<std::mutex> lock(mutex);
        if (++calls == 1) return nfapi::NF_ALLOW;
        if (calls <= 3) changed.wait_for(lock, 60s, [&] { return release; });
        return nfapi::NF_FILTER;
    };
    const std::string authority = "allowed.test:" + std::to_string(server.port());
    const std::string request =
        "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    // An open tunnel and an unfinished head hold no slot.
    int tunnel = Connect(proxy_);
    ASSERT_TRUE(SendAll(tunnel, "CONNECT " + authority + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadResponse(tunnel, true).rfind("HTTP/1.1 200", 0), 0u);
    int slow = Connect(proxy_);
    ASSERT_TRUE(SendAll(slow, "GET http://" + authority + "/ HTTP/1.1\r\n"));
    // Two requests in the handler's hands take both.
    std::vector<std::string> held(2);
    std::vector<std::thread> clients;
    for (auto& answer : held) clients.emplace_back([&] { answer = Exchange(proxy_, request); });
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (dwplatform::netfilter::GetProxyInfo().exchangesDeciding < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dwplatform::netfilter::GetProxyInfo().exchangesDeciding, 2u);
    EXPECT_EQ(dwplatform::netfilter::GetProxyInfo().openConnections, 4u);
    // The account holding its share is refused; another account is still served.
    EXPECT_EQ(Exchange(proxy_, request).rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_EQ(Body(ExchangeAs(kNobody, proxy_, request)), "x");
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (auto& c : clients) c.join();
    for (const auto& answer : held) EXPECT_EQ(Body(answer), "x") << answer;

    const std::string stateFile = dwplatform::netfilter::ProxyStateFile();
    EXPECT_TRUE(std::filesystem::exists(stateFile));
    nfapi::nf_free();
    EXPECT_FALSE(dwplatform::netfilter::GetProxyInfo().running);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    // Both clients see their connection end; the tunnel's id was closed once.
    EXPECT_EQ(ReadAll(tunnel), "");
    EXPECT_EQ(ReadAll(slow), "");
    ::close(tunnel);
    ::close(slow);
    EXPECT_EQ(sink_.Events("connectRequest").size(), 4u);
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

// The data of a chunked body.
std::string Dechunk(const std::string& body) {
    dwplatform::netfilter::ChunkDecoder decoder;
    std::string out;
    std::size_t consumed = 0;
    decoder.Feed(body, consumed, &out);
    return decoder.done() ? out : "<cut: " + std::to_string(out.size()) + " bytes>";
}

// What a command-line compressor makes of `data` (independent of the proxy's decoders).
std::string Coded(const std::string& command, const std::string& data) {
    char path[] = "/tmp/nf-proxy-coded-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    std::string out;
    if (FILE* p = popen(("cat " + std::string(path) + " | " + command).c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        EXPECT_EQ(pclose(p), 0) << command;
    }
    ::unlink(path);
    return out;
}

// Every coding a browser decodes is decoded for the filters, damaged or cut
// streams up to the damage, and what the client gets is what was scanned; a
// body past the cap is judged on its first part.
TEST_F(ProxyTest, DecodesEveryCodingAsABrowserWithinTheCap) {
    std::string page = "<html><title>t</title>";
    for (int i = 0; page.size() < 200000; ++i) page += "<p>" + std::to_string(i * 7919 % 100003) + "</p>";
    const std::string blocked = "<html><title>t</title>forbidden words" + page.substr(22);
    const std::string bomb = Gzip(std::string(40 * 1024 * 1024, 'a'));
    std::string chunkedBody;
    std::string chunkedData;
    for (int i = 0; i < 17; ++i) {
        const std::string chunk(1024 * 1024, static_cast<char>('a' + i));
        chunkedBody += "100000\r\n" + chunk + "\r\n";
        chunkedData += chunk;
    }
    chunkedBody += "0\r\n\r\n";
    const auto cut = [](std::string s, std::size_t n) { return s.substr(0, s.size() - n); };
    const auto flip = [](std::string s, std::size_t fromEnd) {
        s[s.size() - fromEnd] ^= 0x55;
        return s;
    };
    struct Case {
        const char* path;
        const char* coding;
        std::function<std::string(const std::string&)> code;
    };
    const std::vector<Case> cases = {
        {"/gzip", "gzip", [](const std::string& p) { return Coded("gzip -c", p); }},
        {"/crc", "gzip", [&](const std::string& p) { return flip(Coded("gzip -c", p), 8); }},
        {"/trailer", "gzip", [&](const std::string& p) { return cut(Coded("gzip -c", p), 8); }},
        {"/cut", "gzip", [&](const std::string& p) { return cut(Coded("gzip -c", p), 4000); }},
        {"/twice", "gzip, gzip", [](const std::string& p) { return Coded("gzip -c | gzip -c", p); }},
        {"/comma", "gzip,", [](const std::string& p) { return Coded("gzip -c", p); }},
        {"/br", "br", [](const std::string& p) { return Coded("brotli -c", p); }},
        {"/zstd", "zstd", [](const std::string& p) { return Coded("zstd -q -c", p); }},
        {"/mixed", "gzip, br", [](const std::string& p) { return Coded("gzip -c | brotli -c", p); }},
    };
    std::map<std::string, std::pair<std::string, std::string>> bodies;  // path -> coded clean, coded blocked
    for (const auto& c : cases) bodies[c.path] = {c.code(page), c.code(blocked)};
    RawServer server([&](const std::string& request) -> std::string {
        if (request.find(" /bomb ") != std::string::npos) return Ok(bomb, "Content-Encoding: gzip\r\n");
        if (request.find(" /chunked ") != std::string::npos)
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody;
        if (request.find(" /five ") != std::string::npos)
            return Ok(Gzip(page), "Content-Encoding: gzip, gzip, gzip, gzip, gzip\r\n");
        for (const auto& c : cases) {
            const std::string target = " " + std::string(c.path);
            if (request.find(target + " ") != std::string::npos)
                return Ok(bodies.at(c.path).first, "Content-Encoding: " + std::string(c.coding) + "\r\n");
            if (request.find(target + "/blocked ") != std::string::npos)
                return Ok(bodies.at(c.path).second, "Content-Encoding: " + std::string(c.coding) + "\r\n");
        }
        return Ok("x");
    });
    Start();
    // The filter blocks a page that holds the phrase, as the engine would.
    sink_.data = [](nfapi::ENDPOINT_ID id, PFObject* o) {
        if (o->getType() == ProtocolFilters::OT_HTTP_RESPONSE &&
            dwplatform::netfilter::ReadStream(o->getStream(2)).find("forbidden") != std::string::npos)
            PostBlockPage(id, "<html>blocked page</html>");
        else
            ProtocolFilters::pf_postObject(id, o);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string shown = Get(server.port(), c.path);
        EXPECT_EQ(shown.rfind("HTTP/1.1 200", 0), 0u) << HeadOf(shown);
        EXPECT_EQ(shown.find("Content-Encoding"), std::string::npos) << HeadOf(shown);
        const std::string body = Body(shown);
        if (std::string(c.path) == "/cut")
            EXPECT_TRUE(!body.empty() && body.size() < page.size() && page.compare(0, body.size(), body) == 0);
        else
            EXPECT_TRUE(body == page);
        EXPECT_EQ(Body(Get(server.port(), std::string(c.path) + "/blocked")), "<html>blocked page</html>");
    }
    // More codings than are decoded: refused, never passed on unscanned.
    EXPECT_EQ(Get(server.port(), "/five").rfind("HTTP/1.1 502", 0), 0u);
    // A body that would decode past the cap is judged on the first part of what
    // it decodes to; passed, it goes on as it came.
    std::size_t before = sink_.Events("data").size();
    std::string zipped = Get(server.port(), "/bomb");
    EXPECT_NE(zipped.find("Content-Encoding: gzip\r\n"), std::string::npos) << HeadOf(zipped);
    EXPECT_TRUE(Body(zipped) == bomb);
    auto after = sink_.Events("data");
    ASSERT_EQ(after.size() - before, 2u);
    EXPECT_EQ(after.back().streams[2], std::string(dwplatform::netfilter::kMaxScannedBody, 'a'));
    // A chunked body over the cap, passed on with what was gathered of it, byte for byte.
    std::string big = Get(server.port(), "/chunked");
    EXPECT_NE(big.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << HeadOf(big);
    EXPECT_TRUE(Dechunk(Body(big)) == chunkedData);
    // ... and blocked when its first part holds the phrase.
    chunkedBody.replace(chunkedBody.find("\r\n") + 2 + 1000, 9, "forbidden");
    EXPECT_EQ(Body(Get(server.port(), "/chunked")), "<html>blocked page</html>");
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

TEST_F(ProxyTest, SwitchesProtocolsOnlyToARequestedWebsocket) {
    const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    RawServer server([&](const std::string& request) -> std::string {
        // This server switches whatever was asked for.
        if (request.find("Upgrade:") != std::string::npos || request.find(" /anyway ") != std::string::npos)
            return switched;
        return Ok("plain");
    });
    Start();
    const std::string authority = "allowed.test:" + std::to_string(server.port());
    // h2c is not asked of the server; its 101 anyway is refused.
    std::string h2c = Exchange(proxy_, "GET http://" + authority + "/anyway HTTP/1.1\r\nHost: " + authority +
                                           "\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                                           "HTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n");
    EXPECT_EQ(h2c.rfind("HTTP/1.1 502", 0), 0u) << h2c;
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].find("Upgrade"), std::string::npos) << server.Requests()[0];
    EXPECT_NE(server.Requests()[0].find("\r\nConnection: HTTP2-Settings\r\n"), std::string::npos);
    // A websocket: switched, then bytes both ways.
    int fd = Connect(proxy_);
    ASSERT_TRUE(SendAll(fd, "GET http://" + authority + "/ws HTTP/1.1\r\nHost: " + authority +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
    EXPECT_EQ(ReadResponse(fd, true), switched);
    ASSERT_TRUE(SendAll(fd, "ping"));
    char echo[4] = {};
    EXPECT_EQ(::recv(fd, echo, sizeof echo, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(echo, 4), "ping");
    ::close(fd);
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

// TIME_WAIT rows of /proc/net/tcp whose remote end is 127.0.0.2:port.
int PortsWaitingTowards(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char remote[32];
    std::snprintf(remote, sizeof remote, "0200007F:%04X", port);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string sl, local, rem, state;
        words >> sl >> local >> rem >> state;
        count += rem == remote && state == "06";
    }
    return count;
}

TEST_F(ProxyTest, ServerConnectionsOnlyForWhatGoesOutAndNoPortHeldAfter) {
    RawServer server([](const std::string&) { return Ok("<html>page</html>"); });
    Start();
    // Blocked by the request: the server is never connected.
    sink_.data = [](nfapi::ENDPOINT_ID id, PFObject* o) {
        if (o->getType() == ProtocolFilters::OT_HTTP_REQUEST)
            PostBlockPage(id, "<html>blocked</html>");
        else
            ProtocolFilters::pf_postObject(id, o);
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Body(Get(server.port(), "/", "blocked.test")), "<html>blocked</html>");
    EXPECT_EQ(server.Connections(), 0);
    // Blocked by the response, and allowed pages whose client leaves first: the proxy
    // gives those server connections up without holding their ports.
    sink_.data = nullptr;
    sink_.part = [](nfapi::ENDPOINT_ID id, PFObject* o) {
        if (o->getType() != ProtocolFilters::OT_HTTP_RESPONSE) return ProtocolFilters::DPCR_FILTER;
        PostBlockPage(id, "<html>blocked type</html>");
        return ProtocolFilters::DPCR_BLOCK_POSTED;
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Body(Get(server.port())), "<html>blocked type</html>");
    sink_.part = nullptr;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Body(Get(server.port())), "<html>page</html>");
    EXPECT_EQ(server.Connections(), 10);
    ASSERT_TRUE(sink_.ClosedOncePerAnnouncedId());
    EXPECT_EQ(PortsWaitingTowards(server.port()), 0);
}

// After a block page the proxy closes at once only when the whole request was
// read and nothing waits; a client still sending its body is read until it
// stops, so that the page is not reset away.
TEST_F(ProxyTest, ClosesAfterABlockPageAtOnceOnlyWhenTheRequestWasRead) {
    dwplatform::netfilter::ProxyDeadlines longLinger;
    longLinger.lingerMs = 120000;
    dwplatform::netfilter::SetDeadlinesForTesting(longLinger);
    RawServer server([](const std::string&) { return Ok("<html>page</html>"); });
    Start();
    dwplatform::netfilter::SetDeadlinesForTesting({});
    sink_.part = [](nfapi::ENDPOINT_ID id, PFObject* o) {
        if (o->getType() != ProtocolFilters::OT_HTTP_REQUEST) return ProtocolFilters::DPCR_FILTER;
        PostBlockPage(id, "<html>blocked</html>");
        return ProtocolFilters::DPCR_BLOCK_POSTED;
    };
    const std::string authority = "blocked.test:" + std::to_string(server.port());
    // Everything to the end; false when the connection was reset.
    auto readToEnd = [](int fd, std::string& out) {
        char tmp[65536];
        for (ssize_t n; (n = ::recv(fd, tmp, sizeof tmp, 0)) != 0;) {
            if (n < 0) return false;
            out.append(tmp, static_cast<std::size_t>(n));
        }
        return true;
    };

    // A GET: the page whole, then the end, and the proxy is done without waiting
    // for the client to close.
    int get = Connect(proxy_);
    ASSERT_TRUE(SendAll(get, "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    std::string page;
    EXPECT_TRUE(readToEnd(get, page));
    EXPECT_EQ(Body(page), "<html>blocked</html>");
    EXPECT_EQ(WaitForNoClients(), 0u);
    ::close(get);

    // A POST blocked on its head while its 8 MiB body is still coming: the body is
    // read and dropped, the page arrives whole and the connection ends without a reset.
    const std::size_t bodySize = 8u << 20;
    int post = Connect(proxy_);
    ASSERT_TRUE(SendAll(post, "POST http://" + authority + "/upload HTTP/1.1\r\nHost: " + authority +
                                  "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n"));
    std::atomic<bool> bodySent{false};
    std::thread sender([&] { bodySent = SendAll(post, std::string(bodySize, 'x')); });
    std::string answer;
    const bool ended = readToEnd(post, answer);
    sender.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(bodySent);
    EXPECT_EQ(Body(answer), "<html>blocked</html>");
    EXPECT_EQ(dwplatform::netfilter::GetProxyInfo().openConnections, 1u);  // still reading what may come
    ::close(post);
    EXPECT_EQ(WaitForNoClients(), 0u);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

TEST_F(ProxyTest, ClientsThatLeaveAreNoticedAtOnce) {
    RawServer server([](const std::string&) { return Ok("served"); });
    Start({{"maxConnections", 4}});
    const std::string authority = "allowed.test:" + std::to_string(server.port());
    // Part of a head, then gone: hundreds of them leave nothing held.
    for (int i = 0; i < 300; ++i) {
        int fd = Connect(proxy_);
        ASSERT_GE(fd, 0);
        SendAll(fd, "GET http://" + authority + "/ HTTP/1.1\r\nHost: ");
        ::close(fd);
    }
    EXPECT_EQ(Body(Get(server.port())), "served");
    EXPECT_EQ(WaitForNoClients(), 0u);

    // A client that hangs up while its request is in the handler's hands: what follows
    // is dropped, no server connection is made, and the id is closed once.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, left = false;
    sink_.verdict = [&](const nfapi::NF_TCP_CONN_INFO&) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return left; });
        lock.unlock();
        std::this_thread::sleep_for(300ms);  // the loop sees the hang-up meanwhile
        return nfapi::NF_FILTER;
    };
    int fd = Connect(proxy_);
    ASSERT_TRUE(SendAll(fd, "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
    }
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(mutex);
        left = true;
    }
    changed.notify_all();
    EXPECT_TRUE(sink_.WaitFor([](const std::vector<Event>& events) {
        return std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "closed"; }) == 2;
    }));
    ASSERT_TRUE(sink_.ClosedOncePerAnnouncedId());
    EXPECT_EQ(sink_.Events("connectRequest").size(), 2u);
    EXPECT_EQ(sink_.Events("part").size(), 2u);  // the first request's two; none of the one that left
    EXPECT_EQ(server.Connections(), 1);          // the first request's only
    EXPECT_EQ(WaitForNoClients(), 0u);
}

TEST_F(ProxyTest, StalledClientsMeetTheirDeadlines) {
    dwplatform::netfilter::ProxyDeadlines short_;
    short_.headMs = 300;
    short_.keepAliveMs = 300;
    short_.clientHelloMs = 300;
    dwplatform::netfilter::SetDeadlinesForTesting(short_);
    RawServer server([](const std::string&) { return Ok("x"); });
    Start();
    dwplatform::netfilter::SetDeadlinesForTesting({});
    const std::string authority = "allowed.test:" + std::to_string(server.port());
    // Part of a head and nothing more.
    int partial = Connect(proxy_);
    ASSERT_TRUE(SendAll(partial, "GET http://" + authority + "/ HTTP/1.1\r\n"));
    // A kept-alive client that asks nothing more.
    int kept = Connect(proxy_);
    ASSERT_TRUE(SendAll(kept, "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    EXPECT_EQ(Body(ReadResponse(kept)), "x");
    // A filtered tunnel whose client never says hello.
    int tunnel = Connect(proxy_);
    ASSERT_TRUE(SendAll(tunnel, "CONNECT " + authority + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadResponse(tunnel, true).rfind("HTTP/1.1 200", 0), 0u);
    // Each is closed by the proxy.
    for (int fd : {partial, kept, tunnel}) {
        EXPECT_EQ(ReadAll(fd), "");
        ::close(fd);
    }
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
    EXPECT_EQ(sink_.Events("connectRequest").size(), 2u);
}

TEST_F(ProxyTest, IdleAndSlowConnectionsHoldNoSlot) {
    // A server that trickles its body, a byte at a time.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t alen = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen);
    std::atomic<bool> headSent{false};
    std::thread trickle([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        char buf[4096];
        ::recv(fd, buf, sizeof buf, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
        headSent = true;  // before the send: the proxy may decide the head before this thread runs again
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (char c = '0'; c <= '9'; ++c) {
            std::this_thread::sleep_for(100ms);
            ::send(fd, &c, 1, MSG_NOSIGNAL);
        }
        ::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
    });
    RawServer server([](const std::string&) { return Ok("served"); });
    Start({{"maxConnections", 1}});
    std::string slow;
    std::thread client([&] { slow = Get(ntohs(a.sin_port)); });
    // Once the response's header part is decided, its body is read on the loop.
    ASSERT_TRUE(sink_.WaitFor([](const std::vector<Event>& events) {
        return std::any_of(events.begin(), events.end(), [](const Event& e) {
            return e.kind == "part" && e.type == ProtocolFilters::OT_HTTP_RESPONSE;
        });
    }));
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         dwplatform::netfilter::GetProxyInfo().exchangesDeciding > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(headSent);
    // The one slot is free while the trickle is read.
    EXPECT_EQ(Body(Get(server.port())), "served");
    client.join();
    trickle.join();
    ::close(listener);
    EXPECT_EQ(Body(slow), "0123456789");

    // Many more kept-alive clients than slots, each answered by the handler (no
    // server connection), stay open and hold nothing that others need.
    sink_.data = [](nfapi::ENDPOINT_ID id, PFObject* o) {
        if (o->getType() != ProtocolFilters::OT_HTTP_REQUEST) return ProtocolFilters::pf_postObject(id, o), void();
        PFObject* answer = dwplatform::netfilter::MakeObject(
            ProtocolFilters::OT_HTTP_RESPONSE, {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n\r\n", "local"});
        ProtocolFilters::pf_postObject(id, answer);
        answer->free();
    };
    constexpr int kClients = 300;
    std::vector<int> idle;
    for (int i = 0; i < kClients; ++i) {
        int fd = Connect(proxy_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "GET http://allowed.test:1/" + std::to_string(i) +
                                    " HTTP/1.1\r\nHost: allowed.test:1\r\n\r\n"));
        ASSERT_EQ(Body(ReadResponse(fd)), "local") << i;
        idle.push_back(fd);
    }
    EXPECT_EQ(dwplatform::netfilter::GetProxyInfo().openConnections, static_cast<std::size_t>(kClients));
    EXPECT_EQ(dwplatform::netfilter::GetProxyInfo().exchangesDeciding, 0u);
    sink_.data = nullptr;
    EXPECT_EQ(Body(Get(server.port())), "served");
    for (int fd : idle) ::close(fd);
}

// A client socket that takes little at a time, so that what it does not read
// stays with the proxy rather than in the kernel's buffers.
int ConnectSmallWindow(const std::string& hostPort, int window = 4096) {
    const std::size_t colon = hostPort.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// An answer still flowing to a slow client is not cut by the exchange's wait:
// bytes it takes are progress as much as bytes read.
TEST_F(ProxyTest, ASlowClientReceivesALargeScannedPageWhole) {
    dwplatform::netfilter::ProxyDeadlines short_;
    // Long enough that a loaded machine's pause in the reader is not a stall.
    short_.exchangeMs = 1500;
    short_.keepAliveMs = 1500;
    dwplatform::netfilter::SetDeadlinesForTesting(short_);
    std::string page(8 << 20, 'p');
    for (std::size_t i = 0; i < page.size(); i += 4096) page[i] = static_cast<char>('a' + (i / 4096) % 26);
    RawServer server([&](const std::string&) { return Ok(page); });
    Start();
    dwplatform::netfilter::SetDeadlinesForTesting({});
    const std::string authority = "allowed.test:" + std::to_string(server.port());
    const int fd = ConnectSmallWindow(proxy_, 64 << 10);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                "\r\nConnection: close\r\n\r\n"));
    // About 2 MB a second: more than two of the exchange's waits in all.
    std::string answer;
    char buffer[32768];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(15ms);
    }
    ::close(fd);
    EXPECT_EQ(Body(answer).size(), page.size());
    EXPECT_TRUE(Body(answer) == page);
}

// The bytes the proxy holds (bodies gathered, answers waiting) stay within the
// memory budget: past an account's share its reads pause, one body at a time
// goes on past it, other accounts keep their share, and clients that take
// nothing of their answers are ended while their account is over its share.
TEST_F(ProxyTest, HoldsWhatItReadsWithinTheMemoryBudget) {
    constexpr std::size_t kBudgetMb = 32;
    const std::string page(12 << 20, 'm');
    RawServer server([&](const std::string&) { return Ok(page); });
    Start({{"maxMemoryMB", kBudgetMb}});
    const std::string authority = "allowed.test:" + std::to_string(server.port());
    const std::string request = "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                "\r\nConnection: close\r\n\r\n";
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        const int fd = ConnectSmallWindow(proxy_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, request));
        stalled.push_back(fd);
    }
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> most{0};
    std::thread sampler([&] {
        while (sampling) {
            most = std::max<std::size_t>(most, dwplatform::netfilter::GetProxyInfo().bytesHeld);
            std::this_thread::sleep_for(5ms);
        }
    });
    // Another account is served meanwhile, within its own share.
    const std::string other = ExchangeAs(kNobody, proxy_, request);
    EXPECT_TRUE(Body(other) == page) << other.substr(0, 200);
    // The stalled clients' account still gets a page to a client that reads.
    const std::string own = Exchange(proxy_, request);
    EXPECT_TRUE(Body(own) == page) << own.substr(0, 200);
    sampling = false;
    sampler.join();
    // Each of the two accounts within the budget's share it had when it read,
    // plus (a share this small) one body past it, counted three times.
    EXPECT_LE(most.load(), (kBudgetMb << 20) + 2 * 3 * dwplatform::netfilter::kMaxScannedBody + (1 << 20));
    EXPECT_GT(most.load(), 0u);
    // Some clients that took nothing were ended while their account was over
    // its share; the others get their pages whole once they read.
    int cut = 0;
    for (int fd : stalled) {
        const std::string body = Body(ReadAll(fd));
        cut += body.size() < page.size();
        if (body.size() == page.size()) {
            EXPECT_TRUE(body == page);
        }
        ::close(fd);
    }
    EXPECT_GE(cut, 1);
    EXPECT_EQ(WaitForNoClients(), 0u);
    EXPECT_EQ(dwplatform::netfilter::GetProxyInfo().bytesHeld, 0u);
}

// A response body that came whole with its head (taken as the buffer it was
// read into, or copied) is counted as a gathered body while the filters
// decide on it, and reaches them and the client byte for byte; nothing stays
// counted once the exchange is over.
TEST_F(ProxyTest, ABodyTakenWithItsHeadStaysCountedWhileItIsDecided) {
    std::string page;
    for (int i = 0; page.size() < 40000; ++i) page += "line " + std::to_string(i) + "\n";
    RawServer server([&](const std::string&) { return Ok(page); });
    Start();
    std::atomic<std::size_t> heldWhileDeciding{0};
    std::atomic<std::size_t> judgedBytes{0};
    sink_.data = [&](nfapi::ENDPOINT_ID id, PFObject* o) {
        if (o->getType() == ProtocolFilters::OT_HTTP_RESPONSE) {
            heldWhileDeciding = dwplatform::netfilter::GetProxyInfo().bytesHeld;
            const std::string body = dwplatform::netfilter::ReadStream(o->getStream(2));
            judgedBytes = body == page ? body.size() : 0;
        }
        ProtocolFilters::pf_postObject(id, o);
    };
    const std::string authority = "allowed.test:" + std::to_string(server.port());
    const std::string answer = Exchange(proxy_, "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                                    "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(Body(answer) == page) << answer.substr(0, 200);
    EXPECT_EQ(judgedBytes.load(), page.size());
    // Counted three times, as every gathered body is.
    EXPECT_GE(heldWhileDeciding.load(), 3 * page.size());
    EXPECT_EQ(WaitForNoClients(), 0u);
    EXPECT_EQ(dwplatform::netfilter::GetProxyInfo().bytesHeld, 0u);
}

// At a stop, a connection whose decision task is still under way (its next
// request held in the handler's connect) is left to that task: its socket
// goes at once, its id is closed once.
TEST_F(ProxyTest, StopsWhileAKeptAliveConnectionsNextRequestIsHeld) {
    RawServer first([](const std::string&) { return Ok("first"); });
    RawServer second([](const std::string&) { return Ok("second"); });
    Start();
    // The test learns that the second connect is held through a relaxed flag
    // only: nothing it does orders the stop after the decision task's steps, as
    // nothing does in the service (a race detector then sees what the stop reads).
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> calls{0};
    std::atomic<bool> holding{false};
    bool release = false;
    sink_.verdict = [&](const nfapi::NF_TCP_CONN_INFO&) {
        if (calls.fetch_add(1, std::memory_order_relaxed) + 1 == 2) {
            holding.store(true, std::memory_order_relaxed);
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, 30s, [&] { return release; });
        }
        return nfapi::NF_FILTER;
    };
    const int fd = Connect(proxy_);
    const std::string a = "allowed.test:" + std::to_string(first.port());
    const std::string b = "allowed.test:" + std::to_string(second.port());
    ASSERT_TRUE(SendAll(fd, "GET http://" + a + "/ HTTP/1.1\r\nHost: " + a + "\r\n\r\n"));
    EXPECT_EQ(Body(ReadResponse(fd)), "first");
    ASSERT_TRUE(SendAll(fd, "GET http://" + b + "/ HTTP/1.1\r\nHost: " + b + "\r\n\r\n"));
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !holding.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(holding.load(std::memory_order_relaxed));
    std::thread stop([] { nfapi::nf_free(); });
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    stop.join();
    EXPECT_EQ(ReadAll(fd), "");
    ::close(fd);
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

// A kept-alive connection's next request is decided on its loop's own thread;
// one whose handler call runs long (here: held for seconds) has its loop handed
// to the loop's stand-in, so every other client, on whichever loop, is served
// meanwhile. The held request is answered once its call returns.
TEST_F(ProxyTest, ADecisionThatRunsLongHoldsNoOtherClient) {
    RawServer server([](const std::string&) { return Ok("page"); });
    Start();
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::atomic<bool> holding{false}, returned{false};
    sink_.part = [&](nfapi::ENDPOINT_ID, PFObject* o) {
        if (o->getType() == ProtocolFilters::OT_HTTP_REQUEST &&
            dwplatform::netfilter::ReadStream(o->getStream(0)).find("/hold") != std::string::npos) {
            holding.store(true);
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, 30s, [&] { return release; });
            returned.store(true);
        }
        return ProtocolFilters::DPCR_FILTER;
    };
    const std::string authority = "allowed.test:" + std::to_string(server.port());
    const auto request = [&](const std::string& path) {
        return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    };
    // Kept-alive clients first, so that some share the held connection's loop
    // (a loop inside a decision takes no new connections).
    std::vector<int> others;
    for (int i = 0; i < 32; ++i) {
        others.push_back(Connect(proxy_));
        ASSERT_TRUE(SendAll(others.back(), request("/other")));
    }
    const int held = Connect(proxy_);
    ASSERT_TRUE(SendAll(held, request("/first")));
    EXPECT_EQ(Body(ReadResponse(held)), "page");
    for (int fd : others) EXPECT_EQ(Body(ReadResponse(fd)), "page");
    // The held request and the others' at once, so that some of theirs are
    // decided in the same round as it, then a second round of theirs after.
    std::vector<std::thread> clients;
    std::atomic<int> served{0};
    std::atomic<bool> go{false};
    for (int fd : others)
        clients.emplace_back([&, fd] {
            while (!go.load()) std::this_thread::yield();
            for (int k = 0; k < 2; ++k)
                if (SendAll(fd, request("/other")) && Body(ReadResponse(fd)) == "page") served.fetch_add(1);
            ::close(fd);
        });
    ASSERT_TRUE(SendAll(held, request("/hold")));
    go.store(true);
    for (auto& c : clients) c.join();
    EXPECT_TRUE(holding.load());
    EXPECT_EQ(served.load(), 64);
    EXPECT_FALSE(returned.load());  // every other client was served while the call was held
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(Body(ReadResponse(held)), "page");
    ::close(held);
}

// A response's header part is a decision too: with the only slot held by
// another exchange, it is refused (503) rather than queued past the limit.
TEST_F(ProxyTest, ResponseDecisionsTakeASlotToo) {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> calls{0};
    bool holding = false, release = false;
    // The first request's answer comes once the second exchange holds the slot.
    RawServer server([&](const std::string& request) {
        if (request.find(" /slow ") != std::string::npos) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, 30s, [&] { return holding; });
        }
        return Ok("page");
    });
    Start({{"maxConnections", 1}});
    sink_.verdict = [&](const nfapi::NF_TCP_CONN_INFO&) {
        if (calls.fetch_add(1) + 1 == 2) {
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait_for(lock, 30s, [&] { return release; });
        }
        return nfapi::NF_FILTER;
    };
    const std::string authority = "allowed.test:" + std::to_string(server.port());
    std::string slow;
    std::thread first([&] { slow = Get(server.port(), "/slow"); });
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         server.Requests().empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    // Another server for the second request, so that its connect is decided (and held).
    RawServer other([](const std::string&) { return Ok("other"); });
    std::string held;
    std::thread second([&] { held = Get(other.port()); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return holding; }));
    }
    first.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    second.join();
    EXPECT_EQ(slow.rfind("HTTP/1.1 503", 0), 0u) << slow;
    EXPECT_EQ(Body(held), "other");
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

// A client the proxy cannot serve for want of descriptors is told so (503),
// never given a verdict meant for another process.
TEST_F(ProxyTest, AClientThatCannotBeServedForWantOfDescriptorsGets503) {
    RawServer server([](const std::string&) { return Ok("x"); });
    Start();
    const std::string authority = "127.0.0.2:" + std::to_string(server.port());  // no name to look up
    const std::string request =
        "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(Body(Exchange(proxy_, request)), "x");
    const int client = Connect(proxy_);
    ASSERT_GE(client, 0);
    // Every descriptor taken but one: the accept's.
    std::vector<int> taken;
    for (int fd; (fd = ::dup(client)) >= 0;) taken.push_back(fd);
    ASSERT_FALSE(taken.empty());
    ::close(taken.back());
    taken.pop_back();
    const bool sent = SendAll(client, request);
    const std::string answer = ReadAll(client);
    for (int fd : taken) ::close(fd);
    ::close(client);
    ASSERT_TRUE(sent);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
}

TEST_F(ProxyTest, TheHostDecidedIsTheHostServed) {
    // The server answers with the head it received.
    RawServer server([](const std::string& request) { return Ok(request.substr(0, request.find("\r\n\r\n") + 4)); });
    Start();
    const std::string port = std::to_string(server.port());
    const std::string own = proxy_.substr(proxy_.rfind(':') + 1);
    // Never through the proxy itself, whatever names it: refused before anything is announced.
    for (const std::string host : {"127.0.0.1", "localhost", "127.0.0.9", "0.0.0.0"}) {
        SCOPED_TRACE(host);
        const std::string target = host + ":" + own;
        EXPECT_EQ(Exchange(proxy_, "CONNECT " + target + " HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 403", 0), 0u);
        EXPECT_EQ(Exchange(proxy_, "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n")
                      .rfind("HTTP/1.1 403", 0),
                  0u);
    }
    EXPECT_TRUE(sink_.Events("connectRequest").empty());

    // Another Host than the request line's: the server is told the request line's
    // authority, and so is the handler.
    const std::string allowed = "allowed.test:" + port, blocked = "blocked.test:" + port;
    std::string served = Exchange(proxy_, "GET http://" + allowed + "/echo HTTP/1.1\r\nHost: " + blocked +
                                              "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(Body(served).find("\r\nHost: " + allowed + "\r\n"), std::string::npos) << served;
    EXPECT_EQ(Body(served).find("blocked.test"), std::string::npos) << served;
    ASSERT_FALSE(sink_.Events("part").empty());
    EXPECT_NE(sink_.Events("part")[0].streams[1].find("Host: " + allowed + "\r\n"), std::string::npos);

    // In a tunnel, a request for another host is refused before the handler sees it.
    const std::size_t parts = sink_.Events("part").size();
    const std::size_t seen = server.Requests().size();
    int tunnel = Connect(proxy_);
    ASSERT_TRUE(SendAll(tunnel, "CONNECT " + allowed + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadResponse(tunnel, true).rfind("HTTP/1.1 200", 0), 0u);
    ASSERT_TRUE(SendAll(tunnel, "GET /echo HTTP/1.1\r\nHost: " + blocked + "\r\n\r\n"));
    EXPECT_EQ(ReadAll(tunnel).rfind("HTTP/1.1 421", 0), 0u);
    ::close(tunnel);
    EXPECT_EQ(sink_.Events("part").size(), parts);

    // A request the handler posts for another server does not go out either.
    sink_.data = [&](nfapi::ENDPOINT_ID id, PFObject* o) {
        if (o->getType() == ProtocolFilters::OT_HTTP_REQUEST) {
            const std::string line = "GET http://" + blocked + "/ HTTP/1.1\r\n";
            o->getStream(0)->reset();
            o->getStream(0)->write(line.data(), static_cast<std::uint32_t>(line.size()));
        }
        ProtocolFilters::pf_postObject(id, o);
    };
    EXPECT_EQ(Get(server.port(), "/echo").rfind("HTTP/1.1 502", 0), 0u);
    EXPECT_EQ(server.Requests().size(), seen);
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

// dwctl proxy reads the state file the proxy keeps under the root.
std::pair<int, std::string> RunDwctlProxy() {
    std::FILE* p = ::popen((std::string(DW_DWCTL) + " proxy 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(ProxyTest, DwctlNamesTheRunningProxy) {
    EXPECT_EQ(RunDwctlProxy().first, 1);
    Start();
    auto [code, out] = RunDwctlProxy();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "listen " + info_.listen + "\nroot-ca " + info_.rootCa + "\n");
    EXPECT_EQ(info_.listen.rfind("127.0.0.1:", 0), 0u);
    EXPECT_TRUE(std::filesystem::path(info_.rootCa).is_absolute());
    nfapi::nf_free();
    EXPECT_EQ(RunDwctlProxy().first, 1);
    // A state file left behind by a process that has ended does not count.
    std::ofstream(dwplatform::netfilter::ProxyStateFile())
        << R"({"listen":"127.0.0.1:1","rootCa":"/x.pem","pid":999999999})";
    EXPECT_EQ(RunDwctlProxy().first, 1);
}

TEST_F(ProxyTest, RootTakesTheDefaultSubjectWhenNoneArrives) {
    Start({}, false);
    std::FILE* f = std::fopen(info_.rootCa.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    X509* root = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(root, nullptr);
    char cn[128] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(root), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "DravikWEB");
    X509_free(root);
}

TEST_F(ProxyTest, RefusesAListenAddressOffLoopback) {
    nlohmann::json machine = {{"netfilterProxy", {{"listen", "0.0.0.0:3128"}}}};
    std::ofstream(root_.Root() / "machine.json") << machine.dump();
    ASSERT_NE(ProtocolFilters::pf_init(&sink_, L"C:\\DwFilter"), 0);
    EXPECT_NE(nfapi::nf_init("dvwebfilter", ProtocolFilters::pf_getNFEventHandler()), 0);
    EXPECT_FALSE(dwplatform::netfilter::GetProxyInfo().running);
}

// --- TLS ----------------------------------------------------------------------------------

class ProxyTlsTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        folder_ = (root_.Root() / "web").string();
        pki_ = MakePki(folder_ + "/pki", "Test Web CA", {"secure.test", "trusted.test"});
        std::filesystem::create_directories(folder_ + "/site");
        std::ofstream(folder_ + "/site/index.html") << "<html>secure</html>";
        log_ = folder_ + "/web.log";
        web_ = std::make_unique<TestWeb>(folder_ + "/site", log_, &pki_);
        ASSERT_NE(web_->httpsPort, 0);
    }
    void TearDown() override {
        ProxyTest::TearDown();
        web_.reset();
    }
    std::string folder_, log_;
    Pki pki_;
    std::unique_ptr<TestWeb> web_;
};

// The key exchanges browsers use are accepted, over TLS 1.3 and 1.2; a client
// that offers only others (a finite-field group costs the proxy up to ~100 ms
// of CPU) gets no handshake, and is refused on its ClientHello: no server
// connect or handshake, no leaf, the alert our TLS server side would send.
TEST_F(ProxyTlsTest, AcceptsTheKeyExchangesBrowsersUse) {
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logLines.clear();
    }
    dwplatform::netfilter::SetProxyLogSink(&KeepLogLine);
    Start({{"upstreamCaFile", pki_.caFile}});
    struct Case {
        const char* groups;
        int maxVersion;
        bool accepted;
    };
    // A TLS 1.2 client's groups name the curves of ECDSA certificates too: it
    // lists P-256, the curve of the proxy's leaves, as browsers do.
    const Case cases[] = {{"X25519", 0, true},
                          {"P-256", 0, true},
                          {"P-384", 0, true},
                          {"P-384:P-256", TLS1_2_VERSION, true},
                          {"ffdhe8192:ffdhe2048", 0, false},
                          {"ffdhe8192", TLS1_2_VERSION, false},
                          {"X448", 0, false},
                          {"P-521", 0, false}};
    for (const bool accepted : {false, true}) {
        for (const auto& c : cases) {
            if (c.accepted != accepted) continue;
            SCOPED_TRACE(std::string(c.groups) + (c.maxVersion ? " TLS 1.2" : ""));
            TlsClient client;
            const bool opened =
                client.Open(proxy_, "secure.test", web_->httpsPort, info_.rootCa, "", c.groups, c.maxVersion);
            EXPECT_EQ(opened, c.accepted);
            if (!opened) {
                EXPECT_EQ(client.connectAnswer.rfind("HTTP/1.1 200", 0), 0u);
                EXPECT_EQ(client.failure, "sslv3 alert handshake failure");
                continue;
            }
            ASSERT_TRUE(client.Write("GET / HTTP/1.1\r\nHost: secure.test\r\nConnection: close\r\n\r\n"));
            EXPECT_EQ(client.Read().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        }
        if (!accepted) {
            // Refused before the server's handshake, after which a leaf is made.
            EXPECT_TRUE(dwplatform::netfilter::GetProxyInfo().mintedHosts.empty());
        }
    }
    // A client that offers a browser's group among others gets that one.
    TlsClient mixed;
    EXPECT_TRUE(mixed.Open(proxy_, "secure.test", web_->httpsPort, info_.rootCa, "", "ffdhe8192:P-256"));
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
    dwplatform::netfilter::SetProxyLogSink(nullptr);
    std::lock_guard<std::mutex> lock(g_logMutex);
    EXPECT_NE(std::find(g_logLines.begin(), g_logLines.end(),
                        std::make_pair(true, std::string("TLS ClientHello for secure.test offers no key exchange "
                                                         "the proxy takes: refused"))),
              g_logLines.end());
}

TEST_F(ProxyTlsTest, DecryptsWithItsOwnRootAfterVerifyingTheServer) {
    Start({{"upstreamCaFile", pki_.caFile}});
    ASSERT_FALSE(info_.rootCa.empty());
    TlsResult r = TlsGet(proxy_, "secure.test", web_->httpsPort, info_.rootCa, "/echo");
    ASSERT_TRUE(r.handshakeOk);
    EXPECT_EQ(r.issuer, kSubject);
    EXPECT_EQ(r.alpn, "http/1.1");
    EXPECT_EQ(r.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.response;
    EXPECT_NE(r.response.find("GET /echo HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(r.response.find("Accept-Encoding: gzip, deflate"), std::string::npos);

    auto parts = sink_.Events("part");
    ASSERT_GE(parts.size(), 1u);
    EXPECT_EQ(parts[0].type, ProtocolFilters::OT_SSL_HANDSHAKE_OUTGOING);
    EXPECT_EQ(parts[0].streams[0], std::string("secure.test") + '\0');
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[1].streams[0], "GET /echo HTTP/1.1");
    // A second visit takes the cached certificate.
    EXPECT_TRUE(TlsGet(proxy_, "secure.test", web_->httpsPort, info_.rootCa, "/").handshakeOk);
    EXPECT_EQ(dwplatform::netfilter::GetProxyInfo().mintedHosts, std::vector<std::string>{"secure.test"});
    std::string log = ReadFileText(log_);
    EXPECT_NE(log.find("GET secure.test:" + std::to_string(web_->httpsPort) + " /echo 200\n"),
              std::string::npos)
        << log;

    // The root: key readable by its owner only; the state file names it; kept across restarts.
    struct stat st {};
    ASSERT_EQ(::stat((root_.Root() / "state/netfilter/root-ca.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto state = nlohmann::json::parse(ReadFileText(dwplatform::netfilter::ProxyStateFile()));
    EXPECT_EQ(state["listen"], info_.listen);
    EXPECT_EQ(state["rootCa"], info_.rootCa);
    const std::string pem = ReadFileText(info_.rootCa);
    nfapi::nf_free();
    ASSERT_EQ(nfapi::nf_init("dvwebfilter", ProtocolFilters::pf_getNFEventHandler()), 0);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!dwplatform::netfilter::GetProxyInfo().running && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ReadFileText(dwplatform::netfilter::GetProxyInfo().rootCa), pem);
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

TEST_F(ProxyTlsTest, AnswerThreeLeavesTheServersOwnCertificate) {
    Start({{"upstreamCaFile", pki_.caFile}});
    sink_.part = [](nfapi::ENDPOINT_ID, PFObject* o) {
        return o->getType() == ProtocolFilters::OT_SSL_HANDSHAKE_OUTGOING ? ProtocolFilters::DPCR_BYPASS
                                                                          : ProtocolFilters::DPCR_FILTER;
    };
    TlsResult r = TlsGet(proxy_, "trusted.test", web_->httpsPort, pki_.caFile, "/");
    ASSERT_TRUE(r.handshakeOk);
    EXPECT_EQ(r.issuer, "Test Web CA");
    EXPECT_EQ(Body(r.response), "<html>secure</html>");
    EXPECT_TRUE(dwplatform::netfilter::GetProxyInfo().mintedHosts.empty());
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

TEST_F(ProxyTlsTest, RefusesAServerFromAnUnknownCaAndMintsNothing) {
    Start();  // no upstreamCaFile: the test CA is unknown
    TlsResult r = TlsGet(proxy_, "secure.test", web_->httpsPort, info_.rootCa, "/");
    EXPECT_TRUE(r.connectOk);
    EXPECT_FALSE(r.handshakeOk);
    EXPECT_TRUE(dwplatform::netfilter::GetProxyInfo().mintedHosts.empty());
    // A name the server's certificate does not carry is refused the same way.
    nfapi::nf_free();
    Start({{"upstreamCaFile", pki_.caFile}});
    TlsResult wrongName = TlsGet(proxy_, "allowed.test", web_->httpsPort, info_.rootCa, "/");
    EXPECT_FALSE(wrongName.handshakeOk);
    EXPECT_TRUE(dwplatform::netfilter::GetProxyInfo().mintedHosts.empty());
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

TEST_F(ProxyTlsTest, RelaysAWebsocketInsideADecryptedTunnel) {
    RawServer server(
        [](const std::string& request) -> std::string {
            if (request.find("Upgrade: websocket") == std::string::npos) return Ok("plain");
            return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        },
        "127.0.0.2", &pki_);
    Start({{"upstreamCaFile", pki_.caFile}});
    const std::string authority = "secure.test:" + std::to_string(server.port());
    TlsClient client;
    ASSERT_TRUE(client.Open(proxy_, "secure.test", server.port(), info_.rootCa)) << client.connectAnswer;
    EXPECT_EQ(client.issuer, kSubject);
    ASSERT_TRUE(client.Write("GET /ws HTTP/1.1\r\nHost: " + authority +
                             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
    EXPECT_EQ(client.Read("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
    ASSERT_TRUE(client.Write("ping"));
    EXPECT_EQ(client.Read("ping"), "ping");
}

TEST_F(ProxyTlsTest, TheServerNameAndTheHostNameTheTunnelsHost) {
    Start({{"upstreamCaFile", pki_.caFile}});
    const std::uint16_t port = web_->httpsPort;
    const std::string portText = std::to_string(port);
    auto helloParts = [&](const std::string& name) {
        int n = 0;
        for (const auto& e : sink_.Events("part"))
            n += e.type == ProtocolFilters::OT_SSL_HANDSHAKE_OUTGOING && e.streams[0] == name + std::string(1, '\0');
        return n;
    };
    // A server name other than the CONNECT host: the handshake is abandoned, nothing is judged by it.
    TlsClient other;
    EXPECT_FALSE(other.Open(proxy_, "blocked.test", port, pki_.caFile, "trusted.test"));
    EXPECT_EQ(helloParts("trusted.test"), 0);
    // Inside a decrypted tunnel, a Host naming another host: 421.
    TlsClient inside;
    ASSERT_TRUE(inside.Open(proxy_, "secure.test", port, info_.rootCa));
    ASSERT_TRUE(inside.Write("GET /index.html HTTP/1.1\r\nHost: trusted.test:" + portText + "\r\n\r\n"));
    EXPECT_EQ(inside.Read().rfind("HTTP/1.1 421", 0), 0u);
    // A tunnel to an address literal with a name that resolves to it: decrypted for the
    // name, whose requests go through; a name that does not resolve there is refused.
    TlsClient literal;
    ASSERT_TRUE(literal.Open(proxy_, "127.0.0.2", port, info_.rootCa, "secure.test"));
    EXPECT_EQ(literal.issuer, kSubject);
    ASSERT_TRUE(literal.Write("GET /index.html HTTP/1.1\r\nHost: secure.test:" + portText +
                              "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(Body(literal.Read()), "<html>secure</html>");
    root_.WriteFile(L"C:\\Windows\\System32\\drivers\\etc\\hosts",
                    "127.0.0.2 allowed.test secure.test trusted.test blocked.test\n127.0.0.3 elsewhere.test\n");
    TlsClient elsewhere;
    EXPECT_FALSE(elsewhere.Open(proxy_, "127.0.0.2", port, info_.rootCa, "elsewhere.test"));
    // The server saw the literal tunnel's request only.
    const std::string log = ReadFileText(log_);
    EXPECT_EQ(log, "GET secure.test:" + portText + " /index.html 200\n") << log;
    EXPECT_TRUE(sink_.ClosedOncePerAnnouncedId());
}

TEST_F(ProxyTlsTest, TestWebServesFilesEchoAndGzipVariants) {
    std::ofstream(folder_ + "/site/page.html.gz", std::ios::binary) << Gzip("<html>zipped</html>");
    std::string base = "127.0.0.2:" + std::to_string(web_->httpPort);
    int fd = Connect(base);
    ASSERT_GE(fd, 0);
    SendAll(fd,
            "GET /page.html HTTP/1.1\r\nHost: w.test\r\n\r\nGET /../../etc/passwd HTTP/1.1\r\nHost: "
            "w.test\r\n\r\n"
            "GET /echo HTTP/1.1\r\nHost: w.test\r\nX-Probe: 1\r\nConnection: close\r\n\r\n");
    std::string first = ReadResponse(fd);
    EXPECT_NE(first.find("Content-Encoding: gzip"), std::string::npos);
    EXPECT_EQ(Body(first), Gzip("<html>zipped</html>"));
    EXPECT_EQ(ReadResponse(fd).rfind("HTTP/1.1 404", 0), 0u);
    std::string echo = ReadAll(fd);
    ::close(fd);
    EXPECT_NE(Body(echo).find("X-Probe: 1\r\n"), std::string::npos);
    std::string log = ReadFileText(log_);
    EXPECT_NE(log.find("GET w.test /page.html 200\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GET w.test /../../etc/passwd 404\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GET w.test /echo 200\n"), std::string::npos) << log;
}

}  // namespace
