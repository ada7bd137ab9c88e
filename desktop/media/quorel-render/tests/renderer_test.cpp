// The renderer's choices of one frame (layout, transition, layers to load),
// its layer boxes and messages, and a frame that fails and is tried again.

#include "quorel_render/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "quorel_render/video/pipeline.hpp"
#include "quorel_render/video/pipeline/source.hpp"
#include "quorel_render/video/renderer.hpp"

namespace renderer_test {

namespace tl = quorel_render::timeline;
using quorel_render::video::pipeline::frame_layout;
using quorel_render::video::pipeline::FrameLayout;
using quorel_render::video::pipeline::layer_times;
using quorel_render::video::pipeline::LayerTime;
using namespace quorel_time::literals;
using quorel_time::ticks_from_seconds;


std::shared_ptr<const tl::LayoutSegment> segment(std::optional<tl::RenderLayoutKind> kind, double start, double end,
                                                 bool transition) {
    return std::make_shared<const tl::LayoutSegment>(tl::LayoutSegment{std::move(kind), ticks_from_seconds(start), ticks_from_seconds(end), transition});
}

const tl::RenderLayoutKind kScreen{tl::ScreenFullscreen{"S"}};
const tl::RenderLayoutKind kCamera{tl::CameraFullscreen{"C"}};
const tl::RenderLayoutKind kSide{tl::Side{.main_layer = "S", .side_layer = "C", .side_position = {}}};

TEST(FrameLayout, ATransitionRunsForFourTenthsOfASecondAfterALayoutThatAsksForIt) {
    tl::Timeline timeline;
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(tl::LayoutSegments{
        segment(kScreen, 0.0, 0.5, true),       // the first: nothing to move from
        segment(kSide, 0.5, 1.5, true),         // from the screen
        segment(std::nullopt, 1.5, 2.5, true),  // background only
        segment(kCamera, 2.5, 3.0, true),       // the one before has no layout
        segment(kScreen, 3.0, 4.0, false),      // asks for none
    });
    struct Case {
        double t;
        bool skip;
        const tl::RenderLayoutKind* current;
        const tl::RenderLayoutKind* previous;
        float progress;
    };
    const Case cases[] = {
        {0.1, false, &kScreen, nullptr, 0.0F}, {0.5, false, &kSide, &kScreen, 0.0F},
        {0.6, false, &kSide, &kScreen, 0.25F}, {0.9, false, &kSide, nullptr, 0.0F},
        {0.6, true, &kSide, nullptr, 0.0F},    {2.0, false, nullptr, nullptr, 0.0F},
        {2.6, false, &kCamera, nullptr, 0.0F}, {3.1, false, &kScreen, nullptr, 0.0F},
        {9.0, false, nullptr, nullptr, 0.0F},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(testing::Message() << "t " << expected.t << " skip " << expected.skip);
        const FrameLayout layout = frame_layout(timeline.layout_at(ticks_from_seconds(expected.t)), ticks_from_seconds(expected.t), expected.skip);
        EXPECT_EQ(layout.current == nullptr, expected.current == nullptr);
        if (layout.current != nullptr && expected.current != nullptr) {
            EXPECT_EQ(*layout.current, *expected.current);
        }
        EXPECT_EQ(layout.previous == nullptr, expected.previous == nullptr);
        if (layout.previous != nullptr && expected.previous != nullptr) {
            EXPECT_EQ(*layout.previous, *expected.previous);
        }
        EXPECT_EQ(layout.progress, expected.progress);
    }
}

TEST(FrameLayout, LayersOnlyThePreviousLayoutShowsAreFrozenAtTheNewLayoutsStart) {
    const FrameLayout moving{.current = &kScreen, .previous = &kSide, .start = 2_s, .progress = 0.25F};
    EXPECT_EQ(layer_times(moving, 2.1_s), (std::vector<LayerTime>{{"S", 2.1_s}, {"C", 2_s}}));
    const FrameLayout alone{.current = &kSide, .previous = nullptr, .start = 2_s, .progress = 0.0F};
    EXPECT_EQ(layer_times(alone, 2.5_s), (std::vector<LayerTime>{{"S", 2.5_s}, {"C", 2.5_s}}));
    EXPECT_TRUE(layer_times(FrameLayout{}, 1_s).empty());
}

TEST(VideoMetadata, BoxesAreMultipliedBackByTheScaleAndWrittenInFieldOrder) {
    namespace layout = quorel_render::video::pipeline::layout;
    const layout::Placements placements = {
        {.layer = "Screen:0", .x = 10, .y = -5, .width = 960, .height = 540, .border_radius = 9},
        {.layer = "Camera:0", .x = 2000000000, .width = std::numeric_limits<std::uint32_t>::max()},
    };
    const auto metadata = quorel_render::video::video_metadata(placements, 2.0F);
    ASSERT_EQ(metadata.layers.size(), 2U);
    EXPECT_EQ(metadata.layers[0], (quorel_render::video::LayerBoundingBox{"Screen:0", 20, -10, 1920, 1080, 18}));
    EXPECT_EQ(metadata.layers[1].x, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(metadata.layers[1].width, std::numeric_limits<std::uint32_t>::max());
    std::string json;
    quorel_render::video::write_json(json, {.layers = {metadata.layers[0]}});
    EXPECT_EQ(json,
              R"({"layers":[{"layer":"Screen:0","x":20,"y":-10,"width":1920,"height":1080,"border_radius":18}]})");
    json.clear();
    quorel_render::video::write_json(json, {});
    EXPECT_EQ(json, R"({"layers":[]})");
}

TEST(TimeText, ShortestDecimalFormWithoutExponent) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1"},
        {0.5, "0.5"},
        {-2.0, "-2"},
        {0.1, "0.1"},
        {1.0 / 30.0, "0.03333333333333333"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {0.0, "0"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(quorel_render::time_text(seconds), text);
    }
}

// A screen with its camera in the corner and then beside it for half a
// second, moved there by a transition; 320 x 180 at 30 fps. The camera is
// drawn smaller than its picture in both boxes.
struct CornerThenSide {
    std::filesystem::path camera;
    tl::Timeline timeline;
};

class RendererFrames : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorel-renderer-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        quorel_render::test::logs().take();
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void make(const std::string& arguments, const std::filesystem::path& path) {
        const std::string command = "ffmpeg -v error -y " + arguments + " " + path.string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // The corner for `corner` seconds. Defined with the tests that take it.
    CornerThenSide corner_then_side(double corner);
    // The corner box's size once it stays there, the whole picture for the
    // move, which ends at a side box on odd pixels.
    static std::vector<std::string> corner_then_whole(const CornerThenSide& run) {
        return {"Decoding " + run.camera.string() + " at 48x48 from 240x240 at 40, 0",
                "Decoding " + run.camera.string() + " whole"};
    }

    std::filesystem::path folder_;
};

std::shared_ptr<const tl::VideoLayer> video_layer(std::string name, tl::VideoSegmentKind kind, double end) {
    return std::make_shared<const tl::VideoLayer>(tl::VideoLayer{
        std::move(name), {std::make_shared<const tl::VideoSegment>(tl::VideoSegment{std::move(kind), {}, {}, ticks_from_seconds(end)})}});
}

TEST_F(RendererFrames, AFrameWhoseLayerFailsIsTriedAgainByTheNextCall) {
    const auto take = folder_ / "take.mp4";
    make("-f lavfi -i testsrc2=size=64x36:rate=30:duration=1 -c:v libx264 -pix_fmt yuv420p", take);
    const auto picture = folder_ / "slide.png";
    tl::Timeline timeline;
    timeline.video_layers = {video_layer("Screen:0", tl::VideoKind{take.string()}, 1.0),
                             video_layer("Camera:0", tl::ImageKind{picture.string()}, 1.0)};
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(tl::LayoutSegments{
        segment(tl::RenderLayoutKind{tl::Side{.main_layer = "Screen:0", .side_layer = "Camera:0", .side_position = {}}},
                0.0, 1.0, false)});

    auto renderer = quorel_render::renderer::Renderer::create(
        {.framerate = 30, .width = 64, .height = 36, .mode = quorel_render::renderer::RenderMode::Video});
    ASSERT_TRUE(renderer) << renderer.error();
    renderer->set_timeline(timeline);
    // The picture cannot be loaded: the frame fails and the video load
    // beside it is stopped.
    auto failed = renderer->render_video_frame();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain.size(), 3U);
    EXPECT_TRUE(failed.error().text().starts_with("Failed to render video frame: Failed to render layers at time 0: "))
        << failed.error().text();
    EXPECT_EQ(renderer->video()->frame_index(), 0U);

    make("-f lavfi -i color=c=red:size=32x32 -frames:v 1", picture);
    for (std::uint32_t index = 0; index < 3; ++index) {
        auto rendered = renderer->render_video_frame();
        ASSERT_TRUE(rendered) << rendered.error().text();
        ASSERT_TRUE(*rendered);
        EXPECT_EQ((*rendered)->frame->time(), (quorel_time::Time{.value = index, .timescale = 30}));
        ASSERT_EQ((*rendered)->metadata.layers.size(), 2U);
        EXPECT_EQ((*rendered)->metadata.layers[0].layer, "Screen:0");
        EXPECT_EQ((*rendered)->metadata.layers[1].layer, "Camera:0");
    }
}

// In the export (NV12 frames) a full-frame screen at the output's size is
// decoded as NV12 and its planes are the frame's as FFmpeg decodes them: no
// conversion to RGBA and back.
TEST_F(RendererFrames, AnExportFrameOfAFullFrameScreenIsItsDecodedPlanes) {
    const auto take = folder_ / "take.mp4";
    make("-f lavfi -i testsrc2=size=64x36:rate=30:duration=1 -c:v libx264 -pix_fmt yuv420p", take);
    const auto raw = folder_ / "frame.nv12";
    make("-i " + take.string() + " -frames:v 1 -f rawvideo -pix_fmt nv12", raw);
    std::ifstream in(raw, std::ios::binary);
    const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(expected.size(), 64U * 36U * 3U / 2U);
    tl::Timeline timeline;
    timeline.video_layers = {video_layer("Screen:0", tl::VideoKind{take.string()}, 1.0)};
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(
        tl::LayoutSegments{segment(tl::RenderLayoutKind{tl::ScreenFullscreen{"Screen:0"}}, 0.0, 1.0, false)});
    auto renderer = quorel_render::renderer::Renderer::create({.framerate = 30,
                                                               .width = 64,
                                                               .height = 36,
                                                               .nv12_frames = true,
                                                               .mode = quorel_render::renderer::RenderMode::Video});
    ASSERT_TRUE(renderer) << renderer.error();
    renderer->set_timeline(timeline);
    auto rendered = renderer->render_video_frame();
    ASSERT_TRUE(rendered) << rendered.error().text();
    ASSERT_TRUE(*rendered);
    const auto view = (*rendered)->frame->data()->view();
    ASSERT_EQ(view->format(), quorel_sample::VideoSampleFormat::NV12);
    // Rows as long as the picture is wide: the decoder's rows may be padded.
    const auto planes = view->planes();
    ASSERT_EQ(planes.size(), 2U);
    std::vector<std::uint8_t> bytes;
    for (const auto& [plane, rows] : {std::pair{planes[0], 36U}, std::pair{planes[1], 18U}}) {
        ASSERT_GE(plane.data.size(), std::size_t{plane.bytes_per_row} * rows);
        for (std::uint32_t row = 0; row < rows; ++row) {
            const auto line = plane.data.subspan(std::size_t{row} * plane.bytes_per_row, 64);
            bytes.insert(bytes.end(), line.begin(), line.end());
        }
    }
    EXPECT_TRUE(bytes == expected);
}

TEST_F(RendererFrames, SeeksSetBothPositionsWithoutATimeline) {
    auto renderer =
        quorel_render::renderer::Renderer::create({.framerate = 30, .width = 16, .height = 16, .sample_rate = 48000});
    ASSERT_TRUE(renderer) << renderer.error();
    renderer->seek(10_s);
    EXPECT_EQ(renderer->audio()->position(), 480000U);
    EXPECT_EQ(renderer->video()->frame_index(), 300U);
    // The frame and the sample that play at a time between two of them.
    renderer->seek(0.0334_s);
    EXPECT_EQ(renderer->video()->frame_index(), 1U);
    EXPECT_EQ(renderer->audio()->position(), 1603U);
    renderer->seek(ticks_from_seconds(1e12));
    EXPECT_EQ(renderer->video()->frame_index(), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(renderer->audio()->position(), 48000000000000000U);
    renderer->seek(ticks_from_seconds(1e300));
    EXPECT_EQ(renderer->audio()->position(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    quorel_render::test::logs().take();
    renderer->seek(-0.5_s);
    EXPECT_EQ(renderer->video()->frame_index(), 0U);
    EXPECT_EQ(renderer->audio()->position(), 0U);
    EXPECT_EQ(quorel_render::test::logs().take(),
              (std::vector<std::string>{"WARN quorel_render::video Time must be >= 0 for rendering, but received -0.5",
                                        "WARN quorel_render::audio Time must be >= 0 for audio decoding, but received "
                                        "-0.5"}));
}

// The background spans the resolved timeline: a trailing scene without clips
// counts, a layout does not.
TEST_F(RendererFrames, TheDurationIsTheLatestEndOfAnyLayersLastSegmentOrOfTheBackground) {
    auto renderer = quorel_render::renderer::Renderer::create({.mode = quorel_render::renderer::RenderMode::Audio});
    ASSERT_TRUE(renderer) << renderer.error();
    tl::Timeline timeline;
    timeline.video_layers = {video_layer("Screen:0", tl::VideoKind{}, 2.0),
                             std::make_shared<const tl::VideoLayer>(tl::VideoLayer{"Camera:0", {}})};
    timeline.audio_layers = {std::make_shared<const tl::AudioLayer>(tl::AudioLayer{
        "Microphone:0", {std::make_shared<const tl::AudioSegment>(tl::AudioSegment{.segment_end_time = 3.5_s})}})};
    timeline.layouts =
        std::make_shared<const tl::LayoutSegments>(tl::LayoutSegments{segment(std::nullopt, 0.0, 9.0, false)});
    renderer->set_timeline(timeline);
    EXPECT_EQ(renderer->duration(), 3.5_s);
    for (const auto& [end, duration] : {std::pair{6.5_s, 6.5_s}, std::pair{1_s, 3.5_s}}) {
        SCOPED_TRACE(end.value);
        timeline.backgrounds = std::make_shared<const tl::BackgroundSegments>(
            tl::BackgroundSegments{std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{{}, end, {}})});
        renderer->set_timeline(timeline);
        EXPECT_EQ(renderer->duration(), duration);
    }
    renderer->set_timeline(tl::Timeline::empty());
    EXPECT_EQ(renderer->duration(), quorel_time::Ticks{});
}

}  // namespace renderer_test

namespace renderer_test {

std::vector<std::uint8_t> picture_of(const quorel_render::renderer::VideoFrame& frame) {
    const auto view = frame->data()->view();
    std::vector<std::uint8_t> bytes;
    for (const auto& plane : view->planes()) {
        bytes.insert(bytes.end(), plane.data.begin(), plane.data.end());
    }
    return bytes;
}

// A clip that runs two seconds past its one-second media shows the media's
// last frame there, read in order or reached by a seek, in the export
// (which fails on media it cannot read) and in the preview alike.
TEST_F(RendererFrames, ASegmentPastItsMediasEndHoldsTheLastFrame) {
    const auto take = folder_ / "take.mp4";
    make("-f lavfi -i testsrc2=size=64x36:rate=30:duration=1 -c:v libx264 -pix_fmt yuv420p -g 10", take);
    tl::Timeline timeline;
    timeline.video_layers = {video_layer("Screen:0", tl::VideoKind{take.string()}, 3.0)};
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(
        tl::LayoutSegments{segment(tl::RenderLayoutKind{tl::ScreenFullscreen{"Screen:0"}}, 0.0, 3.0, false)});
    struct Case {
        const char* name;
        bool preview;
        // Frames rendered in order from the media's last frame, else one
        // seek straight to the time.
        bool in_order;
        double at;
    };
    const Case cases[] = {
        {"export, in order", false, true, 2.5},
        {"export, seek", false, false, 2.5},
        {"preview, in order", true, true, 2.5},
        {"preview, seek", true, false, 2.5},
        {"preview, seek near the end", true, false, 2.97},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorel_render::renderer::RendererOptions options{.framerate = 30, .width = 64, .height = 36,
                                                         .mode = quorel_render::renderer::RenderMode::Video};
        options.placeholder_for_unreadable_media = c.preview;
        options.decode_threads = c.preview ? 1 : 0;
        auto renderer = quorel_render::renderer::Renderer::create(options);
        ASSERT_TRUE(renderer) << renderer.error();
        renderer->set_timeline(timeline);
        // The media's last frame, the 30th, as the clip shows it in its second.
        renderer->seek(quorel_time::Ticks{9'667});
        auto last = renderer->next_video_frame();
        ASSERT_TRUE(last) << last.error().text();
        ASSERT_TRUE(*last);
        const auto expected = picture_of(**last);
        if (!c.in_order) {
            auto other = quorel_render::renderer::Renderer::create(options);
            ASSERT_TRUE(other) << other.error();
            renderer.emplace(std::move(*other));
            renderer->set_timeline(timeline);
        }
        renderer->seek(c.in_order ? 1_s : ticks_from_seconds(c.at));
        while (true) {
            auto rendered = renderer->render_video_frame();
            ASSERT_TRUE(rendered) << rendered.error().text();
            ASSERT_TRUE(*rendered);
            ASSERT_TRUE(picture_of((*rendered)->frame) == expected)
                << "frame at " << (*rendered)->frame->time().value << "/30";
            if ((*rendered)->frame->time().value >= static_cast<std::int64_t>(std::floor(c.at * 30))) {
                break;
            }
        }
    }
}

}  // namespace renderer_test

namespace renderer_test {

// The decoders opened for each file since the last call, by what they read:
// "pictures", "sound" or "pictures and sound", counted at their opening.
std::map<std::string, std::vector<std::string>> decoders_opened() {
    std::map<std::string, std::vector<std::string>> opened;
    const std::string prefix = "DEBUG quorel_decode::ffmpeg Decoding ";
    for (const std::string& line : quorel_render::test::logs().take()) {
        if (line.starts_with(prefix)) {
            const auto of = line.find(" of asset: ");
            opened[line.substr(of + 11)].push_back(line.substr(prefix.size(), of - prefix.size()));
        }
    }
    return opened;
}

// An export of a take whose file is both a layer and the sound, sought
// back once, beside a microphone file: each file is opened once, the take
// for its pictures and its sound together. A timeline that no longer plays
// a file's sound closes its decoder.
TEST_F(RendererFrames, AnExportOpensEachFileOnce) {
    const auto take = folder_ / "take.mp4";
    make("-f lavfi -i testsrc2=size=64x36:rate=30:duration=1 -f lavfi -i sine=duration=1 -c:v libx264 "
         "-pix_fmt yuv420p -c:a aac -shortest",
         take);
    const auto microphone = folder_ / "microphone.wav";
    make("-f lavfi -i sine=frequency=300:duration=1", microphone);
    tl::Timeline timeline;
    timeline.video_layers = {video_layer("Camera:0", tl::VideoKind{take.string()}, 1.0)};
    const auto sound = [](const std::filesystem::path& path) {
        return std::make_shared<const tl::AudioSegment>(tl::AudioSegment{.path = path.string(), .segment_end_time = 1_s});
    };
    timeline.audio_layers = {
        std::make_shared<const tl::AudioLayer>(tl::AudioLayer{"Camera:0", {sound(take)}}),
        std::make_shared<const tl::AudioLayer>(tl::AudioLayer{"Microphone:0", {sound(microphone)}})};
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(
        tl::LayoutSegments{segment(tl::RenderLayoutKind{tl::CameraFullscreen{"Camera:0"}}, 0.0, 1.0, false)});
    auto renderer = quorel_render::renderer::Renderer::create(
        {.framerate = 30, .width = 64, .height = 36, .sample_rate = 48000, .nv12_frames = true});
    ASSERT_TRUE(renderer) << renderer.error();
    renderer->set_timeline(timeline);
    decoders_opened();
    // Half a second, then a seek back and on to the end.
    for (int item = 0; item < 40; ++item) {
        auto rendered = renderer->render_next();
        ASSERT_TRUE(rendered) << rendered.error().text();
        ASSERT_TRUE(*rendered);
    }
    renderer->seek(0.2_s);
    while (true) {
        auto rendered = renderer->render_next();
        ASSERT_TRUE(rendered) << rendered.error().text();
        if (!*rendered) {
            break;
        }
    }
    const std::map<std::string, std::vector<std::string>> expected{
        {take.string(), {"pictures and sound"}},
        {microphone.string(), {"sound"}},
    };
    auto opened = decoders_opened();
    for (auto& [file, kinds] : opened) {
        std::sort(kinds.begin(), kinds.end());
    }
    EXPECT_EQ(opened, expected);
    EXPECT_EQ(renderer->audio()->pipeline().size(), 2U);
    timeline.audio_layers.pop_back();
    renderer->set_timeline(timeline);
    EXPECT_EQ(renderer->audio()->pipeline().size(), 1U);
}

// The first `count` frames of `options` over the timeline; the lines the
// sources logged as they changed the size they decode, from "Decoding" on.
struct RenderedRun {
    std::vector<std::shared_ptr<const quorel_sample::VideoSample>> frames;
    std::vector<std::string> decodes;
};

RenderedRun render_run(const tl::Timeline& timeline, quorel_render::renderer::RendererOptions options,
                       int count = 30) {
    RenderedRun run;
    auto renderer = quorel_render::renderer::Renderer::create(std::move(options));
    EXPECT_TRUE(renderer) << renderer.error();
    if (!renderer) {
        return run;
    }
    renderer->set_timeline(timeline);
    quorel_render::test::logs().take();
    for (int index = 0; index < count; ++index) {
        auto rendered = renderer->render_video_frame();
        EXPECT_TRUE(rendered && *rendered) << (rendered ? "no frame" : rendered.error().text());
        if (!rendered || !*rendered) {
            break;
        }
        run.frames.push_back((*rendered)->frame);
    }
    for (const std::string& line : quorel_render::test::logs().take()) {
        if (line.starts_with("DEBUG quorel_render::video::pipeline::source::video Decoding ")) {
            run.decodes.push_back(line.substr(line.find("Decoding ")));
        }
    }
    return run;
}

CornerThenSide RendererFrames::corner_then_side(double corner) {
    CornerThenSide made{.camera = folder_ / "camera.mp4", .timeline = {}};
    const auto screen = folder_ / "screen.mp4";
    const double end = corner + 0.5;
    const std::string duration = fmt::format(":duration={}", end);
    // gradients draws colours of its own choosing unless told, whatever the
    // seed (which places the line): the same pictures on every run.
    make("-f lavfi -i gradients=size=320x180:rate=30" + duration +
             ":speed=0.02:seed=8:c0=0x9911c3:c1=0xd86554 -c:v libx264 -pix_fmt yuv420p",
         screen);
    make("-f lavfi -i gradients=size=320x240:rate=30" + duration +
             ":speed=0.02:seed=7:c0=0xf247f1:c1=0x4be969 -c:v libx264 -pix_fmt yuv420p",
         made.camera);
    made.timeline.video_layers = {video_layer("Screen:0", tl::VideoKind{screen.string()}, end),
                                  video_layer("Camera:0", tl::VideoKind{made.camera.string()}, end)};
    made.timeline.layouts = std::make_shared<const tl::LayoutSegments>(tl::LayoutSegments{
        segment(tl::RenderLayoutKind{tl::CornerOverlay{.main_layer = "Screen:0",
                                                       .overlay_layer = "Camera:0",
                                                       .corner = tl::LayoutCorner::BottomRight}},
                0.0, corner, false),
        segment(tl::RenderLayoutKind{
                    tl::Side{.main_layer = "Screen:0", .side_layer = "Camera:0", .side_position = {}}},
                corner, end, true)});
    return made;
}


// The export: the camera is decoded at its box's size once it stays there
// and composed as NV12, whole again for the move, and every frame, those of
// the move included, is the whole pictures' drawing of the same timeline
// within what the two scalers' filters and one conversion round trip differ
// by on smooth pictures.
TEST_F(RendererFrames, AnExportDecodesALayerAtItsDrawnSizeAndDrawsWhatTheWholePicturesDraw) {
    const CornerThenSide made = corner_then_side(0.5);
    const quorel_render::renderer::RendererOptions options{
        .framerate = 30, .width = 320, .height = 180, .mode = quorel_render::renderer::RenderMode::Video};
    auto nv12_options = options;
    nv12_options.nv12_frames = true;
    const RenderedRun exported = render_run(made.timeline, nv12_options);
    const RenderedRun whole = render_run(made.timeline, options);
    EXPECT_EQ(exported.decodes, corner_then_whole(made));
    EXPECT_TRUE(whole.decodes.empty());
    ASSERT_EQ(exported.frames.size(), 30U);
    ASSERT_EQ(whole.frames.size(), 30U);
    for (std::size_t index = 0; index < exported.frames.size(); ++index) {
        SCOPED_TRACE(testing::Message() << "frame " << index);
        const auto nv12 = exported.frames[index]->data()->view();
        const auto bgra = whole.frames[index]->data()->view();
        ASSERT_EQ(nv12->format(), quorel_sample::VideoSampleFormat::NV12);
        ASSERT_EQ(bgra->format(), quorel_sample::VideoSampleFormat::BGRA);
        const auto luma = nv12->planes()[0];
        const auto pixels = bgra->planes()[0];
        int largest = 0;
        for (std::size_t y = 0; y < 180; ++y) {
            for (std::size_t x = 0; x < 320; ++x) {
                const std::uint8_t* pixel = pixels.data.data() + y * pixels.bytes_per_row + x * 4;
                const int expected = ((66 * pixel[2] + 129 * pixel[1] + 25 * pixel[0] + 128) >> 8) + 16;
                largest = std::max(largest, std::abs(luma.data[y * luma.bytes_per_row + x] - expected));
            }
        }
        EXPECT_LE(largest, 3);
    }
}

// The preview on the CPU canvas: the camera is decoded at its box's size
// once it stays there and drawn as it lies, whole again half a second
// before the move, the frames changing size as the decode worker reaches
// them. Its steady frames are the whole pictures' drawing within what the
// two scalers differ by at a fifth of the size on smooth pictures (swscale
// filters what a pixel covers, in its default rounding; pixman mixes the
// four texels nearest the pixel's centre): 4 to 6 a channel, where a part
// misplaced by a pixel or lost gives tens. The move's frames differ by the
// preview's own zoom blur.
TEST_F(RendererFrames, APreviewDecodesALayerAtItsDrawnSizeAndDrawsWhatTheWholePicturesDraw) {
    const CornerThenSide made = corner_then_side(1.5);
    const quorel_render::renderer::RendererOptions options{
        .framerate = 30, .width = 320, .height = 180, .mode = quorel_render::renderer::RenderMode::Video};
    auto preview_options = options;
    preview_options.preview = true;
    const RenderedRun previewed = render_run(made.timeline, preview_options, 60);
    const RenderedRun whole = render_run(made.timeline, options, 60);
    EXPECT_EQ(previewed.decodes, corner_then_whole(made));
    ASSERT_EQ(previewed.frames.size(), 60U);
    ASSERT_EQ(whole.frames.size(), 60U);
    // The move: 0.4 s from 1.5 s.
    constexpr std::size_t kMoveStart = 45;
    constexpr std::size_t kMoveEnd = 57;
    for (std::size_t index = 0; index < previewed.frames.size(); ++index) {
        if (index >= kMoveStart && index < kMoveEnd) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << "frame " << index);
        const auto drawn = previewed.frames[index]->data()->view()->planes()[0];
        const auto expected = whole.frames[index]->data()->view()->planes()[0];
        int largest = 0;
        for (std::size_t y = 0; y < 180; ++y) {
            for (std::size_t x = 0; x < 320 * 4; ++x) {
                largest = std::max(largest, std::abs(drawn.data[y * drawn.bytes_per_row + x] -
                                                     expected.data[y * expected.bytes_per_row + x]));
            }
        }
        EXPECT_LE(largest, 8);
    }
}

// A layer cut from one camera file to a smaller one in the same box: the
// second file is decoded whole first, then at its own part and size (the
// first's part lies outside its picture), and every frame renders.
TEST_F(RendererFrames, AnExportLayerCutToAnotherFileDecodesItWholeFirst) {
    const auto screen = folder_ / "screen.mp4";
    const auto large = folder_ / "large.mp4";
    const auto small = folder_ / "small.mp4";
    make("-f lavfi -i gradients=size=320x180:rate=30:duration=1 -c:v libx264 -pix_fmt yuv420p", screen);
    make("-f lavfi -i gradients=size=320x240:rate=30:duration=1 -c:v libx264 -pix_fmt yuv420p", large);
    make("-f lavfi -i gradients=size=160x120:rate=30:duration=1 -c:v libx264 -pix_fmt yuv420p", small);
    tl::Timeline timeline;
    const auto clip = [](const std::filesystem::path& path, double start, double end) {
        return std::make_shared<const tl::VideoSegment>(tl::VideoSegment{
            tl::VideoKind{path.string()}, ticks_from_seconds(start), {}, ticks_from_seconds(end)});
    };
    timeline.video_layers = {video_layer("Screen:0", tl::VideoKind{screen.string()}, 1.0),
                             std::make_shared<const tl::VideoLayer>(
                                 tl::VideoLayer{"Camera:0", {clip(large, 0.0, 0.5), clip(small, 0.5, 1.0)}})};
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(tl::LayoutSegments{
        segment(tl::RenderLayoutKind{tl::CornerOverlay{.main_layer = "Screen:0",
                                                       .overlay_layer = "Camera:0",
                                                       .corner = tl::LayoutCorner::BottomRight}},
                0.0, 1.0, false)});
    auto renderer = quorel_render::renderer::Renderer::create({.framerate = 30,
                                                               .width = 320,
                                                               .height = 180,
                                                               .nv12_frames = true,
                                                               .mode = quorel_render::renderer::RenderMode::Video});
    ASSERT_TRUE(renderer) << renderer.error();
    renderer->set_timeline(timeline);
    quorel_render::test::logs().take();
    for (int index = 0; index < 30; ++index) {
        auto rendered = renderer->render_video_frame();
        ASSERT_TRUE(rendered) << "frame " << index << ": " << rendered.error().text();
        ASSERT_TRUE(*rendered);
    }
    std::vector<std::string> decodes;
    for (const std::string& line : quorel_render::test::logs().take()) {
        if (line.starts_with("DEBUG quorel_render::video::pipeline::source::video Decoding ")) {
            decodes.push_back(line.substr(line.find("Decoding ")));
        }
    }
    EXPECT_EQ(decodes, (std::vector<std::string>{"Decoding " + large.string() + " at 48x48 from 240x240 at 40, 0",
                                                 "Decoding " + small.string() + " at 48x48 from 120x120 at 20, 0"}));
}

// One renderer's script: a seek, when set, then up to `items` items.
struct RenderTurn {
    std::optional<double> seek;
    int items;
};

// "video <time> <hash of the pixels>" or "audio <time> <hash of the
// samples>" for each item, "end" where the timeline ends.
std::vector<std::string> render_turns(quorel_render::renderer::Renderer& renderer, const std::vector<RenderTurn>& turns) {
    const auto hash = [](std::span<const std::uint8_t> bytes, std::uint64_t value) {
        for (const std::uint8_t byte : bytes) {
            value = (value ^ byte) * 1099511628211U;
        }
        return value;
    };
    std::vector<std::string> lines;
    for (const RenderTurn& turn : turns) {
        if (turn.seek) {
            renderer.seek(ticks_from_seconds(*turn.seek));
        }
        for (int item = 0; item < turn.items; ++item) {
            auto rendered = renderer.render_next();
            if (!rendered) {
                lines.push_back("error " + rendered.error().text());
                return lines;
            }
            if (!*rendered) {
                lines.push_back("end");
                break;
            }
            std::uint64_t value = 14695981039346656037U;
            std::string line;
            if (const auto* frame = std::get_if<quorel_render::renderer::VideoFrame>(&**rendered)) {
                const auto view = (*frame)->data()->view();
                // Rows as wide as the picture: the padding after them is no pixel.
                for (const auto& plane : view->planes()) {
                    for (std::size_t row = 0; row + plane.bytes_per_row <= plane.data.size(); row += plane.bytes_per_row) {
                        const std::size_t width = std::min<std::size_t>(plane.bytes_per_row, (*frame)->width() * 4);
                        value = hash(plane.data.subspan(row, width), value);
                    }
                }
                line = fmt::format("video {}/{}", (*frame)->time().value, (*frame)->time().timescale);
            } else {
                const auto& block = std::get<quorel_render::renderer::AudioBlock>(**rendered);
                const auto samples = block->data()->samples();
                value = hash({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()}, value);
                line = fmt::format("audio {}/{}", block->time().value, block->time().timescale);
            }
            lines.push_back(fmt::format("{} {:016x}", line, value));
        }
    }
    return lines;
}

// The preview's two renderers on threads of their own over one file with
// pictures and sound, sharing its video source (one decoder, taken in turn
// through its lock) and its demuxer, each at its own place: each renders
// what a renderer alone gives. Under ThreadSanitizer this is the shared
// decode's race check.
TEST_F(RendererFrames, TwoRendererThreadsOverOneFileRenderWhatEachAloneRenders) {
    const auto take = folder_ / "take.mp4";
    make("-f lavfi -i testsrc2=size=64x36:rate=30:duration=2 -f lavfi -i sine=frequency=500:duration=2 -c:v libx264 "
         "-g 15 -bf 2 -pix_fmt yuv420p -c:a aac -shortest",
         take);
    tl::Timeline timeline;
    timeline.video_layers = {video_layer("Camera:0", tl::VideoKind{take.string()}, 2.0)};
    timeline.audio_layers = {std::make_shared<const tl::AudioLayer>(tl::AudioLayer{
        "Camera:0", {std::make_shared<const tl::AudioSegment>(tl::AudioSegment{.path = take.string(), .segment_end_time = 2_s})}})};
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(
        tl::LayoutSegments{segment(tl::RenderLayoutKind{tl::CameraFullscreen{"Camera:0"}}, 0.0, 2.0, false)});
    const std::vector<RenderTurn> first{{{}, 1000}, {0.5, 20}};
    const std::vector<RenderTurn> second{{1.2, 1000}, {0.0, 30}, {1.9, 1000}};
    const auto open = [&](std::shared_ptr<quorel_render::video::pipeline::source::SharedSources> shared) {
        auto renderer = quorel_render::renderer::Renderer::create(
            {.framerate = 30, .width = 64, .height = 36, .sample_rate = 48000, .shared_sources = std::move(shared)});
        EXPECT_TRUE(renderer) << renderer.error();
        renderer->set_timeline(timeline);
        return std::move(*renderer);
    };
    std::vector<std::string> expected[2];
    {
        auto alone = open(nullptr);
        expected[0] = render_turns(alone, first);
    }
    {
        auto alone = open(nullptr);
        expected[1] = render_turns(alone, second);
    }
    ASSERT_GT(expected[0].size(), 100U);
    ASSERT_EQ(expected[0].front().substr(0, 5), "video");
    ASSERT_NE(std::find_if(expected[0].begin(), expected[0].end(), [](const std::string& line) { return line.starts_with("audio"); }),
              expected[0].end());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto shared = std::make_shared<quorel_render::video::pipeline::source::SharedSources>(
            quorel_render::video::pipeline::source::SharedSources::Settings{});
        std::vector<std::string> got[2];
        std::thread other([&] {
            auto renderer = open(shared);
            got[1] = render_turns(renderer, second);
        });
        {
            auto renderer = open(shared);
            got[0] = render_turns(renderer, first);
        }
        other.join();
        EXPECT_EQ(got[0], expected[0]);
        EXPECT_EQ(got[1], expected[1]);
    }
}

#ifndef NDEBUG
// A renderer called from a second thread ends the process in debug builds,
// naming it: its runtime, its timeline and its decoders are its thread's.
TEST_F(RendererFrames, ARendererCalledFromASecondThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto renderer = quorel_render::renderer::Renderer::create(
                {.framerate = 30, .width = 16, .height = 16, .mode = quorel_render::renderer::RenderMode::Video});
            renderer->seek(1_s);
            std::thread([&] { renderer->seek(2_s); }).join();
        },
        "quorel_render::Renderer was called on thread [0-9]+.* but belongs to thread [0-9]+: it is used from one "
        "thread only");
}
#endif

}  // namespace renderer_test
