#pragma once

// Pairs of benchmarks of one binary whose times the benchmark main compares
// once every benchmark has run: "ratio <measured> / <baseline>: 1.23", from
// the medians of their real times per iteration over the repetitions
// (`--benchmark_repetitions`; `--benchmark_enable_random_interleaving`
// alternates them). A benchmark with a goal is set against it the same way:
// "goal <measured>: 12.3 ms, goal 40 ms: met".

#include <string>

namespace quorel_bench {

// Registers a comparison; names are the benchmarks' full names, arguments
// included ("BM_Echo/45").
bool add_ratio(std::string measured, std::string baseline);

// Registers a goal: the median real time per iteration, in milliseconds, at
// or below which the benchmark meets it.
bool add_goal(std::string measured, double milliseconds);

}  // namespace quorel_bench

#define QUOREL_BENCH_CONCAT_INNER(a, b) a##b
#define QUOREL_BENCH_CONCAT(a, b) QUOREL_BENCH_CONCAT_INNER(a, b)
// QUOREL_BENCHMARK_RATIO("BM_Load", "BM_LoadPlainSqlite");
#define QUOREL_BENCHMARK_RATIO(measured, baseline)                                             \
    [[maybe_unused]] static const bool QUOREL_BENCH_CONCAT(quorel_bench_ratio_, __LINE__) = \
        ::quorel_bench::add_ratio(measured, baseline)

// QUOREL_BENCHMARK_GOAL("BM_TransitionFrame/1080/real_time", 40.0);
#define QUOREL_BENCHMARK_GOAL(measured, milliseconds)                                      \
    [[maybe_unused]] static const bool QUOREL_BENCH_CONCAT(quorel_bench_goal_, __LINE__) = \
        ::quorel_bench::add_goal(measured, milliseconds)
