// The zoom blur's loop through Highway, for the CPUs without AVX2:
// compiled once for every vector unit Highway targets below AVX2. A CPU with
// AVX2 takes the loop written for it, so Highway's AVX2 and AVX-512 code
// would run only in tests (and its AVX2 target fuses multiply-adds, giving
// other bytes than the pixel loop).

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this path again for each further target, so it has to be
// defined before that include and has to name this very file.
#define HWY_TARGET_INCLUDE "video/pipeline/zoom_blur_lanes.cpp"
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL)
#endif
#include <algorithm>
#include <array>

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "video/pipeline/zoom_blur_loops.hpp"
#include "video/pipeline/zoom_blur_run.hpp"

// From here to HWY_AFTER_NAMESPACE the code is compiled with the current target's instructions.
// The shared helpers add_sample, store_pixel and blend_pixels are declared outside, so all targets
// call the same copy of them.
HWY_BEFORE_NAMESPACE();
namespace quorel_render::video::pipeline::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Draws the row in blocks of as many pixels as the vector has lanes. For each block it adds up all
// samples in four channel sums, with gathers where the whole block is inside a sample's inner run
// and with add_sample where it is not, then joins both parts in store_pixel. Pixels that fill no
// whole vector go to blend_pixels.
void BlendRowLanes(const BlendRow& row) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::RebindToUnsigned<decltype(df)> du;
    const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
    const auto stride = static_cast<std::size_t>(lanes);
    // A vector of pixels' sums, a channel's lanes together, and what the
    // samples taken one by one add to them, a pixel's channels together.
    HWY_ALIGN std::int32_t sums[4 * HWY_MAX_BYTES / sizeof(float)];
    // Filled only by scalar code, so unlike `sums`, which takes aligned stores, it needs no
    // alignment.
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
    // Blocks are counted from region_x, not from `from`. With 4 lanes and a width of 30 the
    // vectors end at region_x + 28, and the last two pixels are drawn one by one.
    const std::int32_t vector_end = row.region_x + (row.width / lanes) * lanes;
    const std::int32_t stop = row.region_x + row.to;
    for (std::int32_t x = row.region_x + row.from; x < std::min(stop, vector_end); x += lanes) {
        const std::int32_t last_x = x + lanes - 1;
        auto sum0 = hn::Zero(di);
        auto sum1 = hn::Zero(di);
        auto sum2 = hn::Zero(di);
        auto sum3 = hn::Zero(di);
        // Has to be cleared for every block, as add_sample adds to what is there.
        std::fill(extra, extra + 4 * stride, 0);
        const auto coord = hn::Add(hn::Add(hn::Set(df, static_cast<float>(x)), iota), half);
        for (std::size_t s = 0; s < row.count; ++s) {
            const SampleRow& sample = row.samples[s];
            if (last_x < sample.first || x > sample.last) {
                continue;
            }
            // A gather reads four texels for every lane, so one lane outside the inner run would
            // read beyond the frame. When a row is missing the inner run is empty (0 to -1), which
            // sends every block here and keeps a null `top` or `bottom` from being gathered.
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
            // A fraction of 0.3 gives 38.4 + 0.5, cut to 38, and leaves 90 for the left texel. A
            // fraction close to 1 can give the full 128 and leave 0.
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
            // One sample adds at most 128 x 128 x 255 = 4,177,920 to a channel, so 32 samples
            // reach 133,693,440 and fit in 32 bits without any scaling in between.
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
                // The two buffers are laid out differently: with 4 lanes, channel 1 of pixel 2 is
                // sums[6] but extra[9].
                total[k] = sums[k * stride + j] + extra[j * 4 + k];
            }
            store_pixel(row, total.data(), row.out + (static_cast<std::size_t>(x - row.region_x) + j) * 4);
        }
    }
    if (vector_end < stop) {
        // blend_pixels includes its last pixel, hence the -1.
        blend_pixels(row, vector_end, stop - 1);
    }
}

}  // namespace quorel_render::video::pipeline::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorel_render::video::pipeline {

// The table of the compiled targets' functions, which must exist once only and therefore stands
// under HWY_ONCE.
HWY_EXPORT(BlendRowLanes);

void blend_row_lanes(const BlendRow& row) { HWY_DYNAMIC_DISPATCH(BlendRowLanes)(row); }

std::vector<LanesTarget> lanes_targets() {
    std::vector<LanesTarget> targets;
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        targets.push_back({target, hwy::TargetName(target)});
    }
    return targets;
}

// Changes Highway's choice for the whole process, so it also holds for later calls on other
// threads until it is set back.
void take_lanes_target(std::int64_t target) { hwy::SetSupportedTargetsForTest(target); }

}  // namespace quorel_render::video::pipeline
#endif
