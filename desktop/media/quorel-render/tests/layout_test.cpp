/*
 * Checks compute_layout against placements worked out to the pixel, and cover_source_rect against
 * a few crops. A helper turns named frame sizes into a request, so nothing is decoded or drawn;
 * what comes back is either a list of placements or an error text. A table of parameterised cases
 * covers layouts that succeed and compares the whole list, order included. Separate tests cover
 * absent frames, absent names and numbers too large for 32 bits. The layer names in the layout
 * kinds have to match those of the frames, since that is how a frame is found.
 */
#include "quorel_render/video/pipeline/layout.hpp"

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace tl = quorel_render::timeline;
using namespace quorel_render::video::pipeline::layout;
using tl::LayoutCorner;
using tl::LayoutSidePosition;

// Takes the place of a decoded frame: the layout needs no more than the layer's name and the size
// in pixels.
struct Frame {
    std::string name;
    std::uint32_t width;
    std::uint32_t height;
};

// Builds the whole request for one layout. The base is the size in which custom sources are given.
// Its height stays 1080 here and only the width can be changed, which sets the scale: 960 / 1920 =
// 0.5 for the half-size canvas of the table.
LayoutResult run(const tl::RenderLayoutKind& kind, std::uint32_t width, std::uint32_t height,
                 const std::vector<Frame>& frames, std::uint32_t base_width = 1920) {
    std::vector<LayerFrame> layers;
    for (const Frame& frame : frames) {
        layers.push_back({frame.name, frame.width, frame.height});
    }
    return compute_layout({.layers = std::move(layers),
                           .kind = kind,
                           .width = width,
                           .height = height,
                           .base_width = base_width,
                           .base_height = 1080});
}

}  // namespace

namespace quorel_render::video::pipeline::layout {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// LayerPlacement; in the unnamed namespace above it would not be found for a failed comparison.
void PrintTo(const LayerPlacement& p, std::ostream* out) {
    *out << p.layer << " at (" << p.x << ", " << p.y << ") " << p.width << " x " << p.height << " from (" << p.source_x
         << ", " << p.source_y << ", " << p.source_width << ", " << p.source_height << ") radius " << p.border_radius;
}

}  // namespace quorel_render::video::pipeline::layout

namespace {

// Builds an expected placement from a crop given as one rectangle, which is spread over the four
// source fields. The initialiser goes by position, so a new order of the fields in LayerPlacement
// has to be followed here.
LayerPlacement at(std::string layer, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                  SourceRect source, std::uint32_t radius) {
    return {std::move(layer), x, y, width, height, source.x, source.y, source.width, source.height, radius};
}

// The aspect is what matters: it equals that of a 1920 x 1080 canvas, so the fitted frame fills
// the canvas with no inset and no radius.
const Frame kScreen169{"Screen:0", 1920, 1080};
// Narrower than the canvas, so it is fitted into the inset box: 1080 - 2 x 24 = 1032 high, 1440 x
// 1032 / 1080 = 1376 wide, at x = 24 + (1872 - 1376) / 2 = 272.
const Frame kScreen43{"Screen:0", 1440, 1080};
// Wider than the boxes it is cropped to in the table, so columns are cut and all 720 rows stay.
const Frame kCamera{"Camera:0", 1280, 720};

// On 1920 x 1080 the expected square is 15% of 1920, 288, and the margin 2%, 38.4 cut to 38. That
// puts the right corners at x = 1920 - 288 - 38 = 1594 and the bottom ones at y = 1080 - 288 - 38
// = 754. On a canvas 1366 wide the square is 204 and the margin 27, so the bottom right starts at
// 1366 - 204 - 27 = 1135.
tl::RenderLayoutKind corner(LayoutCorner where) {
    return {tl::CornerOverlay{.main_layer = "Screen:0", .overlay_layer = "Camera:0", .corner = where}};
}
// The two layers share the canvas without overlapping, with a margin of 19.2 around and between
// them. For the 4:3 screen on 1920 x 1080 the height is 1080 - 38.4 = 1041.6, the main width
// 1041.6 x 4 / 3 = 1388.8, and the side layer takes the rest, 1920 - 57.6 - 1388.8 = 473.6; the
// expected values drop the fractions. On a portrait canvas the layers are stacked instead.
tl::RenderLayoutKind side(LayoutSidePosition where) {
    return {tl::Side{.main_layer = "Screen:0", .side_layer = "Camera:0", .side_position = where}};
}
// The side layer lies over the main one, in a box that stays the same whatever the main frame is:
// a quarter of 1920 wide, 480, and 48 pixels from the edges. It is therefore 1080 - 96 = 984 high,
// at x = 48 before or 1920 - 480 - 48 = 1392 after.
tl::RenderLayoutKind floating(LayoutSidePosition where) {
    return {tl::FloatingSide{.main_layer = "Screen:0", .side_layer = "Camera:0", .side_position = where}};
}

struct LayoutCase {
    const char* name;
    tl::RenderLayoutKind kind;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<Frame> frames;
    // Order counts in the comparison: the main layer comes first even where it stands on the
    // right, as in SideBefore.
    Placements expected;
    // Last and with a default, so that a row can leave it out.
    std::uint32_t base_width = 1920;
};

// Shows a failing case by its name instead of a dump of its fields.
void PrintTo(const LayoutCase& example, std::ostream* out) { *out << example.name; }

class LayoutExample : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutExample, PlacesTheLayers) {
    const LayoutCase& example = GetParam();
    const auto placements = run(example.kind, example.width, example.height, example.frames, example.base_width);
    // Ends the test on an error and prints its text, because the next line reads the value.
    ASSERT_TRUE(placements.has_value()) << placements.error();
    EXPECT_EQ(*placements, example.expected);
}

const SourceRect kWhole43{0, 0, 1440, 1080};
// The largest centred square of a 1280 x 720 frame: (1280 - 720) / 2 = 280 columns are cut on
// either side.
const SourceRect kCameraSquare{280, 0, 720, 720};
const tl::RenderLayoutKind kScreenFull{tl::ScreenFullscreen{"Screen:0"}};
// The 16:9 screen over the full canvas, shared by the rows in which a second layer lies on top of
// it.
const Placements kFloating1080Main{at("Screen:0", 0, 0, 1920, 1080, {0, 0, 1920, 1080}, 0)};

// A crop follows from its box: 473 x 1041 has an aspect of 0.454, so 720 rows take 327 columns,
// starting at (1280 - 327) / 2 = 476. In SideSwitchesToFloating the screen would be 1851.7 wide
// and leave 1920 - 57.6 - 1851.7 = 10.7 pixels, 0.0056 of the width, so the floating boxes are
// expected. CustomScaled halves 401, 301 and 21 to 200, 150 and 10. The row names become test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, LayoutExample,
    testing::Values(
        LayoutCase{"FitMatchingAspect", kScreenFull, 1920, 1080, {kScreen169}, kFloating1080Main},
        LayoutCase{
            "FitNarrower", kScreenFull, 1920, 1080, {kScreen43}, {at("Screen:0", 272, 24, 1376, 1032, kWhole43, 19)}},
        LayoutCase{"FitPortraitFrame",
                   kScreenFull,
                   1920,
                   1080,
                   {{"Screen:0", 1080, 1920}},
                   {at("Screen:0", 670, 24, 580, 1032, {0, 0, 1080, 1920}, 19)}},
        LayoutCase{"FitZeroFrame",
                   kScreenFull,
                   1920,
                   1080,
                   {{"Screen:0", 0, 0}},
                   {at("Screen:0", 0, 0, 1920, 1080, {0, 0, 0, 0}, 0)}},
        // Centred vertically in the 1032-pixel inset box: 24 + 516.
        LayoutCase{"FitZeroHeightFrame",
                   kScreenFull,
                   1920,
                   1080,
                   {{"Screen:0", 1920, 0}},
                   {at("Screen:0", 24, 540, 1872, 0, {0, 0, 1920, 0}, 19)}},
        LayoutCase{"CornerTopLeft",
                   corner(LayoutCorner::TopLeft),
                   1920,
                   1080,
                   {kScreen169, kCamera},
                   {kFloating1080Main[0], at("Camera:0", 38, 38, 288, 288, kCameraSquare, 19)}},
        LayoutCase{"CornerTopRight",
                   corner(LayoutCorner::TopRight),
                   1920,
                   1080,
                   {kCamera},
                   {at("Camera:0", 1594, 38, 288, 288, kCameraSquare, 19)}},
        LayoutCase{"CornerBottomLeft",
                   corner(LayoutCorner::BottomLeft),
                   1920,
                   1080,
                   {kCamera},
                   {at("Camera:0", 38, 754, 288, 288, kCameraSquare, 19)}},
        LayoutCase{"CornerBottomRight",
                   corner(LayoutCorner::BottomRight),
                   1920,
                   1080,
                   {kCamera},
                   {at("Camera:0", 1594, 754, 288, 288, kCameraSquare, 19)}},
        LayoutCase{"CornerTopRightSmall",
                   corner(LayoutCorner::TopRight),
                   1366,
                   768,
                   {kCamera},
                   {at("Camera:0", 1134, 27, 204, 204, kCameraSquare, 13)}},
        // One pixel further than the other corners: the integer sum.
        LayoutCase{"CornerBottomRightSmall",
                   corner(LayoutCorner::BottomRight),
                   1366,
                   768,
                   {kCamera},
                   {at("Camera:0", 1135, 537, 204, 204, kCameraSquare, 13)}},
        LayoutCase{"CornerMainOnly", corner(LayoutCorner::TopLeft), 1920, 1080, {kScreen169}, kFloating1080Main},
        LayoutCase{"SideBefore",
                   side(LayoutSidePosition::Before),
                   1920,
                   1080,
                   {kScreen43, kCamera},
                   {at("Screen:0", 513, 19, 1388, 1041, kWhole43, 19),
                    at("Camera:0", 19, 19, 473, 1041, {476, 0, 327, 720}, 19)}},
        LayoutCase{"SideAfter",
                   side(LayoutSidePosition::After),
                   1920,
                   1080,
                   {kScreen43, kCamera},
                   {at("Screen:0", 19, 19, 1388, 1041, kWhole43, 19),
                    at("Camera:0", 1428, 19, 473, 1041, {476, 0, 327, 720}, 19)}},
        LayoutCase{"SidePortraitAfter",
                   side(LayoutSidePosition::After),
                   1080,
                   1920,
                   {kScreen43, kCamera},
                   {at("Screen:0", 19, 19, 1041, 781, kWhole43, 19),
                    at("Camera:0", 19, 820, 1041, 1081, {293, 0, 693, 720}, 19)}},
        // r = 0.0056: a 16:9 main leaves the side layer too narrow.
        LayoutCase{"SideSwitchesToFloating",
                   side(LayoutSidePosition::After),
                   1920,
                   1080,
                   {kScreen169, kCamera},
                   {kFloating1080Main[0], at("Camera:0", 1392, 48, 480, 984, {464, 0, 351, 720}, 19)}},
        LayoutCase{"FloatingBefore",
                   floating(LayoutSidePosition::Before),
                   1920,
                   1080,
                   {kScreen169, kCamera},
                   {kFloating1080Main[0], at("Camera:0", 48, 48, 480, 984, {464, 0, 351, 720}, 19)}},
        LayoutCase{"FloatingWideMainBefore",
                   floating(LayoutSidePosition::Before),
                   1920,
                   1080,
                   {{"Screen:0", 2560, 1600}, kCamera},
                   {at("Screen:0", 234, 19, 1666, 1041, {0, 0, 2560, 1600}, 19),
                    at("Camera:0", 48, 48, 480, 984, {464, 0, 351, 720}, 19)}},
        LayoutCase{"FloatingWideMainAfter",
                   floating(LayoutSidePosition::After),
                   1920,
                   1080,
                   {{"Screen:0", 2560, 1600}, kCamera},
                   {at("Screen:0", 19, 19, 1666, 1041, {0, 0, 2560, 1600}, 19),
                    at("Camera:0", 1392, 48, 480, 984, {464, 0, 351, 720}, 19)}},
        // The side layer without a main frame keeps its box.
        LayoutCase{"FloatingSideAlone",
                   floating(LayoutSidePosition::After),
                   1920,
                   1080,
                   {kCamera},
                   {at("Camera:0", 1392, 48, 480, 984, {464, 0, 351, 720}, 19)}},
        LayoutCase{
            "CustomScaled",
            {tl::Custom{{{.id = "Camera:0", .x = 100, .y = 50, .width = 401, .height = 301, .border_radius = 21}}}},
            960,
            540,
            {kCamera},
            {at("Camera:0", 50, 25, 200, 150, {160, 0, 960, 720}, 10)}},
        LayoutCase{"CameraFullscreenPortrait",
                   {tl::CameraFullscreen{"Camera:0"}},
                   1080,
                   1920,
                   {kCamera},
                   {at("Camera:0", 0, 0, 1080, 1920, {437, 0, 405, 720}, 0)}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Layouts of two layers take an absent frame as a layer not to be drawn, down to an empty list; a
// fullscreen layout has nothing to show without its one layer and reports an error.
TEST(Layout, WithoutFramesCornerSideAndFloatingAreEmptyAndFullscreenFails) {
    for (const auto& kind :
         {corner(LayoutCorner::TopLeft), side(LayoutSidePosition::After), floating(LayoutSidePosition::Before)}) {
        const auto placements = run(kind, 1920, 1080, {});
        ASSERT_TRUE(placements.has_value()) << placements.error();
        EXPECT_TRUE(placements->empty());
    }
    for (const auto& kind : {tl::RenderLayoutKind{tl::CameraFullscreen{"Camera:0"}}, kScreenFull}) {
        // A frame is present but under another name, so it is the search by name that fails and
        // not the test for an empty list.
        EXPECT_EQ(run(kind, 1920, 1080, {{"Other", 10, 10}}).error(), "Main source not found");
    }
}

TEST(Layout, AbsentLayerNamesAndMissingSourcesFailWithTheirTexts) {
    struct Failure {
        tl::RenderLayoutKind kind;
        std::string message;
    };
    // The first five leave a layer name unset, which is an error even though frames for both
    // layers are supplied; the last names a source that has no frame. The texts are compared
    // whole, so a change of wording shows up here.
    const std::vector<Failure> failures = {
        {{tl::CameraFullscreen{}}, "Invalid layout kind for camera fullscreen: CameraFullscreen { layer: None }"},
        {{tl::ScreenFullscreen{}}, "Invalid layout kind for screen fullscreen: ScreenFullscreen { layer: None }"},
        {{tl::CornerOverlay{.main_layer = "Screen:0", .overlay_layer = {}, .corner = LayoutCorner::TopLeft}},
         "Invalid layout kind for corner overlay"},
        {{tl::Side{.main_layer = {}, .side_layer = "Camera:0", .side_position = LayoutSidePosition::After}},
         "Invalid layout kind for side"},
        {{tl::FloatingSide{.main_layer = "Screen:0", .side_layer = {}, .side_position = LayoutSidePosition::After}},
         "Invalid layout kind for floating side"},
        // The placements made before the missing source are dropped.
        {{tl::Custom{{{.id = "Camera:0", .x = 0, .y = 0, .width = 10, .height = 10, .border_radius = 0},
                      {.id = "x", .x = 0, .y = 0, .width = 10, .height = 10, .border_radius = 0}}}},
         "Source 'x' not found"},
    };
    for (const Failure& failure : failures) {
        const auto placements = run(failure.kind, 1920, 1080, {kScreen169, kCamera});
        ASSERT_FALSE(placements.has_value()) << failure.message;
        EXPECT_EQ(placements.error(), failure.message);
    }
}

TEST(Layout, CoverCropCentresTheLargestPartOfTheTargetAspect) {
    // Wider than the target, so columns go; the turned frame on the next line loses rows instead.
    EXPECT_EQ(cover_source_rect(1280, 720, 1.0F), (SourceRect{280, 0, 720, 720}));
    EXPECT_EQ(cover_source_rect(720, 1280, 1.0F), (SourceRect{0, 280, 720, 720}));
    // The target is the frame's own aspect, and rounding must not cost it a row or a column.
    EXPECT_EQ(cover_source_rect(1920, 1080, 1920.0F / 1080.0F), (SourceRect{0, 0, 1920, 1080}));
    // An empty frame has no aspect of its own and gives an empty crop.
    EXPECT_EQ(cover_source_rect(0, 0, 1.0F), (SourceRect{0, 0, 0, 0}));
}

TEST(Layout, HugeOutputsSaturateInsteadOfOverflowing) {
    // The side layer's width saturates at the largest i32 before the
    // margin is added; the sum is formed without overflowing.
    constexpr std::uint32_t kWidth = 4000000000U;
    // The tiny square screen leaves nearly the whole width to the side layer, which pushes its
    // size past the i32 range.
    const auto placements = run(side(LayoutSidePosition::After), kWidth, 1000, {{"Screen:0", 1, 1}, kCamera});
    ASSERT_TRUE(placements.has_value()) << placements.error();
    ASSERT_EQ(placements->size(), 2U);
    const LayerPlacement& side_layer = (*placements)[1];
    // The width is unsigned and keeps its full value; it is held at the i32 limit just for working
    // out the position.
    EXPECT_GT(side_layer.width, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()));
    // Worked in 64 bits, as the largest i32 plus the radius does not fit in 32. The result,
    // 4000000000 - 2147483647 - radius = 1852516353 - radius, fits an i32 again.
    EXPECT_EQ(side_layer.x, std::int64_t{kWidth} - (std::int64_t{std::numeric_limits<std::int32_t>::max()} +
                                                    std::int64_t{side_layer.border_radius}));
}

TEST(Layout, CustomScalesDuplicatesAndSaturates) {
    // Two sources naming one layer are both placed; a zero base width
    // scales by infinity, which saturates instead of wrapping.
    const tl::RenderLayoutKind kind{tl::Custom{{
        {.id = "Camera:0", .x = 0, .y = 0, .width = 100, .height = 100, .border_radius = 0},
        {.id = "Camera:0", .x = -10, .y = 10, .width = 100, .height = 100, .border_radius = 0},
    }}};
    // The last argument is the zero base width, so the scale is 1920 / 0.
    const auto placements = run(kind, 1920, 1080, {kCamera}, 0);
    ASSERT_TRUE(placements.has_value()) << placements.error();
    ASSERT_EQ(placements->size(), 2U);
    EXPECT_EQ((*placements)[1].x, std::numeric_limits<std::int32_t>::min());
    // The base height equals the canvas height, yet y runs to the limit too: one scale, taken from
    // the widths, serves both directions.
    EXPECT_EQ((*placements)[1].y, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ((*placements)[1].width, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ((*placements)[0].x, 0);  // 0 x infinity is NaN, which gives 0
}

// Sources far larger than the canvas, or far outside it, are held within
// four canvases (the larger side of the base): they show nothing more, and
// their drawing stays bounded.
TEST(Layout, CustomSourcesStayWithinFourCanvases) {
    constexpr std::int32_t kHuge = std::numeric_limits<std::int32_t>::max();
    const tl::RenderLayoutKind kind{tl::Custom{{
        {.id = "Camera:0", .x = -kHuge, .y = kHuge, .width = 20000, .height = 2147483647U,
         .border_radius = 2147483647U},
        {.id = "Camera:0", .x = 100, .y = -50, .width = 400, .height = 300, .border_radius = 20000},
    }}};
    // The scale is 960 / 1920 = 0.5. The limit of 4 x 1920 = 7680 applies before scaling, so a
    // held value comes out as 3840, while the unheld width of 20000 would give 10000. Because the
    // limit comes first, an infinite scale can still reach the ends of the integer range, as the
    // test above expects.
    const auto placements = run(kind, 960, 540, {kCamera}, 1920);
    ASSERT_TRUE(placements.has_value()) << placements.error();
    ASSERT_EQ(placements->size(), 2U);
    const auto& huge = (*placements)[0];
    EXPECT_EQ(huge.x, -3840);
    EXPECT_EQ(huge.y, 3840);
    EXPECT_EQ(huge.width, 3840U);
    EXPECT_EQ(huge.height, 3840U);
    EXPECT_EQ(huge.border_radius, 3840U);
    // Each value is held on its own: position and size merely halve, while the radius of 20000 is
    // held to 3840, not to the size of the layer.
    const auto& normal = (*placements)[1];
    EXPECT_EQ(normal.x, 50);
    EXPECT_EQ(normal.y, -25);
    EXPECT_EQ(normal.width, 200U);
    EXPECT_EQ(normal.height, 150U);
    EXPECT_EQ(normal.border_radius, 3840U);
}

}  // namespace
