/*
 * Takes each block from the inner node and scales just the frames it reports; errors and ends go
 * back as they came.
 */
#include "quorel_audio_filter_volume/volume.hpp"

#include <cmath>

namespace quorel_audio_filter_volume {

void VolumeAudioFilter::set_volume_db(float db) { gain_ = std::pow(10.0F, db / 10.0F); }

std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> VolumeAudioFilter::read(
    std::uint32_t channels, std::span<float> buffer) {
    auto outcome = inner_->read(channels, buffer);
    if (!outcome) {
        return outcome;
    }
    const auto* data = std::get_if<quorel_audio_filter::Data>(&*outcome);
    if (data == nullptr || (gain_ > 0.999F && gain_ < 1.001F)) {
        return outcome;
    }
    const float gain = gain_;
    // Relies on the inner node reporting no more than `buffer` holds: `first` requires it. 256
    // stereo frames scale 512 values.
    for (float& value : buffer.first(data->frames * channels)) {
        value *= gain;
    }
    return outcome;
}

}  // namespace quorel_audio_filter_volume
