#pragma once

// Time constants of the product that tests shorten. QUOREL_TIMINGS holds
// comma-separated `name=<digits><unit>` entries (units ns, us, ms, s, min),
// e.g. "auto_save=200ms,analytics_tick=50ms"; it is read once per process and
// child processes inherit it. A name that is not given keeps the product's
// default; a malformed entry is logged once, as a warning, and ignored.
// docs/tools.md lists every name.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorel_time {

inline constexpr std::string_view kTimingsVariable = "QUOREL_TIMINGS";

struct Timings {
    std::map<std::string, std::chrono::nanoseconds, std::less<>> values;
    // One line per ignored entry: "Ignoring QUOREL_TIMINGS entry '<entry>': <why>".
    std::vector<std::string> problems;

    static Timings parse(std::string_view text);

    std::chrono::nanoseconds get(std::string_view name, std::chrono::nanoseconds fallback) const;
};

// The value QUOREL_TIMINGS gives `name`, else `fallback`. Nanoseconds, so that
// no value is rounded: a caller that keeps a coarser type converts on purpose.
std::chrono::nanoseconds tunable(std::string_view name, std::chrono::nanoseconds fallback);

}  // namespace quorel_time
