#pragma once

// One block of interleaved audio behind an abstract interface, the audio
// counterpart of `VideoSample`: immutable once made, handed around as a
// shared handle (`std::shared_ptr<const AudioSample>`) and read from several
// threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quorel_shared_pool/producer.hpp"
#include "quorel_time/time.hpp"

namespace quorel_sample {

// Interleaved 32-bit IEEE floats.
enum class AudioSampleFormat : std::uint8_t { PackedF32 = 0 };

// Mono (1 channel), Stereo (2) or a custom count.
class AudioSampleChannelLayout {
public:
    enum class Kind : std::uint8_t { Mono, Stereo, Custom };

    static constexpr AudioSampleChannelLayout mono() { return {Kind::Mono, 1}; }
    static constexpr AudioSampleChannelLayout stereo() { return {Kind::Stereo, 2}; }
    static constexpr AudioSampleChannelLayout custom(std::uint32_t channels) { return {Kind::Custom, channels}; }

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint32_t channels() const { return channels_; }

    friend bool operator==(const AudioSampleChannelLayout&, const AudioSampleChannelLayout&) = default;

private:
    constexpr AudioSampleChannelLayout(Kind kind, std::uint32_t channels) : kind_(kind), channels_(channels) {}
    Kind kind_;
    std::uint32_t channels_;
};

// What `AudioSample::data` returns; borrows the sample.
class AudioSampleData {
public:
    virtual ~AudioSampleData() = default;

    // Frames x channels values, channels interleaved.
    virtual std::span<const float> samples() const = 0;
    // Present exactly when the values are the whole data area of a
    // shared-memory buffer; samples in private memory keep this default.
    virtual std::optional<quorel_shared_pool::SharedBufferRef> shared() const { return std::nullopt; }
};

class AudioSample {
public:
    virtual ~AudioSample() = default;

    virtual AudioSampleFormat format() const = 0;
    // In Hz.
    virtual std::uint32_t sample_rate() const = 0;
    virtual AudioSampleChannelLayout channel_layout() const = 0;
    // The time of the block's first frame.
    virtual quorel_time::Time time() const = 0;
    // Frames per channel.
    virtual std::uint64_t samples() const = 0;
    virtual std::unique_ptr<AudioSampleData> data() const = 0;

    // The largest magnitude among the values, 0 for an empty block; NaN
    // values are passed over. The same for every sample.
    float peak() const;
};

namespace audio {

// A block that answers another time and everything else from `inner`, which
// it keeps alive. Nothing is copied.
class RetimedAudioSample final : public AudioSample {
public:
    static std::shared_ptr<const AudioSample> create(std::shared_ptr<const AudioSample> inner,
                                                     quorel_time::Time time);

    RetimedAudioSample(std::shared_ptr<const AudioSample> inner, quorel_time::Time time)
        : inner_(std::move(inner)), time_(time) {}

    AudioSampleFormat format() const override { return inner_->format(); }
    std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
    AudioSampleChannelLayout channel_layout() const override { return inner_->channel_layout(); }
    quorel_time::Time time() const override { return time_; }
    std::uint64_t samples() const override { return inner_->samples(); }
    std::unique_ptr<AudioSampleData> data() const override { return inner_->data(); }

private:
    std::shared_ptr<const AudioSample> inner_;
    quorel_time::Time time_;
};

}  // namespace audio

}  // namespace quorel_sample
