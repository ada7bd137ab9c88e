#pragma once

// The RNNoise stage's long-lived signal state and what it makes of each frame:
// the spectrum of the current window and of the window one pitch period
// earlier, their band energies and correlations, the silence decision and the
// 42 network features; and the pitch filter that mixes the earlier spectrum
// into the current one band by band.
//
// Features: 0..5 sum of the current and two previous cepstra, 6..21 the rest
// of the current cepstrum, 22..27 and 28..33 its first and second differences,
// 34..39 the DCT of the pitch correlations, 40 the period, 41 the spectral
// variability.

#include <array>
#include <span>

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/bands.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/pitch.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/tables.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/transform.hpp"

namespace quorel_audio_filter_noise_cancelling::nnnoiseless::features {

// About 30 kB: keep it on the heap.
struct FeatureState {
    pitch::PitchState pitch;
    // X: the current window. Both spectra start as the transform of silence.
    Spectrum spectrum{};
    // P: the window one pitch period earlier.
    Spectrum pitch_spectrum{};
    // The last 1728 high-passed input samples, newest at the end.
    std::array<float, PITCH_BUF_SIZE> pitch_buf{};
    // Ring of the last eight cepstra; never-written slots are zeros and count.
    std::array<std::array<float, NB_BANDS>, CEPS_MEM> cepstral_mem{};
    // The slot of the next cepstrum.
    std::size_t cepstral_index = 0;
    std::array<float, 2> highpass_mem{};
    // The second half of the previous windowed inverse transform.
    std::array<float, FRAME_SIZE> synthesis_mem{};
    // The windowed input of the forward transforms, then the inverse's output.
    std::array<float, WINDOW_SIZE> synthesis_buf{};
    BandValues band_energy{};        // Ex
    BandValues pitch_band_energy{};  // Ep
    // Exp: band correlations of X and P, normalised by their energies.
    BandValues pitch_correlation{};
    std::array<float, NB_FEATURES> feature_vector{};
    RealFft fft;
};

// Shifts the pitch buffer by a frame and appends the frame (× 32767 scale)
// through the DC-blocking high-pass filter, whose memory runs on.
void push_frame(FeatureState& state, std::span<const float, FRAME_SIZE> frame);

// After push_frame: fills X, P, Ex, Ep, Exp and the features and advances the
// pitch state; returns whether the frame is silent, in which case the features
// are zeros and the cepstral ring stays as it was.
bool compute_frame_features(FeatureState& state);

// Frames whose band energies sum below this are silent.
inline constexpr float SILENCE_ENERGY = 0.04f;

// Log10 band energies, each at least the previous band's minus 1.5 and the
// loudest so far minus 7; returns the sum of the energies.
float log_band_energies(std::span<const float, NB_BANDS> energy, std::span<float, NB_BANDS> log_energy);

// compute_frame_features from the band energies on, with features 34..40
// already in place.
bool compute_cepstral_features(FeatureState& state);

// Adds to X the part of P that the band gains (raw network output) leave
// room for, then restores X's band energies; bins from 400 on become 0.
void pitch_filter(FeatureState& state, std::span<const float, NB_BANDS> gains);

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless::features
