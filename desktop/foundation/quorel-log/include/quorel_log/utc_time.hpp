#pragma once

// Calendar arithmetic in UTC without the C library's time-zone state. The
// representable range is the years -262143 to 262143; values outside it have
// no calendar form.

#include <cstdint>
#include <optional>
#include <string>

namespace quorel_log {

struct UtcDateTime {
    std::int64_t year;
    unsigned month;   // 1..12
    unsigned day;     // 1..31
    unsigned hour;    // 0..23
    unsigned minute;  // 0..59
    unsigned second;  // 0..59
};

// Seconds since the Unix epoch (negative before 1970) to the calendar, or
// nothing when outside the representable range.
std::optional<UtcDateTime> utc_from_unix_seconds(std::int64_t seconds);

// "%Y-%m-%d %H:%M:%S UTC", e.g. "1973-11-29 21:33:09 UTC".
std::string format_utc_date_time(const UtcDateTime& value);

// Milliseconds since the Unix epoch, UTC, of the current instant.
std::int64_t unix_millis_now();

}  // namespace quorel_log
