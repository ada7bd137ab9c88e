/*
 * Shrinks the visible part of a picture by repeated halving until bilinear sampling no longer
 * skips texels. `reduce_frame` first narrows the image to a window on the caller's pixels, without
 * copying, then runs `halve_rows` in bands on the pool, each level reading the one before. The
 * image and its source rectangle change together, so that they keep describing the same area. The
 * two buffers in `reductions` belong to the caller and must outlive the result and stay untouched
 * while it is used.
 */
#include "video/pipeline/frame_reduction.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "video/pipeline/pixel_convert.hpp"
#include "video/pipeline/worker_pool.hpp"

namespace quorel_render::video::pipeline {

namespace {

// Exactly half size does not count: a source 200 wide drawn at 100 is left alone, at 201 it is
// halved.
std::pair<bool, bool> below_half(const Rect& source, float drawn_width, float drawn_height) {
    return {source.width() > 2.0F * drawn_width, source.height() > 2.0F * drawn_height};
}

// Converting NaN or an out-of-range float to an integer is undefined, hence the zero and the
// clamp; the limit also leaves room for the texel added or taken by the caller.
std::int32_t floor_pixel(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<std::int32_t>(std::clamp(std::floor(value), -1.0e9F, 1.0e9F));
}

std::int32_t ceil_pixel(float value) { return -floor_pixel(-value); }

}  // namespace

bool shown_below_half(const Rect& source, float drawn_width, float drawn_height) {
    const auto [across, down] = below_half(source, drawn_width, drawn_height);
    return across || down;
}

ReducedFrame reduce_frame(const LayerImage& frame, const Rect& source, float drawn_width, float drawn_height,
                          WorkerPool& pool, std::array<std::vector<std::uint32_t>, 2>& reductions) {
    ReducedFrame reduced{.image = frame, .source = source, .halvings = 0};
    if (!shown_below_half(source, drawn_width, drawn_height)) {
        return reduced;
    }
    const auto left = std::clamp(floor_pixel(source.left) - 1, 0, static_cast<std::int32_t>(frame.width));
    const auto top = std::clamp(floor_pixel(source.top) - 1, 0, static_cast<std::int32_t>(frame.height));
    const auto right = std::clamp(ceil_pixel(source.right) + 1, left, static_cast<std::int32_t>(frame.width));
    const auto bottom = std::clamp(ceil_pixel(source.bottom) + 1, top, static_cast<std::int32_t>(frame.height));
    // Nothing in `reduced` has changed yet, so the whole frame goes back with its original source.
    if (right - left < 2 || bottom - top < 2) {
        return reduced;
    }
    reduced.image.pixels =
        frame.pixels + static_cast<std::size_t>(top) * frame.bytes_per_row + static_cast<std::size_t>(left) * 4;
    reduced.image.width = static_cast<std::uint32_t>(right - left);
    reduced.image.height = static_cast<std::uint32_t>(bottom - top);
    reduced.source = {source.left - static_cast<float>(left), source.top - static_cast<float>(top),
                      source.right - static_cast<float>(left), source.bottom - static_cast<float>(top)};
    // A source 1000 wide drawn at 200 goes to 500 and then 250, which is no longer more than 400.
    // The test is repeated for each axis, so one may stop while the other goes on.
    for (auto [across, down] = below_half(reduced.source, drawn_width, drawn_height);
         (across && reduced.image.width > 1) || (down && reduced.image.height > 1);
         std::tie(across, down) = below_half(reduced.source, drawn_width, drawn_height)) {
        across = across && reduced.image.width > 1;
        down = down && reduced.image.height > 1;
        const std::uint32_t width = across ? (reduced.image.width + 1) / 2 : reduced.image.width;
        const std::uint32_t height = down ? (reduced.image.height + 1) / 2 : reduced.image.height;
        // Alternating the buffers keeps the level being read apart from the one being resized and
        // written; a third halving reuses the first buffer, whose content is spent by then.
        std::vector<std::uint32_t>& target = reductions[reduced.halvings++ % reductions.size()];
        target.resize(static_cast<std::size_t>(width) * height);
        const LayerImage from = reduced.image;
        const auto rows = static_cast<std::size_t>(height);
        const std::size_t bands = std::clamp<std::size_t>(rows / 16, 1, pool.bands());
        pool.run(bands, [&](std::size_t band) {
            halve_rows(from, across, down, target.data(), width, static_cast<std::int32_t>(band * rows / bands),
                       static_cast<std::int32_t>((band + 1) * rows / bands));
        });
        // The source is scaled by exactly half even when an odd size rounds up: 5 texels become 3,
        // while a right edge at 5 moves to 2.5.
        const float scale_x = across ? 0.5F : 1.0F;
        const float scale_y = down ? 0.5F : 1.0F;
        reduced.image = {.pixels = reinterpret_cast<const std::uint8_t*>(target.data()),
                         .width = width,
                         .height = height,
                         .bytes_per_row = width * 4,
                         .bgra = from.bgra,
                         .opaque = from.opaque};
        reduced.source = {reduced.source.left * scale_x, reduced.source.top * scale_y, reduced.source.right * scale_x,
                          reduced.source.bottom * scale_y};
    }
    return reduced;
}

void halve_rows(const LayerImage& from, bool across, bool down, std::uint32_t* to, std::uint32_t width,
                std::int32_t first, std::int32_t end) {
    for (std::int32_t y = first; y < end; ++y) {
        const std::uint32_t y0 = down ? static_cast<std::uint32_t>(y) * 2 : static_cast<std::uint32_t>(y);
        // Of 5 rows, the last target row, 2, would read rows 4 and 5; the limit makes it read row
        // 4 twice. Without halving down, both pointers name the same row.
        const std::uint32_t y1 = down ? std::min(y0 + 1, from.height - 1) : y0;
        const std::uint8_t* upper = from.pixels + static_cast<std::size_t>(y0) * from.bytes_per_row;
        const std::uint8_t* lower = from.pixels + static_cast<std::size_t>(y1) * from.bytes_per_row;
        halve_row(upper, lower, reinterpret_cast<std::uint8_t*>(to + static_cast<std::size_t>(y) * width), width,
                  from.width, across);
    }
}

}  // namespace quorel_render::video::pipeline
