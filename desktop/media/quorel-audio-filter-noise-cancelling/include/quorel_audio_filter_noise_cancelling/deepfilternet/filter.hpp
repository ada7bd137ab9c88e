#pragma once

// The DeepFilterNet stage of the noise-cancelling node: one 480-frame hop per
// call through the stage's own enhancer, mixed with the dry signal of the
// previous call by the strength.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "quorel_audio_filter/buffer.hpp"
#include "quorel_audio_filter/source.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/enhancer.hpp"
#include "quorel_audio_filter_noise_cancelling/model_slot.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

inline constexpr std::size_t kHopFrames = 480;

// The run settings of the stage.
DfRuntimeSettings filter_settings();

class DeepFilterNetFilter {
public:
    DeepFilterNetFilter(std::filesystem::path model_path, std::shared_ptr<ModelSlot<DfEnhancer>> shared_model)
        : model_path_(std::move(model_path)), shared_model_(std::move(shared_model)) {}

    // One hop of `buffer` (mono only; anything else is a programming error)
    // enhanced into the start of `output`, which holds at least 480 values;
    // the position and count are those of the hop read, a short last hop
    // padded with zeros but written whole. The enhancer is built, or copied
    // from the shared slot, on the first call that finds the model; a failed
    // load is tried again on the next call.
    std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> process(
        quorel_audio_filter::buffer::AudioFilterBuffer& buffer, std::uint32_t channels, std::span<float> output,
        float strength);

    // Empty until a call has loaded the model.
    const std::optional<DfEnhancer>& enhancer() const { return enhancer_; }

private:
    std::expected<void, quorel_audio_filter::Error> load();

    std::optional<DfEnhancer> enhancer_;
    std::filesystem::path model_path_;
    std::shared_ptr<ModelSlot<DfEnhancer>> shared_model_;
    std::array<float, 2 * kHopFrames> input_hop_{};
    std::array<float, 2 * kHopFrames> previous_input_{};
    std::array<float, kHopFrames> enhanced_{};
};

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
