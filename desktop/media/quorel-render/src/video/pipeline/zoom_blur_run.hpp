#pragma once

// The inner loop of the zoom blur, vectorised: one sample of one row of
// output pixels whose four texels all lie in the frame.

#include <cstddef>
#include <cstdint>

namespace quorel_render::video::pipeline {

struct BlendRun {
    // Two frame rows, 4 bytes a pixel, 4-byte aligned.
    const std::uint8_t* top = nullptr;
    const std::uint8_t* bottom = nullptr;
    float weight_y = 0.0F;  // of the bottom row
    // Output pixels x in [first, last]; each samples the frame at texel
    // ((x + 0.5 - centre_x) x power + centre_x) x scale_x + offset_x.
    std::int32_t first = 0;
    std::int32_t last = 0;
    float centre_x = 0.0F;
    float power = 0.0F;
    float scale_x = 0.0F;
    float offset_x = 0.0F;
    // Four planes of sums, one a channel, `plane_stride` floats apart; x is
    // at index x - `region_x`.
    float* sums = nullptr;
    std::size_t plane_stride = 0;
    std::int32_t region_x = 0;
};

// Adds each pixel's bilinear sample, with the best vector unit of the CPU.
void blend_run(const BlendRun& run);

}  // namespace quorel_render::video::pipeline
