#pragma once

// The canvas's read-backs, vectorised: its premultiplied RGBA pixels as BGRA
// for the preview and as NV12 for the encoder.

#include <cstddef>
#include <cstdint>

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

}  // namespace quorel_render::video::pipeline
