#pragma once

// A layer drawn below half its frame's size samples a reduced copy of the
// part of the frame it shows, as mipmaps do: bilinear sampling reads two
// texels a pixel each way, so a step over more than two skips texels (and
// a zoom blur's sample gathers them one by one). The canvas's layers and
// the preview's halved zoom blur reduce frames the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorel_render/video/pipeline/layer_paint.hpp"

namespace quorel_render::video::pipeline {

class WorkerPool;

// Whether `source` drawn at drawn_width x drawn_height steps over more
// than two texels a pixel either way.
bool shown_below_half(const Rect& source, float drawn_width, float drawn_height);

struct ReducedFrame {
    LayerImage image;
    Rect source;
    // How many times the frame was halved: none when it needed no halving
    // or there was nothing to halve.
    std::size_t halvings = 0;
};

// The part of `frame` that `source` shows, with a texel around it for the
// bilinear edges, halved across and down until it is drawn at half size or
// more (or is one texel wide or high); each halving goes into the next of
// `reductions`, which the result may point into. `source` comes back mapped
// onto the reduced picture.
ReducedFrame reduce_frame(const LayerImage& frame, const Rect& source, float drawn_width, float drawn_height,
                          WorkerPool& pool, std::array<std::vector<std::uint32_t>, 2>& reductions);

// Rows [first, end) of `from` halved across (`across`) and down (`down`):
// each pixel the average of the two or four it covers, an odd last row or
// column counted twice.
void halve_rows(const LayerImage& from, bool across, bool down, std::uint32_t* to, std::uint32_t width,
                std::int32_t first, std::int32_t end);

}  // namespace quorel_render::video::pipeline
