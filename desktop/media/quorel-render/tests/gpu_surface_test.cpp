// The GPU surface: the choice of device, and frames drawn on Mesa's software
// device (admitted as tests admit it) against the CPU canvas's.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "paint_support.hpp"
#include "plane_sample.hpp"
#include "probe_support.hpp"
#include "quorel_render/video/pipeline/canvas.hpp"
#include "quorel_render/video/pipeline/layer_paint.hpp"
#include "quorel_render/video/pipeline/surface.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "video/pipeline/gpu/device.hpp"
#include "video/pipeline/gpu/gpu_surface.hpp"
#include "video/pipeline/gpu/shaders.hpp"

// A namespace of its own: test sources share units.
namespace quorel_render::gpu_surface_test {

namespace pipeline = quorel_render::video::pipeline;
namespace gpu = quorel_render::video::pipeline::gpu;
using quorel_sample::VideoSampleFormat;
using quorel_window::tool::OwnedPlane;
using quorel_window::tool::PlaneSample;
using quorel_render::test::paint_of;
using quorel_render::test::solid_frame;
using quorel_render::video::pipeline::FrameResult;

// Devices as EGL lists them: marked software or not, with the renderer their
// context names, or a context that cannot be made.
struct FakeDevice {
    // The device's own mark, known before a context is opened. The renderer name is a second
    // source and can say otherwise.
    bool software = false;
    std::string renderer;  // empty: no context
};

struct FakeContext {
    // The position in the device list, carried along so that a test can tell which device a
    // returned context came from.
    std::size_t index = 0;
    std::string name;
    std::string renderer() const { return name; }
};

// Stands in for the device list that choose_device walks. It offers the count, the software mark
// and the opening of a context, and notes each opening, so a test sees the devices tried as well
// as the one taken.
struct FakeDevices {
    std::vector<FakeDevice> devices;
    std::vector<std::size_t> opened;

    std::size_t count() const { return devices.size(); }
    bool software(std::size_t i) const { return devices[i].software; }
    std::expected<FakeContext, std::string> open(std::size_t i) {
        // Noted before the outcome is known, so failed attempts are part of the record too.
        opened.push_back(i);
        if (devices[i].renderer.empty()) {
            return std::unexpected("eglCreateContext failed");
        }
        return FakeContext{i, devices[i].renderer};
    }
};

// The choice rests on two checks. A device marked as software is passed over without being opened,
// and an opened one is still refused when its renderer name is that of a software renderer.
TEST(GpuDevice, TakesTheFirstHardwareDeviceWithAContext) {
    struct Case {
        std::string name;
        std::vector<FakeDevice> devices;
        bool allow_software;
        // Empty when no device may be taken, in which case an error is expected.
        std::optional<std::size_t> chosen;
        // The indices expected to be opened, in order. A device missing here was skipped by its
        // mark or came after the chosen one.
        std::vector<std::size_t> opened;
    };
    const FakeDevice software{.software = true, .renderer = "llvmpipe (LLVM 15.0.6, 256 bits)"};
    const FakeDevice hardware{.software = false, .renderer = "AMD Radeon RX 6600 (radeonsi, navi23)"};
    const FakeDevice failing{.software = false, .renderer = ""};
    // A device not marked software whose context renders in software.
    const FakeDevice unmarked{.software = false, .renderer = "softpipe"};
    // In "software first" device 0 is skipped by its mark, so the record is {1}. In "named
    // software" device 0 has to be opened before its name can rule it out, and device 1 then
    // fails, which gives {0, 1} and no choice. In the last case device 0 fails and the admitted
    // software device 1 is taken, although hardware follows at index 2: the switch makes software
    // equal, not second best.
    const std::vector<Case> cases = {
        {"software first", {software, hardware}, false, 1, {1}},
        {"a failing context goes on", {failing, hardware, hardware}, false, 1, {0, 1}},
        {"only software", {software}, false, std::nullopt, {}},
        {"named software", {unmarked, failing}, false, std::nullopt, {0, 1}},
        {"no devices", {}, false, std::nullopt, {}},
        {"the switch admits software", {failing, software, hardware}, true, 1, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake for each case, so that the record of openings starts empty.
        FakeDevices devices{c.devices, {}};
        const auto chosen = gpu::choose_device(devices, c.allow_software);
        EXPECT_EQ(devices.opened, c.opened);
        if (c.chosen) {
            ASSERT_TRUE(chosen.has_value()) << chosen.error();
            EXPECT_EQ(chosen->index, *c.chosen);
        } else {
            ASSERT_FALSE(chosen.has_value());
            // One message covers an empty list, skipped devices and failed contexts alike. The
            // text of a single failed opening does not come through.
            EXPECT_EQ(chosen.error(), "Failed to get hardware adapter and device");
        }
    }
    // The names are matched within a longer string and whatever their case. "Mesa" alone must not
    // count, because hardware drivers carry it as well, as the third name shows.
    EXPECT_TRUE(gpu::names_software_renderer("Mesa swrast"));
    EXPECT_TRUE(gpu::names_software_renderer("LLVMPIPE"));
    EXPECT_FALSE(gpu::names_software_renderer("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"));
}

// Makes a surface with software devices admitted. A failure is recorded here and returned as null,
// because the ASSERT macros cannot be used in a function that returns a value; callers have to
// check for null before they draw.
std::unique_ptr<pipeline::SurfaceManager> software_surface(std::int32_t width, std::int32_t height) {
    auto surface = gpu::create_gpu_surface(width, height, {.allow_software = true});
    EXPECT_TRUE(surface.has_value()) << surface.error();
    return surface ? std::move(*surface) : nullptr;
}

// Each program is broken on its own, to show that its compilation is checked while the surface is
// made and not at the first draw that needs it.
TEST(GpuSurface, AShaderThatDoesNotCompileFailsTheConstruction) {
    struct Case {
        // A pointer to member, so that one loop body can break either program.
        std::string gpu::ShaderSources::* program;
        std::string error;
    };
    for (const Case& c : {Case{&gpu::ShaderSources::zoom, "Failed to create zoom blur runtime effect: "},
                          Case{&gpu::ShaderSources::blur, "Failed to create shadow blur shader: "}}) {
        SCOPED_TRACE(c.error);
        // A new copy for each case. Otherwise the program broken first would still be broken in
        // the second case and could fail under the wrong message.
        gpu::ShaderSources broken = gpu::shader_sources();
        // Appended at the end, the function leaves the program's own code as it was. Nothing has
        // to call it: assigning to an unknown identifier is already a compile error.
        broken.*c.program += "\nvoid broken() { undeclared = 1; }\n";
        // The sources are handed over by address, so they have to outlive this call.
        const auto surface = gpu::create_gpu_surface(64, 64, {.allow_software = true, .shaders = &broken});
        ASSERT_FALSE(surface.has_value());
        EXPECT_TRUE(surface.error().starts_with(c.error)) << surface.error();
        // The identifier can come only from the shader compiler's log, so this shows that the log
        // is passed on behind the fixed prefix.
        EXPECT_TRUE(surface.error().contains("undeclared")) << surface.error();
    }
    // Sizes beyond any texture fail here; the CPU surface then reports them.
    EXPECT_EQ(gpu::create_gpu_surface(0, 64, {.allow_software = true}).error(), "Failed to create surface");
    // 1 << 30 is 1073741824 pixels a side. It fits the signed 32-bit width, so the refusal is not
    // due to an overflow of the argument.
    EXPECT_EQ(gpu::create_gpu_surface(1 << 30, 64, {.allow_software = true}).error(), "Failed to create surface");
}

// Follows one surface through a refused read, a pooled read and an owned read. The picture has to
// stay on the canvas through all three, and frames already read must not change with it.
TEST(GpuSurface, ReadsFramesBackAsBgraAndSurvivesAFailedReadBack) {
    // Gives the four bytes of a pixel in memory order, which is B, G, R, A for these frames. Rows
    // are stepped by the plane's own row length and not by a computed width.
    const auto pixel = [](const quorel_sample::VideoSample& sample, std::size_t x, std::size_t y) {
        const auto planes = sample.data()->view()->planes();
        const std::uint8_t* p = planes.at(0).data.data() + y * planes[0].bytes_per_row + x * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // GL's own BGRA read, and the swizzling pass of devices without one.
    for (const bool swizzle : {false, true}) {
        SCOPED_TRACE(swizzle ? "swizzled" : "read as BGRA");
        auto made = gpu::create_gpu_surface(1280, 720, {.allow_software = true, .swizzle_read = swizzle});
        ASSERT_TRUE(made.has_value()) << made.error();
        pipeline::SurfaceManager& surface = **made;
        pipeline::Canvas& canvas = surface.canvas();
        // An opaque black ground gives the undrawn half a known value, alpha included.
        canvas.fill({0, 0, 0, 255});
        // Only the left half is painted, x from 0 up to 640, so each later check can look at a
        // painted and an unpainted side.
        canvas.draw_round_rect({0, 0, 640, 720}, 0,
                               paint_of(solid_frame(16, 16, {255, 0, 0, 255}),
                                        {.destination_rect = pipeline::Rect{0, 0, 640, 720}}));

        // A pool that cannot make buffers fails this read-back alone.
        auto refused = surface.read_frame(quorel_shared_pool::ProducerPool({.name = "bad_scope"}));
        // The refusal is an error and not a quiet change to owned memory. The next read, with a
        // working pool, must still find the picture drawn above.
        ASSERT_FALSE(refused.has_value());
        EXPECT_FALSE(refused.error().empty());

        // The process id keeps overlapping runs out of each other's buffers.
        const std::string scope = "gpuframes" + std::to_string(getpid());
        const quorel_shared_pool::ProducerPool pool({.drop_delay_ms = 0, .name = scope, .delayed_drop = false});
        auto pooled = surface.read_frame(pool);
        ASSERT_TRUE(pooled.has_value()) << pooled.error();
        const auto& frame = static_cast<const pipeline::SurfaceFrame&>(**pooled);
        EXPECT_EQ(frame.buffer().storage(), quorel_render::FrameBufferStorage::Pooled);
        // 1280 pixels of 4 bytes make 5120, so the rows are packed without padding.
        EXPECT_EQ(frame.bytes_per_row(), 5120U);
        EXPECT_EQ(frame.buffer().data().size(), 1280U * 720 * 4);
        EXPECT_EQ(pixel(frame, 100, 300), (std::array<int, 4>{0, 0, 255, 255}));  // red, as B, G, R, A
        EXPECT_EQ(pixel(frame, 1000, 719), (std::array<int, 4>{0, 0, 0, 255}));

        // The next frame, drawn and read on another thread (a renderer's),
        // goes over the kept picture; the surface is dropped on this one.
        FrameResult owned;
        std::thread([&] {
            canvas.draw_round_rect({640, 0, 1280, 360}, 0,
                                   paint_of(solid_frame(16, 16, {0, 255, 0, 255}),
                                            {.destination_rect = pipeline::Rect{640, 0, 1280, 360}}));
            // Without a pool the frame gets memory of its own, which the storage check below
            // confirms.
            owned = surface.read_frame(std::nullopt);
        }).join();
        ASSERT_TRUE(owned.has_value()) << owned.error();
        EXPECT_EQ(static_cast<const pipeline::SurfaceFrame&>(**owned).buffer().storage(),
                  quorel_render::FrameBufferStorage::Owned);
        // Red is left over from the first drawing. The next two points tell up from down: green
        // fills the right half for y below 360 and black remains under it, so a picture read
        // upside down would swap them.
        EXPECT_EQ(pixel(**owned, 100, 300), (std::array<int, 4>{0, 0, 255, 255}));
        EXPECT_EQ(pixel(**owned, 1000, 100), (std::array<int, 4>{0, 255, 0, 255}));
        EXPECT_EQ(pixel(**owned, 1000, 500), (std::array<int, 4>{0, 0, 0, 255}));
        // The pooled frame still holds black where the canvas has since turned green, so a
        // read-back is a copy of its moment and not a view of the surface.
        EXPECT_EQ(pixel(frame, 1000, 100), (std::array<int, 4>{0, 0, 0, 255}));
    }
}

// A frame with a pattern, so that misplaced samples show; its steps are
// gentle enough that the filters' weight precision stays within 2.
std::shared_ptr<const quorel_sample::VideoSample> pattern_frame(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t padding = 0,
                                                                VideoSampleFormat format = VideoSampleFormat::RGBA) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The first byte grows by 7 a column and the second by 5 a row, and the third switches
            // between 0 and 120 in cells of 4 x 4. A shift along either axis, or swapped channels,
            // therefore changes the values. The casts keep the low eight bits: column 37 gives
            // 259, stored as 3.
            bytes.insert(bytes.end(), {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                                       static_cast<std::uint8_t>((x / 4 + y / 4) % 2 * 120), 255});
        }
        // Filler after each row that belongs to no pixel. It shows up in the picture if a reader
        // steps by the width instead of the row length.
        bytes.insert(bytes.end(), padding * 4, 0x55);
    }
    // The row length counts the padding: a width of 40 with 3 pixels of padding gives 43 * 4 = 172
    // bytes.
    return std::make_shared<PlaneSample>(format, width, height,
                                         std::vector<OwnedPlane>{{bytes, (width + padding) * 4}});
}

struct Area {
    // In canvas pixels, with right and bottom exclusive, as the loops in difference() read them.
    std::uint32_t left, top, right, bottom;
};

struct Scene {
    std::string name;
    std::int32_t width;
    std::int32_t height;
    // Called once for each canvas under comparison, so a second call has to draw the same as the
    // first.
    std::function<void(pipeline::Canvas&)> draw;
    // May be empty, which leaves the scene to the check on the mean alone.
    std::vector<Area> interiors;  // exact to 2 there
};

// The shadow lies 20 pixels below its layer, and its blur spreads to every side.
const pipeline::DropShadow kShadow{.dx = 0, .dy = 20, .sigma = 20, .color = 0x64000000};

std::vector<Scene> scenes() {
    namespace tl = quorel_render::timeline;
    // Binds a frame, a rectangle and a radius into a drawing. Everything is captured by value,
    // since the drawings run after scenes() has returned and have to keep their frames alive. The
    // closure is mutable because it completes its own copy of the options on each call.
    const auto layer = [](std::shared_ptr<const quorel_sample::VideoSample> frame, pipeline::Rect rect, float radius,
                          pipeline::LayerPaintOptions options = {}) {
        return [frame, rect, radius, options](pipeline::Canvas& canvas) mutable {
            // The paint is told the same rectangle and radius that the canvas is given. If the two
            // differed, the picture would not fit the shape it is drawn into.
            options.destination_rect = rect;
            options.border_radius = radius;
            canvas.draw_round_rect(rect, radius, paint_of(frame, options));
        };
    };
    // Puts a background under a drawing. The fill has to come first, as it covers the whole
    // canvas.
    const auto on = [](pipeline::Rgba background, std::function<void(pipeline::Canvas&)> draw) {
        return [background, draw](pipeline::Canvas& canvas) {
            canvas.fill(background);
            draw(canvas);
        };
    };
    const pipeline::Rgba purple{117, 58, 136, 255};
    // The interiors keep clear of edges, where smoothing may differ between the canvases. In the
    // first scene a point 10 pixels in from both sides is about 12.7 from the centre of the
    // corner's circle, within its radius of 19, so it is full colour. The strip above y = 60 is
    // background: the shadow's upper edge is at 120, three sigmas away. In the scene with a
    // million pixels a side every corner is far outside, so the whole canvas is interior. The zoom
    // blur names no interior.
    return {
        {"rounded layer and its shadow",
         400,
         300,
         on(purple, layer(solid_frame(64, 64, {255, 0, 0, 255}), {100, 100, 300, 200}, 19, {.drop_shadow = kShadow})),
         {{110, 110, 290, 190}, {0, 0, 400, 60}}},
        {"translucent layer casting the shadow of its alpha",
         400,
         300,
         on(purple, layer(solid_frame(64, 64, {128, 0, 0, 128}), {100, 100, 300, 200}, 19, {.drop_shadow = kShadow})),
         {{110, 110, 290, 190}}},
        {"faded layer",
         32,
         32,
         on({0, 0, 0, 255}, layer(solid_frame(8, 8, {255, 255, 255, 255}), {0, 0, 32, 32}, 0, {.opacity = 0.25F})),
         {{2, 2, 30, 30}}},
        {"padded BGRA pattern, enlarged",
         300,
         200,
         on(purple, layer(pattern_frame(40, 30, 3, VideoSampleFormat::BGRA), {20, 10, 260, 190}, 12,
                          {.source_rect = pipeline::Rect{0, 0, 40, 30}})),
         {{30, 20, 250, 180}}},
        {"frame shown below half size",
         200,
         100,
         on({0, 0, 0, 255}, layer(test::striped_frame(), {0, 0, 200, 100}, 0)),
         {{4, 4, 196, 96}}},
        {"source rectangle of a larger frame",
         320,
         180,
         on(purple, layer(pattern_frame(64, 48), {10, 10, 310, 170}, 30,
                          {.source_rect = pipeline::Rect{8, 4, 56, 40}, .drop_shadow = kShadow})),
         {{40, 40, 280, 140}}},
        {"zoom blur with its shadow",
         240,
         200,
         on(purple, layer(pattern_frame(40, 30), {30, 20, 190, 140}, 16,
                          {.drop_shadow = kShadow, .zoom_blur = pipeline::ZoomBlur{.center = {200, 30}, .factor = 0.3F}})),
         {}},
        {"layer a million pixels a side, with its shadow",
         64,
         48,
         on(purple, layer(solid_frame(64, 64, {255, 0, 0, 255}), {-1.0e6F, -1.0e6F, 1.0e6F, 1.0e6F}, 19,
                          {.drop_shadow = kShadow})),
         {{0, 0, 64, 48}}},
        {"gradient background",
         160,
         90,
         [](pipeline::Canvas& canvas) {
             // Drawn without a fill beneath it, and with the whole canvas as its interior, so the
             // gradient itself has to reach every pixel.
             pipeline::paint_background(160, 90, canvas, tl::Gradient{{255, 0, 0}, {0, 0, 255}});
         },
         {{0, 0, 160, 90}}},
    };
}

// The mean of |a - b| over every channel, and the largest within `areas`.
std::pair<double, int> difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                  std::uint32_t width, const std::vector<Area>& areas) {
    double total = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        total += std::abs(int{a[i]} - int{b[i]});
    }
    // Stays 0 when there are no areas, so a limit on it then holds by itself.
    int largest = 0;
    for (const Area& area : areas) {
        for (std::uint32_t y = area.top; y < area.bottom; ++y) {
            for (std::uint32_t x = area.left; x < area.right; ++x) {
                for (std::size_t c = 0; c < 4; ++c) {
                    // Widened before the multiplication, so that the product is not formed in 32
                    // bits. With a width of 400, pixel (110, 110) starts at (110 * 400 + 110) * 4
                    // = 176440.
                    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4 + c;
                    largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
                }
            }
        }
    }
    return {total / static_cast<double>(a.size()), largest};
}

// Takes the CPU canvas as the reference and runs each scene on a new pair of canvases, so nothing
// carries over from one scene to the next.
TEST(GpuSurface, DrawsWhatTheCpuCanvasDraws) {
    for (const Scene& scene : scenes()) {
        SCOPED_TRACE(scene.name);
        auto cpu = pipeline::Canvas::create(scene.width, scene.height);
        ASSERT_TRUE(cpu.has_value());
        auto surface = software_surface(scene.width, scene.height);
        // Stops the test here, since the surface is dereferenced below.
        ASSERT_NE(surface, nullptr);
        scene.draw(*cpu);
        scene.draw(surface->canvas());
        const auto [mean, largest] = difference(cpu->pixels(), surface->canvas().pixels(),
                                                static_cast<std::uint32_t>(scene.width), scene.interiors);
        // The mean covers edges, shadows and blurs but thins out local errors: one byte in a
        // hundred that is off by 100 adds just 1 to it. The limit on the interiors catches those.
        EXPECT_LT(mean, 2.0);
        EXPECT_LE(largest, 2);
    }
}

// The probe's frames: with the switch on the software device, without it on
// the CPU canvas (no machine here has a GPU).
class GpuProbe : public test::ProbeRun {
protected:
    struct Drawn {
        std::string name;
        // JSON members without the enclosing braces; script() adds the operation and the image
        // path around them.
        std::string fields;
        // Points as x, y where the two runs are compared channel by channel. They have to lie away
        // from edges.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> interior;
    };

    // Writes one JSON object a line, which is one draw for the probe. The run's suffix goes into
    // the image name, so the second run does not overwrite the pictures of the first.
    std::string script(const std::vector<Drawn>& draws, const std::string& run) {
        std::string text;
        for (const Drawn& draw : draws) {
            text += R"({"op":"draw",)" + draw.fields + R"(,"ppm":")" + (folder_ / (draw.name + run)).string() +
                    "\"}\n";
        }
        return text;
    }

    // R, G, B rows of a binary PPM.
    std::pair<std::string, std::string> image(const std::string& name) {
        const std::string text = test::read_file(folder_ / name);
        // Three newlines end the header of a binary PPM as written here. The search has to stop
        // there, because a pixel byte may have the value of a newline too.
        std::size_t end = 0;
        for (int line = 0; line < 3; ++line) {
            end = text.find('\n', end) + 1;
        }
        return {text.substr(0, end), text.substr(end)};
    }
};

// Gives the same script to the probe twice, once with the software device admitted and once
// without, then compares the printed text exactly and the pictures within a tolerance.
TEST_F(GpuProbe, DrawsTheCanvasFramesOnTheSoftwareDeviceWithTheSwitch) {
    const std::string red_camera =
        R"({"name":"Camera:0","width":1920,"height":1080,"format":"RGBA","fill":[255,0,0,255]})";
    // The same four bytes as the camera's, but read as BGRA they are blue. A mix-up of the formats
    // would make both layers one colour.
    const std::string blue_screen =
        R"({"name":"Screen:0","width":1920,"height":1080,"format":"BGRA","fill":[255,0,0,255]})";
    // Ends in an open "progress" member, to which each use adds its number.
    const std::string to_corner =
        R"("width":1920,"height":1080,"base_width":1920,"base_height":1080,"background":null,)"
        R"("layout":{"kind":"CornerOverlay","main_layer":"Screen:0","overlay_layer":"Camera:0","corner":"TopRight"},)"
        R"("previous":{"kind":"CameraFullscreen","layer":"Camera:0"},"frames":[)" +
        red_camera + "," + blue_screen + R"(],"pool":null,"probe":[],"progress":)";
    const std::string pool = "gpuprobepool" + std::to_string(getpid());
    // The points are picked from the geometry. At the end of the corner move the camera covers 288
    // pixels from (1594, 38), and its centre is (1738, 182). In "apart" the layer stays within the
    // top 100 rows and left of x = 400, so both points see the gradient. In "rounded" (150, 150)
    // is 50 pixels in from the corner, beyond the radius of 40, and (900, 600) is background.
    const std::vector<Drawn> draws = {
        {"corner-quarter", to_corner + "0.25", {{960, 540}, {60, 1060}}},
        {"corner-end", to_corner + "1", {{960, 540}, {1738, 182}}},
        {"apart",
         R"("width":640,"height":480,"base_width":640,"base_height":480,"background":{"kind":"Gradient",)"
         R"("from":[20,200,40],"to":[240,30,90]},"previous":{"kind":"Custom","sources":[{"id":"a","x":0,"y":0,)"
         R"("width":100,"height":100,"border_radius":0}]},"layout":{"kind":"Custom","sources":[{"id":"a","x":300,)"
         R"("y":0,"width":100,"height":100,"border_radius":0}]},"progress":0.5,"frames":[{"name":"a","width":100,)"
         R"("height":100,"format":"BGRA","fill":[0,0,255,255]}],"pool":null,"probe":[])",
         {{10, 470}, {630, 10}}},
        {"rounded",
         R"("width":1280,"height":720,"base_width":1280,"base_height":720,"background":{"kind":"Solid",)"
         R"("color":[117,58,136]},"layout":{"kind":"Custom","sources":[{"id":"a","x":100,"y":100,"width":400,)"
         R"("height":300,"border_radius":40}]},"previous":null,"frames":[{"name":"a","width":640,"height":480,)"
         R"("format":"RGBA","fill":[255,0,0,255]}],"probe":[[300,250]],"pool":")" +
             pool + "\"",
         {{300, 250}, {150, 150}, {900, 600}}},
    };
    const std::string gpu = run(script(draws, "-gpu"), "QUOREL_RENDER_ALLOW_SOFTWARE_GPU=1");
    std::size_t accelerated = 0;
    // Counts the log line's occurrences. Each round moves one character past the last match,
    // without which the same match would be found forever.
    for (std::size_t at = 0; (at = errors_.find("using accelerated GPU surface manager", at)) != std::string::npos;
         ++at) {
        ++accelerated;
    }
    // One message for each draw; a total below that means some draw did not use the GPU surface.
    EXPECT_EQ(accelerated, draws.size()) << errors_;
    EXPECT_FALSE(errors_.contains("falling back")) << errors_;
    const auto lines = test::lines_of(gpu);
    ASSERT_EQ(lines.size(), 16U) << gpu;
    // The last draw is the one with a point to probe, so its pixels form the last line of the
    // output and its frame the line before.
    EXPECT_EQ(lines[15], "pixels [[0,0,255,255]]");  // red read back as B, G, R, A
    EXPECT_EQ(lines[14],
              R"(frame {"width":1280,"height":720,"bytes_per_row":5120,"format":"BGRA","storage":"Pooled"})");

    const std::string cpu = run(script(draws, "-cpu"));
    EXPECT_TRUE(errors_.contains("falling back to cpu surface manager")) << errors_;
    // The frame lines are part of this text, so row length, format and storage have to agree as
    // well.
    EXPECT_EQ(cpu, gpu);  // the same layers, placements and probed pixels
    for (const Drawn& draw : draws) {
        SCOPED_TRACE(draw.name);
        const auto [gpu_header, gpu_pixels] = image(draw.name + "-gpu");
        const auto [cpu_header, cpu_pixels] = image(draw.name + "-cpu");
        // Equal headers mean equal sizes, which lets one index serve both images below.
        ASSERT_EQ(gpu_header, cpu_header);
        ASSERT_EQ(gpu_pixels.size(), cpu_pixels.size());
        double total = 0.0;
        for (std::size_t i = 0; i < gpu_pixels.size(); ++i) {
            // The elements are char, which may be signed: a byte of 200 would then read as -56.
            // Hence the casts before the subtraction.
            total += std::abs(int{static_cast<std::uint8_t>(gpu_pixels[i])} - static_cast<std::uint8_t>(cpu_pixels[i]));
        }
        EXPECT_LT(total / static_cast<double>(gpu_pixels.size()), 2.0);
        // Skips the three characters "P6" and newline; the conversion then stops at the space
        // after the width, so "1920 1080" gives 1920.
        const std::size_t width = std::stoul(gpu_header.substr(3));
        for (const auto& [x, y] : draw.interior) {
            for (std::size_t c = 0; c < 3; ++c) {
                // Three bytes a pixel and no row padding: (10, 470) in an image 640 wide starts at
                // (470 * 640 + 10) * 3 = 902430.
                const std::size_t i = (y * width + x) * 3 + c;
                EXPECT_NEAR(static_cast<std::uint8_t>(gpu_pixels[i]), static_cast<std::uint8_t>(cpu_pixels[i]), 2)
                    << x << ", " << y << " channel " << c;
            }
        }
    }
}

}  // namespace quorel_render::gpu_surface_test
