#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

extern "C" {
#include <libswresample/swresample.h>
}

#include "quorel_decode/decoder.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"
#include "stream.hpp"

namespace quorel_decode::ffmpeg::audio {

// The samples an output frame has room for: the input count when the rate
// goes down, else rate ratio x input count + 10 (fraction cut off).
int output_capacity(int input_rate, std::uint32_t output_rate, int input_samples);

// A block whose timestamp is exactly one tick below the expected one is moved
// onto it (rounding in the rescale); any other timestamp stays.
std::int64_t block_timestamp(std::int64_t rescaled, std::int64_t next_timestamp);

// The sample rates taken, from files and from callers alike: below and above
// them a resampler's buffers grow with the ratio to gigabytes.
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;

// A rate within the range, else "Unsupported sample rate N Hz".
std::expected<void, DecodeError> check_sample_rate(std::int64_t rate);

using quorel_sample_vidframe::ResamplerPtr;

class AudioDecoder {
public:
    // Nothing when the media has no decodable audio stream.
    static std::expected<std::optional<AudioDecoder>, DecodeError> create(AVFormatContext* input,
                                                                          const AudioDecoderOptions& options);

    const StreamDecoder& stream() const { return stream_; }

    // One receive attempt; a block that starts before `seek_time` is dropped
    // whole. `sample` is set on `Received::Sample`.
    std::expected<Received, DecodeError> receive_frames(quorel_time::Ticks seek_time,
                                                        std::shared_ptr<const quorel_sample::AudioSample>& sample);

private:
    AudioDecoder(StreamDecoder stream, ResamplerPtr resampler, AVChannelLayout layout, std::uint32_t rate)
        : stream_(std::move(stream)), resampler_(std::move(resampler)), layout_(layout), rate_(rate) {}

    StreamDecoder stream_;
    // Keeps its delay between blocks and is never flushed.
    ResamplerPtr resampler_;
    // A default layout, which owns no memory.
    AVChannelLayout layout_;
    std::uint32_t rate_;
    // In output-rate ticks; a seek leaves it.
    std::int64_t next_timestamp_ = 0;
    FramePtr decoded_{av_frame_alloc()};
};

}  // namespace quorel_decode::ffmpeg::audio
