// Compiled once for every vector unit Highway targets; the first call picks
// the best one the CPU has.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "video/pipeline/zoom_blur_run.cpp"
#include "video/pipeline/zoom_blur_run.hpp"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quorel_render::video::pipeline::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// The same arithmetic as a scalar sample, in the same order, so vector and
// scalar pixels agree.
void BlendRunLanes(const BlendRun& run) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const auto count = static_cast<std::int32_t>(hn::Lanes(df));
    const auto* top = reinterpret_cast<const std::int32_t*>(run.top);
    const auto* bottom = reinterpret_cast<const std::int32_t*>(run.bottom);
    const auto lanes = hn::Iota(df, 0.0F);
    const auto half = hn::Set(df, 0.5F);
    const auto one = hn::Set(df, 1.0F);
    const auto centre = hn::Set(df, run.centre_x);
    const auto power = hn::Set(df, run.power);
    const auto scale = hn::Set(df, run.scale_x);
    const auto offset = hn::Set(df, run.offset_x);
    const auto weight_y = hn::Set(df, run.weight_y);
    const auto keep_y = hn::Set(df, 1.0F - run.weight_y);
    const auto byte = hn::Set(di, 0xFF);
    const auto next = hn::Set(di, 1);
    std::int32_t x = run.first;
    for (; x + count - 1 <= run.last; x += count) {
        const auto coord = hn::Add(hn::Add(hn::Set(df, static_cast<float>(x)), lanes), half);
        const auto u = hn::Add(hn::Mul(hn::Sub(coord, centre), power), centre);
        const auto texel = hn::Add(hn::Mul(u, scale), offset);
        const auto x0 = hn::ConvertTo(di, texel);  // texels are not negative: truncation floors
        const auto weight_x = hn::Sub(texel, hn::ConvertTo(df, x0));
        const auto keep_x = hn::Sub(one, weight_x);
        const auto x1 = hn::Add(x0, next);
        const auto a = hn::GatherIndex(di, top, x0);
        const auto b = hn::GatherIndex(di, top, x1);
        const auto c = hn::GatherIndex(di, bottom, x0);
        const auto d = hn::GatherIndex(di, bottom, x1);
        float* sums = run.sums + (x - run.region_x);
        const auto channel = [&](auto pixels, auto shifted) {
            return hn::ConvertTo(df, hn::And(shifted(pixels), byte));
        };
        const auto add = [&](float* plane, auto shifted) {
            const auto upper = hn::Add(hn::Mul(keep_x, channel(a, shifted)), hn::Mul(weight_x, channel(b, shifted)));
            const auto lower = hn::Add(hn::Mul(keep_x, channel(c, shifted)), hn::Mul(weight_x, channel(d, shifted)));
            const auto sample = hn::Add(hn::Mul(keep_y, upper), hn::Mul(weight_y, lower));
            hn::StoreU(hn::Add(hn::LoadU(df, plane), sample), df, plane);
        };
        add(sums, [](auto v) { return v; });
        add(sums + run.plane_stride, [](auto v) { return hn::ShiftRight<8>(v); });
        add(sums + 2 * run.plane_stride, [](auto v) { return hn::ShiftRight<16>(v); });
        add(sums + 3 * run.plane_stride, [](auto v) { return hn::ShiftRight<24>(v); });
    }
    // The pixels left over, one by one.
    for (; x <= run.last; ++x) {
        const float u = (static_cast<float>(x) + 0.5F - run.centre_x) * run.power + run.centre_x;
        const float texel = u * run.scale_x + run.offset_x;
        const auto x0 = static_cast<std::int32_t>(texel);
        const float weight_x = texel - static_cast<float>(x0);
        const float keep_x = 1.0F - weight_x;
        const std::uint8_t* upper_pixel = run.top + static_cast<std::size_t>(x0) * 4;
        const std::uint8_t* lower_pixel = run.bottom + static_cast<std::size_t>(x0) * 4;
        float* sums = run.sums + (x - run.region_x);
        for (std::size_t c = 0; c < 4; ++c) {
            const float upper =
                keep_x * static_cast<float>(upper_pixel[c]) + weight_x * static_cast<float>(upper_pixel[4 + c]);
            const float lower =
                keep_x * static_cast<float>(lower_pixel[c]) + weight_x * static_cast<float>(lower_pixel[4 + c]);
            sums[c * run.plane_stride] += (1.0F - run.weight_y) * upper + run.weight_y * lower;
        }
    }
}

}  // namespace quorel_render::video::pipeline::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorel_render::video::pipeline {

HWY_EXPORT(BlendRunLanes);

void blend_run(const BlendRun& run) { HWY_DYNAMIC_DISPATCH(BlendRunLanes)(run); }

}  // namespace quorel_render::video::pipeline
#endif
