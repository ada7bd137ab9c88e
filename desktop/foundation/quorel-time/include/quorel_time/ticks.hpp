#pragma once

// Time on the project's timeline: integer ticks of 1/10000 s, the store's
// grid, from the resolver to every frame and sample. Frames and samples are
// indices on a rational rate, and one rule turns a time into an index: the
// frame (or sample) that shows at t is the last whose start is at or before
// t. Every other conversion is derived from that rule, so the renderer, the
// decoder and the timeline writers cannot round a cut differently.

#include <compare>
#include <cstdint>

#include "quorel_time/time.hpp"

namespace quorel_time {

inline constexpr std::int64_t kTicksPerSecond = 10'000;

// Sums and differences saturate at the ends of the 64-bit range instead of
// overflowing: a time from outside (a seek to -1e300 s becomes the lowest
// tick) may meet the look-ahead and lateness bounds of a preview, and must
// come out as a time at the end of the range, not as undefined behaviour.
struct Ticks {
    std::int64_t value = 0;

    friend constexpr auto operator<=>(Ticks, Ticks) = default;
    friend constexpr Ticks operator+(Ticks a, Ticks b) {
        std::int64_t sum = 0;
        if (__builtin_add_overflow(a.value, b.value, &sum)) {
            return {b.value < 0 ? INT64_MIN : INT64_MAX};
        }
        return {sum};
    }
    friend constexpr Ticks operator-(Ticks a, Ticks b) {
        std::int64_t difference = 0;
        if (__builtin_sub_overflow(a.value, b.value, &difference)) {
            return {b.value < 0 ? INT64_MAX : INT64_MIN};
        }
        return {difference};
    }
    friend constexpr Ticks operator-(Ticks a) { return Ticks{0} - a; }
    constexpr Ticks& operator+=(Ticks other) {
        *this = *this + other;
        return *this;
    }
};

namespace literals {

// `0.4_s`: a time written in seconds, on the grid (constants and tests).
consteval Ticks operator""_s(long double seconds) {
    return {static_cast<std::int64_t>(seconds * kTicksPerSecond + 0.5L)};
}
consteval Ticks operator""_s(unsigned long long seconds) {
    return {static_cast<std::int64_t>(seconds) * kTicksPerSecond};
}

}  // namespace literals

// `num` / `den` per second: 30000/1001 frames, 48000 samples. Both positive.
struct Rate {
    std::int64_t num = 0;
    std::int64_t den = 1;
    friend constexpr bool operator==(Rate, Rate) = default;
};

// The grid of the store's seconds: the nearest tick, half away from zero;
// not-a-number gives 0 and the infinities the ends of the range.
Ticks ticks_from_seconds(double seconds);
// For the edges only: logs, the user interface, a codec's own API.
double seconds(Ticks t);

// The index that shows at `t`: the last whose start is at or before it
// (rounds down, negative times too).
std::int64_t index_at(Ticks t, Rate rate);
// The first tick at which `index` shows: its start, rounded up to the grid.
// A frame is drawn at this tick.
Ticks start_of(std::int64_t index, Rate rate);
// The first index drawn at or after `t` (whose `start_of` is at or after
// it): the frame where something that begins at `t` first shows.
std::int64_t first_index_from(Ticks t, Rate rate);
// The indices that start before `t`, exactly. Several samples share a tick,
// so sample ranges are counted from their exact starts instead of from the
// ticks they are drawn at.
std::int64_t count_before(Ticks t, Rate rate);

// The first tick at which a media timestamp shows (its time rounded up to the
// grid): a frame stamped `time` shows at t exactly when this is at or before t.
Ticks first_tick_of(Time time);

}  // namespace quorel_time
