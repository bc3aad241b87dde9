// URL classification against a 1,000,000-row address table and an empty "c.db": cache
// hits against a plain map lookup of the address in the same loop; cache misses, one and
// eight threads, against one plain SHA-1 and one indexed lookup on an unencrypted copy
// of the same table (a connection per thread, no cache); and the cost of long addresses
// per KB.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include <dwplatform/paths.h>

#include "BenchSupport.h"
#include "store/ContentFilterStore.h"
#include "DvDbWriter.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 1000000;
constexpr int kHotAddresses = 512;  // well inside the 3000-entry cache

std::string Address(int i) {
    return "site" + std::to_string(i) + ".example";
}

struct Data {
    fs::path dir;
    std::unique_ptr<brenhall::ContentFilterStore> store;
    std::string plainPath;
    brenhall::CategoryStates states{};
};

void Fill(dvdb::DvDbWriter& db) {
    if (!db.Create()) throw std::runtime_error("create: " + db.GetLastError());
    db.Execute("PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; BEGIN");
    std::string text = "0\n";
    const char* digits = "0123456789ABCDEF";
    for (int i = 0; i < kRows; ++i) {
        text += brenhall::UrlKeyHash(Address(i));
        text += "00";
        const int cat = 1 + i % 200;
        text.push_back(digits[cat >> 4]);
        text.push_back(digits[cat & 15]);
        text.push_back('\n');
        if (text.size() > (1u << 22) || i == kRows - 1) {
            if (!db.ImportHashFromString(text)) throw std::runtime_error("import: " + db.GetLastError());
            text = "0\n";
        }
    }
    db.Execute("COMMIT");
    db.ImportPhrasesFromString(L"0\n1\tunused\t1\t1\t1\n");
}

Data& Fixture() {
    static Data data = [] {
        Data d;
        d.dir = fs::temp_directory_path() / ("dw-url-bench-" + std::to_string(::getpid()));
        fs::create_directories(d.dir);
        const std::wstring folder = dwplatform::UnixPathToWindows(d.dir.string()) + L"\\";
        std::fprintf(stderr, "building two %d-row address tables (encrypted and plain)...\n", kRows);
        {
            dvdb::DvDbWriter sys(folder + L"s.db");
            Fill(sys);
            dvdb::DvDbWriter plain(folder + L"plain.db", "");
            Fill(plain);
        }
        d.plainPath = (d.dir / "plain.db").string();
        d.store = std::make_unique<brenhall::ContentFilterStore>(folder);
        d.store->Open();
        for (int c = 1; c < 256; c += 2) d.states[static_cast<std::size_t>(c)] = brenhall::kStateBlock;
        return d;
    }();
    return data;
}

struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        if (!Fixture().dir.empty()) fs::remove_all(Fixture().dir, ec);
    }
};

void BM_Classify_CacheHit(benchmark::State& state) {
    Data& d = Fixture();
    int i = static_cast<int>(state.thread_index()) * 37;
    std::int64_t blocked = 0;
    for (auto _ : state) {
        const std::string host = Address(i++ % kHotAddresses);
        const brenhall::UrlVerdict v = d.store->Classify(host, host, "", "", d.states);
        blocked += v.state == 1;
    }
    benchmark::DoNotOptimize(blocked);
    state.SetItemsProcessed(state.iterations());
}

// The same loop as the cache hit, with the decision replaced by a map lookup.
void BM_Reference_MapLookup(benchmark::State& state) {
    static const std::unordered_map<std::string, brenhall::UrlVerdict> map = [] {
        std::unordered_map<std::string, brenhall::UrlVerdict> m;
        for (int i = 0; i < kHotAddresses; ++i) m[Address(i)] = {1, 1, 0, 3};
        return m;
    }();
    int i = static_cast<int>(state.thread_index()) * 37;
    std::int64_t blocked = 0;
    for (auto _ : state) {
        const std::string host = Address(i++ % kHotAddresses);
        const auto it = map.find(host);
        blocked += it != map.end() && it->second.state == 1;
    }
    benchmark::DoNotOptimize(blocked);
    state.SetItemsProcessed(state.iterations());
}

std::atomic<int> missCounter{kHotAddresses};

void BM_Classify_CacheMiss(benchmark::State& state) {
    Data& d = Fixture();
    std::int64_t found = 0;
    for (auto _ : state) {
        // Every address once: keys the cache has never seen (it holds at most 3000).
        const std::string host = Address(missCounter.fetch_add(1, std::memory_order_relaxed) % kRows);
        const brenhall::UrlVerdict v = d.store->Classify(host, host, "", "", d.states);
        found += v.category != 0;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}

void BM_Reference_Sha1PlusIndexedLookup(benchmark::State& state) {
    Data& d = Fixture();
    sqlite3* db = nullptr;
    sqlite3_open_v2(d.plainPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "select c,f from u where h = ?", -1, &stmt, nullptr);
    int i = static_cast<int>(state.thread_index()) * 7919;
    std::int64_t found = 0;
    for (auto _ : state) {
        const std::string address = Address(i++ % kRows);
        unsigned char md[20];
        unsigned int len = 0;
        EVP_Digest(address.data(), address.size(), md, &len, EVP_sha1(), nullptr);
        static const char* digits = "0123456789ABCDEF";
        char hex[41];
        for (int k = 0; k < 20; ++k) {
            hex[2 * k] = digits[md[k] >> 4];
            hex[2 * k + 1] = digits[md[k] & 15];
        }
        hex[40] = 0;
        sqlite3_bind_text(stmt, 1, hex, 40, SQLITE_STATIC);
        found += sqlite3_step(stmt) == SQLITE_ROW;
        sqlite3_reset(stmt);
    }
    benchmark::DoNotOptimize(found);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

// A fresh address of about range(0) KB per decision: "/segment" repeated, parsed and
// classified; seconds_per_KB is the cost per KB of address ("u": microseconds).
void BM_Classify_LongAddress(benchmark::State& state) {
    Data& d = Fixture();
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * 1024;
    std::string tail;
    while (tail.size() < bytes) tail += "/segment";
    int n = 0;
    std::int64_t decided = 0;
    for (auto _ : state) {
        brenhall::UrlInfo url;
        url.Parse("http://long" + std::to_string(n++) + ".example" + tail);
        decided += d.store->ClassifyUrl(url, d.states).state;
    }
    benchmark::DoNotOptimize(decided);
    state.SetItemsProcessed(state.iterations());
    state.counters["seconds_per_KB"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1024,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Classify_CacheHit)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Reference_MapLookup)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Classify_CacheMiss)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Reference_Sha1PlusIndexedLookup)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Classify_LongAddress)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    Fixture();
    Cleanup cleanup;
    const std::string ref = "BM_Reference_Sha1PlusIndexedLookup/min_time:0.500/real_time/threads:";
    const std::string map = "BM_Reference_MapLookup/min_time:0.500/real_time/threads:";
    const std::string hit = "BM_Classify_CacheHit/min_time:0.500/real_time/threads:";
    const std::string miss = "BM_Classify_CacheMiss/min_time:0.500/real_time/threads:";
    const std::string rate = "items_per_second";
    return benchsupport::RunWithRatios(argc, argv,
                                       {
                                           {hit + "1", map + "1", rate},
                                           {hit + "8", map + "8", rate},
                                           {miss + "1", ref + "1", rate},
                                           {miss + "8", ref + "8", rate},
                                       },
                                       {
                                           {"url_hit", hit + "1", map + "1", rate, 3},
                                           {"url_miss_1", miss + "1", ref + "1", rate, 2},
                                           {"url_miss_8", miss + "8", ref + "8", rate, 2},
                                       });
}
