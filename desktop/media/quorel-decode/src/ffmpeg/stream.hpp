#pragma once

// What the video and audio halves of the decoder share: one chosen stream
// with its opened FFmpeg decoder, and the outcome of one receive attempt.

#include <expected>
#include <memory>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "quorel_decode/ffmpeg/input.hpp"
#include "quorel_sample_vidframe/frame.hpp"

namespace quorel_decode::ffmpeg {

using quorel_sample_vidframe::CodecContextPtr;
using quorel_sample_vidframe::FramePtr;
using quorel_sample_vidframe::PacketPtr;

// What one receive attempt gave: a sample (the caller's own type), a frame
// before the seek time that was dropped, nothing until more input, or the
// decoder's end.
enum class Received { Sample, Dropped, NeedsInput, Ended };

struct StreamDecoder {
    int stream_index = -1;
    CodecContextPtr context;
    // The stream's, which frames' pts count in; opening a decoder may replace
    // the context's own (H.264 sets half the frame duration).
    AVRational time_base{0, 1};

    // The best stream of the type with its decoder opened; nothing when the
    // media has no decodable stream of that type. `threads` as in
    // `VideoDecoderOptions`.
    static std::expected<std::optional<StreamDecoder>, DecodeError> open(AVFormatContext* input, AVMediaType type,
                                                                         std::uint32_t threads = 1);

    // 0, AVERROR(EAGAIN) when the decoder must give frames first, or
    // `context` over the failure. An empty packet is the end of the stream,
    // whose repeats FFmpeg answers with its end-of-file result, accepted.
    std::expected<int, DecodeError> send(const AVPacket* packet, const char* context) const;

    // One `avcodec_receive_frame` into `frame`: Sample when it holds a frame.
    std::expected<Received, DecodeError> receive(AVFrame* frame) const;
};

// The frame's time as {pts x numerator, denominator} of the stream's time
// base, after the checks every frame passes; `kind` is
// "video" or "audio" for the errors' texts. Fails when pts x numerator
// leaves 64 bits.
struct FrameTime {
    std::int64_t value;
    std::int32_t timescale;
    double seconds() const { return static_cast<double>(value) / timescale; }
};
std::expected<FrameTime, DecodeError> frame_time(const AVFrame& frame, AVRational time_base, const char* kind);

}  // namespace quorel_decode::ffmpeg
