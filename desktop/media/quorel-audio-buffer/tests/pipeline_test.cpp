// The resampling pipeline: its arguments and room, the blocks it hands out,
// and what it refuses.

#include <gtest/gtest.h>

#include <cmath>

#include "blocks.hpp"
#include "quorel_audio_buffer/pipeline.hpp"

namespace {

using quorel_audio_buffer::ResampleConfig;
using quorel_audio_buffer::ResamplePipeline;
using quorel_audio_buffer_test::ramp;
using quorel_audio_buffer_test::sine;
using quorel_sample::AudioSampleChannelLayout;

// The time base is one over the sample rate, so one tick is one frame, and `flt` is FFmpeg's
// interleaved float format, the order in which the test blocks lay out their values.
TEST(ResamplePipeline, SourceArgumentsDescribeTheOutput) {
    EXPECT_EQ(quorel_audio_buffer::source_arguments(48000, 2).value(),
              "time_base=1/48000:sample_rate=48000:sample_fmt=flt:channel_layout=stereo");
    EXPECT_EQ(quorel_audio_buffer::source_arguments(44100, 1).value(),
              "time_base=1/44100:sample_rate=44100:sample_fmt=flt:channel_layout=mono");
}

TEST(ResamplePipeline, OutputRoomFollowsTheRatio) {
    struct Case {
        std::uint32_t input_rate, output_rate;
        int frames, room;
    };
    // The expected rooms fit the frame count scaled by output rate over input rate, rounded down,
    // plus 10, but not less than the input count. 100 frames from 22050 to 48000 scale to 217.7,
    // so 217 + 10 = 227; 480 frames from 48000 to 44100 scale to 441, and 451 is raised to 480.
    for (const Case& c : {Case{44100, 48000, 441, 490}, Case{48000, 44100, 480, 480}, Case{48000, 48000, 480, 490},
                          Case{22050, 48000, 100, 227}}) {
        SCOPED_TRACE(testing::Message() << c.input_rate << " -> " << c.output_rate);
        EXPECT_EQ(quorel_audio_buffer::output_room(ResampleConfig{c.input_rate, 2, c.output_rate, 2}, c.frames), c.room);
    }
}

// Each output channel count gives blocks of 1024 frames at the output rate,
// time 1/1, in the count's layout, once 1024 frames are queued.
TEST(ResamplePipeline, HandsOutWhole1024FrameBlocks) {
    struct Case {
        std::uint32_t channels;
        AudioSampleChannelLayout layout;
    };
    for (const Case& c : {Case{1, AudioSampleChannelLayout::mono()}, Case{2, AudioSampleChannelLayout::stereo()},
                          Case{6, AudioSampleChannelLayout::custom(6)}}) {
        SCOPED_TRACE(c.channels);
        // The input stays stereo while the output count varies, so the cases cover a down-mix, a
        // pass-through and an up-mix.
        auto pipeline = ResamplePipeline::create({48000, 2, 48000, c.channels});
        ASSERT_TRUE(pipeline.has_value()) << pipeline.error().text();
        ASSERT_TRUE(pipeline->push(*ramp(48000, 2, 1000)).has_value());
        // Too few queued frames is a success holding a null pointer, not an error; `value()` would
        // throw on an error and fail the test.
        EXPECT_EQ(pipeline->pull().value(), nullptr);
        ASSERT_TRUE(pipeline->push(*ramp(48000, 2, 1000)).has_value());
        auto block = pipeline->pull().value();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->samples(), 1024u);
        EXPECT_EQ(block->values().size(), 1024u * c.channels);
        EXPECT_EQ(block->data()->samples().size(), 1024u * c.channels);
        EXPECT_EQ(block->sample_rate(), 48000u);
        EXPECT_EQ(block->channel_layout(), c.layout);
        EXPECT_EQ(block->time().value, 1);
        EXPECT_EQ(block->time().timescale, 1);
        EXPECT_EQ(block->format(), quorel_sample::AudioSampleFormat::PackedF32);
        // The two pushes queued 2000 frames; one block took 1024, and the 976 left are too few for
        // another.
        EXPECT_EQ(pipeline->pull().value(), nullptr);
    }
}

// Equal rates and layouts pass the values through unchanged.
TEST(ResamplePipeline, EqualFormatsKeepTheValues) {
    auto pipeline = ResamplePipeline::create({48000, 2, 48000, 2});
    ASSERT_TRUE(pipeline.has_value());
    ASSERT_TRUE(pipeline->push(*ramp(48000, 2, 1024)).has_value());
    auto block = pipeline->pull().value();
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < block->values().size(); ++i) {
        // Exact comparison works because each ramp value is a small integer over a power of two,
        // which a float holds without rounding.
        ASSERT_EQ(block->values()[i], static_cast<float>(i) / 65536) << i;
    }
}

// A second of a 1 kHz tone at 44.1 kHz comes out as about a second at
// 48 kHz, still 1 kHz (counted by rising zero crossings).
TEST(ResamplePipeline, ResamplesToTheOutputRate) {
    auto pipeline = ResamplePipeline::create({44100, 1, 48000, 2});
    ASSERT_TRUE(pipeline.has_value());
    // 100 pushes of 441 frames make the second; passing `first` on keeps the sine's phase
    // continuous, as a jump between pushes could add false crossings.
    for (std::size_t first = 0; first < 44100; first += 441) {
        ASSERT_TRUE(pipeline->push(*sine(44100, 1, 441, 1000, first)).has_value());
    }
    std::vector<float> left;
    while (auto block = pipeline->pull().value()) {
        // The output is interleaved stereo, so a step of 2 takes the left channel alone.
        for (std::size_t i = 0; i < block->values().size(); i += 2) {
            left.push_back(block->values()[i]);
        }
    }
    // 48000 frames hold 46 whole blocks (47104 frames) and a remainder that is not handed out. A
    // 47th would make 48128, so the two bounds together admit exactly 46.
    EXPECT_GE(left.size(), 46u * 1024);
    EXPECT_LE(left.size(), 48000u);
    int crossings = 0;
    for (std::size_t i = 1; i < left.size(); ++i) {
        // A sine rises through zero once per period, so 47104 frames, about 0.981 s, should give
        // about 981 crossings.
        crossings += left[i - 1] < 0 && left[i] >= 0 ? 1 : 0;
    }
    const double seconds = static_cast<double>(left.size()) / 48000;
    EXPECT_NEAR(crossings / seconds, 1000, 10);
}

TEST(ResamplePipeline, RefusesAnotherInputFormatAndGoesOn) {
    auto pipeline = ResamplePipeline::create({48000, 2, 48000, 2});
    ASSERT_TRUE(pipeline.has_value());
    ASSERT_TRUE(pipeline->push(*ramp(48000, 2, 600)).has_value());
    // One block differs only in rate, the other only in channel count, so each check is met on its
    // own.
    for (const auto& other : {ramp(44100, 2, 600), ramp(48000, 1, 600)}) {
        auto refused = pipeline->push(*other);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, "unable to resample audio");
        EXPECT_TRUE(refused.error().cause.has_value());
    }
    // The start of 1200 is 600 frames times 2 channels, so this ramp continues the values of the
    // first push.
    ASSERT_TRUE(pipeline->push(*ramp(48000, 2, 600, 1200)).has_value());
    auto block = pipeline->pull().value();
    ASSERT_NE(block, nullptr);
    // The refused blocks left nothing behind: the second block follows the first.
    EXPECT_EQ(block->values()[1199], 1199.0f / 65536);
    EXPECT_EQ(block->values()[1200], 1200.0f / 65536);
}

TEST(ResamplePipeline, ABuildWithoutRateFails) {
    // Only the input rate is invalid, and the failure must come from `create` itself, before any
    // block is pushed.
    auto pipeline = ResamplePipeline::create({0, 2, 48000, 2});
    ASSERT_FALSE(pipeline.has_value());
    EXPECT_FALSE(pipeline.error().message.empty());
}

}  // namespace
