// The source manager over real files made by the ffmpeg command: which
// source serves a segment, still pictures, and the placeholder with its
// warnings when a layer has no clip or its clip cannot deliver.

#include "quorel_render/video/pipeline/source.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "quorel_async/runtime.hpp"

namespace {

using quorel_render::test::logs;
namespace source = quorel_render::video::pipeline::source;
namespace tl = quorel_render::timeline;
using namespace quorel_time::literals;
using quorel_time::ticks_from_seconds;

double time_of(const source::Frame& frame) {
    return static_cast<double>(frame->time().value) / static_cast<double>(frame->time().timescale);
}

std::vector<std::uint8_t> pixels_of(const source::Frame& frame) {
    const auto view = frame->data()->view();
    const auto data = view->planes().front().data;
    return {data.begin(), data.end()};
}

// Every format a picture may have, by the ffmpeg command's own encoders.
constexpr const char* kPictureExtensions[] = {"png", "jpg", "jpeg", "webp", "tif", "tiff", "gif", "bmp", "exr", "PNG"};

class SourceManagerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/quorel-render-sources-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
    void SetUp() override { logs().take(); }

    static void make(const std::string& arguments) {
        const std::string command = "ffmpeg -v error -y " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The fixture `name`, made by the first test of the process that asks for
    // it: each test runs in a process of its own and needs few of them.
    static std::string path(const std::string& name) {
        const std::filesystem::path file = folder_ / name;
        if (std::filesystem::exists(file)) {
            return file.string();
        }
        if (name == "clip.mp4") {
            // Ten frames a second for a second, with sound.
            make("-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -f lavfi -i sine=duration=1 -c:v libx264 "
                 "-pix_fmt yuv420p -c:a aac -shortest " +
                 file.string());
        } else if (name == "sixty.mp4") {
            // Sixty frames a second for five seconds, a key frame each half.
            make("-f lavfi -i testsrc2=size=64x36:rate=60:duration=5 -c:v libx264 -g 30 -pix_fmt yuv420p " +
                 file.string());
        } else if (name == "half.png") {
            // Half-transparent red, straight alpha as PNG stores it.
            make("-f lavfi -i color=c=red:size=4x2,format=rgba,colorchannelmixer=aa=0.5 -frames:v 1 " +
                 file.string());
        } else if (name == "half.svg") {
            std::filesystem::copy_file(path("half.png"), file);
        } else if (name.starts_with("blue.")) {
            make("-f lavfi -i color=c=blue:size=6x4 -frames:v 1 " + file.string());
        } else if (name == "corrupt.png") {
            std::ofstream(file) << "not a picture";
        }
        return file.string();
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return runtime_.block_on(std::move(task));
    }

    std::vector<std::string> warnings() {
        std::vector<std::string> found;
        for (std::string& record : logs().take()) {
            if (record.starts_with("WARN ")) {
                found.push_back(std::move(record));
            }
        }
        return found;
    }

    static inline std::filesystem::path folder_;
    quorel_async::Runtime runtime_ = quorel_async::Runtime::current_thread("sources-test");
};

TEST_F(SourceManagerTest, EachKindHasOneSourceAndAKindWithoutAPathIsABlankPixel) {
    source::SourceManager manager(320, 180, 1.0F);
    auto blank = manager.get_or_create(tl::VideoKind{});
    ASSERT_TRUE(blank.has_value());
    const source::Frame pixel = *run((*blank)->frame_at(ticks_from_seconds(3.0)));
    EXPECT_EQ(pixel->width(), 1U);
    EXPECT_EQ(pixel->height(), 1U);
    EXPECT_EQ(pixels_of(pixel), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(*manager.get_or_create(tl::VideoKind{}), *blank);
    // An image without a path is another kind, blank as well.
    EXPECT_NE(*manager.get_or_create(tl::ImageKind{}), *blank);

    // A video and a picture of one path are two sources.
    const auto video = manager.get_or_create(tl::VideoKind{path("half.png")});
    const auto image = manager.get_or_create(tl::ImageKind{path("half.png")});
    ASSERT_TRUE(video.has_value() && image.has_value());
    EXPECT_NE(*video, *image);
    EXPECT_EQ(manager.size(), 4U);

    const source::Frame placeholder = *run(manager.placeholder()->frame_at(ticks_from_seconds(1.0)));
    EXPECT_EQ(placeholder->width(), 320U);
    EXPECT_EQ(placeholder->height(), 180U);
    EXPECT_EQ(time_of(placeholder), 0.0);
}

TEST_F(SourceManagerTest, PicturesArePremultipliedAndTheirFramesShareThePixels) {
    source::SourceManager manager(16, 16, 1.0F);
    auto image = manager.get_or_create(tl::ImageKind{path("half.png")});
    ASSERT_TRUE(image.has_value()) << image.error().text();
    const source::Frame first = *run((*image)->frame_at(ticks_from_seconds(0.0)));
    const source::Frame second = *run((*image)->frame_at(ticks_from_seconds(5.0)));
    EXPECT_EQ(first->width(), 4U);
    EXPECT_EQ(first->height(), 2U);
    EXPECT_EQ(first->data()->view()->format(), quorel_sample::VideoSampleFormat::RGBA);
    EXPECT_EQ(first->data()->view()->planes().front().bytes_per_row, 16U);
    EXPECT_EQ(first->data()->view()->planes().front().data.data(),
              second->data()->view()->planes().front().data.data());
    const auto pixels = pixels_of(first);
    const unsigned alpha = pixels[3];
    EXPECT_NEAR(alpha, 128, 1);
    EXPECT_EQ(pixels[0], (255 * alpha + 127) / 255);
    EXPECT_EQ(pixels[1], 0);
    EXPECT_EQ(pixels[2], 0);

    for (const char* extension : kPictureExtensions) {
        SCOPED_TRACE(extension);
        auto blue = source::load_image(path(std::string("blue.") + extension));
        ASSERT_TRUE(blue.has_value()) << blue.error().text();
        EXPECT_EQ(blue->width, 6U);
        EXPECT_EQ(blue->height, 4U);
        EXPECT_EQ((*blue->pixels)[3], 255);
        EXPECT_LT((*blue->pixels)[0], 40);
        EXPECT_GT((*blue->pixels)[2], 150);  // GIF keeps two bits of blue
    }
}

TEST_F(SourceManagerTest, APictureThatCannotBeLoadedFailsEveryTimeAndIsNotKept) {
    source::SourceManager manager(16, 16, 1.0F);
    for (const std::string& name : {path("half.svg"), path("corrupt.png"), path("absent.png"),
                                    std::string("http://127.0.0.1:9/a.png"), path("noextension")}) {
        SCOPED_TRACE(name);
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(manager.get_or_create(tl::ImageKind{name}).has_value());
        }
    }
    EXPECT_EQ(manager.size(), 0U);
    EXPECT_EQ(source::load_image(path("half.svg")).error().text(), "Unsupported image format: " + path("half.svg"));
}

// Renderers that share their sources (the preview and its full-size frame)
// each decode at their own divisor, the preview's quality: 64 x 48 at 1,
// 1.5, 2 and 3. Two of the same divisor share one source.
TEST_F(SourceManagerTest, SharedSourcesDecodeAtEachRenderersSize) {
    const auto shared = std::make_shared<source::SharedSources>(
        source::SharedSources::Settings{.placeholder_for_unreadable = true, .decode_threads = 1});
    const tl::VideoSegmentKind clip = tl::VideoKind{path("clip.mp4")};
    struct Case {
        float divisor;
        std::uint32_t width;
        std::uint32_t height;
    };
    std::vector<std::shared_ptr<source::Source>> kept;
    for (const Case c : {Case{1.0F, 64, 48}, Case{1.5F, 42, 32}, Case{2.0F, 32, 24}, Case{3.0F, 21, 16}}) {
        SCOPED_TRACE(c.divisor);
        source::SourceManager manager(64, 48, c.divisor, true, 1, {}, shared);
        source::SourceManager beside(64, 48, c.divisor, true, 1, {}, shared);
        auto video = manager.get_or_create(clip);
        ASSERT_TRUE(video.has_value());
        EXPECT_EQ(*beside.get_or_create(clip), *video);
        for (const auto& other : kept) {
            EXPECT_NE(other, *video);
        }
        kept.push_back(*video);
        auto frame = run((*video)->frame_at(ticks_from_seconds(0.5)));
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(std::pair((*frame)->width(), (*frame)->height()), std::pair(c.width, c.height));
    }
}

TEST_F(SourceManagerTest, LayerFramesFallBackToTheLastClipOrThePlaceholder) {
    const auto segment = [](std::optional<std::string> media, double media_start, double start, double end) {
        return std::make_shared<const tl::VideoSegment>(tl::VideoSegment{tl::VideoKind{std::move(media)}, ticks_from_seconds(media_start),
                                                                         ticks_from_seconds(start), ticks_from_seconds(end)});
    };
    tl::Timeline timeline;
    timeline.video_layers.push_back(std::make_shared<const tl::VideoLayer>(tl::VideoLayer{
        "Camera:0",
        {segment(path("clip.mp4"), 0.2, 0.5, 1.0), segment(path("clip.mp4"), 0.0, 1.0, 1.5),
         segment(path("absent.mp4"), 0.0, 2.0, 3.0)}}));
    source::SourceManager manager(32, 18, 1.0F);
    const auto load = [&](double t) {
        auto frame = run(quorel_render::video::pipeline::load_layer_frame(manager, timeline, "Camera:0", ticks_from_seconds(t)));
        EXPECT_TRUE(frame.has_value());
        return *frame;
    };

    // Nothing within the first 0.1 s: the placeholder, silently.
    const source::Frame early = load(0.05);
    EXPECT_EQ(early->width(), 32U);
    EXPECT_TRUE(warnings().empty());

    // A gap: nothing at 0.3 nor at 0.2.
    EXPECT_EQ(load(0.3)->width(), 32U);
    EXPECT_EQ(warnings(), std::vector<std::string>{"WARN quorel_render::video::pipeline Unable to find clip at time "
                                                   "0.3 for layer Camera:0, using placeholder"});

    // Media time = (t - segment start) + media start.
    EXPECT_NEAR(time_of(load(0.61)), 0.3, 1e-9);
    // The cut to the second segment of the same file reads on in one source.
    EXPECT_NEAR(time_of(load(1.2)), 0.2, 1e-9);
    EXPECT_EQ(manager.size(), 1U);

    // 0.04 s past the second segment's end: its frame at media time 0.54.
    EXPECT_NEAR(time_of(load(1.54)), 0.5, 1e-9);
    const auto fallback = warnings();
    ASSERT_EQ(fallback.size(), 1U);
    EXPECT_TRUE(fallback[0].starts_with("WARN quorel_render::video::pipeline Unable to find clip at time 1.54 for "
                                        "layer Camera:0, using fallback time 1.44"))
        << fallback[0];

    // A clip whose file is missing fails the frame each time, naming the
    // file and the part of the timeline it was to fill, after the warning.
    for (const double t : {2.0, 2.5}) {
        auto missing = run(quorel_render::video::pipeline::load_layer_frame(manager, timeline, "Camera:0", ticks_from_seconds(t)));
        ASSERT_FALSE(missing.has_value());
        EXPECT_TRUE(missing.error().text().starts_with("The media " + path("absent.mp4") + " cannot be read from " +
                                                       std::string(t == 2.0 ? "2" : "2.5") +
                                                       " s to 3 s of the timeline: "))
            << missing.error().text();
        EXPECT_TRUE(missing.error().text().ends_with(": Input file does not exist")) << missing.error().text();
        const auto failed = warnings();
        ASSERT_EQ(failed.size(), 1U);
        EXPECT_TRUE(failed[0].starts_with("WARN quorel_render::video::pipeline Failed to get frame at time " +
                                          std::string(t == 2.0 ? "0" : "0.5") +
                                          " for clip VideoSegment { kind: Video { path: Some(\"" + path("absent.mp4") +
                                          "\") }, media_start_time: 0, segment_start_time: 20000, segment_end_time: "
                                          "30000 } in layer Camera:0. Requested time: " +
                                          std::string(t == 2.0 ? "2" : "2.5") +
                                          ", segment_start_time: 2, media_start_time: 0. Error: "))
            << failed[0];
    }
    EXPECT_EQ(manager.size(), 2U);

    // A preview shows the placeholder for it instead, and plays on.
    source::SourceManager preview(32, 18, 1.0F, true);
    auto shown = run(quorel_render::video::pipeline::load_layer_frame(preview, timeline, "Camera:0", ticks_from_seconds(2.0)));
    ASSERT_TRUE(shown.has_value()) << shown.error().text();
    EXPECT_EQ((*shown)->width(), 32U);
}

// Files cut short, read where the timeline still needs them.
TEST_F(SourceManagerTest, AMediaThatEndsBeforeItsClipFailsWhereItEnds) {
    // Four seconds at ten frames a second, its index first so that the half
    // left still opens; and one whose index at the end is cut off.
    make("-f lavfi -i testsrc2=size=64x48:rate=10:duration=4 -c:v libx264 -pix_fmt yuv420p -g 10 "
         "-movflags +faststart " + path("long.mp4"));
    for (const char* name : {"long.mp4", "clip.mp4"}) {
        const auto whole = std::filesystem::file_size(path(name));
        std::filesystem::copy_file(path(name), path(std::string("half-") + name),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(path(std::string("half-") + name), whole / 2);
    }
    const auto layer = [](const std::string& media, double end) {
        tl::Timeline timeline;
        timeline.video_layers.push_back(std::make_shared<const tl::VideoLayer>(tl::VideoLayer{
            "Screen:0", {std::make_shared<const tl::VideoSegment>(tl::VideoSegment{tl::VideoKind{media}, {}, {}, ticks_from_seconds(end)})}}));
        return timeline;
    };
    {
        const auto timeline = layer(path("half-long.mp4"), 4.0);
        source::SourceManager manager(32, 18, 1.0F);
        // The first half is there and shows.
        auto early = run(quorel_render::video::pipeline::load_layer_frame(manager, timeline, "Screen:0", ticks_from_seconds(0.5)));
        ASSERT_TRUE(early.has_value()) << early.error().text();
        EXPECT_NEAR(time_of(*early), 0.5, 1e-9);
        auto late = run(quorel_render::video::pipeline::load_layer_frame(manager, timeline, "Screen:0", ticks_from_seconds(3.5)));
        ASSERT_FALSE(late.has_value());
        EXPECT_TRUE(late.error().text().starts_with("The media " + path("half-long.mp4") +
                                                    " cannot be read from 3.5 s to 4 s of the timeline: "))
            << late.error().text();
        // A preview holds the last frame there.
        source::SourceManager preview(32, 18, 1.0F, true);
        auto held = run(quorel_render::video::pipeline::load_layer_frame(preview, timeline, "Screen:0", ticks_from_seconds(3.5)));
        ASSERT_TRUE(held.has_value()) << held.error().text();
        EXPECT_LT(time_of(*held), 2.5);
    }
    {
        source::SourceManager manager(32, 18, 1.0F);
        auto cut = run(quorel_render::video::pipeline::load_layer_frame(manager, layer(path("half-clip.mp4"), 1.0),
                                                                       "Screen:0", 0.2_s));
        ASSERT_FALSE(cut.has_value());
        EXPECT_TRUE(cut.error().text().starts_with("The media " + path("half-clip.mp4") +
                                                   " cannot be read from 0.2 s to 1 s of the timeline: "))
            << cut.error().text();
    }
    // The whole file's end is held as before, read frame after frame as an
    // export reads it: a clip may end a frame late.
    source::SourceManager manager(32, 18, 1.0F);
    const auto whole = layer(path("long.mp4"), 4.1);
    for (int frame = 210; frame < 243; ++frame) {
        ASSERT_TRUE(run(quorel_render::video::pipeline::load_layer_frame(manager, whole, "Screen:0", ticks_from_seconds(frame / 60.0))))
            << frame;
    }
    auto end = run(quorel_render::video::pipeline::load_layer_frame(manager, whole, "Screen:0", ticks_from_seconds(4.05)));
    ASSERT_TRUE(end.has_value()) << end.error().text();
    EXPECT_NEAR(time_of(*end), 3.9, 1e-9);
}

// A preview playing at 30 fps across a cut of one 60-fps file a frame and
// a half further on (short enough to read on) has each time's own frame,
// from frames read ahead and no second seek, while its source passes over
// the frames it does not show.
TEST_F(SourceManagerTest, APreviewAcrossACutOfOneFileHasEachTimesOwnFrame) {
    const tl::VideoKind kind{path("sixty.mp4")};
    tl::Timeline timeline;
    timeline.video_layers.push_back(std::make_shared<const tl::VideoLayer>(tl::VideoLayer{
        "Screen:0",
        {std::make_shared<const tl::VideoSegment>(tl::VideoSegment{kind, {}, {}, 2_s}),
         std::make_shared<const tl::VideoSegment>(tl::VideoSegment{kind, {20'250}, 2_s, 4_s})}}));
    source::SourceManager manager(32, 18, 1.0F, false, 1);
    const quorel_time::Rate preview{30};
    for (std::int64_t n = 0; quorel_time::start_of(n, preview) < 4_s; ++n) {
        const quorel_time::Ticks t = quorel_time::start_of(n, preview);
        SCOPED_TRACE(n);
        auto frame = run(quorel_render::video::pipeline::load_layer_frame(
            manager, timeline, "Screen:0", t, std::nullopt, source::TargetChange::FromNextFrame, preview));
        ASSERT_TRUE(frame.has_value()) << frame.error().text();
        const quorel_time::Ticks media = t < 2_s ? t : t + quorel_time::Ticks{250};
        EXPECT_EQ(quorel_time::index_at(quorel_time::first_tick_of((*frame)->time()), {60}),
                  quorel_time::index_at(media, {60}));
    }
    const auto kept = manager.find(kind);
    ASSERT_NE(kept, nullptr);
    auto& locked = *std::get<std::unique_ptr<source::LockedVideoSource>>(kept->kind());
    auto video = run(locked.lock());
    EXPECT_EQ(video->stats().seeks, 1U);
    // Every frame read would be 240 and more (252 when measured).
    EXPECT_LT(video->stats().reads, 200U);
}

TEST_F(SourceManagerTest, SourcesAreReleasedOnceNeitherTheFrameNorTheNextSecondShowsThem) {
    // Segments of one second, by file: a a b c, then a again after a gap.
    const auto segment = [this](const char* media, double start, double end) {
        return std::make_shared<const tl::VideoSegment>(tl::VideoSegment{tl::VideoKind{path(media)}, {}, ticks_from_seconds(start), ticks_from_seconds(end)});
    };
    tl::Timeline timeline;
    timeline.video_layers.push_back(std::make_shared<const tl::VideoLayer>(tl::VideoLayer{
        "Screen:0", {segment("a.mp4", 0, 1), segment("a.mp4", 1, 2), segment("b.mp4", 2, 3), segment("c.mp4", 3, 4),
                     segment("a.mp4", 6, 7)}}));
    timeline.video_layers.push_back(std::make_shared<const tl::VideoLayer>(
        tl::VideoLayer{"Camera:0", {std::make_shared<const tl::VideoSegment>(
                                       tl::VideoSegment{tl::ImageKind{path("half.png")}, {}, {}, 7_s})}}));
    struct Case {
        double t;
        // When the screen layer is loaded at another time than `t`.
        std::optional<double> screen_at;
        std::vector<const char*> kept;
    };
    const Case cases[] = {
        {0.5, {}, {"a.mp4"}},
        {1.5, {}, {"a.mp4", "b.mp4"}},
        // At the cut the media it leaves goes before the next one opens.
        {2.0, {}, {"b.mp4"}},
        {2.6, {}, {"b.mp4", "c.mp4"}},
        // Frozen at the start of a transition that began under a.
        {2.1, 1.7, {"a.mp4", "b.mp4", "c.mp4"}},
        {3.95, {}, {"c.mp4"}},
        // Past its clip's end the layer shows it at the fallback time.
        {4.05, {}, {"c.mp4"}},
        {4.6, {}, {}},
        {5.5, {}, {"a.mp4"}},
    };
    source::SourceManager manager(16, 16, 1.0F);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "unused.mp4"}) {
            ASSERT_TRUE(manager.get_or_create(tl::VideoKind{path(name)}).has_value());
        }
        ASSERT_TRUE(manager.get_or_create(tl::ImageKind{path("half.png")}).has_value());
        const quorel_time::Ticks t = ticks_from_seconds(c.t);
        manager.release_unused(timeline, t,
                               {{"Screen:0", c.screen_at ? ticks_from_seconds(*c.screen_at) : t}, {"Camera:0", t}});
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "unused.mp4"}) {
            const bool kept = std::ranges::find_if(c.kept, [&](const char* k) { return std::string(k) == name; }) !=
                              c.kept.end();
            EXPECT_EQ(manager.find(tl::VideoKind{path(name)}) != nullptr, kept) << name;
        }
        // The picture shown all along stays.
        EXPECT_NE(manager.find(tl::ImageKind{path("half.png")}), nullptr);
        EXPECT_EQ(manager.size(), c.kept.size() + 1);
    }
}

}  // namespace
