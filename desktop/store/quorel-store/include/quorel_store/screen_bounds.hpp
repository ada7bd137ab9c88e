#pragma once

// The bounds of a screen region that comes from outside the capture (a
// project file, a command): no display or window is larger than an X screen,
// whose sides and places are 16-bit. Beyond them a capture's buffers, sized
// from the region, could only wrap.

#include <cstdint>

namespace quorel_store {

inline constexpr std::int64_t kLargestScreenSide = 32767;

// Sides from 1 to 32767 pixels, the corner within ±32767.
constexpr bool screen_region_in_bounds(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
    const auto within = [](std::int64_t value, std::int64_t low, std::int64_t high) {
        return value >= low && value <= high;
    };
    return within(width, 1, kLargestScreenSide) && within(height, 1, kLargestScreenSide) &&
           within(x, -kLargestScreenSide, kLargestScreenSide) && within(y, -kLargestScreenSide, kLargestScreenSide);
}

}  // namespace quorel_store
