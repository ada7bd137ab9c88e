#pragma once

// The audio stream of an output: packed-float blocks resampled to the codec's
// sample format, cut by a filter graph into frames of the codec's size (AAC
// takes 1024 samples a frame; PCM any), and encoded as AAC or 32-bit float PCM.

#include <cstdint>
#include <expected>

#include "quorel_sample/audio.hpp"
#include "support.hpp"

namespace quorel_encode::ffmpeg::audio {

struct AudioEncoderOptions {
    std::int64_t start_time = 0;
    // 1/timescale of the first block's time; the codec's time base too.
    AVRational time_base{1, 1};
    int stream_index = 0;
    int sample_rate = 48000;
    // 1 or 2.
    int channels = 2;
    std::uint8_t quality = 2;
    AudioCodec codec = AudioCodec::Aac;
    bool global_header = false;
};

class AudioEncoder {
public:
    // Opens the encoder, its resampler and filter graph, and adds its stream.
    static std::expected<AudioEncoder, EncodeError> create(AVFormatContext* output, AudioEncoderOptions options);

    std::expected<void, EncodeError> encode(AVFormatContext* output, const quorel_sample::AudioSample& block);
    std::expected<void, EncodeError> read_stream_time_base(AVFormatContext* output);
    // The filter's last (shorter) frame, end of stream, the packets left.
    std::expected<void, EncodeError> finish(AVFormatContext* output);

private:
    AudioEncoder(AudioEncoderOptions options, CodecContextPtr codec, ResamplerPtr resampler, FilterGraphPtr graph,
                 AVFilterContext* source, AVFilterContext* sink)
        : options_(options),
          codec_(std::move(codec)),
          resampler_(std::move(resampler)),
          graph_(std::move(graph)),
          source_(source),
          sink_(sink) {}

    std::expected<void, EncodeError> drain_filter(AVFormatContext* output);

    AudioEncoderOptions options_;
    CodecContextPtr codec_;
    ResamplerPtr resampler_;
    FilterGraphPtr graph_;
    // Owned by the graph.
    AVFilterContext* source_;
    AVFilterContext* sink_;
    std::int64_t last_timestamp_ = -1;
    AVRational stream_time_base_{0, 1};
};

}  // namespace quorel_encode::ffmpeg::audio
