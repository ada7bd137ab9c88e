#pragma once

// The vector loops behind blend_row, each in a file of its own: Highway's
// (zoom_blur_lanes.cpp), the AVX2 one with its column plan
// (zoom_blur_avx2.cpp) and the AVX2 one with AVX-512's byte permutes
// (zoom_blur_avx512.cpp). zoom_blur_run.cpp chooses among them.

#include <cstddef>
#include <cstdint>

#include "video/pipeline/zoom_blur_run.hpp"

namespace quorel_render::video::pipeline {

// Highway's loop, for the best of its targets this CPU runs (or the one a
// test took).
void blend_row_lanes(const BlendRow& row);

namespace x86 {

// Pixels a block, the AVX2 loop's vector of them.
inline constexpr std::int32_t kLanes = 8;
// Vector samples summed in 16 bits before they are widened: eight of at
// most 4096 in size each fit.
inline constexpr std::int32_t kNarrowSamples = 8;

// The texels at `offset` from `base` and the one right of each in a row of
// 4-byte pixels. The indexes of a sample grow by `slope` a pixel, so eight
// of them mostly fit in a window of 8 or 16 texels loaded as a whole and
// permuted; up to a slope of 2, two neighbouring pixels' four texels fit in
// four loaded into a half (Lanes, planned only); gathers, much slower, only
// for steeper slopes (from base 0).
enum class Window : std::uint8_t { Eight, Sixteen, Gather, Lanes };

// The byte permutes' windows: one AVX-512 vector, or two.
inline constexpr std::int32_t kNarrowWindow = 16;
inline constexpr std::int32_t kWideWindow = 32;

// What size_plan and plan_columns do where the CPU has AVX2.
void size_plan_avx2(const BlendRow& row, std::size_t count, ColumnPlan& plan);
void plan_columns_avx2(const BlendRow& row, const float* powers, std::size_t first, std::size_t last, ColumnPlan& plan);

void blend_row_avx2(const BlendRow& row);
// Two rows that pairs_with found alike.
void blend_row_pair_avx2(const BlendRow& first, const BlendRow& second);
// Whether two rows of a strip can be drawn together: the same samples on the
// same runs, the same columns and output span.
bool pairs_with(const BlendRow& a, const BlendRow& b);

// The byte permutes' loop; a row whose plan has no window for it takes the
// AVX2 loop.
void blend_row_avx512(const BlendRow& row);

}  // namespace x86

}  // namespace quorel_render::video::pipeline
