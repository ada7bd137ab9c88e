#pragma once

// One byte of coverage a pixel: the rounded-rectangle masks of layers and the
// blurred alpha their shadows are drawn with.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorel_render::video::pipeline {

class WorkerPool;

struct AlphaPlane {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t stride = 0;  // a multiple of 4, as pixman's a8 images need
    std::vector<std::uint8_t> bytes;

    AlphaPlane() = default;
    AlphaPlane(std::int32_t width, std::int32_t height);

    std::uint8_t* row(std::int32_t y) { return bytes.data() + static_cast<std::size_t>(y) * stride; }
    const std::uint8_t* row(std::int32_t y) const { return bytes.data() + static_cast<std::size_t>(y) * stride; }
};

// Planes' storage kept for planes of the next frames, which mostly have the
// same sizes: reused, its pages are not faulted in again.
class PlaneSpares {
public:
    // A zero-filled plane.
    AlphaPlane take(std::int32_t width, std::int32_t height);
    void give(AlphaPlane plane);

private:
    std::vector<std::vector<std::uint8_t>> spare_;
};

// The anti-aliased coverage of a `width` x `height` rectangle whose corners
// are rounded by `radius` (at most half the shorter side), in the window of
// `window_width` x `window_height` pixels at (`window_x`, `window_y`) of it.
AlphaPlane round_rect_mask(std::int32_t width, std::int32_t height, float radius, std::int32_t window_x,
                           std::int32_t window_y, std::int32_t window_width, std::int32_t window_height);

// How far a Gaussian blur of `sigma` reaches beyond its input, on every side.
std::int32_t blur_margin(float sigma);

// A rectangle of a plane's pixels.
struct PlaneBox {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The Gaussian blur of `plane` as three box blurs a direction, grown by
// `blur_margin(sigma)` on every side. The values inside `unread` (in the
// result's pixels), which its caller never reads, may be anything: the
// parts of rows and columns that only they depend on are left out.
// Its planes come from `spares`, when given, and the one not returned goes
// back there.
AlphaPlane blur_alpha(const AlphaPlane& plane, float sigma, WorkerPool& pool, const PlaneBox& unread = {},
                      PlaneSpares* spares = nullptr);

}  // namespace quorel_render::video::pipeline
