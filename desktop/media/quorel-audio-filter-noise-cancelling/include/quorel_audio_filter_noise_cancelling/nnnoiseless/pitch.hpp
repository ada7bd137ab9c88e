#pragma once

// The pitch period of the RNNoise stage's current frame, found in the last
// 1728 high-passed samples: the signal is decimated by 2 and whitened, the
// normalised cross-correlation is searched at 12 kHz and then around its two
// best lags at 24 kHz, and a submultiple of the period that fits nearly as
// well replaces it (octave errors), favouring the previous frame's period.

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/tables.hpp"

namespace quorel_audio_filter_noise_cancelling::nnnoiseless::pitch {

inline constexpr std::size_t DOWNSAMPLED_SIZE = PITCH_BUF_SIZE / 2;

struct PitchState {
    // The pitch buffer low-passed, decimated by 2 and whitened.
    std::array<float, DOWNSAMPLED_SIZE> downsampled{};
    // The 12 kHz search signal, then the energy table of the doubling check.
    std::array<float, 769> y_scratch{};
    // The 12 kHz current segment.
    std::array<float, 240> x_scratch{};
    // Correlation by lag.
    std::array<float, 294> xcorr{};
    // Of the previous frame, in samples at 48 kHz; 0 before the first.
    std::size_t last_period = 0;
    // Below 1; negative when even the best correlation is.
    float last_gain = 0.0f;
};

// out[i] = Σ_{k < x.size()} x[k] × y[i + k]; y holds at least
// out.size() + x.size() − 1 values.
void pitch_cross_correlation(std::span<const float> x, std::span<const float> y, std::span<float> out);

// The two lags of xc whose correlation, normalised by the energy of the len
// values of y at that lag, is highest; the earlier lag wins a tie. y holds at
// least xc.size() + len values.
std::pair<std::size_t, std::size_t> find_best_pitch(std::span<const float> xc, std::span<const float> y,
                                                    std::size_t len);

// Fills `downsampled` from the pitch buffer.
void pitch_downsample(PitchState& state, std::span<const float, PITCH_BUF_SIZE> pitch_buf);
// The best lag of the current 480 samples of `downsampled`, at 24 kHz.
std::size_t pitch_search(PitchState& state);
// The period for the lag, checked against its submultiples; sets last_period
// (60..767) and last_gain and returns the period.
std::size_t remove_doubling(PitchState& state, std::size_t lag);

// The three steps in order: the period of the frame at the end of the pitch
// buffer, in samples at 48 kHz.
std::size_t find_pitch_period(PitchState& state, std::span<const float, PITCH_BUF_SIZE> pitch_buf);

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless::pitch
