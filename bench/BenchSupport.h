// Runs the registered benchmarks and then prints, for each measured case, its ratio
// against the reference measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchsupport {

// The kernel's high-water mark of resident memory, reset at the start (Linux:
// /proc/self/clear_refs "5"); what the process held before is subtracted.
class PeakResident {
public:
    PeakResident() {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        base_ = Field("VmRSS:");
    }
    double MiB() const { return static_cast<double>(Field("VmHWM:") - base_) / 1024.0; }

private:
    static long Field(const char* name) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + std::strlen(name), nullptr, 10);
        }
        return 0;
    }
    long base_ = 0;
};

// Keeps each run's figures while printing them as the console reporter does.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            Figures f;
            f.realNs = r.GetAdjustedRealTime();
            for (const auto& [name, counter] : r.counters) f.counters[name] = counter.value;
            figures_[r.benchmark_name()] = f;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    struct Figures {
        double realNs = 0;
        std::map<std::string, double> counters;
    };
    const std::map<std::string, Figures>& Results() const { return figures_; }

private:
    std::map<std::string, Figures> figures_;
};

struct Ratio {
    std::string measured;   // benchmark name
    std::string reference;  // benchmark name
    std::string counter;    // empty: compare time per iteration (lower is better); else a rate counter
};

// A target of the table in docs/PERFORMANCE.md: ours over the reference in time (the
// inverse of the rates), met when at most the goal.
struct Target {
    std::string name;
    std::string measured;
    std::string reference;
    std::string counter;  // a rate counter of both runs
    double goal;
};

// Prints "target NAME time_ratio=R goal=G met|short" for each target measured in the run.
inline void PrintTargets(const std::map<std::string, RecordingReporter::Figures>& res,
                         const std::vector<Target>& targets) {
    for (const auto& t : targets) {
        auto m = res.find(t.measured);
        auto ref = res.find(t.reference);
        if (m == res.end() || ref == res.end()) continue;
        const double a = m->second.counters.count(t.counter) ? m->second.counters.at(t.counter) : 0;
        const double b = ref->second.counters.count(t.counter) ? ref->second.counters.at(t.counter) : 0;
        if (a <= 0 || b <= 0) continue;
        const double ratio = b / a;
        std::printf("target %s time_ratio=%.2f goal=%.0f %s\n", t.name.c_str(), ratio, t.goal,
                    ratio <= t.goal ? "met" : "short");
    }
}

inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                         const std::vector<Target>& targets = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& res = reporter.Results();
    std::printf("\nRatios against the reference measured in this run:\n");
    for (const auto& r : ratios) {
        auto m = res.find(r.measured);
        auto ref = res.find(r.reference);
        if (m == res.end() || ref == res.end()) continue;
        if (r.counter.empty()) {
            std::printf("  %-58s %8.2fx the time of %s\n", r.measured.c_str(),
                        m->second.realNs / ref->second.realNs, r.reference.c_str());
        } else {
            const double a = m->second.counters.count(r.counter) ? m->second.counters.at(r.counter) : 0;
            const double b = ref->second.counters.count(r.counter) ? ref->second.counters.at(r.counter) : 0;
            std::printf("  %-58s %8.3fx the %s of %s\n", r.measured.c_str(), b > 0 ? a / b : 0.0,
                        r.counter.c_str(), r.reference.c_str());
        }
    }
    PrintTargets(res, targets);
    return 0;
}

}  // namespace benchsupport
