#pragma once

// The bounds of a camera configuration that comes from outside the capture
// (a project file, a command): a preference the capture matches to what the
// device offers, beyond any device's sides and rates. Beyond them the
// capture's 32-bit float rate would be infinite, or its frame arithmetic
// meaningless.

#include <cstdint>

namespace quorel_store {

inline constexpr std::int64_t kLargestCameraSide = 16384;
inline constexpr double kFastestCameraFrameRate = 1000.0;

// Sides from 1 to 16384 pixels, a frame rate above 0 and at most 1000 a
// second (not-a-number is outside).
constexpr bool camera_configuration_in_bounds(std::int64_t width, std::int64_t height, double framerate) {
    return width >= 1 && width <= kLargestCameraSide && height >= 1 && height <= kLargestCameraSide &&
           framerate > 0.0 && framerate <= kFastestCameraFrameRate;
}

}  // namespace quorel_store
