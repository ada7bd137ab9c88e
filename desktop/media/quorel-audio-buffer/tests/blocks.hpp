#pragma once

// Blocks for the tests: a ramp whose every value is its index in the block
// (plus a start), so a value read back tells where it came from.

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "audio_block.hpp"

namespace quorel_audio_buffer_test {

inline quorel_sample::AudioSampleChannelLayout layout_of(std::uint32_t channels) {
    if (channels == 1) {
        return quorel_sample::AudioSampleChannelLayout::mono();
    }
    if (channels == 2) {
        return quorel_sample::AudioSampleChannelLayout::stereo();
    }
    return quorel_sample::AudioSampleChannelLayout::custom(channels);
}

inline std::shared_ptr<const quorel_sample::AudioSample> block_of(std::uint32_t rate, std::uint32_t channels,
                                                                  std::vector<float> values) {
    const std::uint64_t frames = channels == 0 ? 0 : values.size() / channels;
    return std::make_shared<quorel_media_tool::BlockAudioSample>(layout_of(channels), rate, frames,
                                                                 quorel_time::Time{0, 1}, std::move(values));
}

// Values start, start + 1, ... scaled into (-1, 1) by `scale`.
inline std::shared_ptr<const quorel_sample::AudioSample> ramp(std::uint32_t rate, std::uint32_t channels,
                                                              std::size_t frames, float start = 0,
                                                              float scale = 1.0f / 65536) {
    std::vector<float> values(frames * channels);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = (start + static_cast<float>(i)) * scale;
    }
    return block_of(rate, channels, std::move(values));
}

// A sine of `frequency` Hz on every channel, from frame `first` on.
inline std::shared_ptr<const quorel_sample::AudioSample> sine(std::uint32_t rate, std::uint32_t channels,
                                                              std::size_t frames, double frequency,
                                                              std::size_t first = 0) {
    std::vector<float> values(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(first + f) / rate;
        for (std::size_t c = 0; c < channels; ++c) {
            values[f * channels + c] = static_cast<float>(0.5 * std::sin(phase));
        }
    }
    return block_of(rate, channels, std::move(values));
}

}  // namespace quorel_audio_buffer_test
