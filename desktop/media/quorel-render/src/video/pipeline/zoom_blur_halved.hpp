#pragma once

// The zoom blur a preview draws: the same kernel on a grid of half the
// resolution each way, a quarter of the output pixels, scaled back up
// bilinearly. The blur smears the picture along its rays far more than the
// halving softens it, so at a preview's size and frame rate the two look
// alike, and a 1080p transition frame fits in a 60-fps frame's time on a
// few cores. The export keeps the exact kernel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorel_render/video/pipeline/layer_paint.hpp"
#include "video/pipeline/alpha_plane.hpp"
#include "video/pipeline/zoom_blur_kernel.hpp"
#include "video/pipeline/zoom_blur_run.hpp"

namespace quorel_render::video::pipeline {

class WorkerPool;

// What a halved zoom blur keeps from one frame to the next: its column plan,
// its half-sized picture and the frame's reductions it samples.
struct HalvedZoomBlurSpares {
    ColumnPlan plan;
    std::vector<std::uint32_t> picture;
    std::array<std::vector<std::uint32_t>, 2> reductions;
};

// The layer's zoom blur over `region` (from zoom_blur_region) into `out`
// (region.width x region.height pixels, rows of `out_stride` bytes), as
// zoom_blur_rows draws it but worked out at half resolution. The pixels of
// `hidden` may be left transparent, as zoom_blur_rows's may.
void zoom_blur_halved(const ZoomBlurFilter& filter, const LayerImage& image, const Rect& source,
                      const Rect& destination, float opacity, const PixelRegion& region, const PixelRegion& hidden,
                      WorkerPool& pool, HalvedZoomBlurSpares& spares, std::uint8_t* out, std::size_t out_stride);

// The shadow mask of the picture zoom_blur_halved last drew over `region`
// with `spares`: the half picture's alpha blurred by half of `sigma` and
// doubled, in place of blur_alpha of the full picture's alpha (which it
// matches in size, grown by blur_margin(sigma) on every side). A shadow is
// soft by nature, so the half grid loses nothing of it that shows, and
// blurs a quarter of the pixels. The values inside `unread` (the plane's
// pixels) may be anything, as blur_alpha's may, and are not worked out.
AlphaPlane halved_shadow(const HalvedZoomBlurSpares& spares, const PixelRegion& region, float sigma,
                         const PlaneBox& unread, WorkerPool& pool, PlaneSpares& planes);

// Doubles `half` (half_width x half_height pixels, packed rows) into rows
// [first_row, last_row) of the width x height picture `out` (rows of
// `out_stride` bytes), each output pixel a bilinear mix of the four half
// pixels nearest its centre (weights 9, 3, 3, 1 of 16), the edges clamped.
// width is 2 x half_width or one less, height likewise.
void double_picture(const std::uint8_t* half, std::int32_t half_width, std::int32_t half_height, std::int32_t width,
                    std::int32_t first_row, std::int32_t last_row, std::uint8_t* out, std::size_t out_stride);

}  // namespace quorel_render::video::pipeline
