#pragma once

// User and system CPU seconds of a process (or, with `thread`, of one of its
// threads) so far, from /proc.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorel_capture_bench {

inline double cpu_seconds(pid_t pid, pid_t thread = 0) {
    std::ifstream stat("/proc/" + std::to_string(pid) + (thread != 0 ? "/task/" + std::to_string(thread) : "") + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The same to the nanosecond, from the scheduler's accounting: the sum over
// the process's live threads, or one thread's.
inline double scheduled_seconds(pid_t pid, pid_t thread = 0) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    const auto of = [](const std::string& task) {
        std::ifstream stat(task + "/schedstat");
        double nanos = 0;
        stat >> nanos;
        return nanos / 1e9;
    };
    if (thread != 0) {
        return of(base + "/" + std::to_string(thread));
    }
    double seconds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
        seconds += of(entry.path().string());
    }
    return seconds;
}

}  // namespace quorel_capture_bench
