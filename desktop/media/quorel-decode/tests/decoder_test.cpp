// The decoder's arithmetic, and frames decoded into a shared pool. The
// edge cases on whole files run through `quorel-media decode`.

#include "quorel_decode/decoder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ffmpeg/audio.hpp"
#include "ffmpeg/shared.hpp"
#include "ffmpeg/video.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_shared_pool/consumer.hpp"
#include "quorel_store/model_service_messages.hpp"

namespace {

using quorel_decode::ffmpeg::audio::block_timestamp;
using quorel_decode::ffmpeg::audio::output_capacity;
using quorel_decode::ffmpeg::video::scaled_size;

TEST(DecoderArithmetic, OutputCapacityKeepsTheInputCountGoingDownAndAddsTenGoingUp) {
    EXPECT_EQ(output_capacity(48000, 16000, 1024), 1024);
    EXPECT_EQ(output_capacity(48000, 48000, 1024), 1034);
    EXPECT_EQ(output_capacity(44100, 48000, 1024), 1124);  // 1114.56 + 10
}

TEST(DecoderArithmetic, OnlyOneTickBelowTheExpectedTimestampIsMovedOntoIt) {
    EXPECT_EQ(block_timestamp(-1, 0), 0);
    EXPECT_EQ(block_timestamp(1023, 1024), 1024);
    EXPECT_EQ(block_timestamp(1022, 1024), 1022);
    EXPECT_EQ(block_timestamp(2000, 1024), 2000);
}

// Containers count microseconds: a duration is the nearest tick, a half
// away from zero as the store's seconds are read; none is 0.
TEST(DecoderArithmetic, ContainerDurationsAreTheNearestTick) {
    struct Case {
        std::int64_t microseconds;
        std::int64_t ticks;
    };
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(avformat_alloc_context(),
                                                                             avformat_free_context);
    ASSERT_NE(input, nullptr);
    for (const Case c : {Case{AV_NOPTS_VALUE, 0}, Case{0, 0}, Case{49, 0}, Case{50, 1}, Case{149, 1}, Case{150, 2},
                         Case{2'345'678, 23'457}, Case{12'000'000, 120'000},
                         Case{std::numeric_limits<std::int64_t>::max(), 92'233'720'368'547'758}}) {
        SCOPED_TRACE(c.microseconds);
        input->duration = c.microseconds;
        EXPECT_EQ(quorel_decode::ffmpeg::duration_of(*input), quorel_time::Ticks{c.ticks});
    }
}

TEST(DecoderArithmetic, ScaledSizesCutTheFractionAndStayInRange) {
    EXPECT_EQ(scaled_size(1920, 16.0F), 120U);
    EXPECT_EQ(scaled_size(1080, 16.0F), 67U);
    EXPECT_EQ(scaled_size(1080, -2.0F), 0U);
    EXPECT_EQ(scaled_size(1080, std::numeric_limits<float>::quiet_NaN()), 0U);
    EXPECT_EQ(scaled_size(1080, 1e-9F), std::numeric_limits<std::uint32_t>::max());
}

class DecoderPool : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("quorel-decode-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // Half a second of 160 x 90 test pictures at 10 a second, encoded by
    // FFmpeg with the arguments given.
    static void make_clip(const std::string& path, const std::string& arguments) {
        const std::string command =
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x90:rate=10:duration=0.5 " + arguments + " " + path;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::filesystem::path folder_;
};

// A file with pictures and sound: a caller that wants one kind has the
// other neither decoded nor handed to it.
TEST_F(DecoderPool, EachKindOfAFileWithBothCanBeLeftUnread) {
    const std::string path = (folder_ / "both.mp4").string();
    make_clip(path, "-f lavfi -i sine=duration=0.5 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    struct Case {
        bool video;
        bool audio;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(testing::Message() << "video " << c.video << ", audio " << c.audio);
        quorel_decode::DecoderOptions options{.path = path};
        options.video.enabled = c.video;
        options.audio.enabled = c.audio;
        auto decoder = quorel_decode::create_decoder(std::move(options));
        ASSERT_TRUE(decoder.has_value()) << decoder.error().message;
        int pictures = 0;
        int blocks = 0;
        while (true) {
            auto item = (*decoder)->next();
            ASSERT_TRUE(item.has_value()) << item.error().message;
            if (!*item) {
                break;
            }
            (std::holds_alternative<std::shared_ptr<const quorel_sample::VideoSample>>(**item) ? pictures : blocks) += 1;
        }
        EXPECT_EQ(pictures, c.video ? 5 : 0);
        EXPECT_EQ(blocks > 0, c.audio) << blocks;
    }
}

TEST_F(DecoderPool, FramesComeOutInBuffersOfThePool) {
    const std::string path = (folder_ / "clip.mp4").string();
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 "
        "-c:v libx264 -pix_fmt yuv420p " +
        path;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string scope = "decodetest" + std::to_string(::getpid());
    quorel_decode::DecoderOptions options{.path = path};
    options.shared_pool = quorel_shared_pool::ProducerPool(quorel_shared_pool::SharedPoolConfig{.name = scope});
    auto decoder = quorel_decode::create_decoder(std::move(options));
    ASSERT_TRUE(decoder.has_value()) << decoder.error().message;
    int frames = 0;
    while (true) {
        auto next = (*decoder)->next();
        ASSERT_TRUE(next.has_value()) << next.error().message;
        if (!*next) {
            break;
        }
        const auto& frame = std::get<std::shared_ptr<const quorel_sample::VideoSample>>(**next);
        const auto shared = frame->data()->shared();
        ASSERT_TRUE(shared.has_value());
        EXPECT_TRUE(shared->shared_ref.scope.ends_with("." + scope)) << shared->shared_ref.scope;
        EXPECT_EQ(shared->format, quorel_sample::VideoSampleFormat::RGBA);
        EXPECT_EQ(frame->width(), 64U);
        ++frames;
    }
    EXPECT_EQ(frames, 5);
}

// Each video frame's time and pixel bytes, row padding left out, and where
// the decoder says it shows until.
struct DecodedFrame {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::vector<std::uint8_t> pixels;
    std::optional<quorel_time::Ticks> shown_until;
    friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
};

// The RGBA frames `decoder` returns, at most `limit` of them.
std::vector<DecodedFrame> read_frames(quorel_decode::Decoder& decoder,
                                      std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::vector<DecodedFrame> frames;
    while (frames.size() < limit) {
        auto next = decoder.next();
        EXPECT_TRUE(next.has_value()) << next.error().message;
        if (!next || !*next) {
            break;
        }
        const auto& frame = std::get<std::shared_ptr<const quorel_sample::VideoSample>>(**next);
        const auto view = frame->data()->view();
        const auto plane = view->planes().at(0);
        DecodedFrame decoded{frame->time().value, frame->time().timescale, {}, decoder.shown_until()};
        for (std::uint32_t row = 0; row < frame->height(); ++row) {
            const auto line = plane.data.subspan(std::size_t{row} * plane.bytes_per_row, std::size_t{frame->width()} * 4);
            decoded.pixels.insert(decoded.pixels.end(), line.begin(), line.end());
        }
        frames.push_back(std::move(decoded));
    }
    return frames;
}

std::unique_ptr<quorel_decode::Decoder> open_pictures(const std::string& path, std::uint32_t threads = 0) {
    quorel_decode::DecoderOptions options{.path = path};
    options.video.threads = threads;
    options.audio.enabled = false;
    auto decoder = quorel_decode::create_decoder(std::move(options));
    EXPECT_TRUE(decoder.has_value()) << decoder.error().message;
    return decoder ? std::move(*decoder) : nullptr;
}

std::vector<DecodedFrame> decode_frames(const std::string& path, std::uint32_t threads,
                                        std::optional<quorel_time::Ticks> seek) {
    auto decoder = open_pictures(path, threads);
    if (!decoder) {
        return {};
    }
    if (seek) {
        EXPECT_TRUE(decoder->seek(*seek).has_value());
    }
    return read_frames(*decoder);
}

TEST_F(DecoderPool, ThreadedDecodingGivesTheFramesOfOneThread) {
    const std::string path = (folder_ / "threads.mp4").string();
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x90:rate=30:duration=2 "
        "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p " +
        path;
    ASSERT_EQ(std::system(command.c_str()), 0);
    using Seek = std::optional<quorel_time::Ticks>;
    for (const Seek seek : {Seek{}, Seek{{10'500}}}) {
        const auto single = decode_frames(path, 1, seek);
        ASSERT_EQ(single.size(), seek ? 28U : 60U);  // from 32/30 s on
        for (const std::uint32_t threads : {0U, 4U}) {
            EXPECT_TRUE(decode_frames(path, threads, seek) == single)
                << threads << " threads" << (seek ? " after a seek" : "");
        }
    }
}

// A reader that looks at a 60-fps recording 30 times a second has every
// other frame, each as a decoder showing all of them gives it, and is told
// where it shows until (the next frame's start, the left-out one's); the
// frames it shows follow its times wherever they fall, after a seek too;
// the last frame always comes, as it shows to the end; and a reader that
// wants every frame again has the one held back first.
TEST_F(DecoderPool, AReaderOfSomeTimesHasTheFramesShownAtThem) {
    const std::string path = (folder_ / "sixty.mp4").string();
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x36:rate=60:duration=1 "
        "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p " +
        path;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto every = decode_frames(path, 1, std::nullopt);
    ASSERT_EQ(every.size(), 60U);
    const auto index_of = [](const DecodedFrame& frame) {
        return static_cast<int>(std::lround(static_cast<double>(frame.value) * 60 / frame.timescale));
    };
    const auto start_of = [&](int index) {
        return quorel_time::first_tick_of({every[index].value, every[index].timescale});
    };
    const auto indices = [](int first, int last, int step) {
        std::vector<int> list;
        for (int i = first; i <= last; i += step) {
            list.push_back(i);
        }
        return list;
    };
    struct Case {
        const char* name;
        quorel_decode::ShownTimes shown;
        std::optional<quorel_time::Ticks> seek;
        std::vector<int> expected;
    };
    std::vector<int> even = indices(0, 58, 2);
    even.push_back(59);
    std::vector<int> even_after_seek = indices(30, 58, 2);
    even_after_seek.push_back(59);
    const Case cases[] = {
        {"30 fps on the media's grid", {{30}, {}}, {}, even},
        {"30 fps a 60th of a second later in the media", {{30}, {167}}, {}, indices(1, 59, 2)},
        {"60 fps", {{60}, {}}, {}, indices(0, 59, 1)},
        {"after a seek", {{30}, {}}, quorel_time::Ticks{5'000}, even_after_seek},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = open_pictures(path, 1);
        ASSERT_NE(decoder, nullptr);
        decoder->show_only(c.shown);
        if (c.seek) {
            ASSERT_TRUE(decoder->seek(*c.seek).has_value());
        }
        const auto shown = read_frames(*decoder);
        std::vector<int> got;
        for (const DecodedFrame& frame : shown) {
            const int index = index_of(frame);
            got.push_back(index);
            ASSERT_EQ(frame.pixels, every[index].pixels) << index;
            if (index == 59) {
                EXPECT_EQ(frame.shown_until, std::nullopt);
            } else {
                EXPECT_EQ(frame.shown_until, start_of(index + 1)) << index;
            }
        }
        EXPECT_EQ(got, c.expected);
    }
    auto decoder = open_pictures(path, 1);
    ASSERT_NE(decoder, nullptr);
    decoder->show_only(quorel_decode::ShownTimes{{30}, {}});
    const auto before = read_frames(*decoder, 3);
    decoder->show_only(std::nullopt);
    const auto after = read_frames(*decoder);
    ASSERT_EQ(before.size(), 3U);
    EXPECT_EQ(index_of(before.back()), 4);
    ASSERT_EQ(after.size(), 55U);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].pixels, every[i + 5].pixels) << i;
        EXPECT_EQ(after[i].shown_until, std::nullopt) << i;
    }
}

using quorel_sample::VideoSampleFormat;

// The first frame of `path` decoded with these options.
std::shared_ptr<const quorel_sample::VideoSample> first_frame(
    const std::string& path, std::vector<VideoSampleFormat> formats, float scale,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size = {}, bool shared = false) {
    quorel_decode::DecoderOptions options{.path = path};
    options.video.nv12_size = nv12_size;
    if (!formats.empty()) {
        options.video.formats = std::move(formats);
    }
    options.video.scale = scale;
    // The shared demuxer reads one kind only.
    options.audio.enabled = !shared;
    auto decoder = shared ? quorel_decode::open_shared_decoder(std::move(options))
                          : quorel_decode::create_decoder(std::move(options));
    EXPECT_TRUE(decoder.has_value()) << decoder.error().message;
    if (!decoder) {
        return nullptr;
    }
    auto next = (*decoder)->next();
    EXPECT_TRUE(next.has_value() && next->has_value());
    if (!next || !*next) {
        return nullptr;
    }
    return std::get<std::shared_ptr<const quorel_sample::VideoSample>>(**next);
}

// An NV12 frame's bytes as FFmpeg writes raw NV12: luma rows, then the rows
// of U and V interleaved, the rows' padding left out.
std::vector<std::uint8_t> nv12_bytes(const quorel_sample::VideoSample& frame) {
    const auto view = frame.data()->view();
    const auto planes = view->planes();
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(planes.size(), 2U);
    if (planes.size() != 2) {
        return bytes;
    }
    for (const auto& [plane, rows] : {std::pair{planes[0], frame.height()}, std::pair{planes[1], frame.height() / 2}}) {
        EXPECT_GE(plane.data.size(), std::size_t{plane.bytes_per_row} * rows);
        for (std::uint32_t row = 0; row < rows; ++row) {
            const auto line = plane.data.subspan(std::size_t{row} * plane.bytes_per_row, frame.width());
            bytes.insert(bytes.end(), line.begin(), line.end());
        }
    }
    return bytes;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// NV12 only for a caller that prefers it to RGBA, and only where it is the
// picture as decoded: not scaled, no odd side for the chroma to halve, and
// of the size asked for when one is (the export's output). Every
// caller that leaves the list alone draws RGBA. An RGBA picture of a format
// without alpha says it is opaque, so that the canvas need not read every
// alpha; one with alpha never does, whatever its pixels.
TEST_F(DecoderPool, FramesComeAsNv12OnlyWhenPreferredAndKeptAtTheirSize) {
    const std::string even = (folder_ / "even.mp4").string();
    const std::string odd = (folder_ / "odd.mkv").string();
    const std::string alpha = (folder_ / "alpha.mkv").string();
    // testsrc2 makes even sides only: the odd ones come from the scaler.
    make_clip(even, "-c:v libx264 -pix_fmt yuv420p");
    make_clip(odd, "-c:v ffv1 -pix_fmt yuv444p -vf scale=161:91");
    // Its left half transparent.
    make_clip(alpha, "-vf \"format=rgba,geq=r='r(X,Y)':a='if(lt(X,80),0,255)'\" -c:v png -pix_fmt rgba");
    struct Case {
        const char* name;
        std::string path;
        std::vector<VideoSampleFormat> formats;
        float scale;
        VideoSampleFormat expected;
        std::uint32_t width;
        bool opaque;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size = {};
    };
    const std::vector<Case> cases = {
        {"NV12 first", even, {VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, 1.0F, VideoSampleFormat::NV12, 160,
         false},
        {"the default list", even, {}, 1.0F, VideoSampleFormat::RGBA, 160, true},
        {"RGBA first", even, {VideoSampleFormat::BGRA, VideoSampleFormat::RGBA, VideoSampleFormat::NV12}, 1.0F,
         VideoSampleFormat::RGBA, 160, true},
        {"scaled", even, {VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, 2.0F, VideoSampleFormat::RGBA, 80, true},
        {"odd sides", odd, {VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, 1.0F, VideoSampleFormat::RGBA, 161,
         true},
        {"alpha", alpha, {}, 1.0F, VideoSampleFormat::RGBA, 160, false},
        {"the size asked for", even, {VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, 1.0F, VideoSampleFormat::NV12,
         160, false, std::pair{160U, 90U}},
        {"another size", even, {VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, 1.0F, VideoSampleFormat::RGBA, 160,
         true, std::pair{1920U, 1080U}},
    };
    for (const auto& c : cases) {
        const auto frame = first_frame(c.path, c.formats, c.scale, c.nv12_size);
        ASSERT_NE(frame, nullptr) << c.name;
        const auto view = frame->data()->view();
        EXPECT_EQ(view->format(), c.expected) << c.name;
        EXPECT_EQ(frame->opaque(), c.opaque) << c.name;
        EXPECT_EQ(frame->width(), c.width) << c.name;
        EXPECT_EQ(view->planes().size(), c.expected == VideoSampleFormat::NV12 ? 2U : 1U) << c.name;
        EXPECT_FALSE(quorel_sample::plane_shortfall(*view, frame->width(), frame->height()).has_value()) << c.name;
    }

    // The bytes are FFmpeg's own NV12 of the file: luma rows, then U and V
    // interleaved, neither swapped nor shifted by the rows' padding.
    const std::string raw = (folder_ / "frame.nv12").string();
    const std::string command = "ffmpeg -v error -y -i " + even + " -frames:v 1 -f rawvideo -pix_fmt nv12 " + raw;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<std::uint8_t> expected = read_file(raw);
    ASSERT_EQ(expected.size(), 160U * 90U * 3U / 2U);
    const auto frame = first_frame(even, {VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, 1.0F);
    ASSERT_NE(frame, nullptr);
    const std::vector<std::uint8_t> bytes = nv12_bytes(*frame);
    EXPECT_TRUE(bytes == expected);

    // The file with alpha does hold transparent pixels.
    const auto transparent = first_frame(alpha, {}, 1.0F);
    ASSERT_NE(transparent, nullptr);
    const auto rgba = transparent->data()->view()->planes();
    ASSERT_FALSE(rgba.empty());
    EXPECT_EQ(rgba[0].data[3], 0);
    EXPECT_EQ(rgba[0].data[100 * 4 + 3], 255);
}

// A target cuts its part out of the picture and scales it in the one
// conversion: the bytes are those of ffmpeg's crop and bilinear scale, NV12
// where preferred and even, RGBA otherwise, and the frame names the part it
// shows. A part outside the picture fails the opening.
TEST_F(DecoderPool, ATargetIsThePartOfThePictureAtItsSize) {
    const std::string path = (folder_ / "camera.mp4").string();
    make_clip(path, "-c:v libx264 -pix_fmt yuv420p");
    const quorel_decode::VideoTarget target{.width = 36, .height = 36, .source = {.x = 40, .y = 0, .width = 90, .height = 90}};
    const auto decode = [&](quorel_decode::VideoTarget asked,
                            std::vector<VideoSampleFormat> formats) -> std::shared_ptr<const quorel_sample::VideoSample> {
        quorel_decode::DecoderOptions options{.path = path};
        options.video.formats = std::move(formats);
        options.video.target = asked;
        // Neither applies to a target.
        options.video.scale = 3.0F;
        options.video.nv12_size = std::pair{160U, 90U};
        auto decoder = quorel_decode::create_decoder(std::move(options));
        EXPECT_TRUE(decoder.has_value()) << decoder.error().message;
        if (!decoder) {
            return nullptr;
        }
        auto next = (*decoder)->next();
        EXPECT_TRUE(next.has_value() && next->has_value());
        return next && *next ? std::get<std::shared_ptr<const quorel_sample::VideoSample>>(**next) : nullptr;
    };
    const auto ffmpeg = [&](const char* pix_fmt, std::uint32_t width, std::uint32_t height) {
        const std::string raw = (folder_ / "part.raw").string();
        const std::string command = fmt::format(
            "ffmpeg -v error -y -i {} -frames:v 1 -vf crop=90:90:40:0,scale={}:{}:flags=bilinear -f rawvideo "
            "-pix_fmt {} {}",
            path, width, height, pix_fmt, raw);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return read_file(raw);
    };
    const auto largest_difference = [](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
        int largest = a.size() == b.size() ? 0 : 256;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
            largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
        }
        return largest;
    };
    const quorel_sample::VideoRegion region{.full_width = 160, .full_height = 90, .crop = target.source};

    const auto nv12 = decode(target, {VideoSampleFormat::NV12, VideoSampleFormat::RGBA});
    ASSERT_NE(nv12, nullptr);
    EXPECT_EQ(nv12->data()->view()->format(), VideoSampleFormat::NV12);
    EXPECT_EQ(nv12->width(), 36U);
    EXPECT_EQ(nv12->height(), 36U);
    EXPECT_EQ(nv12->region(), region);
    EXPECT_LE(largest_difference(nv12_bytes(*nv12), ffmpeg("nv12", 36, 36)), 1);

    quorel_decode::VideoTarget odd = target;
    odd.width = 35;
    const auto rgba = decode(odd, {VideoSampleFormat::NV12, VideoSampleFormat::RGBA});
    ASSERT_NE(rgba, nullptr);
    const auto view = rgba->data()->view();
    ASSERT_EQ(view->format(), VideoSampleFormat::RGBA);
    EXPECT_EQ(rgba->region(), region);
    EXPECT_TRUE(rgba->opaque());
    std::vector<std::uint8_t> pixels;
    const auto plane = view->planes().front();
    for (std::uint32_t row = 0; row < rgba->height(); ++row) {
        const auto line = plane.data.subspan(std::size_t{row} * plane.bytes_per_row, std::size_t{rgba->width()} * 4);
        pixels.insert(pixels.end(), line.begin(), line.end());
    }
    EXPECT_LE(largest_difference(pixels, ffmpeg("rgba", 35, 36)), 2);

    // Without a target a frame is the whole picture.
    const auto whole = first_frame(path, {}, 1.0F);
    ASSERT_NE(whole, nullptr);
    EXPECT_FALSE(whole->region().has_value());

    for (const quorel_sample::VideoCrop outside : {quorel_sample::VideoCrop{.x = 100, .y = 0, .width = 90, .height = 90},
                                                   quorel_sample::VideoCrop{.x = 0, .y = 1, .width = 90, .height = 90},
                                                   quorel_sample::VideoCrop{.x = 0, .y = 0, .width = 0, .height = 90}}) {
        quorel_decode::DecoderOptions options{.path = path};
        options.video.target = quorel_decode::VideoTarget{.width = 36, .height = 36, .source = outside};
        auto refused = quorel_decode::create_decoder(std::move(options));
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().message.find("Invalid video target 36x36"), std::string::npos)
            << refused.error().message;
    }
}

// Three flat colours side by side, in each codec, range and matrix, through
// a decoder of its own and the shared demuxer's: the decoder's RGBA is
// ffmpeg's within 1, and a caller that prefers NV12 gets either RGBA as well
// or NV12 with the values of limited-range BT.601, the only ones NV12 frames
// are read with.
TEST_F(DecoderPool, EveryRangeAndMatrixGivesFfmpegsColours) {
    struct Case {
        const char* name;
        const char* encode;
    };
    const Case cases[] = {
        {"h264.mp4", "-c:v libx264 -pix_fmt yuv420p"},
        {"h264-full.mp4", "-c:v libx264 -pix_fmt yuvj420p"},
        {"h264-pc.mp4", "-c:v libx264 -pix_fmt yuv420p -color_range pc"},
        {"h264-709.mp4", ",scale=out_color_matrix=bt709 -c:v libx264 -pix_fmt yuv420p -colorspace bt709"},
        {"hevc.mp4", "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none"},
        {"hevc-full.mp4", "-c:v libx265 -pix_fmt yuvj420p -x265-params log-level=none"},
        {"vp9.webm", "-c:v libvpx-vp9 -pix_fmt yuv420p"},
        {"vp9-full.webm", "-c:v libvpx-vp9 -pix_fmt yuv420p -color_range pc"},
        {"av1.mkv", "-c:v libaom-av1 -cpu-used 8 -pix_fmt yuv420p"},
        {"av1-full.mkv", "-c:v libaom-av1 -cpu-used 8 -pix_fmt yuv420p -color_range pc"},
    };
    constexpr std::uint32_t kSide = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (folder_ / c.name).string();
        std::string encode = "ffmpeg -v error -y";
        for (const char* colour : {"0x141414", "0x808080", "0x3c78c8"}) {
            encode += std::string(" -f lavfi -i color=c=") + colour + ":size=64x64:rate=10:duration=0.1";
        }
        // A case may go on with the filters before its own arguments.
        encode += std::string(" -filter_complex hstack=inputs=3") + (c.encode[0] == ',' ? "" : " ") + c.encode + " " + path;
        ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
        const std::string raw = (folder_ / "frame.raw").string();
        const auto reference = [&](const char* conversion) {
            const std::string command = "ffmpeg -v error -y -i " + path + " -frames:v 1 " + conversion +
                                        " -f rawvideo " + raw;
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            return read_file(raw);
        };
        const std::vector<std::uint8_t> rgba = reference("-pix_fmt rgba");
        const std::vector<std::uint8_t> nv12 = reference("-vf scale=out_range=tv:out_color_matrix=bt601 -pix_fmt nv12");
        ASSERT_EQ(rgba.size(), std::size_t{3} * kSide * kSide * 4);
        ASSERT_EQ(nv12.size(), std::size_t{3} * kSide * kSide * 3 / 2);
        for (const auto& [formats, shared] :
             {std::pair{std::vector<VideoSampleFormat>{}, false},
              std::pair{std::vector<VideoSampleFormat>{VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, false},
              std::pair{std::vector<VideoSampleFormat>{VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, true}}) {
            SCOPED_TRACE(shared ? "shared" : "of its own");
            const auto frame = first_frame(path, formats, 1.0F, {}, shared);
            ASSERT_NE(frame, nullptr);
            const auto view = frame->data()->view();
            const std::uint32_t width = 3 * kSide;
            for (std::uint32_t stripe = 0; stripe < 3; ++stripe) {
                const std::uint32_t x = stripe * kSide + kSide / 2;
                const std::uint32_t y = kSide / 2;
                SCOPED_TRACE("stripe " + std::to_string(stripe) + (formats.empty() ? " of RGBA" : " preferring NV12"));
                if (view->format() == VideoSampleFormat::NV12) {
                    const std::vector<std::uint8_t> bytes = nv12_bytes(*frame);
                    ASSERT_EQ(bytes.size(), nv12.size());
                    const std::size_t luma = std::size_t{y} * width + x;
                    const std::size_t chroma = std::size_t{width} * kSide + std::size_t{y / 2} * width + x / 2 * 2;
                    for (const std::size_t at : {luma, chroma, chroma + 1}) {
                        EXPECT_NEAR(bytes[at], nv12[at], 1) << "byte " << at;
                    }
                    continue;
                }
                ASSERT_EQ(view->format(), VideoSampleFormat::RGBA);
                const auto plane = view->planes().at(0);
                for (std::uint32_t channel = 0; channel < 3; ++channel) {
                    EXPECT_NEAR(plane.data[std::size_t{y} * plane.bytes_per_row + x * 4 + channel],
                                rgba[(std::size_t{y} * width + x) * 4 + channel], 1)
                        << "channel " << channel;
                }
            }
        }
    }
}

// An NV12 frame holds the decoder's own luma: frames kept while decoding
// goes on (on frame threads, through B-frames) keep their pixels. The width
// leaves chroma pairs over for the interleaving's last steps.
TEST_F(DecoderPool, Nv12FramesKeptWhileDecodingGoesOnKeepTheirPixels) {
    const std::string path = (folder_ / "kept.mp4").string();
    const std::string raw = (folder_ / "kept.nv12").string();
    for (const std::string& command :
         {"ffmpeg -v error -y -f lavfi -i testsrc2=size=170x96:rate=30:duration=2 -c:v libx264 -bf 3 -g 12 "
          "-pix_fmt yuv420p " + path,
          "ffmpeg -v error -y -i " + path + " -f rawvideo -pix_fmt nv12 " + raw}) {
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    const std::vector<std::uint8_t> expected = read_file(raw);
    constexpr std::size_t kFrameBytes = 170 * 96 * 3 / 2;
    quorel_decode::DecoderOptions options{.path = path};
    options.video.formats = {VideoSampleFormat::NV12, VideoSampleFormat::RGBA};
    options.video.threads = 4;
    auto decoder = quorel_decode::create_decoder(std::move(options));
    ASSERT_TRUE(decoder.has_value()) << decoder.error().message;
    std::vector<std::shared_ptr<const quorel_sample::VideoSample>> kept;
    while (true) {
        auto next = (*decoder)->next();
        ASSERT_TRUE(next.has_value()) << next.error().message;
        if (!*next) {
            break;
        }
        kept.push_back(std::get<std::shared_ptr<const quorel_sample::VideoSample>>(**next));
    }
    ASSERT_EQ(kept.size() * kFrameBytes, expected.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_TRUE(std::ranges::equal(nv12_bytes(*kept[i]), std::span(expected).subspan(i * kFrameBytes, kFrameBytes)))
            << "frame " << i;
    }
}

// A frame's pixel bytes without row padding: RGBA rows, or NV12's luma and
// chroma rows.
std::vector<std::uint8_t> pixel_bytes(const quorel_sample::VideoSample& frame) {
    const auto view = frame.data()->view();
    if (view->format() == VideoSampleFormat::NV12) {
        return nv12_bytes(frame);
    }
    const auto plane = view->planes().at(0);
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t row = 0; row < frame.height(); ++row) {
        const auto line = plane.data.subspan(std::size_t{row} * plane.bytes_per_row, std::size_t{frame.width()} * 4);
        bytes.insert(bytes.end(), line.begin(), line.end());
    }
    return bytes;
}

// A decoder given a pool converts each frame straight into a buffer of it:
// what a consumer opens from the frame's packet, in place, is the frame a
// decoder without a pool gives, on each way the conversion goes (the luma
// kept and the chroma interleaved, the scaler to NV12, the scaler to RGBA),
// with rows padded past the width. Every frame stays held until the end, so
// no two frames share a buffer, and each plane's first row is 64-byte
// aligned in memory, as the scaler's vector code wants it.
TEST_F(DecoderPool, FramesWrittenIntoThePoolAreThoseOfAPrivateDecode) {
    const std::string h264 = (folder_ / "padded.mp4").string();
    const std::string ffv1 = (folder_ / "padded.mkv").string();
    make_clip(h264, "-c:v libx264 -pix_fmt yuv420p -vf scale=100:60");
    make_clip(ffv1, "-c:v ffv1 -pix_fmt yuv422p -vf scale=100:60");
    struct Case {
        const char* name;
        std::string path;
        std::vector<VideoSampleFormat> formats;
        VideoSampleFormat format;
    };
    const std::vector<Case> cases{
        {"luma kept", h264, {VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, VideoSampleFormat::NV12},
        {"scaled to NV12", ffv1, {VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, VideoSampleFormat::NV12},
        {"scaled to RGBA", h264, {VideoSampleFormat::RGBA}, VideoSampleFormat::RGBA},
    };
    const std::string scope = "decodeinplace" + std::to_string(::getpid());
    const quorel_shared_pool::ProducerPool pool(quorel_shared_pool::SharedPoolConfig{.name = scope});
    const quorel_shared_pool::ConsumerPool consumer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::shared_ptr<const quorel_sample::VideoSample>>> runs;
        for (const bool pooled : {false, true}) {
            quorel_decode::DecoderOptions options{.path = c.path};
            options.video.formats = c.formats;
            options.audio.enabled = false;
            if (pooled) {
                options.shared_pool = pool;
            }
            auto decoder = quorel_decode::create_decoder(std::move(options));
            ASSERT_TRUE(decoder.has_value()) << decoder.error().message;
            auto& frames = runs.emplace_back();
            while (true) {
                auto next = (*decoder)->next();
                ASSERT_TRUE(next.has_value()) << next.error().message;
                if (!*next) {
                    break;
                }
                frames.push_back(std::get<std::shared_ptr<const quorel_sample::VideoSample>>(**next));
            }
        }
        ASSERT_EQ(runs[0].size(), 5U);
        ASSERT_EQ(runs[1].size(), runs[0].size());
        std::vector<quorel_shared_pool::SharedBufferRef> buffers;
        for (std::size_t i = 0; i < runs[0].size(); ++i) {
            SCOPED_TRACE(i);
            const auto& written = *runs[1][i];
            const auto shared = written.data()->shared();
            ASSERT_TRUE(shared.has_value());
            EXPECT_EQ(shared->format, c.format);
            EXPECT_EQ(shared->planes.size(), c.format == VideoSampleFormat::NV12 ? 2U : 1U);
            buffers.push_back(shared->shared_ref);
            const auto view = written.data()->view();
            for (const auto& plane : view->planes()) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(plane.data.data()) % 64, 0U);
                EXPECT_GT(plane.bytes_per_row, c.format == VideoSampleFormat::NV12 ? 100U : 400U);
            }
            auto opened = quorel_sample::video::serialization::deserialize(
                quorel_sample::video::serialization::serialize(written), consumer);
            ASSERT_TRUE(opened.has_value()) << opened.error().message;
            EXPECT_EQ((*opened)->time(), runs[0][i]->time());
            EXPECT_EQ(((*opened)->width()), 100U);
            EXPECT_TRUE(pixel_bytes(**opened) == pixel_bytes(*runs[0][i]));
        }
        std::ranges::sort(buffers, {}, &quorel_shared_pool::SharedBufferRef::index);
        EXPECT_EQ(std::ranges::adjacent_find(buffers, {}, &quorel_shared_pool::SharedBufferRef::index), buffers.end());
    }
}

// What a reader of one kind got, an item a line: a picture's time and
// pixels, a block's time and samples, an end, each by a digest.
std::string describe(const quorel_decode::DecodedSample& sample) {
    std::uint64_t digest = 1469598103934665603ULL;
    const auto add = [&](std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t byte : bytes) {
            digest = (digest ^ byte) * 1099511628211ULL;
        }
    };
    if (const auto* picture = std::get_if<std::shared_ptr<const quorel_sample::VideoSample>>(&sample)) {
        const auto& frame = **picture;
        const auto view = frame.data()->view();
        const auto plane = view->planes().at(0);
        for (std::uint32_t row = 0; row < frame.height(); ++row) {
            add(plane.data.subspan(std::size_t{row} * plane.bytes_per_row, std::size_t{frame.width()} * 4));
        }
        return "picture " + std::to_string(frame.time().value) + "/" + std::to_string(frame.time().timescale) + " " +
               std::to_string(digest);
    }
    const auto& block = *std::get<std::shared_ptr<const quorel_sample::AudioSample>>(sample);
    const auto data = block.data();
    const auto values = data->samples();
    add(std::as_bytes(values).size() == 0 ? std::span<const std::uint8_t>()
                                          : std::span(reinterpret_cast<const std::uint8_t*>(values.data()),
                                                      values.size_bytes()));
    return "block " + std::to_string(block.time().value) + " " + std::to_string(values.size()) + " " +
           std::to_string(digest);
}

// One reader's turns: a seek to `seek` seconds when set, then `reads` items.
struct Turn {
    bool pictures;
    std::optional<double> seek;
    int reads;
};

using Decoders = std::pair<std::unique_ptr<quorel_decode::Decoder>, std::unique_ptr<quorel_decode::Decoder>>;

Decoders open_pair(const std::string& path, bool shared) {
    Decoders pair;
    for (const bool pictures : {true, false}) {
        quorel_decode::DecoderOptions options{.path = path};
        options.video.enabled = pictures;
        options.video.threads = 1;
        options.audio.enabled = !pictures;
        auto decoder = shared ? quorel_decode::open_shared_decoder(std::move(options))
                              : quorel_decode::create_decoder(std::move(options));
        EXPECT_TRUE(decoder.has_value()) << decoder.error().message;
        if (decoder) {
            (pictures ? pair.first : pair.second) = std::move(*decoder);
        }
    }
    return pair;
}

// Plays the turns on one reader, into its lines.
void play(quorel_decode::Decoder& decoder, const std::vector<Turn>& turns, std::vector<std::string>& lines) {
    for (const Turn& turn : turns) {
        if (turn.seek) {
            const auto sought = decoder.seek(quorel_time::ticks_from_seconds(*turn.seek));
            EXPECT_TRUE(sought.has_value());
            lines.push_back("seek");
        }
        for (int read = 0; read < turn.reads; ++read) {
            auto next = decoder.next();
            if (!next) {
                lines.push_back("error " + next.error().message);
                return;
            }
            if (!*next) {
                lines.push_back("end");
                break;
            }
            lines.push_back(describe(**next));
        }
    }
}

class SharedDecoding : public DecoderPool {
protected:
    // Twelve seconds of pictures at 10 a second with B-frames and a key
    // frame every two seconds, and a sine: long enough for one reader to
    // run further ahead of the other than the queues hold. An MP4 with AAC,
    // and a fragmented MOV with float samples as the recorder writes.
    void SetUp() override {
        DecoderPool::SetUp();
        const std::string clip =
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x36:rate=10:duration=12 -f lavfi -i "
            "sine=frequency=500:duration=12 -c:v libx264 -g 20 -bf 2 -pix_fmt yuv420p -shortest ";
        for (const auto& [name, arguments] :
             {std::pair{"take.mp4", "-c:a aac"}, std::pair{"recording.mov", "-c:a pcm_f32le -movflags frag_keyframe+empty_moov"}}) {
            paths_.push_back((folder_ / name).string());
            const std::string command = clip + arguments + " " + paths_.back();
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
    }
    std::vector<std::string> paths_;
};

// The pictures and the sound of one file read through one shared demuxer,
// in turns that seek each reader to its own place and let one run far
// ahead of the other, give each reader what a decoder of its own gives.
TEST_F(SharedDecoding, EachReaderGetsWhatADecoderOfItsOwnGives) {
    struct Case {
        const char* name;
        std::vector<Turn> turns;
    };
    const std::vector<Case> cases{
        {"in step", {{true, {}, 3}, {false, {}, 10}, {true, {}, 3}, {false, {}, 10}, {true, {}, 200}, {false, {}, 900}}},
        {"sound far ahead", {{false, {}, 400}, {true, {}, 200}, {false, {}, 900}}},
        {"pictures far ahead", {{true, {}, 100}, {false, {}, 900}, {true, {}, 200}}},
        {"each its own place",
         {{true, 3.0, 5}, {false, 7.0, 20}, {true, {}, 5}, {false, {}, 20}, {false, 1.0, 30}, {true, {}, 30},
          {true, 9.5, 200}, {false, {}, 900}}},
        {"one place for both",
         {{true, 4.0, 0}, {false, 4.0, 0}, {true, {}, 2}, {false, {}, 8}, {true, 0.5, 4}, {false, 0.5, 8},
          {true, {}, 200}, {false, {}, 900}}},
    };
    for (std::size_t item = 0; item < paths_.size() * cases.size(); ++item) {
        const std::string& path = paths_[item / cases.size()];
        const Case& c = cases[item % cases.size()];
        SCOPED_TRACE(path + ", " + c.name);
        std::vector<std::string> expected[2];
        std::vector<std::string> got[2];
        {
            auto own = open_pair(path, false);
            auto shared = open_pair(path, true);
            ASSERT_TRUE(own.first && own.second && shared.first && shared.second);
            EXPECT_EQ(shared.first->duration().value(), own.first->duration().value());
            EXPECT_EQ(shared.second->duration().value(), own.second->duration().value());
            for (const Turn& turn : c.turns) {
                play(turn.pictures ? *own.first : *own.second, {turn}, expected[turn.pictures ? 0 : 1]);
                play(turn.pictures ? *shared.first : *shared.second, {turn}, got[turn.pictures ? 0 : 1]);
            }
        }
        EXPECT_EQ(got[0], expected[0]);
        EXPECT_EQ(got[1], expected[1]);
        ASSERT_GT(expected[0].size(), 20U);
        ASSERT_GT(expected[1].size(), 50U);
    }
}

// Two readers of the pictures of one file, as a video source's new worker
// beside the old one that has not left yet: the second seeks to the start
// and stops around where the first stopped, then the first reads on, which
// finds its place again. Each gets what a decoder of its own gives, also
// where the first's last packet is the second's next.
TEST_F(SharedDecoding, TwoReadersOfThePicturesGetWhatDecodersOfTheirOwnGive) {
    const auto open_pictures = [](const std::string& path, bool shared) {
        quorel_decode::DecoderOptions options{.path = path};
        options.video.threads = 1;
        options.audio.enabled = false;
        auto decoder = shared ? quorel_decode::open_shared_decoder(std::move(options))
                              : quorel_decode::create_decoder(std::move(options));
        EXPECT_TRUE(decoder.has_value()) << decoder.error().message;
        return decoder ? std::move(*decoder) : nullptr;
    };
    for (const std::string& path : paths_) {
        for (int first_reads = 1; first_reads <= 8; ++first_reads) {
            for (int second_reads = first_reads - 1; second_reads <= first_reads + 1; ++second_reads) {
                SCOPED_TRACE(path + ", " + std::to_string(first_reads) + " then " + std::to_string(second_reads));
                const std::vector<Turn> turns[2][2] = {{{{true, {}, first_reads}}, {{true, 0.0, second_reads}}},
                                                       {{{true, {}, 40}}, {{true, {}, 40}}}};
                std::vector<std::string> expected[2];
                std::vector<std::string> got[2];
                auto own = std::pair{open_pictures(path, false), open_pictures(path, false)};
                auto shared = std::pair{open_pictures(path, true), open_pictures(path, true)};
                ASSERT_TRUE(own.first && own.second && shared.first && shared.second);
                for (const auto& round : turns) {
                    play(*own.first, round[0], expected[0]);
                    play(*shared.first, round[0], got[0]);
                    play(*own.second, round[1], expected[1]);
                    play(*shared.second, round[1], got[1]);
                }
                EXPECT_EQ(got[0], expected[0]);
                EXPECT_EQ(got[1], expected[1]);
            }
        }
    }
}

// The same with each reader on a thread of its own, as the pictures'
// worker and the sound's renderer read: whatever the two threads' order,
// each reader gets its own decoder's items.
TEST_F(SharedDecoding, ReadersOnTwoThreadsGetWhatDecodersOfTheirOwnGive) {
    const std::vector<Turn> pictures{{true, {}, 40}, {true, 6.0, 30}, {true, 1.0, 200}};
    const std::vector<Turn> sound{{false, 8.0, 100}, {false, {}, 100}, {false, 0.2, 900}};
    for (std::size_t item = 0; item < paths_.size() * 3; ++item) {
        const std::string& path = paths_[item / 3];
        SCOPED_TRACE(path + ", round " + std::to_string(item % 3));
        std::vector<std::string> expected[2];
        {
            auto own = open_pair(path, false);
            ASSERT_TRUE(own.first && own.second);
            play(*own.first, pictures, expected[0]);
            play(*own.second, sound, expected[1]);
        }
        std::vector<std::string> got[2];
        auto shared = open_pair(path, true);
        ASSERT_TRUE(shared.first && shared.second);
        std::thread other([&] { play(*shared.second, sound, got[1]); });
        play(*shared.first, pictures, got[0]);
        other.join();
        EXPECT_EQ(got[0], expected[0]);
        EXPECT_EQ(got[1], expected[1]);
    }
}

// A decoder belongs to the thread that first reads it until it is handed
// over; a second thread reading it without that ends the process (debug
// builds), naming the decoder.
TEST_F(SharedDecoding, ADecoderReadOnASecondThreadIsHandedOverFirst) {
    auto shared = open_pair(paths_[0], true);
    ASSERT_TRUE(shared.first && shared.second);
    quorel_decode::Decoder& pictures = *shared.first;
    ASSERT_TRUE(pictures.next().has_value());
    pictures.hand_over();
    std::thread([&] {
        EXPECT_TRUE(pictures.seek(quorel_time::ticks_from_seconds(2.0)).has_value());
        EXPECT_TRUE(pictures.next().has_value());
        pictures.hand_over();
    }).join();
    ASSERT_TRUE(pictures.next().has_value());
#ifndef NDEBUG
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::thread([&] { static_cast<void>(pictures.next()); }).join(),
                 "quorel_decode::Decoder was called on thread [0-9]+.* but belongs to thread [0-9]+");
#endif
}

}  // namespace
