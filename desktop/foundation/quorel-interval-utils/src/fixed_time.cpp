#include "quorel_interval_utils/fixed_time.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace quorel_interval_utils {
namespace {

// 2^63 is exact in a double; every double below it (and at or above -2^63)
// converts to int64 without overflow.
constexpr double kTwoTo63 = 9223372036854775808.0;

std::int64_t saturating_round(double units) {
    const double rounded = std::round(units);  // halves away from zero
    if (rounded >= kTwoTo63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (rounded <= -kTwoTo63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(rounded);
}

}  // namespace

std::expected<std::int64_t, NonFiniteTime> fixed_from_secs(double seconds) {
    if (!std::isfinite(seconds)) {
        return std::unexpected(NonFiniteTime{fmt::format("Time is not a finite number: {}", seconds)});
    }
    return saturating_round(seconds * 10000.0);
}

std::int64_t fixed_from_duration(std::uint64_t seconds, std::uint32_t nanoseconds) {
    const double value = static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1000000000.0;
    return saturating_round(value * 10000.0);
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
