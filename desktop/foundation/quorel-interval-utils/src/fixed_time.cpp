#include "quorel_interval_utils/fixed_time.hpp"

#include <charconv>
#include <cmath>

namespace quorel_interval_utils {

// The store's seconds on the tick grid, as every other reader rounds them.
std::expected<std::int64_t, NonFiniteTime> fixed_from_secs(double seconds) {
    if (!std::isfinite(seconds)) {
        return std::unexpected(NonFiniteTime{fmt::format("Time is not a finite number: {}", seconds)});
    }
    return quorel_time::ticks_from_seconds(seconds).value;
}

std::int64_t fixed_from_duration(std::uint64_t seconds, std::uint32_t nanoseconds) {
    const double value = static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1000000000.0;
    return quorel_time::ticks_from_seconds(value).value;
}

std::string fixed_seconds_text(std::int64_t units) {
    // Fixed notation of the largest magnitude (about 9.2e14 s) stays far below
    // this size; shortest round-trip digits never need more.
    char buffer[64];
    const double seconds = fixed_to_secs(units);
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

std::string display_text(FixedTime time) { return fixed_seconds_text(time.value) + "s"; }

std::string debug_text(FixedTime time) {
    return fmt::format("{} ({}s)", time.value, fixed_seconds_text(time.value));
}

}  // namespace quorel_interval_utils
