// Many threads classify and scan while another thread rewrites the databases and
// reloads the store: every verdict is the old or the new one, never a mixture or a
// half-built table. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ContentFilterStore.h"
#include "StoreTestSupport.h"

// Boost.Regex hands its matcher memory blocks between threads through a cache inside
// the (uninstrumented) shared library; the sanitizer cannot see that hand-over.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost/regex/v4/perl_matcher\n";
}

namespace {

using brenhall::ContentFilterStore;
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

}  // namespace
