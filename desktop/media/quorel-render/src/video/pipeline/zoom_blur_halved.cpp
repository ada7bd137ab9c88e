#include "video/pipeline/zoom_blur_halved.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "video/pipeline/pixel_convert.hpp"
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

// The frame as the halved blur samples it: on the half-resolution grid a
// layer is drawn at half the size, and a sample that steps over more than
// two texels a pixel both skips texels and gathers them one by one (twice
// the exact kernel's cost a pixel), so the part of the frame shown is
// halved, as the layer paint's mipmaps are, until it is not.
struct Sampled {
    LayerImage image;
    Rect source;
};

Sampled reduced(const LayerImage& frame, const Rect& source, const Rect& drawn, WorkerPool& pool,
                std::array<std::vector<std::uint32_t>, 2>& reductions) {
    Sampled sampled{frame, source};
    const auto too_small = [&] {
        return std::pair{sampled.source.width() > 2.0F * drawn.width() && sampled.image.width > 1,
                         sampled.source.height() > 2.0F * drawn.height() && sampled.image.height > 1};
    };
    if (!too_small().first && !too_small().second) {
        return sampled;
    }
    // The part shown, with a texel around it for the bilinear edges.
    const auto clamp_to = [](float value, std::int32_t low, std::uint32_t high) {
        return std::clamp(static_cast<std::int32_t>(std::clamp(value, -1.0e9F, 1.0e9F)), low,
                          static_cast<std::int32_t>(high));
    };
    const std::int32_t left = clamp_to(std::floor(source.left) - 1.0F, 0, frame.width);
    const std::int32_t top = clamp_to(std::floor(source.top) - 1.0F, 0, frame.height);
    const std::int32_t right = clamp_to(std::ceil(source.right) + 1.0F, left, frame.width);
    const std::int32_t bottom = clamp_to(std::ceil(source.bottom) + 1.0F, top, frame.height);
    if (right - left < 2 || bottom - top < 2) {
        return sampled;
    }
    sampled.image.pixels =
        frame.pixels + static_cast<std::size_t>(top) * frame.bytes_per_row + static_cast<std::size_t>(left) * 4;
    sampled.image.width = static_cast<std::uint32_t>(right - left);
    sampled.image.height = static_cast<std::uint32_t>(bottom - top);
    sampled.source = {source.left - static_cast<float>(left), source.top - static_cast<float>(top),
                      source.right - static_cast<float>(left), source.bottom - static_cast<float>(top)};
    std::size_t level = 0;
    for (auto [across, down] = too_small(); across || down; std::tie(across, down) = too_small()) {
        const LayerImage from = sampled.image;
        const std::uint32_t width = across ? (from.width + 1) / 2 : from.width;
        const std::uint32_t height = down ? (from.height + 1) / 2 : from.height;
        std::vector<std::uint32_t>& target = reductions[level++ % reductions.size()];
        target.resize(static_cast<std::size_t>(width) * height);
        const auto rows = static_cast<std::size_t>(height);
        const std::size_t bands = std::clamp<std::size_t>(rows / 16, 1, pool.bands());
        pool.run(bands, [&](std::size_t band) {
            for (auto y = static_cast<std::uint32_t>(band * rows / bands); y < (band + 1) * rows / bands; ++y) {
                const std::uint32_t y0 = down ? y * 2 : y;
                const std::uint32_t y1 = down ? std::min(y0 + 1, from.height - 1) : y0;
                halve_row(from.pixels + static_cast<std::size_t>(y0) * from.bytes_per_row,
                          from.pixels + static_cast<std::size_t>(y1) * from.bytes_per_row,
                          reinterpret_cast<std::uint8_t*>(target.data() + static_cast<std::size_t>(y) * width), width,
                          from.width, across);
            }
        });
        sampled.image = {.pixels = reinterpret_cast<const std::uint8_t*>(target.data()),
                         .width = width,
                         .height = height,
                         .bytes_per_row = width * 4,
                         .bgra = from.bgra,
                         .opaque = from.opaque};
        const float scale_x = across ? 0.5F : 1.0F;
        const float scale_y = down ? 0.5F : 1.0F;
        sampled.source = {sampled.source.left * scale_x, sampled.source.top * scale_y, sampled.source.right * scale_x,
                          sampled.source.bottom * scale_y};
    }
    return sampled;
}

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
    const Sampled sampled = reduced(image, source, drawn, pool, spares.reductions);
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

}  // namespace quorel_render::video::pipeline
