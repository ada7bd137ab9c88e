#include "quorel_audio_filter_noise_cancelling/nnnoiseless/denoise.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model_file.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/bands.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_audio_filter_noise_cancelling::nnnoiseless {

namespace {

// The network works on 16-bit sample values; 32767 so that full scale maps
// onto the largest one.
constexpr float kSampleScale = 32767.0f;
// From here on the dry signal is left out.
constexpr float kWetOnly = 0.99f;
// How far a band's gain may fall from one frame to the next.
constexpr float kGainDecay = 0.6f;
// The format's sizes are signed bytes: no model of it comes near a megabyte.
constexpr std::uintmax_t kMaxModelBytes = 1024 * 1024;

}  // namespace

void floor_gains(std::span<float, NB_BANDS> gains, std::array<float, NB_BANDS>& last_gains) {
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        // fmax also turns a gain that is not a number into the floor.
        gains[i] = std::fmax(gains[i], kGainDecay * last_gains[i]);
        last_gains[i] = gains[i];
    }
}

std::unique_ptr<FrameDenoiser> FrameDenoiser::from_model(rnn::RnnModel model) {
    return std::unique_ptr<FrameDenoiser>(new FrameDenoiser(std::move(model)));
}

float FrameDenoiser::process_frame(std::span<float, FRAME_SIZE> out, std::span<const float, FRAME_SIZE> in) {
    features::FeatureState& state = features_;
    features::push_frame(state, in);
    const bool silent = features::compute_frame_features(state);

    float vad = 0.0f;
    if (!silent) {
        std::array<float, NB_BANDS> gains{};
        rnn::compute_rnn(rnn_, gains, vad, state.feature_vector);
        features::pitch_filter(state, gains);
        floor_gains(gains, last_gains_);
        const std::array<float, FREQ_SIZE> bin_gains = interpolate_band_gains(gains);
        for (std::size_t k = 0; k < FREQ_SIZE; ++k) {
            state.spectrum[k] = {state.spectrum[k].real() * bin_gains[k], state.spectrum[k].imag() * bin_gains[k]};
        }
    }

    // The inverse is unnormalised: with the forward scale, × 0.5 gives unity,
    // and the squared window of two overlapping halves sums to 1.
    const CommonTables& tables = common_tables();
    std::array<float, WINDOW_SIZE>& x = state.synthesis_buf;
    state.fft.inverse(state.spectrum, x);
    for (std::size_t i = 0; i < WINDOW_SIZE; ++i) {
        x[i] = x[i] * 0.5f * tables.window[i];
    }
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        out[i] = x[i] + state.synthesis_mem[i];
        state.synthesis_mem[i] = x[FRAME_SIZE + i];
    }
    return vad;
}

std::expected<void, quorel_audio_filter::Error> DenoiseState::load_model() {
    std::expected<void, quorel_audio_filter::Error> loaded;
    const bool held = shared_model_->hold([&](std::shared_ptr<const rnn::RnnModel>& slot) {
        if (slot) {
            model_ = *slot;
            return;
        }
        auto bytes = read_model_file(model_path_, kMaxModelBytes);
        if (!bytes) {
            loaded = std::unexpected(std::move(bytes.error()));
            return;
        }
        auto parsed = rnn::RnnModel::from_bytes(*bytes);
        if (!parsed) {
            loaded = std::unexpected(model_file_error(model_path_, rnn::kModelError));
            return;
        }
        slot = std::make_shared<const rnn::RnnModel>(*parsed);
        model_ = std::move(*parsed);
    });
    if (!held) {
        return std::unexpected(quorel_audio_filter::Error{std::string(kPoisonedLock)});
    }
    return loaded;
}

std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> DenoiseState::process(
    quorel_audio_filter::buffer::AudioFilterBuffer& buffer, std::uint32_t channels, std::span<float> out,
    float strength) {
    if (channels != 1) {
        return std::unexpected(quorel_audio_filter::Error{"nnnoiseless only supports mono audio (currently)"});
    }
    if (out.size() < FRAME_SIZE) {
        return std::unexpected(
            quorel_audio_filter::Error{"Buffer is too small. Requested " + std::to_string(FRAME_SIZE) +
                                       " samples, but buffer only has size " + std::to_string(out.size())});
    }
    if (!model_) {
        TRY(load_model());
    }
    if (!denoiser_) {
        denoiser_ = FrameDenoiser::from_model(*model_);
    }

    // Read aside, so that a failed read leaves the frames as they were.
    std::array<float, FRAME_SIZE> frame{};
    const auto read = buffer.read_contiguous(FRAME_SIZE, 1, frame);
    if (!read || std::holds_alternative<quorel_audio_filter::End>(*read)) {
        return read;
    }
    const quorel_audio_filter::Data data = std::get<quorel_audio_filter::Data>(*read);
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(data.frames), frame.end(), 0.0f);
    input_ = frame;

    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        scaled_input_[i] = input_[i] * kSampleScale;
    }
    denoiser_->process_frame(output_, scaled_input_);
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        out[i] = output_[i] / kSampleScale;
    }
    if (strength < kWetOnly) {
        // The output is one frame late: the dry frame that matches it is the
        // one read by the previous call.
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
            out[i] = out[i] * strength + previous_input_[i] * (1.0f - strength);
        }
    }
    previous_input_ = input_;
    return data;
}

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless
