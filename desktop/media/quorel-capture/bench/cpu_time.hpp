#pragma once

// User and system CPU seconds of a process (or, with `thread`, of one of its
// threads) so far, from /proc.

#include <unistd.h>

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

}  // namespace quorel_capture_bench
