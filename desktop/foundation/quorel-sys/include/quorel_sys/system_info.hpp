#pragma once

// What reports and usage events say about the machine they come from.

#include <string>

namespace quorel_sys {

struct OsInfo {
    // The kernel release, "Unknown" when it cannot be read.
    std::string version;
    // The machine name the kernel reports ("x86_64"), "Unknown" when it
    // cannot be read.
    std::string arch;
};

OsInfo os_info();

// The time-zone identifier: TZ, /etc/timezone, or the zone /etc/localtime
// links to; "Unknown" when none can be read.
std::string system_time_zone();

}  // namespace quorel_sys
