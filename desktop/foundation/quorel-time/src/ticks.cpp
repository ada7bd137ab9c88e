#include "quorel_time/ticks.hpp"

#include <cmath>
#include <limits>

namespace quorel_time {
namespace {

using Wide = __int128;

Wide floor_div(Wide a, Wide b) {
    const Wide q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t narrow(Wide value) {
    constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
    constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value > kMax ? kMax : value < kMin ? kMin : value);
}

}  // namespace

Ticks ticks_from_seconds(double seconds) {
    if (std::isnan(seconds)) {
        return {};
    }
    const double ticks = std::round(seconds * static_cast<double>(kTicksPerSecond));
    // 2^63 is exact as a double; anything at or past it saturates.
    if (ticks >= 9223372036854775808.0) {
        return {std::numeric_limits<std::int64_t>::max()};
    }
    if (ticks <= -9223372036854775808.0) {
        return {std::numeric_limits<std::int64_t>::min()};
    }
    return {static_cast<std::int64_t>(ticks)};
}

double seconds(Ticks t) { return static_cast<double>(t.value) / static_cast<double>(kTicksPerSecond); }

std::int64_t index_at(Ticks t, Rate rate) {
    return narrow(floor_div(Wide{t.value} * rate.num, Wide{kTicksPerSecond} * rate.den));
}

Ticks start_of(std::int64_t index, Rate rate) {
    // ceil(a / b) = -floor(-a / b)
    return {narrow(-floor_div(-(Wide{index} * kTicksPerSecond * rate.den), Wide{rate.num}))};
}

// Worked out wide, so the ends of the tick range (the infinities' ticks) give
// the ends of the index range instead of overflowing.
std::int64_t first_index_from(Ticks t, Rate rate) {
    return narrow(floor_div((Wide{t.value} - 1) * rate.num, Wide{kTicksPerSecond} * rate.den) + 1);
}

std::int64_t count_before(Ticks t, Rate rate) {
    return narrow(-floor_div(-(Wide{t.value} * rate.num), Wide{kTicksPerSecond} * rate.den));
}

Ticks first_tick_of(Time time) {
    if (time.timescale <= 0) {
        return {};
    }
    return {narrow(-floor_div(-(Wide{time.value} * kTicksPerSecond), Wide{time.timescale}))};
}

}  // namespace quorel_time
