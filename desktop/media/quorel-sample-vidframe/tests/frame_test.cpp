// Samples wrapped as FFmpeg frames point into the samples' own bytes.

#include <vector>

#include <gtest/gtest.h>

#include "audio_block.hpp"
#include "plane_sample.hpp"
#include "quorel_sample_vidframe/audio.hpp"
#include "quorel_sample_vidframe/video.hpp"

namespace {

using quorel_sample::AudioSampleChannelLayout;

// `values` values of 0.5 in 48 kHz blocks.
std::shared_ptr<const quorel_media_tool::BlockAudioSample> block_of(AudioSampleChannelLayout layout, std::size_t values) {
    // The sample count passed is the number of values, not divided by the channels; `to_frame`
    // works from the values themselves.
    return std::make_shared<const quorel_media_tool::BlockAudioSample>(layout, 48000, values, quorel_time::Time{},
                                                                       std::vector<float>(values, 0.5F));
}

TEST(AudioFrameTest, FramesCountWholeSampleFramesInTheDefaultLayout) {
    struct Case {
        AudioSampleChannelLayout layout;
        std::size_t values;
        int samples;
    };
    // The 2047 case has an odd value that fills no stereo pair, so 1023 samples are expected; six
    // channels with 12 values give 2.
    for (const Case& c : {Case{AudioSampleChannelLayout::stereo(), 2048, 1024},
                          Case{AudioSampleChannelLayout::mono(), 2048, 2048},
                          Case{AudioSampleChannelLayout::stereo(), 2047, 1023},
                          Case{AudioSampleChannelLayout::custom(6), 12, 2}}) {
        SCOPED_TRACE(c.values);
        // The frame borrows the block's values: the block outlives it.
        const auto block = block_of(c.layout, c.values);
        // `value()` on the temporary moves the wrapper out with its owners; an unexpected refusal
        // would throw and fail the test.
        const auto wrapped = quorel_sample_vidframe::audio::to_frame(*block).value();
        EXPECT_EQ(wrapped.frame->nb_samples, c.samples);
        EXPECT_EQ(wrapped.frame->format, AV_SAMPLE_FMT_FLT);
        EXPECT_EQ(wrapped.frame->sample_rate, 48000);
        EXPECT_EQ(wrapped.frame->ch_layout.nb_channels, static_cast<int>(c.layout.channels()));
        // Equal addresses, not equal values, show that nothing was copied.
        EXPECT_EQ(reinterpret_cast<const float*>(wrapped.frame->data[0]), wrapped.data->samples().data());
        // `av_frame_alloc` starts with no time stamp, and `to_frame` must leave it so for the
        // caller.
        EXPECT_EQ(wrapped.frame->pts, AV_NOPTS_VALUE);
    }
    // A named variable, because the comparison below takes its address.
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    const auto stereo_block = block_of(AudioSampleChannelLayout::stereo(), 4);
    // The temporary wrapper lives to the end of the full expression, so the layout's address holds
    // during the comparison. Zero means the layouts are equal.
    EXPECT_EQ(av_channel_layout_compare(&quorel_sample_vidframe::audio::to_frame(*stereo_block)->frame->ch_layout,
                                        &stereo),
              0);
    // Four values are present, so the refusal comes from the channel count alone.
    EXPECT_EQ(
        quorel_sample_vidframe::audio::to_frame(*block_of(AudioSampleChannelLayout::custom(0), 4)).error().message,
        "Unsupported channel layout: 0");
}

TEST(AudioFrameTest, OnlyPackedFloatAndSomeChannelsComeBack) {
    using quorel_sample_vidframe::audio::channel_layout;
    using quorel_sample_vidframe::audio::check_sample_format;
    EXPECT_TRUE(check_sample_format(AV_SAMPLE_FMT_FLT).has_value());
    // Planar float is refused although its values are 32-bit floats too: only the interleaved
    // arrangement passes.
    for (const AVSampleFormat format : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_DBL}) {
        EXPECT_EQ(check_sample_format(format).error().message, "Unsupported format");
    }
    EXPECT_EQ(channel_layout(1).value(), AudioSampleChannelLayout::mono());
    EXPECT_EQ(channel_layout(2).value(), AudioSampleChannelLayout::stereo());
    EXPECT_EQ(channel_layout(6).value(), AudioSampleChannelLayout::custom(6));
    // Zero and negative counts share one branch, and the message keeps the sign.
    EXPECT_EQ(channel_layout(0).error().message, "Unsupported channel layout: 0");
    EXPECT_EQ(channel_layout(-1).error().message, "Unsupported channel layout: -1");
}

TEST(VideoFrameTest, PlanesBecomeDataPointersWithTheirStrides) {
    using quorel_sample::VideoSampleFormat;
    // Kept in a variable because the wrapped frame borrows its planes.
    const auto nv12 = quorel_window::tool::filled_sample(VideoSampleFormat::NV12, 4, 2, {1, 2, 3});
    const auto wrapped = quorel_sample_vidframe::video::to_frame(nv12);
    const auto planes = wrapped.view->planes();
    EXPECT_EQ(wrapped.frame->format, AV_PIX_FMT_NV12);
    EXPECT_EQ(wrapped.frame->data[0], planes[0].data.data());
    EXPECT_EQ(wrapped.frame->data[1], planes[1].data.data());
    // NV12 has two planes, so the third pointer must still be null.
    EXPECT_EQ(wrapped.frame->data[2], nullptr);
    // Both strides are 4: luma has 4 pixels of one byte, chroma 2 pairs of two bytes.
    EXPECT_EQ(wrapped.frame->linesize[0], 4);
    EXPECT_EQ(wrapped.frame->linesize[1], 4);
    EXPECT_EQ(wrapped.frame->width, 4);
    EXPECT_EQ(wrapped.frame->height, 2);

    // An odd width in a single-plane format: 3 pixels of 4 bytes make the stride of 12, and no
    // second plane is set.
    const auto bgra = quorel_window::tool::filled_sample(VideoSampleFormat::BGRA, 3, 1, {1, 2, 3, 4});
    const auto one = quorel_sample_vidframe::video::to_frame(bgra);
    EXPECT_EQ(one.frame->format, AV_PIX_FMT_BGRA);
    EXPECT_EQ(one.frame->linesize[0], 12);
    EXPECT_EQ(one.frame->data[1], nullptr);
}

}  // namespace
