// The screen's own conversion against the formula written out pixel by
// pixel, for every vector unit it was compiled for that this CPU has: random
// pixels, widths that leave the vectors a tail and both byte orders. Rows end
// in padding the conversion must neither read into its result nor write.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "ffmpeg/rgb_to_yuv.hpp"

namespace {

using namespace quorel_encode::ffmpeg::video;

// Must stay even, since expected_planes also reads row + 1 for each chroma row. Four rows make two
// chroma rows, so the chroma stride is used as well.
constexpr std::uint32_t kRows = 4;
// Bytes added to each row of the input and of all three output planes. At width 2 the strides are
// 48 for the pixels, 42 for y and 41 for u and v.
constexpr std::ptrdiff_t kPadding = 40;
constexpr std::uint8_t kUntouched = 0xA5;

struct Planes {
    std::vector<std::uint8_t> y, u, v;
};

// Each plane is filled whole, padding included. At width 6 that is 46 * 4 = 184 bytes of y and 43
// * 2 = 86 each of u and v.
Planes blank_planes(std::uint32_t width) {
    return {std::vector<std::uint8_t>((width + kPadding) * kRows, kUntouched),
            std::vector<std::uint8_t>((width / 2 + kPadding) * kRows / 2, kUntouched),
            std::vector<std::uint8_t>((width / 2 + kPadding) * kRows / 2, kUntouched)};
}

// Limited-range BT.601, each chroma sample of the sums of its four pixels.
Planes expected_planes(const std::vector<std::uint8_t>& pixels, std::uint32_t width, int red, int blue) {
    // Starts from the same fill as the planes under test, so a padding byte written by the
    // conversion shows up as a difference.
    Planes planes = blank_planes(width);
    const std::ptrdiff_t in_row = 4 * width + kPadding;
    const std::ptrdiff_t y_row = width + kPadding;
    const std::ptrdiff_t chroma_row = width / 2 + kPadding;
    const auto at = [&](std::uint32_t row, std::uint32_t column, int channel) {
        return static_cast<int>(pixels[static_cast<std::size_t>(row * in_row + 4 * column + channel)]);
    };
    for (std::uint32_t row = 0; row < kRows; ++row) {
        for (std::uint32_t column = 0; column < width; ++column) {
            // Adding 128 before the shift rounds to nearest. White gives (220 * 255 + 128) >> 8 =
            // 219, plus 16 is 235; black gives 16.
            const int luma = ((66 * at(row, column, red) + 129 * at(row, column, 1) + 25 * at(row, column, blue) + 128) >> 8) + 16;
            planes.y[static_cast<std::size_t>(row * y_row + column)] = static_cast<std::uint8_t>(luma);
        }
    }
    for (std::uint32_t row = 0; row < kRows; row += 2) {
        for (std::uint32_t column = 0; column < width; column += 2) {
            const auto sum = [&](int channel) {
                return at(row, column, channel) + at(row, column + 1, channel) + at(row + 1, column, channel) +
                       at(row + 1, column + 1, channel);
            };
            const int r = sum(red);
            const int g = sum(1);
            const int b = sum(blue);
            const auto index = static_cast<std::size_t>(row / 2 * chroma_row + column / 2);
            // The sums hold four pixels, so the shift is 8 + 2 bits and the rounding term is half
            // of 1024. Pure blue sums to 1020: u is (114240 + 512) >> 10 = 112, plus 128 is 240.
            // In each formula the weights add up to zero, so grey gives 128.
            planes.u[index] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128);
            planes.v[index] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 512) >> 10) + 128);
        }
    }
    return planes;
}

TEST(RgbToYuv, EveryVectorUnitGivesTheFormulasBytesForEveryWidthAndByteOrder) {
    const std::vector<std::int64_t> targets = rgb_to_yuv_targets();
    ASSERT_FALSE(targets.empty());
    // A fixed seed repeats the same bytes on each run; the generator runs on across the loops, so
    // the cases do not share pixels.
    std::mt19937 random(7);
    for (const std::int64_t target : targets) {
        SCOPED_TRACE(hwy::TargetName(target));
        // Narrows Highway's dispatch to this one target, so the call below runs that unit's code
        // instead of the best one the CPU has.
        hwy::SetSupportedTargetsForTest(target);
        for (const std::uint32_t width : {2U, 6U, 32U, 34U, 1920U + 2U}) {
            for (const int red : {0, 2}) {
                SCOPED_TRACE("width " + std::to_string(width) + ", red at " + std::to_string(red));
                const int blue = 2 - red;
                std::vector<std::uint8_t> pixels((4 * width + kPadding) * kRows);
                // The padding gets random bytes too, so reading it into a result would change the
                // output.
                for (std::uint8_t& byte : pixels) {
                    byte = static_cast<std::uint8_t>(random());
                }
                Planes planes = blank_planes(width);
                const RgbPicture in{pixels.data(), 4 * width + kPadding, red, blue};
                const YuvPicture out{{planes.y.data(), planes.u.data(), planes.v.data()},
                                     {width + kPadding, width / 2 + kPadding, width / 2 + kPadding}};
                rgb_to_yuv420p(in, out, width, 0, kRows);
                const Planes expected = expected_planes(pixels, width, red, blue);
                // Whole buffers are compared, so this checks the untouched padding along with the
                // pixels.
                EXPECT_EQ(planes.y, expected.y);
                EXPECT_EQ(planes.u, expected.u);
                EXPECT_EQ(planes.v, expected.v);
            }
        }
    }
    // Zero lifts the override, which is process-wide and would otherwise stay for later tests.
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
