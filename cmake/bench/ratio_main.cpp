// The main of every benchmark binary: Google Benchmark's, with the ratios of
// the pairs the binary registered, and its times against their goals, printed
// after the runs.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorel_bench/ratio.hpp"

namespace quorel_bench {
namespace {

// A function-local static is built on first call, so a registration made by a static initialiser
// in another unit finds a live vector whatever order the units initialise in.
std::vector<std::pair<std::string, std::string>>& ratios() {
    static std::vector<std::pair<std::string, std::string>> pairs;
    return pairs;
}

std::vector<std::pair<std::string, double>>& goals() {
    static std::vector<std::pair<std::string, double>> registered;
    return registered;
}

// The console's output, keeping each benchmark's real time per iteration of
// every repetition.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates (mean, median, deviation) as
            // runs; counting them would bend the median taken here. A run that failed has no
            // usable time.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                // The adjusted time is per iteration in the benchmark's own unit; dividing by the
                // unit's multiplier gives seconds, so benchmarks shown in different units compare.
                // A time of 12.3 ms is stored as 12.3 / 1000 = 0.0123.
                times_[run.benchmark_name()].push_back(run.GetAdjustedRealTime() /
                                                       benchmark::GetTimeUnitMultiplier(run.time_unit));
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [measured, baseline] : ratios()) {
            const auto a = times_.find(measured);
            const auto b = times_.find(baseline);
            if (a == times_.end() || b == times_.end()) {
                continue;  // filtered out or failed
            }
            // Above 1 the measured benchmark is the slower: medians of 3 ms and 2 ms print 1.50.
            std::printf("ratio %s / %s: %.2f (medians of %zu and %zu runs)\n", measured.c_str(), baseline.c_str(),
                        median(a->second) / median(b->second), a->second.size(), b->second.size());
        }
        for (const auto& [measured, goal] : goals()) {
            const auto times = times_.find(measured);
            if (times == times_.end()) {
                continue;
            }
            // Real times per iteration are kept in seconds.
            const double milliseconds = median(times->second) * 1000.0;
            // The unrounded median is compared and equality meets the goal: 40.0 against 40 is
            // met, 40.004 is missed though it prints as 40.00. A miss leaves the exit code alone.
            std::printf("goal %s: %.2f ms, goal %.2f ms: %s (median of %zu runs)\n", measured.c_str(), milliseconds,
                        goal, milliseconds <= goal ? "met" : "missed", times->second.size());
        }
        std::fflush(stdout);
    }

private:
    // Takes a copy, as sorting would reorder the stored times. `values` must not be empty; an
    // entry of `times_` is created only along with its first time. {3, 1, 2} gives 2, {1, 2, 3, 4}
    // gives (2 + 3) / 2 = 2.5.
    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t mid = values.size() / 2;
        return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
    }

    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

// The result carries no news: it gives the macro's static constant a value to be initialised with,
// which is what runs the call before `main`.
bool add_ratio(std::string measured, std::string baseline) {
    ratios().emplace_back(std::move(measured), std::move(baseline));
    return true;
}

bool add_goal(std::string measured, double milliseconds) {
    goals().emplace_back(std::move(measured), milliseconds);
    return true;
}

}  // namespace quorel_bench

int main(int argc, char** argv) {
    // Removes the flags the library knows from `argv`, so what the next check finds is a mistyped
    // or foreign argument.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    quorel_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
