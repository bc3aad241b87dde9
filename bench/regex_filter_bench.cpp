// Hostile address shapes against the URL decision: a regular-expression filter that a
// backtracking matcher runs away on (".*\.client\." on an address without a match), and
// hosts far longer than DNS allows. Each at 1, 4 and 16 KB, in KB of address per second:
// bounded work is a cost per KB that does not grow with the address. The reference is
// the backtracking matcher on the same expression and addresses.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <dwplatform/paths.h>

#include "BenchSupport.h"
#include "DvDbWriter.h"
#include "store/ContentFilterStore.h"

namespace {

namespace fs = std::filesystem;

const char* const kRunaway = ".*\\.client\\.";

// An address of about kb KB with no ".client." in it.
std::string NoMatchAddress(std::int64_t kb) {
    std::string address = "example.com/";
    while (address.size() < static_cast<std::size_t>(kb) * 1024) address += "segment.name/";
    return address;
}

void SetKBRate(benchmark::State& state) {
    state.counters["KB_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsRate);
}

void BM_Regex_NoMatch(benchmark::State& state) {
    const brenhall::RegexMatcher matcher(kRunaway);
    if (matcher.GetEngine() != brenhall::RegexMatcher::Engine::kLinear) state.SkipWithError("not linear");
    const std::string address = NoMatchAddress(state.range(0));
    std::int64_t matched = 0;
    for (auto _ : state) matched += matcher.Search(address) == brenhall::RegexAnswer::kMatch;
    benchmark::DoNotOptimize(matched);
    SetKBRate(state);
}

void BM_Reference_Backtracking_NoMatch(benchmark::State& state) {
    const auto matcher = brenhall::RegexMatcher::BacktrackingOnly(kRunaway);
    const std::string address = NoMatchAddress(state.range(0));
    std::int64_t matched = 0;
    for (auto _ : state) matched += matcher->Search(address) == brenhall::RegexAnswer::kMatch;
    benchmark::DoNotOptimize(matched);
    SetKBRate(state);
}

struct Store {
    fs::path dir;
    std::unique_ptr<brenhall::ContentFilterStore> store;
    brenhall::CategoryStates states{};

    Store() {
        dir = fs::temp_directory_path() / ("dw-regex-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::wstring folder = dwplatform::UnixPathToWindows(dir.string()) + L"\\";
        {
            dvdb::DvDbWriter sys(folder + L"s.db");
            if (!sys.Create()) throw std::runtime_error("create: " + sys.GetLastError());
            sys.ImportHashFromString("0\n" + brenhall::UrlKeyHash("blocked.example") + "0005\n");
            sys.ImportRegexFiltersFromString(L"0\n1\t.*\\.client\\.\t09\n");
            sys.ImportPhrasesFromString(L"0\n1\tunused\t1\t1\t1\n");
        }
        store = std::make_unique<brenhall::ContentFilterStore>(folder);
        store->Open();
        states[5] = brenhall::kStateBlock;
        states[9] = brenhall::kStateBlock;
    }
    ~Store() {
        store.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Store& TheStore() {
    static Store store;
    return store;
}

// The whole decision of a fresh address with the filter's expression in "s.db".
void BM_Classify_RegexNoMatch(benchmark::State& state) {
    Store& s = TheStore();
    const std::string tail = NoMatchAddress(state.range(0));
    int n = 0;
    std::int64_t decided = 0;
    for (auto _ : state) {
        brenhall::UrlInfo url;
        url.Parse("http://a" + std::to_string(n++) + "." + tail);
        decided += s.store->ClassifyUrl(url, s.states).state;
    }
    if (decided != 0) state.SkipWithError("decided");
    SetKBRate(state);
}

// A fresh host of about range(0) KB of one-letter labels under "blocked.example": the
// decision finds the listed parent domain after at most one key per parent length.
void BM_Classify_LongHost(benchmark::State& state) {
    Store& s = TheStore();
    std::string labels;
    while (labels.size() < static_cast<std::size_t>(state.range(0)) * 1024) labels += "a.";
    int n = 0;
    std::int64_t blocked = 0;
    for (auto _ : state) {
        brenhall::UrlInfo url;
        url.Parse("http://x" + std::to_string(n++) + "." + labels + "blocked.example/");
        blocked += s.store->ClassifyUrl(url, s.states).state == brenhall::kStateBlock;
    }
    if (blocked != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("not blocked");
    SetKBRate(state);
}

BENCHMARK(BM_Regex_NoMatch)->Arg(1)->Arg(4)->Arg(16)->MinTime(0.3);
BENCHMARK(BM_Reference_Backtracking_NoMatch)->Arg(1)->Arg(4)->Arg(16)->MinTime(0.3);
BENCHMARK(BM_Classify_RegexNoMatch)->Arg(1)->Arg(4)->Arg(16)->MinTime(0.3);
BENCHMARK(BM_Classify_LongHost)->Arg(1)->Arg(4)->Arg(16)->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
    const std::string ours = "BM_Regex_NoMatch/";
    const std::string ref = "BM_Reference_Backtracking_NoMatch/";
    const std::string classify = "BM_Classify_RegexNoMatch/";
    const std::string host = "BM_Classify_LongHost/";
    const std::string tail = "/min_time:0.300";
    const std::string rate = "KB_per_second";
    return benchsupport::RunWithRatios(
        argc, argv,
        {
            {ours + "16" + tail, ref + "16" + tail, rate},
            {ours + "16" + tail, ours + "1" + tail, rate},
            {ref + "16" + tail, ref + "1" + tail, rate},
            {classify + "16" + tail, classify + "1" + tail, rate},
            {host + "16" + tail, host + "1" + tail, rate},
        },
        {
            // The automaton against the backtracking matcher on the 16 KB address.
            {"regex_nomatch_16k", ours + "16" + tail, ref + "16" + tail, rate, 1},
            // Cost per KB at 16 KB over the cost per KB at 1 KB: linear stays near 1.
            {"regex_nomatch_linear", ours + "16" + tail, ours + "1" + tail, rate, 2},
            {"classify_regex_linear", classify + "16" + tail, classify + "1" + tail, rate, 2},
            {"classify_long_host_linear", host + "16" + tail, host + "1" + tail, rate, 2},
        });
}
