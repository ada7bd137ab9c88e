#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace quorel_time {

inline constexpr std::int32_t kNanosecondTimescale = 1'000'000'000;

// Whole seconds plus nanoseconds below one second.
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

struct TimeError {
    std::string message;
};

// A media timestamp: `value` ticks of 1/`timescale` second.
struct Time {
    std::int64_t value = 0;
    std::int32_t timescale = kNanosecondTimescale;

    // The monotonic clock in nanoseconds.
    static std::expected<Time, TimeError> now();
    static std::expected<Time, TimeError> from_nanos(__int128 nanoseconds);

    // Move the time by a duration in its own timescale; the tick count of the
    // duration rounds down.
    std::expected<Time, TimeError> checked_add_duration(Duration duration) const;
    std::expected<Time, TimeError> checked_sub_duration(Duration duration) const;

    friend bool operator==(const Time&, const Time&) = default;
};

}  // namespace quorel_time
