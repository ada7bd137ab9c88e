#pragma once

// Blocks of interleaved 32-bit float audio, as the audio pipeline mixes them
// and the renderer hands them on. An output block can live in a buffer of
// the shared producer pool, so it reaches the consumer without a copy.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorel_sample/audio.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_time/time.hpp"

namespace quorel_render::audio::frame {

class AudioFrame {
public:
    // Zero-filled private storage of frames x channels values.
    AudioFrame(std::uint64_t frames, std::uint32_t channels);
    // Takes a pool buffer that holds exactly frames x channels values.
    AudioFrame(quorel_shared_pool::SharedBuffer buffer, std::uint64_t frames, std::uint32_t channels);

    std::uint64_t frames() const { return frames_; }
    std::uint32_t channels() const { return channels_; }
    // The frames the storage holds: its value count over the channels.
    std::uint64_t sample_count() const { return values().size() / channels_; }

    std::span<float> values();
    std::span<const float> values() const;
    // The pool buffer the values are the whole data of, or null.
    const quorel_shared_pool::SharedBuffer* pooled() const;

    // The first `count` frames of `source` to frame `destination_offset` of
    // this block. On error neither block changes.
    std::expected<void, std::string> copy_from(const AudioFrame& source, std::uint64_t destination_offset,
                                               std::uint64_t count);
    // Adds `other` value by value: a plain sum, never clipped or scaled.
    std::expected<void, std::string> add(const AudioFrame& other);

private:
    std::variant<std::vector<float>, quorel_shared_pool::SharedBuffer> storage_;
    std::uint64_t frames_;
    std::uint32_t channels_;
};

// A silent block of `frames` frames in the layout's channel count, from the
// pool when one is given (its error is the result).
std::expected<AudioFrame, std::string> allocate_audio_frame(std::uint64_t frames,
                                                            quorel_sample::AudioSampleChannelLayout layout,
                                                            const quorel_shared_pool::ProducerPool* pool);

// A finished block as the renderer hands it on; its time counts samples at
// its sample rate. A pooled block's data carries the pool buffer's reference.
class AudioFrameSample final : public quorel_sample::AudioSample {
public:
    AudioFrameSample(AudioFrame frame, quorel_time::Time time, std::uint32_t sample_rate)
        : frame_(std::move(frame)), time_(time), sample_rate_(sample_rate) {}

    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return sample_rate_; }
    // Mono or stereo; any other count is a broken invariant.
    quorel_sample::AudioSampleChannelLayout channel_layout() const override;
    quorel_time::Time time() const override { return time_; }
    std::uint64_t samples() const override { return frame_.frames(); }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override;

private:
    AudioFrame frame_;
    quorel_time::Time time_;
    std::uint32_t sample_rate_;
};

}  // namespace quorel_render::audio::frame
