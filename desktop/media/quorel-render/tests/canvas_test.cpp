// The CPU canvas: layer paint, zoom blur, shadows, backgrounds and the
// read-back of frames.

#include "quorel_render/video/pipeline/canvas.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "paint_support.hpp"
#include "plane_sample.hpp"
#include "quorel_render/video/pipeline/layer_paint.hpp"
#include "quorel_render/video/pipeline/surface.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "video/pipeline/alpha_plane.hpp"
#include "video/pipeline/canvas_state.hpp"
#include "video/pipeline/pixel_convert.hpp"
#include "video/pipeline/worker_pool.hpp"
#include "video/pipeline/zoom_blur_kernel.hpp"
#include "video/pipeline/zoom_blur_run.hpp"

namespace {

namespace pipeline = quorel_render::video::pipeline;
using quorel_sample::VideoSampleFormat;
using quorel_window::tool::OwnedPlane;
using quorel_window::tool::PlaneSample;
using quorel_render::test::paint_of;
using quorel_render::test::solid_frame;
using Pixel = std::array<int, 4>;

// Starts a test from known pixels. The default is opaque black, so a layer's own alpha can't leak
// into the result; the zoom blur tests pass {0, 0, 0, 0} instead, so that a pixel read back is the
// layer's premultiplied value with nothing mixed in. The background given here may still be
// pending when the function returns: reading pixels() or drawing a layer brings it out.
pipeline::Canvas make_canvas(std::int32_t width, std::int32_t height, pipeline::Rgba background = {0, 0, 0, 255}) {
    auto canvas = pipeline::Canvas::create(width, height);
    EXPECT_TRUE(canvas.has_value());
    canvas->fill(background);
    // The canvas lives inside the result of create(), so it has to be moved out: returning *canvas
    // as it stands would ask for a copy.
    return std::move(*canvas);
}

// R, G, B, A as the canvas holds it.
Pixel at(const pipeline::Canvas& canvas, std::uint32_t x, std::uint32_t y) {
    // Rows are packed, width x 4 bytes with no padding: pixel (2, 1) of a canvas 16 wide starts at
    // byte (1 x 16 + 2) x 4 = 72. The row offset is worked out in size_t, and x and y are not
    // checked against the size, so callers must stay inside the canvas.
    const std::uint8_t* pixel = canvas.pixels().data() + (static_cast<std::size_t>(y) * canvas.width() + x) * 4;
    // Widening to int lets the tests subtract channels without wrapping, and makes a failed
    // comparison print numbers instead of characters.
    return {pixel[0], pixel[1], pixel[2], pixel[3]};
}

// Each refusal is matched by its exact text, so rewording an error in build_layer_paint breaks
// this test.
TEST(LayerPaint, RefusesFramesItCannotRead) {
    struct Case {
        std::shared_ptr<const quorel_sample::VideoSample> frame;
        std::string error;
    };
    // A 4 x 4 RGBA frame needs rows of 16 bytes and 64 bytes in all. The third case has the 64
    // bytes but claims rows of 12, the fourth has rows of 16 but only 60 bytes, so each breaks one
    // of the two conditions alone. The NV12 frame is refused because the options are left at their
    // defaults; tests further down set yuv to have such frames taken.
    const std::vector<Case> cases = {
        {solid_frame(4, 4, {16, 128, 128}, VideoSampleFormat::NV12), "NV12 format is not supported"},
        {std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, 4, 4, std::vector<OwnedPlane>{}),
         "No sample planes found"},
        // Rows shorter than the width, and a plane shorter than its rows.
        {std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, 4, 4,
                                       std::vector<OwnedPlane>{{std::vector<std::uint8_t>(64), 12}}),
         "Unable to create image from data"},
        {std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, 4, 4,
                                       std::vector<OwnedPlane>{{std::vector<std::uint8_t>(60), 16}}),
         "Unable to create image from data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto paint = pipeline::build_layer_paint(c.frame, {});
        // An assertion and not an expectation, because the next line reads the error, which is
        // there only when the paint was refused.
        ASSERT_FALSE(paint.has_value());
        EXPECT_EQ(paint.error(), c.error);
    }
}

TEST(LayerPaint, ReadsPaddedRowsAndBgraFrames) {
    // 4 x 2 red pixels in rows of 24 bytes whose padding is green.
    std::vector<std::uint8_t> bytes;
    for (int row = 0; row < 2; ++row) {
        for (int x = 0; x < 4; ++x) {
            bytes.insert(bytes.end(), {255, 0, 0, 255});
        }
        // Two green pixels, 8 bytes, bring a row of 16 bytes to 24. A reader that took rows to be
        // 16 bytes long would start the second row in this padding and show green.
        bytes.insert(bytes.end(), {0, 255, 0, 255, 0, 255, 0, 255});
    }
    // The second plane, 3 bytes that fit no picture, checks that an RGBA frame is read from its
    // first plane and that planes beyond it neither matter nor cause a refusal.
    const auto padded = std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, 4, 2,
                                                      std::vector<OwnedPlane>{{bytes, 24}, {{1, 2, 3}, 1}});
    const auto bgra = solid_frame(4, 2, {255, 0, 0, 255}, VideoSampleFormat::BGRA);  // blue
    pipeline::Canvas canvas = make_canvas(16, 8);
    // Both frames are enlarged four times across and twice down. The blend with the transparency
    // outside a frame reaches half a texel inwards, which is 2 canvas pixels across and 1 down:
    // hence columns 2 to 13 below, row 1 for the upper frame and row 6 for the lower one.
    canvas.draw_round_rect({0, 0, 16, 4}, 0, paint_of(padded, {.destination_rect = pipeline::Rect{0, 0, 16, 4}}));
    canvas.draw_round_rect({0, 4, 16, 8}, 0, paint_of(bgra, {.destination_rect = pipeline::Rect{0, 4, 16, 8}}));
    // Away from the frames' edges, which blend with the transparency beyond.
    for (std::uint32_t x = 2; x < 14; ++x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(at(canvas, x, 1), (Pixel{255, 0, 0, 255}));
        EXPECT_EQ(at(canvas, x, 6), (Pixel{0, 0, 255, 255}));
    }
}

TEST(LayerPaint, MapsTheSourceRectangleOntoTheDestination) {
    // Red left of x = 420 and blue from it: the source (100, 50, 740, 410)
    // drawn into (0, 0, 1280, 720) doubles and shifts by (-200, -100), so the
    // edge lands at 640.
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < 720; ++y) {
        for (int x = 0; x < 1280; ++x) {
            bytes.insert(bytes.end(), x < 420 ? std::initializer_list<std::uint8_t>{255, 0, 0, 255}
                                              : std::initializer_list<std::uint8_t>{0, 0, 255, 255});
        }
    }
    const auto frame =
        std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, 1280, 720, std::vector<OwnedPlane>{{bytes, 1280 * 4}});
    // The source is 640 x 360, so both axes scale by two and (420 - 100) x 2 = 640 is where the
    // colours meet.
    const auto paint = paint_of(
        frame, {.source_rect = pipeline::Rect{100, 50, 740, 410}, .destination_rect = pipeline::Rect{0, 0, 1280, 720}});
    pipeline::Canvas canvas = make_canvas(1280, 720);
    // Draws with the destination the paint worked out, so the paint's rectangle and the one drawn
    // agree.
    canvas.draw_round_rect(paint.destination, 0, paint);
    // Both probes stand four pixels or more off the edge at 640, outside the reach of bilinear
    // mixing. The centre of pixel 636 maps to 636.5 / 2 + 100 = 418.25 in the source, still left
    // of 420, and that of 644 to 422.25, right of it, so exact colours can be asked for.
    EXPECT_EQ(at(canvas, 636, 300), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(at(canvas, 644, 300), (Pixel{0, 0, 255, 255}));
}

TEST(LayerPaint, RoundsCornersAndCastsAShadowBelow) {
    const auto frame = solid_frame(64, 64, {255, 0, 0, 255});
    const pipeline::DropShadow shadow{.dx = 0, .dy = 20, .sigma = 20, .color = 0x64000000};
    const pipeline::Rect rect{100, 100, 300, 200};
    pipeline::Canvas canvas = make_canvas(400, 300, {117, 58, 136, 255});
    // The radius goes to the draw call, while the paint carries the picture, its destination and
    // the shadow.
    canvas.draw_round_rect(rect, 19, paint_of(frame, {.destination_rect = rect, .drop_shadow = shadow}));
    EXPECT_EQ(at(canvas, 200, 150), (Pixel{255, 0, 0, 255}));
    // The corner outside the arc shows what is below: the background,
    // darkened a little by the shadow's edge.
    const Pixel corner = at(canvas, 101, 101);
    // The arc of the top left corner is centred on (119, 119). Pixel (101, 101) has its centre
    // 17.5 away on both axes, about 24.7 in all and more than the radius of 19, so it is cut away.
    // Without the cut its red would be 255, far outside this range.
    EXPECT_NEAR(corner[0], 117, 12);
    EXPECT_EQ(corner[1] < 60 && corner[2] < 140, true);
    // Below the layer the shadow darkens the background; far away it does not.
    const Pixel below = at(canvas, 200, 205);
    // Row 205 is just under the layer, whose bottom is at 200, but inside the shadow, which is
    // moved down to end at 220. Row 295 lies 75 pixels beyond that, 3.75 times the sigma, where
    // the blur must have faded to nothing: the next line allows no difference at all.
    EXPECT_LT(below[0], 100);
    EXPECT_EQ(at(canvas, 200, 295), (Pixel{117, 58, 136, 255}));
    EXPECT_EQ(at(canvas, 5, 5), (Pixel{117, 58, 136, 255}));

    // A transparent frame casts no shadow and draws nothing.
    pipeline::Canvas clear = make_canvas(400, 300, {117, 58, 136, 255});
    // The shadow comes from the alpha of the frame and not from the rectangle, so alpha 0 leaves
    // the exact background both inside the layer and under it.
    clear.draw_round_rect(
        rect, 19, paint_of(solid_frame(64, 64, {0, 0, 0, 0}), {.destination_rect = rect, .drop_shadow = shadow}));
    EXPECT_EQ(at(clear, 200, 205), (Pixel{117, 58, 136, 255}));
    EXPECT_EQ(at(clear, 200, 150), (Pixel{117, 58, 136, 255}));
}

TEST(LayerPaint, AveragesFramesDrawnBelowHalfSize) {
    // Columns alternating red and blue, drawn at a fifth of their size: every
    // pixel averages both (bilinear samples alone would pick one or the
    // other).
    const auto frame = quorel_render::test::striped_frame();
    pipeline::Canvas canvas = make_canvas(200, 100);
    canvas.draw_round_rect({0, 0, 200, 100}, 0, paint_of(frame, {.destination_rect = pipeline::Rect{0, 0, 200, 100}}));
    // The first and last columns are left out, as they lie on the frame's edge. Steps of seven
    // spread the probes over the width without testing each pixel.
    for (std::uint32_t x = 1; x < 199; x += 7) {
        SCOPED_TRACE(x);
        const Pixel pixel = at(canvas, x, 50);
        // The tolerance is tight on purpose: averaging exactly five alternating columns would give
        // three of one colour and two of the other, 153 against 102. Staying within 3 of 128 takes
        // a filter that weighs both colours nearly alike wherever it is centred.
        EXPECT_NEAR(pixel[0], 128, 3);
        EXPECT_NEAR(pixel[2], 128, 3);
    }
}

TEST(LayerPaint, DrawsLayersFarLargerThanTheCanvas) {
    // A million pixels a side: only what can show is masked and drawn.
    const auto frame = solid_frame(64, 64, {255, 0, 0, 255});
    const pipeline::Rect huge{-1.0e6F, -1.0e6F, 1.0e6F, 1.0e6F};
    pipeline::Canvas canvas = make_canvas(64, 48);
    // At one byte a pixel, a mask of this whole layer, 2,000,000 pixels a side, would take 4 x
    // 10^12 bytes. The test can only finish if the mask and the shadow are limited to the
    // neighbourhood of the canvas before memory is taken for them.
    canvas.draw_round_rect(
        huge, 19,
        paint_of(frame, {.destination_rect = huge,
                         .drop_shadow = pipeline::DropShadow{.dx = 0, .dy = 20, .sigma = 20, .color = 0x64000000}}));
    // Opposite corners of the canvas: the layer's edges and rounded corners are about a million
    // pixels away, so both must show plain frame colour.
    EXPECT_EQ(at(canvas, 0, 0), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(at(canvas, 63, 47), (Pixel{255, 0, 0, 255}));
}

TEST(LayerPaint, TranslucentFramesCastTheShadowOfTheirAlpha) {
    const pipeline::DropShadow shadow{.dx = 0, .dy = 20, .sigma = 20, .color = 0x64000000};
    const pipeline::Rect rect{100, 100, 300, 200};
    // Draws the same layer with another fill and returns two pixels: one in the middle of the
    // layer, and one 15 pixels under its bottom edge, where only the shadow changes the
    // background.
    const auto below = [&](std::vector<std::uint8_t> fill) {
        pipeline::Canvas canvas = make_canvas(400, 300, {117, 58, 136, 255});
        canvas.draw_round_rect(rect, 19,
                               paint_of(solid_frame(64, 64, fill), {.destination_rect = rect, .drop_shadow = shadow}));
        return std::pair{at(canvas, 200, 150), at(canvas, 200, 215)};
    };
    const auto [opaque_inside, opaque_below] = below({255, 0, 0, 255});
    const auto [half_inside, half_below] = below({128, 0, 0, 128});  // premultiplied: red at half alpha
    EXPECT_EQ(opaque_inside, (Pixel{255, 0, 0, 255}));
    // Half the background shows through, under the layer's own shadow.
    EXPECT_GT(half_inside[0], 160);
    // Without a shadow the red would be 128 + 117 x 127 / 255, about 186, and the blue 136 x 127 /
    // 255, about 68. The upper bounds sit just above those values; the lower ones leave room for
    // the shadow, which also darkens the background under the layer and shows through it.
    EXPECT_LT(half_inside[0], 188);
    EXPECT_GT(half_inside[2], 40);
    EXPECT_LT(half_inside[2], 69);
    // Alpha must stay full: a translucent layer over an opaque background leaves an opaque canvas.
    EXPECT_EQ(half_inside[3], 255);
    // Half the alpha casts about half the shadow.
    const int opaque_shade = 117 - opaque_below[0];
    // Shades are measured as the red lost from the background's 117, so a larger number is a
    // darker shadow. The bounds, a third and two thirds of the opaque shade, tell half a shadow
    // from a full one and from none, without fixing the rounding of the blur.
    const int half_shade = 117 - half_below[0];
    EXPECT_GT(half_shade, opaque_shade / 3);
    EXPECT_LT(half_shade, opaque_shade * 2 / 3);
}

TEST(LayerPaint, FadesWithOpacity) {
    const auto frame = solid_frame(8, 8, {255, 255, 255, 255});
    pipeline::Canvas canvas = make_canvas(32, 32);
    canvas.draw_round_rect({0, 0, 32, 32}, 0,
                           paint_of(frame, {.destination_rect = pipeline::Rect{0, 0, 32, 32}, .opacity = 0.25F}));
    const Pixel pixel = at(canvas, 16, 16);
    // White at a quarter over black gives 255 x 0.25 = 63.75, rounded to 64. Alpha stays 255, as
    // the quarter the layer brings and the three quarters left of the background add up to one.
    EXPECT_NEAR(pixel[0], 64, 1);
    EXPECT_EQ(pixel[3], 255);
}

// A frame with a pattern, so that misplaced samples show.
std::shared_ptr<const quorel_sample::VideoSample> pattern_frame(std::uint32_t width, std::uint32_t height) {
    // Red grows by 7 a column and green by 5 a row, both wrapping at 256 (column 37 gives 259,
    // stored as 3), and blue alternates between 0 and 200 like a chessboard. Shifting by one pixel
    // changes all three channels or two of them. Alpha is 255 throughout, which the tests that
    // need an opaque frame rely on.
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            bytes.insert(bytes.end(), {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                                       static_cast<std::uint8_t>((x + y) % 2 * 200), 255});
        }
    }
    return std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, width, height,
                                         std::vector<OwnedPlane>{{bytes, width * 4}});
}

TEST(LayerPaint, DrawsAFrameAtItsOwnSizePixelForPixel) {
    const auto frame = pattern_frame(40, 30);
    pipeline::Canvas canvas = make_canvas(64, 48, {117, 58, 136, 255});
    // 40 x 30, the frame's own size, and on whole pixels: each canvas pixel centre falls on a
    // texel centre, so sampling must return the texel itself with no mixing.
    const pipeline::Rect rect{13, 9, 53, 39};
    canvas.draw_round_rect(rect, 0, paint_of(frame, {.destination_rect = rect}));
    // The data and the view are kept in named variables because the raw pointer taken below
    // reaches memory through them, and both have to last until the loop ends.
    const auto data = frame->data();
    const auto view = data->view();
    const auto planes = view->planes();
    const std::uint8_t* bytes = planes.front().data.data();
    for (std::uint32_t y = 0; y < 30; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) {
            const std::uint8_t* texel = bytes + (static_cast<std::size_t>(y) * 40 + x) * 4;
            // An assertion, so that a misplaced frame reports its first wrong pixel and stops
            // instead of listing up to 1,200.
            ASSERT_EQ(at(canvas, x + 13, y + 9), (Pixel{texel[0], texel[1], texel[2], texel[3]})) << x << ", " << y;
        }
    }
    // Column 12 is the last one left of the layer and column 53 the first one right of it: the
    // right edge is not part of the rectangle.
    EXPECT_EQ(at(canvas, 12, 20), (Pixel{117, 58, 136, 255}));
    EXPECT_EQ(at(canvas, 53, 20), (Pixel{117, 58, 136, 255}));
}

// The canvas paints a solid or gradient background only when the first
// layer comes, and not where an opaque layer replaces it, nor that layer's
// shadow: the pixels must be those of a background painted first.
TEST(LayerPaint, LeavingOutWhatALayerCoversChangesNoPixel) {
    const pipeline::DropShadow shadow{.dx = 0, .dy = 20, .sigma = 20, .color = 0x64000000};
    struct Case {
        std::string name;
        std::shared_ptr<const quorel_sample::VideoSample> frame;
        pipeline::Rect rect;
        pipeline::LayerPaintOptions options;
    };
    // The opaque frame carries a pattern, so a covered area worked out one pixel too large or too
    // small, or a texel sampled elsewhere, changes bytes that a plain colour would hide.
    const auto opaque = pattern_frame(80, 60);
    const auto bgra = solid_frame(80, 60, {10, 200, 30, 255}, VideoSampleFormat::BGRA);
    // The cases move the area that may be left out: halved and enlarged frames, edges between
    // pixels, a radius far larger than the box, layers cut by the canvas, a drawn rectangle
    // reaching beyond the paint's destination. In the last two, faded and translucent, the layer
    // lets the background through, so nothing under it may be left out.
    const std::vector<Case> cases = {
        {"reduced", opaque, {20, 30, 60, 60}, {.destination_rect = pipeline::Rect{20, 30, 60, 60}, .border_radius = 9}},
        {"enlarged", opaque, {15, 12, 315, 237}, {.destination_rect = pipeline::Rect{15, 12, 315, 237}, .border_radius = 19}},
        {"own size", opaque, {30, 40, 110, 100}, {.destination_rect = pipeline::Rect{30, 40, 110, 100}, .border_radius = 5}},
        {"fractional", opaque, {10, 20, 300, 251}, {.destination_rect = pipeline::Rect{10.3F, 20.7F, 300.2F, 250.9F}}},
        {"cropped", opaque, {0, 0, 320, 240}, {.source_rect = pipeline::Rect{3, 2, 43, 32}, .destination_rect = pipeline::Rect{0, 0, 320, 240}}},
        {"past its destination", opaque, {40, 40, 280, 200}, {.destination_rect = pipeline::Rect{60, 50, 250, 190}, .border_radius = 7}},
        {"rounder than it is wide", bgra, {50, 50, 150, 90}, {.destination_rect = pipeline::Rect{50, 50, 150, 90}, .border_radius = 500}},
        {"off the canvas", opaque, {-40, -30, 200, 150}, {.destination_rect = pipeline::Rect{-40, -30, 200, 150}, .border_radius = 19}},
        {"the whole canvas", bgra, {0, 0, 320, 240}, {.destination_rect = pipeline::Rect{0, 0, 320, 240}}},
        {"faded", opaque, {20, 20, 200, 160}, {.destination_rect = pipeline::Rect{20, 20, 200, 160}, .opacity = 0.6F}},
        {"translucent", solid_frame(8, 8, {100, 0, 0, 128}), {20, 20, 200, 160}, {.destination_rect = pipeline::Rect{20, 20, 200, 160}}},
    };
    for (const Case& c : cases) {
        for (const auto& [shadowed, gradient] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                                 std::pair{true, true}}) {
            SCOPED_TRACE(c.name + (shadowed ? ", with its shadow" : "") + (gradient ? ", over a gradient" : ""));
            // A copy, because the shadow is switched on for two of the four runs and the case
            // itself stays as it is.
            pipeline::LayerPaintOptions options = c.options;
            if (shadowed) {
                options.drop_shadow = shadow;
            }
            pipeline::Canvas painted = make_canvas(320, 240, {117, 58, 136, 255});
            pipeline::Canvas deferred = make_canvas(320, 240, {117, 58, 136, 255});
            if (gradient) {
                for (pipeline::Canvas* canvas : {&painted, &deferred}) {
                    // Starts and ends outside the canvas and slants, so the colour changes in both
                    // directions. A background painted in pieces must still compute each pixel
                    // from its place on the whole canvas.
                    canvas->fill_linear_gradient({-20.0F, 10.0F}, {330.0F, 250.0F}, {250, 10, 40, 255},
                                                 {5, 90, 230, 255});
                }
            }
            // Asking for the pixels makes this canvas paint its pending background, and that is
            // the sole difference between the two: the other one meets its first layer with the
            // background still to come. Without this call both would take the same path and the
            // comparison would prove nothing.
            ASSERT_FALSE(painted.pixels().empty());  // the background is on the canvas
            for (pipeline::Canvas* canvas : {&painted, &deferred}) {
                // Both canvases get the same calls in the same order, so a difference can only
                // come from when the background was painted.
                canvas->draw_round_rect(c.rect, options.border_radius, paint_of(c.frame, options));
                // A second layer over the first, its shadow on it.
                canvas->draw_round_rect({150, 100, 300, 220}, 12,
                                        paint_of(opaque, {.destination_rect = pipeline::Rect{150, 100, 300, 220},
                                                          .drop_shadow = shadow,
                                                          .border_radius = 12}));
            }
            // The three-iterator form reads as many bytes from the second range as the first one
            // has. That holds because both canvases are 320 x 240, 307,200 bytes each.
            ASSERT_TRUE(std::equal(painted.pixels().begin(), painted.pixels().end(), deferred.pixels().begin()));
        }
    }
}

// A frame as it is, saying that it is opaque.
class SaidOpaque final : public quorel_sample::VideoSample {
public:
    // Shares ownership of the frame it wraps, so the wrapper can outlive the caller's own pointer.
    explicit SaidOpaque(std::shared_ptr<const quorel_sample::VideoSample> frame) : frame_(std::move(frame)) {}
    std::uint32_t width() const override { return frame_->width(); }
    std::uint32_t height() const override { return frame_->height(); }
    quorel_time::Time time() const override { return frame_->time(); }
    // The bytes are those of the wrapped frame: a drawing difference between the two can only come
    // from the answer of opaque().
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override { return frame_->data(); }
    // True whatever the frame holds, so wrap only frames whose alphas are all 255, such as those
    // of pattern_frame.
    bool opaque() const override { return true; }

private:
    std::shared_ptr<const quorel_sample::VideoSample> frame_;
};

// An opaque frame that says so is not scanned for its alphas: it must draw
// as it does when scanned, also where its source reaches past its edges,
// which shows what lies below.
TEST(LayerPaint, AFrameSaidOpaqueDrawsAsAScannedOne) {
    const auto frame = pattern_frame(80, 60);
    const auto said = std::make_shared<SaidOpaque>(frame);
    const pipeline::DropShadow shadow{.dx = 0, .dy = 20, .sigma = 20, .color = 0x64000000};
    struct Case {
        std::string name;
        pipeline::Rect rect;
        pipeline::LayerPaintOptions options;
    };
    // An opaque frame does not make an opaque layer when its source goes past the frame. With the
    // source from -10 to 70 drawn 180 pixels wide, the first 10 of 80 source columns do not exist,
    // so about 22 canvas columns must show the background. In the last case columns 80 to 100 are
    // missing, the right third of the layer.
    const std::vector<Case> cases = {
        {"own size", {30, 40, 110, 100}, {.destination_rect = pipeline::Rect{30, 40, 110, 100}}},
        {"enlarged and rounded", {15, 12, 315, 237}, {.destination_rect = pipeline::Rect{15, 12, 315, 237}, .drop_shadow = shadow, .border_radius = 19}},
        {"source past the left and top", {20, 20, 200, 160}, {.source_rect = pipeline::Rect{-10, -5, 70, 60}, .destination_rect = pipeline::Rect{20, 20, 200, 160}}},
        {"source past the right, shadowed", {20, 20, 200, 160}, {.source_rect = pipeline::Rect{40, 0, 100, 60}, .destination_rect = pipeline::Rect{20, 20, 200, 160}, .drop_shadow = shadow}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pipeline::Canvas scanned = make_canvas(320, 240, {117, 58, 136, 255});
        pipeline::Canvas trusted = make_canvas(320, 240, {117, 58, 136, 255});
        // The same rectangle, radius and options for both; the two paints differ just in whether
        // the frame declares itself opaque.
        scanned.draw_round_rect(c.rect, c.options.border_radius, paint_of(frame, c.options));
        trusted.draw_round_rect(c.rect, c.options.border_radius, paint_of(said, c.options));
        ASSERT_TRUE(std::equal(scanned.pixels().begin(), scanned.pixels().end(), trusted.pixels().begin()));
    }
}

TEST(ZoomBlur, FactorZeroDrawsTheLayerUnblurred) {
    // A patterned frame drawn at twice its size (80 x 60), so a factor of zero has to reproduce
    // bilinear sampling and not merely a flat colour.
    const auto frame = pattern_frame(40, 30);
    const pipeline::Rect rect{13, 9, 93, 69};
    const pipeline::DropShadow shadow{.dx = 0, .dy = 20, .sigma = 20, .color = 0x64000000};
    pipeline::Canvas plain = make_canvas(120, 100, {117, 58, 136, 255});
    pipeline::Canvas zoomed = make_canvas(120, 100, {117, 58, 136, 255});
    plain.draw_round_rect(rect, 0, paint_of(frame, {.destination_rect = rect, .drop_shadow = shadow}));
    zoomed.draw_round_rect(rect, 0,
                           paint_of(frame, {.destination_rect = rect,
                                            .drop_shadow = shadow,
                                            .zoom_blur = pipeline::ZoomBlur{.center = {60, 50}, .factor = 0.0F}}));
    for (std::uint32_t y = 0; y < 100; ++y) {
        for (std::uint32_t x = 0; x < 120; ++x) {
            const Pixel a = at(plain, x, y);
            const Pixel b = at(zoomed, x, y);
            for (std::size_t c = 0; c < 4; ++c) {
                // With factor 0 all samples of a pixel fall on the pixel itself, so their average
                // is the plain picture. The two paths do their own arithmetic and may round
                // differently, hence the 2 steps of room.
                ASSERT_NEAR(a[c], b[c], 2) << x << ", " << y << " channel " << c;
            }
        }
    }
}

// Premultiplied noise: neighbouring texels differ as much as they can, so
// that a sample taken at the wrong place or with the wrong weights shows.
std::vector<std::uint8_t> noise(std::uint32_t width, std::uint32_t height) {
    // The seed follows from the size: the same size gives the same bytes on each call, and a
    // failure can be repeated. The generator's sequence is fixed by the C++ standard, and taking
    // remainders instead of using a distribution keeps the bytes equal across standard libraries.
    std::mt19937 random(width * 7919 + height);
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        const auto alpha = static_cast<std::uint8_t>(random() % 256);
        for (int c = 0; c < 3; ++c) {
            // The remainder by alpha + 1 keeps each colour at or below its alpha, as premultiplied
            // pixels require. Alpha 0 gives a remainder by 1, so a fully transparent texel is
            // black.
            bytes.push_back(static_cast<std::uint8_t>(random() % (alpha + 1U)));
        }
        bytes.push_back(alpha);
    }
    return bytes;
}

// One drawing for the zoom blur tests. Its place in memory identifies it: zoom_case_noise keeps
// the frames by the case's pointer, so cases must live in static storage and not be copied before
// being looked up.
struct ZoomCase {
    const char* name;
    std::uint32_t frame_width;
    std::uint32_t frame_height;
    VideoSampleFormat format;
    // In frame pixels; left empty it stands for the whole frame.
    std::optional<pipeline::Rect> source;
    pipeline::Rect destination;
    // In canvas pixels like the destination, and free to lie outside the layer or the canvas.
    pipeline::Point centre;
    // The share of the way to the centre over which the samples spread. 0 keeps them on the pixel,
    // and above 1 the last ones pass the centre and come out on its other side.
    float factor;
    float radius;
    float opacity;
};

// The zoom blur of one canvas pixel worked out as it is described, in
// double precision: R, G, B, A.
std::array<double, 4> described_zoom_blur(const ZoomCase& c, const std::vector<std::uint8_t>& bytes, double x,
                                          double y) {
    const pipeline::Rect& rect = c.destination;
    const pipeline::Rect source =
        c.source.value_or(pipeline::Rect{0, 0, static_cast<float>(c.frame_width), static_cast<float>(c.frame_height)});
    // Widened once: from here on the work is in double precision, so that the reference's own
    // rounding stays far below the one step the tests allow.
    const double r = c.radius;
    std::array<double, 4> sum{};
    for (int i = 0; i < 32; ++i) {
        // Sample i keeps this share of the pixel's distance to the centre. With factor 1 the last
        // one, i = 31, keeps 1/32 and so doesn't quite reach the centre. With factor 1.5 the share
        // turns negative from i = 22 on, as 1 - 1.5 x 22 / 32 = -0.03.
        const double power = 1.0 - c.factor * i / 32.0;
        const double u = (x - c.centre.x) * power + c.centre.x;
        const double v = (y - c.centre.y) * power + c.centre.y;
        // A sample outside the layer adds nothing, yet the sum is still divided by 32 at the end.
        // That is what fades the layer out beyond its edges; dividing by the samples that hit
        // would give a hard border.
        if (u < rect.left || u > rect.right || v < rect.top || v > rect.bottom) {
            continue;
        }
        // The distance to an arc matters only within the four corner squares, where the sample is
        // near a vertical and a horizontal edge at once. With radius 0 neither test can hold after
        // the bounds check above, so no corner is cut.
        const bool corner_x = u - rect.left < r || rect.right - u < r;
        const bool corner_y = v - rect.top < r || rect.bottom - v < r;
        if (corner_x && corner_y) {
            // Picks the arc's centre for the corner the sample is in: radius 12 in a layer
            // starting at 20 puts the left arcs' centre at x = 32.
            const double cx = u - rect.left < r ? rect.left + r : rect.right - r;
            const double cy = v - rect.top < r ? rect.top + r : rect.bottom - r;
            if (std::hypot(u - cx, v - cy) > r) {
                continue;
            }
        }
        // Maps the layer onto the source rectangle and subtracts half a texel, because texel n has
        // its centre at n + 0.5. A layer drawn at its own size from x = 10 maps the pixel centre
        // 10.5 to 0.5 - 0.5 = 0, exactly texel 0.
        const double tx = (u - rect.left) * source.width() / rect.width() + source.left - 0.5;
        const double ty = (v - rect.top) * source.height() / rect.height() + source.top - 0.5;
        const double fx = std::floor(tx);
        const double fy = std::floor(ty);
        for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
                const double px = fx + dx;
                const double py = fy + dy;
                // The limit is the frame and not the source rectangle: at the edge of a cropped
                // source the neighbouring texel outside the crop still takes part in the mix. The
                // test has to come before the casts to size_t below, which a negative coordinate
                // would not survive.
                if (px < 0 || py < 0 || px >= c.frame_width || py >= c.frame_height) {
                    continue;  // beyond the frame: transparent
                }
                // Bilinear weights. With tx a quarter past texel fx, the left texel counts 0.75
                // and the right one 0.25, times the same split for the rows. The four weights add
                // up to 1, so leaving a texel out lowers the alpha by its share.
                const double weight = (dx == 1 ? tx - fx : 1 - (tx - fx)) * (dy == 1 ? ty - fy : 1 - (ty - fy));
                const std::uint8_t* texel =
                    bytes.data() + (static_cast<std::size_t>(py) * c.frame_width + static_cast<std::size_t>(px)) * 4;
                for (std::size_t k = 0; k < 4; ++k) {
                    sum[k] += weight * texel[k];
                }
            }
        }
    }
    // Swapping the sums once is the same as swapping each texel, as the weights do not depend on
    // the channel. The result is then in the canvas's order, R first.
    if (c.format == VideoSampleFormat::BGRA) {
        std::swap(sum[0], sum[2]);
    }
    for (double& channel : sum) {
        // The average and the opacity in one step. Alpha is scaled like the colours, which keeps
        // the result premultiplied.
        channel *= c.opacity / 32.0;
    }
    return sum;
}

// The reference is computed for each pixel of this canvas: 160 x 112 = 17,920 pixels with 32
// samples each, 573,440 samples a case. A larger canvas slows MatchesItsDescriptionOnNoise in
// proportion.
constexpr std::int32_t kZoomCanvasWidth = 160;
constexpr std::int32_t kZoomCanvasHeight = 112;

// Returns the one static list by reference, so the tests see the same objects and the frames kept
// by their pointers are shared between tests.
const std::vector<ZoomCase>& zoom_cases() {
    // The ratios of frame to layer choose how texels are fetched: 96 / 96 = 1, 40 / 100 enlarges,
    // 144 / 120 = 1.2, 195 / 100 = 1.95, 330 / 150 = 2.2, 300 / 100 = 3. The rest cover a layer
    // too narrow for whole vectors, samples beyond the centre, and a layer larger than the canvas.
    // A new case is picked up by the tests that walk this list.
    static const std::vector<ZoomCase> cases = {
        {"frame at its own size, a transition's factor", 96, 64, VideoSampleFormat::RGBA, std::nullopt,
         {10, 8, 106, 72}, {30, 20}, 0.1F, 6, 1.0F},
        {"BGRA frame enlarged, centre beyond the layer", 40, 30, VideoSampleFormat::BGRA, std::nullopt,
         {20, 10, 120, 85}, {150, 100}, 0.45F, 12, 1.0F},
        {"frame shrunk threefold", 300, 210, VideoSampleFormat::RGBA, std::nullopt, {5, 5, 105, 75}, {55, 40}, 0.3F,
         0, 1.0F},
        {"shrunk 1.2 times, as a full-screen layer is", 144, 96, VideoSampleFormat::RGBA, std::nullopt,
         {8, 6, 128, 86}, {20, 18}, 0.1F, 4, 1.0F},
        {"shrunk nearly twofold: neighbours' texels two apart", 195, 130, VideoSampleFormat::BGRA, std::nullopt,
         {10, 10, 110, 76}, {60, 40}, 0.03F, 5, 1.0F},
        {"shrunk 2.2 times, as a camera in a transition", 330, 224, VideoSampleFormat::BGRA, std::nullopt,
         {6, 4, 156, 106}, {120, 30}, 0.15F, 19, 1.0F},
        {"frame narrower than a vector of pixels", 6, 40, VideoSampleFormat::RGBA, std::nullopt, {30, 10, 36, 50},
         {33, 30}, 0.4F, 0, 1.0F},
        {"factor past 1: the later samples cross the centre", 64, 48, VideoSampleFormat::RGBA, std::nullopt,
         {20, 20, 84, 68}, {52, 44}, 1.5F, 8, 0.6F},
        {"cropped source reaching past the canvas, half opaque", 64, 48, VideoSampleFormat::BGRA,
         pipeline::Rect{8, 4, 56, 40}, {-20, -10, 140, 110}, {60, 50}, 0.2F, 19, 0.5F},
    };
    return cases;
}

// Each case's frame, made once for every test of the cases.
const std::vector<std::uint8_t>& zoom_case_noise(const ZoomCase& c) {
    // Keyed by pointer: a temporary ZoomCase would leave its key behind, and a later case placed
    // at the same spot would be handed a frame of the wrong size. A map does not move its entries
    // when others are added, so references returned earlier stay valid.
    static std::map<const ZoomCase*, std::vector<std::uint8_t>> frames;
    // Adds an empty entry if there is none and tells whether it did, so the noise is made on the
    // first request alone.
    auto [it, inserted] = frames.try_emplace(&c);
    if (inserted) {
        it->second = noise(c.frame_width, c.frame_height);
    }
    return it->second;
}

pipeline::Canvas draw_zoom_case(const ZoomCase& c, const std::vector<std::uint8_t>& bytes) {
    const auto frame = std::make_shared<PlaneSample>(c.format, c.frame_width, c.frame_height,
                                                     std::vector<OwnedPlane>{{bytes, c.frame_width * 4}});
    // Transparent, because described_zoom_blur knows no background: over {0, 0, 0, 0} the canvas
    // holds the blurred layer itself. For the same reason the paint below has no shadow.
    pipeline::Canvas canvas = make_canvas(kZoomCanvasWidth, kZoomCanvasHeight, {0, 0, 0, 0});
    canvas.draw_round_rect(c.destination, c.radius,
                           paint_of(frame, {.source_rect = c.source,
                                            .destination_rect = c.destination,
                                            .zoom_blur = pipeline::ZoomBlur{.center = c.centre, .factor = c.factor},
                                            .opacity = c.opacity,
                                            .border_radius = c.radius}));
    return canvas;
}

// Every loop of the zoom blur this CPU runs: the pixels one by one, each
// of Highway's targets, the AVX2 loop and the byte permutes'. Taking one
// makes every draw use it until the next is taken or the list goes.
struct ZoomLoop {
    std::string name;
    pipeline::VectorUnit unit;
    // Set only for Highway's loops. The others leave it at 0, the value that ZoomLoops also passes
    // when it gives the choice back.
    std::int64_t lanes_target = 0;
};

class ZoomLoops {
public:
    // take_vector_unit returns the unit that was in use, so something has to be taken to learn
    // what to restore; the pixel loop serves for that. While this object lives, draws no longer
    // use the default loop.
    ZoomLoops() : before_(pipeline::take_vector_unit(pipeline::VectorUnit::Pixels)) {
        // First in the list on purpose: EveryVectorLoopGivesThePixelLoopsBytes takes the front
        // entry as its reference.
        loops_.push_back({"pixel", pipeline::VectorUnit::Pixels});
        for (const pipeline::LanesTarget& target : pipeline::lanes_targets()) {
            loops_.push_back({std::string("Highway's ") + target.name, pipeline::VectorUnit::Lanes, target.target});
        }
        for (const auto& [unit, name] : {std::pair{pipeline::VectorUnit::Avx2, "AVX2"},
                                         std::pair{pipeline::VectorUnit::Avx512, "AVX-512 byte permutes'"}}) {
            // Units this CPU can't run are left out, so a run on an older machine passes with
            // fewer loops compared.
            if (pipeline::runs_vector_unit(unit)) {
                loops_.push_back({name, unit});
            }
        }
    }
    // Runs also when an assertion leaves the test early, so that a failure here does not hand the
    // following tests a loop they did not choose.
    ~ZoomLoops() {
        pipeline::take_lanes_target(0);
        pipeline::take_vector_unit(before_);
    }
    // A copy would restore the unit a second time, possibly while the first object still relies on
    // the loop it took.
    ZoomLoops(const ZoomLoops&) = delete;
    ZoomLoops& operator=(const ZoomLoops&) = delete;

    const std::vector<ZoomLoop>& all() const { return loops_; }
    // Static because the choice belongs to the pipeline and not to this object. It sets the target
    // and the unit together, so nothing of the loop taken before remains.
    static void take(const ZoomLoop& loop) {
        pipeline::take_lanes_target(loop.lanes_target);
        pipeline::take_vector_unit(loop.unit);
    }

private:
    pipeline::VectorUnit before_;
    std::vector<ZoomLoop> loops_;
};

// The description, worked out once for every loop the CPU runs (it takes
// most of the test's time).
TEST(ZoomBlur, MatchesItsDescriptionOnNoise) {
    const ZoomLoops loops;
    for (const ZoomCase& c : zoom_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t>& bytes = zoom_case_noise(c);
        // Row after row with x running fastest, the order of the canvas's pixels, so byte n of the
        // canvas belongs to entry n / 4, channel n % 4.
        std::vector<std::array<double, 4>> described;
        for (std::int32_t y = 0; y < kZoomCanvasHeight; ++y) {
            for (std::int32_t x = 0; x < kZoomCanvasWidth; ++x) {
                // The description is evaluated at pixel centres, hence the half added to each
                // coordinate.
                described.push_back(described_zoom_blur(c, bytes, x + 0.5, y + 0.5));
            }
        }
        for (const ZoomLoop& loop : loops.all()) {
            SCOPED_TRACE(loop.name + " loop");
            ZoomLoops::take(loop);
            const pipeline::Canvas canvas = draw_zoom_case(c, bytes);
            const std::span<const std::uint8_t> drawn = canvas.pixels();
            double total = 0.0;
            double worst = 0.0;
            std::size_t worst_at = 0;
            for (std::size_t at = 0; at < drawn.size(); ++at) {
                // The exact value is not rounded first. Against 100.4, a drawn 100 is off by 0.4
                // and a drawn 101 by 0.6, both accepted, while 99 is off by 1.4 and fails.
                const double difference = std::abs(drawn[at] - described[at / 4][at % 4]);
                total += difference;
                if (difference > worst) {
                    worst = difference;
                    worst_at = at;
                }
            }
            // Either of the two bytes nearest to the exact value.
            const std::size_t pixel = worst_at / 4;
            // Reports the single worst channel with its pixel, since a faulty loop would otherwise
            // print thousands of lines.
            EXPECT_LT(worst, 1.0) << pixel % kZoomCanvasWidth << ", " << pixel / kZoomCanvasWidth << " channel "
                                  << worst_at % 4 << ": " << int{drawn[worst_at]} << " for "
                                  << described[pixel][worst_at % 4];
            // Rounding alone differs by a quarter on average.
            EXPECT_LT(total / static_cast<double>(drawn.size()), 0.3);
        }
    }
}

// Each vector loop against the pixel loop: Highway's give its bytes (their
// arithmetic is the same, never fused), the AVX2 loop's sums are within a
// 32nd of a step of its, so its bytes within one. Only loops this test has
// compared on some CPU are taken by default.
TEST(ZoomBlur, EveryVectorLoopGivesThePixelLoopsBytes) {
    const ZoomLoops loops;
    for (const ZoomCase& c : zoom_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t>& bytes = zoom_case_noise(c);
        // Drawn once for each case, as the bytes the loops below are held to. The choice made here
        // lasts until the next take, so it has to come directly before the draw.
        ZoomLoops::take(loops.all().front());
        const pipeline::Canvas pixels = draw_zoom_case(c, bytes);
        // The list includes the pixel loop itself, which is drawn again; that also shows that a
        // second draw gives the same bytes.
        for (const ZoomLoop& loop : loops.all()) {
            SCOPED_TRACE(loop.name + " loop");
            ZoomLoops::take(loop);
            const pipeline::Canvas canvas = draw_zoom_case(c, bytes);
            // Only Highway's loops owe identical bytes. The byte permutes get one step of room
            // here and are held to the AVX2 loop's exact bytes by a test of their own.
            const int allowed = loop.unit == pipeline::VectorUnit::Lanes ? 0 : 1;
            std::size_t off = 0;
            std::size_t first_off = 0;
            for (std::size_t at = 0; at < canvas.pixels().size(); ++at) {
                // Counts the bytes that are too far off and keeps the place of the first: the
                // increment is reached only when the difference is over the limit, and its old
                // value is 0 once.
                if (std::abs(canvas.pixels()[at] - pixels.pixels()[at]) > allowed && off++ == 0) {
                    first_off = at;
                }
            }
            EXPECT_EQ(off, 0u) << "first at " << first_off / 4 % kZoomCanvasWidth << ", "
                               << first_off / 4 / kZoomCanvasWidth << " channel " << first_off % 4 << ": "
                               << int{canvas.pixels()[first_off]} << " for " << int{pixels.pixels()[first_off]};
        }
    }
}

// The AVX2 loop draws rows two at a time, sharing the mixes of the frame
// rows both sample: each row must get the bytes it gets drawn alone.
TEST(ZoomBlur, RowsDrawnTogetherGiveTheBytesOfRowsDrawnAlone) {
    if (!pipeline::runs_vector_unit(pipeline::VectorUnit::Avx2)) {
        GTEST_SKIP() << "this CPU lacks AVX2: rows are drawn one by one";
    }
    // Taken by hand, without a ZoomLoops to restore it. The checks in this loop are expectations
    // and not assertions, so that the last line, which gives the unit back, is reached after a
    // failure too.
    const pipeline::VectorUnit before = pipeline::take_vector_unit(pipeline::VectorUnit::Avx2);
    pipeline::WorkerPool pool(0);
    for (const ZoomCase& c : zoom_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t>& bytes = zoom_case_noise(c);
        // Describes the noise without owning it: pixels points into the cached bytes, which stay
        // put for the rest of the run. It is marked not opaque because the noise has alphas of all
        // sizes.
        const pipeline::LayerImage image{.pixels = bytes.data(),
                                         .width = c.frame_width,
                                         .height = c.frame_height,
                                         .bytes_per_row = c.frame_width * 4,
                                         .bgra = c.format == VideoSampleFormat::BGRA,
                                         .opaque = false};
        const pipeline::Rect source = c.source.value_or(
            pipeline::Rect{0, 0, static_cast<float>(c.frame_width), static_cast<float>(c.frame_height)});
        // The steps build on one another: the filter gives the region it can touch on the canvas,
        // the columns are planned for that region, and the rows are drawn with that plan. The same
        // plan serves both drawings, so only the grouping of rows differs.
        const pipeline::ZoomBlurFilter filter = pipeline::zoom_blur(c.destination, c.centre, c.radius, c.factor);
        const pipeline::PixelRegion region = pipeline::zoom_blur_region(filter, kZoomCanvasWidth, kZoomCanvasHeight);
        pipeline::ColumnPlan plan;
        pipeline::zoom_blur_columns(filter, image, source, c.destination, region, pool, plan);
        const auto stride = static_cast<std::size_t>(region.width) * 4;
        // One buffer for each way, the size of the region and not of the canvas.
        std::vector<std::uint8_t> together(stride * static_cast<std::size_t>(region.height));
        std::vector<std::uint8_t> alone(together.size());
        // All rows in a single call, which lets the loop pair them up.
        pipeline::zoom_blur_rows(filter, image, source, c.destination, c.opacity, region, plan, 0, region.height,
                                 together.data(), stride);
        for (std::int32_t row = 0; row < region.height; ++row) {
            // One row a call, so there is no partner to share with. The buffer's start is passed
            // unchanged each time, because a row is placed by its own number.
            pipeline::zoom_blur_rows(filter, image, source, c.destination, c.opacity, region, plan, row, row + 1,
                                     alone.data(), stride);
        }
        // When nothing differs, mismatch stops at the end and the distance equals the size.
        // Otherwise the failure shows the offset of the first wrong byte, and dividing it by the
        // stride gives its row within the region.
        const auto first_difference = std::ranges::mismatch(together, alone).in1;
        EXPECT_EQ(first_difference - together.begin(), std::ssize(together));
    }
    pipeline::take_vector_unit(before);
}

// The byte permutes must not move a byte: within a step of the description
// is not enough, as frames would change with the CPU.
TEST(ZoomBlur, BytePermutesGiveTheAvx2LoopsBytes) {
    if (!pipeline::runs_vector_unit(pipeline::VectorUnit::Avx512)) {
        GTEST_SKIP() << "this CPU lacks AVX-512 VBMI: the byte permutes cannot run, and stay out of the default loops";
    }
    // Rows too steep for the permutes' window take the AVX2 loop.
    static const std::vector<ZoomCase> steep = {
        {"shrunk fivefold: beyond the byte permutes' window", 500, 350, VideoSampleFormat::RGBA, std::nullopt,
         {12, 12, 112, 82}, {62, 47}, 0.2F, 3, 1.0F}};
    // Pointers and not copies, so the frames already kept for the shared cases are found again.
    // The extra case above is static for the same reason: its pointer is used as a key too.
    std::vector<const ZoomCase*> cases;
    for (const ZoomCase& c : zoom_cases()) {
        cases.push_back(&c);
    }
    cases.push_back(&steep[0]);
    // This first call serves to learn the unit in use; the loop takes AVX2 again for each case,
    // because it ends each round on the byte permutes.
    const pipeline::VectorUnit before = pipeline::take_vector_unit(pipeline::VectorUnit::Avx2);
    for (const ZoomCase* each : cases) {
        const ZoomCase& c = *each;
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t>& bytes = zoom_case_noise(c);
        pipeline::take_vector_unit(pipeline::VectorUnit::Avx2);
        const pipeline::Canvas avx2 = draw_zoom_case(c, bytes);
        pipeline::take_vector_unit(pipeline::VectorUnit::Avx512);
        const pipeline::Canvas avx512 = draw_zoom_case(c, bytes);
        const auto first_difference = std::ranges::mismatch(avx2.pixels(), avx512.pixels()).in1;
        // The whole canvas must match, with no step of room: equal ranges put the first difference
        // at the end, so the distance equals the number of bytes.
        EXPECT_EQ(first_difference - avx2.pixels().begin(), std::ssize(avx2.pixels()));
    }
    pipeline::take_vector_unit(before);
}

TEST(ZoomBlur, CutsRoundedCornersAndReachesTowardsTheCentre) {
    const auto frame = solid_frame(100, 100, {0, 0, 255, 255});
    pipeline::Canvas canvas = make_canvas(600, 200, {0, 0, 0, 0});
    const pipeline::Rect rect{0, 0, 100, 100};
    // Factor 1: the last of the 32 samples lies 31/32 of the way to the
    // centre. From x = 430 (380 pixels right of it) samples 28 to 31 land
    // in the layer, so 4 of 32 count.
    canvas.draw_round_rect(rect, 20,
                           paint_of(frame, {.destination_rect = rect,
                                            .zoom_blur = pipeline::ZoomBlur{.center = {50.5F, 50.5F}, .factor = 1.0F},
                                            .border_radius = 20}));
    EXPECT_EQ(at(canvas, 430, 50), (Pixel{0, 0, 32, 32}));
    // This pixel's centre is (50.5, 50.5), the centre of the zoom itself. Its 32 samples coincide
    // and the colour stays full.
    EXPECT_EQ(at(canvas, 50, 50), (Pixel{0, 0, 255, 255}));

    // At factor 0.5 the last sample keeps 1 - 0.5 x 31 / 32 = 0.515625 of the distance. The layer
    // ends 49.5 pixels right of the centre, so its blur reaches 49.5 / 0.515625 = 96 pixels, to
    // about x = 146. Pixel 196 is well beyond that and must be untouched.
    pipeline::Canvas sharp = make_canvas(200, 200, {0, 0, 0, 0});
    sharp.draw_round_rect(rect, 20,
                          paint_of(frame, {.destination_rect = rect,
                                           .zoom_blur = pipeline::ZoomBlur{.center = {50.5F, 50.5F}, .factor = 0.5F},
                                           .border_radius = 20}));
    // Half the factor reaches no further than 1 / (1 - 0.5 x 31/32) of the way.
    EXPECT_EQ(at(sharp, 196, 50), (Pixel{0, 0, 0, 0}));
    // Factor 0 removes the spreading, which leaves the cut of the corners to be seen by itself.
    pipeline::Canvas corners = make_canvas(200, 200, {0, 0, 0, 0});
    corners.draw_round_rect(rect, 20,
                            paint_of(frame, {.destination_rect = rect,
                                             .zoom_blur = pipeline::ZoomBlur{.center = {50, 50}, .factor = 0.0F},
                                             .border_radius = 20}));
    // The corner pixels and one further in: the centre of (3, 3) is 16.5 from the arc's centre
    // (20, 20) on both axes, 23.3 in all, more than the radius of 20. Below, (20, 20) is past the
    // corner square and (0, 50) lies on a straight edge, so both keep the full colour.
    for (const auto& [x, y] : {std::pair{0U, 0U}, {99U, 0U}, {0U, 99U}, {99U, 99U}, {3U, 3U}}) {
        SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
        EXPECT_EQ(at(corners, x, y), (Pixel{0, 0, 0, 0}));
    }
    EXPECT_EQ(at(corners, 20, 20), (Pixel{0, 0, 255, 255}));
    EXPECT_EQ(at(corners, 0, 50), (Pixel{0, 0, 255, 255}));
}

// Layers drawn together leave out what an opaque zoom-blurred layer above
// covers, of the zoom-blurred ones below and of their shadows: the canvas
// must come out as when each is drawn on its own, with the exact blur and
// with the preview's halved one (whose doubling reads around each pixel).
TEST(ZoomBlur, LeavingOutWhatALayerAboveCoversChangesNoPixel) {
    // A smaller shadow than the layout's keeps the canvas small.
    const pipeline::DropShadow shadow{.dx = 0, .dy = 8, .sigma = 8, .color = 0x64000000};
    const auto below = pattern_frame(120, 90);
    const auto above = pattern_frame(64, 64);
    // Builds a blurred layer as a pair of its rectangle and its paint. The radius of 9 set here
    // has to match the one given to the draws below.
    const auto zoomed = [&](const std::shared_ptr<const quorel_sample::VideoSample>& frame, pipeline::Rect rect,
                            pipeline::Point centre, float opacity, bool shadowed) {
        return std::pair{rect, paint_of(frame, {.destination_rect = rect,
                                                .drop_shadow = shadowed ? std::optional{shadow} : std::nullopt,
                                                .zoom_blur = pipeline::ZoomBlur{.center = centre, .factor = 0.2F},
                                                .opacity = opacity,
                                                .border_radius = 9})};
    };
    struct Case {
        std::string name;
        float opacity = 1.0F;  // of the layer above
        bool shadowed = true;
        pipeline::Rect rect;   // of the layer above
        bool between = false;  // a plain layer between the two
    };
    // Between them the cases decide what may be left out: an upper layer crossing the lower one's
    // edge, one inside it, one without shadows, one at 0.7 opacity that lets the lower layer
    // through, and a plain layer in between that the covering layer also lies over.
    const std::vector<Case> cases = {
        {"over the layer's edge", 1.0F, true, {90, 20, 195, 130}},
        {"within the layer", 1.0F, true, {30, 25, 150, 140}},
        {"without shadows", 1.0F, false, {90, 20, 195, 130}},
        {"translucent above", 0.7F, true, {30, 25, 150, 140}},
        {"a plain layer between", 1.0F, true, {90, 20, 195, 130}, true},
    };
    // Each case runs twice: run / 2 picks the case and an odd run uses the preview. Run 5, for
    // example, is the third case, without shadows, in preview.
    for (std::size_t run = 0; run < cases.size() * 2; ++run) {
        const Case& c = cases[run / 2];
        const bool preview = run % 2 != 0;
        SCOPED_TRACE(c.name + (preview ? ", preview" : ""));
        auto lower = zoomed(below, {5, 5, 165, 125}, {30, 30}, 1.0F, c.shadowed);
        // The upper layer zooms towards its own top right corner, so it is drawn out unevenly and
        // the area it covers fully is not centred in it.
        auto upper = zoomed(above, c.rect, {c.rect.right, c.rect.top}, c.opacity, c.shadowed);
        auto plain = std::pair{pipeline::Rect{75, 75, 140, 115},
                               paint_of(above, {.destination_rect = pipeline::Rect{75, 75, 140, 115},
                                                .drop_shadow = shadow,
                                                .border_radius = 9})};
        // Holds pointers to the paints made just above, which have to outlive both ways of
        // drawing. The order is bottom to top.
        std::vector<std::pair<pipeline::Rect, const pipeline::LayerPaint*>> layers{{lower.first, &lower.second}};
        if (c.between) {
            layers.emplace_back(plain.first, &plain.second);
        }
        layers.emplace_back(upper.first, &upper.second);
        pipeline::Canvas together = make_canvas(200, 150, {117, 58, 136, 255});
        pipeline::Canvas apart = make_canvas(200, 150, {117, 58, 136, 255});
        // Set before the first layer is drawn, and on both canvases alike: the comparison is
        // between drawing together and apart, not between preview and exact blur.
        together.set_preview(preview);
        apart.set_preview(preview);
        std::vector<pipeline::RoundRectDraw> draws;
        for (const auto& [rect, paint] : layers) {
            draws.push_back({.rect = rect, .radius = 9, .paint = paint});
            // Drawn on its own, a layer can't know what will come above it, so nothing is left out
            // on this canvas.
            apart.draw_round_rect(rect, 9, *paint);
        }
        // Only this call sees all layers at once and can tell what an upper one will hide.
        together.draw_round_rects(draws);
        ASSERT_TRUE(std::equal(together.pixels().begin(), together.pixels().end(), apart.pixels().begin()));
    }
}

// The blur may leave out what depends only on values its caller never
// reads: every other value is the whole blur's.
TEST(ShadowBlur, LeavesOutOnlyWhatIsNotRead) {
    pipeline::AlphaPlane plane(300, 220);
    std::mt19937 random(7);
    for (std::int32_t y = 0; y < plane.height; ++y) {
        for (std::int32_t x = 0; x < plane.width; ++x) {
            // Opaque within a box, noise around it.
            const bool inside = x >= 40 && x < 260 && y >= 30 && y < 190;
            // A flat block in noise: inside it the blur of a wide area is constant, while any
            // value left out or mixed wrongly near the noise shows up as a difference.
            plane.row(y)[x] = inside ? 255 : static_cast<std::uint8_t>(random() % 256);
        }
    }
    pipeline::WorkerPool pool(3);
    for (const float sigma : {20.0F, 4.0F}) {
        // The reference, blurred with no box given, so each value is worked out.
        const pipeline::AlphaPlane whole = pipeline::blur_alpha(plane, sigma, pool);
        const std::int32_t margin = pipeline::blur_margin(sigma);
        // The boxes name the part whose result will not be read. The first is the opaque block
        // moved by one margin, the second starts outside the plane and the third runs past its far
        // sides. Taking a margin off each side of the fourth leaves a single pixel; the last is
        // one column too narrow to leave any.
        for (const pipeline::PlaneBox box :
             {pipeline::PlaneBox{40 + margin, 30 + margin, 220, 160}, pipeline::PlaneBox{-10, -10, 200, 150},
              pipeline::PlaneBox{100, 80, 300, 400}, pipeline::PlaneBox{150, 100, 2 * margin + 1, 2 * margin + 1},
              pipeline::PlaneBox{150, 100, 2 * margin, 300}}) {
            SCOPED_TRACE(std::to_string(sigma) + ": " + std::to_string(box.x) + ", " + std::to_string(box.y) + ", " +
                         std::to_string(box.width) + " x " + std::to_string(box.height));
            const pipeline::AlphaPlane part = pipeline::blur_alpha(plane, sigma, pool, box);
            ASSERT_EQ(part.width, whole.width);
            ASSERT_EQ(part.height, whole.height);
            std::int32_t differing = 0;
            for (std::int32_t y = 0; y < whole.height; ++y) {
                for (std::int32_t x = 0; x < whole.width; ++x) {
                    // Inside the box the result may be anything and is not compared. The box's
                    // right and bottom ends are not part of it.
                    const bool unread = x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
                    // Exact equality: outside the box the shortcut may not even change the
                    // rounding.
                    if (!unread && part.row(y)[x] != whole.row(y)[x]) {
                        ++differing;
                    }
                }
            }
            EXPECT_EQ(differing, 0);
        }
    }
}

// A thread that holds a CallerOnly runs the bands it asks for itself, a
// nested scope that asks for less included, while spread work still runs
// every index.
TEST(WorkerPool, ACallerOnlyThreadRunsItsBandsItself) {
    pipeline::WorkerPool pool(3);
    // Runs 64 bands and returns the thread that ran each, in the order they finished. The bands
    // hold references to the two locals, so this depends on run and run_spread coming back only
    // after the last band has ended.
    const auto threads_of = [&](bool spread) {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
        const std::function<void(std::size_t)> band = [&](std::size_t) {
            // Bands may run on several threads at once, and push_back on a shared vector has to be
            // guarded.
            const std::lock_guard lock(mutex);
            threads.push_back(std::this_thread::get_id());
        };
        spread ? pool.run_spread(64, band) : pool.run(64, band);
        return threads;
    };
    // Comparing with this list checks two things at once: that there were 64 bands, and that this
    // thread ran them all.
    const std::vector<std::thread::id> here(64, std::this_thread::get_id());
    {
        const pipeline::WorkerPool::CallerOnly own(true);
        EXPECT_EQ(threads_of(false), here);
        {
            // An inner scope that asks for less must not lift the outer one. Its end must not do
            // so either, but that part is not looked at here.
            const pipeline::WorkerPool::CallerOnly inner(false);
            EXPECT_EQ(threads_of(false), here);
        }
        // Just the number is checked: which threads take spread work depends on scheduling.
        EXPECT_EQ(threads_of(true).size(), 64u);
    }
    // Made after the outer scope has ended, so bands may be shared out again. Again no more than
    // the count is certain.
    const pipeline::WorkerPool::CallerOnly off(false);
    EXPECT_EQ(threads_of(false).size(), 64u);
}

TEST(Canvas, PaintsBackgrounds) {
    namespace tl = quorel_render::timeline;
    using namespace quorel_time::literals;
    // An odd colour that no background below uses, so a pixel left unpainted stands out.
    pipeline::Canvas canvas = make_canvas(64, 36, {1, 2, 3, 255});
    tl::Timeline timeline;
    // Two segments that touch at one second: a solid colour, then a gradient from red to blue.
    timeline.backgrounds = std::make_shared<const tl::BackgroundSegments>(tl::BackgroundSegments{
        std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{0_s, 1_s, tl::Solid{{117, 58, 136}}}),
        std::make_shared<const tl::BackgroundSegment>(
            tl::BackgroundSegment{1_s, 2_s, tl::Gradient{{255, 0, 0}, {0, 0, 255}}})});
    pipeline::draw_background(canvas, 0.5_s, timeline);
    // A solid background has to reach each pixel, so all are checked and not a few probes.
    for (std::size_t i = 0; i < canvas.pixels().size(); i += 4) {
        ASSERT_EQ((Pixel{canvas.pixels()[i], canvas.pixels()[i + 1], canvas.pixels()[i + 2], canvas.pixels()[i + 3]}),
                  (Pixel{117, 58, 136, 255}));
    }
    // Exactly on the boundary the later segment counts: a segment includes its start and not its
    // end. The same rule leaves nothing at 2 seconds, the end of the last one.
    pipeline::draw_background(canvas, 1_s, timeline);
    // The gradient runs from the top left corner to the bottom right. Pixel centres lie half a
    // pixel inside the corners, so the end colours are nearly but not exactly reached; the pixel
    // in the middle has about half of each.
    EXPECT_NEAR(at(canvas, 0, 0)[0], 255, 4);
    EXPECT_NEAR(at(canvas, 63, 35)[2], 255, 4);
    const Pixel middle = at(canvas, 32, 18);
    EXPECT_NEAR(middle[0], 128, 6);
    EXPECT_NEAR(middle[2], 128, 6);
    EXPECT_EQ(middle[3], 255);
    // No segment at 2: opaque black.
    pipeline::draw_background(canvas, 2_s, timeline);
    EXPECT_EQ(at(canvas, 10, 10), (Pixel{0, 0, 0, 255}));
}

TEST(Surface, SizesAndRefusals) {
    struct Case {
        float scale;
        pipeline::SurfaceSize size;
    };
    // The size is divided by the scale: 1920 / 1.5 = 1280 and 1080 / 1.5 = 720. A scale of 0 would
    // give infinity, which is held at the largest 32-bit integer.
    for (const Case& c : {Case{1.0F, {1920, 1080}}, Case{1.5F, {1280, 720}}, Case{2.0F, {960, 540}},
                          Case{3.0F, {640, 360}}, Case{0.0F, {2147483647, 2147483647}}}) {
        SCOPED_TRACE(c.scale);
        EXPECT_EQ(pipeline::surface_size(1920, 1080, c.scale), c.size);
    }
    // Not-a-number gives 0 x 0 instead of an arbitrary integer, and so a size that the surface
    // then refuses.
    EXPECT_EQ(pipeline::surface_size(1920, 1080, std::nanf("")), (pipeline::SurfaceSize{0, 0}));
    // An empty side, a negative side and a size whose byte count is far beyond memory. The message
    // repeats the numbers as given, the minus sign included.
    for (const auto& [width, height] : {std::pair{0, 10}, {10, -1}, {2147483647, 2147483647}}) {
        const auto surface = pipeline::create_surface_manager(width, height);
        ASSERT_FALSE(surface.has_value());
        EXPECT_EQ(surface.error(), "Unable to create raster surface with dimensions " + std::to_string(width) + "x" +
                                       std::to_string(height));
    }
    // A plain 64 x 64 is asked for, so the refusal concerns the device and not the dimensions.
    EXPECT_EQ(pipeline::GpuSurfaceManager::create(64, 64).error(), "Failed to get hardware adapter and device");
}

TEST(Surface, ReadsFramesBackAsBgraIntoPoolsOrOwnedMemory) {
    auto surface = pipeline::create_surface_manager(1280, 720);
    ASSERT_TRUE(surface.has_value()) << surface.error();
    pipeline::Canvas& canvas = (*surface)->canvas();
    canvas.fill({0, 0, 0, 255});
    const auto red = solid_frame(16, 16, {255, 0, 0, 255});
    // Covers the left 640 columns and leaves the rest black, so one frame shows the channel order
    // and the position of the pixels at once.
    canvas.draw_round_rect({0, 0, 640, 720}, 0, paint_of(red, {.destination_rect = pipeline::Rect{0, 0, 640, 720}}));

    // Shared by the read-back into owned memory and the one into a pool: apart from the storage,
    // both frames must be the same.
    const auto check = [](const quorel_sample::VideoSample& sample, quorel_render::FrameBufferStorage storage) {
        // An unchecked downcast, valid because the samples passed in come from this surface's
        // read_frame.
        const auto& frame = static_cast<const pipeline::SurfaceFrame&>(sample);
        EXPECT_EQ(frame.width(), 1280U);
        EXPECT_EQ(frame.height(), 720U);
        EXPECT_EQ(frame.bytes_per_row(), 5120U);
        EXPECT_EQ(frame.buffer().storage(), storage);
        EXPECT_EQ(frame.time(), (quorel_time::Time{0, 1000000000}));
        const auto view = frame.data()->view();
        EXPECT_EQ(view->format(), VideoSampleFormat::BGRA);
        const auto planes = view->planes();
        ASSERT_EQ(planes.size(), 1U);
        EXPECT_EQ(planes[0].data.size(), 1280U * 720 * 4);
        EXPECT_EQ(planes[0].bytes_per_row, 5120U);
        // Row 300 on both sides of the edge at column 640. Red comes back as {0, 0, 255, 255},
        // since BGRA puts blue first.
        const std::uint8_t* left = planes[0].data.data() + 300 * 5120 + 100 * 4;
        const std::uint8_t* right = planes[0].data.data() + 300 * 5120 + 1000 * 4;
        EXPECT_EQ((Pixel{left[0], left[1], left[2], left[3]}), (Pixel{0, 0, 255, 255}));
        EXPECT_EQ((Pixel{right[0], right[1], right[2], right[3]}), (Pixel{0, 0, 0, 255}));
    };
    auto owned = (*surface)->read_frame(std::nullopt);
    ASSERT_TRUE(owned.has_value()) << owned.error();
    check(**owned, quorel_render::FrameBufferStorage::Owned);
    // Memory the frame owns itself has no reference that another process could open, so there is
    // nothing to share.
    EXPECT_FALSE((*owned)->data()->shared().has_value());

    // A pool whose scope cannot name buffers fails the read-back alone.
    const quorel_sample::VideoSample* first = owned->get();
    // The surface stays usable after this failure: the read-back into a good pool below runs on
    // the same one.
    auto refused = (*surface)->read_frame(quorel_shared_pool::ProducerPool({.name = "bad_scope"}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());

    // The process id keeps test runs going on at the same time from using each other's buffers.
    const std::string scope = "renderframes" + std::to_string(getpid());
    const quorel_shared_pool::ProducerPool pool({.drop_delay_ms = 0, .name = scope, .delayed_drop = false});
    auto pooled = (*surface)->read_frame(pool);
    ASSERT_TRUE(pooled.has_value()) << pooled.error();
    check(**pooled, quorel_render::FrameBufferStorage::Pooled);
    const auto shared = (*pooled)->data()->shared();
    ASSERT_TRUE(shared.has_value());
    // The pool puts a prefix and a dot before the name, so only the end can be compared.
    EXPECT_TRUE(shared->shared_ref.scope.ends_with("." + scope)) << shared->shared_ref.scope;
    EXPECT_EQ(shared->shared_ref.size, 1280U * 720 * 4);
    // The first frame is still held at this point, so its storage can't have been given to the new
    // frame; different pointers really mean different frames.
    EXPECT_NE(first, pooled->get());
}


// The encoder's read-back against BT.601 at limited range computed here from
// the BGRA read-back of the same picture: each luma sample of its pixel,
// each U, V pair the mean of its 2x2 block. 70 columns leave pixels beyond
// the last whole vector of every vector unit.
TEST(Surface, ReadsFramesBackAsNv12ForTheEncoder) {
    // Both sides are even, as the chroma blocks need. 70 leaves 6 pixels over after vectors of 16,
    // 32 or 64 pixels, so the code for the remainder runs as well.
    constexpr std::uint32_t kWidth = 70;
    constexpr std::uint32_t kHeight = 36;
    std::vector<std::uint8_t> bytes;
    std::uint32_t seed = 12345;
    for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
        // A linear congruential step in unsigned arithmetic, which wraps at 2^32 by definition.
        // The bytes come from the upper 24 bits, because the low bits of such a generator repeat
        // after short periods.
        seed = seed * 1664525U + 1013904223U;
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
                                   static_cast<std::uint8_t>(seed >> 8), 255});
    }
    const auto noise = std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, kWidth, kHeight,
                                                     std::vector<OwnedPlane>{{bytes, kWidth * 4}});
    auto surface = pipeline::CpuSurfaceManager::create(kWidth, kHeight);
    ASSERT_TRUE(surface.has_value()) << surface.error();
    pipeline::Canvas& canvas = (*surface)->canvas();
    canvas.fill({0, 0, 0, 255});
    canvas.draw_round_rect({0, 0, kWidth, kHeight}, 0,
                           paint_of(noise, {.destination_rect = pipeline::Rect{0, 0, kWidth, kHeight}}));
    auto bgra = (*surface)->read_frame(std::nullopt);
    ASSERT_TRUE(bgra.has_value()) << bgra.error();
    // Kept in a variable, like the frame above, because picture points into it for the rest of the
    // test.
    const auto bgra_view = (*bgra)->data()->view();
    const std::uint8_t* picture = bgra_view->planes().at(0).data.data();
    const auto channel = [&](std::uint32_t x, std::uint32_t y, int c) {  // c: 0 R, 1 G, 2 B
        // BGRA stores red last of the three: channel 0 is byte 2, channel 1 byte 1 and channel 2
        // byte 0.
        return static_cast<int>(picture[(y * kWidth + x) * 4 + 2 - c]);
    };

    const std::string scope = "rendernv12" + std::to_string(getpid());
    const quorel_shared_pool::ProducerPool pool({.drop_delay_ms = 0, .name = scope, .delayed_drop = false});
    for (const bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pool" : "owned");
        // Read from the same surface both times, so the second pass also shows that reading does
        // not disturb the picture.
        auto nv12 = (*surface)->read_nv12_frame(pooled ? std::optional(pool) : std::nullopt);
        ASSERT_TRUE(nv12.has_value()) << nv12.error();
        EXPECT_EQ((*nv12)->width(), kWidth);
        EXPECT_EQ((*nv12)->height(), kHeight);
        const auto view = (*nv12)->data()->view();
        ASSERT_EQ(view->format(), VideoSampleFormat::NV12);
        const auto planes = view->planes();
        ASSERT_EQ(planes.size(), 2U);
        ASSERT_EQ(planes[0].data.size(), kWidth * kHeight);
        // Luma takes 70 x 36 = 2,520 bytes. Chroma has half as many rows, each as long as a luma
        // row because U and V alternate in it, which makes 1,260 bytes.
        ASSERT_EQ(planes[1].data.size(), kWidth * kHeight / 2);
        EXPECT_EQ(planes[0].bytes_per_row, kWidth);
        EXPECT_EQ(planes[1].bytes_per_row, kWidth);
        int wrong = 0;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                // White gives (66 + 129 + 25) x 255 + 128 = 56,228, and shifted by 8 that is 219,
                // plus 16 makes 235, the top of the limited range. Black gives 16.
                const int luma = ((66 * channel(x, y, 0) + 129 * channel(x, y, 1) + 25 * channel(x, y, 2) + 128) >> 8) + 16;
                // Wrong values are counted and reported once at the end, instead of one message
                // for each pixel.
                wrong += planes[0].data[y * kWidth + x] != luma ? 1 : 0;
            }
        }
        for (std::uint32_t y = 0; y < kHeight; y += 2) {
            for (std::uint32_t x = 0; x < kWidth; x += 2) {
                std::array<int, 3> sum{};
                for (int c = 0; c < 3; ++c) {
                    // The sum of the four pixels is kept undivided, so the mean and the conversion
                    // are rounded together, once. Both sides being even, x + 1 and y + 1 stay
                    // inside the picture.
                    sum[c] = channel(x, y, c) + channel(x + 1, y, c) + channel(x, y + 1, c) + channel(x + 1, y + 1, c);
                }
                // The shift is 10 where luma has 8, the extra 2 dividing by the four pixels, and
                // 512 is half of 1,024 for rounding. The three weights add up to zero, so grey
                // gives 128. For plain red, V is (112 x 1,020 + 512) >> 10 = 112, plus 128 makes
                // 240.
                const int u = ((-38 * sum[0] - 74 * sum[1] + 112 * sum[2] + 512) >> 10) + 128;
                const int v = ((112 * sum[0] - 94 * sum[1] - 18 * sum[2] + 512) >> 10) + 128;
                // x is even and U and V alternate, so the pair of block (x / 2, y / 2) starts at
                // byte x of its row: for x = 2, y = 4 that is 2 x 70 + 2 = 142.
                const std::uint8_t* pair = planes[1].data.data() + (y / 2) * kWidth + x;
                wrong += pair[0] != u || pair[1] != v ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0);
        const auto shared = (*nv12)->data()->shared();
        // Only a frame in a pool can be handed on by reference; the owned one must offer none.
        ASSERT_EQ(shared.has_value(), pooled);
        if (pooled) {
            EXPECT_TRUE(shared->shared_ref.scope.ends_with("." + scope)) << shared->shared_ref.scope;
            EXPECT_EQ(shared->format, VideoSampleFormat::NV12);
            // Both planes lie in one buffer: luma from 0 with 2,520 bytes, chroma straight after
            // it with 1,260, both with rows of 70 bytes.
            EXPECT_EQ(shared->planes,
                      (std::vector<quorel_sample::VideoSamplePacketSharedDataPlane>{
                          {0, kWidth * kHeight, kWidth}, {kWidth * kHeight, kWidth * kHeight / 2, kWidth}}));
        }
    }
}

// Opaque noise, a different picture for every seed.
std::shared_ptr<const quorel_sample::VideoSample> noise_frame(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t seed) {
    // The seed is the generator's running state, passed by value, so a given seed and size give
    // the same picture again. Alpha is fixed at 255, since only opaque frames can be kept in place
    // of a copy.
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        seed = seed * 1664525U + 1013904223U;
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
                                   static_cast<std::uint8_t>(seed >> 8), 255});
    }
    return std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, width, height,
                                         std::vector<OwnedPlane>{{bytes, width * 4}});
}

// A layer whose opaque frame covers the canvas at its own size is kept where
// it lies when its paint carries the sample (the layout renderer's do), not
// copied: a box drawn over it on odd pixels, with its shadow, and both
// read-backs come out as when the frame is drawn. The first frame is larger
// than the canvas and shown offset; the second picture is drawn on the same
// canvases after a fill, with the same reduced box (below half size) again.
TEST(Canvas, KeepsACoveringFrameWhereItLiesWithTheSamePixels) {
    constexpr std::uint32_t kWidth = 96;
    constexpr std::uint32_t kHeight = 64;
    const auto camera = noise_frame(150, 120, 3);
    // Draws one whole picture. The fill at its start ends the previous picture, so the same canvas
    // can be used again without carrying a kept frame over.
    const auto draw = [&](pipeline::Canvas& canvas, bool keep,
                          const std::shared_ptr<const quorel_sample::VideoSample>& screen, pipeline::Rect source) {
        canvas.fill({10, 20, 30, 255});
        const pipeline::DropShadow shadow{.dx = 0, .dy = 5, .sigma = 4, .color = 0x64000000};
        auto covering = paint_of(screen, {.source_rect = source,
                                          .destination_rect = pipeline::Rect{0, 0, kWidth, kHeight},
                                          .drop_shadow = shadow});
        // 120 x 110 source pixels into 33 x 27, less than a third of their size, at odd
        // coordinates: its edges cut through 2 x 2 chroma blocks of the frame below.
        auto box = paint_of(camera, {.source_rect = pipeline::Rect{10, 5, 130, 115},
                                     .destination_rect = pipeline::Rect{57, 31, 90, 58},
                                     .drop_shadow = shadow,
                                     .border_radius = 6});
        // Giving the paint its sample is the single difference between the two canvases. Without
        // it the canvas has pixels to read but no sample to hold on to, and has to draw.
        if (keep) {
            covering.frame = screen;
            box.frame = camera;
        }
        canvas.draw_round_rect({0, 0, kWidth, kHeight}, 0, covering);
        canvas.draw_round_rect({57, 31, 90, 58}, 6, box);
    };
    // Both surfaces serve both pictures, so anything wrongly remembered from the first would show
    // in the second.
    auto kept = pipeline::CpuSurfaceManager::create(kWidth, kHeight);
    auto drawn = pipeline::CpuSurfaceManager::create(kWidth, kHeight);
    ASSERT_TRUE(kept.has_value() && drawn.has_value());
    // Joins the planes row padding and all. It takes the read-back for granted, so the frames are
    // asserted before it is called.
    const auto bytes = [](const quorel_render::video::pipeline::FrameResult& frame) {
        std::vector<std::uint8_t> all;
        for (const auto& plane : (*frame)->data()->view()->planes()) {
            all.insert(all.end(), plane.data.begin(), plane.data.end());
        }
        return all;
    };
    struct Case {
        std::string_view name;
        std::shared_ptr<const quorel_sample::VideoSample> screen;
        pipeline::Rect source;
    };
    // The first frame is 106 x 70 and shown from (7, 3), so its rows are longer than the canvas's
    // and the kept frame must be read with its own stride. The second fits exactly.
    for (const Case& c : {Case{"offset", noise_frame(kWidth + 10, kHeight + 6, 1), {7, 3, 7 + kWidth, 3 + kHeight}},
                          Case{"whole", noise_frame(kWidth, kHeight, 2), {0, 0, kWidth, kHeight}}}) {
        SCOPED_TRACE(c.name);
        draw((*kept)->canvas(), true, c.screen, c.source);
        draw((*drawn)->canvas(), false, c.screen, c.source);
        // YUV first: from the kept frame where nothing was drawn over it.
        const auto kept_nv12 = (*kept)->read_nv12_frame(std::nullopt);
        const auto drawn_nv12 = (*drawn)->read_nv12_frame(std::nullopt);
        ASSERT_TRUE(kept_nv12.has_value() && drawn_nv12.has_value());
        // Compared inside EXPECT_TRUE, so that a failure doesn't print both pictures byte by byte.
        EXPECT_TRUE(bytes(kept_nv12) == bytes(drawn_nv12));
        const auto kept_bgra = (*kept)->read_frame(std::nullopt);
        const auto drawn_bgra = (*drawn)->read_frame(std::nullopt);
        ASSERT_TRUE(kept_bgra.has_value() && drawn_bgra.has_value());
        EXPECT_TRUE(bytes(kept_bgra) == bytes(drawn_bgra));
    }
}

// Opaque frames drawn at their own size on whole pixels are kept where they
// lie, not copied, when their paints carry the samples: a box over the
// first, a scaled layer over both, a frame reaching past the canvas, a box
// over a frame that covers the canvas (kept as a whole). Every
// read-back gives the bytes of the same layers drawn from paints without
// the samples, the BGRA one from the frames where they lie and the NV12 one
// (which takes the canvas's own pixels) after it, and the BGRA one again.
TEST(Canvas, KeepsPartsOfFramesAtTheirOwnSizeWhereTheyLieWithTheSamePixels) {
    constexpr std::uint32_t kWidth = 120;
    constexpr std::uint32_t kHeight = 80;
    const pipeline::DropShadow shadow{.dx = 0, .dy = 4, .sigma = 3, .color = 0x64000000};
    struct Layer {
        std::shared_ptr<const quorel_sample::VideoSample> frame;
        pipeline::Rect source;
        pipeline::Rect box;
        float radius;
    };
    // Each layer plays one part: source and box are equally large in all but one. The camera takes
    // 60 x 50 pixels out of a larger frame, scaled reduces 40 to 30 and so has to be drawn, past
    // starts at (-12, -9) and is cut by the canvas, and covering fills all of it.
    const Layer screen{noise_frame(100, 60, 4), {0, 0, 100, 60}, {6, 5, 106, 65}, 4};
    const Layer camera{noise_frame(70, 56, 5), {7, 3, 67, 53}, {51, 27, 111, 77}, 6};
    const Layer scaled{noise_frame(40, 40, 6), {0, 0, 40, 40}, {20, 40, 50, 70}, 0};
    const Layer past{noise_frame(100, 60, 7), {0, 0, 100, 60}, {-12, -9, 88, 51}, 5};
    const Layer covering{noise_frame(kWidth, kHeight, 8), {0, 0, kWidth, kHeight}, {0, 0, kWidth, kHeight}, 0};
    struct Case {
        std::string_view name;
        std::vector<Layer> layers;
    };
    const Case cases[] = {{"a box over a frame", {screen, camera}},
                          {"a scaled layer over both", {screen, camera, scaled}},
                          {"past the canvas, a box over it", {past, camera}},
                          {"a box over a frame kept covering the canvas", {covering, camera}}};
    const auto draw = [&](pipeline::Canvas& canvas, const Case& c, bool keep) {
        canvas.fill({10, 20, 30, 255});
        for (const Layer& layer : c.layers) {
            auto paint = paint_of(layer.frame, {.source_rect = layer.source,
                                                .destination_rect = layer.box,
                                                .drop_shadow = shadow,
                                                .border_radius = layer.radius});
            // Only this decides whether a layer can stay where it lies. The options are the same
            // either way.
            if (keep) {
                paint.frame = layer.frame;
            }
            canvas.draw_round_rect(layer.box, layer.radius, paint);
        }
    };
    const auto bytes = [](const quorel_render::video::pipeline::FrameResult& frame) {
        // The lambda returns a value, so it can't assert. A failed read-back is reported here and
        // gives an empty vector instead of a dereference.
        EXPECT_TRUE(frame.has_value());
        std::vector<std::uint8_t> all;
        if (frame) {
            for (const auto& plane : (*frame)->data()->view()->planes()) {
                all.insert(all.end(), plane.data.begin(), plane.data.end());
            }
        }
        return all;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New surfaces for each case, so that a kept part of one picture cannot help or harm the
        // next.
        auto kept = pipeline::CpuSurfaceManager::create(kWidth, kHeight);
        auto drawn = pipeline::CpuSurfaceManager::create(kWidth, kHeight);
        ASSERT_TRUE(kept.has_value() && drawn.has_value());
        draw((*kept)->canvas(), c, true);
        draw((*drawn)->canvas(), c, false);
        // The drawn picture is read once as the reference for both BGRA read-backs of the kept
        // one, before and after its NV12 read-back.
        const auto drawn_bgra = bytes((*drawn)->read_frame(std::nullopt));
        EXPECT_TRUE(bytes((*kept)->read_frame(std::nullopt)) == drawn_bgra);
        EXPECT_TRUE(bytes((*kept)->read_nv12_frame(std::nullopt)) == bytes((*drawn)->read_nv12_frame(std::nullopt)));
        EXPECT_TRUE(bytes((*kept)->read_frame(std::nullopt)) == drawn_bgra);
    }
}

// An NV12 frame of in-gamut noise (chroma near grey) and the same frame as
// RGBA, converted as the canvas converts it.
struct Nv12Noise {
    // The two layers of a picture, both NV12 or both RGBA.
    struct Frames {
        // Keeping the pair together stops a caller from mixing an NV12 screen with an RGBA camera.
        std::shared_ptr<const quorel_sample::VideoSample> screen;
        std::shared_ptr<const quorel_sample::VideoSample> camera;
    };
    std::shared_ptr<const quorel_sample::VideoSample> nv12;
    std::shared_ptr<const quorel_sample::VideoSample> rgba;
    // The two planes as they were generated, for the tests that ask whether the encoder gets the
    // frame's own bytes.
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;
};

// Width and height must be even: there is one U, V pair for each 2 x 2 block, width x height / 2
// bytes in all.
Nv12Noise nv12_noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> luma(40, 200);
    std::uniform_int_distribution<int> chroma(108, 148);
    Nv12Noise noise;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        noise.luma.push_back(static_cast<std::uint8_t>(luma(random)));
    }
    for (std::uint32_t i = 0; i < width * height / 2; ++i) {
        noise.chroma.push_back(static_cast<std::uint8_t>(chroma(random)));
    }
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Two luma rows share a chroma row, and y / 2 is cut to a whole number before it is
        // multiplied: with width 96, rows 4 and 5 both read chroma from byte 192. Using the
        // pipeline's own conversion makes the RGBA twin exactly what the canvas would compute.
        pipeline::nv12_to_rgba(noise.luma.data() + y * width, noise.chroma.data() + y / 2 * width,
                               bytes.data() + std::size_t{y} * width * 4, width);
    }
    noise.nv12 = std::make_shared<PlaneSample>(VideoSampleFormat::NV12, width, height,
                                               std::vector<OwnedPlane>{{noise.luma, width}, {noise.chroma, width}});
    noise.rgba = std::make_shared<PlaneSample>(VideoSampleFormat::RGBA, width, height,
                                               std::vector<OwnedPlane>{{bytes, width * 4}});
    return noise;
}

// The export's full-frame screen decoded as NV12: where it covers the canvas
// at its own size its planes go to the encoder as they are, and only what a
// box on odd pixels and its shadow reach is composed in RGBA and converted.
// Against the same screen drawn as RGBA, the NV12 read-back is within one
// conversion round trip outside that area and the same inside it (chroma
// blocks the box's edge cuts included), and outside it the frame's own
// bytes; the BGRA read-back is the same. Drawn otherwise (scaled), the NV12
// frame is drawn as its RGBA.
TEST(Canvas, KeepsAnNv12CoveringFrameForTheEncoderWithinOneRoundTrip) {
    constexpr std::uint32_t kWidth = 96;
    constexpr std::uint32_t kHeight = 64;
    const auto camera = noise_frame(150, 120, 3);
    const pipeline::Rect box_rect{57, 31, 90, 59};
    // Draws the screen over the whole canvas and the box over it. Both canvases are given the
    // samples; what differs is the format of the screen and whether the canvas was told to take
    // YUV.
    const auto draw = [&](pipeline::Canvas& canvas, const std::shared_ptr<const quorel_sample::VideoSample>& screen,
                          pipeline::Rect source, pipeline::Rect box) {
        canvas.fill({10, 20, 30, 255});
        const pipeline::DropShadow shadow{.dx = 0, .dy = 5, .sigma = 4, .color = 0x64000000};
        auto covering = paint_of(screen, {.source_rect = source,
                                          .destination_rect = pipeline::Rect{0, 0, kWidth, kHeight},
                                          .drop_shadow = shadow,
                                          .yuv = true});
        auto layer = paint_of(camera, {.source_rect = pipeline::Rect{10, 5, 130, 115},
                                       .destination_rect = box,
                                       .drop_shadow = shadow,
                                       .border_radius = 6});
        covering.frame = screen;
        layer.frame = camera;
        canvas.draw_round_rect({0, 0, kWidth, kHeight}, 0, covering);
        canvas.draw_round_rect(box, 6, layer);
    };
    const auto planes = [](const quorel_render::video::pipeline::FrameResult& frame) {
        std::vector<std::vector<std::uint8_t>> all;
        for (const auto& plane : (*frame)->data()->view()->planes()) {
            all.emplace_back(plane.data.begin(), plane.data.end());
        }
        return all;
    };
    struct Case {
        std::string_view name;
        std::uint32_t screen_width;
        std::uint32_t screen_height;
        pipeline::Rect source;
        pipeline::Rect box;
        bool kept;
    };
    // The source offset must be even for the frame to be kept: starting at (3, 1) would split its
    // U, V pairs and blocks, while (4, 2) keeps them whole. The boxes start on odd and on even
    // pixels, and two of them run past the lower right corner of the canvas.
    for (const Case& c : {Case{"whole", kWidth, kHeight, {0, 0, kWidth, kHeight}, box_rect, true},
                          Case{"offset", kWidth + 10, kHeight + 6, {4, 2, 4 + kWidth, 2 + kHeight}, box_rect, true},
                          Case{"box a pixel on", kWidth, kHeight, {0, 0, kWidth, kHeight}, {58, 32, 91, 60}, true},
                          Case{"box at the corner", kWidth, kHeight, {0, 0, kWidth, kHeight}, {75, 47, 101, 70}, true},
                          Case{"box a pixel on at the corner", kWidth, kHeight, {0, 0, kWidth, kHeight}, {76, 48, 101, 70},
                               true},
                          Case{"odd offset", kWidth + 10, kHeight + 6, {3, 1, 3 + kWidth, 1 + kHeight}, box_rect, false},
                          Case{"scaled", kWidth / 2, kHeight / 2, {0, 0, kWidth / 2, kHeight / 2}, box_rect, false}}) {
        SCOPED_TRACE(c.name);
        const Nv12Noise screen = nv12_noise(c.screen_width, c.screen_height, 5);
        auto kept = pipeline::CpuSurfaceManager::create(kWidth, kHeight);
        auto drawn = pipeline::CpuSurfaceManager::create(kWidth, kHeight);
        ASSERT_TRUE(kept.has_value() && drawn.has_value());
        // Has to come before the drawing, since it lets the canvas keep an NV12 frame. The other
        // canvas draws RGBA frames and is not asked.
        ASSERT_TRUE((*kept)->canvas().take_yuv());
        draw((*kept)->canvas(), screen.nv12, c.source, c.box);
        draw((*drawn)->canvas(), screen.rgba, c.source, c.box);
        const auto kept_nv12 = (*kept)->read_nv12_frame(std::nullopt);
        const auto drawn_nv12 = (*drawn)->read_nv12_frame(std::nullopt);
        ASSERT_TRUE(kept_nv12.has_value() && drawn_nv12.has_value());
        const auto from_kept = planes(kept_nv12);
        const auto from_drawn = planes(drawn_nv12);
        ASSERT_EQ(from_kept.size(), 2U);
        if (!c.kept) {
            // Where the frame can't be kept, both canvases compose the same RGBA pixels, so the
            // read-backs must agree exactly and not merely within the round trip.
            EXPECT_TRUE(from_kept == from_drawn);
        } else {
            // The box's chroma blocks, and a bound of what it and its
            // shadow (sigma 4, 5 down) reach.
            const auto in_box = [&](std::uint32_t x, std::uint32_t y) {
                // The box widened to whole chroma blocks at its left and top: a box from (57, 31)
                // counts from (56, 30). The casts need coordinates that are not negative, which
                // holds for the boxes above.
                return x >= (static_cast<std::uint32_t>(c.box.left) & ~1U) && x < c.box.right &&
                       y >= (static_cast<std::uint32_t>(c.box.top) & ~1U) && y < c.box.bottom;
            };
            const auto reached = [&](std::uint32_t x, std::uint32_t y) {
                // A generous bound, with 16 pixels for a blur of sigma 4. It is written as a sum
                // because x - 16 would wrap for small unsigned x. All that lies right of and below
                // the start counts as reached: for a box at 57, columns from 41 on.
                return x + 16 >= c.box.left && y + 16 >= c.box.top;
            };
            const auto offset_x = static_cast<std::uint32_t>(c.source.left);
            const auto offset_y = static_cast<std::uint32_t>(c.source.top);
            int far = 0;
            int differ = 0;
            for (std::uint32_t y = 0; y < kHeight; ++y) {
                for (std::uint32_t x = 0; x < kWidth; ++x) {
                    const std::size_t at = std::size_t{y} * kWidth + x;
                    // The chroma row is y / 2 and the pair starts at the even column at or before
                    // x, so the four pixels of a block look at the same two bytes.
                    const std::size_t chroma = std::size_t{y / 2} * kWidth + (x & ~1U);
                    const int luma_step = std::abs(from_kept[0][at] - from_drawn[0][at]);
                    const int chroma_step = std::max(std::abs(from_kept[1][chroma] - from_drawn[1][chroma]),
                                                     std::abs(from_kept[1][chroma + 1] - from_drawn[1][chroma + 1]));
                    // Inside the box both canvases converted the same RGBA, so no difference is
                    // allowed. Outside it the drawn one went from NV12 to RGBA and back, and may
                    // be off by two.
                    far += std::max(luma_step, chroma_step) > (in_box(x, y) ? 0 : 2) ? 1 : 0;
                    if (reached(x, y)) {
                        continue;
                    }
                    // The same pixel in the frame, whose rows may be longer than the canvas's. In
                    // the offset case, canvas pixel (10, 6) is luma byte (6 + 2) x 106 + 10 + 4 =
                    // 862 and its pair starts at (8 / 2) x 106 + 14 = 438.
                    const std::size_t source = std::size_t{y + offset_y} * c.screen_width + x + offset_x;
                    const std::size_t source_chroma =
                        std::size_t{(y + offset_y) / 2} * c.screen_width + ((x + offset_x) & ~1U);
                    differ += from_kept[0][at] != screen.luma[source] ||
                                      from_kept[1][chroma] != screen.chroma[source_chroma] ||
                                      from_kept[1][chroma + 1] != screen.chroma[source_chroma + 1]
                                  ? 1
                                  : 0;
                }
            }
            EXPECT_EQ(far, 0);
            // Away from the box the planes must be the frame's own bytes, which a conversion to
            // RGBA and back would not preserve in general.
            EXPECT_EQ(differ, 0);
        }
        // Read after the NV12 frame and compared exactly: a kept frame asked for as BGRA converts
        // to the very pixels its RGBA twin was made of.
        const auto kept_bgra = (*kept)->read_frame(std::nullopt);
        const auto drawn_bgra = (*drawn)->read_frame(std::nullopt);
        ASSERT_TRUE(kept_bgra.has_value() && drawn_bgra.has_value());
        EXPECT_TRUE(planes(kept_bgra) == planes(drawn_bgra));
    }
}

// A layer decoded as NV12 at the size it is drawn (the export's camera in
// its box) is composed as NV12 over the kept NV12 screen, corners, fade and
// shadow included, with no part of the canvas drawn as RGBA; against the
// same layers drawn as RGBA, every luma and chroma value of the read-back is
// within two (one conversion round trip). Where it cannot be (odd pixels, a
// box it is scaled into) it is drawn as RGBA, as before.
TEST(Canvas, ComposesAnNv12LayerAtItsSizeOverTheKeptFrameAsNv12) {
    constexpr std::uint32_t kWidth = 96;
    constexpr std::uint32_t kHeight = 64;
    const Nv12Noise screen = nv12_noise(kWidth, kHeight, 5);
    struct Case {
        std::string_view name;
        pipeline::Rect box;
        std::uint32_t camera_width;
        std::uint32_t camera_height;
        float opacity;
        bool composed;
    };
    // The boxes of the first two cases are 30 x 24 like the camera frame, and the third is 26 x 18
    // in the canvas's lower right corner. The last two each break one condition, first the even
    // position and then the equal size, as 60 x 48 is halved into the box.
    for (const Case& c : {Case{"on even pixels", {40, 20, 70, 44}, 30, 24, 1.0F, true},
                          Case{"faded", {40, 20, 70, 44}, 30, 24, 0.5F, true},
                          Case{"its shadow past the canvas", {70, 46, 96, 64}, 26, 18, 1.0F, true},
                          Case{"on odd pixels", {41, 21, 71, 45}, 30, 24, 1.0F, false},
                          Case{"scaled", {40, 20, 70, 44}, 60, 48, 1.0F, false}}) {
        SCOPED_TRACE(c.name);
        const Nv12Noise camera = nv12_noise(c.camera_width, c.camera_height, 11);
        // Takes both layers in one format, so the two canvases get the same geometry, shadow, fade
        // and corners.
        const auto draw = [&](pipeline::Canvas& canvas, const Nv12Noise::Frames& frames) {
            canvas.fill({10, 20, 30, 255});
            const pipeline::DropShadow shadow{.dx = 0, .dy = 5, .sigma = 4, .color = 0x64000000};
            auto covering = paint_of(frames.screen, {.destination_rect = pipeline::Rect{0, 0, kWidth, kHeight},
                                                     .drop_shadow = shadow,
                                                     .yuv = true});
            auto layer = paint_of(frames.camera, {.destination_rect = c.box,
                                                  .drop_shadow = shadow,
                                                  .opacity = c.opacity,
                                                  .border_radius = 6,
                                                  .yuv = true});
            covering.frame = frames.screen;
            layer.frame = frames.camera;
            canvas.draw_round_rect({0, 0, kWidth, kHeight}, 0, covering);
            canvas.draw_round_rect(c.box, 6, layer);
        };
        auto composed = pipeline::CpuSurfaceManager::create(kWidth, kHeight);
        auto drawn = pipeline::CpuSurfaceManager::create(kWidth, kHeight);
        ASSERT_TRUE(composed.has_value() && drawn.has_value());
        ASSERT_TRUE((*composed)->canvas().take_yuv());
        draw((*composed)->canvas(), {.screen = screen.nv12, .camera = camera.nv12});
        draw((*drawn)->canvas(), {.screen = screen.rgba, .camera = camera.rgba});
        // Looks at the canvas's state, because the pixels can't tell: a layer that went through
        // RGBA would pass the comparison within two as well. A composed picture must also leave
        // the RGBA area empty, which is what right > left tests.
        const auto rows = pipeline::CanvasAccess::state((*composed)->canvas()).picture_rows();
        EXPECT_EQ(rows.composed.has_value(), c.composed);
        EXPECT_EQ(rows.rgba.right > rows.rgba.left, !c.composed);
        const auto from_composed = (*composed)->read_nv12_frame(std::nullopt);
        const auto from_drawn = (*drawn)->read_nv12_frame(std::nullopt);
        ASSERT_TRUE(from_composed.has_value() && from_drawn.has_value());
        const auto a = (*from_composed)->data()->view()->planes();
        const auto b = (*from_drawn)->data()->view()->planes();
        ASSERT_EQ(a.size(), 2U);
        ASSERT_EQ(b.size(), 2U);
        int largest = 0;
        for (std::size_t plane = 0; plane < 2; ++plane) {
            ASSERT_EQ(a[plane].data.size(), b[plane].data.size());
            for (std::size_t i = 0; i < a[plane].data.size(); ++i) {
                largest = std::max(largest, std::abs(a[plane].data[i] - b[plane].data[i]));
            }
        }
        // One limit for the whole picture, blended edges and shadow included; the largest
        // difference is printed if it fails.
        EXPECT_LE(largest, 2);
    }
}

// A decoded NV12 frame that is the whole picture (at the canvas's size, drawn
// over nowhere) goes to the encoder as that very frame. A larger one, one
// with a box over it, or one read into a pool is copied, with the picture's
// bytes.
TEST(Canvas, AnNv12FrameThatIsTheWholePictureGoesOutUncopied) {
    constexpr std::uint32_t kWidth = 96;
    constexpr std::uint32_t kHeight = 64;
    const std::string scope = "renderwhole" + std::to_string(getpid());
    const quorel_shared_pool::ProducerPool pool({.drop_delay_ms = 0, .name = scope, .delayed_drop = false});
    struct Case {
        std::string_view name;
        std::uint32_t screen_width;
        pipeline::Rect source;
        bool box;
        bool pooled;
        bool passed;
    };
    // Each later case breaks one condition for handing the frame on: its size, nothing drawn over
    // it, or the caller asking for no pool.
    for (const Case& c : {Case{"whole", kWidth, {0, 0, kWidth, kHeight}, false, false, true},
                          Case{"larger", kWidth + 10, {4, 0, 4 + kWidth, kHeight}, false, false, false},
                          Case{"a box over it", kWidth, {0, 0, kWidth, kHeight}, true, false, false},
                          Case{"into a pool", kWidth, {0, 0, kWidth, kHeight}, false, true, false}}) {
        SCOPED_TRACE(c.name);
        const Nv12Noise screen = nv12_noise(c.screen_width, kHeight, 9);
        auto surface = pipeline::CpuSurfaceManager::create(kWidth, kHeight);
        ASSERT_TRUE(surface.has_value());
        pipeline::Canvas& canvas = (*surface)->canvas();
        ASSERT_TRUE(canvas.take_yuv());
        canvas.fill({10, 20, 30, 255});
        auto covering =
            paint_of(screen.nv12,
                     {.source_rect = c.source, .destination_rect = pipeline::Rect{0, 0, kWidth, kHeight}, .yuv = true});
        // The frame can be passed on only if the paint carries the sample itself; the canvas has
        // nothing else to give out.
        covering.frame = screen.nv12;
        canvas.draw_round_rect({0, 0, kWidth, kHeight}, 0, covering);
        if (c.box) {
            canvas.draw_round_rect(
                {40, 20, 60, 40}, 0,
                paint_of(noise_frame(20, 20, 4), {.destination_rect = pipeline::Rect{40, 20, 60, 40}}));
        }
        const auto frame = (*surface)->read_nv12_frame(c.pooled ? std::optional(pool) : std::nullopt);
        ASSERT_TRUE(frame.has_value()) << frame.error();
        // Compares pointers and not pixels: equal means that the encoder receives the very object
        // that was drawn.
        EXPECT_EQ(*frame == screen.nv12, c.passed);
        // With a box over it the picture is no longer the frame's, so its bytes can't be compared
        // with the screen's.
        if (c.box) {
            continue;
        }
        const auto planes = (*frame)->data()->view()->planes();
        ASSERT_EQ(planes.size(), 2U);
        const auto left = static_cast<std::uint32_t>(c.source.left);
        int differ = 0;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                const std::size_t source = std::size_t{y} * c.screen_width + left + x;
                // No rounding to pairs is needed here: the comparison goes byte by byte, and since
                // left is even (0 or 4), U stays at even and V at odd places.
                const std::size_t chroma = std::size_t{y / 2} * c.screen_width + left + x;
                differ +=
                    planes[0].data[std::size_t{y} * planes[0].bytes_per_row + x] != screen.luma[source] ||
                            planes[1].data[std::size_t{y / 2} * planes[1].bytes_per_row + x] != screen.chroma[chroma]
                        ? 1
                        : 0;
            }
        }
        EXPECT_EQ(differ, 0);
    }
}

// The conversion libswscale made in the encoder before, on the colours whose
// values are known (its figures, within rounding), and its inverse; a side of odd length has
// no whole chroma blocks and reads back as BGRA.
TEST(Surface, Nv12ReadBackGivesBt601LimitedRangeBothWaysAndOddSizesStayBgra) {
    struct Case {
        pipeline::Rgba colour;
        std::array<int, 3> yuv;
    };
    // Limited range puts black at 16 and white at 235, and greys have both chroma values at 128.
    // The integer formula of the NV12 test above gives 82 for red, one above the 81 listed here,
    // hence the tolerance of 1.
    for (const Case& c : {Case{{0, 0, 0, 255}, {16, 128, 128}}, Case{{255, 255, 255, 255}, {235, 128, 128}},
                          Case{{255, 0, 0, 255}, {81, 90, 240}}, Case{{0, 255, 0, 255}, {145, 54, 34}},
                          Case{{0, 0, 255, 255}, {41, 240, 110}}, Case{{128, 128, 128, 255}, {126, 128, 128}}}) {
        SCOPED_TRACE(::testing::Message() << int{c.colour.red} << "," << int{c.colour.green} << "," << int{c.colour.blue});
        auto surface = pipeline::CpuSurfaceManager::create(64, 4);
        ASSERT_TRUE(surface.has_value());
        (*surface)->canvas().fill(c.colour);
        auto nv12 = (*surface)->read_nv12_frame(std::nullopt);
        ASSERT_TRUE(nv12.has_value()) << nv12.error();
        const auto view = (*nv12)->data()->view();
        const auto planes = view->planes();
        ASSERT_EQ(planes.size(), 2U);
        // Bytes 64 and up are the second luma row; the probes are its first pixel, one in the
        // middle at an odd place, and its last.
        for (const std::size_t x : {0U, 33U, 63U}) {
            EXPECT_NEAR(planes[0].data[64 + x], c.yuv[0], 1) << x;
        }
        // Bytes 62 and 63 are the last U, V pair of the first chroma row, which is 64 bytes long.
        EXPECT_NEAR(planes[1].data[62], c.yuv[1], 1);
        EXPECT_NEAR(planes[1].data[63], c.yuv[2], 1);
        // And back, as a kept NV12 frame is read where a layer covers it: a
        // row long enough for the vector code, and an odd end.
        constexpr std::size_t kRow = 67;
        std::array<std::uint8_t, kRow> luma{};
        // One byte more than the luma row: the last of 67 pixels still needs a whole U, V pair.
        std::array<std::uint8_t, kRow + 1> chroma{};
        luma.fill(static_cast<std::uint8_t>(c.yuv[0]));
        for (std::size_t x = 0; x < chroma.size(); x += 2) {
            chroma[x] = static_cast<std::uint8_t>(c.yuv[1]);
            chroma[x + 1] = static_cast<std::uint8_t>(c.yuv[2]);
        }
        std::array<std::uint8_t, kRow * 4> rgba{};
        pipeline::nv12_to_rgba(luma.data(), chroma.data(), rgba.data(), kRow);
        for (std::size_t x = 0; x < kRow; ++x) {
            SCOPED_TRACE(x);
            // The table's values are already rounded, and the way back multiplies that rounding,
            // so a colour may return two steps off. Alpha is not computed from the planes and must
            // be exactly 255.
            EXPECT_NEAR(rgba[x * 4], c.colour.red, 2);
            EXPECT_NEAR(rgba[x * 4 + 1], c.colour.green, 2);
            EXPECT_NEAR(rgba[x * 4 + 2], c.colour.blue, 2);
            EXPECT_EQ(rgba[x * 4 + 3], 255);
        }
    }
    // The vector code and the scalar code for the pixels left over agree.
    std::mt19937 random(7);
    // The full byte range, which includes combinations no RGB colour produces, so both paths must
    // also clamp alike.
    std::uniform_int_distribution<int> byte(0, 255);
    std::array<std::uint8_t, 96> luma{};
    std::array<std::uint8_t, 96> chroma{};
    for (std::size_t x = 0; x < luma.size(); ++x) {
        luma[x] = static_cast<std::uint8_t>(byte(random));
        chroma[x] = static_cast<std::uint8_t>(byte(random));
    }
    std::array<std::uint8_t, 96 * 4> row{};
    std::array<std::uint8_t, 96 * 4> one_by_one{};
    pipeline::nv12_to_rgba(luma.data(), chroma.data(), row.data(), luma.size());
    for (std::size_t x = 0; x < luma.size(); ++x) {
        // Calls with a width of 1 leave no room for a vector. The chroma pointer steps back to the
        // start of the pair: pixel 5 reads bytes 4 and 5, the same pair as pixel 4.
        pipeline::nv12_to_rgba(luma.data() + x, chroma.data() + (x & ~std::size_t{1}), one_by_one.data() + x * 4, 1);
    }
    EXPECT_TRUE(row == one_by_one);
    // One size with an odd width and one with an odd height, since either alone leaves a chroma
    // block incomplete. The call still succeeds, so callers must look at the format of the frame
    // they get.
    for (const auto& [width, height] : {std::pair{15, 8}, {16, 9}}) {
        auto surface = pipeline::CpuSurfaceManager::create(width, height);
        ASSERT_TRUE(surface.has_value());
        auto frame = (*surface)->read_nv12_frame(std::nullopt);
        ASSERT_TRUE(frame.has_value()) << frame.error();
        EXPECT_EQ((*frame)->data()->view()->format(), VideoSampleFormat::BGRA) << width << "x" << height;
    }
}

}  // namespace
