#pragma once

// The inner loops of the zoom blur, vectorised: the 32 samples of one row of
// output pixels, summed in registers a vector of pixels at a time.

#include <cstddef>
#include <cstdint>

namespace quorel_render::video::pipeline {

// One of the samples on one output row: pixel x samples the frame at texel
// ((x + 0.5 - centre_x) x power + centre_x) x scale_x + offset_x across, and
// between the rows `top` and `bottom` (4 bytes a pixel, 4-byte aligned;
// either may be missing, beyond the frame) with `weight_y` on the bottom one.
struct SampleRow {
    const std::uint8_t* top = nullptr;
    const std::uint8_t* bottom = nullptr;
    float weight_y = 0.0F;
    float power = 0.0F;
    // The pixels whose sample lies on the layer, and of them the ones whose
    // four texels all lie in the frame (none when a row is missing).
    std::int32_t first = 0;
    std::int32_t last = -1;
    std::int32_t inner_first = 0;
    std::int32_t inner_last = -1;
};

struct BlendRow {
    // In the order they are summed.
    const SampleRow* samples = nullptr;
    std::size_t count = 0;
    // Output pixels [region_x, region_x + width).
    std::int32_t region_x = 0;
    std::int32_t width = 0;
    std::int32_t frame_width = 0;
    float centre_x = 0.0F;
    float scale_x = 0.0F;
    float offset_x = 0.0F;
    // Each sum times `scale` is the pixel's channel.
    float scale = 0.0F;
    bool bgra = false;  // the frame's order; the output is R, G, B, A
    std::uint8_t* out = nullptr;
};

// The row's pixels, with the best vector unit of the CPU.
void blend_row(const BlendRow& row);

// Pixel x's part of one sample into its four sums `stride` floats apart, one
// texel at a time: texels beyond the frame count as transparent. Built for
// the plain target, whose arithmetic is never fused, as the pixels drawn
// before the vector loops were.
void add_edge_sample(const BlendRow& row, const SampleRow& sample, std::int32_t x, float* sum, std::size_t stride);

}  // namespace quorel_render::video::pipeline
