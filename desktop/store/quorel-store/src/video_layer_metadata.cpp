/*
 * Builds a VideoLayerMetadata from a layer name and its geometry, capping the unsigned sizes so
 * that they fit the signed fields.
 */
#include "quorel_store/video_layer_metadata.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace quorel_store {

namespace {

std::int32_t clamp_to_signed(std::uint32_t value) {
    constexpr auto largest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    // The cap comes before the cast: 3000000000 becomes 2147483647 and 1080 stays 1080, where a
    // bare cast would make 3000000000 negative.
    return static_cast<std::int32_t>(std::min(value, largest));
}

}  // namespace

VideoLayerMetadata video_layer_metadata(std::string layer, std::int32_t x, std::int32_t y, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t border_radius) {
    return VideoLayerMetadata{
        .id = std::move(layer),
        .x = x,
        .y = y,
        .width = clamp_to_signed(width),
        .height = clamp_to_signed(height),
        .border_radius = clamp_to_signed(border_radius),
    };
}

}  // namespace quorel_store
