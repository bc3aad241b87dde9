// Many threads classify and scan while another thread rewrites the databases and
// reloads the store: every verdict is the old or the new one, never a mixture or a
// half-built table. Cache misses from many threads race Close, reopen and imports on one
// file. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "store/ContentFilterStore.h"
#include "StoreTestSupport.h"

// Boost.Regex hands its matcher memory blocks between threads through a cache inside
// the (uninstrumented) shared library; the sanitizer cannot see that hand-over.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost/regex/v4/perl_matcher\n";
}

namespace {

using brenhall::ContentFilterStore;
using brenhall::DvDbFile;
using brenhall::HashBytes;
using brenhall::UrlVerdict;
using storetest::DbBuilder;
using storetest::States;
using storetest::TempDir;

constexpr std::uint8_t kCat = 10;

TEST(StoreConcurrency, DecisionsDuringReloadsSeeOldOrNewTables) {
    TempDir dir;
    DbBuilder(dir.WinPath("s.db"))
        .Url("listed.example", {kCat})
        .Phrase(1, L"alpha", 90, 90, kCat)
        .Regex(1, L"^flip", {kCat})
        .ContentType(1, ".exe", {kCat})
        .Write();
    DbBuilder(dir.WinPath("c.db")).Write();
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());

    const auto states = States({kCat});
    const std::string page = "<html><head><title>t</title></head><body> alpha beta </body></html>";
    const UrlVerdict listedOld{1, kCat, 0, 3}, listedNew{0, 0, 0, 0};
    const UrlVerdict flipOld{1, kCat, 0, 18}, flipNew{0, 0, 0, 0};
    const UrlVerdict exeOld{1, kCat, 0, 13}, exeNew{0, 0, 0, 0};

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> decisions{0};

    auto worker = [&] {
        brenhall::UrlInfo listed, flip, exe;
        listed.Parse("http://listed.example/");
        flip.Parse("http://flip.example/");
        exe.Parse("http://other.example/setup.exe");
        while (!stop.load()) {
            const UrlVerdict a = store.ClassifyUrl(listed, states);
            const UrlVerdict b = store.ClassifyUrl(flip, states);
            const UrlVerdict c = store.ClassifyUrl(exe, states);
            const brenhall::ContentVerdict v = store.AnalyzeBody(page.data(), page.size(), "", states);
            if (!(a == listedOld || a == listedNew)) ++bad;
            if (!(b == flipOld || b == flipNew)) ++bad;
            if (!(c == exeOld || c == exeNew)) ++bad;
            if (!((v.weight == 90 && v.systemBodyIds == "1") || (v.weight == 100 && v.systemBodyIds == "2")))
                ++bad;
            if (v.title != "t") ++bad;
            ++decisions;
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back(worker);

    auto& sys = store.GetSystemDb();
    for (int round = 0; round < 40; ++round) {
        const bool toNew = round % 2 == 0;
        if (toNew) {
            ASSERT_TRUE(
                sys.Execute("delete from p; insert into p values(2, 'beta', 100, 100, CAST(X'0A' AS TEXT));"
                            "delete from regex; delete from ct; delete from u;"));
        } else {
            ASSERT_TRUE(
                sys.Execute("delete from p; insert into p values(1, 'alpha', 90, 90, CAST(X'0A' AS TEXT));"
                            "insert into regex values(1, '^flip', CAST(X'0A0000' AS TEXT));"
                            "insert into ct values(1, '.exe', CAST(X'0A' AS TEXT));"
                            "insert into u values('" +
                            brenhall::UrlKeyHash("listed.example") + "', CAST(X'0A' AS TEXT), 0);"));
        }
        sys.ClearCache();
        ASSERT_TRUE(store.LoadMemoryData());
    }
    // Let the workers decide on the final tables too before stopping them.
    const long seen = decisions.load();
    while (decisions.load() < seen + 12) std::this_thread::yield();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(decisions.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Cache misses from many threads against Close, reopen and imports on the same file

constexpr int kKeys = 240;

std::string Key(int i) {
    return brenhall::UrlKeyHash("site" + std::to_string(i) + ".example");
}

// Rows of one table generation: keys [first, first + count) with the given category
// and a flag that tells the generations apart.
struct Generation {
    int first;
    int count;
    std::uint8_t category;
    std::uint8_t flag;

    bool Holds(int i) const { return i >= first && i < first + count; }
    HashBytes Bytes() const { return {category, 0, 0, flag}; }
    std::string HashText() const {
        std::string text = "0\n";
        char tail[16];
        std::snprintf(tail, sizeof tail, "%02X%02X\n", flag, category);
        for (int i = first; i < first + count; ++i) text += Key(i) + tail;
        return text;
    }
};

// Starts threads that look every key up again and again, emptying the cache now and
// then so most lookups reach the table, and count answers that fit neither generation.
class LookupStorm {
public:
    LookupStorm(DvDbFile& db, std::vector<Generation> allowed, bool closedIsFine)
        : db_(db), allowed_(std::move(allowed)), closedIsFine_(closedIsFine) {
        for (int t = 0; t < 6; ++t) threads_.emplace_back([this, t] { Run(t); });
    }
    ~LookupStorm() { Stop(); }

    void Stop() {
        stop_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    // Waits until the threads have made some more lookups.
    void AwaitProgress() {
        const long seen = lookups_.load();
        while (lookups_.load() < seen + 50 && bad_.load() == 0) std::this_thread::yield();
    }
    int Bad() const { return bad_.load(); }
    long Answered() const { return answered_.load(); }
    long Closed() const { return closed_.load(); }

private:
    void Run(int t) {
        for (int n = t * 31; !stop_.load(); ++n) {
            const int i = n % kKeys;
            if (n % 97 == 0) db_.ClearCache();
            HashBytes bytes{};
            const std::int32_t r = db_.FindHash(Key(i), bytes);
            ++lookups_;
            if (r == -1) {
                ++closed_;
                if (!closedIsFine_) ++bad_;
                continue;
            }
            bool fits = false;
            for (const auto& g : allowed_) {
                fits = fits || (g.Holds(i) ? r == 1 && bytes == g.Bytes() : r == 0);
            }
            if (!fits) ++bad_;
            ++answered_;
        }
    }

    DvDbFile& db_;
    const std::vector<Generation> allowed_;
    const bool closedIsFine_;
    std::atomic<bool> stop_{false};
    std::atomic<int> bad_{0};
    std::atomic<long> lookups_{0};
    std::atomic<long> answered_{0};
    std::atomic<long> closed_{0};
    std::vector<std::thread> threads_;
};

// Every key, asked from this thread, gives the generation's answer: nothing stale was
// left in the cache by a lookup that raced the change.
void ExpectTableIs(DvDbFile& db, const Generation& g, const std::string& when) {
    for (int i = 0; i < kKeys; ++i) {
        HashBytes bytes{};
        const std::int32_t r = db.FindHash(Key(i), bytes);
        ASSERT_EQ(r, g.Holds(i) ? 1 : 0) << when << ", key " << i;
        if (r == 1) {
            ASSERT_EQ(bytes, g.Bytes()) << when << ", key " << i;
        }
    }
}

TEST(DvDbFileConcurrency, LookupsRacingCloseAndReopenAnswerRightOrFailAsClosed) {
    TempDir dir;
    const Generation only{0, kKeys / 2, kCat, 3};
    DvDbFile db(dir.WinPath("s.db"));
    ASSERT_TRUE(db.Create()) << db.GetLastError();
    brenhall::ClientImportResults results;
    ASSERT_TRUE(db.ReplaceClientFilters(only.HashText(), L"0\n", L"0\n", 1, results)) << db.GetLastError();

    LookupStorm storm(db, {only}, true);
    for (int round = 0; round < 60; ++round) {
        storm.AwaitProgress();
        db.Close();
        if (round % 3 == 0) storm.AwaitProgress();  // lookups on the closed file
        ASSERT_TRUE(db.Open(brenhall::kDbOpenReadWrite)) << db.GetLastError();
    }
    storm.AwaitProgress();
    storm.Stop();
    EXPECT_EQ(storm.Bad(), 0);
    EXPECT_GT(storm.Answered(), 0);
    EXPECT_GT(storm.Closed(), 0) << "some lookups met the closed file";
    ExpectTableIs(db, only, "after the storm");
}

TEST(DvDbFileConcurrency, LookupsRacingImportsSeeOneGenerationAndKeepNoStaleAnswer) {
    TempDir dir;
    // Overlapping key ranges: some keys change bytes, some appear, some disappear.
    const Generation gens[] = {{0, 160, kCat, 1}, {80, 160, 20, 2}};
    DvDbFile db(dir.WinPath("c.db"));
    ASSERT_TRUE(db.Create()) << db.GetLastError();
    brenhall::ClientImportResults results;
    ASSERT_TRUE(db.ReplaceClientFilters(gens[0].HashText(), L"0\n", L"0\n", 1, results)) << db.GetLastError();

    LookupStorm storm(db, {gens[0], gens[1]}, false);
    for (int round = 1; round <= 30; ++round) {
        const Generation& g = gens[round % 2];
        storm.AwaitProgress();
        ASSERT_TRUE(db.ReplaceClientFilters(g.HashText(), L"0\n", L"0\n", round, results))
            << db.GetLastError();
        ExpectTableIs(db, g, "after import " + std::to_string(round));
    }
    storm.AwaitProgress();
    storm.Stop();
    EXPECT_EQ(storm.Bad(), 0);
    EXPECT_GT(storm.Answered(), 0);
}

// ---------------------------------------------------------------------------------------------
// Decisions from many threads while the client database is emptied and filled again

TEST(StoreConcurrency, RepeatedAddressesFollowClientImportsWithoutStaleVerdicts) {
    TempDir dir;
    DbBuilder sys(dir.WinPath("s.db"));
    for (int i = 0; i < kKeys; ++i) sys.Url("site" + std::to_string(i) + ".example", {kCat});
    sys.Phrase(1, L"unused", 1, 1, kCat).Write();
    DbBuilder(dir.WinPath("c.db")).Write();
    ContentFilterStore store(dir.WinPath());
    ASSERT_TRUE(store.Open());

    const auto states = States({kCat}, {20});
    const UrlVerdict bySystem{1, kCat, 0, 3}, byClient{2, 20, 0, 4};
    // Generation 0 has no client rows; generation 1 lists the first half under category 20.
    const Generation client{0, kKeys / 2, 20, 0};
    std::vector<brenhall::UrlInfo> urls(kKeys);
    for (int i = 0; i < kKeys; ++i) urls[i].Parse("http://site" + std::to_string(i) + ".example/");

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> decisions{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int n = t * 17; !stop.load(); ++n) {
                const int i = n % kKeys;
                const UrlVerdict v = store.ClassifyUrl(urls[i], states);
                if (!(v == bySystem || (client.Holds(i) && v == byClient))) ++bad;
                ++decisions;
            }
        });
    }
    brenhall::ClientImportResults results;
    for (int round = 1; round <= 20; ++round) {
        const bool filled = round % 2 == 1;
        const long seen = decisions.load();
        while (decisions.load() < seen + 200) std::this_thread::yield();
        ASSERT_TRUE(store.GetClientDb().ReplaceClientFilters(filled ? client.HashText() : "0\n", L"0\n",
                                                             L"0\n", round, results));
        for (int i = 0; i < kKeys; ++i) {
            const UrlVerdict expected = filled && client.Holds(i) ? byClient : bySystem;
            ASSERT_EQ(store.ClassifyUrl(urls[i], states), expected) << "round " << round << ", address " << i;
        }
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
