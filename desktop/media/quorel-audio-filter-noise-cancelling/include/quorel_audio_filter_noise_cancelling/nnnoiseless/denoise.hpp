#pragma once

// The RNNoise stage of the noise-cancelling node. Each call denoises one
// 480-frame frame, one frame late: what it returns for a frame is the
// denoised frame read by the previous call, mixed with that same frame raw
// by the strength.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "quorel_audio_filter/buffer.hpp"
#include "quorel_audio_filter/source.hpp"
#include "quorel_audio_filter_noise_cancelling/model_slot.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/features.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/rnn.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/tables.hpp"

namespace quorel_audio_filter_noise_cancelling::nnnoiseless {

// Lets each band's gain fall to no less than 0.6 of its last value (a gain
// that is not a number falls that far), then remembers the gains.
void floor_gains(std::span<float, NB_BANDS> gains, std::array<float, NB_BANDS>& last_gains);

// One filter's frame processor, in the ×32767 scale.
class FrameDenoiser {
public:
    static std::unique_ptr<FrameDenoiser> from_model(rnn::RnnModel model);

    // Denoises `in` into `out` one frame late; returns the voice probability
    // (0 for a silent frame).
    float process_frame(std::span<float, FRAME_SIZE> out, std::span<const float, FRAME_SIZE> in);

    const std::array<float, NB_BANDS>& last_gains() const { return last_gains_; }
    const rnn::RnnState& rnn() const { return rnn_; }

private:
    explicit FrameDenoiser(rnn::RnnModel model) : rnn_(std::move(model)) {}

    rnn::RnnState rnn_;
    features::FeatureState features_;
    // Applied to the last non-silent frame.
    std::array<float, NB_BANDS> last_gains_{};
};

class DenoiseState {
public:
    DenoiseState(std::filesystem::path model_path, std::shared_ptr<ModelSlot<rnn::RnnModel>> shared_model)
        : model_path_(std::move(model_path)), shared_model_(std::move(shared_model)) {}

    // One frame of `buffer` (mono only) denoised into the start of `out`,
    // which holds at least 480 values; the position and count are those of
    // the frame read, a short last frame padded with zeros but written whole.
    // The model is loaded, or copied from the shared slot, on the first call
    // that finds it; a failed load is tried again on the next call.
    std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> process(
        quorel_audio_filter::buffer::AudioFilterBuffer& buffer, std::uint32_t channels, std::span<float> out,
        float strength);

    // Empty until a call has loaded the model.
    const FrameDenoiser* denoiser() const { return denoiser_.get(); }

private:
    std::expected<void, quorel_audio_filter::Error> load_model();

    std::filesystem::path model_path_;
    std::optional<rnn::RnnModel> model_;
    std::shared_ptr<ModelSlot<rnn::RnnModel>> shared_model_;
    std::unique_ptr<FrameDenoiser> denoiser_;
    std::array<float, FRAME_SIZE> input_{};
    std::array<float, FRAME_SIZE> previous_input_{};
    std::array<float, FRAME_SIZE> scaled_input_{};
    std::array<float, FRAME_SIZE> output_{};
};

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless
