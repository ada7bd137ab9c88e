#pragma once

// The noise-cancelling node of the render engine's audio graphs and the model
// slots that every filter of one renderer shares. From a strength of 0.05 on
// it denoises mono audio with the selected stage, RNNoise or DeepFilterNet.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "quorel_audio_filter/buffer.hpp"
#include "quorel_audio_filter/source.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/filter.hpp"
#include "quorel_audio_filter_noise_cancelling/model_slot.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/denoise.hpp"

namespace quorel_audio_filter_noise_cancelling {

using deepfilternet::DfEnhancer;

// One per audio renderer; reads no file itself.
class NoiseCancellingModels {
public:
    // A missing path stands for the default, relative to the working
    // directory: "desktop/media/quorel-audio-filter-noise-cancelling/models/"
    // and the model's file name.
    static std::expected<NoiseCancellingModels, quorel_audio_filter::Error> create(
        std::optional<std::filesystem::path> deepfilternet_path,
        std::optional<std::filesystem::path> nnnoiseless_path);

    const std::filesystem::path& deepfilternet_path() const { return deepfilternet_path_; }
    const std::filesystem::path& nnnoiseless_path() const { return nnnoiseless_path_; }
    const std::shared_ptr<ModelSlot<DfEnhancer>>& deepfilternet_model() const { return deepfilternet_model_; }
    const std::shared_ptr<ModelSlot<nnnoiseless::rnn::RnnModel>>& nnnoiseless_model() const {
        return nnnoiseless_model_;
    }

private:
    NoiseCancellingModels(std::filesystem::path deepfilternet_path, std::filesystem::path nnnoiseless_path)
        : deepfilternet_path_(std::move(deepfilternet_path)), nnnoiseless_path_(std::move(nnnoiseless_path)) {}

    std::filesystem::path deepfilternet_path_;
    std::shared_ptr<ModelSlot<DfEnhancer>> deepfilternet_model_ = std::make_shared<ModelSlot<DfEnhancer>>();
    std::filesystem::path nnnoiseless_path_;
    std::shared_ptr<ModelSlot<nnnoiseless::rnn::RnnModel>> nnnoiseless_model_ =
        std::make_shared<ModelSlot<nnnoiseless::rnn::RnnModel>>();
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
    // caller's buffer holds at least 1024 x channels values.
    std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> read(
        std::uint32_t channels, std::span<float> buffer) override;

private:
    deepfilternet::DeepFilterNetFilter deepfilternet_;
    nnnoiseless::DenoiseState nnnoiseless_;
    quorel_audio_filter::buffer::AudioFilterBuffer buffer_;
    float strength_ = 0.0F;
    bool use_nnnoiseless_ = true;
};

}  // namespace quorel_audio_filter_noise_cancelling
