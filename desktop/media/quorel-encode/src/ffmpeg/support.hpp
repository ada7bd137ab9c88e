#pragma once

// Owners of the FFmpeg objects the stream encoders use, and FFmpeg errors as
// the encoder's errors.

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

namespace quorel_encode::ffmpeg {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct ScalerDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;

struct ResamplerDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;

struct FilterGraphDeleter {
    void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// FFmpeg's text for an error code.
inline std::string error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg's error as it stands, or under a context: "unable to resample
// audio: Invalid argument".
inline EncodeError ffmpeg_error(int code) { return EncodeError{error_text(code)}; }
inline EncodeError ffmpeg_error(std::string_view context, int code) {
    return EncodeError{std::string(context) + ": " + error_text(code)};
}

// The encoder's packets written into the output, their time stamps moved from
// `codec_time_base` to `stream_time_base`, until the encoder wants more
// input (EAGAIN) or has given its last packet (EOF); any other code is the
// error.
std::expected<void, EncodeError> write_packets(AVFormatContext* output, AVCodecContext* codec, int stream_index,
                                               AVRational codec_time_base, AVRational stream_time_base);

}  // namespace quorel_encode::ffmpeg
