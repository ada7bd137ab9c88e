/*
 * Tells the kernel's release and machine and the name of the time zone, with "Unknown" in place of
 * what can't be found.
 */
#include "quorel_sys/system_info.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace quorel_sys {

OsInfo os_info() {
    utsname name{};
    if (uname(&name) != 0) {
        return {"Unknown", "Unknown"};
    }
    auto or_unknown = [](const char* text) { return *text != '\0' ? std::string(text) : std::string("Unknown"); };
    return {or_unknown(name.release), or_unknown(name.machine)};
}

// Asks `TZ`, then the first line of `/etc/timezone`, then the link `/etc/localtime`; a source that
// is missing or blank passes to the next.
std::string system_time_zone() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string_view value(tz);
        // `TZ` may start with a colon: ":Europe/Paris" means "Europe/Paris", and ":" alone counts
        // as unset.
        if (value.starts_with(':')) {
            value.remove_prefix(1);
        }
        if (!value.empty()) {
            return std::string(value);
        }
    }
    std::ifstream file("/etc/timezone");
    std::string line;
    if (std::getline(file, line)) {
        const auto end = line.find_last_not_of(" \t\r");
        if (end != std::string::npos) {
            return line.substr(0, end + 1);
        }
    }
    std::error_code error;
    const std::string target = std::filesystem::read_symlink("/etc/localtime", error).string();
    constexpr std::string_view kZoneInfo = "zoneinfo/";
    if (const auto at = target.find(kZoneInfo); !error && at != std::string::npos) {
        // A link to `/usr/share/zoneinfo/Europe/Paris` gives "Europe/Paris".
        return target.substr(at + kZoneInfo.size());
    }
    return "Unknown";
}

}  // namespace quorel_sys
