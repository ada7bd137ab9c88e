#pragma once

// The FFmpeg owners the stream encoders use, and FFmpeg errors as the
// encoder's errors.

#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "quorel_encode/encoder.hpp"
#include "quorel_sample_vidframe/ffmpeg_error.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"

namespace quorel_encode::ffmpeg {

using quorel_sample_vidframe::CodecContextPtr;
using quorel_sample_vidframe::FilterGraphPtr;
using quorel_sample_vidframe::PacketPtr;
using quorel_sample_vidframe::ResamplerPtr;
using quorel_sample_vidframe::ScalerPtr;

// FFmpeg's text for an error code.
inline std::string error_text(int code) { return quorel_sample_vidframe::ffmpeg_error_text(code); }

// FFmpeg's error as it stands, or under a context: "unable to resample
// audio: Invalid argument".
inline EncodeError ffmpeg_error(int code) { return EncodeError{error_text(code)}; }
inline EncodeError ffmpeg_error(std::string_view context, int code) {
    return EncodeError{std::string(context) + ": " + error_text(code)};
}

// The encoder's packets written into the output, their time stamps moved from
// `codec_time_base` to `stream_time_base`, until the encoder wants more
// input (EAGAIN) or has given its last packet (EOF); any other code is the
// error. A packet the encoder gave no duration takes `packet_duration` (in
// `codec_time_base`; 0 leaves it to the muxer, which gives the last packet
// none).
std::expected<void, EncodeError> write_packets(AVFormatContext* output, AVCodecContext* codec, int stream_index,
                                               AVRational codec_time_base, AVRational stream_time_base,
                                               std::int64_t packet_duration = 0);

}  // namespace quorel_encode::ffmpeg
