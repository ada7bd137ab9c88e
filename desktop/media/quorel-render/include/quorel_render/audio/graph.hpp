#pragma once

// The chain of nodes that turns one media file into processed 48 kHz
// samples: the decoder input, the noise-cancelling filter and the volume
// filter, with the rule that applies a segment's audio settings to it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quorel_audio_filter/source.hpp"
#include "quorel_audio_filter_noise_cancelling/filter.hpp"
#include "quorel_audio_filter_volume/volume.hpp"
#include "quorel_decode/decoder.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_sample/audio.hpp"

namespace quorel_render::audio::graph {

// A segment's audio settings; floats are compared exactly.
struct AudioSettings {
    float volume = 0.0F;  // decibels
    float noise_cancelling_strength = 0.0F;
    timeline::NoiseCancellingMode noise_cancelling_mode = timeline::NoiseCancellingMode::Auto;
    friend bool operator==(const AudioSettings&, const AudioSettings&) = default;
};

// The input node: one decoder on the media file, resampled to the graph's
// rate and layout. One read delivers one decoded block, or as much of it as
// the buffer holds, the rest on the reads after it.
class GraphSource final : public quorel_audio_filter::AudioGraphSource {
public:
    static std::expected<std::shared_ptr<GraphSource>, std::string> create(
        const std::string& path, std::uint32_t sample_rate, quorel_sample::AudioSampleChannelLayout layout);

    GraphSource(std::unique_ptr<quorel_decode::Decoder> decoder, std::uint32_t sample_rate)
        : decoder_(std::move(decoder)), sample_rate_(sample_rate) {}

    std::expected<void, quorel_audio_filter::Error> seek(std::int64_t position) override;
    // Video frames are passed over.
    std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> read(
        std::uint32_t channels, std::span<float> buffer) override;

private:
    // The decoded block being handed out, from `offset` (in values) on.
    struct Held {
        std::shared_ptr<const quorel_sample::AudioSample> sample;
        std::unique_ptr<quorel_sample::AudioSampleData> data;
        std::span<const float> values;
        std::int64_t position = 0;
        std::size_t offset = 0;
    };

    // Decodes up to the next audio block into `held_`; false at the end.
    std::expected<bool, quorel_audio_filter::Error> next_block();

    std::unique_ptr<quorel_decode::Decoder> decoder_;
    std::uint32_t sample_rate_;
    std::optional<Held> held_;
};

class AudioGraph {
public:
    static constexpr std::uint32_t kSampleRate = 48000;

    // Fails for any rate but 48 kHz, or when the file cannot be opened.
    static std::expected<AudioGraph, std::string> create(
        const std::string& path, std::uint32_t sample_rate, quorel_sample::AudioSampleChannelLayout layout,
        const quorel_audio_filter_noise_cancelling::NoiseCancellingModels& models, bool auto_noise_cancelling_speed);
    // The filters over any input node at 48 kHz.
    static std::expected<AudioGraph, std::string> over(
        std::shared_ptr<quorel_audio_filter::AudioGraphSource> input, quorel_sample::AudioSampleChannelLayout layout,
        const quorel_audio_filter_noise_cancelling::NoiseCancellingModels& models, bool auto_noise_cancelling_speed);

    // The first time all three settings, afterwards those that changed.
    void apply_settings(const AudioSettings& settings);

    // The node to seek and read: the volume filter.
    quorel_audio_filter::AudioGraphSource& output() { return *volume_; }
    quorel_audio_filter_noise_cancelling::NoiseCancellingAudioFilter& noise_filter() { return *noise_; }
    quorel_audio_filter_volume::VolumeAudioFilter& volume_filter() { return *volume_; }

    std::uint32_t channels() const { return layout_.channels(); }
    quorel_sample::AudioSampleChannelLayout layout() const { return layout_; }
    std::uint32_t sample_rate() const { return kSampleRate; }

private:
    AudioGraph(std::shared_ptr<quorel_audio_filter_noise_cancelling::NoiseCancellingAudioFilter> noise,
               quorel_sample::AudioSampleChannelLayout layout, bool auto_noise_cancelling_speed)
        : noise_(std::move(noise)),
          volume_(std::make_shared<quorel_audio_filter_volume::VolumeAudioFilter>(noise_)),
          layout_(layout),
          auto_noise_cancelling_speed_(auto_noise_cancelling_speed) {}

    std::shared_ptr<quorel_audio_filter_noise_cancelling::NoiseCancellingAudioFilter> noise_;
    std::shared_ptr<quorel_audio_filter_volume::VolumeAudioFilter> volume_;
    quorel_sample::AudioSampleChannelLayout layout_;
    // Which model stands for the mode Auto: set, the fast RNNoise-style one
    // (the preview's default, and wherever the DeepFilterNet model is not
    // installed).
    bool auto_noise_cancelling_speed_;
    std::optional<AudioSettings> applied_;
};

}  // namespace quorel_render::audio::graph
