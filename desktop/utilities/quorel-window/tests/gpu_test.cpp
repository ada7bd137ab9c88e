/*
 * Draws channels of video frames onto surfaces behind fake windows and checks the resulting
 * pixels, vertices and metadata, along with the shading functions called directly. The usual path
 * is to create a context, open a surface on it, name the channels it shows with update_views, push
 * a frame for a channel and render, after which the surface's image can be read. Views have to be
 * registered before the push, because a frame for a channel that no surface shows is dropped.
 * Surfaces on one context share its textures and its record of which surface uses which channel,
 * while each surface keeps its own views, size and image.
 */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shader.hpp"
#include "plane_sample.hpp"
#include "quorel_window/gpu.hpp"

namespace quorel_window::gpu {
namespace {

using quorel_sample::VideoSampleFormat;
using quorel_store::FramebufferView;
using tool::filled_sample;
using tool::OwnedPlane;
using tool::PlaneSample;
using Pixel = std::array<std::uint8_t, 4>;  // B, G, R, A

// Reports the size, scale and theme it was built with and cannot change them, so tests alter a
// surface later through configure() or set_dark_mode() instead.
class FakeWindow final : public SurfaceWindow {
public:
    FakeWindow(PhysicalSize size, double scale, Theme theme) : size_(size), scale_(scale), theme_(theme) {}
    PhysicalSize client_size() const override { return size_; }
    Theme theme() const override { return theme_; }
    double scale_factor() const override { return scale_; }
    void present(const SurfaceImage&) override { ++presented; }

    // Tells a draw that reached the window from one that failed or had nothing to show, since the
    // latter two leave it unchanged.
    int presented = 0;

private:
    PhysicalSize size_;
    double scale_;
    Theme theme_;
};

// Keeps the fake beside its surface so that its count can be read. A test may reset `surface`
// alone to act out a closed window; otherwise the surface is destroyed first, being the later
// member.
struct Window {
    std::shared_ptr<FakeWindow> native;
    std::unique_ptr<WindowSurface> surface;
};

Window open_window(const std::shared_ptr<GpuContext>& context, std::uint32_t width, std::uint32_t height,
                   double scale = 1.0, Theme theme = Theme::Dark) {
    // Kept in a local because it is needed twice: create_surface has to receive it before it is
    // moved into the result.
    auto native = std::make_shared<FakeWindow>(PhysicalSize{width, height}, scale, theme);
    auto surface = create_surface(context, native);
    return Window{std::move(native), std::move(surface)};
}

Pixel pixel_at(const WindowSurface& surface, std::uint32_t x, std::uint32_t y) {
    const auto& image = surface.image();
    // Rows are packed with 4 bytes per pixel: (25, 25) in an image 100 wide starts at (25 * 100 +
    // 25) * 4 = 10100. x and y must lie inside the image, so an empty one has nothing to read.
    const std::size_t offset = (static_cast<std::size_t>(y) * image.width + x) * 4;
    return Pixel{image.pixels[offset], image.pixels[offset + 1], image.pixels[offset + 2], image.pixels[offset + 3]};
}

// `fill` holds the values for one texel: four bytes in the format's own order for BGRA and RGBA,
// or luma and the two chroma values for NV12.
std::expected<void, GpuError> push_fill(GpuContext& context, const std::string& channel, VideoSampleFormat format,
                                        std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> fill) {
    return push_texture(context, channel, filled_sample(format, width, height, fill));
}

// Bytes that differ from texel to texel, so that sampling mistakes show.
PlaneSample patterned_sample(VideoSampleFormat format, std::uint32_t width, std::uint32_t height) {
    const auto pattern = [](std::size_t size, std::uint32_t seed) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            // 37 is odd, so the values run through all 256 bytes before repeating. With seed 3 the
            // first bytes are 33, 70 and 107; the seed keeps planes from starting alike.
            bytes[i] = static_cast<std::uint8_t>((i * 37 + seed * 11) % 256);
        }
        return bytes;
    };
    std::vector<OwnedPlane> planes;
    if (format == VideoSampleFormat::NV12) {
        planes.push_back({pattern(std::size_t{width} * height, 1), width});
        // Chroma is halved in both directions, rounding down, with two bytes per texel. A 13 x 9
        // frame gets 117 luma bytes and 6 * 2 * 4 = 48 chroma bytes in rows of 12.
        planes.push_back({pattern(std::size_t{width / 2} * 2 * (height / 2), 2), width / 2 * 2});
    } else {
        planes.push_back({pattern(std::size_t{width} * height * 4, 3), width * 4});
    }
    return PlaneSample(format, width, height, std::move(planes));
}

// Ids belong to a context, so the first surface of each new context is 0 again; other tests rely
// on that when they look into channel_users.
TEST(GpuSurfaces, IdsCountFromZeroAndAreNeverReused) {
    const auto context = GpuContext::create();
    auto first = open_window(context, 10, 10);
    auto second = open_window(context, 10, 10);
    EXPECT_EQ(first.surface->id(), 0u);
    EXPECT_EQ(second.surface->id(), 1u);
    second.surface.reset();
    // Id 1 was freed just above, yet the next surface gets 2. A reused id could take over channel
    // entries recorded for the old surface.
    EXPECT_EQ(open_window(context, 10, 10).surface->id(), 2u);
}

TEST(GpuSurfaces, CreationReadsTheWindow) {
    const auto context = GpuContext::create();
    const auto window = open_window(context, 320, 200, 1.25, Theme::Light);
    EXPECT_EQ(window.surface->config().width, 320u);
    EXPECT_EQ(window.surface->config().height, 200u);
    EXPECT_EQ(window.surface->scale_factor(), 1.25);
    EXPECT_FALSE(window.surface->is_dark_mode());
    EXPECT_TRUE(window.surface->views().empty());
    // The dummy is what a view draws with until its channel has had a push, so it exists from
    // creation on.
    const FrameTextures& dummy = window.surface->dummy_textures();
    EXPECT_EQ(dummy.primary.label, "dummy_primary_texture");
    EXPECT_EQ(dummy.secondary.label, "dummy_secondary_texture");
    EXPECT_EQ(dummy.width, 4u);
    EXPECT_EQ(dummy.format, VideoSampleFormat::RGBA);
}

TEST(GpuChannels, ALaterViewOfAChannelReplacesTheEarlierOne) {
    const auto context = GpuContext::create();
    auto window = open_window(context, 100, 100);
    window.surface->update_views({FramebufferView{"cam", 0, 0, 10, 10}, FramebufferView{"cam", 5, 6, 20, 30}});
    ASSERT_EQ(window.surface->views().size(), 1u);
    EXPECT_EQ(window.surface->views().at("cam"), (FramebufferView{"cam", 5, 6, 20, 30}));
    // Two views of one channel still make a single user entry, so dropping the channel once is
    // enough to release it.
    EXPECT_EQ(context->channel_users.at("cam"), std::set<std::uint64_t>{0});
}

TEST(GpuChannels, TexturesAreSharedBetweenSurfacesAndReleasedWithTheLastUser) {
    const auto context = GpuContext::create();
    auto first = open_window(context, 100, 100);
    auto second = open_window(context, 100, 100);
    first.surface->update_views({FramebufferView{"cam", 0, 0, 50, 50}, FramebufferView{"screen", 0, 0, 5, 5}});
    second.surface->update_views({FramebufferView{"cam", 10, 10, 50, 50}});
    ASSERT_TRUE(push_fill(*context, "cam", VideoSampleFormat::BGRA, 4, 4, {1, 2, 3, 255}));
    // Textures are keyed by channel, so two surfaces showing "cam" need one upload; "screen" has
    // no textures because nothing was pushed for it.
    ASSERT_EQ(context->textures.size(), 1u);
    EXPECT_EQ(context->channel_users.at("cam"), (std::set<std::uint64_t>{0, 1}));

    // Both surfaces draw the one upload.
    ASSERT_TRUE(first.surface->render());
    ASSERT_TRUE(second.surface->render());
    EXPECT_EQ(pixel_at(*first.surface, 25, 25), (Pixel{1, 2, 3, 255}));
    // The second surface's view spans 10 to 60, so its centre is at 35 where the first one's is at
    // 25.
    EXPECT_EQ(pixel_at(*second.surface, 35, 35), (Pixel{1, 2, 3, 255}));

    // Destroying a surface gives up its channels. "screen" had no other user and goes, while "cam"
    // keeps its textures for surface 1.
    first.surface.reset();
    EXPECT_EQ(context->channel_users.count("screen"), 0u);
    EXPECT_EQ(context->channel_users.at("cam"), std::set<std::uint64_t>{1});
    EXPECT_EQ(context->textures.count("cam"), 1u);

    // An empty list releases channels just as destruction does, and with the last user gone the
    // textures go too.
    second.surface->update_views({});
    EXPECT_TRUE(context->channel_users.empty());
    EXPECT_TRUE(context->textures.empty());
    // A push for a channel nobody shows is skipped and creates nothing.
    EXPECT_TRUE(push_fill(*context, "cam", VideoSampleFormat::BGRA, 4, 4, {1, 2, 3, 255}));
    // The push above reports success although it stored nothing, so a producer need not know
    // whether its channel is on show.
    EXPECT_TRUE(context->textures.empty());
}

TEST(GpuPush, TexturesFollowTheFramesFormatAndSize) {
    // The expected textures for a frame: the primary has the frame's size, and the secondary holds
    // NV12 chroma or, for formats with one plane, a 4 x 4 placeholder.
    struct Case {
        VideoSampleFormat format;
        std::uint32_t width, height;
        TextureFormat primary;
        std::uint32_t secondary_width, secondary_height;
        TextureFormat secondary;
    };
    const auto context = GpuContext::create();
    auto window = open_window(context, 64, 64);
    window.surface->update_views({FramebufferView{"cam", 0, 0, 64, 64}});
    // The cases run on one channel, so each push meets textures left by the one before and has to
    // replace them. Both NV12 sizes expect chroma of 640 x 360, as 1281 / 2 and 721 / 2 round
    // down; only the luma size tells them apart.
    const Case cases[] = {
        {VideoSampleFormat::BGRA, 8, 6, TextureFormat::Bgra8Unorm, 4, 4, TextureFormat::R8Unorm},
        {VideoSampleFormat::NV12, 1281, 721, TextureFormat::R8Unorm, 640, 360, TextureFormat::Rg8Unorm},
        {VideoSampleFormat::NV12, 1280, 720, TextureFormat::R8Unorm, 640, 360, TextureFormat::Rg8Unorm},
        {VideoSampleFormat::RGBA, 1280, 720, TextureFormat::Rgba8Unorm, 4, 4, TextureFormat::R8Unorm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(quorel_sample::video_sample_format_name(c.format)) + " " + std::to_string(c.width));
        ASSERT_TRUE(push_texture(*context, "cam", patterned_sample(c.format, c.width, c.height)));
        const FrameTextures& textures = context->textures.at("cam");
        EXPECT_EQ(textures.format, c.format);
        EXPECT_EQ(textures.width, c.width);
        EXPECT_EQ(textures.height, c.height);
        EXPECT_EQ(textures.primary.label, "cam_primary");
        EXPECT_EQ(textures.secondary.label, "cam_secondary");
        EXPECT_EQ(textures.primary.format, c.primary);
        EXPECT_EQ(textures.primary.width, c.width);
        EXPECT_EQ(textures.primary.height, c.height);
        EXPECT_EQ(textures.secondary.format, c.secondary);
        EXPECT_EQ(textures.secondary.width, c.secondary_width);
        EXPECT_EQ(textures.secondary.height, c.secondary_height);
        // The next draw binds the new textures.
        ASSERT_TRUE(window.surface->render());
        // The flag in the vertices selects the conversion in the shader, so it has to follow the
        // textures' format at each draw, not the format when the view was added.
        EXPECT_EQ(window.surface->vertex_buffer()[0].is_nv12, c.format == VideoSampleFormat::NV12 ? 1u : 0u);
    }

    // A frame of the same format and size is written into the textures in
    // place.
    const std::uint8_t* texels = context->textures.at("cam").primary.texels.data();
    // The last case left RGBA textures of 1280 x 720, so this push matches them; the unchanged
    // pointer shows that the storage was kept.
    ASSERT_TRUE(push_fill(*context, "cam", VideoSampleFormat::RGBA, 1280, 720, {9, 8, 7, 6}));
    EXPECT_EQ(context->textures.at("cam").primary.texels.data(), texels);
    // Byte 4 is the first byte of the second texel, so the fill was written past the first texel
    // as well.
    EXPECT_EQ(context->textures.at("cam").primary.texels[4], 9);
}

TEST(GpuPush, PaddedRowsAreCopiedWithoutTheirPadding) {
    const auto context = GpuContext::create();
    auto window = open_window(context, 8, 8);
    window.surface->update_views({FramebufferView{"cam", 0, 0, 8, 8}});
    // 3 x 2 luma with rows of 5 bytes, the last row unpadded; chroma 1 x 1.
    PlaneSample sample(VideoSampleFormat::NV12, 3, 2,
                       {OwnedPlane{{1, 2, 3, 0, 0, 4, 5, 6}, 5}, OwnedPlane{{7, 8, 0, 0}, 4}});
    // The luma needs 5 + 3 = 8 bytes, not 10, because the last row may end without padding. A
    // check against stride * height would wrongly refuse this frame.
    ASSERT_TRUE(push_texture(*context, "cam", sample));
    const FrameTextures& textures = context->textures.at("cam");
    EXPECT_EQ(textures.primary.texels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(textures.secondary.texels, (std::vector<std::uint8_t>{7, 8}));
}

TEST(GpuPush, UnreadableFramesFailAndKeepTheLastFrame) {
    struct Case {
        const char* name;
        VideoSampleFormat format;
        std::uint32_t width, height;
        std::vector<OwnedPlane> planes;
    };
    const std::vector<std::uint8_t> luma(16, 100);
    const std::vector<std::uint8_t> chroma(8, 120);
    // Each case breaks one requirement. A 2 x 2 frame of 4-byte pixels has rows of 8 bytes, so 15
    // bytes at stride 8 fall one short, stride 4 would overlap rows, and stride 64 would need 64 +
    // 8 = 72 bytes. NV12 of width 1 has 1 / 2 = 0 chroma texels across.
    const Case cases[] = {
        {"no planes", VideoSampleFormat::BGRA, 2, 2, {}},
        {"NV12 without chroma", VideoSampleFormat::NV12, 4, 4, {OwnedPlane{luma, 4}}},
        {"plane one byte short", VideoSampleFormat::RGBA, 2, 2, {OwnedPlane{std::vector<std::uint8_t>(15), 8}}},
        {"rows narrower than the frame", VideoSampleFormat::BGRA, 2, 2, {OwnedPlane{std::vector<std::uint8_t>(16), 4}}},
        {"stride past the data", VideoSampleFormat::BGRA, 2, 2, {OwnedPlane{std::vector<std::uint8_t>(16), 64}}},
        {"chroma short", VideoSampleFormat::NV12, 4, 4, {OwnedPlane{luma, 4}, OwnedPlane{{1, 2, 3}, 4}}},
        {"zero width", VideoSampleFormat::BGRA, 0, 2, {OwnedPlane{{}, 0}}},
        {"NV12 without chroma texels", VideoSampleFormat::NV12, 1, 4, {OwnedPlane{luma, 1}, OwnedPlane{chroma, 2}}},
    };
    const auto context = GpuContext::create();
    auto window = open_window(context, 8, 8);
    window.surface->update_views({FramebufferView{"cam", 0, 0, 8, 8}});
    // A good frame goes in first, so that there is something a failed push could damage.
    ASSERT_TRUE(push_fill(*context, "cam", VideoSampleFormat::RGBA, 3, 3, {10, 20, 30, 40}));
    // A copy, not a reference: a reference would follow the stored textures and compare them with
    // themselves.
    const FrameTextures before = context->textures.at("cam");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pushed = push_texture(*context, "cam", PlaneSample(c.format, c.width, c.height, c.planes));
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().message, "unable to push data to texture");
        const FrameTextures& after = context->textures.at("cam");
        EXPECT_EQ(after.format, before.format);
        EXPECT_EQ(after.width, before.width);
        EXPECT_EQ(after.primary.texels, before.primary.texels);
    }
}

// Names compare byte by byte, so capitals sort before small letters and a prefix before the longer
// name. The order in which views are passed, here "b" first, has no effect on slots.
TEST(GpuRender, SlotsFollowTheByteOrderOfChannelNames) {
    const auto context = GpuContext::create();
    auto window = open_window(context, 400, 400);
    window.surface->update_views({FramebufferView{"b", 0, 0, 100, 100}, FramebufferView{"a", 100, 0, 100, 100},
                                  FramebufferView{"B", 200, 0, 100, 100}, FramebufferView{"ab", 300, 0, 100, 100}});
    ASSERT_TRUE(window.surface->render());
    const auto vertices = window.surface->vertex_buffer();
    const auto metadata = window.surface->drawn_metadata();
    ASSERT_EQ(metadata.size(), 4u);
    // Slot order: "B", "a", "ab", "b".
    const float expected_x[] = {200, 100, 300, 0};
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(metadata[slot].position[0], expected_x[slot]);
        // All six vertices of a view carry its slot, since the shader uses it to find the metadata
        // and textures.
        for (std::size_t corner = 0; corner < kVerticesPerView; ++corner) {
            EXPECT_EQ(vertices[slot * kVerticesPerView + corner].channel, slot);
        }
        // Clip space runs from -1 to 1 across the surface: x 200 of 400 gives 0, and x 300 gives
        // 0.5.
        EXPECT_EQ(vertices[slot * kVerticesPerView].position[0], expected_x[slot] / 400 * 2 - 1);
    }
}

TEST(GpuRender, VerticesAndFitFollowTheViewsAndFrames) {
    const auto context = GpuContext::create();
    auto window = open_window(context, 900, 600, 1.5);
    window.surface->update_views({FramebufferView{"cam", 10, 20, 400, 400}, FramebufferView{"none", 500, 0, 60, 30}});
    ASSERT_TRUE(push_fill(*context, "cam", VideoSampleFormat::NV12, 1920, 1080, {16, 128, 128}));
    ASSERT_TRUE(window.surface->render());
    const auto metadata = window.surface->drawn_metadata();
    ASSERT_EQ(metadata.size(), 2u);
    // At scale 1.5 the view is 600 x 600 pixels at (15, 30). A 16:9 frame as wide as that is 337.5
    // high, and centring it gives y = 30 + (600 - 337.5) / 2 = 161.25.
    EXPECT_EQ(metadata[0].position, (std::array<float, 2>{15.0f, 161.25f}));
    EXPECT_EQ(metadata[0].size, (std::array<float, 2>{600.0f, 337.5f}));
    // No push yet: the 4 x 4 dummy's square, centred.
    EXPECT_EQ(metadata[1].position, (std::array<float, 2>{(500 + 15) * 1.5f, 0.0f}));
    EXPECT_EQ(metadata[1].size, (std::array<float, 2>{45.0f, 45.0f}));

    // Logical size 600 x 400: the view spans x 10..410, y 20..420.
    const auto vertices = window.surface->vertex_buffer();
    // The positions are compared exactly, so the order of the float operations matters: right is
    // left plus the width, as computing it from 410 directly could round differently. Bottom comes
    // to about -1.1, below the surface's edge, because the view ends at 420 of 400.
    const float left = 10.0f / 600.0f * 2.0f - 1.0f;
    const float right = left + 400.0f / 600.0f * 2.0f;
    const float bottom = 1.0f - 20.0f / 400.0f * 2.0f - 400.0f / 400.0f * 2.0f;
    const float top = bottom + 400.0f / 400.0f * 2.0f;
    // Two triangles sharing the diagonal from left top to right bottom; y points up in clip space,
    // so bottom is the smaller value.
    const std::array<std::array<float, 2>, 6> corners{
        {{left, bottom}, {right, bottom}, {left, top}, {left, top}, {right, bottom}, {right, top}}};
    for (std::size_t i = 0; i < corners.size(); ++i) {
        EXPECT_EQ(vertices[i].position, (std::array<float, 4>{corners[i][0], corners[i][1], 0.0f, 1.0f}));
        EXPECT_EQ(vertices[i].is_nv12, 1u);
        EXPECT_EQ(vertices[i].is_dark_mode, 1u);
        // The second view has had no push and draws with the RGBA dummy, so its six vertices do
        // not carry the NV12 flag.
        EXPECT_EQ(vertices[6 + i].is_nv12, 0u);
    }

    // Bands above and below the frame, the frame between them; the dummy
    // reads as transparent black.
    EXPECT_EQ(pixel_at(*window.surface, 300, 100), (Pixel{23, 23, 23, 255}));
    // Not quite black: 128 / 255 lies a little above the neutral 0.5, which lifts red and blue to
    // 1 and pushes green below zero, where it is clamped.
    EXPECT_EQ(pixel_at(*window.surface, 300, 300), (Pixel{1, 0, 1, 255}));
    EXPECT_EQ(pixel_at(*window.surface, 300, 550), (Pixel{23, 23, 23, 255}));
    // Between the two views, which end at x 615 and begin at x 750, so the dark clear colour
    // shows, distinct from the band colour.
    EXPECT_EQ(pixel_at(*window.surface, 700, 300), (Pixel{10, 10, 10, 255}));
    // Inside the dummy's square, x 772.5 to 817.5. The alpha of 0 reaches the image, so the draw
    // replaces the clear colour and does not blend with it.
    EXPECT_EQ(pixel_at(*window.surface, 780, 20), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(pixel_at(*window.surface, 752, 20), (Pixel{23, 23, 23, 255}));
}

TEST(GpuRender, ThemesClearAndBandTheirOwnColours) {
    struct Case {
        Theme theme;
        Pixel clear;
        Pixel band;
    };
    for (const Case& c : {Case{Theme::Dark, {10, 10, 10, 255}, {23, 23, 23, 255}},
                          Case{Theme::Light, {255, 255, 255, 255}, {246, 248, 246, 255}}}) {
        SCOPED_TRACE(c.theme == Theme::Dark ? "dark" : "light");
        const auto context = GpuContext::create();
        auto window = open_window(context, 40, 40, 1.0, c.theme);
        ASSERT_TRUE(window.surface->render());
        // A surface with no views still clears its image and presents it.
        EXPECT_EQ(window.native->presented, 1);
        EXPECT_TRUE(window.surface->drawn_metadata().empty());
        EXPECT_EQ(pixel_at(*window.surface, 20, 20), c.clear);

        window.surface->update_views({FramebufferView{"wide", 0, 0, 40, 20}});
        ASSERT_TRUE(push_fill(*context, "wide", VideoSampleFormat::BGRA, 4, 1, {50, 60, 70, 255}));
        ASSERT_TRUE(window.surface->render());
        // The 4 x 1 frame fits the 40 x 20 view as 40 x 10, rows 5 to 15. Row 2 is therefore band,
        // row 10 frame, and row 30 lies below the view.
        EXPECT_EQ(pixel_at(*window.surface, 20, 2), c.band);
        EXPECT_EQ(pixel_at(*window.surface, 20, 10), (Pixel{50, 60, 70, 255}));
        EXPECT_EQ(pixel_at(*window.surface, 20, 30), c.clear);

        // A theme change takes effect at the next draw.
        window.surface->set_dark_mode(c.theme != Theme::Dark);
        ASSERT_TRUE(window.surface->render());
        EXPECT_NE(pixel_at(*window.surface, 20, 30), c.clear);
    }
}

TEST(GpuRender, MoreThanEightViewsFailAndKeepTheImage) {
    const auto context = GpuContext::create();
    auto window = open_window(context, 90, 10);
    std::vector<FramebufferView> views;
    for (int i = 0; i < 9; ++i) {
        views.push_back(FramebufferView{"v" + std::to_string(i), i * 10, 0, 10, 10});
    }
    // One view is drawn first, to have an image and a presented count that the failing draw must
    // leave alone.
    window.surface->update_views({views.front()});
    ASSERT_TRUE(window.surface->render());
    const std::vector<std::uint8_t> before = window.surface->image().pixels;

    window.surface->update_views(views);
    const auto drawn = window.surface->render();
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error().message, "Unable to calculate vertices and metadata, too many views");
    // Still 1 from the first draw: the failure comes before anything is presented.
    EXPECT_EQ(window.native->presented, 1);
    EXPECT_EQ(window.surface->image().pixels, before);
    // The views stay registered and keep receiving frames.
    EXPECT_EQ(context->channel_users.size(), 9u);
    // "v8" is the ninth view, the one beyond the limit, so its textures show that the limit
    // applies to drawing and not to registering.
    ASSERT_TRUE(push_fill(*context, "v8", VideoSampleFormat::RGBA, 2, 2, {1, 2, 3, 4}));
    EXPECT_EQ(context->textures.count("v8"), 1u);

    // Removing one leaves eight, which is still allowed; the next render recovers without the
    // surface being created anew.
    views.pop_back();
    window.surface->update_views(views);
    EXPECT_TRUE(window.surface->render());
    EXPECT_EQ(window.surface->drawn_metadata().size(), 8u);
}

TEST(GpuRender, ViewsAreClippedAndEmptyViewsCoverNothing) {
    const auto context = GpuContext::create();
    auto window = open_window(context, 20, 20);
    ASSERT_TRUE(window.surface->render());
    const std::vector<std::uint8_t> cleared = window.surface->image().pixels;

    // A view with no width or no height has no area to shade, not even for its bands, so the image
    // stays equal to the cleared one.
    window.surface->update_views({FramebufferView{"flat", 5, 5, 0, 10}, FramebufferView{"thin", 5, 5, 10, 0}});
    ASSERT_TRUE(window.surface->render());
    EXPECT_EQ(window.surface->image().pixels, cleared);

    // The view spans x -10 to 10 and y 15 to 35, of which x 0 to 10 and y 15 to 20 are on the
    // surface. Pixels 9 and 10 lie on either side of its right edge.
    window.surface->update_views({FramebufferView{"cam", -10, 15, 20, 20}});
    ASSERT_TRUE(push_fill(*context, "cam", VideoSampleFormat::RGBA, 2, 2, {200, 100, 50, 255}));
    ASSERT_TRUE(window.surface->render());
    // The frame was pushed as RGBA but the image is BGRA, so red 200 comes back as the third byte.
    EXPECT_EQ(pixel_at(*window.surface, 0, 19), (Pixel{50, 100, 200, 255}));
    EXPECT_EQ(pixel_at(*window.surface, 9, 15), (Pixel{50, 100, 200, 255}));
    EXPECT_EQ(pixel_at(*window.surface, 10, 15), (Pixel{10, 10, 10, 255}));
    EXPECT_EQ(pixel_at(*window.surface, 0, 14), (Pixel{10, 10, 10, 255}));
}

TEST(GpuRender, ASurfaceWithoutPixelsDrawsNothing) {
    const auto context = GpuContext::create();
    auto window = open_window(context, 0, 30);
    window.surface->update_views({FramebufferView{"cam", 0, 0, 10, 10}});
    // Having no pixels, here a width of 0, counts as success, so the caller can go on drawing
    // while the window has no area.
    ASSERT_TRUE(window.surface->render());
    EXPECT_TRUE(window.surface->image().pixels.empty());
    EXPECT_TRUE(window.surface->drawn_metadata().empty());
    EXPECT_EQ(window.native->presented, 0);

    // Configuring gives the surface a new size though the fake still reports 0 x 30. The view was
    // kept meanwhile, so it is drawn without another update_views.
    window.surface->configure(PhysicalSize{30, 30}, 2.0);
    ASSERT_TRUE(window.surface->render());
    // The size is already in physical pixels, so the scale of 2 does not enlarge the image.
    EXPECT_EQ(window.surface->image().pixels.size(), 30u * 30u * 4u);
    EXPECT_EQ(window.surface->drawn_metadata().size(), 1u);
    EXPECT_EQ(window.native->presented, 1);
}

TEST(GpuShader, Nv12ConvertsWithBt601LimitedRange) {
    // Limited range puts black at luma 16 and neutral chroma at the middle, so this input has to
    // come out as zero in all three colours.
    const shader::Rgba black = shader::nv12_to_rgb(16.0f / 255.0f, 0.5f, 0.5f);
    EXPECT_NEAR(black.r, 0.0f, 1e-6);
    EXPECT_NEAR(black.g, 0.0f, 1e-6);
    EXPECT_NEAR(black.b, 0.0f, 1e-6);
    EXPECT_EQ(black.a, 1.0f);
    const shader::Rgba white = shader::nv12_to_rgb(235.0f / 255.0f, 0.5f, 0.5f);
    for (const float component : {white.r, white.g, white.b}) {
        // White falls just short of 1: 1.164 * 219 / 255 is about 0.99967, which still rounds to
        // 255 when written.
        EXPECT_NEAR(component, 1.164f * 219.0f / 255.0f, 1e-6);
        EXPECT_NEAR(component, 0.99967f, 1e-5);
    }
    // Out-of-range results are clamped on write, not in the shader.
    EXPECT_EQ(shader::to_unorm8(-0.25f), 0);
    EXPECT_EQ(shader::to_unorm8(1.5f), 255);
    // NaN fails ordinary comparisons, so it can slip through a clamp; it is pinned to 0 here.
    EXPECT_EQ(shader::to_unorm8(std::nanf("")), 0);
    // 0.5 * 255 is 127.5, which rounds up to 128 where truncation would give 127.
    EXPECT_EQ(shader::to_unorm8(0.5f), 128);
}

TEST(GpuShader, FragmentStage) {
    std::array<FrameMetadata, kMetadataRecords> metadata{};
    // Position and size in pixels: the frame covers x 10 to 14 and y 10 to 12, so the probes below
    // fall inside or just outside it.
    metadata[0] = FrameMetadata{{10.0f, 10.0f}, {4.0f, 2.0f}};
    metadata[8] = FrameMetadata{{0.0f, 0.0f}, {5.0f, 5.0f}};
    // A 2 x 1 texture: red on the left, blue on the right.
    FrameTextures frame{Texture{"", TextureFormat::Rgba8Unorm, 2, 1, {255, 0, 0, 255, 0, 0, 255, 255}},
                        Texture{"", TextureFormat::R8Unorm, 4, 4, std::vector<std::uint8_t>(16)}, 2, 1,
                        VideoSampleFormat::RGBA};
    std::array<const FrameTextures*, kMaxViews> slots;
    slots.fill(&frame);
    // Shades one point and returns r, g, b, a, the shader's order, not the image's. NV12 is off,
    // so the texels are read as plain RGBA.
    const auto at = [&](float px, float py, std::uint32_t channel, bool dark) {
        const shader::Rgba colour = shader::fragment(px, py, {channel, false, dark}, metadata, slots);
        return std::array<float, 4>{colour.r, colour.g, colour.b, colour.a};
    };
    const std::array<float, 4> dark_background{0.09019607843f, 0.09019607843f, 0.09019607843f, 1.0f};
    const std::array<float, 4> light_background{0.96484375f, 0.973f, 0.96484375f, 1.0f};
    // Left of and below the frame: background of the theme.
    EXPECT_EQ(at(9.5f, 11.0f, 0, true), dark_background);
    EXPECT_EQ(at(9.5f, 11.0f, 0, false), light_background);
    EXPECT_EQ(at(11.0f, 12.5f, 0, true), dark_background);
    // Texel centres sample their texel; the edges blend with the opposite
    // texel, as repeat addressing wraps.
    EXPECT_EQ(at(11.0f, 11.0f, 0, true), (std::array<float, 4>{1, 0, 0, 1}));
    // (13 - 10) / 4 = 0.75 across a texture two texels wide is the centre of the right one, as x
    // 11 gives 0.25, the centre of the left.
    EXPECT_EQ(at(13.0f, 11.0f, 0, true), (std::array<float, 4>{0, 0, 1, 1}));
    // At the left edge the position is 0, midway between the red texel and the one before it,
    // which wraps round to blue: half of each.
    EXPECT_EQ(at(10.0f, 11.0f, 0, true), (std::array<float, 4>{0.5f, 0, 0.5f, 1}));
    // Slot 8 has metadata but no textures: blue inside, background outside.
    EXPECT_EQ(at(2.5f, 2.5f, 8, true), (std::array<float, 4>{0, 0, 1, 1}));
    // x 5.5 lies past the 5 x 5 area of slot 8, so the ordinary background applies there too.
    EXPECT_EQ(at(5.5f, 2.5f, 8, false), light_background);
}

// The render pass shades each view row by row; every pixel must be what the
// fragment stage gives for it, and pixels no view covers keep the clear colour.
TEST(GpuRender, MatchesTheFragmentStagePixelByPixel) {
    const auto context = GpuContext::create();
    // An odd size and a fractional scale put many view edges between pixels, where a row-wise
    // renderer and a per-pixel one are most likely to disagree.
    auto window = open_window(context, 97, 61, 1.25, Theme::Light);
    window.surface->update_views({FramebufferView{"a", 3, 2, 40, 30}, FramebufferView{"b", 30, 10, 33, 21},
                                  FramebufferView{"c", -7, 25, 25, 40}, FramebufferView{"d", 60, 1, 17, 13}});
    ASSERT_TRUE(push_texture(*context, "a", patterned_sample(VideoSampleFormat::NV12, 13, 9)));
    ASSERT_TRUE(push_texture(*context, "b", patterned_sample(VideoSampleFormat::BGRA, 7, 5)));
    ASSERT_TRUE(push_texture(*context, "c", patterned_sample(VideoSampleFormat::RGBA, 5, 11)));
    // Nothing is pushed for "d", so it is drawn with the dummy textures.
    ASSERT_TRUE(window.surface->render());

    const auto vertices = window.surface->vertex_buffer();
    std::array<const FrameTextures*, kMaxViews> slots;
    // Filled with the dummy first, so "d" and the unused slots have something valid to point at.
    slots.fill(&window.surface->dummy_textures());
    for (const char* channel : {"a", "b", "c"}) {
        // The letter gives the slot because the names sort as a, b, c, d. The pointers go into the
        // context's textures, so no push may follow while they are in use.
        slots[static_cast<std::size_t>(channel[0] - 'a')] = &context->textures.at(channel);
    }
    // Rounds to 1/256 of a pixel. View "b" starts at 30 * 1.25 = 37.5, exactly a pixel centre, and
    // the trip through clip space could return 37.500004 and lose that column.
    const auto snap = [](float position) { return std::nearbyint(position * 256.0f) / 256.0f; };
    std::size_t shaded = 0;
    for (std::uint32_t y = 0; y < 61; ++y) {
        for (std::uint32_t x = 0; x < 97; ++x) {
            const float px = static_cast<float>(x) + 0.5f;
            const float py = static_cast<float>(y) + 0.5f;
            shader::Rgba expected = shader::kLightClear;
            // Views are tried in slot order and a later one overwrites the result, so where "a"
            // and "b" overlap "b" wins, without blending.
            for (std::size_t view = 0; view < 4; ++view) {
                const Vertex* corners = &vertices[view * kVerticesPerView];
                // Maps clip space back to pixels. Corner 0 is left bottom, 1 right bottom and 2
                // left top, which together give all four edges.
                const float left = snap((corners[0].position[0] + 1.0f) * 0.5f * 97.0f);
                const float right = snap((corners[1].position[0] + 1.0f) * 0.5f * 97.0f);
                // y is flipped, as clip space grows upwards and image rows grow downwards.
                const float top = snap((1.0f - corners[2].position[1]) * 0.5f * 61.0f);
                const float bottom = snap((1.0f - corners[0].position[1]) * 0.5f * 61.0f);
                // Left and top edges are included, right and bottom ones not, so views that share
                // an edge would not both cover a pixel centre lying on it.
                if (left <= px && px < right && top <= py && py < bottom) {
                    expected = shader::fragment(px, py, {corners[0].channel, corners[0].is_nv12 == 1, false},
                                                window.surface->frames_metadata().first<kMetadataRecords>(), slots);
                    ++shaded;
                }
            }
            const Pixel want{shader::to_unorm8(expected.b), shader::to_unorm8(expected.g),
                             shader::to_unorm8(expected.r), shader::to_unorm8(expected.a)};
            // Stops at the first mismatch; an error in the setup could otherwise report up to 97 *
            // 61 = 5917 pixels.
            ASSERT_EQ(pixel_at(*window.surface, x, y), want) << "at " << x << ", " << y;
        }
    }
    // Guards against a loop that compares little but clear colour. The four views cover 4030
    // pixels, overlaps counted for each view, and "a" alone covers 1900, too few to pass.
    EXPECT_GT(shaded, 2000u);
}

}  // namespace
}  // namespace quorel_window::gpu
