/*
 * Provides the byte-to-float table that texel reads use and the per-pixel fragment stage, which
 * maps a framebuffer position into a view's frame and returns background, a fixed colour or a
 * sample.
 */
#include "gpu/shader.hpp"

#include <algorithm>

namespace quorel_window::gpu::shader {

namespace {

constexpr std::array<float, 256> unorm_table() {
    std::array<float, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<float>(i) / 255.0f;
    }
    return table;
}

}  // namespace

const std::array<float, 256> kUnorm = unorm_table();

Rgba fragment(float px, float py, const FragmentInput& input,
              std::span<const FrameMetadata, kMetadataRecords> metadata,
              std::span<const FrameTextures* const, kMaxViews> slots) {
    // Like a shader's bounds-checked uniform access, an index past the array
    // reads its last record.
    const FrameMetadata& frame = metadata[std::min<std::size_t>(input.channel, kMetadataRecords - 1)];
    const float u = (px - frame.position[0]) / frame.size[0];
    const float v = (py - frame.position[1]) / frame.size[1];
    if (outside_frame(u) || outside_frame(v)) {
        return input.is_dark_mode ? kDarkBackground : kLightBackground;
    }
    // Tested after the frame bounds, so records without textures still show background outside
    // their frame, and before the lookup, which would otherwise read past the slots.
    if (input.channel >= kMaxViews) {
        return kNoTextureSlot;
    }
    return sample_slot(*slots[input.channel], input.is_nv12, u, v);
}

}  // namespace quorel_window::gpu::shader
