#include "video/pipeline/alpha_plane.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "video/pipeline/worker_pool.hpp"

namespace quorel_render::video::pipeline {

namespace {

// The radii of the three boxes whose repeated average comes closest to a
// Gaussian of `sigma`.
std::array<std::int32_t, 3> box_radii(float sigma) {
    if (!(sigma > 0.0F)) {
        return {0, 0, 0};
    }
    const double variance = 12.0 * static_cast<double>(sigma) * static_cast<double>(sigma);
    auto lower = static_cast<std::int32_t>(std::floor(std::sqrt(variance / 3.0 + 1.0)));
    if (lower % 2 == 0) {
        --lower;
    }
    lower = std::max(lower, 1);
    const double lower_count = std::round((variance - 3.0 * lower * lower - 12.0 * lower - 9.0) / (-4.0 * lower - 4.0));
    std::array<std::int32_t, 3> radii{};
    for (std::size_t i = 0; i < radii.size(); ++i) {
        const std::int32_t size = static_cast<double>(i) < lower_count ? lower : lower + 2;
        radii[i] = (size - 1) / 2;
    }
    return radii;
}

// The rounded averages sum x scale >> 24 of `count` sums. The product can
// pass 32 bits; the scale's high and low bits taken apart give the same
// result in 32-bit products, which vectorise.
[[gnu::always_inline]] inline std::uint8_t average(std::uint32_t sum, std::uint32_t high, std::uint32_t low) {
    return static_cast<std::uint8_t>((sum * high + ((sum * low + (1U << 23)) >> 8)) >> 16);
}

[[gnu::always_inline]] inline void averages(const std::uint32_t* __restrict sums, std::uint8_t* __restrict out,
                                            std::size_t count, std::uint32_t scale) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = average(sums[i], scale >> 8, scale & 0xFFU);
    }
}

// The same of the differences ends[i] - starts[i].
[[gnu::always_inline]] inline void averages(const std::uint32_t* __restrict ends,
                                            const std::uint32_t* __restrict starts, std::uint8_t* __restrict out,
                                            std::size_t count, std::uint32_t scale) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = average(ends[i] - starts[i], scale >> 8, scale & 0xFFU);
    }
}

// One box average along a row of `length` values, zero beyond its ends,
// from `in` to `out`, through the running totals of the row (`totals`, a
// buffer kept between calls): each average is the difference of two, which
// the middle of the row, away from both ends, computes in vectors.
[[gnu::always_inline]] inline void box_line_body(const std::uint8_t* in, std::uint8_t* out, std::int32_t length,
                                                 std::int32_t radius, std::vector<std::uint32_t>& totals) {
    const std::uint32_t size = 2 * static_cast<std::uint32_t>(radius) + 1;
    // sum x scale >> 24 is the rounded average.
    const auto scale = static_cast<std::uint32_t>(((std::uint64_t{1} << 24) + size / 2) / size);
    const auto average = [&](std::uint32_t sum) {
        return static_cast<std::uint8_t>((std::uint64_t{sum} * scale + (std::uint64_t{1} << 23)) >> 24);
    };
    totals.resize(static_cast<std::size_t>(length) + 1);
    std::uint32_t total = 0;
    totals[0] = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        total += in[i];
        totals[static_cast<std::size_t>(i) + 1] = total;
    }
    const std::uint32_t* sums = totals.data();
    // Values [i - radius, i + radius] within the row.
    const auto edge = [&](std::int32_t i) {
        const auto high = static_cast<std::size_t>(std::min(i + radius + 1, length));
        const auto low = static_cast<std::size_t>(std::max(i - radius, 0));
        out[i] = average(sums[high] - sums[low]);
    };
    const std::int32_t middle_first = std::min(radius, length);
    const std::int32_t middle_end = std::max(middle_first, length - radius);
    for (std::int32_t i = 0; i < middle_first; ++i) {
        edge(i);
    }
    if (middle_end > middle_first) {
        averages(sums + middle_first + radius + 1, sums + middle_first - radius, out + middle_first,
                 static_cast<std::size_t>(middle_end - middle_first), scale);
    }
    for (std::int32_t i = middle_end; i < length; ++i) {
        edge(i);
    }
}

// One box average down columns [begin, end) of rows [first, last) of `in`
// into `out`, zero above and below those rows.
[[gnu::always_inline]] inline void box_columns_body(const AlphaPlane& in, AlphaPlane& out, std::int32_t begin,
                                                    std::int32_t end, std::int32_t first, std::int32_t last,
                                                    std::int32_t radius, std::vector<std::uint32_t>& sums) {
    const std::uint32_t size = 2 * static_cast<std::uint32_t>(radius) + 1;
    const auto scale = static_cast<std::uint32_t>(((std::uint64_t{1} << 24) + size / 2) / size);
    const auto width = static_cast<std::size_t>(end - begin);
    std::fill(sums.begin(), sums.end(), 0U);
    for (std::int32_t y = first; y < std::min(first + radius, last); ++y) {
        const std::uint8_t* row = in.row(y) + begin;
        for (std::size_t x = 0; x < width; ++x) {
            sums[x] += row[x];
        }
    }
    for (std::int32_t y = first; y < last; ++y) {
        if (y + radius < last) {
            const std::uint8_t* entering = in.row(y + radius) + begin;
            for (std::size_t x = 0; x < width; ++x) {
                sums[x] += entering[x];
            }
        }
        averages(sums.data(), out.row(y) + begin, width, scale);
        if (y - radius >= first) {
            const std::uint8_t* leaving = in.row(y - radius) + begin;
            for (std::size_t x = 0; x < width; ++x) {
                sums[x] -= leaving[x];
            }
        }
    }
}

// Both built for AVX2 too, taken where the CPU has it: the averages' 32-bit
// products have no vector multiply below SSE4.1, the build's baseline, and
// the blur of a zoom-blurred layer's alpha is redone every frame. (Chosen at
// the first call, not by an ifunc, whose resolver runs before the thread
// sanitizer's runtime is up.)
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void box_line_avx2(const std::uint8_t* in, std::uint8_t* out, std::int32_t length,
                                           std::int32_t radius, std::vector<std::uint32_t>& totals) {
    box_line_body(in, out, length, radius, totals);
}

[[gnu::target("avx2")]] void box_columns_avx2(const AlphaPlane& in, AlphaPlane& out, std::int32_t begin,
                                              std::int32_t end, std::int32_t first, std::int32_t last,
                                              std::int32_t radius, std::vector<std::uint32_t>& sums) {
    box_columns_body(in, out, begin, end, first, last, radius, sums);
}

bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

void box_line(const std::uint8_t* in, std::uint8_t* out, std::int32_t length, std::int32_t radius,
              std::vector<std::uint32_t>& totals) {
#if defined(__x86_64__) || defined(__i386__)
    if (has_avx2()) {
        box_line_avx2(in, out, length, radius, totals);
        return;
    }
#endif
    box_line_body(in, out, length, radius, totals);
}

void box_columns(const AlphaPlane& in, AlphaPlane& out, std::int32_t begin, std::int32_t end, std::int32_t first,
                 std::int32_t last, std::int32_t radius, std::vector<std::uint32_t>& sums) {
#if defined(__x86_64__) || defined(__i386__)
    if (has_avx2()) {
        box_columns_avx2(in, out, begin, end, first, last, radius, sums);
        return;
    }
#endif
    box_columns_body(in, out, begin, end, first, last, radius, sums);
}

}  // namespace

AlphaPlane::AlphaPlane(std::int32_t width, std::int32_t height)
    : width(width),
      height(height),
      stride((static_cast<std::size_t>(std::max(width, 0)) + 3) & ~std::size_t{3}),
      bytes(stride * static_cast<std::size_t>(std::max(height, 0))) {}

AlphaPlane PlaneSpares::take(std::int32_t width, std::int32_t height) {
    AlphaPlane plane;
    plane.width = width;
    plane.height = height;
    plane.stride = (static_cast<std::size_t>(std::max(width, 0)) + 3) & ~std::size_t{3};
    const std::size_t size = plane.stride * static_cast<std::size_t>(std::max(height, 0));
    // The smallest that holds it.
    auto best = spare_.end();
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
        if (it->capacity() >= size && (best == spare_.end() || it->capacity() < best->capacity())) {
            best = it;
        }
    }
    if (best != spare_.end()) {
        plane.bytes = std::move(*best);
        spare_.erase(best);
    }
    plane.bytes.assign(size, 0);
    return plane;
}

void PlaneSpares::give(AlphaPlane plane) {
    // A frame's zoom-blurred layers and their shadows: a few planes each.
    constexpr std::size_t kKept = 8;
    if (plane.bytes.capacity() == 0) {
        return;
    }
    if (spare_.size() == kKept) {
        spare_.erase(std::min_element(spare_.begin(), spare_.end(),
                                      [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); }));
    }
    spare_.push_back(std::move(plane.bytes));
}

AlphaPlane round_rect_mask(std::int32_t width, std::int32_t height, float radius, std::int32_t window_x,
                           std::int32_t window_y, std::int32_t window_width, std::int32_t window_height) {
    AlphaPlane mask(window_width, window_height);
    std::fill(mask.bytes.begin(), mask.bytes.end(), std::uint8_t{255});
    const float r = std::min({radius, static_cast<float>(width) / 2.0F, static_cast<float>(height) / 2.0F});
    if (!(r > 0.0F)) {
        return mask;
    }
    const auto band = static_cast<std::int32_t>(std::ceil(r));
    // Coverage from the distance of the pixel's centre to its corner's
    // circle: one pixel of soft edge across the arc.
    // Only the part of each corner's square inside the window is computed: a
    // radius far larger than what is shown costs no more than the window.
    const std::int64_t window_right = std::int64_t{window_x} + window_width;
    const std::int64_t window_bottom = std::int64_t{window_y} + window_height;
    for (const bool right : {false, true}) {
        for (const bool bottom : {false, true}) {
            const std::int64_t left = right ? std::int64_t{width} - band : 0;
            const std::int64_t top = bottom ? std::int64_t{height} - band : 0;
            const std::int64_t x0 = std::max<std::int64_t>(left, window_x);
            const std::int64_t x1 = std::min<std::int64_t>(left + band, window_right);
            const std::int64_t y0 = std::max<std::int64_t>(top, window_y);
            const std::int64_t y1 = std::min<std::int64_t>(top + band, window_bottom);
            for (std::int64_t y = y0; y < y1; ++y) {
                const std::int64_t corner_y = bottom ? std::int64_t{height} - 1 - y : y;
                const float dy = r - (static_cast<float>(corner_y) + 0.5F);
                std::uint8_t* line = mask.row(static_cast<std::int32_t>(y - window_y));
                for (std::int64_t x = x0; x < x1; ++x) {
                    const std::int64_t corner_x = right ? std::int64_t{width} - 1 - x : x;
                    const float dx = r - (static_cast<float>(corner_x) + 0.5F);
                    if (dx <= 0.0F && dy <= 0.0F) {
                        continue;
                    }
                    const float distance = std::hypot(std::max(dx, 0.0F), std::max(dy, 0.0F));
                    const float coverage = std::clamp(r - distance + 0.5F, 0.0F, 1.0F);
                    line[x - window_x] = static_cast<std::uint8_t>(std::lround(coverage * 255.0F));
                }
            }
        }
    }
    return mask;
}

std::int32_t blur_margin(float sigma) {
    const auto radii = box_radii(sigma);
    return radii[0] + radii[1] + radii[2];
}

namespace {

using BoxRadii = std::array<std::int32_t, 3>;

// A value depends on those at most `margin` away along each direction.
// Blurred down, the columns [left, right) need none of the rows [skip_top,
// skip_bottom); of those rows only the parts [0, left + margin) and [right -
// margin, width) are blurred across, each on its own. Nothing is left out
// unless both parts keep apart.
struct LeftOut {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool skips = false;
    std::int32_t skip_top = 0;
    std::int32_t skip_bottom = 0;
};

LeftOut left_out(const PlaneBox& unread, const AlphaPlane& blurred, std::int32_t margin) {
    LeftOut out{.left = std::max(unread.x, 0),
                .top = std::max(unread.y, 0),
                .right = std::min(unread.x + unread.width, blurred.width),
                .bottom = std::min(unread.y + unread.height, blurred.height)};
    out.skips = out.right - out.left > 2 * margin && out.bottom - out.top > 2 * margin;
    out.skip_top = out.skips ? out.top + margin : 0;
    out.skip_bottom = out.skips ? out.bottom - margin : 0;
    return out;
}

// Rows: each band of rows is one job, which also copies them in from
// `plane`. The input's own rows hold all that is not zero before the first
// pass.
void blur_rows(const AlphaPlane& plane, AlphaPlane& blurred, AlphaPlane& scratch, const BoxRadii& radii,
               std::int32_t margin, const LeftOut& skip, WorkerPool& pool) {
    const std::int32_t first = margin;
    const std::int32_t count = plane.height;
    const std::size_t bands = std::min<std::size_t>(pool.bands(), static_cast<std::size_t>(count));
    const auto line = [&](std::int32_t y, std::vector<std::uint32_t>& totals) {
        std::copy_n(plane.row(y - margin), plane.width, blurred.row(y) + margin);
        const auto part = [&](std::int32_t from, std::int32_t to) {
            const auto at = static_cast<std::size_t>(from);
            box_line(blurred.row(y) + at, scratch.row(y) + at, to - from, radii[0], totals);
            box_line(scratch.row(y) + at, blurred.row(y) + at, to - from, radii[1], totals);
            box_line(blurred.row(y) + at, scratch.row(y) + at, to - from, radii[2], totals);
            std::copy_n(scratch.row(y) + at, to - from, blurred.row(y) + at);
        };
        if (y >= skip.skip_top && y < skip.skip_bottom) {
            part(0, skip.left + margin);
            part(skip.right - margin, blurred.width);
        } else {
            part(0, blurred.width);
        }
    };
    pool.run(bands, [&](std::size_t band) {
        const auto begin = first + static_cast<std::int32_t>(band * static_cast<std::size_t>(count) / bands);
        const auto end = first + static_cast<std::int32_t>((band + 1) * static_cast<std::size_t>(count) / bands);
        std::vector<std::uint32_t> totals;
        for (std::int32_t y = begin; y < end; ++y) {
            line(y, totals);
        }
    });
}

struct Strip {
    std::int32_t begin;
    std::int32_t end;
};

// The strips of columns the columns' pass is split into: the strips of the
// columns [left, right) are blurred above and below the rows left out.
std::vector<Strip> column_strips(std::int32_t columns, std::int32_t rows, std::size_t count, const LeftOut& skip) {
    std::vector<Strip> strips;
    const auto split = [&](std::int32_t from, std::int32_t to, std::size_t parts) {
        parts = std::clamp<std::size_t>(parts, 1, static_cast<std::size_t>(std::max(1, to - from)));
        for (std::size_t i = 0; i < parts && to > from; ++i) {
            strips.push_back({from + static_cast<std::int32_t>(i * static_cast<std::size_t>(to - from) / parts),
                              from + static_cast<std::int32_t>((i + 1) * static_cast<std::size_t>(to - from) / parts)});
        }
    };
    if (skip.skips) {
        // Strips of about equal work: the middle's columns cost what rows
        // above and below the part left out cost.
        const double middle =
            static_cast<double>(skip.right - skip.left) * static_cast<double>(rows - (skip.skip_bottom - skip.skip_top)) /
            rows;
        const double total = static_cast<double>(columns - (skip.right - skip.left)) + middle;
        const auto share = [&](double work) {
            return static_cast<std::size_t>(std::lround(work / total * static_cast<double>(count)));
        };
        split(0, skip.left, share(skip.left));
        split(skip.left, skip.right, share(middle));
        split(skip.right, columns, share(columns - skip.right));
    } else {
        split(0, columns, count);
    }
    return strips;
}

// Columns, in strips: running sums of a strip's columns move down the rows
// together, so memory is read row by row.
void blur_columns(AlphaPlane& blurred, AlphaPlane& scratch, const BoxRadii& radii, std::int32_t margin,
                  const LeftOut& skip, WorkerPool& pool) {
    const std::int32_t columns = blurred.width;
    const std::size_t count = std::min<std::size_t>(pool.bands(), static_cast<std::size_t>(columns));
    const std::vector<Strip> strips = column_strips(columns, blurred.height, count, skip);
    pool.run(strips.size(), [&](std::size_t index) {
        const auto [begin, end] = strips[index];
        std::vector<std::uint32_t> sums(static_cast<std::size_t>(end - begin));
        const auto part = [&](std::int32_t first, std::int32_t last) {
            box_columns(blurred, scratch, begin, end, first, last, radii[0], sums);
            box_columns(scratch, blurred, begin, end, first, last, radii[1], sums);
            box_columns(blurred, scratch, begin, end, first, last, radii[2], sums);
        };
        if (skip.skips && begin >= skip.left && end <= skip.right) {
            part(0, skip.top + margin);
            part(skip.bottom - margin, blurred.height);
        } else {
            part(0, blurred.height);
        }
    });
}

}  // namespace

AlphaPlane blur_alpha(const AlphaPlane& plane, float sigma, WorkerPool& pool, const PlaneBox& unread,
                      PlaneSpares* spares) {
    const BoxRadii radii = box_radii(sigma);
    const std::int32_t margin = blur_margin(sigma);
    const auto fresh = [&](std::int32_t width, std::int32_t height) {
        return spares != nullptr ? spares->take(width, height) : AlphaPlane(width, height);
    };
    AlphaPlane blurred = fresh(plane.width + 2 * margin, plane.height + 2 * margin);
    if (margin == 0) {
        for (std::int32_t y = 0; y < plane.height; ++y) {
            std::copy_n(plane.row(y), plane.width, blurred.row(y + margin) + margin);
        }
        return blurred;
    }
    AlphaPlane scratch = fresh(blurred.width, blurred.height);
    const LeftOut skip = left_out(unread, blurred, margin);
    blur_rows(plane, blurred, scratch, radii, margin, skip, pool);
    blur_columns(blurred, scratch, radii, margin, skip, pool);
    if (spares != nullptr) {
        spares->give(std::move(blurred));
    }
    return scratch;
}

}  // namespace quorel_render::video::pipeline
