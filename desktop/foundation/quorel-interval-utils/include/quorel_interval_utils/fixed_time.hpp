#pragma once

// Fixed-point time: a signed 64-bit count of ticks, the grid of
// `quorel_time::kTicksPerSecond`. The timeline algorithms compute on these
// exact integers; the store keeps floating-point seconds, and a result goes
// back through `fixed_to_secs`.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>

#include <fmt/format.h>

#include "quorel_time/ticks.hpp"

namespace quorel_interval_utils {

// The largest magnitude, in seconds, of any time the project holds (a
// timeline position, a duration, or a wall-clock time up to the year 2286).
// Times are refused beyond it where they enter, so fixed-point sums of them
// never come near the ends of the 64-bit range.
inline constexpr double kTimeLimitSeconds = 1e10;

// Whether `seconds` is finite and within the limit.
inline bool time_in_range(double seconds) { return seconds >= -kTimeLimitSeconds && seconds <= kTimeLimitSeconds; }

struct NonFiniteTime {
    std::string message;
};

// Seconds on the tick grid, rounded half away from zero, saturating at the ends of
// the signed 64-bit range. Not-a-number and infinities are refused: a time
// the store cannot hold as a number must not turn into some position.
std::expected<std::int64_t, NonFiniteTime> fixed_from_secs(double seconds);

// A duration of whole seconds and nanoseconds (below 10^9); always finite.
std::int64_t fixed_from_duration(std::uint64_t seconds, std::uint32_t nanoseconds);

// The seconds of a fixed-point time.
inline double fixed_to_secs(std::int64_t units) {
    return static_cast<double>(units) / static_cast<double>(quorel_time::kTicksPerSecond);
}

// A fixed-point time for log messages: `{}` writes the display form ("1.5s"),
// `{:?}` the debug form ("15000 (1.5s)"). Width, fill and precision are
// ignored, the wrapper always writes its own pattern.
struct FixedTime {
    std::int64_t value = 0;
};

// The seconds in the shortest decimal text that reads back to the same double,
// positional, without a trailing ".0": 15000 -> "1.5", 1 -> "0.0001".
std::string fixed_seconds_text(std::int64_t units);
std::string display_text(FixedTime time);
std::string debug_text(FixedTime time);

}  // namespace quorel_interval_utils

template <>
struct fmt::formatter<quorel_interval_utils::FixedTime> {
    bool debug = false;

    constexpr auto parse(fmt::format_parse_context& context) {
        auto it = context.begin();
        for (; it != context.end() && *it != '}'; ++it) {
            debug = debug || *it == '?';
        }
        return it;
    }

    template <typename Context>
    auto format(quorel_interval_utils::FixedTime time, Context& context) const {
        const std::string text = debug ? debug_text(time) : display_text(time);
        // Copied as it is: a format_to here would compile the whole of fmt's
        // formatting (every argument type's) into each unit that logs a time.
        return std::copy(text.begin(), text.end(), context.out());
    }
};
