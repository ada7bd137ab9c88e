// The decoder's arithmetic, and frames decoded into a shared pool. The
// edge cases on whole files run through `quorel-media decode`.

#include "quorel_decode/decoder.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffmpeg/audio.hpp"
#include "ffmpeg/video.hpp"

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
    std::filesystem::path folder_;
};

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

// Each video frame's time and pixel bytes, row padding left out.
struct DecodedFrame {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::vector<std::uint8_t> pixels;
    friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
};

std::vector<DecodedFrame> decode_frames(const std::string& path, std::uint32_t threads,
                                        std::optional<double> seek) {
    quorel_decode::DecoderOptions options{.path = path};
    options.video.threads = threads;
    options.audio.enabled = false;
    auto decoder = quorel_decode::create_decoder(std::move(options));
    EXPECT_TRUE(decoder.has_value()) << decoder.error().message;
    std::vector<DecodedFrame> frames;
    if (!decoder) {
        return frames;
    }
    if (seek) {
        EXPECT_TRUE((*decoder)->seek(*seek).has_value());
    }
    while (true) {
        auto next = (*decoder)->next();
        EXPECT_TRUE(next.has_value()) << next.error().message;
        if (!next || !*next) {
            break;
        }
        const auto& frame = std::get<std::shared_ptr<const quorel_sample::VideoSample>>(**next);
        const auto view = frame->data()->view();
        const auto plane = view->planes().at(0);
        DecodedFrame decoded{frame->time().value, frame->time().timescale, {}};
        for (std::uint32_t row = 0; row < frame->height(); ++row) {
            const auto line = plane.data.subspan(std::size_t{row} * plane.bytes_per_row, std::size_t{frame->width()} * 4);
            decoded.pixels.insert(decoded.pixels.end(), line.begin(), line.end());
        }
        frames.push_back(std::move(decoded));
    }
    return frames;
}

// Frame threads hand frames out later than one thread does, and a seek
// flushes them all: neither may change which frames come out, their
// times or their pixels. B-frames and short key frame intervals make the
// decode order differ from the display order.
TEST_F(DecoderPool, ThreadedDecodingGivesTheFramesOfOneThread) {
    const std::string path = (folder_ / "threads.mp4").string();
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x90:rate=30:duration=2 "
        "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p " +
        path;
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (const std::optional<double> seek : {std::optional<double>{}, std::optional<double>{1.05}}) {
        const auto single = decode_frames(path, 1, seek);
        ASSERT_EQ(single.size(), seek ? 28U : 60U);  // from 32/30 s on
        for (const std::uint32_t threads : {0U, 4U}) {
            EXPECT_TRUE(decode_frames(path, threads, seek) == single)
                << threads << " threads" << (seek ? " after a seek" : "");
        }
    }
}

}  // namespace
