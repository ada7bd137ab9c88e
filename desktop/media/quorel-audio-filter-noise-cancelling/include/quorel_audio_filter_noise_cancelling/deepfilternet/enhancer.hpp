#pragma once

// The DeepFilterNet enhancer: the three networks streaming one hop per run,
// the model's constants and the run buffers, and the enhancement of one hop.

#include <complex>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorel_audio_filter_noise_cancelling/deepfilternet/df_state.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/error.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/params.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/streaming.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

// How the ERB decoder's gain mask is reduced over its channel axis.
enum class MaskReduction : std::uint8_t { None = 0, Max = 1, Mean = 2 };

// The defaults are the filter stage's fixed settings.
struct DfRuntimeSettings {
    std::uint64_t channels = 1;
    float post_filter_beta = 0.02f;
    // Its sign is ignored.
    float attenuation_limit_db = 100.0f;
    float lsnr_min_db = -10.0f;
    float lsnr_max_erb_db = 30.0f;
    float lsnr_max_df_db = 20.0f;
    MaskReduction mask_reduction = MaskReduction::Mean;
    bool post_filter = false;
};

struct NetworkInput {
    std::string name;
    streaming::Fact fact;
};

// The inputs of the encoder, the ERB decoder and the DF decoder, in order.
struct NetworkInputs {
    std::vector<NetworkInput> enc;
    std::vector<NetworkInput> erb_dec;
    std::vector<NetworkInput> df_dec;
};

NetworkInputs network_inputs(std::uint64_t channels, unsigned nb_erb, unsigned nb_df, unsigned conv_ch);

// The sizes config.ini gives, all read and checked before any network is
// built: the networks are shaped by them (the look-ahead padding is
// conv_lookahead frames), and ONNX Runtime aborts the process on sizes beyond
// reason.
struct DfConstants {
    unsigned sr = 0;
    unsigned hop_size = 0;
    unsigned fft_size = 0;
    unsigned min_nb_erb_freqs = 0;
    unsigned nb_erb = 0;
    unsigned nb_df = 0;
    unsigned df_order = 0;
    unsigned conv_lookahead = 0;
    unsigned df_lookahead = 0;
};

// A copy shares the networks' plans and carries copies of their run states
// and of everything else, so that it runs apart from its source.
struct DfEnhancer : DfConstants {
    static std::expected<DfEnhancer, DfError> create(DfParams params, const DfRuntimeSettings& settings);

    // Enhances one hop: `noisy` and `enhanced` hold `channels` rows of
    // hop_size samples one after the other. Returns the encoder's lsnr in dB
    // (−15 for a hop skipped as silence). The output lags the input by
    // conv_lookahead hops plus fft_size − hop_size samples. On an error
    // nothing is written, but the steps already taken stay taken.
    std::expected<float, DfError> process(std::span<const float> noisy, std::span<float> enhanced);

    streaming::RunState encoder;
    streaming::RunState erb_decoder;
    streaming::RunState df_decoder;
    std::vector<DFState> channel_states;
    // [channels, 1, 1, nb_freqs, 2]: real and imaginary part per bin.
    streaming::Tensor spectrum_buffer;
    std::deque<streaming::Tensor> spectrum_delay_line;
    std::deque<streaming::Tensor> spectrum_filter_window;
    // [channels, 1, 1, nb_erb]
    streaming::Tensor feat_erb_input;
    // [channels, 1, nb_df, 2]; the encoder takes it as [channels, 2, 1, nb_df].
    streaming::Tensor feat_spec_input;
    unsigned nb_freqs = 0;
    unsigned lookahead = 0;
    std::uint64_t channels = 0;
    float norm_alpha = 0.0f;
    std::optional<float> attenuation_limit;
    bool post_filter = false;
    float post_filter_beta = 0.0f;
    float lsnr_min_db = 0.0f;
    float lsnr_max_erb_db = 0.0f;
    float lsnr_max_df_db = 0.0f;
    MaskReduction mask_reduction = MaskReduction::None;
    unsigned silent_hops = 0;

private:
    // Fills the queues with zero frames, gives every channel its signal
    // state and shapes the buffers for the channel count.
    std::expected<void, DfError> init();
};

// The lowest nb_df bins of `target` ([channels, nb_freqs] complex, as the
// spectrum tensors) become a df_order-tap filter over the oldest df_order
// frames of `window` with the coefficients [channels, nb_df, df_order, 2].
std::expected<void, DfError> apply_deep_filter(const std::deque<streaming::Tensor>& window,
                                               const streaming::Tensor& coefs, unsigned nb_df, unsigned df_order,
                                               unsigned nb_freqs, streaming::Tensor& target);

// Softens the enhancement of whole groups of four bins, as far as both runs
// reach: each bin's gain g against `noisy` is raised towards 1 by `beta`.
void apply_post_filter(std::span<const std::complex<float>> noisy, std::span<std::complex<float>> enhanced,
                       float beta);

// The smoothing factor of the feature normalisation for a time constant of
// `tau` seconds, rounded to the fewest decimals (3 to 9) that keep it below
// 1; a time constant too long for that is refused.
std::expected<float, DfError> norm_alpha_from_tau(unsigned sr, unsigned hop_size, float tau);

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
