#pragma once

// The compositor's shader stages as CPU code: the fragment stage that a GPU
// would run for every covered pixel, and its texture sampling. All colour
// arithmetic is in 32-bit floats, so the render pass and the per-pixel
// reference below produce the same bytes.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "quorel_window/gpu.hpp"

namespace quorel_window::gpu::shader {

struct Rgba {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;
};

// Surface clear colours (the whole surface, outside every view).
inline constexpr Rgba kDarkClear{10.0f / 255.0f, 10.0f / 255.0f, 10.0f / 255.0f, 1.0f};
inline constexpr Rgba kLightClear{1.0f, 1.0f, 1.0f, 1.0f};
// Inside a view but outside its fitted frame.
inline constexpr Rgba kDarkBackground{0.09019607843f, 0.09019607843f, 0.09019607843f, 1.0f};
inline constexpr Rgba kLightBackground{0.96484375f, 0.973f, 0.96484375f, 1.0f};
// Metadata records 8 and 9 have no textures.
inline constexpr Rgba kNoTextureSlot{0.0f, 0.0f, 1.0f, 1.0f};

// An 8-bit unsigned-normalised value as a float.
extern const std::array<float, 256> kUnorm;

// Linear filtering along one axis: the two texels to blend and the weight of
// the second, with repeat addressing (a coordinate past an edge wraps to the
// opposite one).
struct AxisTap {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    float weight = 0.0f;
};

inline AxisTap axis_tap(float coordinate, std::uint32_t size) {
    float texel = coordinate * static_cast<float>(size) - 0.5f;
    // A coordinate that is not a number (a view whose frame size underflowed
    // to zero) must still name texels inside the texture.
    if (!std::isfinite(texel)) {
        texel = 0.0f;
    }
    const float floor = std::floor(texel);
    const auto wrap = [size](double index) {
        double wrapped = std::fmod(index, static_cast<double>(size));
        if (wrapped < 0.0) {
            wrapped += size;
        }
        return static_cast<std::uint32_t>(wrapped);
    };
    return AxisTap{wrap(floor), wrap(static_cast<double>(floor) + 1.0), texel - floor};
}

inline Rgba lerp(const Rgba& from, const Rgba& to, float weight) {
    return Rgba{from.r + (to.r - from.r) * weight, from.g + (to.g - from.g) * weight,
                from.b + (to.b - from.b) * weight, from.a + (to.a - from.a) * weight};
}

// One texel as the shader reads it: missing colour channels read 0, a missing
// alpha 1; a BGRA texture reads in red, green, blue, alpha order.
inline Rgba texel(const Texture& texture, std::uint32_t x, std::uint32_t y) {
    const std::size_t index = static_cast<std::size_t>(y) * texture.width + x;
    const std::uint8_t* p = texture.texels.data();
    switch (texture.format) {
        case TextureFormat::Bgra8Unorm:
            p += index * 4;
            return Rgba{kUnorm[p[2]], kUnorm[p[1]], kUnorm[p[0]], kUnorm[p[3]]};
        case TextureFormat::Rgba8Unorm:
            p += index * 4;
            return Rgba{kUnorm[p[0]], kUnorm[p[1]], kUnorm[p[2]], kUnorm[p[3]]};
        case TextureFormat::R8Unorm:
            return Rgba{kUnorm[p[index]], 0.0f, 0.0f, 1.0f};
        case TextureFormat::Rg8Unorm:
            p += index * 2;
            return Rgba{kUnorm[p[0]], kUnorm[p[1]], 0.0f, 1.0f};
    }
    return Rgba{};
}

inline Rgba sample(const Texture& texture, AxisTap x, AxisTap y) {
    const Rgba top = lerp(texel(texture, x.first, y.first), texel(texture, x.second, y.first), x.weight);
    const Rgba bottom = lerp(texel(texture, x.first, y.second), texel(texture, x.second, y.second), x.weight);
    return lerp(top, bottom, y.weight);
}

// BT.601 limited range; not clamped, the target clamps on write.
inline Rgba nv12_to_rgb(float luma, float chroma_u, float chroma_v) {
    const float y = luma - 0.06274509804f;
    const float u = chroma_u - 0.5f;
    const float v = chroma_v - 0.5f;
    return Rgba{1.164f * y + 1.596f * v, 1.164f * y - 0.392f * u - 0.813f * v, 1.164f * y + 2.017f * u, 1.0f};
}

inline Rgba nv12_sample(const Texture& luma, AxisTap luma_x, AxisTap luma_y, const Texture& chroma, AxisTap chroma_x,
                        AxisTap chroma_y) {
    const Rgba y = sample(luma, luma_x, luma_y);
    const Rgba uv = sample(chroma, chroma_x, chroma_y);
    return nv12_to_rgb(y.r, uv.r, uv.g);
}

// The slot's colour at normalised coordinates (u, v); both NV12 planes are
// sampled at the same coordinates, so the chroma is scaled up by filtering.
inline Rgba sample_slot(const FrameTextures& slot, bool is_nv12, float u, float v) {
    const Texture& primary = slot.primary;
    if (is_nv12) {
        const Texture& secondary = slot.secondary;
        return nv12_sample(primary, axis_tap(u, primary.width), axis_tap(v, primary.height), secondary,
                           axis_tap(u, secondary.width), axis_tap(v, secondary.height));
    }
    return sample(primary, axis_tap(u, primary.width), axis_tap(v, primary.height));
}

// What every vertex of a view carries to the fragment stage.
struct FragmentInput {
    std::uint32_t channel = 0;
    bool is_nv12 = false;
    bool is_dark_mode = false;
};

inline bool outside_frame(float coordinate) { return coordinate < 0.0f || coordinate > 1.0f; }

// The fragment stage at framebuffer position (px, py), pixel centres at
// half-integers. `slots` holds the textures bound to slots 0 to 7.
Rgba fragment(float px, float py, const FragmentInput& input,
              std::span<const FrameMetadata, kMetadataRecords> metadata,
              std::span<const FrameTextures* const, kMaxViews> slots);

// A float colour component written to an 8-bit unsigned-normalised target:
// clamped to 0..1 (not a number gives 0), rounded to the nearest step.
inline std::uint8_t to_unorm8(float value) {
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= 1.0f) {
        return 255;
    }
    return static_cast<std::uint8_t>(value * 255.0f + 0.5f);
}

}  // namespace quorel_window::gpu::shader
