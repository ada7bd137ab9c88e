// Compiled once for every vector unit Highway targets; the first call picks
// the best one the CPU has.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "video/pipeline/zoom_blur_run.cpp"
#include "video/pipeline/zoom_blur_run.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quorel_render::video::pipeline::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// The same arithmetic as a vector of samples, in the same order, so vector
// and scalar pixels agree.
static void AddInnerSample(const BlendRow& row, const SampleRow& sample, std::int32_t x, float* sum, std::size_t stride) {
    const float u = (static_cast<float>(x) + 0.5F - row.centre_x) * sample.power + row.centre_x;
    const float texel = u * row.scale_x + row.offset_x;
    const auto x0 = static_cast<std::int32_t>(texel);
    const float weight_x = texel - static_cast<float>(x0);
    const float keep_x = 1.0F - weight_x;
    const std::uint8_t* upper_pixel = sample.top + static_cast<std::size_t>(x0) * 4;
    const std::uint8_t* lower_pixel = sample.bottom + static_cast<std::size_t>(x0) * 4;
    for (std::size_t c = 0; c < 4; ++c) {
        const float upper =
            keep_x * static_cast<float>(upper_pixel[c]) + weight_x * static_cast<float>(upper_pixel[4 + c]);
        const float lower =
            keep_x * static_cast<float>(lower_pixel[c]) + weight_x * static_cast<float>(lower_pixel[4 + c]);
        sum[c * stride] += (1.0F - sample.weight_y) * upper + sample.weight_y * lower;
    }
}

#if HWY_TARGET == HWY_AVX2
// The two neighbouring texels at each index, as one 64-bit gather a pixel:
// half the lanes the 32-bit gathers of each texel load, which bound the
// loop.
template <typename V>
HWY_INLINE void GatherPairs(const std::uint8_t* row, V x0, V& left, V& right) {
    const auto* base = reinterpret_cast<const long long*>(row);
    const __m256 low = _mm256_castsi256_ps(_mm256_i32gather_epi64(base, _mm256_castsi256_si128(x0.raw), 4));
    const __m256 high = _mm256_castsi256_ps(_mm256_i32gather_epi64(base, _mm256_extracti128_si256(x0.raw, 1), 4));
    // Even lanes are the left texels, odd ones the right, in the order
    // 0, 1, 4, 5 | 2, 3, 6, 7 until the 64-bit permutation.
    const __m256i evens = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odds = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
    left = V{_mm256_permute4x64_epi64(evens, _MM_SHUFFLE(3, 1, 2, 0))};
    right = V{_mm256_permute4x64_epi64(odds, _MM_SHUFFLE(3, 1, 2, 0))};
}
#endif

static std::uint8_t ToChannel(float sum, float scale) {
    return static_cast<std::uint8_t>(std::clamp(sum * scale + 0.5F, 0.0F, 255.0F));
}

void BlendRowLanes(const BlendRow& row) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::RebindToUnsigned<decltype(df)> du;
    const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
    const auto stride = static_cast<std::size_t>(lanes);
    // The sums of a vector of pixels, a channel's lanes together, when some
    // of its samples are taken one by one.
    HWY_ALIGN float sums[4 * HWY_MAX_BYTES / sizeof(float)];
    const auto iota = hn::Iota(df, 0.0F);
    const auto half = hn::Set(df, 0.5F);
    const auto one = hn::Set(df, 1.0F);
    const auto centre = hn::Set(df, row.centre_x);
    const auto scale_x = hn::Set(df, row.scale_x);
    const auto offset_x = hn::Set(df, row.offset_x);
    const auto byte = hn::Set(di, 0xFF);
    const auto scale = hn::Set(df, row.scale);
    const auto zero = hn::Zero(df);
    const auto full = hn::Set(df, 255.0F);
    const std::int32_t end = row.region_x + row.width;
    for (std::int32_t x = row.region_x; x < end; x += lanes) {
        const std::int32_t count = std::min(lanes, end - x);
        const std::int32_t last_x = x + count - 1;
        // The frame's four channels in its own order.
        auto sum0 = zero;
        auto sum1 = zero;
        auto sum2 = zero;
        auto sum3 = zero;
        const auto coord = hn::Add(hn::Add(hn::Set(df, static_cast<float>(x)), iota), half);
        for (std::size_t s = 0; s < row.count; ++s) {
            const SampleRow& sample = row.samples[s];
            if (last_x < sample.first || x > sample.last) {
                continue;
            }
            if (count == lanes && x >= sample.inner_first && last_x <= sample.inner_last) {
                const auto power = hn::Set(df, sample.power);
                const auto weight_y = hn::Set(df, sample.weight_y);
                const auto keep_y = hn::Set(df, 1.0F - sample.weight_y);
                const auto u = hn::Add(hn::Mul(hn::Sub(coord, centre), power), centre);
                const auto texel = hn::Add(hn::Mul(u, scale_x), offset_x);
                const auto x0 = hn::ConvertTo(di, texel);  // texels are not negative: truncation floors
                const auto weight_x = hn::Sub(texel, hn::ConvertTo(df, x0));
                const auto keep_x = hn::Sub(one, weight_x);
#if HWY_TARGET == HWY_AVX2
                auto a = x0;
                auto b = x0;
                auto c = x0;
                auto d = x0;
                GatherPairs(sample.top, x0, a, b);
                GatherPairs(sample.bottom, x0, c, d);
#else
                const auto* top = reinterpret_cast<const std::int32_t*>(sample.top);
                const auto* bottom = reinterpret_cast<const std::int32_t*>(sample.bottom);
                const auto x1 = hn::Add(x0, hn::Set(di, 1));
                const auto a = hn::GatherIndex(di, top, x0);
                const auto b = hn::GatherIndex(di, top, x1);
                const auto c = hn::GatherIndex(di, bottom, x0);
                const auto d = hn::GatherIndex(di, bottom, x1);
#endif
                const auto channel = [&](auto pixels, auto shifted) {
                    return hn::ConvertTo(df, hn::And(shifted(pixels), byte));
                };
                const auto add = [&](auto& sum, auto shifted) {
                    const auto upper =
                        hn::Add(hn::Mul(keep_x, channel(a, shifted)), hn::Mul(weight_x, channel(b, shifted)));
                    const auto lower =
                        hn::Add(hn::Mul(keep_x, channel(c, shifted)), hn::Mul(weight_x, channel(d, shifted)));
                    sum = hn::Add(sum, hn::Add(hn::Mul(keep_y, upper), hn::Mul(weight_y, lower)));
                };
                add(sum0, [](auto v) { return v; });
                add(sum1, [](auto v) { return hn::ShiftRight<8>(v); });
                add(sum2, [](auto v) { return hn::ShiftRight<16>(v); });
                add(sum3, [](auto v) { return hn::ShiftRight<24>(v); });
                continue;
            }
            // Pixels at the ends of the sample's runs, one by one.
            hn::Store(sum0, df, sums);
            hn::Store(sum1, df, sums + stride);
            hn::Store(sum2, df, sums + 2 * stride);
            hn::Store(sum3, df, sums + 3 * stride);
            for (std::int32_t at = std::max(x, sample.first); at <= std::min(last_x, sample.last); ++at) {
                float* sum = sums + (at - x);
                if (at >= sample.inner_first && at <= sample.inner_last) {
                    AddInnerSample(row, sample, at, sum, stride);
                } else {
                    add_edge_sample(row, sample, at, sum, stride);
                }
            }
            sum0 = hn::Load(df, sums);
            sum1 = hn::Load(df, sums + stride);
            sum2 = hn::Load(df, sums + 2 * stride);
            sum3 = hn::Load(df, sums + 3 * stride);
        }
        std::uint8_t* pixel = row.out + static_cast<std::size_t>(x - row.region_x) * 4;
        if (count == lanes) {
            const auto channel = [&](const auto& sum) {
                return hn::BitCast(du, hn::ConvertTo(di, hn::Min(hn::Max(hn::Add(hn::Mul(sum, scale), half), zero), full)));
            };
            // The sums follow the frame's order; B, G, R, A swaps the first and third.
            const auto red = channel(row.bgra ? sum2 : sum0);
            const auto green = channel(sum1);
            const auto blue = channel(row.bgra ? sum0 : sum2);
            const auto alpha = channel(sum3);
            const auto packed = hn::Or(hn::Or(red, hn::ShiftLeft<8>(green)),
                                       hn::Or(hn::ShiftLeft<16>(blue), hn::ShiftLeft<24>(alpha)));
            hn::StoreU(packed, du, reinterpret_cast<std::uint32_t*>(pixel));
            continue;
        }
        hn::Store(sum0, df, sums);
        hn::Store(sum1, df, sums + stride);
        hn::Store(sum2, df, sums + 2 * stride);
        hn::Store(sum3, df, sums + 3 * stride);
        for (std::int32_t i = 0; i < count; ++i) {
            std::array<std::uint8_t, 4> value{};
            for (std::size_t c = 0; c < 4; ++c) {
                value[c] = ToChannel(sums[c * stride + static_cast<std::size_t>(i)], row.scale);
            }
            if (row.bgra) {
                std::swap(value[0], value[2]);
            }
            std::copy(value.begin(), value.end(), pixel + static_cast<std::size_t>(i) * 4);
        }
    }
}

}  // namespace quorel_render::video::pipeline::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorel_render::video::pipeline {

HWY_EXPORT(BlendRowLanes);

void blend_row(const BlendRow& row) { HWY_DYNAMIC_DISPATCH(BlendRowLanes)(row); }

}  // namespace quorel_render::video::pipeline
#endif
