#pragma once

// User and system CPU seconds and page faults of a process (or, with `thread`, of one of its
// threads) so far, from /proc.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorel_capture_bench {

// The sum of fields `first` and `last` (counted from 1) of a process's (or
// thread's) /proc stat line.
inline double stat_fields(pid_t pid, pid_t thread, int first, int last) {
    std::ifstream stat("/proc/" + std::to_string(pid) + (thread != 0 ? "/task/" + std::to_string(thread) : "") + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double sum = 0;
    for (int i = 3; i <= last && fields >> field; ++i) {
        if (i == first || i == last) {
            sum += std::stod(field);
        }
    }
    return sum;
}

inline double cpu_seconds(pid_t pid, pid_t thread = 0) {
    return stat_fields(pid, thread, 14, 15) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Minor and major page faults so far, those of the kernel's own page-ins
// (a populated mapping's) among them.
inline double page_faults(pid_t pid, pid_t thread = 0) { return stat_fields(pid, thread, 10, 12); }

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
