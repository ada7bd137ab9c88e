// The preview's zoom blur, worked out at half resolution and doubled: how
// the doubling mixes, and how far a transition's frames stray from the
// export's exact blur.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plane_sample.hpp"
#include "quorel_render/video/pipeline/canvas.hpp"
#include "quorel_render/video/pipeline/layout_renderer.hpp"
#include "video/pipeline/zoom_blur_halved.hpp"

namespace {

namespace tl = quorel_render::timeline;
namespace pipeline = quorel_render::video::pipeline;
namespace renderer = quorel_render::video::pipeline::layout::renderer;
using quorel_sample::VideoSampleFormat;
using quorel_window::tool::OwnedPlane;
using quorel_window::tool::PlaneSample;

std::vector<std::uint8_t> noise(std::int32_t width, std::int32_t height, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(random() % 256);
    }
    return bytes;
}

// Each pixel the bilinear mix of the half pixels around its centre, in
// floating point, their grid clamped at its edges.
double described_double(const std::vector<std::uint8_t>& half, std::int32_t half_width, std::int32_t half_height,
                        std::int32_t x, std::int32_t y, std::int32_t channel) {
    const auto axis = [](std::int32_t at, std::int32_t size, std::array<std::int32_t, 2>& index,
                         std::array<double, 2>& weight) {
        const double position = (at + 0.5) / 2.0 - 0.5;
        const double floor = std::floor(position);
        weight = {1.0 - (position - floor), position - floor};
        index = {std::clamp(static_cast<std::int32_t>(floor), 0, size - 1),
                 std::clamp(static_cast<std::int32_t>(floor) + 1, 0, size - 1)};
    };
    std::array<std::int32_t, 2> columns{};
    std::array<std::int32_t, 2> rows{};
    std::array<double, 2> across{};
    std::array<double, 2> down{};
    axis(x, half_width, columns, across);
    axis(y, half_height, rows, down);
    double sum = 0.0;
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t c = 0; c < 2; ++c) {
            const auto at = (static_cast<std::size_t>(rows[r]) * static_cast<std::size_t>(half_width) +
                             static_cast<std::size_t>(columns[c])) *
                                4 +
                            static_cast<std::size_t>(channel);
            sum += down[r] * across[c] * half[at];
        }
    }
    return sum;
}

// Even and odd sides, one half pixel wide or tall, the rows doubled in
// parts: every byte the nearest to the described mix (the weights are
// sixteenths, so it is exact up to the rounding of a half).
TEST(DoublePicture, MixesTheFourNearestHalfPixels) {
    struct Case {
        std::int32_t width;
        std::int32_t height;
    };
    for (const Case c : {Case{8, 6}, Case{7, 5}, Case{1, 1}, Case{2, 9}, Case{37, 4}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const std::int32_t half_width = (c.width + 1) / 2;
        const std::int32_t half_height = (c.height + 1) / 2;
        const std::vector<std::uint8_t> half = noise(half_width, half_height, 5);
        // Padding after each row, which the doubling must leave alone.
        const std::size_t stride = static_cast<std::size_t>(c.width) * 4 + 12;
        std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(c.height), 77);
        const std::int32_t middle = c.height / 2;
        pipeline::double_picture(half.data(), half_width, half_height, c.width, 0, middle, out.data(), stride);
        pipeline::double_picture(half.data(), half_width, half_height, c.width, middle, c.height, out.data(), stride);
        for (std::int32_t y = 0; y < c.height; ++y) {
            const std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * stride;
            for (std::int32_t x = 0; x < c.width; ++x) {
                for (std::int32_t channel = 0; channel < 4; ++channel) {
                    const double described = described_double(half, half_width, half_height, x, y, channel);
                    ASSERT_LE(std::abs(row[x * 4 + channel] - described), 0.5)
                        << x << ", " << y << " channel " << channel;
                }
            }
            ASSERT_TRUE(std::all_of(row + c.width * 4, row + stride, [](std::uint8_t b) { return b == 77; }));
        }
    }
}

// A desktop: a shaded background, windows with title bars and lines of
// one-pixel strokes, as text is; the sharpest picture a screen layer shows.
std::shared_ptr<const quorel_sample::VideoSample> screen_frame() {
    constexpr std::int32_t kWidth = 1920;
    constexpr std::int32_t kHeight = 1080;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kWidth) * kHeight * 4);
    std::mt19937 random(11);
    const auto put = [&](std::int32_t x, std::int32_t y, std::array<std::uint8_t, 3> rgb) {
        std::uint8_t* pixel = bytes.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        std::copy(rgb.begin(), rgb.end(), pixel);
        pixel[3] = 255;
    };
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            put(x, y, {static_cast<std::uint8_t>(30 + x / 24), static_cast<std::uint8_t>(60 + y / 12), 140});
        }
    }
    struct Window {
        std::int32_t x, y, width, height;
    };
    for (const Window w : {Window{100, 80, 900, 700}, Window{700, 300, 1100, 650}, Window{1300, 60, 560, 300}}) {
        for (std::int32_t y = w.y; y < w.y + w.height; ++y) {
            for (std::int32_t x = w.x; x < w.x + w.width; ++x) {
                const bool title = y < w.y + 28;
                const bool line = !title && (y - w.y - 40) % 16 < 9 && x > w.x + 16 && x < w.x + w.width - 16;
                // Strokes of a glyph: a pixel in three of a line is dark.
                const bool ink = line && random() % 3 == 0;
                put(x, y,
                    title ? std::array<std::uint8_t, 3>{60, 64, 72}
                    : ink ? std::array<std::uint8_t, 3>{20, 20, 24}
                          : std::array<std::uint8_t, 3>{245, 245, 240});
            }
        }
    }
    return std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, kWidth, kHeight,
                                         std::vector<OwnedPlane>{{bytes, kWidth * 4}});
}

// A camera's picture: a lit face's soft shading and the sensor's grain.
std::shared_ptr<const quorel_sample::VideoSample> camera_frame() {
    constexpr std::int32_t kWidth = 1280;
    constexpr std::int32_t kHeight = 720;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kWidth) * kHeight * 4);
    std::mt19937 random(13);
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            const double dx = (x - 640.0) / 300.0;
            const double dy = (y - 330.0) / 380.0;
            const double light = std::max(0.0, 1.0 - dx * dx - dy * dy);
            std::uint8_t* pixel = bytes.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
            for (std::int32_t c = 0; c < 3; ++c) {
                const double base = 40.0 + light * (c == 0 ? 190.0 : c == 1 ? 150.0 : 120.0);
                const double grain = static_cast<double>(random() % 17) - 8.0;
                pixel[c] = static_cast<std::uint8_t>(std::clamp(base + grain, 0.0, 255.0));
            }
            pixel[3] = 255;
        }
    }
    return std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, kWidth, kHeight,
                                         std::vector<OwnedPlane>{{bytes, kWidth * 4}});
}

// The screen shrinks into a corner while the camera grows from another:
// both layers move, so both are zoom-blurred.
const tl::RenderLayoutKind kBefore{
    tl::Custom{{{.id = "Screen:0", .x = 0, .y = 0, .width = 1920, .height = 1080, .border_radius = 19},
                {.id = "Camera:0", .x = 1594, .y = 38, .width = 288, .height = 288, .border_radius = 19}}}};
const tl::RenderLayoutKind kAfter{
    tl::Custom{{{.id = "Screen:0", .x = 38, .y = 38, .width = 1440, .height = 810, .border_radius = 19},
                {.id = "Camera:0", .x = 1000, .y = 200, .width = 880, .height = 660, .border_radius = 19}}}};

// Every frame of a transition as the preview draws it against the exact
// blur, at the preview's normal size (half of 1080p). Pixel by pixel the
// two differ most on the one-pixel strokes of text, which both pictures
// alias and the preview's reduced frame softens; what an eye averages, the
// means of 4 x 4 blocks, stays within a level or two. A misplaced half
// pixel, blocks left out or a layer's edge astray would be tens of levels
// over whole edges and areas.
TEST(PreviewZoomBlur, StaysCloseToTheExactBlurThroughATransition) {
    const renderer::FramesMap frames{{"Screen:0", screen_frame()}, {"Camera:0", camera_frame()}};
    constexpr std::int32_t kWidth = 960;
    constexpr std::int32_t kHeight = 540;
    const renderer::LayoutTarget target{kWidth, kHeight, 1920, 1080};
    auto exact = pipeline::Canvas::create(kWidth, kHeight);
    auto preview = pipeline::Canvas::create(kWidth, kHeight);
    ASSERT_TRUE(exact && preview);
    preview->set_preview(true);
    constexpr std::int32_t kBlock = 4;
    double total = 0.0;
    std::size_t count = 0;
    double block_total = 0.0;
    double block_worst = 0.0;
    std::size_t blocks = 0;
    for (const float progress : {0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F, 0.7F, 0.8F, 0.9F}) {
        SCOPED_TRACE(progress);
        for (pipeline::Canvas* canvas : {&*exact, &*preview}) {
            canvas->fill({117, 58, 136, 255});
            ASSERT_TRUE(
                renderer::LayoutRenderer::render_transition(target, *canvas, kBefore, kAfter, frames, progress));
        }
        const std::span<const std::uint8_t> a = exact->pixels();
        const std::span<const std::uint8_t> b = preview->pixels();
        double frame_total = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            frame_total += std::abs(int{a[i]} - int{b[i]});
        }
        // Measured: 9 to 11 at the ends of the move, where the blur is
        // slightest, 2.5 to 4 between.
        EXPECT_LT(frame_total / static_cast<double>(a.size()), 12.0);
        total += frame_total;
        count += a.size();
        for (std::int32_t by = 0; by < kHeight / kBlock; ++by) {
            for (std::int32_t bx = 0; bx < kWidth / kBlock; ++bx) {
                for (std::size_t channel = 0; channel < 4; ++channel) {
                    int difference = 0;
                    for (std::int32_t y = by * kBlock; y < (by + 1) * kBlock; ++y) {
                        for (std::int32_t x = bx * kBlock; x < (bx + 1) * kBlock; ++x) {
                            const std::size_t at =
                                (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 4 + channel;
                            difference += int{a[at]} - int{b[at]};
                        }
                    }
                    const double level = std::abs(difference) / double{kBlock * kBlock};
                    block_total += level;
                    block_worst = std::max(block_worst, level);
                    ++blocks;
                }
            }
        }
    }
    // Measured: 4.89 a pixel; the blocks' means 1.46, at most 58.7 (on the
    // strokes of the first lines of text, where the exact blur aliases into
    // bands). The halved grid moved by half a pixel gives 4.97, 1.57 and
    // 56.8; by a whole one 5.18, 1.80 and 72.8. The shadows, blurred on the
    // half grid too, add 0.0014 and 0.0014; left out they give 6.34, 3.04
    // and 72.1, moved by a pixel 4.92, 1.49 and 58.7.
    EXPECT_LT(total / static_cast<double>(count), 5.1);
    EXPECT_LT(block_total / static_cast<double>(blocks), 1.55);
    EXPECT_LT(block_worst, 64.0);
}

}  // namespace
