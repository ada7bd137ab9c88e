#pragma once

// The video stream of an output: H.264 from libx264, frames converted (point
// scaling; a BGRA or RGBA picture of even size by a conversion of its own)
// when the encoder needs even dimensions or YUV420P, stamped at
// 1/120 s with strictly increasing time stamps. The stream keeps the first
// sample's size: a later sample of another size is scaled into it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "quorel_sample/video.hpp"
#include "quorel_sample_vidframe/frame.hpp"
#include "rgb_to_yuv.hpp"
#include "support.hpp"

namespace quorel_encode::ffmpeg::video {

struct VideoEncoderOptions {
    int stream_index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    quorel_sample::VideoSampleFormat format = quorel_sample::VideoSampleFormat::BGRA;
    std::uint8_t quality = 2;
    bool global_header = false;
    // Frames a second of a live source, or 0 (see `EncoderOptions`).
    std::uint32_t live_frame_rate = 0;
    // Frames a second of a source at a constant rate, or 0 (see `EncoderOptions`).
    std::uint32_t frame_rate = 0;
};

class VideoEncoder {
public:
    // Opens the encoder, its converter and the picture it converts into,
    // every page of it written once: what the first frame would otherwise
    // wait for. Its stream is added by `add_stream`.
    static std::expected<VideoEncoder, EncodeError> open(VideoEncoderOptions options);
    // Adds the stream to `output`, its frames timed from `start_time` in
    // ticks of `timescale` (the first frame's time).
    std::expected<void, EncodeError> add_stream(AVFormatContext* output, std::int64_t start_time,
                                                std::int32_t timescale);
    // The frames it was opened for.
    VideoShape shape() const { return {options_.width, options_.height, options_.format}; }

    // A picture the encoder takes as it is stays referenced, not copied,
    // until the encoder has read it.
    std::expected<void, EncodeError> encode(AVFormatContext* output,
                                            std::shared_ptr<const quorel_sample::VideoSample> sample);
    // Once the header is written: the time base the muxer chose for the stream.
    std::expected<void, EncodeError> read_stream_time_base(AVFormatContext* output);
    // End of stream, then the packets left.
    std::expected<void, EncodeError> finish(AVFormatContext* output);

private:
    VideoEncoder(VideoEncoderOptions options, CodecContextPtr codec, ScalerPtr scaler, std::unique_ptr<Bands> bands)
        : options_(options), codec_(std::move(codec)), scaler_(std::move(scaler)), bands_(std::move(bands)) {}

    std::expected<void, EncodeError> write(AVFormatContext* output);
    // `converted_`, allocated on first use, the encoder's alone.
    std::expected<void, EncodeError> writable_picture();
    // `converted_` made and every page of it written, when frames are converted.
    std::expected<void, EncodeError> written_picture();
    // `source`, of another size than the first sample's, scaled into
    // `converted_` with its aspect kept and black around it.
    std::expected<void, EncodeError> fit_into_picture(const AVFrame& source);
    // `source`, a BGRA or RGBA picture of the file's size, into `converted_`.
    void convert_rgb(const AVFrame& source);

    VideoEncoderOptions options_;
    std::int64_t start_time_ = 0;
    std::int32_t timescale_ = 1;
    CodecContextPtr codec_;
    ScalerPtr scaler_;
    // Set instead of `scaler_` for a BGRA or RGBA source of even size: its
    // own conversion, on these threads.
    std::unique_ptr<Bands> bands_;
    std::int64_t last_timestamp_ = -1;
    std::optional<AVRational> stream_time_base_;
    // Of a live source: the time of the latest keyframe asked for.
    std::optional<std::int64_t> last_keyframe_;
    // The converter's output, kept from frame to frame: a fresh picture each
    // time costs page faults on every page of it (and their unmapping).
    quorel_sample_vidframe::FramePtr converted_;
    // Of the latest sample whose size was not the first's.
    ScalerPtr resizer_;
};

}  // namespace quorel_encode::ffmpeg::video
