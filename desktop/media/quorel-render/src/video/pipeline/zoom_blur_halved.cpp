#include "video/pipeline/zoom_blur_halved.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "video/pipeline/frame_reduction.hpp"
#include "video/pipeline/worker_pool.hpp"

namespace quorel_render::video::pipeline {

namespace {

// x / 2 rounded down and up, for negative x too.
std::int32_t half_floor(std::int32_t x) { return x >= 0 ? x / 2 : -((1 - x) / 2); }
std::int32_t half_ceil(std::int32_t x) { return -half_floor(-x); }

// The half pixels that only pixels of `hidden` read when doubled: half pixel
// k is mixed into the pixels 2k - 1 to 2k + 2 of the region.
PixelRegion halved_hidden(const PixelRegion& region, const PixelRegion& hidden) {
    if (hidden.width <= 0 || hidden.height <= 0) {
        return {};
    }
    const auto inner = [](std::int32_t from, std::int32_t to, std::int32_t& first, std::int32_t& count) {
        first = half_ceil(from + 1);
        count = std::max(0, half_floor(to - 3) - first + 1);
    };
    PixelRegion half;
    inner(hidden.x - region.x, hidden.x + hidden.width - region.x, half.x, half.width);
    inner(hidden.y - region.y, hidden.y + hidden.height - region.y, half.y, half.height);
    return half.width > 0 && half.height > 0 ? half : PixelRegion{};
}

// Output pixels map onto half pixels about the region's top left corner.
struct Halving {
    float origin_x = 0.0F;
    float origin_y = 0.0F;

    float x(float value) const { return (value - origin_x) * 0.5F; }
    float y(float value) const { return (value - origin_y) * 0.5F; }
    Rect rect(const Rect& r) const { return {x(r.left), y(r.top), x(r.right), y(r.bottom)}; }
};

}  // namespace

void double_picture(const std::uint8_t* half, std::int32_t half_width, std::int32_t half_height, std::int32_t width,
                    std::int32_t first_row, std::int32_t last_row, std::uint8_t* out, std::size_t out_stride) {
    const auto channels = static_cast<std::size_t>(half_width) * 4;
    // A row mixed down the columns, with its edge pixel repeated on either
    // side (3 x 255 + 255, and 3 x that + that, fit in 16 bits); then the
    // even and the odd pixels of the row, mixed across, one after the other.
    std::vector<std::uint16_t> mixed(channels + 8);
    std::vector<std::uint32_t> even(static_cast<std::size_t>(half_width));
    std::vector<std::uint32_t> odd(static_cast<std::size_t>(half_width));
    for (std::int32_t y = first_row; y < last_row; ++y) {
        // The pixel's centre lies a quarter of a half pixel from the nearer
        // half row's, towards the farther one.
        const std::int32_t near = y / 2;
        const std::int32_t far = std::clamp(y % 2 == 0 ? near - 1 : near + 1, 0, half_height - 1);
        const std::uint8_t* near_row = half + static_cast<std::size_t>(near) * channels;
        const std::uint8_t* far_row = half + static_cast<std::size_t>(far) * channels;
        std::uint16_t* inner = mixed.data() + 4;
        for (std::size_t i = 0; i < channels; ++i) {
            inner[i] = static_cast<std::uint16_t>(3 * near_row[i] + far_row[i]);
        }
        std::copy_n(inner, 4, mixed.data());
        std::copy_n(inner + channels - 4, 4, inner + channels);
        auto* even_bytes = reinterpret_cast<std::uint8_t*>(even.data());
        auto* odd_bytes = reinterpret_cast<std::uint8_t*>(odd.data());
        for (std::size_t i = 0; i < channels; ++i) {
            const auto centre = static_cast<std::uint16_t>(3 * inner[i] + 8);
            even_bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(centre + inner[i - 4]) >> 4);
            odd_bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(centre + inner[i + 4]) >> 4);
        }
        // Half pixel k gives pixels 2k and 2k + 1; an odd width ends on the
        // last one's even pixel.
        auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::size_t>(y) * out_stride);
        const auto pairs = static_cast<std::size_t>(width / 2);
        for (std::size_t k = 0; k < pairs; ++k) {
            row[2 * k] = even[k];
            row[2 * k + 1] = odd[k];
        }
        if (width % 2 != 0) {
            row[2 * pairs] = even[pairs];
        }
    }
}

void zoom_blur_halved(const ZoomBlurFilter& filter, const LayerImage& image, const Rect& source,
                      const Rect& destination, float opacity, const PixelRegion& region, const PixelRegion& hidden,
                      WorkerPool& pool, HalvedZoomBlurSpares& spares, std::uint8_t* out, std::size_t out_stride) {
    const Halving halving{static_cast<float>(region.x), static_cast<float>(region.y)};
    const ZoomBlurFilter halved{.rect = halving.rect(filter.rect),
                                .center = {halving.x(filter.center.x), halving.y(filter.center.y)},
                                .border_radius = filter.border_radius * 0.5F,
                                .factor = filter.factor};
    const Rect drawn = halving.rect(destination);
    // On the half grid a layer is drawn at half its size: below half its
    // frame's, the kernel would gather texels one by one at twice an exact
    // pixel's cost.
    const ReducedFrame sampled = reduce_frame(image, source, drawn.width(), drawn.height(), pool, spares.reductions);
    const PixelRegion half{0, 0, (region.width + 1) / 2, (region.height + 1) / 2};
    const PixelRegion half_hidden = halved_hidden(region, hidden);
    const std::size_t size = static_cast<std::size_t>(half.width) * static_cast<std::size_t>(half.height);
    if (spares.picture.size() < size) {
        spares.picture.resize(size);
    }
    auto* picture = reinterpret_cast<std::uint8_t*>(spares.picture.data());
    const std::size_t picture_stride = static_cast<std::size_t>(half.width) * 4;
    const auto rows = static_cast<std::size_t>(half.height);
    // As the exact blur's bands: many, of a few rows at least.
    constexpr std::size_t kLeastRows = 4;
    const std::size_t count = std::clamp<std::size_t>(rows / kLeastRows, 1, pool.concurrency() * 16);
    zoom_blur_columns(halved, sampled.image, sampled.source, drawn, half, pool, spares.plan);
    pool.run_spread(count, [&](std::size_t index) {
        zoom_blur_rows(halved, sampled.image, sampled.source, drawn, opacity, half, spares.plan,
                       static_cast<std::int32_t>(index * rows / count),
                       static_cast<std::int32_t>((index + 1) * rows / count), picture, picture_stride, half_hidden);
    });
    const std::size_t bands = std::clamp<std::size_t>(static_cast<std::size_t>(region.height) / 8, 1, pool.bands());
    pool.run(bands, [&](std::size_t index) {
        const auto height = static_cast<std::size_t>(region.height);
        double_picture(picture, half.width, half.height, region.width,
                       static_cast<std::int32_t>(index * height / bands),
                       static_cast<std::int32_t>((index + 1) * height / bands), out, out_stride);
    });
}

namespace {

// Where the doubled shadow plane reads its half plane: pixel i of it is pixel
// i - margin of the picture, whose centre lies at (i - margin - 0.5) / 2 in
// half pixels, offset by the half plane's own margin.
struct HalfPlace {
    std::int32_t margin = 0;
    std::int32_t half_margin = 0;

    float at(std::int32_t i) const {
        return static_cast<float>(i - margin) * 0.5F - 0.25F + static_cast<float>(half_margin);
    }
};

// The half picture's alpha, blurred by half the sigma; what only
// `half_unread` reads is not worked out.
AlphaPlane blurred_half_alpha(const HalvedZoomBlurSpares& spares, std::int32_t half_width, std::int32_t half_height,
                              float sigma, const PlaneBox& half_unread, WorkerPool& pool, PlaneSpares& planes) {
    AlphaPlane alpha = planes.take(half_width, half_height);
    const auto half_rows = static_cast<std::size_t>(half_height);
    const std::size_t half_bands = std::clamp<std::size_t>(half_rows / 16, 1, pool.bands());
    pool.run(half_bands, [&](std::size_t band) {
        for (auto y = static_cast<std::int32_t>(band * half_rows / half_bands);
             y < static_cast<std::int32_t>((band + 1) * half_rows / half_bands); ++y) {
            const std::uint32_t* row = spares.picture.data() + static_cast<std::size_t>(y) * half_width;
            std::uint8_t* out = alpha.row(y);
            for (std::int32_t x = 0; x < half_width; ++x) {
                out[x] = static_cast<std::uint8_t>(row[x] >> 24);
            }
        }
    });
    AlphaPlane blurred = blur_alpha(alpha, sigma * 0.5F, pool, half_unread, &planes);
    planes.give(std::move(alpha));
    return blurred;
}

// For each of `count` pixels the nearer half pixel of the two it mixes and
// the farther one's weight in 256ths, clamped to the `limit` half pixels.
std::vector<std::pair<std::int32_t, std::int32_t>> doubling_taps(const HalfPlace& place, std::int32_t count,
                                                                 std::int32_t limit) {
    std::vector<std::pair<std::int32_t, std::int32_t>> result(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        const float sample = std::clamp(place.at(i), 0.0F, static_cast<float>(limit - 1));
        const auto near = static_cast<std::int32_t>(sample);
        const auto weight = static_cast<std::int32_t>((sample - static_cast<float>(near)) * 256.0F + 0.5F);
        result[static_cast<std::size_t>(i)] = {near, weight};
    }
    return result;
}

// The pixels [from, to) of a row whose taps are not clamped, from an even
// one (at(i) in [0, half width - 2] for both of a pair): pixel 2j reads half
// pixels j + even_at and the next, pixel 2j + 1 j + odd_at and the next,
// with the same weights all along. Empty (from = to) when there are none.
struct SteadyPairs {
    std::int32_t from = 0;
    std::int32_t to = 0;
    std::int32_t even_at = 0;
    std::int32_t odd_at = 0;
    std::int32_t even_weight = 0;
    std::int32_t odd_weight = 0;
};

SteadyPairs steady_pairs(const HalfPlace& place, const std::vector<std::pair<std::int32_t, std::int32_t>>& columns,
                         std::int32_t width, std::int32_t half_width) {
    SteadyPairs pairs;
    while (pairs.from < width && place.at(pairs.from) < 0.0F) {
        ++pairs.from;
    }
    pairs.from += pairs.from % 2;
    pairs.to = pairs.from;
    while (pairs.to + 1 < width && place.at(pairs.to + 1) <= static_cast<float>(half_width - 2)) {
        pairs.to += 2;
    }
    if (pairs.to - pairs.from < 2) {
        pairs.to = pairs.from;
        return pairs;
    }
    pairs.even_at = columns[static_cast<std::size_t>(pairs.from)].first - pairs.from / 2;
    pairs.odd_at = columns[static_cast<std::size_t>(pairs.from + 1)].first - pairs.from / 2;
    pairs.even_weight = columns[static_cast<std::size_t>(pairs.from)].second;
    pairs.odd_weight = columns[static_cast<std::size_t>(pairs.from + 1)].second;
    return pairs;
}

}  // namespace

AlphaPlane halved_shadow(const HalvedZoomBlurSpares& spares, const PixelRegion& region, float sigma,
                         const PlaneBox& unread, WorkerPool& pool, PlaneSpares& planes) {
    const std::int32_t half_width = (region.width + 1) / 2;
    const std::int32_t half_height = (region.height + 1) / 2;
    const std::int32_t margin = blur_margin(sigma);
    const HalfPlace place{.margin = margin, .half_margin = blur_margin(sigma * 0.5F)};
    // The half pixels that only pixels of `unread` read.
    const auto inner = [&](std::int32_t from, std::int32_t count, std::int32_t& first, std::int32_t& size) {
        first = static_cast<std::int32_t>(std::floor(place.at(from - 1))) + 2;
        size = std::max(0, static_cast<std::int32_t>(std::floor(place.at(from + count))) - first);
    };
    PlaneBox half_unread;
    if (unread.width > 0 && unread.height > 0) {
        inner(unread.x, unread.width, half_unread.x, half_unread.width);
        inner(unread.y, unread.height, half_unread.y, half_unread.height);
    }
    AlphaPlane blurred = blurred_half_alpha(spares, half_width, half_height, sigma, half_unread, pool, planes);
    AlphaPlane doubled = planes.take(region.width + 2 * margin, region.height + 2 * margin);
    const auto columns = doubling_taps(place, doubled.width, blurred.width);
    const auto rows = doubling_taps(place, doubled.height, blurred.height);
    const auto count = static_cast<std::size_t>(doubled.height);
    const std::size_t bands = std::clamp<std::size_t>(count / 16, 1, pool.bands());
    // A row across `unread` is worked out only on either side of it: its
    // columns [0, gap_from) and [gap_to, width), and the half columns they
    // read.
    const bool gapped = unread.width > 0 && unread.height > 0;
    const std::int32_t gap_from = gapped ? std::clamp(unread.x, 0, doubled.width) : doubled.width;
    const std::int32_t gap_to = gapped ? std::clamp(unread.x + unread.width, gap_from, doubled.width) : doubled.width;
    const std::int32_t half_left_end =
        gap_from > 0 ? std::min(columns[static_cast<std::size_t>(gap_from - 1)].first + 2, blurred.width) : 0;
    const std::int32_t half_right_from = gap_to < doubled.width
                                             ? std::max(columns[static_cast<std::size_t>(gap_to)].first, half_left_end)
                                             : blurred.width;
    const SteadyPairs steady = steady_pairs(place, columns, doubled.width, blurred.width);
    pool.run(bands, [&](std::size_t band) {
        std::vector<std::uint16_t> mixed(static_cast<std::size_t>(blurred.width));
        for (auto y = static_cast<std::int32_t>(band * count / bands);
             y < static_cast<std::int32_t>((band + 1) * count / bands); ++y) {
            const bool across_gap = gapped && y >= unread.y && y < unread.y + unread.height;
            const auto [top, down] = rows[static_cast<std::size_t>(y)];
            const std::uint8_t* upper = blurred.row(top);
            const std::uint8_t* lower = blurred.row(std::min(top + 1, blurred.height - 1));
            const auto mix_down = [&](std::int32_t from, std::int32_t to) {
                for (std::int32_t x = from; x < to; ++x) {
                    mixed[static_cast<std::size_t>(x)] =
                        static_cast<std::uint16_t>((upper[x] * (256 - down) + lower[x] * down + 128) >> 8);
                }
            };
            std::uint8_t* out = doubled.row(y);
            const auto mix_one = [&](std::int32_t x) {
                const auto [left, across] = columns[static_cast<std::size_t>(x)];
                const std::int32_t right = std::min(left + 1, blurred.width - 1);
                out[x] = static_cast<std::uint8_t>((mixed[static_cast<std::size_t>(left)] * (256 - across) +
                                                    mixed[static_cast<std::size_t>(right)] * across + 128) >>
                                                   8);
            };
            // Between the clamped ends the pairs read their half pixels with
            // the same weights all along (`SteadyPairs`): loops the compiler
            // vectorises.
            const auto mix_across = [&](std::int32_t from, std::int32_t to) {
                const std::int32_t start = std::max(from, steady.from);
                const std::int32_t pairs_from = start + start % 2;
                const std::int32_t pairs_to = std::max(pairs_from, std::min(to, steady.to));
                const std::int32_t pairs = (pairs_to - pairs_from) / 2;
                for (std::int32_t x = from; x < pairs_from && x < to; ++x) {
                    mix_one(x);
                }
                if (pairs > 0) {
                    const std::uint16_t* even = mixed.data() + (pairs_from / 2 + steady.even_at);
                    const std::uint16_t* odd = mixed.data() + (pairs_from / 2 + steady.odd_at);
                    std::uint8_t* row = out + pairs_from;
                    for (std::int32_t j = 0; j < pairs; ++j) {
                        row[2 * j] = static_cast<std::uint8_t>(
                            (even[j] * (256 - steady.even_weight) + even[j + 1] * steady.even_weight + 128) >> 8);
                        row[2 * j + 1] = static_cast<std::uint8_t>(
                            (odd[j] * (256 - steady.odd_weight) + odd[j + 1] * steady.odd_weight + 128) >> 8);
                    }
                }
                for (std::int32_t x = std::max(pairs_from + 2 * pairs, from); x < to; ++x) {
                    mix_one(x);
                }
            };
            if (across_gap) {
                mix_down(0, half_left_end);
                mix_down(half_right_from, blurred.width);
                mix_across(0, gap_from);
                mix_across(gap_to, doubled.width);
            } else {
                mix_down(0, blurred.width);
                mix_across(0, doubled.width);
            }
        }
    });
    planes.give(std::move(blurred));
    return doubled;
}

}  // namespace quorel_render::video::pipeline
