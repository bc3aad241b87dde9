// Importing address hashes into a new encrypted database, as `dvdb import-hash` does (one
// transaction around the import): 10,000, 100,000 and 1,000,000 entries of distinct keys
// in no order. The reference is the 10,000-entry import: an import that grows with the
// list alone costs the same per entry at every size.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <dwplatform/paths.h>

#include <brenhall/Text.h>

#include "BenchSupport.h"
#include "DvDbWriter.h"
#include "store/ContentFilterStore.h"

namespace {

namespace fs = std::filesystem;

// "0" and then one line per entry: a key, flag 00 and one category, keys in the order of
// their addresses (so in no order of their own).
const std::string& HashText(int entries) {
    static std::map<int, std::string> texts;
    std::string& text = texts[entries];
    if (!text.empty()) return text;
    text.reserve(static_cast<std::size_t>(entries) * 49 + 2);
    text = "0\n";
    for (int i = 0; i < entries; ++i) {
        text += brenhall::UrlKeyHash("host" + std::to_string(i) + ".example/");
        text += "00";
        text += brenhall::StringToHex(std::string(1, static_cast<char>(1 + i % 200)));
        text += '\n';
    }
    return text;
}


void BM_ImportHash(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    const std::string& text = HashText(entries);
    const fs::path dir = fs::temp_directory_path() / ("dw-import-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::wstring file = dwplatform::UnixPathToWindows((dir / "s.db").string());
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dir / "s.db");
        {
            dvdb::DvDbWriter db(file);
            if (!db.Create()) throw std::runtime_error("create: " + db.GetLastError());
        }
        state.ResumeTiming();
        const benchsupport::PeakResident resident;
        dvdb::DvDbWriter db(file);
        if (!db.Open(brenhall::kDbOpenReadWrite) || !db.Execute("BEGIN IMMEDIATE") ||
            !db.ImportHashFromString(text) || !db.Execute("COMMIT")) {
            state.SkipWithError(db.GetLastError().c_str());
            break;
        }
        db.Close();
        peak = std::max(peak, resident.MiB());
    }
    state.counters["entries_per_second"] =
        benchmark::Counter(static_cast<double>(entries) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["peak_MiB"] = peak;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_ImportHash)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    const std::string rate = "entries_per_second";
    const std::string reference = "BM_ImportHash/10000/min_time:1.000/real_time";
    const std::vector<benchsupport::Ratio> ratios = {
        {"BM_ImportHash/100000/min_time:1.000/real_time", reference, rate},
        {"BM_ImportHash/1000000/min_time:1.000/real_time", reference, rate},
    };
    // Time per entry at 1,000,000 over time per entry at 10,000.
    const std::vector<benchsupport::Target> targets = {
        {"import_hash_1m", "BM_ImportHash/1000000/min_time:1.000/real_time", reference, rate, 2},
    };
    return benchsupport::RunWithRatios(argc, argv, ratios, targets);
}
