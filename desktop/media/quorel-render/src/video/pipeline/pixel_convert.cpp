// Compiled once for every vector unit Highway targets; the first call picks
// the best one the CPU has. AVX-512 is left out: no machine that runs the
// tests has it, and code no test runs does not ship (every target built here
// is compared with the formulas in the tests).

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this path again for each target it builds, so it has to name
// this very file as the include directories see it; after a move or rename it has to follow.
#define HWY_TARGET_INCLUDE "video/pipeline/pixel_convert.cpp"
#ifndef HWY_DISABLED_TARGETS
// Set ahead of the Highway headers, which read it when they choose the targets to build. A value
// given by the build's own flags wins.
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif
#include "video/pipeline/pixel_convert.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef QUOREL_RENDER_PIXEL_CONVERT_SCALAR
#define QUOREL_RENDER_PIXEL_CONVERT_SCALAR
namespace quorel_render::video::pipeline::scalar {

// The vector code's arithmetic, for the pixels left over.
inline std::uint32_t swapped(std::uint32_t pixel) {
    // Green and alpha stay where they are while bytes 0 and 2 trade places: 0xFF0000C8 (red 200)
    // becomes 0xFFC80000. Applying it twice gives the pixel back.
    return (pixel & 0xFF00FF00U) | ((pixel >> 16) & 0xFFU) | ((pixel & 0xFFU) << 16);
}

inline std::uint8_t luma(std::int32_t r, std::int32_t g, std::int32_t b) {
    // The weights add up to 220, so the result stays within 16 to 235: white gives (220 * 255 +
    // 128) >> 8 = 219, plus 16 is 235, and black gives 16. The 128 rounds the 8.8 value to the
    // nearest whole number.
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// Of the sums of four pixels' channels.
inline std::uint8_t chroma_u(std::int32_t r, std::int32_t g, std::int32_t b) {
    // Shifting by 10 rather than 8 divides by the four pixels as well as by the 256 of the fixed
    // point, and 512 is half of that 1024. The weights cancel out, so any grey gives 128; a block
    // of pure blue sums to 1020 and gives 112 + 128 = 240.
    return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128);
}
inline std::uint8_t chroma_v(std::int32_t r, std::int32_t g, std::int32_t b) {
    return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 512) >> 10) + 128);
}

// BT.601 at limited range back, in 8.8 fixed point.
inline std::uint32_t rgba_of(std::int32_t luma, std::int32_t u, std::int32_t v) {
    // 298 / 256 stretches the 219 steps of limited range to 255: luma 235 gives 219 * 298 + 128 =
    // 65390, which is 255 after the shift by 8. The rounding 128 is added here once, and all three
    // channels take it from y.
    const std::int32_t y = (luma - 16) * 298 + 128;
    u -= 128;
    v -= 128;
    // Luma and chroma can combine to a colour outside RGB: luma 235 with V 240 puts red at 434,
    // which has to stop at 255 or its upper bits would spill into green.
    const auto clamp = [](std::int32_t value) { return static_cast<std::uint32_t>(std::clamp(value >> 8, 0, 255)); };
    return clamp(y + 409 * v) | clamp(y - 100 * u - 208 * v) << 8 | clamp(y + 516 * u) << 16 | 0xFF000000U;
}

inline std::uint32_t load_pixel(const std::uint8_t* at) {
    std::uint32_t pixel = 0;
    // Copied rather than read through a cast pointer, since a row of bytes need not be aligned for
    // a 32-bit load.
    std::memcpy(&pixel, at, 4);
    return pixel;
}

}  // namespace quorel_render::video::pipeline::scalar
#endif

// Lets the compiler use the current target's instructions for the functions up to
// HWY_AFTER_NAMESPACE; the vector code has to stay between the two.
HWY_BEFORE_NAMESPACE();
namespace quorel_render::video::pipeline::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void RgbaToBgraLanes(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    const hn::ScalableTag<std::uint32_t> d;
    const std::size_t lanes = hn::Lanes(d);
    const auto kept = hn::Set(d, 0xFF00FF00U);
    const auto low = hn::Set(d, 0xFFU);
    std::size_t i = 0;
    // Whole vectors only, so nothing past `count` is read or written. With 8 lanes and 19 pixels,
    // two steps take 16 and the scalar loop below takes 3; a row shorter than a vector goes wholly
    // to that loop.
    for (; i + lanes <= count; i += lanes) {
        const auto pixel = hn::LoadU(d, reinterpret_cast<const std::uint32_t*>(in + i * 4));
        const auto swapped = hn::Or(hn::And(pixel, kept), hn::Or(hn::And(hn::ShiftRight<16>(pixel), low),
                                                                  hn::ShiftLeft<16>(hn::And(pixel, low))));
        hn::StoreU(swapped, d, reinterpret_cast<std::uint32_t*>(out + i * 4));
    }
    for (; i < count; ++i) {
        const std::uint32_t pixel = scalar::swapped(scalar::load_pixel(in + i * 4));
        std::memcpy(out + i * 4, &pixel, 4);
    }
}

// `width` has to be even: the loop for the remainder takes two columns at a time and would read
// and write one past an odd row. Both loops use the same integer formulas, so a pixel's result
// does not depend on which of them reaches it.
void RgbaToNv12Lanes(const Nv12Rows& rows) {
    std::size_t x = 0;
#if HWY_TARGET != HWY_SCALAR
    // Signed lanes, because chroma has negative weights and its sums need a shift that keeps the
    // sign.
    const hn::ScalableTag<std::int32_t> d;
    const hn::Rebind<std::uint8_t, decltype(d)> d8;
    const hn::Rebind<std::uint16_t, decltype(d)> d16;
    const hn::RebindToUnsigned<decltype(d)> du;
    const std::size_t lanes = hn::Lanes(d);
    const auto byte = hn::Set(d, 0xFF);
    // The shift arrives as a type because ShiftRight takes its count as a template argument. The
    // mask also clears the copies of the sign bit that an opaque pixel, negative as a signed
    // number, shifts in from the top.
    const auto channel = [&](auto pixel, auto shift) { return hn::And(hn::ShiftRight<decltype(shift)::value>(pixel), byte); };
    const auto luma = [&](auto pixel) {
        const auto r = channel(pixel, std::integral_constant<int, 0>{});
        const auto g = channel(pixel, std::integral_constant<int, 8>{});
        const auto b = channel(pixel, std::integral_constant<int, 16>{});
        const auto sum = hn::Add(hn::Add(hn::Mul(r, hn::Set(d, 66)), hn::Mul(g, hn::Set(d, 129))),
                                 hn::Add(hn::Mul(b, hn::Set(d, 25)), hn::Set(d, 128)));
        return hn::Add(hn::ShiftRight<8>(sum), hn::Set(d, 16));
    };
    const auto load = [&](const std::uint8_t* row, std::size_t x) {
        return hn::BitCast(d, hn::LoadU(du, reinterpret_cast<const std::uint32_t*>(row + x * 4)));
    };
    const auto store_luma = [&](auto values, std::uint8_t* out) {
        // U8FromU32 expects values that already fit a byte, which luma's 16 to 235 does.
        hn::StoreU(hn::U8FromU32(hn::BitCast(du, values)), d8, out);
    };
    // 2 x lanes pixels a step: two vectors a row.
    for (; x + 2 * lanes <= rows.width; x += 2 * lanes) {
        const auto top_a = load(rows.top, x);
        const auto top_b = load(rows.top, x + lanes);
        const auto bottom_a = load(rows.bottom, x);
        const auto bottom_b = load(rows.bottom, x + lanes);
        store_luma(luma(top_a), rows.luma_top + x);
        store_luma(luma(top_b), rows.luma_top + x + lanes);
        store_luma(luma(bottom_a), rows.luma_bottom + x);
        store_luma(luma(bottom_b), rows.luma_bottom + x + lanes);
        // Each channel summed over the rows, then over each pair of columns.
        const auto sums = [&](auto shift) {
            const auto a = hn::Add(channel(top_a, shift), channel(bottom_a, shift));
            const auto b = hn::Add(channel(top_b, shift), channel(bottom_b, shift));
            // With 4 lanes, a holds columns 0 to 3 and b columns 4 to 7. The even lanes give 0, 2,
            // 4, 6 and the odd ones 1, 3, 5, 7, so the sum is one 2x2 block per lane, in column
            // order and at most 4 * 255 = 1020.
            return hn::Add(hn::ConcatEven(d, b, a), hn::ConcatOdd(d, b, a));
        };
        const auto r = sums(std::integral_constant<int, 0>{});
        const auto g = sums(std::integral_constant<int, 8>{});
        const auto b = sums(std::integral_constant<int, 16>{});
        const auto rounding = hn::Set(d, 512);
        const auto centre = hn::Set(d, 128);
        const auto u = hn::Add(
            hn::ShiftRight<10>(hn::Add(hn::Add(hn::Mul(r, hn::Set(d, -38)), hn::Mul(g, hn::Set(d, -74))),
                                       hn::Add(hn::Mul(b, hn::Set(d, 112)), rounding))),
            centre);
        const auto v = hn::Add(
            hn::ShiftRight<10>(hn::Add(hn::Add(hn::Mul(r, hn::Set(d, 112)), hn::Mul(g, hn::Set(d, -94))),
                                       hn::Add(hn::Mul(b, hn::Set(d, -18)), rounding))),
            centre);
        // U first in memory: the low byte of each little-endian pair.
        const auto pair = hn::Or(u, hn::ShiftLeft<8>(v));
        // Each of the `lanes` pairs is two bytes, so a step writes as many chroma bytes as luma
        // bytes in one row and x serves as the offset of both. A pair is at most 240 * 256 + 240,
        // so the narrowing loses nothing.
        hn::StoreU(hn::DemoteTo(d16, pair), d16, reinterpret_cast<std::uint16_t*>(rows.chroma + x));
    }
#endif
    for (; x < rows.width; x += 2) {
        std::int32_t r = 0;
        std::int32_t g = 0;
        std::int32_t b = 0;
        // One 2x2 block a turn: each pixel's luma is written at once, while its channels add up
        // for the single U and V that follow.
        for (const auto& [row, out] : {std::pair{rows.top, rows.luma_top}, std::pair{rows.bottom, rows.luma_bottom}}) {
            for (std::size_t column = x; column < x + 2; ++column) {
                const std::uint32_t pixel = scalar::load_pixel(row + column * 4);
                const auto red = static_cast<std::int32_t>(pixel & 0xFFU);
                const auto green = static_cast<std::int32_t>((pixel >> 8) & 0xFFU);
                const auto blue = static_cast<std::int32_t>((pixel >> 16) & 0xFFU);
                out[column] = scalar::luma(red, green, blue);
                r += red;
                g += green;
                b += blue;
            }
        }
        rows.chroma[x] = scalar::chroma_u(r, g, b);
        rows.chroma[x + 1] = scalar::chroma_v(r, g, b);
    }
}

void Nv12ToRgbaLanes(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint8_t* out, std::size_t count) {
    std::size_t x = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<std::int32_t> d;
    const hn::Rebind<std::uint8_t, decltype(d)> d8;
    const hn::RebindToUnsigned<decltype(d)> du;
    const std::size_t lanes = hn::Lanes(d);
    const auto zero = hn::Zero(d);
    const auto top = hn::Set(d, 255);
    // The same shift and clamp as the scalar code; without the clamp a channel would overlap its
    // neighbours once the pixel is put together.
    const auto channel = [&](auto value) { return hn::Min(hn::Max(hn::ShiftRight<8>(value), zero), top); };
    // A vector of chroma bytes is U, V of half as many pixel pairs: U in the
    // even lanes, V in the odd ones, each doubled for the pair's two pixels.
    for (; x + lanes <= count; x += lanes) {
        const auto y = hn::Add(hn::Mul(hn::Sub(hn::PromoteTo(d, hn::LoadU(d8, luma + x)), hn::Set(d, 16)),
                                       hn::Set(d, 298)),
                               hn::Set(d, 128));
        // x is a multiple of an even lane count, so every load starts on a U.
        const auto pairs = hn::Sub(hn::PromoteTo(d, hn::LoadU(d8, chroma + x)), hn::Set(d, 128));
        // U0 V0 U1 V1 becomes U0 U0 U1 U1 here and V0 V0 V1 V1 in the next line, which lines each
        // sample up with its two luma values.
        const auto u = hn::DupEven(pairs);
        const auto v = hn::DupOdd(pairs);
        const auto r = channel(hn::Add(y, hn::Mul(v, hn::Set(d, 409))));
        const auto g = channel(hn::Sub(y, hn::Add(hn::Mul(u, hn::Set(d, 100)), hn::Mul(v, hn::Set(d, 208)))));
        const auto b = channel(hn::Add(y, hn::Mul(u, hn::Set(d, 516))));
        // -0x1000000 is 0xFF000000 as a signed number: opaque alpha.
        const auto pixel = hn::Or(hn::Or(r, hn::ShiftLeft<8>(g)), hn::Or(hn::ShiftLeft<16>(b), hn::Set(d, -0x1000000)));
        hn::StoreU(hn::BitCast(du, pixel), du, reinterpret_cast<std::uint32_t*>(out + x * 4));
    }
#endif
    for (; x < count; ++x) {
        // Columns 4 and 5 both read U at 4 and V at 5. With an odd `count` the last pixel still
        // reads a whole pair, so the chroma row has to hold one byte more than `count`.
        const std::size_t pair = x & ~std::size_t{1};
        const std::uint32_t pixel = scalar::rgba_of(luma[x], chroma[pair], chroma[pair + 1]);
        std::memcpy(out + x * 4, &pixel, 4);
    }
}

void HalveRowLanes(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out, std::size_t width,
                   std::size_t from_width, bool across) {
    std::size_t x = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<std::uint32_t> d;
    const std::size_t lanes = hn::Lanes(d);
    const auto low = hn::Set(d, 0x00FF00FFU);
    const auto rounding = hn::Set(d, 0x00020002U);
    // A pixel's even and odd bytes apart, two 16-bit fields each: a sum of
    // four bytes fits its field.
    const auto mean = [&](auto a, auto b, auto c, auto e) {
        const auto sum = [&](auto pick) { return hn::Add(hn::Add(pick(a), pick(b)), hn::Add(pick(c), pick(e))); };
        const auto even = sum([&](auto v) { return hn::And(v, low); });
        const auto odd = sum([&](auto v) { return hn::And(hn::ShiftRight<8>(v), low); });
        // Shifting the whole lane drops the upper field's two lowest bits into the top of the
        // lower field, and the mask removes them. The bytes 10, 11, 11, 11 sum to 43, and (43 + 2)
        // >> 2 = 11.
        return hn::Or(hn::And(hn::ShiftRight<2>(hn::Add(even, rounding)), low),
                      hn::ShiftLeft<8>(hn::And(hn::ShiftRight<2>(hn::Add(odd, rounding)), low)));
    };
    const auto load = [&](const std::uint8_t* row, std::size_t pixel) {
        return hn::LoadU(d, reinterpret_cast<const std::uint32_t*>(row + pixel * 4));
    };
    const auto store = [&](auto pixels) { hn::StoreU(pixels, d, reinterpret_cast<std::uint32_t*>(out + x * 4)); };
    if (across) {
        // The second condition keeps both loads inside the source. For 15 pixels halved to 8 with
        // 4 lanes, the second step would need 16, so pixels 4 to 7 are left to the scalar loop,
        // which repeats the last column.
        for (; x + lanes <= width && 2 * (x + lanes) <= from_width; x += lanes) {
            const auto upper_a = load(upper, 2 * x);
            const auto upper_b = load(upper, 2 * x + lanes);
            const auto lower_a = load(lower, 2 * x);
            const auto lower_b = load(lower, 2 * x + lanes);
            store(mean(hn::ConcatEven(d, upper_b, upper_a), hn::ConcatOdd(d, upper_b, upper_a),
                       hn::ConcatEven(d, lower_b, lower_a), hn::ConcatOdd(d, lower_b, lower_a)));
        }
    } else {
        for (; x + lanes <= width; x += lanes) {
            const auto above = load(upper, x);
            const auto below = load(lower, x);
            // Passing each row twice keeps one formula: (2a + 2b + 2) / 4 is the mean of two
            // pixels, with halves rounded up.
            store(mean(above, above, below, below));
        }
    }
#endif
    for (; x < width; ++x) {
        const std::size_t x0 = across ? x * 2 : x;
        // Only the right-hand column is held inside the row. x0 is not, so when `across`, `width`
        // may be at most half of `from_width`, rounded up.
        const std::size_t x1 = across ? std::min(x0 + 1, from_width - 1) : x0;
        for (std::size_t c = 0; c < 4; ++c) {
            const std::uint32_t sum = upper[x0 * 4 + c] + upper[x1 * 4 + c] + lower[x0 * 4 + c] + lower[x1 * 4 + c];
            out[x * 4 + c] = static_cast<std::uint8_t>((sum + 2) / 4);
        }
    }
}

}  // namespace quorel_render::video::pipeline::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorel_render::video::pipeline {

// Each export builds a table with the function's version for every compiled target, and
// HWY_DYNAMIC_DISPATCH calls through it. The tables are defined once, hence HWY_ONCE around them.
HWY_EXPORT(RgbaToBgraLanes);
HWY_EXPORT(RgbaToNv12Lanes);
HWY_EXPORT(Nv12ToRgbaLanes);
HWY_EXPORT(HalveRowLanes);

void rgba_to_bgra(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    HWY_DYNAMIC_DISPATCH(RgbaToBgraLanes)(in, out, count);
}

void rgba_to_nv12(const Nv12Rows& rows) { HWY_DYNAMIC_DISPATCH(RgbaToNv12Lanes)(rows); }

void nv12_to_rgba(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint8_t* out, std::size_t count) {
    HWY_DYNAMIC_DISPATCH(Nv12ToRgbaLanes)(luma, chroma, out, count);
}

void halve_row(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out, std::size_t width,
               std::size_t from_width, bool across) {
    HWY_DYNAMIC_DISPATCH(HalveRowLanes)(upper, lower, out, width, from_width, across);
}

std::vector<ConvertTarget> convert_targets() {
    std::vector<ConvertTarget> targets;
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        targets.push_back({target, hwy::TargetName(target)});
    }
    return targets;
}

// This changes Highway's choice for the whole process, not just for these loops, so a test has to
// put it back afterwards.
void take_convert_target(std::int64_t target) { hwy::SetSupportedTargetsForTest(target); }

}  // namespace quorel_render::video::pipeline
#endif
