#pragma once

// The canvas's pixel loops, vectorised: its premultiplied RGBA pixels as BGRA
// for the preview and as NV12 for the encoder, NV12 frames as RGBA, and the
// halving of a picture drawn at under half its size.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorel_render::video::pipeline {

// `count` pixels of R, G, B, A from `in` as B, G, R, A into `out`.
void rgba_to_bgra(const std::uint8_t* in, std::uint8_t* out, std::size_t count);

// Two rows of opaque RGBA pixels (`width` even) as two rows of luma and one
// row of interleaved U, V, each chroma sample the mean of a 2x2 block:
// BT.601 at limited range, the conversion libswscale makes by default.
struct Nv12Rows {
    const std::uint8_t* top = nullptr;
    const std::uint8_t* bottom = nullptr;
    std::uint8_t* luma_top = nullptr;
    std::uint8_t* luma_bottom = nullptr;
    std::uint8_t* chroma = nullptr;
    std::size_t width = 0;
};
void rgba_to_nv12(const Nv12Rows& rows);

// `count` pixels of a row of NV12 as opaque R, G, B, A, by the inverse of
// the conversion above: `luma` and `chroma` point at the row's first pixel,
// at an even column, and its U.
void nv12_to_rgba(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint8_t* out, std::size_t count);

// A row of `width` RGBA pixels, each the rounded mean of each channel of four
// of rows `upper` and `lower` (`from_width` pixels): pixels 2x and 2x + 1 of
// both rows when `across` (the last one twice where 2x + 1 is past the row),
// else pixel x of both, twice. `lower` is `upper` for a row halved across only.
void halve_row(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out, std::size_t width,
               std::size_t from_width, bool across);

// Highway's targets these loops are compiled for and this CPU runs, best
// first, and the switch to one of them (0: back to the best) for tests.
struct ConvertTarget {
    std::int64_t target = 0;
    const char* name = "";
};
std::vector<ConvertTarget> convert_targets();
void take_convert_target(std::int64_t target);

}  // namespace quorel_render::video::pipeline
