#pragma once

// Multiplies what its inner node reads by a gain set in decibels.

#include <memory>

#include "quorel_audio_filter/source.hpp"

namespace quorel_audio_filter_volume {

class VolumeAudioFilter final : public quorel_audio_filter::AudioGraphSource {
public:
    explicit VolumeAudioFilter(std::shared_ptr<quorel_audio_filter::AudioGraphSource> inner)
        : inner_(std::move(inner)) {}

    // gain = 10^(dB / 10), in single precision: a tenth of the level, not a
    // twentieth, so −10 dB gives 0.1.
    void set_volume_db(float db);
    float gain() const { return gain_; }

    std::expected<void, quorel_audio_filter::Error> seek(std::int64_t position) override {
        return inner_->seek(position);
    }
    // The inner node's read, scaled in place unless the gain lies within
    // (0.999, 1.001), where the audio is left bit-identical.
    std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> read(
        std::uint32_t channels, std::span<float> buffer) override;

private:
    std::shared_ptr<quorel_audio_filter::AudioGraphSource> inner_;
    float gain_ = 1.0F;
};

}  // namespace quorel_audio_filter_volume
