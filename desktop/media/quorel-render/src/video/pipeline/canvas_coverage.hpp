#pragma once

// What a layer's picture shows: whether its pixels are opaque, transparent
// or neither, and where a drawn picture is opaque.

#include <cstdint>
#include <utility>
#include <vector>

#include "quorel_render/video/pipeline/layer_paint.hpp"
#include "video/pipeline/alpha_plane.hpp"
#include "video/pipeline/canvas_regions.hpp"
#include "video/pipeline/worker_pool.hpp"

namespace quorel_render::video::pipeline::cpu {

// Whether every pixel of the frame that the source rectangle reaches is
// opaque, every one transparent, or neither. Decoded video is opaque; the
// placeholder of a layer without a clip is transparent.
enum class Coverage : std::uint8_t { Opaque, Transparent, Mixed };

// Reading every pixel of a frame is memory-bound: the frame's rows are split
// over the pool.
Coverage frame_coverage(const LayerImage& image, const Rect& source, WorkerPool& pool);

// The first run [first, end) of opaque values (255) of a row of `width`
// alpha values; an empty run when it has none.
std::pair<std::int32_t, std::int32_t> opaque_run(const std::uint8_t* alpha, std::int32_t width);

// A large rectangle within the rows' opaque runs (by index), rows and
// columns alike: from a few rows' runs, narrowed a little or not, as far up
// and down as the other rows' runs hold them.
PixelRect opaque_box(const std::vector<std::pair<std::int32_t, std::int32_t>>& runs);

// A picture's alpha and where it is opaque (its pixels).
struct PictureAlpha {
    AlphaPlane alpha;
    PixelRect opaque;
};

}  // namespace quorel_render::video::pipeline::cpu
