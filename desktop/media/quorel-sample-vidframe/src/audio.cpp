/*
 * Lends an audio block's floats to FFmpeg as a frame without a reference-counted buffer of its
 * own, so freeing the frame leaves the values alone. In the other direction, a sample format and a
 * channel count in FFmpeg's terms are checked and turned into the sample types. Refusals come back
 * as `ConversionError`; a failed frame allocation panics.
 */
#include "quorel_sample_vidframe/audio.hpp"

#include <string>

#include "quorel_panic/panic.hpp"

namespace quorel_sample_vidframe::audio {

std::expected<WrappedAudioFrame, ConversionError> to_frame(const quorel_sample::AudioSample& sample) {
    const std::uint32_t channels = sample.channel_layout().channels();
    // Refused before anything is allocated, since the count is a divisor below.
    if (channels == 0) {
        return std::unexpected(ConversionError{"Unsupported channel layout: 0"});
    }
    WrappedAudioFrame wrapped{sample.data(), FramePtr(av_frame_alloc())};
    if (!wrapped.frame) {
        quorel_panic::panic("Failed to allocate an FFmpeg frame");
    }
    const std::span<const float> values = wrapped.data->samples();
    AVFrame& frame = *wrapped.frame;
    // FFmpeg reads through the pointer only; the frame is never written.
    frame.data[0] = reinterpret_cast<std::uint8_t*>(const_cast<float*>(values.data()));
    frame.extended_data = frame.data;
    // Integer division drops the partial frame: 2047 stereo values give 1023 samples, and the line
    // size below then covers 1023 x 2 x 4 = 8184 bytes.
    frame.nb_samples = static_cast<int>(values.size() / channels);
    frame.linesize[0] = static_cast<int>(static_cast<std::size_t>(frame.nb_samples) * channels * sizeof(float));
    frame.format = AV_SAMPLE_FMT_FLT;
    frame.sample_rate = static_cast<int>(sample.sample_rate());
    frame.ch_layout = default_layout(static_cast<int>(channels));
    return wrapped;
}

std::expected<void, ConversionError> check_sample_format(AVSampleFormat format) {
    if (format != AV_SAMPLE_FMT_FLT) {
        return std::unexpected(ConversionError{"Unsupported format"});
    }
    return {};
}

std::expected<quorel_sample::AudioSampleChannelLayout, ConversionError> channel_layout(int channels) {
    // The count is signed, so negatives must stop here, before the cast to unsigned at the end.
    if (channels <= 0) {
        return std::unexpected(ConversionError{"Unsupported channel layout: " + std::to_string(channels)});
    }
    if (channels == 1) {
        return quorel_sample::AudioSampleChannelLayout::mono();
    }
    if (channels == 2) {
        return quorel_sample::AudioSampleChannelLayout::stereo();
    }
    return quorel_sample::AudioSampleChannelLayout::custom(static_cast<std::uint32_t>(channels));
}

AVChannelLayout default_layout(int channels) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    return layout;
}

}  // namespace quorel_sample_vidframe::audio
