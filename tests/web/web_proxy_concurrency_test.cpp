// Real traffic under load in one process: the engine and NetFilter on the
// network-filter stand-in's proxy face, many client threads through the proxy
// to dwtestweb on 127.0.0.2 (plain HTTP and HTTPS through CONNECT), while
// signal 1 reloads the policy. Run under TSan with the other concurrency suites.
#include "WebFixture.h"
#include "proxy_test_support.h"

#include <dwplatform/netfilter_proxy.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

// The regular-expression matcher takes its state blocks from a cache inside
// the uninstrumented Boost.Regex library; TSan cannot see that cache's
// synchronisation and reads the reuse of a block by another thread as a race
// (at the block's first use, or at a state saved into it).
extern "C" const char* __tsan_default_suppressions() {
    return "race:save_state_init\nrace:boost::re_detail_*::saved_state::saved_state\n";
}

namespace {

using namespace webtest;
using namespace std::chrono_literals;

const std::string kPage = "<html><head><title>Plain</title></head><body>a plain page</body></html>";
const std::string kPhrasePage = "<html><head><title>Words</title></head><body>a forbidden word</body></html>";

// The ids of the "tcpConnectRequest: Id: N, Pid: P" (or tcpClosed) lines.
void CollectIds(const std::vector<std::string>& lines, const std::string& event,
                std::multiset<std::string>& ids) {
    const std::string prefix = "[netfilter] " + event + ": Id: ";
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) != 0) continue;
        ids.insert(line.substr(prefix.size(), line.find(',', prefix.size()) - prefix.size()));
    }
}

class ProxyLoad : public WebMachine {
protected:
    void TearDown() override {
        dwplatform::netfilter::SetAttributionMapForTesting(nullptr);
        WebMachine::TearDown();
    }

    // The proxy face on a free loopback port, trusting the test's CA upstream.
    void TurnProxyOn(const std::string& upstreamCa) {
        const auto path = root.Root() / "machine.json";
        nlohmann::json machine = nlohmann::json::object();
        if (std::ifstream in(path); in) machine = nlohmann::json::parse(in, nullptr, false);
        if (!machine.is_object()) machine = nlohmann::json::object();
        machine["netfilterProxy"] = {{"listen", proxytest::ProxyListenAddress()}, {"upstreamCaFile", upstreamCa}};
        {
            std::ofstream out(path.string() + ".new");
            out << machine.dump();
        }
        std::filesystem::rename(path.string() + ".new", path);
        root.WriteFile(L"C:\\Windows\\System32\\drivers\\etc\\hosts",
                       "127.0.0.2 allowed.example blocked.example unknown.example\n");
    }
};

TEST_F(ProxyLoad, ManyClientsWhileThePolicyReloads) {
    // The test's own connections would be the service's own process, which is never
    // filtered: they stand for anna's program instead.
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    const DWORD self = ::GetCurrentProcessId();
    dwplatform::netfilter::SetAttributionMapForTesting(
        [self, tool](std::uint32_t owner, std::uint16_t) { return owner == self ? tool : owner; });

    const std::string site = (root.Root() / "site").string();
    std::filesystem::create_directories(site);
    std::ofstream(site + "/page.html") << kPage;
    std::ofstream(site + "/phrase.html") << kPhrasePage;
    const proxytest::Pki pki = proxytest::MakePki((root.Root() / "pki").string(), "Load Web CA",
                                                  {"allowed.example", "blocked.example"});
    proxytest::TestWeb web(site, (root.Root() / "web.log").string(), &pki);
    ASSERT_NE(web.httpPort, 0);
    ASSERT_NE(web.httpsPort, 0);
    TurnProxyOn(pki.caFile);
    Start(true);

    // The service names the root on a thread of its own; the proxy makes it then.
    dwplatform::netfilter::ProxyInfo info;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        info = dwplatform::netfilter::GetProxyInfo();
        if (info.running && !info.rootCa.empty()) break;
    }
    ASSERT_TRUE(info.running);
    ASSERT_FALSE(info.rootCa.empty());

    const std::string http = std::to_string(web.httpPort);
    constexpr int kThreads = 8;
    constexpr int kRounds = 8;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::multiset<std::string> expectedBlocks;  // the full address of every block
    std::atomic<bool> stop{false};
    std::atomic<int> reloads{0};

    std::thread reloader([&] {
        // A reload holds the engine lock throughout; a pause between them lets the
        // connections interleave instead of starving on a sanitized build.
        while (!stop.load()) {
            engine->OnSignal(1);
            ++reloads;
            std::this_thread::sleep_for(30ms);
        }
    });
    while (reloads.load() == 0) std::this_thread::sleep_for(5ms);

    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const int kind = (t + i) % 5;
                const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i);
                std::string problem, blocked;
                if (kind < 3) {
                    // 0: an allowed page; 1: a blocked address; 2: a page blocked by its words
                    // (on an address of no category, so that its content is checked).
                    const std::string host = (kind == 0   ? "allowed.example:"
                                              : kind == 1 ? "blocked.example:"
                                                          : "unknown.example:") +
                                             http;
                    const std::string target = kind == 0   ? "/page.html?" + tag
                                               : kind == 1 ? "/" + tag
                                                           : "/phrase.html?" + tag;
                    const std::string response = proxytest::Exchange(
                        info.listen, "GET http://" + host + target + " HTTP/1.1\r\nHost: " + host +
                                         "\r\nConnection: close\r\n\r\n");
                    const std::string body = proxytest::Body(response);
                    if (kind == 0) {
                        if (response.rfind("HTTP/1.1 200", 0) != 0 || body != kPage) problem = "allowed page";
                    } else {
                        blocked = "http://" + host + target;
                        if (response.rfind("HTTP/1.1 404", 0) != 0 ||
                            body.find("<p>DENY " + blocked + "|") != 0)
                            problem = "block page";
                    }
                } else {
                    // 3: an allowed page over TLS, decrypted; 4: a blocked one.
                    const std::string host = kind == 3 ? "allowed.example" : "blocked.example";
                    const std::string target = "/page.html?" + tag;
                    const proxytest::TlsResult r =
                        proxytest::TlsGet(info.listen, host, web.httpsPort, info.rootCa, target);
                    if (!r.handshakeOk || r.issuer != NetFilter::kRootCertSubject) {
                        problem = "TLS handshake (issuer '" + r.issuer + "')";
                    } else if (kind == 3) {
                        if (r.response.rfind("HTTP/1.1 200", 0) != 0 || proxytest::Body(r.response) != kPage)
                            problem = "allowed page over TLS";
                    } else {
                        blocked = "https://" + host + ":" + std::to_string(web.httpsPort) + target;
                        if (r.response.rfind("HTTP/1.1 404", 0) != 0) problem = "block page over TLS";
                    }
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (!problem.empty()) failures.push_back(tag + ": " + problem);
                if (!blocked.empty()) expectedBlocks.insert(blocked);
            }
        });
    }
    for (auto& c : clients) c.join();
    stop = true;
    reloader.join();
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);

    // Every announced connection is closed exactly once, whatever ended it.
    std::multiset<std::string> announced, closed;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(50ms)) {
        const auto lines = LogLines::Take();
        CollectIds(lines, "tcpConnectRequest", announced);
        CollectIds(lines, "tcpClosed", closed);
        if ((!announced.empty() && announced == closed && engine->ConnectionCount() == 0) ||
            std::chrono::steady_clock::now() > deadline)
            break;
    }
    EXPECT_EQ(announced.size(), static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(announced, closed);
    EXPECT_EQ(std::set<std::string>(announced.begin(), announced.end()).size(), announced.size());
    EXPECT_EQ(engine->ConnectionCount(), 0u);

    // One report per block, of anna's program, with the address blocked.
    std::multiset<std::string> reported;
    for (const Blocked& b : engine->TakeBlocked()) {
        reported.insert(b.url);
        EXPECT_EQ(b.pid, tool) << b.url;
    }
    EXPECT_EQ(reported, expectedBlocks);
}

}  // namespace
