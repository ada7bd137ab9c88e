// The zoom blur's AVX2 loop and the column plan it reads, built for AVX2
// alone: a row's samples a block of eight pixels at a time, each sample's
// texels mixed across in bytes and down the rows in 16 bits.

#include <hwy/detect_compiler_arch.h>

#if HWY_ARCH_X86
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "video/pipeline/zoom_blur_kernel.hpp"
#include "video/pipeline/zoom_blur_loops.hpp"
#include "video/pipeline/zoom_blur_run.hpp"

namespace quorel_render::video::pipeline::x86 {

#pragma GCC push_options
#pragma GCC target("avx2")

namespace {

Window window_of(float power, const BlendRow& row) {
    // Eight indexes span at most 7 x slope + 1, and their right neighbours
    // one more. Past a factor of 1 the slope turns negative and the first
    // index is no longer the smallest.
    const float span = 7.0F * power * row.scale_x;
    const bool rising = span >= 0.0F;
    return rising && span < 5.9F && row.frame_width >= 8     ? Window::Eight
           : rising && span < 13.9F && row.frame_width >= 16 ? Window::Sixteen
                                                             : Window::Gather;
}

// Lanes: a pixel's left texel lies 0, 1 or 2 texels into its half's four;
// the pshufb control of a half for the pair (first, second pixel) is entry
// first x 3 + second, and of a whole vector entry low half x 9 + high half.
constexpr std::int32_t kLaneShifts = 3;

constexpr std::array<std::array<std::uint8_t, 32>, 81> lane_controls() {
    std::array<std::array<std::uint8_t, 32>, 81> controls{};
    for (std::size_t entry = 0; entry < controls.size(); ++entry) {
        const std::array<std::size_t, 4> shifts{entry / 27, entry / 9 % 3, entry / 3 % 3, entry % 3};
        for (std::size_t pixel = 0; pixel < 4; ++pixel) {
            for (std::size_t c = 0; c < 4; ++c) {
                const std::size_t at = pixel / 2 * 16 + pixel % 2 * 8 + c * 2;
                controls[entry][at] = static_cast<std::uint8_t>(shifts[pixel] * 4 + c);
                controls[entry][at + 1] = static_cast<std::uint8_t>((shifts[pixel] + 1) * 4 + c);
            }
        }
    }
    return controls;
}

alignas(32) constexpr std::array<std::array<std::uint8_t, 32>, 81> kLaneControls = lane_controls();

// A row's four-texel loads for pixels 0 | 4 and 2 | 6 of a planned block,
// mixed across as mix_across does; the pixels that `hide_low` and
// `hide_high` mark (all bits of their bytes set) take transparent texels.
template <bool Hiding>
inline void lanes_across(const std::uint8_t* line, const BlockColumns& columns, __m256i weights_low,
                         __m256i weights_high, __m256i hide_low, __m256i hide_high, __m256i& low, __m256i& high) {
    const auto load = [&](std::size_t lane) {
        return _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(line + static_cast<std::size_t>(columns.lane_bases[lane]) * 4));
    };
    const __m256i first = _mm256_inserti128_si256(_mm256_castsi128_si256(load(0)), load(1), 1);
    const __m256i second = _mm256_inserti128_si256(_mm256_castsi128_si256(load(2)), load(3), 1);
    const auto control = [&](std::size_t half) {
        const __m256i shuffle =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneControls[columns.controls[half]].data()));
        if constexpr (Hiding) {
            // A control byte with its top bit set gives 0.
            return _mm256_or_si256(shuffle, half == 0 ? hide_low : hide_high);
        }
        return shuffle;
    };
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    low = _mm256_maddubs_epi16(weights_low, _mm256_xor_si256(_mm256_shuffle_epi8(first, control(0)), flip));
    high = _mm256_maddubs_epi16(weights_high, _mm256_xor_si256(_mm256_shuffle_epi8(second, control(1)), flip));
}

std::int32_t window_size(Window window) { return window == Window::Eight ? 8 : 16; }

inline void texel_pairs(const std::uint8_t* line, __m256i offset, std::int32_t base, Window window, __m256i& left,
                        __m256i& right) {
    const __m256i next = _mm256_add_epi32(offset, _mm256_set1_epi32(1));
    if (window == Window::Gather) {
        const auto* texels = reinterpret_cast<const int*>(line);
        left = _mm256_i32gather_epi32(texels, offset, 4);
        right = _mm256_i32gather_epi32(texels, next, 4);
        return;
    }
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
inline void mix_across(__m256i left, __m256i right, __m256i weights_low, __m256i weights_high, __m256i& low,
                       __m256i& high) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    left = _mm256_xor_si256(left, flip);
    right = _mm256_xor_si256(right, flip);
    low = _mm256_maddubs_epi16(weights_low, _mm256_unpacklo_epi8(left, right));
    high = _mm256_maddubs_epi16(weights_high, _mm256_unpackhi_epi8(left, right));
}

// For slopes too steep for a window: each pixel's two texels in one 64-bit
// gather, mixed across as mix_across does.
inline void gather_across(const std::uint8_t* line, __m256i index, __m256i weights_low, __m256i weights_high,
                          __m256i& low, __m256i& high) {
    // Pixels 0, 1 | 4, 5 and 2, 3 | 6, 7, the halves that the weights hold.
    const __m256i order = _mm256_permutevar8x32_epi32(index, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
    const auto* texels = reinterpret_cast<const long long*>(line);  // NOLINT(google-runtime-int): the gather's type
    const __m256i first = _mm256_i32gather_epi64(texels, _mm256_castsi256_si128(order), 4);
    const __m256i second = _mm256_i32gather_epi64(texels, _mm256_extracti128_si256(order, 1), 4);
    // Left, right texel of each pixel to a (left, right) pair of bytes for
    // every channel.
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                           8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    low = _mm256_maddubs_epi16(weights_low, _mm256_xor_si256(_mm256_shuffle_epi8(first, pairs), flip));
    high = _mm256_maddubs_epi16(weights_high, _mm256_xor_si256(_mm256_shuffle_epi8(second, pairs), flip));
}

// Eight pixels' texel positions along one sample: the indexes of their left
// texels and their (kept, right) weights as byte pairs in 32-bit lanes.
struct Columns {
    __m256 texel;
    __m256i index;
    __m256i pairs;
};

inline Columns columns_at(__m256 from_centre, __m256 power, const BlendRow& row) {
    const __m256 half = _mm256_set1_ps(0.5F);
    const __m256 centre = _mm256_set1_ps(row.centre_x);
    const __m256 u = _mm256_add_ps(_mm256_mul_ps(from_centre, power), centre);
    const __m256 texel = _mm256_add_ps(_mm256_mul_ps(u, _mm256_set1_ps(row.scale_x)), _mm256_set1_ps(row.offset_x));
    const __m256i index = _mm256_cvttps_epi32(texel);  // not negative where used: truncation floors
    const __m256 fraction = _mm256_sub_ps(texel, _mm256_cvtepi32_ps(index));
    const __m256i weight_x = _mm256_cvttps_epi32(
        _mm256_add_ps(_mm256_mul_ps(fraction, _mm256_set1_ps(static_cast<float>(kWeightOne))), half));
    const __m256i pairs =
        _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(kWeightOne), weight_x), _mm256_slli_epi32(weight_x, 8));
    return {texel, index, pairs};
}

__m256 block_from_centre(std::int32_t x, const BlendRow& row) {
    const __m256 iota = _mm256_setr_ps(0.0F, 1.0F, 2.0F, 3.0F, 4.0F, 5.0F, 6.0F, 7.0F);
    const __m256 coord =
        _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)), iota), _mm256_set1_ps(0.5F));
    return _mm256_sub_ps(coord, _mm256_set1_ps(row.centre_x));
}

struct Sums {
    // Pixels 0 | 4, 1 | 5, 2 | 6, 3 | 7: four channels each. (A standard
    // array would drop the vector type's alignment.)
    __m256i lanes[4];  // NOLINT(*-avoid-c-arrays)
};

void fill(Sums& sums, const std::array<std::int32_t, kLanes * 4>& in) {
    for (std::size_t k = 0; k < 4; ++k) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + k * 4));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + (k + 4) * 4));
        sums.lanes[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
}

// Adds the 16-bit sums of pixels 0, 1 | 4, 5 (`low`) and 2, 3 | 6, 7
// (`high`), widened, to `sums`.
inline void widen_into(Sums& sums, __m256i low, __m256i high) {
    const __m256i low_sign = _mm256_srai_epi16(low, 15);
    const __m256i high_sign = _mm256_srai_epi16(high, 15);
    sums.lanes[0] = _mm256_add_epi32(sums.lanes[0], _mm256_unpacklo_epi16(low, low_sign));
    sums.lanes[1] = _mm256_add_epi32(sums.lanes[1], _mm256_unpackhi_epi16(low, low_sign));
    sums.lanes[2] = _mm256_add_epi32(sums.lanes[2], _mm256_unpacklo_epi16(high, high_sign));
    sums.lanes[3] = _mm256_add_epi32(sums.lanes[3], _mm256_unpackhi_epi16(high, high_sign));
}

}  // namespace

void size_plan_avx2(const BlendRow& row, std::size_t count, ColumnPlan& plan) {
    plan.blocks = static_cast<std::size_t>(row.width / kLanes);
    plan.powers = count;
    plan.entries.resize(plan.blocks * count);
    plan.fetches.resize(count);
    static const bool permutes = runs_vector_unit(VectorUnit::Avx512);
    if (permutes && row.frame_width >= kNarrowWindow) {
        plan.wide.resize(count);
        plan.wide_entries.resize(plan.entries.size());
    }
}

namespace {

// The byte permutes' window of power `s` from its blocks' left texels and
// the range of the fetched ones: the smallest window that holds every
// block's fetched texels, from the least of them or the frame's right edge.
void plan_windows(const BlendRow& row, std::size_t s, const std::vector<std::array<std::int32_t, kLanes>>& indexes,
                  const std::vector<std::pair<std::int32_t, std::int32_t>>& fetched_range, ColumnPlan& plan) {
    const auto base_of = [&](std::size_t block, std::int32_t texels) {
        return std::clamp(fetched_range[block].first, 0, row.frame_width - texels);
    };
    const auto fits = [&](std::int32_t texels) {
        if (row.frame_width < texels) {
            return false;
        }
        for (std::size_t block = 0; block < indexes.size(); ++block) {
            const auto [lowest, highest] = fetched_range[block];
            const std::int32_t base = base_of(block, texels);
            if (highest >= 0 && (lowest < base || highest + 1 - base >= texels)) {
                return false;
            }
        }
        return true;
    };
    const std::int32_t texels = fits(kNarrowWindow) ? kNarrowWindow : fits(kWideWindow) ? kWideWindow : 0;
    plan.wide[s] = static_cast<std::uint8_t>(texels);
    if (texels == 0) {
        return;
    }
    for (std::size_t block = 0; block < indexes.size(); ++block) {
        BlockColumns& entry = plan.entries[block * plan.powers + s];
        WideColumns& wide = plan.wide_entries[s * indexes.size() + block];
        entry.wide_base = base_of(block, texels);
        for (std::size_t at = 0; at < wide.control.size(); ++at) {
            const std::size_t pixel = at / 8;
            const std::size_t right = at % 2;
            // Pixels not fetched wrap harmlessly: they are hidden.
            wide.control[at] = static_cast<std::uint8_t>(
                (indexes[block][pixel] - entry.wide_base + static_cast<std::int32_t>(right)) * 4 +
                static_cast<std::int32_t>(at / 2 % 4));
            wide.weights[at] = entry.weights[pixel * 2 + right];
        }
    }
}

}  // namespace

void plan_columns_avx2(const BlendRow& row, const float* powers, std::size_t first, std::size_t last,
                       ColumnPlan& plan) {
    const std::size_t blocks = plan.blocks;
    std::array<std::int32_t, kLanes> index{};
    std::array<std::int32_t, kLanes> pairs{};
    std::array<float, kLanes> texels{};
    const std::array<std::size_t, 4> lane_pixels{0, 4, 2, 6};
    for (std::size_t s = first; s < last; ++s) {
        const Window window = window_of(powers[s], row);
        // Lanes where the slope allows it, unless a block that can be
        // fetched (all its texels in the frame) breaks the rule.
        const bool rising = powers[s] * row.scale_x >= 0.0F;
        bool lanes = window != Window::Eight && rising && powers[s] * row.scale_x < 1.9F && row.frame_width >= 4;
        // Each block's left texels, and the least and greatest of its
        // fetched ones (none: greatest -1), for the byte permutes.
        std::vector<std::array<std::int32_t, kLanes>> indexes(plan.wide.empty() ? 0 : blocks);
        std::vector<std::pair<std::int32_t, std::int32_t>> fetched_range(indexes.size());
        const __m256 power = _mm256_set1_ps(powers[s]);
        for (std::size_t block = 0; block < blocks; ++block) {
            const std::int32_t x = row.region_x + static_cast<std::int32_t>(block) * kLanes;
            const Columns columns = columns_at(block_from_centre(x, row), power, row);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(index.data()), columns.index);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs.data()), columns.pairs);
            _mm256_storeu_ps(texels.data(), columns.texel);
            BlockColumns& entry = plan.entries[block * plan.powers + s];
            // Near the frame's right edge the window ends at it instead.
            entry.base = window == Window::Gather ? 0 : std::min(index[0], row.frame_width - window_size(window));
            for (std::size_t j = 0; j < kLanes; ++j) {
                // Only blocks whose texels all lie in the frame use them;
                // elsewhere they wrap harmlessly.
                entry.offsets[j] = static_cast<std::uint8_t>(index[j] - entry.base);
                entry.weights[j * 2] = static_cast<std::uint8_t>(pairs[j]);
                entry.weights[j * 2 + 1] = static_cast<std::uint8_t>(pairs[j] >> 8);
            }
            // The pixels that are fetched (their texels in the frame, as
            // the row's runs are settled), alone or with their block.
            const auto fetched = [&](std::size_t pixel) {
                return texels[pixel] >= 0.0F && texels[pixel] < static_cast<float>(row.frame_width - 1);
            };
            const auto shift_fits = [](std::int32_t shift) { return shift >= 0 && shift < kLaneShifts; };
            std::array<std::int32_t, 4> shifts{};
            for (std::size_t lane = 0; lane < 4; ++lane) {
                const std::size_t pixel = lane_pixels[lane];
                entry.lane_bases[lane] = std::max(0, std::min(index[pixel], row.frame_width - 4));
                const std::int32_t first = index[pixel] - entry.lane_bases[lane];
                const std::int32_t second = index[pixel + 1] - entry.lane_bases[lane];
                if ((fetched(pixel) && !shift_fits(first)) || (fetched(pixel + 1) && !shift_fits(second)) ||
                    (fetched(pixel) && fetched(pixel + 1) && second < first)) {
                    lanes = false;
                }
                shifts[lane] =
                    std::clamp(first, 0, kLaneShifts - 1) * kLaneShifts + std::clamp(second, 0, kLaneShifts - 1);
            }
            entry.controls = {static_cast<std::uint8_t>(shifts[0] * 9 + shifts[1]),
                              static_cast<std::uint8_t>(shifts[2] * 9 + shifts[3])};
            if (!indexes.empty()) {
                auto& [lowest, highest] = fetched_range[block];
                lowest = row.frame_width;
                highest = -1;
                for (std::size_t j = 0; j < kLanes; ++j) {
                    if (fetched(j)) {
                        lowest = std::min(lowest, index[j]);
                        highest = std::max(highest, index[j]);
                    }
                }
                indexes[block] = index;
            }
        }
        plan.fetches[s] = static_cast<std::uint8_t>(lanes ? Window::Lanes : window);
        if (!indexes.empty()) {
            plan_windows(row, s, indexes, fetched_range, plan);
        }
    }
}

namespace {

// `Rows` rows of one strip at once (one, or two that blend_rows_avx2 paired:
// the same samples of the same powers on the same runs, only their frame
// rows and weights down them apart). Each row's sums are its own, in the
// order one row alone takes them, so every row gets the bytes it would get
// alone; the second row takes the mix of a frame row the first has mixed
// for the same power and block instead of mixing it again, and the two
// share each sample's columns and tests.
template <std::size_t Rows>
void blend_rows_avx2(const std::array<const BlendRow*, Rows>& rows) {
    const BlendRow& row = *rows[0];
    const std::int32_t end = row.region_x + row.to;
    const std::int32_t vector_end = row.region_x + (row.width / kLanes) * kLanes;
    // What every block needs of each sample.
    struct Vectors {
        __m256 power;
        __m256i keep_y[Rows];    // NOLINT(*-avoid-c-arrays): the top row's weight, times 64, in 16-bit lanes
        __m256i weight_y[Rows];  // NOLINT(*-avoid-c-arrays): the bottom row's
    };
    Vectors vectors[kZoomBlurSamples];  // NOLINT(*-avoid-c-arrays): a standard array drops the vectors' alignment
    std::array<Window, kZoomBlurSamples> windows{};
    std::array<const BlockColumns*, kZoomBlurSamples> planned{};
    // A block's entries lie together, a power each.
    const std::size_t plan_stride = row.plan != nullptr ? row.plan->powers : 0;
    const std::size_t count = std::min(row.count, windows.size());
    for (std::size_t s = 0; s < count; ++s) {
        const SampleRow& sample = row.samples[s];
        vectors[s].power = _mm256_set1_ps(sample.power);
        for (std::size_t r = 0; r < Rows; ++r) {
            const std::int32_t weight = rows[r]->samples[s].weight_y;
            vectors[s].keep_y[r] = _mm256_set1_epi16(static_cast<short>((kWeightOne - weight) * 64));
            vectors[s].weight_y[r] = _mm256_set1_epi16(static_cast<short>(weight * 64));
        }
        windows[s] = window_of(sample.power, row);
        if (row.plan != nullptr && !row.plan->entries.empty()) {
            const auto power = static_cast<std::size_t>(sample.power_index);
            windows[s] = static_cast<Window>(row.plan->fetches[power]);
            if (windows[s] != Window::Gather) {
                planned[s] = row.plan->entries.data() + power;
            }
        }
    }
    const __m256i scale_up = _mm256_set1_epi32(kWeightOne * kWeightOne / 32);
    const __m256 scale = _mm256_set1_ps(row.scale);
    const __m256 half = _mm256_set1_ps(0.5F);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 full = _mm256_set1_ps(255.0F);
    // A planned block's weight pairs, pixels 0 to 7 in both halves, to the
    // pairs of pixels 0, 1 | 4, 5 and 2, 3 | 6, 7, four times each.
    const __m256i spread_low = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 8, 9, 8, 9, 8, 9, 8, 9,
                                                10, 11, 10, 11, 10, 11, 10, 11);
    const __m256i spread_high = _mm256_setr_epi8(4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7, 12, 13, 12, 13, 12, 13,
                                                 12, 13, 14, 15, 14, 15, 14, 15, 14, 15);
    // B, G, R, A to R, G, B, A in every pixel.
    const __m256i swap_red_blue = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6,
                                                   5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    // The pixel of the block that each byte of a four-texel load's mix is
    // for: 0, 1 | 4, 5 and 2, 3 | 6, 7.
    const __m256i pixels_low = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4,
                                                5, 5, 5, 5, 5, 5, 5, 5);
    const __m256i pixels_high = _mm256_setr_epi8(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 6, 6, 6, 6, 6, 6, 6, 6,
                                                 7, 7, 7, 7, 7, 7, 7, 7);
    const __m256i keep_only = _mm256_set1_epi16(kWeightOne);  // bytes 128, 0
    std::array<std::array<std::int32_t, kLanes * 4>, Rows> extra{};
    for (std::int32_t x = row.region_x + row.from; x < std::min(end, vector_end); x += kLanes) {
        const std::int32_t last_x = x + kLanes - 1;
        const auto block = static_cast<std::size_t>((x - row.region_x) / kLanes);
        // The vector samples in 32nds, eight at a time in 16 bits, then
        // widened; the samples taken one by one in `extra`, in 128 x 128ths.
        Sums sums[Rows];            // NOLINT(*-avoid-c-arrays): a standard array drops the vectors' alignment
        __m256i narrow_low[Rows];   // NOLINT(*-avoid-c-arrays)
        __m256i narrow_high[Rows];  // NOLINT(*-avoid-c-arrays)
        for (std::size_t r = 0; r < Rows; ++r) {
            sums[r] = {
                {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()}};
            narrow_low[r] = _mm256_setzero_si256();
            narrow_high[r] = _mm256_setzero_si256();
        }
        std::int32_t narrow = 0;
        bool extras = false;
        // Every vector sample adds 128 x 32 less than its value to each
        // channel.
        std::int32_t biased = 0;
        const __m256 from_centre = block_from_centre(x, row);
        for (std::size_t s = 0; s < row.count; ++s) {
            const SampleRow& sample = row.samples[s];
            if (last_x < sample.first || x > sample.last) {
                continue;
            }
            // The whole block in one vector sample; or, for four-texel
            // loads, which never reach beyond the frame, the part of it
            // whose texels lie in the frame, the other pixels hidden.
            const bool whole = s < count && x >= sample.inner_first && last_x <= sample.inner_last;
            const std::int32_t shown_first = std::max(x, sample.inner_first);
            const std::int32_t shown_last = std::min(last_x, sample.inner_last);
            const bool part = !whole && s < count && windows[s] == Window::Lanes && shown_first <= shown_last;
            if (whole || part) {
                const Window window = windows[s];
                std::int32_t base = 0;
                __m256i offset;
                __m256i weights_low;
                __m256i weights_high;
                if (planned[s] != nullptr) {
                    const BlockColumns& columns = planned[s][block * plan_stride];
                    base = columns.base;
                    offset = window == Window::Lanes ? _mm256_setzero_si256()
                                                     : _mm256_cvtepu8_epi32(_mm_loadl_epi64(
                                                           reinterpret_cast<const __m128i*>(columns.offsets.data())));
                    const __m256i pairs = _mm256_broadcastsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns.weights.data())));
                    weights_low = _mm256_shuffle_epi8(pairs, spread_low);
                    weights_high = _mm256_shuffle_epi8(pairs, spread_high);
                } else {
                    const Columns columns = columns_at(from_centre, vectors[s].power, row);
                    // Bytes kept, weight: a pair for every channel of a pixel.
                    const __m256i pairs = _mm256_or_si256(columns.pairs, _mm256_slli_epi32(columns.pairs, 16));
                    weights_low = _mm256_unpacklo_epi32(pairs, pairs);
                    weights_high = _mm256_unpackhi_epi32(pairs, pairs);
                    if (window != Window::Gather) {
                        // Near the frame's right edge the window ends at it instead.
                        base = std::min(_mm256_cvtsi256_si32(columns.index), row.frame_width - window_size(window));
                    }
                    offset = _mm256_sub_epi32(columns.index, _mm256_set1_epi32(base));
                }
                // Hidden pixels of a part: their weights (planned beyond
                // the frame) are set to keep all of their transparent left
                // texel.
                __m256i hide_low = _mm256_setzero_si256();
                __m256i hide_high = _mm256_setzero_si256();
                if (window == Window::Lanes && part) {
                    const __m256i first_shown = _mm256_set1_epi8(static_cast<char>(shown_first - x));
                    const __m256i last_shown = _mm256_set1_epi8(static_cast<char>(shown_last - x));
                    const auto hidden = [&](const __m256i& pixel) {
                        return _mm256_or_si256(_mm256_cmpgt_epi8(first_shown, pixel),
                                               _mm256_cmpgt_epi8(pixel, last_shown));
                    };
                    hide_low = hidden(pixels_low);
                    hide_high = hidden(pixels_high);
                    weights_low = _mm256_blendv_epi8(weights_low, keep_only, hide_low);
                    weights_high = _mm256_blendv_epi8(weights_high, keep_only, hide_high);
                }
                // One frame row mixed across for this sample and block.
                const auto mix = [&](const std::uint8_t* line, __m256i& low, __m256i& high) {
                    if (window == Window::Lanes && part) {
                        lanes_across<true>(line, planned[s][block * plan_stride], weights_low, weights_high, hide_low,
                                           hide_high, low, high);
                    } else if (window == Window::Lanes) {
                        lanes_across<false>(line, planned[s][block * plan_stride], weights_low, weights_high, hide_low,
                                            hide_high, low, high);
                    } else if (window == Window::Gather) {
                        gather_across(line, offset, weights_low, weights_high, low, high);
                    } else {
                        __m256i left;
                        __m256i right;
                        texel_pairs(line, offset, base, window, left, right);
                        mix_across(left, right, weights_low, weights_high, low, high);
                    }
                };
                __m256i top_low[Rows];      // NOLINT(*-avoid-c-arrays)
                __m256i top_high[Rows];     // NOLINT(*-avoid-c-arrays)
                __m256i bottom_low[Rows];   // NOLINT(*-avoid-c-arrays)
                __m256i bottom_high[Rows];  // NOLINT(*-avoid-c-arrays)
                mix(sample.top, top_low[0], top_high[0]);
                mix(sample.bottom, bottom_low[0], bottom_high[0]);
                for (std::size_t r = 1; r < Rows; ++r) {
                    const SampleRow& other = rows[r]->samples[s];
                    // A frame row the first row has mixed: the same bytes.
                    const auto again = [&](const std::uint8_t* line, __m256i& low, __m256i& high) {
                        if (line == sample.bottom) {
                            low = bottom_low[0];
                            high = bottom_high[0];
                        } else if (line == sample.top) {
                            low = top_low[0];
                            high = top_high[0];
                        } else {
                            mix(line, low, high);
                        }
                    };
                    again(other.top, top_low[r], top_high[r]);
                    again(other.bottom, bottom_low[r], bottom_high[r]);
                }
                // Down the rows in 32nds of a step: (128 x 128ths x 64 x
                // 128ths) / 32768, rounded.
                for (std::size_t r = 0; r < Rows; ++r) {
                    const __m256i keep_y = vectors[s].keep_y[r];
                    const __m256i weight_y = vectors[s].weight_y[r];
                    narrow_low[r] =
                        _mm256_add_epi16(narrow_low[r], _mm256_add_epi16(_mm256_mulhrs_epi16(top_low[r], keep_y),
                                                                         _mm256_mulhrs_epi16(bottom_low[r], weight_y)));
                    narrow_high[r] = _mm256_add_epi16(narrow_high[r],
                                                      _mm256_add_epi16(_mm256_mulhrs_epi16(top_high[r], keep_y),
                                                                       _mm256_mulhrs_epi16(bottom_high[r], weight_y)));
                }
                ++biased;
                if (++narrow == kNarrowSamples) {
                    for (std::size_t r = 0; r < Rows; ++r) {
                        widen_into(sums[r], narrow_low[r], narrow_high[r]);
                        narrow_low[r] = _mm256_setzero_si256();
                        narrow_high[r] = _mm256_setzero_si256();
                    }
                    narrow = 0;
                }
                if (whole) {
                    continue;
                }
            }
            // Pixels at the ends of the sample's runs, one by one.
            if (!extras) {
                for (auto& each : extra) {
                    each.fill(0);
                }
                extras = true;
            }
            for (std::size_t r = 0; r < Rows; ++r) {
                const SampleRow& own = rows[r]->samples[s];
                for (std::int32_t at = std::max(x, sample.first); at <= std::min(last_x, sample.last); ++at) {
                    if (part && at >= shown_first && at <= shown_last) {
                        continue;
                    }
                    add_sample(*rows[r], own, at, extra[r].data() + static_cast<std::size_t>(at - x) * 4);
                }
            }
        }
        for (std::size_t r = 0; r < Rows; ++r) {
            if (narrow > 0) {
                widen_into(sums[r], narrow_low[r], narrow_high[r]);
            }
            Sums extra_sums{
                {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()}};
            if (extras) {
                fill(extra_sums, extra[r]);
            }
            const __m256i bias = _mm256_set1_epi32(biased * kWeightOne * 32);
            Sums channels{};
            for (std::size_t k = 0; k < 4; ++k) {
                const __m256i total = _mm256_add_epi32(
                    _mm256_mullo_epi32(_mm256_add_epi32(sums[r].lanes[k], bias), scale_up), extra_sums.lanes[k]);
                const __m256 value = _mm256_cvtepi32_ps(total);
                channels.lanes[k] = _mm256_cvttps_epi32(
                    _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(value, scale), half), zero), full));
            }
            // Pixels 0, 1 | 4, 5 and 2, 3 | 6, 7 as words, then 0 to 3 | 4
            // to 7 as bytes: the order of the row.
            __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(channels.lanes[0], channels.lanes[1]),
                                                 _mm256_packs_epi32(channels.lanes[2], channels.lanes[3]));
            if (row.bgra) {
                packed = _mm256_shuffle_epi8(packed, swap_red_blue);
            }
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(rows[r]->out + static_cast<std::size_t>(x - row.region_x) * 4), packed);
        }
    }
    if (vector_end < end) {
        for (const BlendRow* each : rows) {
            blend_pixels(*each, vector_end, end - 1);
        }
    }
}

}  // namespace

void blend_row_avx2(const BlendRow& row) { blend_rows_avx2<1>({&row}); }

void blend_row_pair_avx2(const BlendRow& first, const BlendRow& second) { blend_rows_avx2<2>({&first, &second}); }

bool pairs_with(const BlendRow& a, const BlendRow& b) {
    if (a.count != b.count || a.count > static_cast<std::size_t>(kZoomBlurSamples) || a.region_x != b.region_x ||
        a.width != b.width || a.from != b.from || a.to != b.to || a.frame_width != b.frame_width ||
        a.centre_x != b.centre_x || a.scale_x != b.scale_x || a.offset_x != b.offset_x || a.scale != b.scale ||
        a.bgra != b.bgra || a.plan != b.plan) {
        return false;
    }
    for (std::size_t s = 0; s < a.count; ++s) {
        const SampleRow& x = a.samples[s];
        const SampleRow& y = b.samples[s];
        if (x.power_index != y.power_index || x.power != y.power || x.first != y.first || x.last != y.last ||
            x.inner_first != y.inner_first || x.inner_last != y.inner_last) {
            return false;
        }
    }
    return true;
}

#pragma GCC pop_options

}  // namespace quorel_render::video::pipeline::x86
#endif
