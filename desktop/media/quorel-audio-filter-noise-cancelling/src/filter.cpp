#include "quorel_audio_filter_noise_cancelling/filter.hpp"

#include <algorithm>

#include "quorel_log/log.hpp"

namespace quorel_audio_filter_noise_cancelling {

namespace {

constexpr std::string_view kTarget = "quorel_audio_filter_noise_cancelling";
constexpr std::uint64_t kPassThroughFrames = 1024;
// Below it the filter leaves the audio alone.
constexpr float kMinimumStrength = 0.05F;

const std::filesystem::path& default_folder() {
    static const std::filesystem::path folder =
        std::filesystem::path("desktop/media/quorel-audio-filter-noise-cancelling") / "models";
    return folder;
}

}  // namespace

std::expected<NoiseCancellingModels, quorel_audio_filter::Error> NoiseCancellingModels::create(
    std::optional<std::filesystem::path> deepfilternet_path, std::optional<std::filesystem::path> nnnoiseless_path) {
    NoiseCancellingModels models(deepfilternet_path.value_or(default_folder() / "deepfilternet.tar.gz"),
                                 nnnoiseless_path.value_or(default_folder() / "nnnoiseless.rnn"));
    quorel_log::info(kTarget, "Loading DeepFilterNet model from {}", models.deepfilternet_path_.string());
    quorel_log::info(kTarget, "Loading NnNoiseless model from {}", models.nnnoiseless_path_.string());
    return models;
}

NoiseCancellingAudioFilter::NoiseCancellingAudioFilter(const NoiseCancellingModels& models,
                                                       std::shared_ptr<quorel_audio_filter::AudioGraphSource> input)
    : deepfilternet_(models.deepfilternet_path(), models.deepfilternet_model()),
      nnnoiseless_(models.nnnoiseless_path(), models.nnnoiseless_model()),
      buffer_(std::move(input)) {}

std::expected<std::shared_ptr<NoiseCancellingAudioFilter>, quorel_audio_filter::Error>
NoiseCancellingAudioFilter::create(const NoiseCancellingModels& models,
                                   std::shared_ptr<quorel_audio_filter::AudioGraphSource> input) {
    return std::make_shared<NoiseCancellingAudioFilter>(models, std::move(input));
}

void NoiseCancellingAudioFilter::set_strength(float strength) {
    if (strength < 0.0F || strength > 1.0F) {
        quorel_log::warn(kTarget, "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping");
    }
    strength_ = std::min(1.0F, std::max(0.0F, strength));
}

std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> NoiseCancellingAudioFilter::read(
    std::uint32_t channels, std::span<float> buffer) {
    if (strength_ >= kMinimumStrength) {
        if (channels != 1) {
            quorel_log::warn(kTarget, "NoiseCancellingAudioFilter only supports mono audio, skipping noise cancelling");
        } else if (use_nnnoiseless_) {
            return nnnoiseless_.process(buffer_, channels, buffer, strength_);
        } else {
            return deepfilternet_.process(buffer_, channels, buffer, strength_);
        }
    }
    return buffer_.read_contiguous(kPassThroughFrames, channels, buffer);
}

}  // namespace quorel_audio_filter_noise_cancelling
