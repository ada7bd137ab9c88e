#include "video/pipeline/zoom_blur_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "video/pipeline/worker_pool.hpp"
#include "video/pipeline/zoom_blur_run.hpp"

namespace quorel_render::video::pipeline {

namespace {

// The share of the way from the zoom centre at which sample `i` is taken.
float sample_power(float factor, std::int32_t i) {
    return 1.0F - factor * static_cast<float>(i) / static_cast<float>(kZoomBlurSamples);
}

std::int32_t clamp_to_int(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<std::int32_t>(std::clamp(value, -1.0e9, 1.0e9));
}

// The horizontal extent [low, high] of the rounded rectangle on the line at
// height `v`, or false when the line misses it.
bool rounded_span(const ZoomBlurFilter& filter, float v, float& low, float& high) {
    const Rect& rect = filter.rect;
    if (v < rect.top || v > rect.bottom) {
        return false;
    }
    low = rect.left;
    high = rect.right;
    const float r = filter.border_radius;
    if (r > 0.0F) {
        // Within a corner square, only what lies inside the corner's circle.
        const auto narrow = [&](float from_circle_centre) {
            const float half_chord = std::sqrt(std::max(0.0F, r * r - from_circle_centre * from_circle_centre));
            low = std::max(low, rect.left + r - half_chord);
            high = std::min(high, rect.right - r + half_chord);
        };
        if (v - rect.top < r) {
            narrow(rect.top + r - v);
        }
        if (rect.bottom - v < r) {
            narrow(v - (rect.bottom - r));
        }
    }
    return low <= high;
}

// Narrows [first, last] to the run of x where `holds` is true, from the
// estimate [a, b] of its ends (solved in floating point, so the exact test
// settles them). `holds` must be true on one run at most.
template <typename Holds>
void settle_run(std::int32_t& first, std::int32_t& last, double a, double b, Holds&& holds) {
    const std::int32_t lowest = first;
    const std::int32_t highest = last;
    first = std::max(lowest, clamp_to_int(std::ceil(std::min(a, b))));
    last = std::min(highest, clamp_to_int(std::floor(std::max(a, b))));
    while (first > lowest && first <= highest + 1 && holds(first - 1)) {
        --first;
    }
    while (first <= last && !holds(first)) {
        ++first;
    }
    while (last < highest && last >= lowest - 1 && holds(last + 1)) {
        ++last;
    }
    while (last >= first && !holds(last)) {
        --last;
    }
}

}  // namespace

void add_sample(const BlendRow& row, const SampleRow& sample, std::int32_t x, std::int32_t* sum) {
    const float u = (static_cast<float>(x) + 0.5F - row.centre_x) * sample.power + row.centre_x;
    const float texel_x = u * row.scale_x + row.offset_x;
    const float floor_x = std::floor(texel_x);
    const std::int32_t weight_x = fixed_weight(texel_x - floor_x);
    const std::int32_t keep_x = kWeightOne - weight_x;
    const auto x0 = static_cast<std::int32_t>(std::clamp(floor_x, -2.0F, 2.0e9F));
    const bool left_in = x0 >= 0 && x0 < row.frame_width;
    const bool right_in = x0 + 1 >= 0 && x0 + 1 < row.frame_width;
    const auto across = [&](const std::uint8_t* line, std::size_t c) {
        if (line == nullptr) {
            return 0;
        }
        const std::int32_t left = left_in ? line[static_cast<std::size_t>(x0) * 4 + c] : 0;
        const std::int32_t right = right_in ? line[static_cast<std::size_t>(x0 + 1) * 4 + c] : 0;
        return keep_x * left + weight_x * right;
    };
    for (std::size_t c = 0; c < 4; ++c) {
        sum[c] += (kWeightOne - sample.weight_y) * across(sample.top, c) + sample.weight_y * across(sample.bottom, c);
    }
}

void store_pixel(const BlendRow& row, const std::int32_t* sum, std::uint8_t* pixel) {
    std::array<std::uint8_t, 4> value{};
    for (std::size_t c = 0; c < 4; ++c) {
        value[c] = static_cast<std::uint8_t>(std::clamp(static_cast<float>(sum[c]) * row.scale + 0.5F, 0.0F, 255.0F));
    }
    if (row.bgra) {
        std::swap(value[0], value[2]);
    }
    std::copy(value.begin(), value.end(), pixel);
}

void blend_pixels(const BlendRow& row, std::int32_t first, std::int32_t last) {
    for (std::int32_t x = first; x <= last; ++x) {
        std::array<std::int32_t, 4> sum{};
        for (std::size_t s = 0; s < row.count; ++s) {
            const SampleRow& sample = row.samples[s];
            if (x >= sample.first && x <= sample.last) {
                add_sample(row, sample, x, sum.data());
            }
        }
        store_pixel(row, sum.data(), row.out + static_cast<std::size_t>(x - row.region_x) * 4);
    }
}

PixelRegion zoom_blur_region(const ZoomBlurFilter& filter, std::int32_t canvas_width, std::int32_t canvas_height) {
    float lowest = 1.0F;
    for (std::int32_t i = 0; i < kZoomBlurSamples; ++i) {
        lowest = std::min(lowest, sample_power(filter.factor, i));
    }
    const PixelRegion canvas{0, 0, canvas_width, canvas_height};
    if (!(lowest > 0.0F)) {
        return canvas;
    }
    // A sample at power p lands in the rectangle for the pixels of the
    // rectangle grown by 1 / p about the centre; the bounds move
    // monotonically with p, so the extremes bound every sample's.
    const Rect& rect = filter.rect;
    const Point& centre = filter.center;
    const auto grown = [&](float edge, float c) { return (edge - c) / lowest + c; };
    const double left = std::min(rect.left, grown(rect.left, centre.x));
    const double right = std::max(rect.right, grown(rect.right, centre.x));
    const double top = std::min(rect.top, grown(rect.top, centre.y));
    const double bottom = std::max(rect.bottom, grown(rect.bottom, centre.y));
    const std::int32_t x0 = std::max(0, clamp_to_int(std::floor(left)) - 1);
    const std::int32_t y0 = std::max(0, clamp_to_int(std::floor(top)) - 1);
    const std::int32_t x1 = std::min(canvas_width, clamp_to_int(std::ceil(right)) + 1);
    const std::int32_t y1 = std::min(canvas_height, clamp_to_int(std::ceil(bottom)) + 1);
    if (x1 <= x0 || y1 <= y0) {
        return {};
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

namespace {

// Texel coordinates of an output point: the destination maps onto the
// source; texel centres lie at half pixels.
float scale_of(float source, float destination) { return source / destination; }

float offset_of(float source_start, float destination_start, float scale) {
    return source_start - destination_start * scale - 0.5F;
}

BlendRow geometry_of(const ZoomBlurFilter& filter, const LayerImage& image, const Rect& source, const Rect& destination,
                     float opacity, const PixelRegion& region) {
    const float scale_x = scale_of(source.width(), destination.width());
    return {.region_x = region.x,
            .width = region.width,
            .from = 0,
            .to = region.width,
            .frame_width = static_cast<std::int32_t>(image.width),
            .centre_x = filter.center.x,
            .scale_x = scale_x,
            .offset_x = offset_of(source.left, destination.left, scale_x),
            .scale = opacity / static_cast<float>(kZoomBlurSamples * kWeightOne * kWeightOne),
            .bgra = image.bgra};
}

std::array<float, kZoomBlurSamples> powers_of(float factor) {
    std::array<float, kZoomBlurSamples> powers{};
    for (std::int32_t i = 0; i < kZoomBlurSamples; ++i) {
        powers[static_cast<std::size_t>(i)] = sample_power(factor, i);
    }
    return powers;
}

}  // namespace

void zoom_blur_columns(const ZoomBlurFilter& filter, const LayerImage& image, const Rect& source,
                       const Rect& destination, const PixelRegion& region, WorkerPool& pool, ColumnPlan& plan) {
    const std::array<float, kZoomBlurSamples> powers = powers_of(filter.factor);
    const BlendRow geometry = geometry_of(filter, image, source, destination, 1.0F, region);
    size_plan(geometry, powers.size(), plan);
    // Each power's columns are its own.
    constexpr std::size_t kPowersAJob = 4;
    pool.run_spread(powers.size() / kPowersAJob, [&](std::size_t job) {
        plan_columns(geometry, powers.data(), job * kPowersAJob, (job + 1) * kPowersAJob, plan);
    });
}

namespace {

// What every row of a region shares, for working out its samples.
struct RowsGeometry {
    const ZoomBlurFilter& filter;
    const LayerImage& image;
    const PixelRegion& region;
    BlendRow blend;
    float scale_y = 0.0F;
    float offset_y = 0.0F;
    std::array<float, kZoomBlurSamples> powers{};
};

struct RowSamples {
    std::array<SampleRow, kZoomBlurSamples> samples{};
    std::size_t count = 0;
};

// The pixels [first, last] of the run whose sample at `power` (the row's
// share `v` of the way) lies on the layer; false where none does.
bool layer_run(const RowsGeometry& g, float power, float v, std::int32_t& first, std::int32_t& last) {
    const Point centre = g.filter.center;
    float low = 0.0F;
    float high = 0.0F;
    if (!rounded_span(g.filter, v, low, high)) {
        return false;
    }
    first = g.region.x;
    last = g.region.x + g.region.width - 1;
    if (power != 0.0F) {
        // u runs linearly with x: the pixels whose sample lies on the span
        // are one run.
        const double a = (static_cast<double>(low) - centre.x) / power + centre.x - 0.5;
        const double b = (static_cast<double>(high) - centre.x) / power + centre.x - 0.5;
        settle_run(first, last, a, b, [&](std::int32_t x) {
            const float u = (static_cast<float>(x) + 0.5F - centre.x) * power + centre.x;
            return u >= low && u <= high;
        });
    } else if (!(centre.x >= low && centre.x <= high)) {
        return false;
    }
    return first <= last;
}

// Narrows the sample's inner run to the pixels whose four texels all lie in
// the frame, which need no test at all.
void settle_inner_run(const RowsGeometry& g, SampleRow& sample) {
    const BlendRow& blend = g.blend;
    const std::int32_t frame_width = blend.frame_width;
    const auto texel_at = [&](std::int32_t x) {
        const float u = (static_cast<float>(x) + 0.5F - blend.centre_x) * sample.power + blend.centre_x;
        return u * blend.scale_x + blend.offset_x;
    };
    std::int32_t inner_first = sample.first;
    std::int32_t inner_last = sample.last;
    const double slope = static_cast<double>(sample.power) * blend.scale_x;
    const double start = texel_at(0);
    if (slope != 0.0) {
        settle_run(inner_first, inner_last, -start / slope, (frame_width - 1 - start) / slope, [&](std::int32_t x) {
            const float t = texel_at(x);
            return t >= 0.0F && t < static_cast<float>(frame_width - 1);
        });
    } else if (!(start >= 0.0 && start < frame_width - 1)) {
        inner_first = sample.last + 1;
    }
    if (inner_first <= inner_last) {
        sample.inner_first = inner_first;
        sample.inner_last = inner_last;
    }
}

// The samples of the region's row `row` that land on the layer, in `beyond`
// the row of transparent texels that those at the frame's edges read.
void sample_row(const RowsGeometry& g, std::int32_t row, RowSamples& out, std::vector<std::uint8_t>& beyond) {
    const auto frame_height = static_cast<std::int32_t>(g.image.height);
    const float coord_y = static_cast<float>(g.region.y + row) + 0.5F;
    const float centre_y = g.filter.center.y;
    const auto row_at = [&](std::int32_t y) -> const std::uint8_t* {
        if (y < 0 || y >= frame_height) {
            return nullptr;
        }
        return g.image.pixels + static_cast<std::size_t>(y) * g.image.bytes_per_row;
    };
    for (std::int32_t i = 0; i < kZoomBlurSamples; ++i) {
        const float power = g.powers[static_cast<std::size_t>(i)];
        const float v = (coord_y - centre_y) * power + centre_y;
        std::int32_t first = 0;
        std::int32_t last = -1;
        if (!layer_run(g, power, v, first, last)) {
            continue;
        }
        const float texel_y = v * g.scale_y + g.offset_y;
        const float floor_y = std::floor(texel_y);
        const auto y0 = static_cast<std::int32_t>(std::clamp(floor_y, -2.0F, 2.0e9F));
        SampleRow& sample = out.samples[out.count];
        sample = {.top = row_at(y0),
                  .bottom = row_at(y0 + 1),
                  .weight_y = fixed_weight(texel_y - floor_y),
                  .power = power,
                  .first = first,
                  .last = last,
                  .inner_first = 0,
                  .inner_last = -1,
                  .power_index = i};
        if (sample.top == nullptr && sample.bottom == nullptr) {
            continue;
        }
        ++out.count;
        // At the frame's top and bottom edges the row beyond is a row of
        // transparent texels, which the vector loops read as they read any
        // other: the pixel loop took every pixel of such rows (a fifth of its
        // 4.6 % of a transition frame's time).
        if (sample.top == nullptr || sample.bottom == nullptr) {
            if (beyond.empty()) {
                beyond.assign(static_cast<std::size_t>(g.blend.frame_width) * 4, std::uint8_t{0});
            }
            (sample.top == nullptr ? sample.top : sample.bottom) = beyond.data();
        }
        settle_inner_run(g, sample);
    }
}

// The hidden part of the region, counted from its top left: whole columns
// of the widest vector loop's blocks, and rows.
struct HiddenSpan {
    std::int32_t from = 0;
    std::int32_t to = 0;
    std::int32_t top = 0;
    std::int32_t bottom = 0;

    bool hides(std::int32_t row) const { return row >= top && row < bottom; }
};

HiddenSpan hidden_span(const PixelRegion& region, const PixelRegion& hidden) {
    constexpr std::int32_t kBlock = 16;
    const std::int32_t top = hidden.y - region.y;
    return {.from = std::max(0, (hidden.x - region.x + kBlock - 1) / kBlock * kBlock),
            .to = std::min(region.width, std::max(0, hidden.x + hidden.width - region.x) / kBlock * kBlock),
            .top = top,
            .bottom = top + hidden.height};
}

// Columns [from, to) of rows [first_row, last_row): two rows at a time where
// both are hidden alike, or one; the hidden blocks left transparent.
void blend_strip(const RowsGeometry& g, const std::vector<RowSamples>& rows, const ColumnPlan& plan,
                 std::int32_t first_row, std::int32_t last_row, std::int32_t from, std::int32_t to,
                 const HiddenSpan& hidden, std::uint8_t* out, std::size_t out_stride) {
    const auto blend_of = [&](std::int32_t row) {
        const RowSamples& samples = rows[static_cast<std::size_t>(row - first_row)];
        BlendRow blend = g.blend;
        blend.samples = samples.samples.data();
        blend.count = samples.count;
        blend.out = out + static_cast<std::size_t>(row) * out_stride;
        blend.plan = &plan;
        return blend;
    };
    for (std::int32_t row = first_row; row < last_row;) {
        const bool pair = row + 1 < last_row && hidden.hides(row) == hidden.hides(row + 1);
        BlendRow first = blend_of(row);
        BlendRow second = pair ? blend_of(row + 1) : BlendRow{};
        const auto part = [&](std::int32_t begin, std::int32_t end) {
            if (begin >= end) {
                return;
            }
            first.from = begin;
            first.to = end;
            if (pair) {
                second.from = begin;
                second.to = end;
                blend_rows(first, second);
            } else {
                blend_row(first);
            }
        };
        const std::int32_t skip_from = std::max(from, hidden.from);
        const std::int32_t skip_to = std::min(to, hidden.to);
        if (!hidden.hides(row) || skip_from >= skip_to) {
            part(from, to);
        } else {
            part(from, skip_from);
            for (std::int32_t each = row; each < row + (pair ? 2 : 1); ++each) {
                std::fill_n(out + static_cast<std::size_t>(each) * out_stride + static_cast<std::size_t>(skip_from) * 4,
                            static_cast<std::size_t>(skip_to - skip_from) * 4, std::uint8_t{0});
            }
            part(skip_to, to);
        }
        row += pair ? 2 : 1;
    }
}

}  // namespace

void zoom_blur_rows(const ZoomBlurFilter& filter, const LayerImage& image, const Rect& source, const Rect& destination,
                    float opacity, const PixelRegion& region, const ColumnPlan& plan, std::int32_t first_row,
                    std::int32_t last_row, std::uint8_t* out, std::size_t out_stride, const PixelRegion& hidden) {
    const float scale_y = scale_of(source.height(), destination.height());
    const RowsGeometry geometry{.filter = filter,
                                .image = image,
                                .region = region,
                                .blend = geometry_of(filter, image, source, destination, opacity, region),
                                .scale_y = scale_y,
                                .offset_y = offset_of(source.top, destination.top, scale_y),
                                .powers = powers_of(filter.factor)};
    // Every row's samples first, then the rows a strip of columns at a
    // time: a strip's texels, on up to 64 rows of the frame for each output
    // row, stay in the cache from one output row to the next.
    std::vector<RowSamples> rows(static_cast<std::size_t>(std::max(0, last_row - first_row)));
    std::vector<std::uint8_t> beyond;
    for (std::int32_t row = first_row; row < last_row; ++row) {
        sample_row(geometry, row, rows[static_cast<std::size_t>(row - first_row)], beyond);
    }
    const HiddenSpan hiding = hidden_span(region, hidden);
    constexpr std::int32_t kStrip = 256;
    for (std::int32_t from = 0; from < region.width; from += kStrip) {
        blend_strip(geometry, rows, plan, first_row, last_row, from, std::min(region.width, from + kStrip), hiding,
                    out, out_stride);
    }
}

}  // namespace quorel_render::video::pipeline
