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

// A planned block's pixels' two texels each, loaded on their own and mixed
// across as gather_across mixes them (the same bytes).
inline void pairs_across(const std::uint8_t* line, const BlockColumns& columns, __m256i weights_low,
                         __m256i weights_high, __m256i& low, __m256i& high) {
    const std::uint8_t* texels = line + static_cast<std::size_t>(columns.base) * 4;
    const auto pair = [&](std::size_t pixel) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + std::size_t{columns.offsets[pixel]} * 4));
    };
    const auto halves = [&](std::size_t a, std::size_t b) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(pair(a), pair(a + 1))),
                                       _mm_unpacklo_epi64(pair(b), pair(b + 1)), 1);
    };
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                           8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    low = _mm256_maddubs_epi16(weights_low, _mm256_xor_si256(_mm256_shuffle_epi8(halves(0, 4), pairs), flip));
    high = _mm256_maddubs_epi16(weights_high, _mm256_xor_si256(_mm256_shuffle_epi8(halves(2, 6), pairs), flip));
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
        // A block's offsets from its first pixel's texel fit in bytes.
        const bool paired = window == Window::Gather && rising && 7.0F * powers[s] * row.scale_x < 250.0F;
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
            entry.base = window != Window::Gather ? std::min(index[0], row.frame_width - window_size(window))
                         : paired                     ? index[0]
                                                      : 0;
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
        plan.fetches[s] = static_cast<std::uint8_t>(lanes ? Window::Lanes : paired ? Window::Pairs : window);
        if (!indexes.empty()) {
            plan_windows(row, s, indexes, fetched_range, plan);
        }
    }
}

namespace {

// `Rows` rows of one strip at once (one, or two that blend_row_pair_avx2
// was given: the same samples of the same powers on the same runs, only
// their frame rows and weights down them apart). Each row's sums are its
// own, in the order one row alone takes them, so every row gets the bytes it
// would get alone; the second row takes the mix of a frame row the first has
// mixed for the same power and block instead of mixing it again, and the two
// share each sample's columns and tests.
template <std::size_t Rows>
class RowsLoop {
public:
    // Inlined whole into its caller, with every step, so that the loop's
    // state stays in registers: an object whose address escaped would be
    // read again after every store of pixels.
    [[gnu::always_inline]] inline explicit RowsLoop(const std::array<const BlendRow*, Rows>& rows)
        : rows_(rows),
          row_(*rows[0]),
          plan_stride_(row_.plan != nullptr ? row_.plan->powers : 0),
          count_(std::min(row_.count, windows_.size())) {
        for (std::size_t s = 0; s < count_; ++s) {
            const SampleRow& sample = row_.samples[s];
            vectors_[s].power = _mm256_set1_ps(sample.power);
            for (std::size_t r = 0; r < Rows; ++r) {
                const std::int32_t weight = rows_[r]->samples[s].weight_y;
                vectors_[s].keep_y[r] = _mm256_set1_epi16(static_cast<short>((kWeightOne - weight) * 64));
                vectors_[s].weight_y[r] = _mm256_set1_epi16(static_cast<short>(weight * 64));
            }
            windows_[s] = window_of(sample.power, row_);
            if (row_.plan != nullptr && !row_.plan->entries.empty()) {
                const auto power = static_cast<std::size_t>(sample.power_index);
                windows_[s] = static_cast<Window>(row_.plan->fetches[power]);
                if (windows_[s] != Window::Gather) {
                    planned_[s] = row_.plan->entries.data() + power;
                }
            }
        }
    }

    [[gnu::always_inline]] inline void run() {
        const std::int32_t end = row_.region_x + row_.to;
        const std::int32_t vector_end = row_.region_x + (row_.width / kLanes) * kLanes;
        Extras extra{};
        for (std::int32_t x = row_.region_x + row_.from; x < std::min(end, vector_end); x += kLanes) {
            draw_block(x, extra);
        }
        if (vector_end < end) {
            for (const BlendRow* each : rows_) {
                blend_pixels(*each, vector_end, end - 1);
            }
        }
    }

private:
    // What every block needs of each sample.
    struct Vectors {
        __m256 power;
        __m256i keep_y[Rows];    // NOLINT(*-avoid-c-arrays): the top row's weight, times 64, in 16-bit lanes
        __m256i weight_y[Rows];  // NOLINT(*-avoid-c-arrays): the bottom row's
    };

    // The samples taken one by one, each row's pixels' four channels, in 128
    // x 128ths.
    using Extras = std::array<std::array<std::int32_t, kLanes * 4>, Rows>;

    // One block's sums: the vector samples in 32nds, eight at a time in 16
    // bits, then widened (the samples taken one by one are in an `Extras`).
    struct BlockSums {
        Sums sums[Rows];            // NOLINT(*-avoid-c-arrays): a standard array drops the vectors' alignment
        __m256i narrow_low[Rows];   // NOLINT(*-avoid-c-arrays)
        __m256i narrow_high[Rows];  // NOLINT(*-avoid-c-arrays)
    };

    // How many vector samples a block's sums hold: all of them (`biased`;
    // each adds 128 x 32 less than its value to each channel) and those in
    // 16 bits (`narrow`). Kept apart from the vectors, which stay in
    // registers only so.
    struct Counts {
        std::int32_t narrow = 0;
        std::int32_t biased = 0;
    };

    [[gnu::always_inline]] inline void draw_block(std::int32_t x, Extras& extra) {
        const std::int32_t last_x = x + kLanes - 1;
        const auto block = static_cast<std::size_t>((x - row_.region_x) / kLanes);
        BlockSums sums;
        Counts counts;
        bool extras = false;
        for (std::size_t r = 0; r < Rows; ++r) {
            sums.sums[r] = {
                {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()}};
            sums.narrow_low[r] = _mm256_setzero_si256();
            sums.narrow_high[r] = _mm256_setzero_si256();
        }
        const __m256 from_centre = block_from_centre(x, row_);
        for (std::size_t s = 0; s < row_.count; ++s) {
            const SampleRow& sample = row_.samples[s];
            if (last_x < sample.first || x > sample.last) {
                continue;
            }
            // The whole block in one vector sample; or, for four-texel
            // loads, which never reach beyond the frame, the part of it
            // whose texels lie in the frame, the other pixels hidden.
            const bool whole = s < count_ && x >= sample.inner_first && last_x <= sample.inner_last;
            const std::int32_t shown_first = std::max(x, sample.inner_first);
            const std::int32_t shown_last = std::min(last_x, sample.inner_last);
            const bool part = !whole && s < count_ && windows_[s] == Window::Lanes && shown_first <= shown_last;
            if (whole || part) {
                add_vector_sample(s, x, block, from_centre, part, shown_first, shown_last, sums, counts);
                if (whole) {
                    continue;
                }
            }
            if (!extras) {
                for (auto& each : extra) {
                    each.fill(0);
                }
                extras = true;
            }
            add_ends(rows_, s, x, part, shown_first, shown_last, extra);
        }
        store_block(x, sums, counts, extras ? &extra : nullptr);
    }

    // Sample s of the block's rows in vector: each frame row mixed across,
    // then down the rows.
    [[gnu::always_inline]] inline void add_vector_sample(std::size_t s, std::int32_t x, std::size_t block,
                                                         __m256 from_centre, bool part, std::int32_t shown_first,
                                                         std::int32_t shown_last, BlockSums& sums,
                                                         Counts& counts) const {
        const Window window = windows_[s];
        std::int32_t base = 0;
        __m256i offset;
        __m256i weights_low;
        __m256i weights_high;
        if (planned_[s] != nullptr) {
            const BlockColumns& columns = planned_[s][block * plan_stride_];
            base = columns.base;
            offset =
                window == Window::Lanes
                    ? _mm256_setzero_si256()
                    : _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(columns.offsets.data())));
            spread_weights(columns, weights_low, weights_high);
        } else {
            const Columns columns = columns_at(from_centre, vectors_[s].power, row_);
            // Bytes kept, weight: a pair for every channel of a pixel.
            const __m256i pairs = _mm256_or_si256(columns.pairs, _mm256_slli_epi32(columns.pairs, 16));
            weights_low = _mm256_unpacklo_epi32(pairs, pairs);
            weights_high = _mm256_unpackhi_epi32(pairs, pairs);
            if (window != Window::Gather) {
                // Near the frame's right edge the window ends at it instead.
                base = std::min(_mm256_cvtsi256_si32(columns.index), row_.frame_width - window_size(window));
            }
            offset = _mm256_sub_epi32(columns.index, _mm256_set1_epi32(base));
        }
        // Hidden pixels of a part: their weights (planned beyond the frame)
        // are set to keep all of their transparent left texel.
        __m256i hide_low = _mm256_setzero_si256();
        __m256i hide_high = _mm256_setzero_si256();
        if (window == Window::Lanes && part) {
            hide_part(shown_first - x, shown_last - x, weights_low, weights_high, hide_low, hide_high);
        }
        // One frame row mixed across for this sample and block.
        const auto mix = [&](const std::uint8_t* line, __m256i& low, __m256i& high) {
            if (window == Window::Lanes && part) {
                lanes_across<true>(line, planned_[s][block * plan_stride_], weights_low, weights_high, hide_low,
                                   hide_high, low, high);
            } else if (window == Window::Lanes) {
                lanes_across<false>(line, planned_[s][block * plan_stride_], weights_low, weights_high, hide_low,
                                    hide_high, low, high);
            } else if (window == Window::Pairs) {
                pairs_across(line, planned_[s][block * plan_stride_], weights_low, weights_high, low, high);
            } else if (window == Window::Gather) {
                gather_across(line, offset, weights_low, weights_high, low, high);
            } else {
                __m256i left;
                __m256i right;
                texel_pairs(line, offset, base, window, left, right);
                mix_across(left, right, weights_low, weights_high, low, high);
            }
        };
        const SampleRow& sample = row_.samples[s];
        __m256i top_low[Rows];      // NOLINT(*-avoid-c-arrays)
        __m256i top_high[Rows];     // NOLINT(*-avoid-c-arrays)
        __m256i bottom_low[Rows];   // NOLINT(*-avoid-c-arrays)
        __m256i bottom_high[Rows];  // NOLINT(*-avoid-c-arrays)
        mix(sample.top, top_low[0], top_high[0]);
        mix(sample.bottom, bottom_low[0], bottom_high[0]);
        for (std::size_t r = 1; r < Rows; ++r) {
            const SampleRow& other = rows_[r]->samples[s];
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
        // Down the rows in 32nds of a step: (128 x 128ths x 64 x 128ths) /
        // 32768, rounded, into the 16-bit sums. (In this function: the
        // arrays of mixes, handed to another, would be kept in memory.)
        for (std::size_t r = 0; r < Rows; ++r) {
            const __m256i keep_y = vectors_[s].keep_y[r];
            const __m256i weight_y = vectors_[s].weight_y[r];
            sums.narrow_low[r] =
                _mm256_add_epi16(sums.narrow_low[r], _mm256_add_epi16(_mm256_mulhrs_epi16(top_low[r], keep_y),
                                                                      _mm256_mulhrs_epi16(bottom_low[r], weight_y)));
            sums.narrow_high[r] =
                _mm256_add_epi16(sums.narrow_high[r], _mm256_add_epi16(_mm256_mulhrs_epi16(top_high[r], keep_y),
                                                                       _mm256_mulhrs_epi16(bottom_high[r], weight_y)));
        }
        ++counts.biased;
        if (++counts.narrow == kNarrowSamples) {
            widen(sums);
            counts.narrow = 0;
        }
    }

    // The 16-bit sums widened into the 32-bit ones.
    [[gnu::always_inline]] static inline void widen(BlockSums& sums) {
        for (std::size_t r = 0; r < Rows; ++r) {
            widen_into(sums.sums[r], sums.narrow_low[r], sums.narrow_high[r]);
            sums.narrow_low[r] = _mm256_setzero_si256();
            sums.narrow_high[r] = _mm256_setzero_si256();
        }
    }

    // A planned block's weight pairs, pixels 0 to 7 in both halves, to the
    // pairs of pixels 0, 1 | 4, 5 and 2, 3 | 6, 7, four times each.
    [[gnu::always_inline]] static inline void spread_weights(const BlockColumns& columns, __m256i& low, __m256i& high) {
        const __m256i spread_low = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 8, 9, 8, 9, 8, 9, 8,
                                                    9, 10, 11, 10, 11, 10, 11, 10, 11);
        const __m256i spread_high = _mm256_setr_epi8(4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7, 12, 13, 12, 13, 12,
                                                     13, 12, 13, 14, 15, 14, 15, 14, 15, 14, 15);
        const __m256i pairs =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(columns.weights.data())));
        low = _mm256_shuffle_epi8(pairs, spread_low);
        high = _mm256_shuffle_epi8(pairs, spread_high);
    }

    // The pixels of a block outside [first, last] (counted in it) hidden: all
    // bits of their bytes set, and their weights keeping the left texel.
    [[gnu::always_inline]] static inline void hide_part(std::int32_t first, std::int32_t last, __m256i& weights_low,
                                                        __m256i& weights_high, __m256i& hide_low, __m256i& hide_high) {
        // The pixel of the block that each byte of a four-texel load's mix
        // is for: 0, 1 | 4, 5 and 2, 3 | 6, 7.
        const __m256i pixels_low = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 4, 4, 4,
                                                    4, 5, 5, 5, 5, 5, 5, 5, 5);
        const __m256i pixels_high = _mm256_setr_epi8(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 6, 6, 6, 6, 6, 6,
                                                     6, 6, 7, 7, 7, 7, 7, 7, 7, 7);
        const __m256i keep_only = _mm256_set1_epi16(kWeightOne);  // bytes 128, 0
        const __m256i first_shown = _mm256_set1_epi8(static_cast<char>(first));
        const __m256i last_shown = _mm256_set1_epi8(static_cast<char>(last));
        const auto hidden = [&](const __m256i& pixel) {
            return _mm256_or_si256(_mm256_cmpgt_epi8(first_shown, pixel), _mm256_cmpgt_epi8(pixel, last_shown));
        };
        hide_low = hidden(pixels_low);
        hide_high = hidden(pixels_high);
        weights_low = _mm256_blendv_epi8(weights_low, keep_only, hide_low);
        weights_high = _mm256_blendv_epi8(weights_high, keep_only, hide_high);
    }

    // Pixels at the ends of sample s's runs, one by one (those of a part
    // shown in vector aside), into `extra`. Not inlined, and given nothing
    // of the loop's own state, which would then be kept in memory.
    static void add_ends(const std::array<const BlendRow*, Rows>& rows, std::size_t s, std::int32_t x, bool part,
                         std::int32_t shown_first, std::int32_t shown_last, Extras& extra) {
        const std::int32_t last_x = x + kLanes - 1;
        const SampleRow& sample = rows[0]->samples[s];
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

    // The block's pixels, with what `extra` (if any) adds.
    [[gnu::always_inline]] inline void store_block(std::int32_t x, BlockSums& sums, const Counts& counts,
                                                   const Extras* extra) const {
        const __m256i scale_up = _mm256_set1_epi32(kWeightOne * kWeightOne / 32);
        const __m256 scale = _mm256_set1_ps(row_.scale);
        const __m256 half = _mm256_set1_ps(0.5F);
        const __m256 zero = _mm256_setzero_ps();
        const __m256 full = _mm256_set1_ps(255.0F);
        for (std::size_t r = 0; r < Rows; ++r) {
            if (counts.narrow > 0) {
                widen_into(sums.sums[r], sums.narrow_low[r], sums.narrow_high[r]);
            }
            Sums extra_sums{
                {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()}};
            if (extra != nullptr) {
                fill(extra_sums, (*extra)[r]);
            }
            const __m256i bias = _mm256_set1_epi32(counts.biased * kWeightOne * 32);
            Sums channels{};
            for (std::size_t k = 0; k < 4; ++k) {
                const __m256i total = _mm256_add_epi32(
                    _mm256_mullo_epi32(_mm256_add_epi32(sums.sums[r].lanes[k], bias), scale_up), extra_sums.lanes[k]);
                const __m256 value = _mm256_cvtepi32_ps(total);
                channels.lanes[k] = _mm256_cvttps_epi32(
                    _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(value, scale), half), zero), full));
            }
            // Pixels 0, 1 | 4, 5 and 2, 3 | 6, 7 as words, then 0 to 3 | 4
            // to 7 as bytes: the order of the row.
            __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(channels.lanes[0], channels.lanes[1]),
                                                 _mm256_packs_epi32(channels.lanes[2], channels.lanes[3]));
            if (row_.bgra) {
                // B, G, R, A to R, G, B, A in every pixel.
                const __m256i swap_red_blue = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2,
                                                               1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
                packed = _mm256_shuffle_epi8(packed, swap_red_blue);
            }
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(rows_[r]->out + static_cast<std::size_t>(x - row_.region_x) * 4), packed);
        }
    }

    const std::array<const BlendRow*, Rows>& rows_;
    const BlendRow& row_;
    // A block's entries lie together, a power each.
    std::size_t plan_stride_;
    std::size_t count_;
    Vectors vectors_[kZoomBlurSamples];  // NOLINT(*-avoid-c-arrays): a standard array drops the vectors' alignment
    std::array<Window, kZoomBlurSamples> windows_{};
    std::array<const BlockColumns*, kZoomBlurSamples> planned_{};
};

}  // namespace

// Flattened: the loop's steps inlined into one body, whatever their size.
[[gnu::flatten]] void blend_row_avx2(const BlendRow& row) {
    const std::array<const BlendRow*, 1> rows{&row};
    RowsLoop<1>(rows).run();
}

[[gnu::flatten]] void blend_row_pair_avx2(const BlendRow& first, const BlendRow& second) {
    const std::array<const BlendRow*, 2> rows{&first, &second};
    RowsLoop<2>(rows).run();
}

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
