#pragma once

// What the media benchmarks share: each times a library against the ffmpeg
// command line on the same input, the two interleaved round by round so that
// the machine's load falls on both alike.

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorel_media_tool::bench {

inline double seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Ends the benchmark when a step fails: its figures would mean nothing.
inline void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
        std::exit(1);
    }
}

inline void run_command(const std::string& command) { check(std::system(command.c_str()) == 0, command); }

// The median seconds of `ours` and of `theirs` over the rounds.
inline std::pair<double, double> interleave(int rounds, const std::function<void()>& ours,
                                            const std::function<void()>& theirs) {
    std::vector<double> our_times;
    std::vector<double> their_times;
    for (int round = 0; round < rounds; ++round) {
        our_times.push_back(seconds(ours));
        their_times.push_back(seconds(theirs));
    }
    return {median(our_times), median(their_times)};
}

// Wall and processor seconds (user and system) of one run.
struct Usage {
    double wall = 0.0;
    double cpu = 0.0;
};

inline double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `run`'s wall time and the processor time it cost: this process's own
// (every thread, also those that ended) for `who` RUSAGE_SELF, that of the
// children it waited for with RUSAGE_CHILDREN.
inline Usage usage_of(int who, const std::function<void()>& run) {
    const double before = cpu_seconds(who);
    const double wall = seconds(run);
    return {wall, cpu_seconds(who) - before};
}

// Paired rounds of `ours` (run in this process) and `theirs` (a command it
// runs and waits for, or with `their_who` RUSAGE_SELF a run in this process
// too): the medians of each side's wall and processor seconds, and the
// medians of the rounds' ratios ours ÷ theirs.
struct PairedUsage {
    Usage ours;
    Usage theirs;
    double wall_ratio = 0.0;
    double cpu_ratio = 0.0;
};

inline PairedUsage interleave_usage(int rounds, const std::function<void()>& ours, const std::function<void()>& theirs,
                                    int their_who = RUSAGE_CHILDREN) {
    std::vector<double> our_wall, our_cpu, their_wall, their_cpu, wall_ratios, cpu_ratios;
    for (int round = 0; round < rounds; ++round) {
        const Usage our = usage_of(RUSAGE_SELF, ours);
        const Usage their = usage_of(their_who, theirs);
        our_wall.push_back(our.wall);
        our_cpu.push_back(our.cpu);
        their_wall.push_back(their.wall);
        their_cpu.push_back(their.cpu);
        wall_ratios.push_back(our.wall / their.wall);
        cpu_ratios.push_back(our.cpu / their.cpu);
    }
    return {{median(our_wall), median(our_cpu)},
            {median(their_wall), median(their_cpu)},
            median(wall_ratios),
            median(cpu_ratios)};
}

// The processors this process may run on (`taskset` sets them).
inline int processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace quorel_media_tool::bench
