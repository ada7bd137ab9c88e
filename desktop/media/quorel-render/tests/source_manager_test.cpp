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
    const source::Frame pixel = *run((*blank)->frame_at(3.0));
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

    const source::Frame placeholder = *run(manager.placeholder()->frame_at(1.0));
    EXPECT_EQ(placeholder->width(), 320U);
    EXPECT_EQ(placeholder->height(), 180U);
    EXPECT_EQ(time_of(placeholder), 0.0);
}

TEST_F(SourceManagerTest, PicturesArePremultipliedAndTheirFramesShareThePixels) {
    source::SourceManager manager(16, 16, 1.0F);
    auto image = manager.get_or_create(tl::ImageKind{path("half.png")});
    ASSERT_TRUE(image.has_value()) << image.error().text();
    const source::Frame first = *run((*image)->frame_at(0.0));
    const source::Frame second = *run((*image)->frame_at(5.0));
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

TEST_F(SourceManagerTest, LayerFramesFallBackToTheLastClipOrThePlaceholder) {
    const auto segment = [](std::optional<std::string> media, double media_start, double start, double end) {
        return std::make_shared<const tl::VideoSegment>(tl::VideoSegment{tl::VideoKind{std::move(media)}, media_start,
                                                                         start, end});
    };
    tl::Timeline timeline;
    timeline.video_layers.push_back(std::make_shared<const tl::VideoLayer>(tl::VideoLayer{
        "Camera:0",
        {segment(path("clip.mp4"), 0.2, 0.5, 1.0), segment(path("clip.mp4"), 0.0, 1.0, 1.5),
         segment(path("absent.mp4"), 0.0, 2.0, 3.0)}}));
    source::SourceManager manager(32, 18, 1.0F);
    const auto load = [&](double t) {
        auto frame = run(quorel_render::video::pipeline::load_layer_frame(manager, timeline, "Camera:0", t));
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

    // A clip whose file is missing: the placeholder, with a warning each time.
    for (const double t : {2.0, 2.5}) {
        const source::Frame missing = load(t);
        EXPECT_EQ(missing->width(), 32U);
        const auto failed = warnings();
        ASSERT_EQ(failed.size(), 1U);
        EXPECT_TRUE(failed[0].starts_with("WARN quorel_render::video::pipeline Failed to get frame at time " +
                                          std::string(t == 2.0 ? "0" : "0.5") +
                                          " for clip VideoSegment { kind: Video { path: Some(\"" + path("absent.mp4") +
                                          "\") }, media_start_time: 0.0, segment_start_time: 2.0, segment_end_time: "
                                          "3.0 } in layer Camera:0. Requested time: " +
                                          std::string(t == 2.0 ? "2" : "2.5") +
                                          ", segment_start_time: 2, media_start_time: 0. Error: "))
            << failed[0];
    }
    EXPECT_EQ(manager.size(), 2U);
}

}  // namespace
