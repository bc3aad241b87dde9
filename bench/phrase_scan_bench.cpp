// Phrase scanning of 1 MB HTML pages with 1,000 and 20,000 phrases, in MB/s.
// Reference: Hyperscan's literal matcher over the same page and phrases, reporting
// every match to a callback as the automaton does.
#include <benchmark/benchmark.h>

#include <hs.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "store/DvContentSearch.h"

namespace {

constexpr std::size_t kPageBytes = 1 << 20;

// A vocabulary of lower-case words; phrases are one to three of them.
const std::vector<std::string>& Vocabulary() {
    static const std::vector<std::string> words = [] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> len(3, 10), letter(0, 25);
        std::vector<std::string> w;
        for (int i = 0; i < 60000; ++i) {
            std::string s;
            for (int k = len(rng); k > 0; --k) s.push_back(static_cast<char>('a' + letter(rng)));
            w.push_back(s);
        }
        return w;
    }();
    return words;
}

std::vector<std::string> Phrases(int count) {
    std::mt19937 rng(11);
    const auto& v = Vocabulary();
    std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
    std::uniform_int_distribution<int> words(1, 3);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string p = v[pick(rng)];
        for (int k = words(rng); k > 1; --k) p += " " + v[pick(rng)];
        out.push_back(p);
    }
    return out;
}

// Body text drawn from the same vocabulary, with tags, a head and a few scripts.
const std::string& Page() {
    static const std::string page = [] {
        std::mt19937 rng(13);
        const auto& v = Vocabulary();
        std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
        std::uniform_int_distribution<int> tag(0, 30);
        std::string p = "<html><head><meta charset=utf-8><title>benchmark page</title></head><body>";
        while (p.size() < kPageBytes - 64) {
            const int t = tag(rng);
            if (t == 0)
                p += "<p>";
            else if (t == 1)
                p += "</p>\n";
            else if (t == 2)
                p += "<a href=\"/x\">";
            else if (t == 3)
                p += "<script>var x = 1;</script>";
            else
                p += v[pick(rng)] + (t % 5 == 0 ? ". " : " ");
        }
        p += "</body></html>";
        return p;
    }();
    return page;
}

std::shared_ptr<brenhall::DvContentSearch> BuildAutomaton(int count) {
    static std::map<int, std::shared_ptr<brenhall::DvContentSearch>> built;
    auto& s = built[count];
    if (s) return s;
    s = std::make_shared<brenhall::DvContentSearch>();
    s->Init();
    std::vector<brenhall::PhraseRecord> rows;
    int id = 1;
    for (const auto& p : Phrases(count)) {
        rows.push_back(
            {id++, std::wstring(p.begin(), p.end()), static_cast<std::uint8_t>(1 + id % 50), 5, 5});
    }
    s->AddPhrases(rows, false);
    s->AddMarkers();
    s->Build();
    s->SetReady(true);
    return s;
}

void BM_DvContentSearch_Search(benchmark::State& state) {
    const auto s = BuildAutomaton(static_cast<int>(state.range(0)));
    const std::string& page = Page();
    std::size_t matches = 0;
    for (auto _ : state) {
        const auto r = s->Search(page.data(), page.size(), "utf-8",
                                 brenhall::kSearchStopOnCharset | brenhall::kSearchOverlapRule);
        matches = r.matches.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["counted"] = static_cast<double>(matches);
}

void BM_DvContentSearch_ScanOnly(benchmark::State& state) {
    const auto s = BuildAutomaton(static_cast<int>(state.range(0)));
    const std::string& page = Page();
    std::size_t reports = 0;
    for (auto _ : state) {
        reports = 0;
        s->Scan(reinterpret_cast<const unsigned char*>(page.data()), page.size(),
                [&](std::size_t, std::uint32_t) {
                    ++reports;
                    return true;
                });
        benchmark::DoNotOptimize(reports);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["reports"] = static_cast<double>(reports);
}

void BM_Reference_Hyperscan(benchmark::State& state) {
    const auto phrases = Phrases(static_cast<int>(state.range(0)));
    std::vector<const char*> exprs;
    std::vector<std::size_t> lens;
    std::vector<unsigned> flags, ids;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        exprs.push_back(phrases[i].c_str());
        lens.push_back(phrases[i].size());
        flags.push_back(0);
        ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(),
                             static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, nullptr, &db,
                             &err) != HS_SUCCESS) {
        state.SkipWithError(err ? err->message : "hyperscan compile failed");
        hs_free_compile_error(err);
        return;
    }
    hs_scratch_t* scratch = nullptr;
    hs_alloc_scratch(db, &scratch);
    const std::string& page = Page();
    std::size_t reports = 0;
    auto onMatch = [](unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) -> int {
        ++*static_cast<std::size_t*>(ctx);
        return 0;
    };
    for (auto _ : state) {
        reports = 0;
        hs_scan(db, page.data(), static_cast<unsigned>(page.size()), 0, scratch, onMatch, &reports);
        benchmark::DoNotOptimize(reports);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["reports"] = static_cast<double>(reports);
    hs_free_scratch(scratch);
    hs_free_database(db);
}

BENCHMARK(BM_DvContentSearch_Search)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_DvContentSearch_ScanOnly)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Reference_Hyperscan)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    const std::string t = "/min_time:0.500";
    std::vector<benchsupport::Ratio> ratios;
    for (const char* n : {"1000", "20000"}) {
        const std::string ref = std::string("BM_Reference_Hyperscan/") + n + t;
        ratios.push_back({std::string("BM_DvContentSearch_Search/") + n + t, ref, "bytes_per_second"});
        ratios.push_back({std::string("BM_DvContentSearch_ScanOnly/") + n + t, ref, "bytes_per_second"});
    }
    return benchsupport::RunWithRatios(argc, argv, ratios);
}
