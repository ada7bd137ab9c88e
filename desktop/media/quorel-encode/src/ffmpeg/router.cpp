#include "router.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "quorel_log/log.hpp"

namespace quorel_encode::ffmpeg::router {

namespace {

constexpr std::string_view kRouterTarget = "quorel_encode::ffmpeg::router";

struct DictionaryDeleter {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// The output's header, with the muxer options of a fragmented file and of
// a long WAV.
std::expected<void, EncodeError> write_header(AVFormatContext* output, bool fragmented, bool video) {
    AVDictionary* raw_options = nullptr;
    if (fragmented) {
        av_dict_set(&raw_options, "movflags", "frag_keyframe+empty_moov", 0);
        // Each fragment reaches the file at once: a crash loses only the
        // fragment being written, not those waiting in the output buffer.
        av_dict_set(&raw_options, "flush_packets", "1", 0);
        // A fragment is written when the packet after it comes: cut by time
        // as well as at the keyframes, a kill loses a quarter second of a
        // video's packets at most, not the half second between keyframes.
        if (video) {
            av_dict_set(&raw_options, "frag_duration", "250000", 0);
        }
    }
    // Sound past 4 GiB (3.1 h of stereo) needs sizes a RIFF header cannot
    // hold: the header keeps room for 64-bit ones, and the file becomes RF64
    // when it ends that long, or when a take whose writing stopped is ended.
    if (std::strcmp(output->oformat->name, "wav") == 0) {
        av_dict_set(&raw_options, "rf64", "auto", 0);
    }
    const int written = avformat_write_header(output, &raw_options);
    std::unique_ptr<AVDictionary, DictionaryDeleter> unused(raw_options);
    if (written < 0) {
        return std::unexpected(ffmpeg_error(written));
    }
    return {};
}

bool global_header(const AVFormatContext& output) { return (output.oformat->flags & AVFMT_GLOBALHEADER) != 0; }

video::VideoEncoderOptions video_options(const EncoderOptions& options, const VideoShape& shape,
                                         const AVFormatContext& output) {
    return {.stream_index = 0,
            .width = shape.width,
            .height = shape.height,
            .format = shape.format,
            .quality = options.quality,
            .global_header = global_header(output),
            .live_frame_rate = options.live_frame_rate,
            .frame_rate = options.frame_rate};
}

}  // namespace

std::expected<void, EncodeError> Router::prepare(const AVFormatContext& output) {
    if (!options_.video || !options_.expected_video) {
        return {};
    }
    auto opened = video::VideoEncoder::open(video_options(options_, *options_.expected_video, output));
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    prepared_video_.emplace(std::move(*opened));
    return {};
}

std::expected<video::VideoEncoder, EncodeError> Router::video_encoder(const AVFormatContext& output,
                                                                      const quorel_sample::VideoSample& first) {
    const VideoShape shape{first.width(), first.height(), first.data()->view()->format()};
    std::optional<video::VideoEncoder> prepared = std::exchange(prepared_video_, std::nullopt);
    if (prepared && prepared->shape() == shape) {
        return std::move(*prepared);
    }
    if (prepared) {
        const VideoShape expected = prepared->shape();
        quorel_log::info(kRouterTarget,
                         "The first frame is {}x{} {}, not the {}x{} {} expected: opening the video encoder for it",
                         shape.width, shape.height, quorel_sample::video_sample_format_name(shape.format),
                         expected.width, expected.height, quorel_sample::video_sample_format_name(expected.format));
        // Let go before the next one opens: not two encoders' threads and buffers at once.
        prepared.reset();
    }
    return video::VideoEncoder::open(video_options(options_, shape, output));
}

std::expected<void, EncodeError> Router::send_video(AVFormatContext* output,
                                                    std::shared_ptr<const quorel_sample::VideoSample> sample) {
    if (!options_.video) {
        return std::unexpected(EncodeError{"Sent video sample, but video is not enabled"});
    }
    // A stream made before another one failed has no header to write after.
    if (failed_) {
        return std::unexpected(*failed_);
    }
    if (video_) {
        return video_->encode(output, std::move(sample));
    }
    pending_video_.push_back(std::move(sample));
    return initialize(output);
}

std::expected<void, EncodeError> Router::send_audio(AVFormatContext* output,
                                                    std::shared_ptr<const quorel_sample::AudioSample> sample) {
    if (!options_.audio) {
        return std::unexpected(EncodeError{"Sent audio sample, but audio is not enabled"});
    }
    if (failed_) {
        return std::unexpected(*failed_);
    }
    if (audio_) {
        return audio_->encode(output, *sample);
    }
    pending_audio_.push_back(std::move(sample));
    return initialize(output);
}

std::expected<void, EncodeError> Router::initialize(AVFormatContext* output) {
    if ((options_.video && pending_video_.empty()) || (options_.audio && pending_audio_.empty())) {
        return {};
    }
    auto initialized = create_streams(output);
    // Streams added to the output stay there: a second try would add them
    // again beside the first ones. Once the header is out, a sample held
    // that fails is that sample's loss only.
    if (!initialized && !header_written_) {
        failed_ = initialized.error();
    }
    return initialized;
}

std::expected<void, EncodeError> Router::create_streams(AVFormatContext* output) {
    // Both streams count from the first video sample's time, so they stay aligned.
    const std::int64_t start_time = options_.video ? pending_video_.front()->time().value
                                                   : pending_audio_.front()->time().value;
    // Refused before any stream is added, so that a later try starts clean.
    if (options_.audio) {
        const quorel_sample::AudioSampleChannelLayout layout = pending_audio_.front()->channel_layout();
        if (layout.kind() == quorel_sample::AudioSampleChannelLayout::Kind::Custom) {
            return std::unexpected(
                EncodeError{fmt::format("Custom layout is not supported for encoder: {}", layout.channels())});
        }
    }
    if (options_.video) {
        const auto& first = *pending_video_.front();
        auto opened = video_encoder(*output, first);
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        if (auto added = opened->add_stream(output, start_time, first.time().timescale); !added) {
            return added;
        }
        video_.emplace(std::move(*opened));
    }
    if (options_.audio) {
        const auto& first = *pending_audio_.front();
        const quorel_sample::AudioSampleChannelLayout layout = first.channel_layout();
        auto created = audio::AudioEncoder::create(
            output, {.start_time = start_time,
                     .time_base = AVRational{1, first.time().timescale},
                     .stream_index = options_.video ? 1 : 0,
                     .sample_rate = static_cast<int>(first.sample_rate()),
                     .channels = static_cast<int>(layout.channels()),
                     .quality = options_.quality,
                     .codec = *options_.audio,
                     .global_header = global_header(*output)});
        if (!created) {
            return std::unexpected(std::move(created.error()));
        }
        audio_.emplace(std::move(*created));
    }

    if (auto written = write_header(output, options_.fragmented, static_cast<bool>(options_.video)); !written) {
        return written;
    }
    header_written_ = true;

    if (video_) {
        if (auto read = video_->read_stream_time_base(output); !read) {
            return read;
        }
        while (!pending_video_.empty()) {
            const auto sample = std::move(pending_video_.front());
            pending_video_.pop_front();
            if (auto encoded = video_->encode(output, sample); !encoded) {
                return encoded;
            }
        }
    }
    if (audio_) {
        if (auto read = audio_->read_stream_time_base(output); !read) {
            return read;
        }
        while (!pending_audio_.empty()) {
            const auto sample = std::move(pending_audio_.front());
            pending_audio_.pop_front();
            if (auto encoded = audio_->encode(output, *sample); !encoded) {
                return encoded;
            }
        }
    }
    return {};
}

std::expected<void, EncodeError> Router::finish(AVFormatContext* output) {
    if (failed_) {
        return std::unexpected(*failed_);
    }
    if (!video_ && !audio_) {
        return std::unexpected(EncodeError{
            "Encoder has not been initialized correctly, this usually means some outputs did not receive any sample."});
    }
    if (video_) {
        if (auto finished = video_->finish(output); !finished) {
            return finished;
        }
    }
    if (audio_) {
        return audio_->finish(output);
    }
    return {};
}

}  // namespace quorel_encode::ffmpeg::router
