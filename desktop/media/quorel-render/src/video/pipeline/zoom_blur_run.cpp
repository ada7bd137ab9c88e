// The vector loops: one written for AVX2, and one through Highway for the
// CPUs without it, compiled once for every vector unit Highway targets.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "video/pipeline/zoom_blur_run.cpp"
#include "video/pipeline/zoom_blur_run.hpp"

#include <algorithm>
#include <array>

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quorel_render::video::pipeline::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void BlendRowLanes(const BlendRow& row) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::RebindToUnsigned<decltype(df)> du;
    const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
    const auto stride = static_cast<std::size_t>(lanes);
    // A vector of pixels' sums, a channel's lanes together, and what the
    // samples taken one by one add to them, a pixel's channels together.
    HWY_ALIGN std::int32_t sums[4 * HWY_MAX_BYTES / sizeof(float)];
    std::int32_t extra[4 * HWY_MAX_BYTES / sizeof(float)];
    const auto iota = hn::Iota(df, 0.0F);
    const auto half = hn::Set(df, 0.5F);
    const auto centre = hn::Set(df, row.centre_x);
    const auto scale_x = hn::Set(df, row.scale_x);
    const auto offset_x = hn::Set(df, row.offset_x);
    const auto weight_scale = hn::Set(df, static_cast<float>(kWeightOne));
    const auto weight_one = hn::Set(di, kWeightOne);
    const auto one = hn::Set(di, 1);
    const auto byte = hn::Set(du, 0xFF);
    const std::int32_t vector_end = row.region_x + (row.width / lanes) * lanes;
    for (std::int32_t x = row.region_x; x < vector_end; x += lanes) {
        const std::int32_t last_x = x + lanes - 1;
        auto sum0 = hn::Zero(di);
        auto sum1 = hn::Zero(di);
        auto sum2 = hn::Zero(di);
        auto sum3 = hn::Zero(di);
        std::fill(extra, extra + 4 * stride, 0);
        const auto coord = hn::Add(hn::Add(hn::Set(df, static_cast<float>(x)), iota), half);
        for (std::size_t s = 0; s < row.count; ++s) {
            const SampleRow& sample = row.samples[s];
            if (last_x < sample.first || x > sample.last) {
                continue;
            }
            if (x < sample.inner_first || last_x > sample.inner_last) {
                // Pixels at the ends of the sample's runs, one by one.
                for (std::int32_t at = std::max(x, sample.first); at <= std::min(last_x, sample.last); ++at) {
                    add_sample(row, sample, at, extra + static_cast<std::size_t>(at - x) * 4);
                }
                continue;
            }
            const auto u = hn::Add(hn::Mul(hn::Sub(coord, centre), hn::Set(df, sample.power)), centre);
            const auto texel = hn::Add(hn::Mul(u, scale_x), offset_x);
            const auto index = hn::ConvertTo(di, texel);  // not negative: truncation floors
            const auto fraction = hn::Sub(texel, hn::ConvertTo(df, index));
            const auto weight_x = hn::ConvertTo(di, hn::Add(hn::Mul(fraction, weight_scale), half));
            const auto keep_x = hn::Sub(weight_one, weight_x);
            const auto weight_y = hn::Set(di, sample.weight_y);
            const auto keep_y = hn::Set(di, kWeightOne - sample.weight_y);
            const auto* top = reinterpret_cast<const std::int32_t*>(sample.top);
            const auto* bottom = reinterpret_cast<const std::int32_t*>(sample.bottom);
            const auto next = hn::Add(index, one);
            const auto a = hn::BitCast(du, hn::GatherIndex(di, top, index));
            const auto b = hn::BitCast(du, hn::GatherIndex(di, top, next));
            const auto c = hn::BitCast(du, hn::GatherIndex(di, bottom, index));
            const auto d = hn::BitCast(du, hn::GatherIndex(di, bottom, next));
            const auto add = [&](auto& sum, auto shifted) {
                const auto channel = [&](auto pixels) { return hn::BitCast(di, hn::And(shifted(pixels), byte)); };
                const auto upper = hn::Add(hn::Mul(keep_x, channel(a)), hn::Mul(weight_x, channel(b)));
                const auto lower = hn::Add(hn::Mul(keep_x, channel(c)), hn::Mul(weight_x, channel(d)));
                sum = hn::Add(sum, hn::Add(hn::Mul(keep_y, upper), hn::Mul(weight_y, lower)));
            };
            add(sum0, [](auto v) { return v; });
            add(sum1, [](auto v) { return hn::ShiftRight<8>(v); });
            add(sum2, [](auto v) { return hn::ShiftRight<16>(v); });
            add(sum3, [](auto v) { return hn::ShiftRight<24>(v); });
        }
        hn::Store(sum0, di, sums);
        hn::Store(sum1, di, sums + stride);
        hn::Store(sum2, di, sums + 2 * stride);
        hn::Store(sum3, di, sums + 3 * stride);
        for (std::size_t j = 0; j < stride; ++j) {
            std::array<std::int32_t, 4> total{};
            for (std::size_t k = 0; k < 4; ++k) {
                total[k] = sums[k * stride + j] + extra[j * 4 + k];
            }
            store_pixel(row, total.data(), row.out + (static_cast<std::size_t>(x - row.region_x) + j) * 4);
        }
    }
    if (vector_end < row.region_x + row.width) {
        blend_pixels(row, vector_end, row.region_x + row.width - 1);
    }
}

}  // namespace quorel_render::video::pipeline::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "video/pipeline/zoom_blur_kernel.hpp"

#if HWY_ARCH_X86
#include <immintrin.h>

namespace quorel_render::video::pipeline {

// The AVX2 loop and its helpers, built for AVX2 alone.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace {

constexpr std::int32_t kLanes = 8;

// The texels at `index` and the one right of each in a row of 4-byte
// pixels. The indexes of a sample grow by `slope` a pixel, so eight of them
// mostly fit in a window of 8 or 16 texels loaded as a whole and permuted;
// gathers, much slower, only for steeper slopes.
enum class Window { Eight, Sixteen, Gather };

inline void texel_pairs(const std::uint8_t* line, __m256i index, std::int32_t base,
                                                         Window window, __m256i& left, __m256i& right) {
    const __m256i one = _mm256_set1_epi32(1);
    if (window == Window::Gather) {
        const auto* texels = reinterpret_cast<const int*>(line);
        left = _mm256_i32gather_epi32(texels, index, 4);
        right = _mm256_i32gather_epi32(texels, _mm256_add_epi32(index, one), 4);
        return;
    }
    const __m256i offset = _mm256_sub_epi32(index, _mm256_set1_epi32(base));
    const __m256i next = _mm256_add_epi32(offset, one);
    const auto* low = reinterpret_cast<const __m256i*>(line + static_cast<std::size_t>(base) * 4);
    const __m256i first = _mm256_loadu_si256(low);
    if (window == Window::Eight) {
        left = _mm256_permutevar8x32_epi32(first, offset);
        right = _mm256_permutevar8x32_epi32(first, next);
        return;
    }
    // The permutation reads the low three bits of an index: lanes at 8 and
    // beyond take the second half.
    const __m256i second = _mm256_loadu_si256(low + 1);
    const __m256i seven = _mm256_set1_epi32(7);
    left = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(first, offset), _mm256_permutevar8x32_epi32(second, offset),
                              _mm256_cmpgt_epi32(offset, seven));
    right = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(first, next), _mm256_permutevar8x32_epi32(second, next),
                               _mm256_cmpgt_epi32(next, seven));
}

// One row's mix across, kept x left + weight x right for every channel, as
// 16-bit values less 128 x 128 (the texels' bytes are taken less 128, so that
// they fit the signed operand of the byte multiply): pixels 0, 1 | 4, 5 in
// `low`, 2, 3 | 6, 7 in `high`.
inline void mix_across(__m256i left, __m256i right, __m256i weights_low,
                                                        __m256i weights_high, __m256i& low, __m256i& high) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    left = _mm256_xor_si256(left, flip);
    right = _mm256_xor_si256(right, flip);
    low = _mm256_maddubs_epi16(weights_low, _mm256_unpacklo_epi8(left, right));
    high = _mm256_maddubs_epi16(weights_high, _mm256_unpackhi_epi8(left, right));
}

struct Sums {
    // Pixels 0 | 4, 1 | 5, 2 | 6, 3 | 7: four channels each. (A standard
    // array would drop the vector type's alignment.)
    __m256i lanes[4];  // NOLINT(*-avoid-c-arrays)
};

void spill(const Sums& sums, std::array<std::int32_t, kLanes * 4>& out) {
    for (std::size_t k = 0; k < 4; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + k * 4), _mm256_castsi256_si128(sums.lanes[k]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + (k + 4) * 4), _mm256_extracti128_si256(sums.lanes[k], 1));
    }
}

void fill(Sums& sums, const std::array<std::int32_t, kLanes * 4>& in) {
    for (std::size_t k = 0; k < 4; ++k) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + k * 4));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + (k + 4) * 4));
        sums.lanes[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
}

void blend_row_avx2(const BlendRow& row) {
    const std::int32_t end = row.region_x + row.width;
    const std::int32_t vector_end = row.region_x + (row.width / kLanes) * kLanes;
    // What every block needs of each sample.
    struct Vectors {
        __m256 power;
        __m256i down;  // the rows' weights, top and bottom, as a pair of words
    };
    Vectors vectors[kZoomBlurSamples];  // NOLINT(*-avoid-c-arrays): a standard array drops the vectors' alignment
    std::array<Window, kZoomBlurSamples> windows{};
    const std::size_t count = std::min(row.count, windows.size());
    for (std::size_t s = 0; s < count; ++s) {
        const SampleRow& sample = row.samples[s];
        vectors[s] = {_mm256_set1_ps(sample.power),
                      _mm256_set1_epi32((kWeightOne - sample.weight_y) | (sample.weight_y << 16))};
        // Eight indexes span at most 7 x slope + 1, and their right
        // neighbours one more. Past a factor of 1 the slope turns negative
        // and the first index is no longer the smallest.
        const float span = 7.0F * sample.power * row.scale_x;
        const bool rising = span >= 0.0F;
        windows[s] = rising && span < 5.9F && row.frame_width >= 8     ? Window::Eight
                     : rising && span < 13.9F && row.frame_width >= 16 ? Window::Sixteen
                                                                        : Window::Gather;
    }
    const __m256 iota = _mm256_setr_ps(0.0F, 1.0F, 2.0F, 3.0F, 4.0F, 5.0F, 6.0F, 7.0F);
    const __m256 half = _mm256_set1_ps(0.5F);
    const __m256 centre = _mm256_set1_ps(row.centre_x);
    const __m256 scale_x = _mm256_set1_ps(row.scale_x);
    const __m256 offset_x = _mm256_set1_ps(row.offset_x);
    const __m256 weight_scale = _mm256_set1_ps(static_cast<float>(kWeightOne));
    const __m256i weight_one = _mm256_set1_epi32(kWeightOne);
    const __m256 scale = _mm256_set1_ps(row.scale);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 full = _mm256_set1_ps(255.0F);
    // B, G, R, A to R, G, B, A in every pixel.
    const __m256i swap_red_blue =
        _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13,
                         12, 15);
    std::array<std::int32_t, kLanes * 4> spilled{};
    for (std::int32_t x = row.region_x; x < vector_end; x += kLanes) {
        const std::int32_t last_x = x + kLanes - 1;
        Sums sums{{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()}};
        // Every vector sample adds 128 x 128 x 128 less than its value to
        // each channel.
        std::int32_t biased = 0;
        const __m256 coord = _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)), iota), half);
        const __m256 from_centre = _mm256_sub_ps(coord, centre);
        for (std::size_t s = 0; s < row.count; ++s) {
            const SampleRow& sample = row.samples[s];
            if (last_x < sample.first || x > sample.last) {
                continue;
            }
            if (s < count && x >= sample.inner_first && last_x <= sample.inner_last) {
                const __m256 u = _mm256_add_ps(_mm256_mul_ps(from_centre, vectors[s].power), centre);
                const __m256 texel = _mm256_add_ps(_mm256_mul_ps(u, scale_x), offset_x);
                const __m256i index = _mm256_cvttps_epi32(texel);  // not negative: truncation floors
                const __m256 fraction = _mm256_sub_ps(texel, _mm256_cvtepi32_ps(index));
                const __m256i weight_x = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(fraction, weight_scale), half));
                // Bytes kept, weight: a pair for every channel of a pixel.
                __m256i pairs = _mm256_or_si256(_mm256_sub_epi32(weight_one, weight_x), _mm256_slli_epi32(weight_x, 8));
                pairs = _mm256_or_si256(pairs, _mm256_slli_epi32(pairs, 16));
                const __m256i weights_low = _mm256_unpacklo_epi32(pairs, pairs);
                const __m256i weights_high = _mm256_unpackhi_epi32(pairs, pairs);

                const Window window = windows[s];
                std::int32_t base = _mm256_cvtsi256_si32(index);
                // Near the frame's right edge the window ends at it instead.
                if (window != Window::Gather) {
                    base = std::min(base, row.frame_width - (window == Window::Eight ? 8 : 16));
                }
                __m256i left;
                __m256i right;
                __m256i top_low;
                __m256i top_high;
                __m256i bottom_low;
                __m256i bottom_high;
                texel_pairs(sample.top, index, base, window, left, right);
                mix_across(left, right, weights_low, weights_high, top_low, top_high);
                texel_pairs(sample.bottom, index, base, window, left, right);
                mix_across(left, right, weights_low, weights_high, bottom_low, bottom_high);
                const __m256i down = vectors[s].down;
                sums.lanes[0] =
                    _mm256_add_epi32(sums.lanes[0], _mm256_madd_epi16(_mm256_unpacklo_epi16(top_low, bottom_low), down));
                sums.lanes[1] =
                    _mm256_add_epi32(sums.lanes[1], _mm256_madd_epi16(_mm256_unpackhi_epi16(top_low, bottom_low), down));
                sums.lanes[2] = _mm256_add_epi32(sums.lanes[2],
                                                 _mm256_madd_epi16(_mm256_unpacklo_epi16(top_high, bottom_high), down));
                sums.lanes[3] = _mm256_add_epi32(sums.lanes[3],
                                                 _mm256_madd_epi16(_mm256_unpackhi_epi16(top_high, bottom_high), down));
                ++biased;
                continue;
            }
            // Pixels at the ends of the sample's runs, one by one.
            spill(sums, spilled);
            for (std::int32_t at = std::max(x, sample.first); at <= std::min(last_x, sample.last); ++at) {
                add_sample(row, sample, at, spilled.data() + static_cast<std::size_t>(at - x) * 4);
            }
            fill(sums, spilled);
        }
        const __m256i bias = _mm256_set1_epi32(biased * kWeightOne * kWeightOne * kWeightOne);
        Sums channels{};
        for (std::size_t k = 0; k < 4; ++k) {
            const __m256 value = _mm256_cvtepi32_ps(_mm256_add_epi32(sums.lanes[k], bias));
            channels.lanes[k] = _mm256_cvttps_epi32(
                _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(value, scale), half), zero), full));
        }
        // Pixels 0, 1 | 4, 5 and 2, 3 | 6, 7 as words, then 0 to 3 | 4 to 7
        // as bytes: the order of the row.
        __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(channels.lanes[0], channels.lanes[1]),
                                             _mm256_packs_epi32(channels.lanes[2], channels.lanes[3]));
        if (row.bgra) {
            packed = _mm256_shuffle_epi8(packed, swap_red_blue);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.out + static_cast<std::size_t>(x - row.region_x) * 4), packed);
    }
    if (vector_end < end) {
        blend_pixels(row, vector_end, end - 1);
    }
}

}  // namespace

#pragma GCC pop_options

}  // namespace quorel_render::video::pipeline
#endif

namespace quorel_render::video::pipeline {

HWY_EXPORT(BlendRowLanes);

void blend_row(const BlendRow& row) {
#if HWY_ARCH_X86
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        blend_row_avx2(row);
        return;
    }
#endif
    HWY_DYNAMIC_DISPATCH(BlendRowLanes)(row);
}

}  // namespace quorel_render::video::pipeline
#endif
