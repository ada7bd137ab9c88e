#pragma once

// The noise-cancelling node of the render engine's audio graphs and the model
// slots that every filter of one renderer shares. From a strength of 0.05 on
// it denoises mono audio with the selected stage, RNNoise or DeepFilterNet.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quorel_audio_filter/buffer.hpp"
#include "quorel_audio_filter/source.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/filter.hpp"
#include "quorel_audio_filter_noise_cancelling/model_slot.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/denoise.hpp"

namespace quorel_audio_filter_noise_cancelling {

using deepfilternet::DfEnhancer;

// What the DeepFilterNet stage does where its model is not installed: the
// export fails and says what is missing; the preview plays the audio
// without noise cancelling and says so once in the log.
enum class MissingModel : std::uint8_t { Fail, PassThrough };

// "Noise cancelling "Quality" needs the model <file name> in <folder>, which
// is not installed; choose "Speed"".
std::string missing_deepfilternet_message(const std::filesystem::path& path);

// One per audio renderer; reads no file itself, but notes whether the
// DeepFilterNet model is installed, which decides what `Auto` and `Quality`
// do (the RNNoise model ships with the program, the DeepFilterNet one does
// not).
class NoiseCancellingModels {
public:
    // A missing path stands for the default, relative to the working
    // directory: "desktop/media/quorel-audio-filter-noise-cancelling/models/"
    // and the model's file name. A DeepFilterNet model that is not installed
    // is said once per process in the log.
    static std::expected<NoiseCancellingModels, quorel_audio_filter::Error> create(
        std::optional<std::filesystem::path> deepfilternet_path,
        std::optional<std::filesystem::path> nnnoiseless_path, MissingModel missing = MissingModel::Fail);

    const std::filesystem::path& deepfilternet_path() const { return deepfilternet_path_; }
    const std::filesystem::path& nnnoiseless_path() const { return nnnoiseless_path_; }
    // A file at the DeepFilterNet path when the models were made.
    bool deepfilternet_installed() const { return deepfilternet_installed_; }
    MissingModel missing_model() const { return missing_; }
    const std::shared_ptr<ModelSlot<DfEnhancer>>& deepfilternet_model() const { return deepfilternet_model_; }
    const std::shared_ptr<ModelSlot<nnnoiseless::rnn::RnnModel>>& nnnoiseless_model() const {
        return nnnoiseless_model_;
    }

private:
    NoiseCancellingModels(std::filesystem::path deepfilternet_path, std::filesystem::path nnnoiseless_path,
                          bool deepfilternet_installed, MissingModel missing)
        : deepfilternet_path_(std::move(deepfilternet_path)),
          nnnoiseless_path_(std::move(nnnoiseless_path)),
          deepfilternet_installed_(deepfilternet_installed),
          missing_(missing) {}

    std::filesystem::path deepfilternet_path_;
    std::shared_ptr<ModelSlot<DfEnhancer>> deepfilternet_model_ = std::make_shared<ModelSlot<DfEnhancer>>();
    std::filesystem::path nnnoiseless_path_;
    std::shared_ptr<ModelSlot<nnnoiseless::rnn::RnnModel>> nnnoiseless_model_ =
        std::make_shared<ModelSlot<nnnoiseless::rnn::RnnModel>>();
    bool deepfilternet_installed_;
    MissingModel missing_;
};

class NoiseCancellingAudioFilter final : public quorel_audio_filter::AudioGraphSource {
public:
    NoiseCancellingAudioFilter(const NoiseCancellingModels& models,
                               std::shared_ptr<quorel_audio_filter::AudioGraphSource> input);
    // Strength 0 (pass-through), the RNNoise-style stage chosen.
    static std::expected<std::shared_ptr<NoiseCancellingAudioFilter>, quorel_audio_filter::Error> create(
        const NoiseCancellingModels& models, std::shared_ptr<quorel_audio_filter::AudioGraphSource> input);

    // Clamped to 0 … 1, with a warning when it was outside.
    void set_strength(float strength);
    float strength() const { return strength_; }
    // Set: the RNNoise-style nnnoiseless model; clear: the DeepFilterNet-style one.
    void set_use_nnnoiseless(bool value) { use_nnnoiseless_ = value; }
    bool use_nnnoiseless() const { return use_nnnoiseless_; }

    std::expected<void, quorel_audio_filter::Error> seek(std::int64_t position) override {
        return buffer_.seek(position);
    }
    // Below strength 0.05 (or with more than one channel), up to 1024 frames
    // of the input as they are; else one frame of the selected stage. The
    // DeepFilterNet stage without its model installed fails with
    // missing_deepfilternet_message, or passes the input through where the
    // models say so. The caller's buffer holds at least 1024 x channels
    // values.
    std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> read(
        std::uint32_t channels, std::span<float> buffer) override;

private:
    deepfilternet::DeepFilterNetFilter deepfilternet_;
    nnnoiseless::DenoiseState nnnoiseless_;
    // Empty while the DeepFilterNet model is installed.
    std::optional<std::filesystem::path> missing_deepfilternet_;
    MissingModel missing_model_;
    quorel_audio_filter::buffer::AudioFilterBuffer buffer_;
    float strength_ = 0.0F;
    bool use_nnnoiseless_ = true;
};

}  // namespace quorel_audio_filter_noise_cancelling
