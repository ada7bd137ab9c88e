/*
 * Sends each read of the buffered input to one of two noise-cancelling stages, or straight
 * through. NoiseCancellingModels settles both model paths and tests whether the DeepFilterNet file
 * is there; a filter takes over that answer when it is built, and read then chooses by strength,
 * channel count and selected stage. The missing-model policy counts only when the DeepFilterNet
 * stage is wanted.
 */
#include "quorel_audio_filter_noise_cancelling/filter.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "quorel_log/log.hpp"

namespace quorel_audio_filter_noise_cancelling {

namespace {

constexpr std::string_view kTarget = "quorel_audio_filter_noise_cancelling";
constexpr std::uint64_t kPassThroughFrames = 1024;
// Below it the filter leaves the audio alone.
constexpr float kMinimumStrength = 0.05F;

const std::filesystem::path& default_folder() {
    // Relative, so it resolves against the process's working directory.
    static const std::filesystem::path folder =
        std::filesystem::path("desktop/media/quorel-audio-filter-noise-cancelling") / "models";
    return folder;
}

// Each is said once per process, however many renderers meet it.
std::atomic_flag missing_model_logged;
// test_and_set returns the earlier value, so only the first caller finds it clear and logs.
std::atomic_flag pass_through_logged;

}  // namespace

std::string missing_deepfilternet_message(const std::filesystem::path& path) {
    return "Noise cancelling \"Quality\" needs the model " + path.filename().string() + " in " +
           path.parent_path().string() + ", which is not installed; choose \"Speed\"";
}

std::expected<NoiseCancellingModels, quorel_audio_filter::Error> NoiseCancellingModels::create(
    std::optional<std::filesystem::path> deepfilternet_path, std::optional<std::filesystem::path> nnnoiseless_path,
    MissingModel missing) {
    auto deepfilternet = deepfilternet_path.value_or(default_folder() / "deepfilternet.tar.gz");
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // counts as not installed, as does a directory.
    const bool installed = std::filesystem::is_regular_file(deepfilternet, error);
    NoiseCancellingModels models(std::move(deepfilternet), nnnoiseless_path.value_or(default_folder() / "nnnoiseless.rnn"),
                                 installed, missing);
    // The local path has been moved from by now, so it is read back from the object.
    quorel_log::info(kTarget, "Loading DeepFilterNet model from {}", models.deepfilternet_path_.string());
    quorel_log::info(kTarget, "Loading NnNoiseless model from {}", models.nnnoiseless_path_.string());
    if (!installed && !missing_model_logged.test_and_set()) {
        quorel_log::info(kTarget,
                         "The DeepFilterNet model {} is not installed: noise cancelling \"Auto\" uses the RNNoise "
                         "stage, as \"Speed\" does",
                         models.deepfilternet_path_.string());
    }
    return models;
}

// missing_deepfilternet_ is both flag and message text: it holds the path just when the model was
// not installed. A file installed later is not noticed by this filter.
NoiseCancellingAudioFilter::NoiseCancellingAudioFilter(const NoiseCancellingModels& models,
                                                       std::shared_ptr<quorel_audio_filter::AudioGraphSource> input)
    : deepfilternet_(models.deepfilternet_path(), models.deepfilternet_model()),
      nnnoiseless_(models.nnnoiseless_path(), models.nnnoiseless_model()),
      missing_deepfilternet_(models.deepfilternet_installed() ? std::nullopt
                                                              : std::optional(models.deepfilternet_path())),
      missing_model_(models.missing_model()),
      buffer_(std::move(input)) {}

std::expected<std::shared_ptr<NoiseCancellingAudioFilter>, quorel_audio_filter::Error>
NoiseCancellingAudioFilter::create(const NoiseCancellingModels& models,
                                   std::shared_ptr<quorel_audio_filter::AudioGraphSource> input) {
    // The nnnoiseless stage loads its model on its first process call, so a bad file shows up as
    // an error from read, not here.
    return std::make_shared<NoiseCancellingAudioFilter>(models, std::move(input));
}

void NoiseCancellingAudioFilter::set_strength(float strength) {
    if (strength < 0.0F || strength > 1.0F) {
        quorel_log::warn(kTarget, "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping");
    }
    // 1.7 becomes 1.0. A NaN passes the range test above without a warning, and this order of
    // arguments turns it into 0.0, which read treats as pass-through.
    strength_ = std::min(1.0F, std::max(0.0F, strength));
}

std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> NoiseCancellingAudioFilter::read(
    std::uint32_t channels, std::span<float> buffer) {
    if (strength_ >= kMinimumStrength) {
        if (channels != 1) {
            quorel_log::warn(kTarget, "NoiseCancellingAudioFilter only supports mono audio, skipping noise cancelling");
        } else if (use_nnnoiseless_) {
            // The stage pulls its own frames from buffer_, and returns an error if the caller's
            // span holds fewer than FRAME_SIZE samples.
            return nnnoiseless_.process(buffer_, channels, buffer, strength_);
        } else if (!missing_deepfilternet_) {
            return deepfilternet_.process(buffer_, channels, buffer, strength_);
        } else if (missing_model_ == MissingModel::Fail) {
            return std::unexpected(quorel_audio_filter::Error{missing_deepfilternet_message(*missing_deepfilternet_)});
        } else if (!pass_through_logged.test_and_set()) {
            quorel_log::warn(kTarget, "{}: playing without noise cancelling",
                             missing_deepfilternet_message(*missing_deepfilternet_));
        }
    }
    // Reached with a strength under the minimum, with audio that is not mono, or with a missing
    // model that the policy tolerates.
    return buffer_.read_contiguous(kPassThroughFrames, channels, buffer);
}

}  // namespace quorel_audio_filter_noise_cancelling
