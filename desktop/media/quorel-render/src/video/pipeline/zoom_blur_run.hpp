#pragma once

// The inner loops of the zoom blur: the 32 samples of one row of output
// pixels, summed a vector of pixels at a time.
//
// A sample is a bilinear mix of four texels with weights in 128ths, summed
// as integers: the vector loops give the scalar loop's pixels wherever the
// compiler fuses no multiply-add in the texel positions (the x86 targets of
// the Highway loop), the AVX2 loop within a 32nd of a step (it rounds each
// sample's mix down the rows to a 32nd, to sum eight samples in 16 bits).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorel_render::video::pipeline {

inline constexpr std::int32_t kWeightOne = 128;

// The weight of 128 nearest to the share `fraction` (0 to 1).
inline std::int32_t fixed_weight(float fraction) {
    return static_cast<std::int32_t>(fraction * static_cast<float>(kWeightOne) + 0.5F);
}

// One of the samples on one output row: pixel x samples the frame at texel
// ((x + 0.5 - centre_x) x power + centre_x) x scale_x + offset_x across, and
// between the rows `top` and `bottom` (4 bytes a pixel, 4-byte aligned;
// either may be missing, beyond the frame) with `weight_y` (of 128) on the
// bottom one.
struct SampleRow {
    const std::uint8_t* top = nullptr;
    const std::uint8_t* bottom = nullptr;
    std::int32_t weight_y = 0;
    float power = 0.0F;
    // The pixels whose sample lies on the layer, and of them the ones whose
    // four texels all lie in the frame (none when a row is missing).
    std::int32_t first = 0;
    std::int32_t last = -1;
    std::int32_t inner_first = 0;
    std::int32_t inner_last = -1;
    // Which of the powers (0 to 31) it is, for the column plan.
    std::int32_t power_index = 0;
};

// Where one power's samples land across the row for one vector block of
// eight pixels: a window of texels from `base` and each pixel's left texel
// in it, or four texels from each of `lane_bases` (for pixels 0, 4, 2 and 6)
// and which pairs of them the pixels mix (`controls`); and each pixel's kept
// and right weights (of 128).
struct BlockColumns {
    std::int32_t base = 0;
    std::array<std::uint8_t, 8> offsets{};
    std::array<std::uint8_t, 16> weights{};
    std::array<std::int32_t, 4> lane_bases{};
    std::array<std::uint8_t, 2> controls{};
    // For the byte permutes (AVX-512 VBMI): where their window of texels
    // starts.
    std::int32_t wide_base = 0;
};

// A block's row of texels to the byte multiply's operands for the byte
// permutes: byte 8 x pixel + 2 x channel + (0 left, 1 right texel) of the
// pairs is byte `control` of the window, times weight `weights`.
struct WideColumns {
    alignas(64) std::array<std::uint8_t, 64> control{};
    std::array<std::uint8_t, 64> weights{};
};

// The columns of every power and vector block: they depend on neither the
// row nor the frame's rows, so one plan serves every row of a region.
struct ColumnPlan {
    std::size_t blocks = 0;
    std::size_t powers = 0;
    // Block by block, `powers` each: a row's samples of one block read one
    // run of memory. Empty where the vector loop works the columns out
    // itself (no AVX2).
    std::vector<BlockColumns> entries;
    // How each power's texels are fetched, the vector loop's to choose.
    std::vector<std::uint8_t> fetches;
    // The byte permutes' window for each power: 16 or 32 texels, or 0 where
    // a block's fetched texels fit in neither; empty without the permutes.
    std::vector<std::uint8_t> wide;
    // Power by power, `blocks` each, where `wide` is.
    std::vector<WideColumns> wide_entries;
};

struct BlendRow;

// Sizes `plan` for rows described by `row` (its samples and output unused)
// and `count` powers.
void size_plan(const BlendRow& row, std::size_t count, ColumnPlan& plan);

// Plans the powers [first, last) of `powers`, one per sample index, in a
// plan that size_plan sized; calls for other powers may run at once.
void plan_columns(const BlendRow& row, const float* powers, std::size_t first, std::size_t last, ColumnPlan& plan);

struct BlendRow {
    // In the order they are summed.
    const SampleRow* samples = nullptr;
    std::size_t count = 0;
    // Output pixels [region_x, region_x + width), of which the row's
    // [region_x + from, region_x + to) are drawn (`from` a multiple of 16,
    // so of every vector loop's block; `to` too, or the width).
    std::int32_t region_x = 0;
    std::int32_t width = 0;
    std::int32_t from = 0;
    std::int32_t to = 0;
    std::int32_t frame_width = 0;
    float centre_x = 0.0F;
    float scale_x = 0.0F;
    float offset_x = 0.0F;
    // Each sum (of 128 x 128 times a channel, a sample) times `scale` is
    // the pixel's channel.
    float scale = 0.0F;
    bool bgra = false;  // the frame's order; the output is R, G, B, A
    std::uint8_t* out = nullptr;
    // From plan_columns for this geometry, or none.
    const ColumnPlan* plan = nullptr;
};

// The loops, worst first: the pixels one by one (blend_pixels), Highway's,
// the AVX2 one, and the AVX2 one with AVX-512's byte permutes for the
// texels (and wider sums). The last two give the same bytes.
enum class VectorUnit : std::uint8_t { Pixels, Lanes, Avx2, Avx512 };

// Whether this CPU runs `unit`'s loop.
bool runs_vector_unit(VectorUnit unit);

// Makes blend_row take `unit`'s loop, one this CPU runs (tests compare
// them), instead of the best; returns the one taken before.
VectorUnit take_vector_unit(VectorUnit unit);

// Highway's targets that its loop is compiled for and this CPU runs, best
// first, and the switch to one of them (0: back to the best) for tests.
struct LanesTarget {
    std::int64_t target = 0;
    const char* name = "";
};
std::vector<LanesTarget> lanes_targets();
void take_lanes_target(std::int64_t target);

// The row's pixels, with the best loop of the CPU.
void blend_row(const BlendRow& row);

// Two rows' pixels, the same as blend_row's of each. The AVX2 loop draws two
// rows of the same samples on the same runs (inside the layer, away from its
// corners) together: the frame row that is one's bottom is mostly the
// other's top, mixed across once.
void blend_rows(const BlendRow& first, const BlendRow& second);

// Pixels [first, last] of the row, one by one, with no vector unit.
void blend_pixels(const BlendRow& row, std::int32_t first, std::int32_t last);

// Pixel x's part of one sample into its four sums (the frame's channel
// order), one texel at a time: texels beyond the frame count as
// transparent. Built for the plain target, whose arithmetic is never fused,
// as the vector loop's is not.
void add_sample(const BlendRow& row, const SampleRow& sample, std::int32_t x, std::int32_t* sum);

// The four sums of a pixel as R, G, B, A bytes.
void store_pixel(const BlendRow& row, const std::int32_t* sum, std::uint8_t* pixel);

}  // namespace quorel_render::video::pipeline
