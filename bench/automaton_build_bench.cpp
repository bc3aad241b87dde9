// Phrase search build time and peak heap use for 20,000 and 50,000 phrases. The heap is
// measured by counting this program's allocations, the vector matcher's included.
#include <benchmark/benchmark.h>

#include <hs.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "store/DvContentSearch.h"

namespace {

std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void Account(std::int64_t delta) {
    const std::int64_t now = liveBytes.fetch_add(delta, std::memory_order_relaxed) + delta;
    std::int64_t peak = peakBytes.load(std::memory_order_relaxed);
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

// Every allocation carries its size in a 16-byte prefix so that frees can be counted.
void* operator new(std::size_t size) {
    void* p = std::malloc(size + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = size;
    Account(static_cast<std::int64_t>(size));
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - 16;
    Account(-static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)));
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

// The vector matcher allocates through these, counted like everything else.
void* CountedAlloc(std::size_t size) {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void CountedFree(void* p) {
    operator delete(p);
}

std::vector<brenhall::PhraseRecord> Rows(int count) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> len(3, 10), letter(0, 25), words(1, 3);
    std::vector<brenhall::PhraseRecord> rows;
    for (int i = 0; i < count; ++i) {
        std::wstring p;
        for (int w = words(rng); w > 0; --w) {
            if (!p.empty()) p += L' ';
            for (int k = len(rng); k > 0; --k) p.push_back(static_cast<wchar_t>(L'a' + letter(rng)));
        }
        rows.push_back({i + 1, p, static_cast<std::uint8_t>(1 + i % 50), 5, 5});
    }
    return rows;
}

void BM_AutomatonBuild(benchmark::State& state) {
    const auto rows = Rows(static_cast<int>(state.range(0)));
    std::int64_t peak = 0, retained = 0;
    std::size_t nodes = 0;
    for (auto _ : state) {
        const std::int64_t before = liveBytes.load();
        peakBytes.store(before);
        {
            brenhall::DvContentSearch s;
            s.Init();
            s.AddPhrases(rows, false);
            s.AddMarkers();
            if (s.Build() != 0) state.SkipWithError("build ran out of memory");
            nodes = s.GetNodeCount();
            retained = liveBytes.load() - before;
            peak = peakBytes.load() - before;
        }
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["retained_MiB"] = static_cast<double>(retained) / (1 << 20);
    state.counters["nodes"] = static_cast<double>(nodes);
}

BENCHMARK(BM_AutomatonBuild)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    hs_set_allocator(CountedAlloc, CountedFree);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchsupport::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& res = reporter.Results();
    const auto it = res.find("BM_AutomatonBuild/50000/min_time:1.000");
    if (it != res.end() && it->second.counters.count("retained_MiB")) {
        // On a line of its own: the console reporter leaves a colour reset at the start of the next.
        std::printf("\ntarget build_50000 retained_mib=%.1f\n", it->second.counters.at("retained_MiB"));
    }
    return 0;
}
