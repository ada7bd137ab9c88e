// The encoder's refusal of samples whose planes cannot hold their frame: the
// check stands between a sample and FFmpeg, which reads by geometry; samples
// of another size than the first are fitted into the file's size; a
// screen's pictures keep their colours; an encoder opened ahead of the first
// frame writes the file one opened at it writes; frames at a known rate are
// encoded as ffmpeg encodes them at that rate.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_block.hpp"
#include "plane_sample.hpp"
#include "quorel_encode/encoder.hpp"
#include "quorel_log_testing/capture.hpp"

namespace {

using quorel_sample::VideoSampleFormat;
using quorel_window::tool::PlaneSample;

TEST(VideoEncoding, ASampleShorterThanItsGeometryIsRefusedAndTheFileGoesOn) {
    struct Case {
        VideoSampleFormat format;
        std::vector<std::uint8_t> fill;
    };
    for (const Case& c : {Case{VideoSampleFormat::NV12, {16, 128, 128}}, Case{VideoSampleFormat::BGRA, {0, 0, 255, 255}}}) {
        const std::string name(quorel_sample::video_sample_format_name(c.format));
        SCOPED_TRACE(name);
        const std::filesystem::path path =
            std::filesystem::path(testing::TempDir()) / ("encodertest-" + std::to_string(::getpid()) + "-" + name + ".mp4");
        auto encoder = quorel_encode::create_encoder({.path = path.string(), .video = true, .quality = 0});
        ASSERT_TRUE(encoder) << encoder.error().message;
        const auto at = [](std::shared_ptr<const PlaneSample> sample, std::int64_t millis) {
            return quorel_sample::video::RetimedVideoSample::create(std::move(sample),
                                                                    quorel_time::Time{millis * 1'000'000, 1'000'000'000});
        };
        const auto good = std::make_shared<const PlaneSample>(quorel_window::tool::filled_sample(c.format, 64, 48, c.fill));
        ASSERT_TRUE((*encoder)->encode_video(at(good, 0)));
        // The first plane a row short, as a camera's short buffer would be.
        auto short_frame = quorel_window::tool::filled_sample(c.format, 64, 48, c.fill);
        auto& first = short_frame.planes().front().bytes;
        first.resize(first.size() - short_frame.planes().front().bytes_per_row);
        first.shrink_to_fit();
        const auto refused =
            (*encoder)->encode_video(at(std::make_shared<const PlaneSample>(std::move(short_frame)), 33));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message.starts_with("Refused a video sample: plane 0 of a 64x48 ")) << refused.error().message;
        EXPECT_FALSE(refused.error().file);
        ASSERT_TRUE((*encoder)->encode_video(at(good, 66)));
        const auto finished = (*encoder)->finish();
        EXPECT_TRUE(finished) << finished.error().message;
        std::filesystem::remove(path);
    }
}

// The file's pictures, decoded by ffmpeg: RGB24 rows of `width` pixels.
std::vector<std::string> decoded_pictures(const std::filesystem::path& path, std::size_t width, std::size_t height) {
    const std::string command = "ffmpeg -v error -i '" + path.string() + "' -f rawvideo -pix_fmt rgb24 -";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::vector<std::string> pictures;
    std::string picture(width * height * 3, '\0');
    while (pipe != nullptr && std::fread(picture.data(), 1, picture.size(), pipe) == picture.size()) {
        pictures.push_back(picture);
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return pictures;
}

// The file's first picture's U and V planes, decoded by ffmpeg.
std::pair<std::string, std::string> decoded_chroma(const std::filesystem::path& path, std::size_t width,
                                                   std::size_t height) {
    const std::string command = "ffmpeg -v error -i '" + path.string() + "' -frames:v 1 -f rawvideo -pix_fmt yuv420p -";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string picture(width * height * 3 / 2, '\0');
    const bool read = pipe != nullptr && std::fread(picture.data(), 1, picture.size(), pipe) == picture.size();
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    if (!read) {
        return {};
    }
    const std::size_t quarter = width * height / 4;
    return {picture.substr(width * height, quarter), picture.substr(width * height + quarter, quarter)};
}

// A screen's four-byte picture becomes YUV420P with each chroma sample the
// mean of its four pixels: rows of red and blue, one pixel high, give the
// chroma of their mean in either byte order, neither colour's alone.
TEST(VideoEncoding, AScreensPictureKeepsTheMeanColourOfEachSquareOfFourPixels) {
    struct Case {
        VideoSampleFormat format;
        std::array<std::uint8_t, 4> red, blue;
        // A live source's conversion runs in bands on threads of its own.
        std::uint32_t live_frame_rate;
    };
    for (const Case& c : {Case{VideoSampleFormat::BGRA, {0, 0, 255, 255}, {255, 0, 0, 255}, 0},
                          Case{VideoSampleFormat::RGBA, {255, 0, 0, 255}, {0, 0, 255, 255}, 0},
                          Case{VideoSampleFormat::BGRA, {0, 0, 255, 255}, {255, 0, 0, 255}, 30}}) {
        const std::string name(quorel_sample::video_sample_format_name(c.format));
        SCOPED_TRACE(name + " at " + std::to_string(c.live_frame_rate));
        const std::filesystem::path path =
            std::filesystem::path(testing::TempDir()) / ("encodertest-chroma-" + std::to_string(::getpid()) + "-" + name +
                                                         "-" + std::to_string(c.live_frame_rate) + ".mp4");
        auto encoder = quorel_encode::create_encoder(
            {.path = path.string(), .video = true, .quality = 2, .live_frame_rate = c.live_frame_rate});
        ASSERT_TRUE(encoder) << encoder.error().message;
        auto striped = quorel_window::tool::filled_sample(c.format, 64, 48, {c.red.begin(), c.red.end()});
        auto& plane = striped.planes().front();
        for (std::uint32_t row = 1; row < 48; row += 2) {
            for (std::uint32_t column = 0; column < 64; ++column) {
                std::copy(c.blue.begin(), c.blue.end(), plane.bytes.begin() + row * plane.bytes_per_row + column * 4);
            }
        }
        const auto sample = std::make_shared<const PlaneSample>(std::move(striped));
        // Two frames: a file of one lasts no time, and ffmpeg decodes none.
        for (const std::int64_t millis : {0, 33}) {
            ASSERT_TRUE((*encoder)->encode_video(quorel_sample::video::RetimedVideoSample::create(
                sample, quorel_time::Time{millis * 1'000'000, 1'000'000'000})));
        }
        ASSERT_TRUE((*encoder)->finish());
        const auto [u, v] = decoded_chroma(path, 64, 48);
        ASSERT_EQ(u.size(), 32u * 24u);
        // Limited-range BT.601: red is U 90, V 240; blue U 240, V 110.
        for (const std::size_t at : {std::size_t{0}, std::size_t{400}, u.size() - 1}) {
            EXPECT_NEAR(static_cast<unsigned char>(u[at]), 165, 12) << at;
            EXPECT_NEAR(static_cast<unsigned char>(v[at]), 175, 12) << at;
        }
        std::filesystem::remove(path);
    }
}

// A source that changes size mid-take (a shared window resized) goes on in
// the file's first size: scaled to fit with its aspect kept, black around
// it, in either pixel format.
TEST(VideoEncoding, ASampleOfAnotherSizeIsFittedIntoTheFilesSizeWithBlackBars) {
    struct Case {
        VideoSampleFormat format;
        std::vector<std::uint8_t> first, narrow, flat;
    };
    // Red, then green, then blue.
    for (const Case& c : {Case{VideoSampleFormat::BGRA, {0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}},
                          Case{VideoSampleFormat::NV12, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}}}) {
        const std::string name(quorel_sample::video_sample_format_name(c.format));
        SCOPED_TRACE(name);
        const std::filesystem::path path = std::filesystem::path(testing::TempDir()) /
                                           ("encodertest-resize-" + std::to_string(::getpid()) + "-" + name + ".mp4");
        auto encoder = quorel_encode::create_encoder({.path = path.string(), .video = true, .quality = 2});
        ASSERT_TRUE(encoder) << encoder.error().message;
        std::int64_t millis = 0;
        const auto encode = [&](std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& fill) {
            const auto sample = std::make_shared<const PlaneSample>(quorel_window::tool::filled_sample(c.format, width, height, fill));
            for (int i = 0; i < 3; ++i, millis += 33) {
                auto encoded = (*encoder)->encode_video(quorel_sample::video::RetimedVideoSample::create(
                    sample, quorel_time::Time{millis * 1'000'000, 1'000'000'000}));
                ASSERT_TRUE(encoded) << width << "x" << height << ": " << encoded.error().message;
            }
        };
        encode(64, 48, c.first);
        encode(32, 48, c.narrow);  // half as wide: bars left and right
        encode(128, 48, c.flat);   // twice as wide: bars above and below
        ASSERT_TRUE((*encoder)->finish());
        const auto pictures = decoded_pictures(path, 64, 48);
        ASSERT_EQ(pictures.size(), 9u);
        const auto pixel = [&](std::size_t picture, std::size_t x, std::size_t y) {
            const auto* at = reinterpret_cast<const unsigned char*>(pictures[picture].data()) + (y * 64 + x) * 3;
            return std::array<int, 3>{at[0], at[1], at[2]};
        };
        const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
            for (int i = 0; i < 3; ++i) {
                if (std::abs(got[i] - want[i]) > 40) {
                    return ::testing::AssertionFailure() << got[0] << "," << got[1] << "," << got[2];
                }
            }
            return ::testing::AssertionSuccess();
        };
        const std::array<int, 3> black{0, 0, 0};
        EXPECT_TRUE(near(pixel(1, 32, 24), {255, 0, 0}));
        EXPECT_TRUE(near(pixel(1, 2, 24), {255, 0, 0}));
        // 32 x 48 fills 32 x 48 in the middle.
        EXPECT_TRUE(near(pixel(4, 32, 24), {0, 255, 0}));
        EXPECT_TRUE(near(pixel(4, 4, 24), black));
        EXPECT_TRUE(near(pixel(4, 60, 24), black));
        // 128 x 48 fills 64 x 24 in the middle.
        EXPECT_TRUE(near(pixel(7, 32, 24), {0, 0, 255}));
        EXPECT_TRUE(near(pixel(7, 32, 4), black));
        EXPECT_TRUE(near(pixel(7, 32, 44), black));
        std::filesystem::remove(path);
    }
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> logged() {
    std::vector<std::string> lines;
    for (auto& line : quorel_log::testing::captured_log().take()) {
        lines.push_back(line.message);
    }
    return lines;
}

// A live source's encoder opened with the file, for the shape its first
// frame was expected to have, writes the bytes of one opened at that frame;
// a first frame of another size or format has one opened for it then, and
// the file is again what it would have been.
TEST(VideoEncoding, AnEncoderOpenedBeforeTheFirstFrameWritesWhatOneOpenedAtItWrites) {
    using quorel_encode::VideoShape;
    const std::string opened = "Opened the video encoder for 64x48 BGRA before the first frame";
    struct Case {
        std::string name;
        std::optional<VideoShape> expected;
        // What `create_encoder` logs, and what the first frame does.
        std::vector<std::string> at_creation;
        std::vector<std::string> at_first_frame;
    };
    const std::vector<Case> cases{
        {"the frames' shape", VideoShape{64, 48, VideoSampleFormat::BGRA}, {opened}, {}},
        {"another size",
         VideoShape{128, 96, VideoSampleFormat::BGRA},
         {"Opened the video encoder for 128x96 BGRA before the first frame"},
         {"The first frame is 64x48 BGRA, not the 128x96 BGRA expected: opening the video encoder for it"}},
        {"another format",
         VideoShape{64, 48, VideoSampleFormat::NV12},
         {"Opened the video encoder for 64x48 NV12 before the first frame"},
         {"The first frame is 64x48 BGRA, not the 64x48 NV12 expected: opening the video encoder for it"}},
    };
    const std::filesystem::path dir(testing::TempDir());
    const std::string stem = "encodertest-ahead-" + std::to_string(::getpid());
    // Frames that change, each half a second's keyframe in its own fragment.
    const auto record = [&](const std::filesystem::path& path, std::optional<VideoShape> expected,
                            std::vector<std::string>& at_creation, std::vector<std::string>& at_first_frame) {
        logged();
        auto encoder = quorel_encode::create_encoder({.path = path.string(), .video = true, .fragmented = true,
                                                      .quality = 2, .live_frame_rate = 60, .expected_video = expected});
        ASSERT_TRUE(encoder) << encoder.error().message;
        for (const auto& line : logged()) {
            if (line.find("before the first frame") != std::string::npos) {
                at_creation.push_back(line);
            }
        }
        for (std::uint8_t index = 0; index < 45; ++index) {
            const auto sample = std::make_shared<const PlaneSample>(quorel_window::tool::filled_sample(
                VideoSampleFormat::BGRA, 64, 48, {static_cast<std::uint8_t>(index * 5), 128, 64, 255}));
            ASSERT_TRUE((*encoder)->encode_video(quorel_sample::video::RetimedVideoSample::create(
                sample, quorel_time::Time{std::int64_t{index} * 1'000'000'000 / 60, 1'000'000'000})));
            if (index == 0) {
                for (const auto& line : logged()) {
                    if (line.starts_with("The first frame")) {
                        at_first_frame.push_back(line);
                    }
                }
            }
        }
        ASSERT_TRUE((*encoder)->finish());
    };
    const std::filesystem::path lazy = dir / (stem + "-lazy.mov");
    std::vector<std::string> none_at_creation;
    std::vector<std::string> none_at_first_frame;
    record(lazy, std::nullopt, none_at_creation, none_at_first_frame);
    EXPECT_TRUE(none_at_creation.empty());
    EXPECT_TRUE(none_at_first_frame.empty());
    const std::string expected_bytes = file_bytes(lazy);
    ASSERT_FALSE(expected_bytes.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = dir / (stem + ".mov");
        std::vector<std::string> at_creation;
        std::vector<std::string> at_first_frame;
        record(path, c.expected, at_creation, at_first_frame);
        EXPECT_EQ(at_creation, c.at_creation);
        EXPECT_EQ(at_first_frame, c.at_first_frame);
        EXPECT_TRUE(file_bytes(path) == expected_bytes);
        std::filesystem::remove(path);
    }
    std::filesystem::remove(lazy);
}

// The lines ffprobe prints for the file's video packets: one size a line.
std::string packet_sizes(const std::filesystem::path& path) {
    const std::string command =
        "ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" + path.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string sizes;
    std::array<char, 4096> chunk{};
    for (std::size_t read = 0; pipe != nullptr && (read = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
        sizes.append(chunk.data(), read);
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return sizes;
}

// Frames at a known rate weigh in libx264's rate control as in ffmpeg's
// encode of the same frames at that rate, frame for frame: told nothing,
// libx264 took the time base's 120 a second for 60 frames.
TEST(VideoEncoding, FramesAtTheirRateGiveTheFramesFfmpegEncodesAtThatRate) {
    constexpr std::uint32_t kWidth = 320;
    constexpr std::uint32_t kHeight = 240;
    constexpr std::uint32_t kRate = 60;
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir());
    const std::string stem = "encodertest-rate-" + std::to_string(::getpid());
    const std::filesystem::path raw = dir / (stem + ".nv12");
    const std::filesystem::path ours = dir / (stem + ".mp4");
    const std::filesystem::path theirs = dir / (stem + "-ffmpeg.mp4");
    // A moving picture, so that the look-ahead has motion to weigh.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=60 -frames:v 90 "
                           "-pix_fmt nv12 -f rawvideo '" + raw.string() + "'").c_str()),
              0);
    auto encoder = quorel_encode::create_encoder({.path = ours.string(), .video = true, .quality = 0,
                                                  .frame_rate = kRate});
    ASSERT_TRUE(encoder) << encoder.error().message;
    std::FILE* frames = std::fopen(raw.c_str(), "rb");
    ASSERT_NE(frames, nullptr);
    for (std::int64_t index = 0;; ++index) {
        std::vector<quorel_window::tool::OwnedPlane> planes{{std::vector<std::uint8_t>(kWidth * kHeight), kWidth},
                                                            {std::vector<std::uint8_t>(kWidth * kHeight / 2), kWidth}};
        if (std::fread(planes[0].bytes.data(), 1, planes[0].bytes.size(), frames) != planes[0].bytes.size() ||
            std::fread(planes[1].bytes.data(), 1, planes[1].bytes.size(), frames) != planes[1].bytes.size()) {
            EXPECT_EQ(index, 90);
            break;
        }
        ASSERT_TRUE((*encoder)->encode_video(std::make_shared<const PlaneSample>(
            VideoSampleFormat::NV12, kWidth, kHeight, std::move(planes), quorel_time::Time{index, kRate})));
    }
    std::fclose(frames);
    ASSERT_TRUE((*encoder)->finish());
    // The encoder's first bit rate; both leave libx264's preset and threads.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt nv12 -s 320x240 -framerate 60 -i '" +
                           raw.string() + "' -c:v libx264 -b:v 5M -pix_fmt nv12 '" + theirs.string() + "'")
                              .c_str()),
              0);
    const std::string expected = packet_sizes(theirs);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 90);
    EXPECT_EQ(packet_sizes(ours), expected);
    for (const auto& path : {raw, ours, theirs}) {
        std::filesystem::remove(path);
    }
}

// A microphone's WAV keeps room, first in the file, for the 64-bit sizes of
// sound past 4 GiB (3.1 h of stereo), so that a take that long can end with
// sizes that hold it, whether its writing finishes or stops where it got.
TEST(AudioEncoding, AWavKeepsRoomForTheSizesOfSoundPastFourGibibytes) {
    const std::filesystem::path wav =
        std::filesystem::path(testing::TempDir()) / ("encodertest-room-" + std::to_string(::getpid()) + ".wav");
    auto encoder = quorel_encode::create_encoder({.path = wav.string(), .audio = quorel_encode::AudioCodec::Wav});
    ASSERT_TRUE(encoder) << encoder.error().message;
    constexpr std::uint64_t kFrames = 4800;
    for (std::int64_t block = 0; block < 10; ++block) {
        ASSERT_TRUE((*encoder)->encode_audio(std::make_shared<const quorel_media_tool::BlockAudioSample>(
            quorel_sample::AudioSampleChannelLayout::stereo(), 48000, kFrames,
            quorel_time::Time{block * static_cast<std::int64_t>(kFrames), 48000},
            std::vector<float>(2 * kFrames, 0.25F))));
    }
    ASSERT_TRUE((*encoder)->finish());
    std::ifstream in(wav, std::ios::binary);
    std::array<char, 20> start{};
    ASSERT_TRUE(in.read(start.data(), start.size()));
    EXPECT_EQ(std::string(start.data(), 4), "RIFF");
    EXPECT_EQ(std::string(start.data() + 8, 8), "WAVEJUNK");
    // The size of the 64-bit sizes: those of the file and of the sound, the
    // sample count and an empty table.
    EXPECT_EQ(std::string(start.data() + 16, 4), std::string("\x1c\0\0\0", 4));
    const std::string probe =
        "ffprobe -v error -show_entries stream=codec_name,duration -of csv=p=0 '" + wav.string() + "'";
    std::string probed(256, '\0');
    FILE* pipe = ::popen(probe.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    probed.resize(std::fread(probed.data(), 1, probed.size(), pipe));
    ::pclose(pipe);
    EXPECT_EQ(probed, "pcm_f32le,1.000000\n");
    std::filesystem::remove(wav);
}

}  // namespace
