#pragma once

#include <expected>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "quorel_sample_vidframe/frame.hpp"

namespace quorel_sample_vidframe::audio {

// The block's interleaved floats as a packed-float frame of values ÷
// channels samples (a trailing partial frame is left out) in FFmpeg's default
// layout for the channel count; the time stamp is left for the caller. A
// layout of no channels fails with "Unsupported channel layout: 0".
std::expected<WrappedAudioFrame, ConversionError> to_frame(const quorel_sample::AudioSample& sample);

// Succeeds for packed 32-bit float only, else "Unsupported format".
std::expected<void, ConversionError> check_sample_format(AVSampleFormat format);

// 1 Mono, 2 Stereo, more Custom; else "Unsupported channel layout: " and the count.
std::expected<quorel_sample::AudioSampleChannelLayout, ConversionError> channel_layout(int channels);

// FFmpeg's default layout for the count (uninitialise it with
// av_channel_layout_uninit, though the defaults own no memory).
AVChannelLayout default_layout(int channels);

}  // namespace quorel_sample_vidframe::audio
