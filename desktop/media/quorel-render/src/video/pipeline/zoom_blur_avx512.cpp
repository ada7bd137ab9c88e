// The AVX2 loop again, with each row's texels of a block fetched and paired
// by one byte permute from a window of 16 or 32 texels (planned), and the
// sums in 512-bit vectors, pixel by pixel. It adds the same 16-bit values in
// the same groups, so it gives the AVX2 loop's bytes; unfused arithmetic
// keeps the last step's rounding the same too.

#include <hwy/detect_compiler_arch.h>

#if HWY_ARCH_X86
#include <algorithm>
#include <array>
#include <bit>

// GCC 12 takes the AVX-512 intrinsics' undefined vectors (a variable set
// to itself) for uninitialised reads once they are inlined, unless the
// header was read with the warning off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "video/pipeline/zoom_blur_kernel.hpp"
#include "video/pipeline/zoom_blur_loops.hpp"
#include "video/pipeline/zoom_blur_run.hpp"

namespace quorel_render::video::pipeline::x86 {

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512vbmi")
#pragma GCC optimize("fp-contract=off")

namespace {

// Pixels 0 to 3 and 4 to 7 of a block, four channels each; its vector
// samples in 32nds, eight at a time in 16 bits (`narrow` of them), then
// widened; and what the samples taken one by one add, in 128 x 128ths.
struct BlockSums {
    __m512i low;
    __m512i high;
    __m512i narrow_sum;
    std::int32_t narrow;
    std::int32_t biased;
    // The samples with pixels left to add_sample, taken after the vector
    // ones: a call in their loop would keep the sums in memory.
    std::uint32_t singles;
};

BlockSums fresh_sums() { return {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), 0, 0, 0}; }

void widen(BlockSums& sums) {
    sums.low = _mm512_add_epi32(sums.low, _mm512_cvtepi16_epi32(_mm512_castsi512_si256(sums.narrow_sum)));
    sums.high = _mm512_add_epi32(sums.high, _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(sums.narrow_sum, 1)));
}

// One row, a block (or two) at a time.
class PermutesLoop {
public:
    explicit PermutesLoop(const BlendRow& row) : row_(row), plan_(*row.plan) {}

    // Whether every sample of the row has a window for the permutes.
    bool prepare() {
        for (std::size_t s = 0; s < row_.count; ++s) {
            const SampleRow& sample = row_.samples[s];
            const auto power = static_cast<std::size_t>(sample.power_index);
            if (plan_.wide[power] == 0) {
                return false;
            }
            vectors_[s] = {_mm512_set1_epi16(static_cast<short>((kWeightOne - sample.weight_y) * 64)),
                           _mm512_set1_epi16(static_cast<short>(sample.weight_y * 64))};
            // Only four-texel loads draw a part of a block; the others
            // leave its pixels to add_sample.
            lanes_[s] = static_cast<Window>(plan_.fetches[power]) == Window::Lanes;
            planned_[s] = plan_.entries.data() + power;
            permutes_[s] = plan_.wide_entries.data() + power * plan_.blocks;
            narrow_windows_[s] = plan_.wide[power] == kNarrowWindow;
        }
        return true;
    }

    void run() {
        const std::int32_t end = row_.region_x + row_.to;
        const std::int32_t vector_end = row_.region_x + (row_.width / kLanes) * kLanes;
        // Two blocks at a time share each sample's setting out.
        const std::int32_t stop = std::min(end, vector_end);
        std::int32_t x = row_.region_x + row_.from;
        for (; x + 2 * kLanes <= stop; x += 2 * kLanes) {
            const auto block = static_cast<std::size_t>((x - row_.region_x) / kLanes);
            BlockSums first = fresh_sums();
            BlockSums second = fresh_sums();
            for (std::size_t s = 0; s < row_.count; ++s) {
                const SampleRow& sample = row_.samples[s];
                add_block(s, sample, x, block, first);
                add_block(s, sample, x + kLanes, block + 1, second);
            }
            store_block(first, x);
            store_block(second, x + kLanes);
        }
        for (; x < stop; x += kLanes) {
            BlockSums sums = fresh_sums();
            for (std::size_t s = 0; s < row_.count; ++s) {
                add_block(s, row_.samples[s], x, static_cast<std::size_t>((x - row_.region_x) / kLanes), sums);
            }
            store_block(sums, x);
        }
        if (vector_end < end) {
            blend_pixels(row_, vector_end, end - 1);
        }
    }

private:
    struct Vectors {
        __m512i keep_y;    // the top row's weight, times 64, in 16-bit lanes
        __m512i weight_y;  // the bottom row's
    };

    // Sample s of the block at x (`block` of the row), in vector or left to
    // add_sample.
    [[gnu::always_inline]] inline void add_block(std::size_t s, const SampleRow& sample, std::int32_t x,
                                                 std::size_t block, BlockSums& sums) {
        const std::int32_t last_x = x + kLanes - 1;
        if (last_x < sample.first || x > sample.last) {
            return;
        }
        const bool whole = x >= sample.inner_first && last_x <= sample.inner_last;
        const std::int32_t shown_first = std::max(x, sample.inner_first);
        const std::int32_t shown_last = std::min(last_x, sample.inner_last);
        const bool part = !whole && lanes_[s] && shown_first <= shown_last;
        if (!whole && !part) {
            sums.singles |= std::uint32_t{1} << s;
            return;
        }
        const WideColumns& wide = permutes_[s][block];
        const __m512i control = _mm512_load_si512(wide.control.data());
        __m512i weights = _mm512_loadu_si512(wide.weights.data());
        // A hidden pixel takes transparent texels, all of the left one.
        __mmask64 shown = ~__mmask64{0};
        if (!whole) {
            const auto bytes_below = [](std::int32_t pixel) {
                return pixel >= kLanes ? ~__mmask64{0} : (__mmask64{1} << (pixel * 8)) - 1;
            };
            shown = bytes_below(shown_last - x + 1) & ~bytes_below(shown_first - x);
            weights = _mm512_mask_blend_epi8(shown, _mm512_set1_epi16(kWeightOne), weights);  // bytes 128, 0
            sums.singles |= std::uint32_t{1} << s;
        }
        const std::int32_t base = planned_[s][block * plan_.powers].wide_base;
        const bool one_vector = narrow_windows_[s];
        const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
        const auto across = [&](const std::uint8_t* line) {
            const auto* window = line + static_cast<std::size_t>(base) * 4;
            const __m512i texels = one_vector
                                       ? _mm512_maskz_permutexvar_epi8(shown, control, _mm512_loadu_si512(window))
                                       : _mm512_maskz_permutex2var_epi8(shown, _mm512_loadu_si512(window), control,
                                                                        _mm512_loadu_si512(window + 64));
            return _mm512_maddubs_epi16(weights, _mm512_xor_si512(texels, flip));
        };
        sums.narrow_sum = _mm512_add_epi16(
            sums.narrow_sum, _mm512_add_epi16(_mm512_mulhrs_epi16(across(sample.top), vectors_[s].keep_y),
                                              _mm512_mulhrs_epi16(across(sample.bottom), vectors_[s].weight_y)));
        ++sums.biased;
        if (++sums.narrow == kNarrowSamples) {
            widen(sums);
            sums.narrow_sum = _mm512_setzero_si512();
            sums.narrow = 0;
        }
    }

    // The samples left to add_sample, pixel by pixel, into `extra_`.
    void add_singles(const BlockSums& sums, std::int32_t x) {
        const std::int32_t last_x = x + kLanes - 1;
        extra_.fill(0);
        for (std::uint32_t singles = sums.singles; singles != 0; singles &= singles - 1) {
            const auto s = static_cast<std::size_t>(std::countr_zero(singles));
            const SampleRow& sample = row_.samples[s];
            const std::int32_t shown_first = std::max(x, sample.inner_first);
            const std::int32_t shown_last = std::min(last_x, sample.inner_last);
            const bool part = lanes_[s] && shown_first <= shown_last;
            for (std::int32_t at = std::max(x, sample.first); at <= std::min(last_x, sample.last); ++at) {
                if (part && at >= shown_first && at <= shown_last) {
                    continue;
                }
                add_sample(row_, sample, at, extra_.data() + static_cast<std::size_t>(at - x) * 4);
            }
        }
    }

    void store_block(BlockSums& sums, std::int32_t x) {
        const bool extras = sums.singles != 0;
        if (extras) {
            add_singles(sums, x);
        }
        if (sums.narrow > 0) {
            widen(sums);
        }
        const __m512i bias = _mm512_set1_epi32(sums.biased * kWeightOne * 32);
        const __m512i scale_up = _mm512_set1_epi32(kWeightOne * kWeightOne / 32);
        const __m512 scale = _mm512_set1_ps(row_.scale);
        const auto bytes_of = [&](__m512i pixels, std::size_t first) {
            __m512i total = _mm512_mullo_epi32(_mm512_add_epi32(pixels, bias), scale_up);
            if (extras) {
                total = _mm512_add_epi32(total, _mm512_load_si512(extra_.data() + first));
            }
            const __m512 value = _mm512_cvtepi32_ps(total);
            return _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(_mm512_min_ps(
                _mm512_max_ps(_mm512_add_ps(_mm512_mul_ps(value, scale), _mm512_set1_ps(0.5F)), _mm512_setzero_ps()),
                _mm512_set1_ps(255.0F))));
        };
        __m256i packed =
            _mm256_inserti128_si256(_mm256_castsi128_si256(bytes_of(sums.low, 0)), bytes_of(sums.high, kLanes * 2), 1);
        if (row_.bgra) {
            const __m256i swap_red_blue = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                                           0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
            packed = _mm256_shuffle_epi8(packed, swap_red_blue);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row_.out + static_cast<std::size_t>(x - row_.region_x) * 4),
                            packed);
    }

    const BlendRow& row_;
    const ColumnPlan& plan_;
    Vectors vectors_[kZoomBlurSamples];  // NOLINT(*-avoid-c-arrays): a standard array drops the vectors' alignment
    std::array<bool, kZoomBlurSamples> lanes_{};
    std::array<bool, kZoomBlurSamples> narrow_windows_{};
    std::array<const BlockColumns*, kZoomBlurSamples> planned_{};
    std::array<const WideColumns*, kZoomBlurSamples> permutes_{};
    alignas(64) std::array<std::int32_t, kLanes * 4> extra_{};
};

}  // namespace

void blend_row_avx512(const BlendRow& row) {
    const ColumnPlan* plan = row.plan;
    if (plan == nullptr || plan->wide.empty() || plan->entries.empty() || row.count > kZoomBlurSamples) {
        blend_row_avx2(row);
        return;
    }
    PermutesLoop loop(row);
    if (!loop.prepare()) {
        blend_row_avx2(row);
        return;
    }
    loop.run();
}

#pragma GCC pop_options

}  // namespace quorel_render::video::pipeline::x86
#endif
