#pragma once

// Holds samples until every enabled stream has its first, then creates the
// stream encoders from those first samples (the video one opened ahead when
// it was made for the first frame's shape), writes the header and hands
// every sample on to its stream.

#include <deque>
#include <expected>
#include <memory>
#include <optional>

#include "audio.hpp"
#include "video.hpp"

namespace quorel_encode::ffmpeg::router {

class Router {
public:
    explicit Router(EncoderOptions options) : options_(std::move(options)) {}

    // Opens the video encoder for the expected first frame, when the
    // options name one. A failure leaves the router as it was: the first
    // frame opens its encoder then and answers with that one's failure.
    std::expected<void, EncodeError> prepare(const AVFormatContext& output);

    std::expected<void, EncodeError> send_video(AVFormatContext* output,
                                                std::shared_ptr<const quorel_sample::VideoSample> sample);
    std::expected<void, EncodeError> send_audio(AVFormatContext* output,
                                                std::shared_ptr<const quorel_sample::AudioSample> sample);
    // Flushes the stream encoders; the caller writes the trailer.
    std::expected<void, EncodeError> finish(AVFormatContext* output);

private:
    // Once every enabled stream has its first sample: the streams, the
    // header and the samples held; a failure is final.
    std::expected<void, EncodeError> initialize(AVFormatContext* output);
    std::expected<void, EncodeError> create_streams(AVFormatContext* output);
    // The encoder for the first frame: the one opened ahead when it has the
    // frame's shape, else one opened now.
    std::expected<video::VideoEncoder, EncodeError> video_encoder(const AVFormatContext& output,
                                                                  const quorel_sample::VideoSample& first);

    EncoderOptions options_;
    std::deque<std::shared_ptr<const quorel_sample::VideoSample>> pending_video_;
    std::deque<std::shared_ptr<const quorel_sample::AudioSample>> pending_audio_;
    std::optional<video::VideoEncoder> video_;
    // Opened by `prepare`, until the first frame takes it or another shape
    // lets it go.
    std::optional<video::VideoEncoder> prepared_video_;
    std::optional<audio::AudioEncoder> audio_;
    // The set-up's failure, when it failed before the header was written:
    // nothing can be written to the output then.
    std::optional<EncodeError> failed_;
    bool header_written_ = false;
};

}  // namespace quorel_encode::ffmpeg::router
