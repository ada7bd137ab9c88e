#pragma once

// The arithmetic every layout shares: float to integer conversions that
// truncate toward zero and saturate (NaN gives 0), and frame lookup by name.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "quorel_render/video/pipeline/layout.hpp"

namespace quorel_render::video::pipeline::layout::geometry {

inline std::int32_t to_i32(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^31 is exact in float; every float below it fits.
    if (value >= 2147483648.0F) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < -2147483648.0F) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

inline std::uint32_t to_u32(float value) {
    if (std::isnan(value) || value <= 0.0F) {
        return 0;
    }
    if (value >= 4294967296.0F) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

// `total` − (`a` + `b`) in integers, saturated: a huge frame pushes its layer
// off the output instead of overflowing.
inline std::int32_t minus_sum(std::int64_t total, std::int32_t a, std::int32_t b) {
    const std::int64_t value = total - (std::int64_t{a} + b);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

inline float to_f32(std::uint32_t value) { return static_cast<float>(value); }

// The larger side of the output, compared as integers.
inline float long_side(const LayoutContext& context) { return to_f32(std::max(context.width, context.height)); }

inline bool landscape(const LayoutContext& context) { return context.width > context.height; }

// The first frame of that name, byte for byte.
inline const LayerFrame* find_frame(const std::vector<LayerFrame>& frames, std::string_view name) {
    for (const LayerFrame& frame : frames) {
        if (frame.name == name) {
            return &frame;
        }
    }
    return nullptr;
}

inline LayerPlacement place(const LayerFrame& frame, std::int32_t x, std::int32_t y, std::uint32_t width,
                            std::uint32_t height, SourceRect source, std::uint32_t border_radius) {
    return LayerPlacement{.layer = std::string(frame.name),
                          .x = x,
                          .y = y,
                          .width = width,
                          .height = height,
                          .source_x = source.x,
                          .source_y = source.y,
                          .source_width = source.width,
                          .source_height = source.height,
                          .border_radius = border_radius};
}

inline SourceRect whole_frame(const LayerFrame& frame) { return {0, 0, frame.width, frame.height}; }

}  // namespace quorel_render::video::pipeline::layout::geometry
