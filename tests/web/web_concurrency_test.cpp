// The web road under load: connections on several threads (connect, TLS part,
// request, response, close) while signal 1 reloads the policy and process
// entries come and go. Run under TSan with the other concurrency suites.
#include "WebFixture.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

// The regular-expression matcher takes its state blocks from a cache inside
// the uninstrumented Boost.Regex library; TSan cannot see that cache's
// synchronisation and reads the reuse of a block by another thread as a race.
extern "C" const char* __tsan_default_suppressions() {
    return "race:save_state_init\n";
}

namespace {

using namespace webtest;

class WebLoad : public WebMachine {};

TEST_F(WebLoad, ConnectionsReloadsAndProcessesAtOnce) {
    std::vector<DWORD> pids;
    for (int i = 0; i < 4; ++i) pids.push_back(Stage(L"C:\\Apps\\tool" + std::to_wstring(i) + L".exe"));
    pids.push_back(Stage(L"C:\\Apps\\chrome.exe", L"CORP\\bob"));  // no role: the station page
    Start(false);

    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    std::mutex mutex;
    std::map<nfapi::ENDPOINT_ID, std::string> addresses;  // id -> the address requested on it
    std::atomic<bool> stop{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const nfapi::ENDPOINT_ID id = static_cast<nfapi::ENDPOINT_ID>(t * 1000 + i + 1);
                const DWORD pid = pids[static_cast<std::size_t>((t + i) % pids.size())];
                const bool tls = i % 2 == 0;
                const std::string host = i % 3 == 0 ? "unknown.example" : "blocked.example";
                const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    addresses[id] = (tls ? "https://" : "http://") + host + path;
                }
                nfapi::NF_TCP_CONN_INFO info = nf::MakeTcpConnInfo(
                    pid, nfapi::NF_D_OUT, 0x0100007F, static_cast<std::uint16_t>(40000 + id % 20000),
                    0x010200C0, tls ? 443 : 80);
                nf::RaiseTcpConnectRequest(id, info);
                nf::RaiseTcpConnected(id, info);
                if (tls) {
                    ProtocolFilters::PFObject* o = nf::MakeObject(ProtocolFilters::OT_SSL_HANDSHAKE_OUTGOING,
                                                                  {host + std::string(1, '\0')});
                    nf::RaiseDataPartAvailable(id, o);
                    o->free();
                }
                ProtocolFilters::PFObject* request =
                    nf::MakeObject(ProtocolFilters::OT_HTTP_REQUEST,
                                   {"GET " + path + " HTTP/1.1\r\n", "Host: " + host + "\r\n\r\n"});
                nf::RaiseDataAvailable(id, request);
                request->free();
                ProtocolFilters::PFObject* head =
                    nf::MakeObject(ProtocolFilters::OT_HTTP_RESPONSE,
                                   {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n\r\n"});
                nf::RaiseDataPartAvailable(id, head);
                head->free();
                ProtocolFilters::PFObject* response =
                    nf::MakeObject(ProtocolFilters::OT_HTTP_RESPONSE,
                                   {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n\r\n",
                                    "<html>hello " + path + "</html>"});
                nf::RaiseDataAvailable(id, response);
                response->free();
                nf::RaiseTcpClosed(id, info);
            }
        });
    }
    std::thread reloads([&] {
        // A reload holds the engine lock throughout; back to back, reloads would starve the
        // connections on a slow (sanitized) build instead of interleaving with them.
        while (!stop.load()) {
            engine->OnSignal(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread churn([&] {
        std::size_t n = 0;
        while (!stop.load()) {
            engine->RemoveProcess(pids[n++ % pids.size()]);
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) t.join();
    stop = true;
    reloads.join();
    churn.join();

    EXPECT_EQ(engine->ConnectionCount(), 0u);
    EXPECT_TRUE(engine->ProcessIds().empty());

    // Every page shows the address of its own request.
    const nf::Record record = nf::Snapshot();
    int pages = 0;
    for (const nf::PostedObject& p : record.posted) {
        if (p.type != ProtocolFilters::OT_HTTP_RESPONSE || p.streams.size() < 3) continue;
        const Outcome o = Read({p});
        if (o.kind != Outcome::Denied && o.kind != Outcome::Station) continue;
        ++pages;
        ASSERT_FALSE(o.values.empty());
        EXPECT_EQ(o.values[0], addresses.at(p.id)) << p.id;
        EXPECT_EQ(o.values[1], o.kind == Outcome::Station ? "bob" : "anna") << p.id;
    }
    EXPECT_GT(pages, kThreads * kRounds / 2);
}

}  // namespace
