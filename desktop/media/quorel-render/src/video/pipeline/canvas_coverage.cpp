/*
 * Classifies a frame by its alpha and finds rectangles that are opaque throughout.
 * `frame_coverage` clips the source to the frame, folds bands of rows on the pool and then
 * combines their results on the calling thread. Separately, `opaque_run` reduces a row of alpha to
 * one run, and `opaque_box` takes such runs, indexed by row, and grows a rectangle through them.
 */
#include "video/pipeline/canvas_coverage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "video/pipeline/canvas_pixman.hpp"

namespace quorel_render::video::pipeline::cpu {

namespace {

// The alpha of every pixel in rows [first_y, end_y) x [first_x, end_x),
// ANDed and ORed; stops early once both show that the rows are mixed.
struct AlphaBounds {
    // The neutral values of AND and OR, so combining them with a band's result leaves that result
    // unchanged.
    std::uint32_t all = 0xFFU;
    std::uint32_t any = 0;
};

AlphaBounds alpha_bounds(const LayerImage& image, std::int32_t first_x, std::int32_t end_x, std::int32_t first_y,
                         std::int32_t end_y) {
    std::uint32_t all = 0xFFFFFFFFU;
    std::uint32_t any = 0;
    for (std::int32_t y = first_y; y < end_y; ++y) {
        const std::uint8_t* row = image.pixels + static_cast<std::size_t>(y) * image.bytes_per_row;
        std::uint32_t row_all = 0xFFFFFFFFU;
        std::uint32_t row_any = 0;
        for (std::int32_t x = first_x; x < end_x; ++x) {
            std::uint32_t pixel = 0;
            // Copied rather than read through a cast pointer, since rows need not be aligned to 4
            // bytes. Whole pixels are folded, and only the top byte, the alpha, is used at the
            // end.
            std::memcpy(&pixel, row + static_cast<std::size_t>(x) * 4, 4);
            row_all &= pixel;
            row_any |= pixel;
        }
        all &= row_all;
        any |= row_any;
        // Later rows cannot undo this: AND only clears bits and OR only sets them. Alphas 255 and
        // 128 give 0x80 and 0xFF, which already means mixed, so the partial result is enough.
        if ((all >> 24) != 0xFF && (any >> 24) != 0) {
            break;
        }
    }
    return {all >> 24, any >> 24};
}

}  // namespace

Coverage frame_coverage(const LayerImage& image, const Rect& source, WorkerPool& pool) {
    // Rounded outwards, so pixels touched only in part count too: a source from 10.2 to 19.5
    // covers columns 10 to 19, with `end_x` 20.
    const auto first_x = std::max(0, to_pixel(std::floor(source.left)));
    const auto first_y = std::max(0, to_pixel(std::floor(source.top)));
    const auto end_x = std::min(static_cast<std::int32_t>(image.width), to_pixel(std::ceil(source.right)));
    const auto end_y = std::min(static_cast<std::int32_t>(image.height), to_pixel(std::ceil(source.bottom)));
    if (end_x <= first_x || end_y <= first_y) {
        return Coverage::Transparent;
    }
    // A source reaching past the frame shows transparency there.
    const bool inside = first_x == to_pixel(std::floor(source.left)) && first_y == to_pixel(std::floor(source.top)) &&
                        end_x == to_pixel(std::ceil(source.right)) && end_y == to_pixel(std::ceil(source.bottom));
    if (image.opaque) {
        return inside ? Coverage::Opaque : Coverage::Mixed;
    }
    constexpr std::size_t kLeastRows = 64;
    const auto rows = static_cast<std::size_t>(end_y - first_y);
    // A band has at least 64 rows unless the whole area has fewer: 200 rows make up to 3 bands, 50
    // rows make 1. The clamp needs `pool.bands()` to be at least 1.
    const std::size_t count = std::clamp<std::size_t>(rows / kLeastRows, 1, pool.bands());
    std::vector<AlphaBounds> bands(count);
    pool.run(count, [&](std::size_t index) {
        // Each task writes only its own element, so no lock is needed. The bounds meet without
        // gaps or overlap: 200 rows in 3 bands split at 66 and 133.
        bands[index] = alpha_bounds(image, first_x, end_x, first_y + static_cast<std::int32_t>(index * rows / count),
                                    first_y + static_cast<std::int32_t>((index + 1) * rows / count));
    });
    AlphaBounds bounds;
    for (const AlphaBounds& band : bands) {
        bounds.all &= band.all;
        bounds.any |= band.any;
    }
    // `inside` does not matter here, as what lies past the frame is transparent as well.
    if (bounds.any == 0) {
        return Coverage::Transparent;
    }
    return bounds.all == 0xFF && inside ? Coverage::Opaque : Coverage::Mixed;
}

std::pair<std::int32_t, std::int32_t> opaque_run(const std::uint8_t* alpha, std::int32_t width) {
    const void* found = std::memchr(alpha, 0xFF, static_cast<std::size_t>(width));
    if (found == nullptr) {
        return {0, 0};
    }
    const auto first = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(found) - alpha);
    std::int32_t end = first;
    constexpr std::uint64_t kOpaque = ~std::uint64_t{0};
    // Eight values at a time while they are all 255. The loop below finishes the word that differs
    // and the last few bytes: for 0, 128 and then ten 255s, this reaches 10 and the next loop 12,
    // giving {2, 12}.
    for (std::uint64_t word = 0; end + 8 <= width; end += 8) {
        std::memcpy(&word, alpha + end, 8);
        if (word != kOpaque) {
            break;
        }
    }
    while (end < width && alpha[end] == 0xFF) {
        ++end;
    }
    return {first, end};
}

// Tries up to nine candidates, three starting rows with three narrowings each, and keeps the
// largest, which need not be the largest rectangle possible. Needs at least one run.
PixelRect opaque_box(const std::vector<std::pair<std::int32_t, std::int32_t>>& runs) {
    const auto rows = static_cast<std::int32_t>(runs.size());
    PixelRect best;
    for (const std::int32_t eighth : {2, 4, 6}) {
        const std::int32_t middle = rows * eighth / 8;
        const std::pair<std::int32_t, std::int32_t>& from = runs[static_cast<std::size_t>(middle)];
        // Narrowing gives up width to gain rows whose runs are shorter, as near rounded corners. A
        // run of 0 to 100 narrowed by 16 becomes 16 to 84, which a row with the run 10 to 90
        // holds, though it does not hold the full run.
        for (const std::int32_t narrowed : {0, 16, 64}) {
            const std::int32_t left = from.first + narrowed;
            const std::int32_t right = from.second - narrowed;
            if (right <= left) {
                continue;
            }
            const auto holds = [&](std::int32_t y) {
                const auto& run = runs[static_cast<std::size_t>(y)];
                // An empty run {0, 0} never holds, since `right` is above zero, so growth stops at
                // a row without opaque pixels.
                return run.first <= left && run.second >= right;
            };
            std::int32_t top = middle;
            std::int32_t bottom = middle + 1;
            while (top > 0 && holds(top - 1)) {
                --top;
            }
            while (bottom < rows && holds(bottom)) {
                ++bottom;
            }
            // Areas are compared in 64 bits to avoid overflow, and on a tie the earlier candidate
            // stays.
            if (std::int64_t{right - left} * (bottom - top) > std::int64_t{best.width} * best.height) {
                best = {left, top, right - left, bottom - top};
            }
        }
    }
    return best;
}

}  // namespace quorel_render::video::pipeline::cpu
