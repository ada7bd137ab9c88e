// The layout renderer: the draws of a layout and of a transition between two,
// and the layers they leave on the canvas.

#include "quorel_render/video/pipeline/layout_renderer.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plane_sample.hpp"

namespace {

namespace tl = quorel_render::timeline;
namespace pipeline = quorel_render::video::pipeline;
namespace renderer = quorel_render::video::pipeline::layout::renderer;
using quorel_render::video::pipeline::layout::LayerPlacement;
using quorel_sample::VideoSampleFormat;

// A frame of one colour, opaque red unless told otherwise. The fill follows the format: four bytes
// for RGBA, three for NV12.
std::shared_ptr<const quorel_sample::VideoSample> frame(std::uint32_t width, std::uint32_t height,
                                                        std::vector<std::uint8_t> fill = {255, 0, 0, 255},
                                                        VideoSampleFormat format = VideoSampleFormat::RGBA) {
    return std::make_shared<quorel_window::tool::PlaneSample>(
        quorel_window::tool::filled_sample(format, width, height, fill));
}

constexpr renderer::LayoutTarget kFullHd{1920, 1080, 1920, 1080};

// Drops the layer's name and radius, so that a placement can be compared with a plain rectangle.
// The casts are written out because a braced initializer refuses narrowing conversions.
renderer::LayerRect rect_of(const LayerPlacement& placement) {
    return {placement.x, placement.y, static_cast<std::int32_t>(placement.width),
            static_cast<std::int32_t>(placement.height)};
}

// The centre is the point that keeps its relative place while one rectangle turns into the other.
// In the second case x = 125 is an eighth of the way across both: 25 of 200, and 125 of 1000.
// Rectangles of equal size have no such point. The first case expects 650, the new middle at 350
// plus the 300 moved, and unchanged rectangles give their own top left corner.
TEST(LayoutRenderer, FindsTheZoomCentre) {
    struct Case {
        renderer::LayerRect previous;
        renderer::LayerRect current;
        pipeline::Point centre;
    };
    for (const Case& c : {Case{{0, 0, 100, 100}, {300, 0, 100, 100}, {650, 50}},
                          Case{{100, 100, 200, 100}, {0, 0, 1000, 500}, {125, 125}},
                          Case{{0, 0, 1920, 1080}, {1594, 38, 288, 288}, {1875.2942F, 51.818184F}},
                          Case{{5, 5, 10, 10}, {5, 5, 10, 10}, {5, 5}}}) {
        SCOPED_TRACE(std::to_string(c.current.x));
        const pipeline::Point centre = renderer::compute_zoom_center(c.previous, c.current);
        EXPECT_NEAR(centre.x, c.centre.x, 0.01);
        EXPECT_NEAR(centre.y, c.centre.y, 0.01);
    }
}

// A 1920 x 1080 camera moving from the whole output into the top right
// corner while the screen fades in below it.
class CameraToCorner : public testing::Test {
protected:
    const tl::RenderLayoutKind previous{tl::CameraFullscreen{"Camera:0"}};
    const tl::RenderLayoutKind current{
        tl::CornerOverlay{.main_layer = "Screen:0", .overlay_layer = "Camera:0", .corner = tl::LayoutCorner::TopRight}};
    // Both layers need a frame; the camera is found in both layouts by its name and so moves
    // instead of fading.
    const renderer::FramesMap frames{{"Camera:0", frame(1920, 1080)},
                                     {"Screen:0", frame(1920, 1080, {0, 0, 255, 255})}};
};

// Position and size follow the eased progress, while the screen's opacity follows the plain one.
TEST_F(CameraToCorner, MovesAlongTheEasedCurveWithAZoomBlur) {
    struct Case {
        float progress;
        renderer::LayerRect rect;
        float factor;
        float screen_opacity;
    };
    // At a progress of 0.25 the camera has covered 4 * 0.25^3 = 0.0625 of its way: x is 1594 *
    // 0.0625 = 99.6, cut to 99, and the width is 1920 - 1632 * 0.0625 = 1818. At 0.5 the curve is
    // halfway, which gives x = 797. The blur is strongest in the middle and 0 at both ends.
    for (const Case& c :
         {Case{0.25F, {99, 2, 1818, 1030}, 0.0833F, 0.25F}, Case{0.5F, {797, 19, 1104, 684}, 0.3334F, 0.5F},
          Case{0.0F, {0, 0, 1920, 1080}, 0.0F, 0.0F}, Case{1.0F, {1594, 38, 288, 288}, 0.0F, 1.0F}}) {
        SCOPED_TRACE(c.progress);
        const auto plan = renderer::LayoutRenderer::plan_transition(kFullHd, previous, current, frames, c.progress);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        ASSERT_EQ(plan->draws.size(), 2U);
        // Draws are listed from the bottom up, so the screen has to come before the camera that
        // covers it.
        const renderer::LayerDraw& screen = plan->draws[0];
        const renderer::LayerDraw& camera = plan->draws[1];
        EXPECT_EQ(screen.placement.layer, "Screen:0");
        EXPECT_FALSE(screen.zoom_blur.has_value());
        EXPECT_FLOAT_EQ(screen.opacity, c.screen_opacity);
        EXPECT_EQ(camera.placement.layer, "Camera:0");
        EXPECT_FLOAT_EQ(camera.opacity, 1.0F);
        const renderer::LayerRect moved = rect_of(camera.placement);
        EXPECT_EQ(std::vector({moved.x, moved.y, moved.width, moved.height}),
                  std::vector({c.rect.x, c.rect.y, c.rect.width, c.rect.height}));
        // Present even where its factor is 0, because the two end rectangles differ.
        ASSERT_TRUE(camera.zoom_blur.has_value());
        EXPECT_NEAR(camera.zoom_blur->factor, c.factor, 0.0001);
        // The same centre at every progress, since it is taken from the end rectangles and not
        // from the moving one.
        EXPECT_NEAR(camera.zoom_blur->center.x, 1875.29, 0.01);
        EXPECT_NEAR(camera.zoom_blur->center.y, 51.82, 0.01);
        // The reported placements are the current layout's from the start.
        ASSERT_EQ(plan->placements.size(), 2U);
        // 1594 is the final place in the corner, expected even at progress 0, where the camera is
        // still drawn at x = 0.
        EXPECT_EQ(rect_of(plan->placements[1]).x, 1594);
    }
}

// The two layouts share no layer, so nothing moves: both old layers leave and the new one enters.
TEST(LayoutRenderer, FadesLeavingAndEnteringLayers) {
    const tl::RenderLayoutKind previous{tl::CornerOverlay{.main_layer = "Screen:0", .overlay_layer = "Camera:0"}};
    const tl::RenderLayoutKind current{tl::ScreenFullscreen{"Screen:1"}};
    const renderer::FramesMap frames{
        {"Screen:0", frame(1920, 1080)}, {"Camera:0", frame(1280, 720)}, {"Screen:1", frame(1920, 1080)}};
    // Both ends are included, to show that layers with an opacity of 0 stay in the plan and in its
    // order.
    for (const float p : {0.0F, 0.3F, 1.0F}) {
        SCOPED_TRACE(p);
        const auto plan = renderer::LayoutRenderer::plan_transition(kFullHd, previous, current, frames, p);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        std::vector<std::string> names;
        for (const renderer::LayerDraw& draw : plan->draws) {
            names.push_back(draw.placement.layer);
            // Entering layers take p and leaving ones 1 - p; at 0.3 that is 0.3 for Screen:1 and
            // 0.7 for the other two.
            EXPECT_FLOAT_EQ(draw.opacity, draw.placement.layer == "Screen:1" ? p : 1.0F - p);
            EXPECT_FALSE(draw.zoom_blur.has_value());
        }
        // Leaving layers come first, in the order of their old layout, so the entering screen is
        // drawn over them.
        EXPECT_EQ(names, (std::vector<std::string>{"Screen:0", "Camera:0", "Screen:1"}));
    }
    // A leaving layer without a frame is not drawn.
    const renderer::FramesMap without_camera{{"Screen:0", frame(1920, 1080)}, {"Screen:1", frame(1920, 1080)}};
    const auto plan = renderer::LayoutRenderer::plan_transition(kFullHd, previous, current, without_camera, 0.5F);
    // The missing frame does not fail the plan; the remaining two draws are still returned.
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->draws.size(), 2U);
    EXPECT_EQ(plan->draws[0].placement.layer, "Screen:0");
}

TEST(LayoutRenderer, MovesWithoutZoomWhenTheRectangleStays) {
    // The same box in both custom layouts, but another radius and crop.
    const tl::RenderLayoutKind previous{
        tl::Custom{{{.id = "a", .x = 10, .y = 10, .width = 400, .height = 300, .border_radius = 0}}}};
    const tl::RenderLayoutKind current{
        tl::Custom{{{.id = "a", .x = 10, .y = 10, .width = 400, .height = 300, .border_radius = 40}}}};
    const renderer::FramesMap frames{{"a", frame(1280, 720)}};
    const auto plan = renderer::LayoutRenderer::plan_transition(kFullHd, previous, current, frames, 0.5F);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->draws.size(), 1U);
    // Without a change of rectangle there is no zoom, although the layer is part of a transition.
    EXPECT_FALSE(plan->draws[0].zoom_blur.has_value());
    // Halfway between the radii 0 and 40. The easing leaves this value alone, as its curve passes
    // through 0.5 at 0.5.
    EXPECT_EQ(plan->draws[0].placement.border_radius, 20U);
}

// Four layers stand side by side, and the third has a format the painter refuses. What is then on
// the canvas tells how far the rendering went.
TEST(LayoutRenderer, StopsAtTheFirstLayerThatCannotBePainted) {
    const tl::RenderLayoutKind layout{tl::Custom{{{.id = "a", .x = 0, .y = 0, .width = 10, .height = 10},
                                                  {.id = "b", .x = 20, .y = 0, .width = 10, .height = 10},
                                                  {.id = "c", .x = 40, .y = 0, .width = 10, .height = 10},
                                                  {.id = "d", .x = 60, .y = 0, .width = 10, .height = 10}}}};
    const renderer::FramesMap frames{{"a", frame(10, 10)},
                                     {"b", frame(10, 10)},
                                     {"c", frame(10, 10, {16, 128, 128}, VideoSampleFormat::NV12)},
                                     {"d", frame(10, 10)}};
    auto canvas = pipeline::Canvas::create(80, 60);
    ASSERT_TRUE(canvas.has_value());
    // Black has no red, so any red found later comes from a layer.
    canvas->fill({0, 0, 0, 255});
    const auto placements = renderer::LayoutRenderer::render({80, 60, 80, 60}, *canvas, layout, frames);
    ASSERT_FALSE(placements.has_value());
    EXPECT_EQ(placements.error(), "NV12 format is not supported");
    // Looks at row 5, the middle of the layers' ten rows. Red is the first of a pixel's four
    // bytes, so x = 45 reads byte (5 * 80 + 45) * 4 = 1780.
    const auto red_at = [&](std::size_t x) { return canvas->pixels()[(5 * 80 + x) * 4]; };
    // (The later layers' shadows darken the earlier ones a little.)
    EXPECT_GT(red_at(5), 240);
    EXPECT_GT(red_at(25), 240);
    // The refused layer and the one after it leave no red. The two before it stay painted, so an
    // error does not mean an untouched canvas.
    EXPECT_EQ(red_at(45), 0);
    EXPECT_EQ(red_at(65), 0);

    // Layout errors come back before anything is drawn.
    const auto missing = renderer::LayoutRenderer::render(
        {80, 60, 80, 60}, *canvas, tl::RenderLayoutKind{tl::ScreenFullscreen{"Screen:9"}}, frames);
    // The named screen has no frame, and as the main layer it cannot be left out the way a leaving
    // layer can.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Main source not found");
}

// Checks both results of a render: the placements returned and the pixels drawn.
TEST(LayoutRenderer, DrawsTheLayoutAndReportsItsPlacements) {
    const tl::RenderLayoutKind layout{
        tl::CornerOverlay{.main_layer = "Screen:0", .overlay_layer = "Camera:0", .corner = tl::LayoutCorner::TopLeft}};
    const renderer::FramesMap frames{{"Screen:0", frame(1920, 1080, {0, 0, 255, 255})},
                                     {"Camera:0", frame(1280, 720, {0, 255, 0, 255})}};
    auto canvas = pipeline::Canvas::create(1920, 1080);
    ASSERT_TRUE(canvas.has_value());
    const auto placements = renderer::LayoutRenderer::render(kFullHd, *canvas, layout, frames);
    ASSERT_TRUE(placements.has_value()) << placements.error();
    ASSERT_EQ(placements->size(), 2U);
    // The overlay keeps a margin of 38 pixels from the left edge, as it does from the right one in
    // the other corner: 1920 - 1594 - 288 = 38.
    EXPECT_EQ(rect_of((*placements)[1]).x, 38);
    const auto pixel = [&](std::size_t x, std::size_t y) {
        const std::uint8_t* p = canvas->pixels().data() + (y * 1920 + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // This point lies within the overlay, where the camera's green has to cover the blue screen;
    // the next one is well outside it and shows the screen.
    EXPECT_EQ(pixel(180, 180), (std::vector<int>{0, 255, 0, 255}));
    EXPECT_EQ(pixel(1000, 600), (std::vector<int>{0, 0, 255, 255}));
}

}  // namespace
