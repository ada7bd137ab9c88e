// The canvas's pixel loops on every Highway target they are built for and
// this CPU runs, each against the formulas worked out a pixel at a time: a
// target no test compares is a loop that ships unchecked.

#include "video/pipeline/pixel_convert.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace convert = quorel_render::video::pipeline;

// Takes each target in turn; the best again when the test is over.
class EveryTarget : public ::testing::Test {
protected:
    // The chosen target outlasts the test body, so it is reset here, which GoogleTest also does
    // after a failed assertion.
    void TearDown() override { convert::take_convert_target(0); }

    // Calls the check once for each target. A failed ASSERT in the check leaves just that lambda,
    // so the remaining targets are still compared. The check must return void for ASSERT to
    // compile in it.
    template <typename Check>
    static void run(Check check) {
        const std::vector<convert::ConvertTarget> targets = convert::convert_targets();
        // With an empty list the loop would compare nothing and the test would pass.
        ASSERT_FALSE(targets.empty());
        for (const convert::ConvertTarget& target : targets) {
            // Adds the target's name to a failure, which otherwise would not tell which loop went
            // wrong.
            SCOPED_TRACE(target.name);
            convert::take_convert_target(target.target);
            check();
        }
    }

    // Bytes from the generator of the fixture. It runs on from call to call, so each target and
    // length gets different input.
    std::vector<std::uint8_t> noise(std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        for (std::uint8_t& byte : bytes) {
            byte = static_cast<std::uint8_t>(random_());
        }
        return bytes;
    }

private:
    // A fixed seed, and a new fixture for each test: a failure comes back with the same bytes on
    // the next run.
    std::mt19937 random_{17};
};

// Drops the 8 fraction bits and limits the result to a byte. The shift rounds down and keeps the
// sign, so a negative sum ends at 0: -65920 >> 8 is -258, which gives 0.
int clamped(int value) { return std::clamp(value >> 8, 0, 255); }

// Lengths of one pixel, of less than a vector of any target, of whole
// vectors and of vectors with pixels left over.
constexpr std::initializer_list<std::size_t> kCounts = {1, 3, 8, 16, 37, 64, 130};

TEST_F(EveryTarget, RgbaAsBgraSwapsRedAndBlue) {
    run([&] {
        for (const std::size_t count : kCounts) {
            SCOPED_TRACE(count);
            const std::vector<std::uint8_t> in = noise(count * 4);
            std::vector<std::uint8_t> out(count * 4);
            // The count is in pixels, four bytes each, not in bytes.
            convert::rgba_to_bgra(in.data(), out.data(), count);
            std::vector<std::uint8_t> expected(count * 4);
            for (std::size_t i = 0; i < count; ++i) {
                expected[i * 4] = in[i * 4 + 2];
                expected[i * 4 + 1] = in[i * 4 + 1];
                expected[i * 4 + 2] = in[i * 4];
                expected[i * 4 + 3] = in[i * 4 + 3];
            }
            ASSERT_EQ(out, expected);
        }
    });
}

TEST_F(EveryTarget, RgbaAsNv12GivesLimitedRangeBt601LumaAndTheMeanChromaOfEachBlock) {
    run([&] {
        for (const std::size_t count : kCounts) {
            // Blocks are two pixels wide, so an odd count goes up to the next even one: 37 becomes
            // 38.
            const std::size_t width = count + count % 2;
            SCOPED_TRACE(width);
            const std::vector<std::uint8_t> top = noise(width * 4);
            const std::vector<std::uint8_t> bottom = noise(width * 4);
            std::vector<std::uint8_t> luma_top(width);
            std::vector<std::uint8_t> luma_bottom(width);
            std::vector<std::uint8_t> chroma(width);
            convert::rgba_to_nv12({top.data(), bottom.data(), luma_top.data(), luma_bottom.data(), chroma.data(), width});
            const auto luma = [](const std::uint8_t* pixel) {
                // The weights add up to 220 of 256 and 128 rounds to nearest. White gives (220 x
                // 255 + 128) >> 8 = 219, plus 16 is 235; black gives 16.
                return ((66 * pixel[0] + 129 * pixel[1] + 25 * pixel[2] + 128) >> 8) + 16;
            };
            for (std::size_t x = 0; x < width; ++x) {
                ASSERT_EQ(luma_top[x], luma(&top[x * 4])) << "pixel " << x;
                ASSERT_EQ(luma_bottom[x], luma(&bottom[x * 4])) << "pixel " << x;
            }
            for (std::size_t x = 0; x < width; x += 2) {
                // Red, green and blue summed over the four pixels of a block. The sums are not
                // divided yet, so there is a single rounding.
                int sums[3] = {};
                for (const std::uint8_t* row : {top.data(), bottom.data()}) {
                    for (std::size_t c = 0; c < 3; ++c) {
                        sums[c] += row[x * 4 + c] + row[x * 4 + 4 + c];
                    }
                }
                const auto [r, g, b] = sums;
                // The shift by 10 is 8 bits for the weights and 2 for the four pixels, with 512 as
                // its half. The weights cancel out for grey, which gives 128. A pure blue block
                // has b = 1020 and gives (114240 + 512) >> 10 = 112, plus 128 is 240.
                ASSERT_EQ(chroma[x], ((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128) << "block " << x / 2;
                ASSERT_EQ(chroma[x + 1], ((112 * r - 94 * g - 18 * b + 512) >> 10) + 128) << "block " << x / 2;
            }
        }
    });
}

TEST_F(EveryTarget, Nv12AsRgbaIsTheInverseClampedToBytes) {
    run([&] {
        for (const std::size_t count : kCounts) {
            SCOPED_TRACE(count);
            const std::vector<std::uint8_t> luma = noise(count);
            // One pair of bytes serves two pixels, so an odd count still needs its last pair
            // whole: 37 pixels take 38 bytes.
            const std::vector<std::uint8_t> chroma = noise(count + count % 2);
            std::vector<std::uint8_t> out(count * 4);
            convert::nv12_to_rgba(luma.data(), chroma.data(), out.data(), count);
            for (std::size_t x = 0; x < count; ++x) {
                // Carries the rounding half of 128 for all three channels. Luma 235 with neutral
                // chroma gives 219 x 298 + 128 = 65390, and >> 8 makes that 255.
                const int y = (luma[x] - 16) * 298 + 128;
                // Clearing or setting the lowest bit of x finds the pair: pixels 4 and 5 both read
                // bytes 4 and 5.
                const int u = chroma[x & ~std::size_t{1}] - 128;
                const int v = chroma[x | 1] - 128;
                const std::vector<int> expected = {clamped(y + 409 * v), clamped(y - 100 * u - 208 * v),
                                                   clamped(y + 516 * u), 255};
                ASSERT_EQ(std::vector<int>(out.begin() + static_cast<std::ptrdiff_t>(x * 4),
                                           out.begin() + static_cast<std::ptrdiff_t>(x * 4 + 4)),
                          expected)
                    << "pixel " << x;
            }
        }
    });
}

// Each channel the rounded mean of the four bytes a pixel covers, the last
// column twice where a row has no pair for it.
TEST_F(EveryTarget, HalvingGivesEachChannelTheRoundedMeanOfItsFourBytes) {
    struct HalvingCase {
        std::size_t from_width;
        bool across;
        bool down;
    };
    run([&] {
        // Covers a single pixel, odd and even widths, and halving in one direction alone.
        for (const HalvingCase& c : std::initializer_list<HalvingCase>{
                 {1, true, true}, {37, true, true}, {64, true, false}, {33, false, true}, {70, true, true}}) {
            SCOPED_TRACE(testing::Message() << c.from_width << (c.across ? " across" : "") << (c.down ? " down" : ""));
            const std::vector<std::uint8_t> upper = noise(c.from_width * 4);
            // Without halving down both rows are the same, so each byte counts twice and the sum
            // of four still fits the formula.
            const std::vector<std::uint8_t> lower = c.down ? noise(c.from_width * 4) : upper;
            // Rounds up, so an odd last column keeps a pixel of its own: 37 gives 19.
            const std::size_t width = c.across ? (c.from_width + 1) / 2 : c.from_width;
            std::vector<std::uint8_t> out(width * 4);
            convert::halve_row(upper.data(), lower.data(), out.data(), width, c.from_width, c.across);
            for (std::size_t x = 0; x < width; ++x) {
                const std::size_t left = c.across ? 2 * x : x;
                // For a width of 37 the last pixel has left = 36, and right is held at 36 instead
                // of reading past the row.
                const std::size_t right = c.across ? std::min(left + 1, c.from_width - 1) : left;
                for (std::size_t channel = 0; channel < 4; ++channel) {
                    const int sum = upper[left * 4 + channel] + upper[right * 4 + channel] +
                                    lower[left * 4 + channel] + lower[right * 4 + channel];
                    // Adding 2 rounds halves up: bytes 1, 2, 2 and 1 sum to 6, and (6 + 2) / 4 =
                    // 2.
                    ASSERT_EQ(out[x * 4 + channel], (sum + 2) / 4) << "pixel " << x << " channel " << channel;
                }
            }
        }
    });
}

}  // namespace
