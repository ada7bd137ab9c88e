#pragma once

// The zoom blur of one layer, computed on the CPU: every output pixel
// averages 32 bilinear samples of the layer's picture on its way towards the
// zoom centre, each transparent outside the layer's rounded rectangle.

#include <cstddef>
#include <cstdint>

#include "quorel_render/video/pipeline/layer_paint.hpp"
#include "video/pipeline/zoom_blur_run.hpp"

namespace quorel_render::video::pipeline {

inline constexpr std::int32_t kZoomBlurSamples = 32;

// Output pixels.
struct PixelRegion {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Where the blurred layer can be other than transparent, within the canvas.
PixelRegion zoom_blur_region(const ZoomBlurFilter& filter, std::int32_t canvas_width, std::int32_t canvas_height);

class WorkerPool;

// What every row of `region` shares: where each sample lands across it,
// worked out on the pool, into `plan` (whose storage a plan of the last frame
// lends).
void zoom_blur_columns(const ZoomBlurFilter& filter, const LayerImage& image, const Rect& source,
                       const Rect& destination, const PixelRegion& region, WorkerPool& pool, ColumnPlan& plan);

// Rows [first_row, last_row) of `region` (counted from its top), as
// premultiplied R, G, B, A times `opacity`, into `out` (the region's first
// row; `out_stride` bytes a row). The picture maps `source` onto
// `destination` as the layer paint does; `plan` is zoom_blur_columns's for
// the same arguments. The pixels of `hidden` (output pixels), which the
// caller never shows, may be left transparent instead: whole vector blocks
// within it are.
void zoom_blur_rows(const ZoomBlurFilter& filter, const LayerImage& image, const Rect& source, const Rect& destination,
                    float opacity, const PixelRegion& region, const ColumnPlan& plan, std::int32_t first_row,
                    std::int32_t last_row, std::uint8_t* out, std::size_t out_stride, const PixelRegion& hidden = {});

}  // namespace quorel_render::video::pipeline
