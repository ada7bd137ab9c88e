/*
 * Takes one hop of audio through the DeepFilterNet networks: spectrum, features and encoder, then
 * the band gains (stage 1) and the deep filter (stage 2) as the encoder's lsnr calls for them, and
 * back to samples. The steps hand data on through the enhancer's buffers; the spectrum buffer
 * first holds the new hop and later the result, so their order is fixed. The frame put out comes
 * from a delay line and trails the newest hop by conv_lookahead frames. The delay line, filter
 * window and channel states carry over between calls, so hops have to come in sequence.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include <fmt/format.h>

#include "quorel_audio_filter_noise_cancelling/deepfilternet/enhancer.hpp"
#include "quorel_log/log.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

namespace {

using Complex = std::complex<float>;

// Below this mean square a hop counts as digital silence.
constexpr float kSilence = 1e-7f;
// After more silent hops than this, hops are skipped.
constexpr unsigned kSilentHopsBeforeSkip = 5;
// Reported for a skipped hop, for which no lsnr was computed.
constexpr float kSkippedLsnr = -15.0f;
// Just below a full scale of 1.0. Passing it only leads to a warning; the samples are not changed.
constexpr float kClipping = 0.9999f;
// Reported when the attenuation limit asks for the noisy signal itself, before the encoder has
// run.
constexpr float kNoReductionLsnr = 35.0f;

// A spectrum tensor's values as complex bins, channel after channel; the
// last axis holds real and imaginary part, which is std::complex's layout.
std::span<Complex> bins(streaming::Tensor& tensor) {
    return {reinterpret_cast<Complex*>(tensor.data.data()), tensor.data.size() / 2};
}
std::span<const Complex> bins(const streaming::Tensor& tensor) {
    return {reinterpret_cast<const Complex*>(tensor.data.data()), tensor.data.size() / 2};
}

DfError engine_error(std::string text) { return DfError{std::move(text), {}}; }

// The hop's spectrum, channel by channel, into the delay line and the
// filter window, whose oldest frames go.
void analyse(DfEnhancer& e, std::span<const float> noisy, std::size_t rows) {
    // init filled both queues with silent frames, so there is a front to remove. One frame out and
    // one in keeps their lengths, on which the fixed indices in synthesise depend.
    e.spectrum_delay_line.pop_front();
    e.spectrum_filter_window.pop_front();
    const auto spectrum = bins(e.spectrum_buffer);
    // `noisy` holds the channels one after the other, a hop each; the smallest of the three counts
    // keeps the subspans and states in range.
    const std::size_t analysed = std::min({rows, static_cast<std::size_t>(e.channels), e.channel_states.size()});
    for (std::size_t c = 0; c < analysed; ++c) {
        e.channel_states[c].analysis(noisy.subspan(c * e.hop_size, e.hop_size),
                                     spectrum.subspan(c * e.nb_freqs, e.nb_freqs));
    }
    // The queues get separate copies. Stage 1 later writes its gains into the delay line's frame,
    // while the filter window has to keep the noisy spectrum for the deep filter and the
    // attenuation limit.
    e.spectrum_delay_line.push_back(e.spectrum_buffer);
    e.spectrum_filter_window.push_back(e.spectrum_buffer);
}

// The encoder's outputs for the spectrum's features: e0, e1, e2, e3, emb, c0
// and the lsnr, which is there.
std::expected<std::vector<streaming::Tensor>, DfError> encode(DfEnhancer& e) {
    const auto spectrum = bins(e.spectrum_buffer);
    const auto feat_spec = bins(e.feat_spec_input);
    for (std::size_t c = 0; c < std::min(static_cast<std::size_t>(e.channels), e.channel_states.size()); ++c) {
        const auto row = std::span<const Complex>(spectrum).subspan(c * e.nb_freqs, e.nb_freqs);
        e.channel_states[c].erb_features(row, e.norm_alpha,
                                         std::span(e.feat_erb_input.data).subspan(c * e.nb_erb, e.nb_erb));
        // The complex features cover just the lowest nb_df bins, the ones the deep filter works
        // on.
        e.channel_states[c].complex_features(row.first(e.nb_df), e.norm_alpha,
                                             feat_spec.subspan(c * e.nb_df, e.nb_df));
    }
    // The encoder takes the complex features as [channels, 2, 1, nb_df].
    const auto c_count = static_cast<std::int64_t>(e.channels);
    // The features lie as interleaved pairs, but the network wants a plane of real parts followed
    // by a plane of imaginary parts. With nb_df 96, bin 3 of channel 1 is read at 99 and written
    // to 2 × 96 + 3 = 195 and 3 × 96 + 3 = 291.
    streaming::Tensor spec_input{{c_count, 2, 1, e.nb_df}, std::vector<float>(e.feat_spec_input.data.size())};
    for (std::size_t c = 0; c < e.channels; ++c) {
        for (std::size_t f = 0; f < e.nb_df; ++f) {
            const Complex value = feat_spec[c * e.nb_df + f];
            spec_input.data[(c * 2) * e.nb_df + f] = value.real();
            spec_input.data[(c * 2 + 1) * e.nb_df + f] = value.imag();
        }
    }
    const std::vector<streaming::TensorRef> encoder_inputs = {e.feat_erb_input, spec_input};
    auto encoded = e.encoder.run(encoder_inputs);
    if (!encoded) {
        return std::unexpected(engine_error(std::move(encoded.error())));
    }
    // Later steps index outputs 0 to 6 and take the first lsnr value without checking, so both are
    // settled here.
    if (encoded->size() != 7 || (*encoded)[6].data.empty()) {
        return std::unexpected(engine_error("The encoder gave no lsnr"));
    }
    return std::move(*encoded);
}

// The band gains of stage 1 ([rows, nb_erb]), zeros below the lowest lsnr,
// none above stage 1's range.
std::expected<std::optional<streaming::Tensor>, DfError> erb_mask(DfEnhancer& e,
                                                                  const std::vector<streaming::Tensor>& outputs,
                                                                  bool stage1, bool below) {
    if (stage1) {
        // emb, e3, e2, e1, e0: the order in which network_inputs lists the decoder's inputs, not
        // the order the encoder gives them in.
        const std::vector<streaming::TensorRef> inputs = {outputs[4], outputs[3], outputs[2], outputs[1], outputs[0]};
        auto decoded = e.erb_decoder.run(inputs);
        if (!decoded) {
            return std::unexpected(engine_error(std::move(decoded.error())));
        }
        auto& m = decoded->front();
        if (m.shape.size() != 4 || m.shape[1] != 1 || m.shape[2] != 1 || m.shape[3] != e.nb_erb) {
            return std::unexpected(
                engine_error(fmt::format("The ERB mask has not the shape [rows, 1, 1, {}]", e.nb_erb)));
        }
        // The two axes of length 1 are dropped without moving values. The row count stays as the
        // decoder gave it, because synthesise reads fewer rows than channels as one mask for all
        // of them.
        return streaming::Tensor{{m.shape[0], e.nb_erb}, std::move(m.data)};
    }
    if (below) {
        // A mask of zeros mutes the frame. Returning no mask instead would let it through
        // unchanged.
        return streaming::Tensor::zeros({static_cast<std::int64_t>(e.channels), e.nb_erb});
    }
    return std::nullopt;
}

// The deep filter's coefficients of stage 2, [channels, nb_df, df_order, 2].
std::expected<std::optional<streaming::Tensor>, DfError> df_coefs(DfEnhancer& e,
                                                                  const std::vector<streaming::Tensor>& outputs,
                                                                  bool stage2) {
    if (!stage2) {
        return std::nullopt;
    }
    const std::vector<streaming::TensorRef> inputs = {outputs[4], outputs[5]};
    auto decoded = e.df_decoder.run(inputs);
    if (!decoded) {
        return std::unexpected(engine_error(std::move(decoded.error())));
    }
    auto& raw = decoded->front();
    // Checked before the flat values get their new shape, since the deep filter computes its
    // offsets from these sizes.
    if (raw.data.size() != e.channels * e.nb_df * e.df_order * 2) {
        return std::unexpected(engine_error(
            fmt::format("The coefficients cannot be read as [{}, {}, {}, 2]", e.channels, e.nb_df, e.df_order)));
    }
    return streaming::Tensor{{static_cast<std::int64_t>(e.channels), e.nb_df, e.df_order, 2}, std::move(raw.data)};
}

// The delayed frame with the stages' gains and filter, the post-filter and
// the attenuation limit, synthesised into `enhanced`.
std::expected<void, DfError> synthesise(DfEnhancer& e, const std::optional<streaming::Tensor>& mask,
                                        const std::optional<streaming::Tensor>& coefs, float lsnr, std::size_t rows,
                                        std::span<float> enhanced) {
    // With df_order 5 and conv_lookahead 2 this is frame 4 of 7, so the networks have already seen
    // two newer hops.
    auto& current = e.spectrum_delay_line[e.df_order - 1];
    if (mask) {
        const auto frame = bins(current);
        const auto mask_rows = static_cast<std::size_t>(mask->shape[0]);
        for (std::size_t c = 0; c < e.channels; ++c) {
            // When the decoder gave fewer rows than there are channels, each channel starts at the
            // first row and so shares its gains.
            const std::span<const float> gains = mask_rows < rows ? std::span<const float>(mask->data)
                                                                  : std::span<const float>(mask->data).subspan(
                                                                        c * e.nb_erb, e.nb_erb);
            // The first channel's state serves here for the others too, as the states are created
            // from the same constants and have the same bands.
            e.channel_states[0].apply_band_gains(frame.subspan(c * e.nb_freqs, e.nb_freqs), gains);
        }
        e.silent_hops = 0;
    } else {
        ++e.silent_hops;
    }
    // From here on the work happens in this copy. The deep filter replaces its lowest nb_df bins,
    // and the bins above keep the result of stage 1.
    e.spectrum_buffer = current;
    if (coefs) {
        if (auto done = apply_deep_filter(e.spectrum_filter_window, *coefs, e.nb_df, e.df_order, e.nb_freqs,
                                          e.spectrum_buffer);
            !done) {
            return std::unexpected(done.error());
        }
    }
    // The noisy counterpart of the frame, without gains. With df_order 5 and look-ahead 2 it is
    // frame 2 of 5. check_constants keeps df_order above the look-ahead, without which the
    // subtraction would wrap.
    const auto x = bins(e.spectrum_filter_window[std::max(e.df_order, e.lookahead) - e.lookahead - 1]);
    const auto y = bins(e.spectrum_buffer);
    // Runs only in the lsnr range of stage 1; outside it the frame is either muted or left without
    // gains.
    if (e.post_filter && e.lsnr_min_db <= lsnr && lsnr <= e.lsnr_max_erb_db) {
        apply_post_filter(x, y, e.post_filter_beta);
    }
    if (e.attenuation_limit) {
        // Blends the noisy spectrum back in. With l = 0.1, a 20 dB limit, a bin that was muted
        // completely comes out at a tenth of its noisy amplitude.
        const float l = *e.attenuation_limit;
        for (std::size_t i = 0; i < y.size(); ++i) {
            y[i] = y[i] * (1.0f - l) + x[i] * l;
        }
    }
    const std::size_t synthesised = std::min({e.channel_states.size(), static_cast<std::size_t>(e.channels), rows});
    std::vector<Complex> row(e.nb_freqs);
    for (std::size_t c = 0; c < synthesised; ++c) {
        std::ranges::copy(y.subspan(c * e.nb_freqs, e.nb_freqs), row.begin());
        e.channel_states[c].synthesis(row, enhanced.subspan(c * e.hop_size, e.hop_size));
    }
    return {};
}

}  // namespace

// Returns the lsnr of the hop in dB, or a fixed value when a shortcut ends the work early. `noisy`
// and `enhanced` hold the channels one after the other.
std::expected<float, DfError> DfEnhancer::process(std::span<const float> noisy, std::span<float> enhanced) {
    const std::size_t rows = noisy.size() / hop_size;
    float largest = 0.0f;
    float sum = 0.0f;
    for (const float sample : noisy) {
        // A NaN sample is kept out of the peak but still makes the sum NaN. The comparison with
        // kSilence is then false, so the hop does not count as silent.
        if (!std::isnan(sample)) {
            largest = std::max(largest, std::abs(sample));
        }
        sum += sample * sample;
    }
    // Taken over all channels together. The threshold of 1e-7 corresponds to −70 dB, or an RMS of
    // about 0.0003.
    const float mean_square = sum / static_cast<float>(noisy.size());
    silent_hops = mean_square < kSilence ? silent_hops + 1 : 0;
    // A skipped hop returns before analyse, so the delay lines and channel states stay where the
    // last processed hop left them.
    if (silent_hops > kSilentHopsBeforeSkip) {
        std::ranges::fill(enhanced, 0.0f);
        return kSkippedLsnr;
    }
    if (largest > kClipping) {
        quorel_log::warn(kEnhancerLogTarget, "Possible clipping detected ({:.3f}).", largest);
    }

    analyse(*this, noisy, rows);
    // The input is passed on without the delay of the normal path. analyse has already run, so the
    // spectra still advance with the signal.
    if (attenuation_limit && *attenuation_limit == 1.0f) {
        std::ranges::copy(noisy, enhanced.begin());
        return kNoReductionLsnr;
    }

    auto encoded = encode(*this);
    if (!encoded) {
        return std::unexpected(std::move(encoded.error()));
    }
    // e0, e1, e2, e3, emb, c0, lsnr
    const auto& outputs = *encoded;
    const float lsnr = outputs[6].data.front();

    // With limits of −10, 30 and 20 dB, for example, an lsnr of −15 mutes the frame, 10 runs both
    // stages, 25 runs stage 1 alone and 35 runs neither. Because the upper limits are tested by
    // negation, a NaN lsnr runs both stages.
    const bool below = lsnr < lsnr_min_db;
    const bool stage1 = !below && !(lsnr > lsnr_max_erb_db);
    const bool stage2 = stage1 && !(lsnr > lsnr_max_df_db);
    quorel_log::trace(kEnhancerLogTarget, "Enhancing frame with lsnr {:5.1f} dB. Applying stage 1: {} and stage 2: {}.",
                      lsnr, stage1, stage2);

    auto mask = erb_mask(*this, outputs, stage1, below);
    if (!mask) {
        return std::unexpected(std::move(mask.error()));
    }
    auto coefs = df_coefs(*this, outputs, stage2);
    if (!coefs) {
        return std::unexpected(std::move(coefs.error()));
    }
    if (auto done = synthesise(*this, *mask, *coefs, lsnr, rows, enhanced); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return lsnr;
}

// Filters the lowest nb_df bins along time: an output bin is the complex sum of the same bin in
// successive frames, oldest first, times the coefficients. Bins from nb_df up are not touched. The
// window must not be empty, as the channel count is read from its newest frame.
std::expected<void, DfError> apply_deep_filter(const std::deque<streaming::Tensor>& window,
                                               const streaming::Tensor& coefs, unsigned nb_df, unsigned df_order,
                                               unsigned nb_freqs, streaming::Tensor& target) {
    const auto channels = static_cast<std::size_t>(window.back().shape.at(0));
    // An nb_df above nb_freqs would write into the next channel's bins.
    if (target.data.size() != channels * nb_freqs * 2 || nb_df > nb_freqs) {
        return std::unexpected(DfError{fmt::format("The target cannot be read as [{}, {}] bins", channels, nb_freqs), {}});
    }
    if (coefs.data.size() != channels * nb_df * df_order * 2) {
        return std::unexpected(
            DfError{fmt::format("The coefficients cannot be read as [{}, {}, {}, 2]", channels, nb_df, df_order), {}});
    }
    const auto out = bins(target);
    const auto w = bins(coefs);
    for (std::size_t c = 0; c < channels; ++c) {
        // The sums start from zero, so whatever stage 1 left in these bins is discarded.
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(c * nb_freqs), nb_df, Complex{});
    }
    // If the window is shorter than the filter, the surplus coefficients go unused; if it is
    // longer, its newest frames do.
    const std::size_t taps = std::min<std::size_t>(df_order, window.size());
    for (std::size_t i = 0; i < taps; ++i) {
        const auto frame = bins(window[i]);
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t f = 0; f < nb_df; ++f) {
                // Coefficients lie by channel, bin and tap: with nb_df 96 and df_order 5, channel
                // 1, bin 3, tap 2 is (96 + 3) × 5 + 2 = 497.
                out[c * nb_freqs + f] += frame[c * nb_freqs + f] * w[(c * nb_df + f) * df_order + i];
            }
        }
    }
    return {};
}

void apply_post_filter(std::span<const std::complex<float>> noisy, std::span<std::complex<float>> enhanced,
                       float beta) {
    constexpr float kEpsilon = 1e-12f;
    // Only whole groups of four are processed, so up to three bins at the end keep their values:
    // of 481 bins, 480 are filtered.
    const std::size_t whole = std::min(noisy.size(), enhanced.size()) / 4 * 4;
    for (std::size_t i = 0; i < whole; ++i) {
        float g = std::abs(enhanced[i]) / (std::abs(noisy[i]) + kEpsilon);
        // A NaN gain counts as 1, which makes the factor 1. The floor below keeps g and s above
        // zero, since both are divided by.
        g = std::isnan(g) ? 1.0f : std::min(g, 1.0f);
        g = std::max(g, kEpsilon);
        const float s = g * std::sin(g * std::numbers::pi_v<float> * 0.5f);
        const float ratio = g / s;
        const float p = ((1.0f + beta) * g / (1.0f + beta * ratio * ratio)) / g;
        enhanced[i] *= p;
    }
}

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
