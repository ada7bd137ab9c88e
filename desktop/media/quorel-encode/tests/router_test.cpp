// The router's set-up of a file's streams: one that fails after the video
// stream was added to the output (the audio encoder refused its rate) is
// final. A retry would add a second video stream beside the first, and the
// video stream made would encode into an output whose header never went out.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio_block.hpp"
#include "ffmpeg/router.hpp"
#include "plane_sample.hpp"

namespace {

using quorel_encode::ffmpeg::router::Router;
using quorel_sample::AudioSampleChannelLayout;
using quorel_sample::VideoSampleFormat;

quorel_time::Time at_millis(std::int64_t millis) { return {millis * 1'000'000, 1'000'000'000}; }

std::shared_ptr<const quorel_sample::VideoSample> frame(std::int64_t millis) {
    auto sample = std::make_shared<const quorel_window::tool::PlaneSample>(
        quorel_window::tool::filled_sample(VideoSampleFormat::NV12, 64, 48, {16, 128, 128}));
    return quorel_sample::video::RetimedVideoSample::create(std::move(sample), at_millis(millis));
}

// A tenth of a second of silence at `rate` frames a second.
std::shared_ptr<const quorel_sample::AudioSample> block(std::uint32_t rate, std::int64_t millis) {
    const std::uint64_t frames = rate / 10;
    return std::make_shared<const quorel_media_tool::BlockAudioSample>(
        AudioSampleChannelLayout::mono(), rate, frames, at_millis(millis), std::vector<float>(frames, 0.0f));
}

TEST(EncoderRouter, ASetUpThatFailedAfterTheVideoStreamIsFinalAndAddsNoSecondStream) {
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr), 0);
    const quorel_sample_vidframe::OutputPtr output(raw);
    Router router({.video = true, .quality = 0, .audio = quorel_encode::AudioCodec::Aac});

    ASSERT_TRUE(router.send_video(output.get(), frame(0)));
    // AAC has no 1 kHz rate: the audio encoder fails once the video stream is in.
    const auto refused = router.send_audio(output.get(), block(1000, 0));
    ASSERT_FALSE(refused);
    ASSERT_EQ(output->nb_streams, 1U);
    EXPECT_EQ(output->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);

    // Every later call, a good block included, answers with the set-up's
    // failure and leaves the output as it was.
    const auto good_block = router.send_audio(output.get(), block(48000, 100));
    const auto next_frame = router.send_video(output.get(), frame(33));
    const auto finished = router.finish(output.get());
    for (const auto* answer : {&good_block, &next_frame, &finished}) {
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error().message, refused.error().message);
    }
    EXPECT_EQ(output->nb_streams, 1U);
}

}  // namespace
