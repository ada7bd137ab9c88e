#pragma once

// What the media benchmarks share: each times a library against the ffmpeg
// command line on the same input, the two interleaved round by round so that
// the machine's load falls on both alike.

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

}  // namespace quorel_media_tool::bench
