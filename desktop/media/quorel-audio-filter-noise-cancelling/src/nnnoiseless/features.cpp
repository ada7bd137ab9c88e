/*
 * Turns each new frame into the network's input features and keeps the spectra that the later
 * filtering needs. push_frame must run first, since compute_frame_features analyses the end of the
 * pitch buffer; it leaves the spectrum, pitch spectrum, band energies and correlations in
 * FeatureState, where pitch_filter picks them up. The high-pass memory, the pitch state and the
 * ring of past cepstra carry over between frames.
 */
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/features.hpp"

#include <algorithm>
#include <cmath>

namespace quorel_audio_filter_noise_cancelling::nnnoiseless::features {

namespace {

// The windowed 960 samples of the pitch buffer from `start`, transformed and
// scaled so that the synthesis restores them.
void analyse_window(FeatureState& state, std::size_t start, Spectrum& out) {
    const CommonTables& tables = common_tables();
    for (std::size_t i = 0; i < WINDOW_SIZE; ++i) {
        // synthesis_buf serves as scratch here, so nothing in it survives an analysis. The caller
        // must keep start + WINDOW_SIZE within the pitch buffer.
        state.synthesis_buf[i] = state.pitch_buf[start + i] * tables.window[i];
    }
    state.fft.forward(state.synthesis_buf, out);
    for (std::complex<float>& bin : out) {
        bin = {bin.real() * tables.forward_scale, bin.imag() * tables.forward_scale};
    }
}

}  // namespace

void push_frame(FeatureState& state, std::span<const float, FRAME_SIZE> frame) {
    // Drops the oldest frame. The ranges overlap, which std::copy allows because the destination
    // starts before the source.
    std::copy(state.pitch_buf.begin() + FRAME_SIZE, state.pitch_buf.end(), state.pitch_buf.begin());
    // The coefficients are single-precision values; each step is worked out in
    // double precision and stored in single.
    constexpr double kA = static_cast<double>(1.99599f);
    constexpr double kB = static_cast<double>(-0.996f);
    float& m0 = state.highpass_mem[0];
    float& m1 = state.highpass_mem[1];
    float* out = state.pitch_buf.data() + PITCH_BUF_SIZE - FRAME_SIZE;
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        const double x = frame[i];
        // Second-order high-pass whose numerator 1, -2, 1 cancels a constant input. The memory
        // outlives the call, so frames join without a step. m0 must be updated before m1 because
        // it needs the old m1. From rest, inputs 1, 1 give 1 and then about 0.99599.
        const auto y = static_cast<float>(x + m0);
        m0 = static_cast<float>(static_cast<double>(y) * kA - 2.0 * x + m1);
        m1 = static_cast<float>(static_cast<double>(y) * kB + x);
        out[i] = y;
    }
}

// Returns true for a silent frame, whose features are all zero. The pitch search runs even then,
// so its history keeps moving.
bool compute_frame_features(FeatureState& state) {
    analyse_window(state, PITCH_BUF_SIZE - WINDOW_SIZE, state.spectrum);
    state.band_energy = band_correlation(state.spectrum, state.spectrum);

    const std::size_t period = pitch::find_pitch_period(state.pitch, state.pitch_buf);
    // The same window one pitch period earlier. remove_doubling keeps the period below
    // PITCH_MAX_PERIOD.
    analyse_window(state, PITCH_BUF_SIZE - WINDOW_SIZE - period, state.pitch_spectrum);
    state.pitch_band_energy = band_correlation(state.pitch_spectrum, state.pitch_spectrum);
    state.pitch_correlation = band_correlation(state.spectrum, state.pitch_spectrum);
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        // Normalises to about 1 for a band that repeats exactly after one period; the 0.001 avoids
        // a division by zero in an empty band.
        state.pitch_correlation[i] /=
            std::sqrt(0.001f + state.band_energy[i] * state.pitch_band_energy[i]);
    }

    std::array<float, 6> pitch_dct{};
    dct(state.pitch_correlation, pitch_dct);
    std::copy(pitch_dct.begin(), pitch_dct.end(), state.feature_vector.begin() + 34);
    state.feature_vector[34] -= 1.3f;
    state.feature_vector[35] -= 0.9f;
    // A period of 400 samples gives 1.0.
    state.feature_vector[40] = 0.01f * (static_cast<float>(period) - 300.0f);
    // Must come last: on silence it clears the whole vector, and otherwise it leaves entries 34 to
    // 40 as set above.
    return compute_cepstral_features(state);
}

float log_band_energies(std::span<const float, NB_BANDS> energy, std::span<float, NB_BANDS> log_energy) {
    float log_max = -2.0f;
    float follow = -2.0f;
    float total = 0.0f;
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        // fmax passes over a NaN logarithm.
        const float value = std::fmax(log_max - 7.0f, std::log10(0.01f + energy[i]));
        // A band is held to at most 1.5 below its lower neighbour and, through value, 7 below the
        // loudest so far. After a band at 2.0, empty bands (logarithm -2) read 0.5, -1.0 and then
        // -2.0.
        log_energy[i] = std::fmax(follow - 1.5f, value);
        log_max = std::fmax(log_max, log_energy[i]);
        follow = log_energy[i];
        total += energy[i];
    }
    return total;
}

bool compute_cepstral_features(FeatureState& state) {
    std::array<float, NB_FEATURES>& features = state.feature_vector;
    BandValues log_energy{};
    if (log_band_energies(state.band_energy, log_energy) < SILENCE_ENERGY) {
        // Leaves before the ring is touched, so the history keeps only frames with sound.
        features.fill(0.0f);
        return true;
    }
    dct(log_energy, std::span<float>(features.data(), NB_BANDS));
    features[0] -= 12.0f;
    features[1] -= 4.0f;

    const std::size_t index = state.cepstral_index;
    std::array<float, NB_BANDS>& current = state.cepstral_mem[index];
    // CEPS_MEM is added before subtracting so that the unsigned index cannot wrap below zero:
    // index 0 gives slot CEPS_MEM - 1.
    const std::array<float, NB_BANDS>& previous = state.cepstral_mem[(index + CEPS_MEM - 1) % CEPS_MEM];
    const std::array<float, NB_BANDS>& before = state.cepstral_mem[(index + CEPS_MEM - 2) % CEPS_MEM];
    std::copy(features.begin(), features.begin() + NB_BANDS, current.begin());
    state.cepstral_index = (index + 1) % CEPS_MEM;
    for (std::size_t i = 0; i < 6; ++i) {
        // Sum, first difference and second difference over three frames. Coefficients 5, 3, 2,
        // newest first, give 10, 3 and 1. The loop reads the ring because it overwrites
        // features[i].
        features[i] = current[i] + previous[i] + before[i];
        features[22 + i] = current[i] - before[i];
        features[28 + i] = current[i] - 2.0f * previous[i] + before[i];
    }

    // Spectral variability: how far each remembered cepstrum is from its
    // nearest neighbour in the ring.
    float variability = 0.0f;
    for (std::size_t i = 0; i < CEPS_MEM; ++i) {
        float nearest = 1e15f;
        for (std::size_t j = 0; j < CEPS_MEM; ++j) {
            if (j == i) {
                continue;
            }
            float distance = 0.0f;
            for (std::size_t k = 0; k < NB_BANDS; ++k) {
                const float d = state.cepstral_mem[i][k] - state.cepstral_mem[j][k];
                distance += d * d;
            }
            nearest = std::min(nearest, distance);
        }
        variability += nearest;
    }
    // A steady sound brings the mean distance near 0 and this feature near -2.1.
    features[41] = variability / static_cast<float>(CEPS_MEM) - 2.1f;
    return false;
}

// Strengthens the harmonics by adding the spectrum of one period earlier, then restores each
// band's energy. FrameDenoiser calls it with the gains as the network gave them, before
// floor_gains.
void pitch_filter(FeatureState& state, std::span<const float, NB_BANDS> gains) {
    BandValues ratio{};
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        const float correlation = state.pitch_correlation[i];
        const float gain = gains[i];
        float r = 1.0f;
        // Written as a negation so that a NaN also takes the formula, where fmax turns it into 0
        // and no pitch is added. Correlation 0.5 with gain 0.8 gives r of about 0.187; a gain of 1
        // gives 0.
        if (!(correlation > gain)) {
            r = correlation * correlation * (1.0f - gain * gain) /
                (0.001f + gain * gain * (1.0f - correlation * correlation));
        }
        // The second root brings the pitch band to the level of the current band.
        ratio[i] = std::sqrt(std::fmin(1.0f, std::fmax(0.0f, r))) *
                   std::sqrt(state.band_energy[i] / (1e-8f + state.pitch_band_energy[i]));
    }
    const std::array<float, FREQ_SIZE> ratio_bins = interpolate_band_gains(ratio);
    for (std::size_t k = 0; k < FREQ_SIZE; ++k) {
        const std::complex<float> pitch_bin = state.pitch_spectrum[k];
        state.spectrum[k] = {state.spectrum[k].real() + ratio_bins[k] * pitch_bin.real(),
                             state.spectrum[k].imag() + ratio_bins[k] * pitch_bin.imag()};
    }

    const BandValues filtered_energy = band_correlation(state.spectrum, state.spectrum);
    BandValues norm{};
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        // band_energy still holds the values from before the mix, which makes it the target here.
        norm[i] = std::sqrt(state.band_energy[i] / (1e-8f + filtered_energy[i]));
    }
    const std::array<float, FREQ_SIZE> norm_bins = interpolate_band_gains(norm);
    for (std::size_t k = 0; k < FREQ_SIZE; ++k) {
        state.spectrum[k] = {state.spectrum[k].real() * norm_bins[k], state.spectrum[k].imag() * norm_bins[k]};
    }
}

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless::features
