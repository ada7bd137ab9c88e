#pragma once

// Operations over the 22 bands of a 481-bin spectrum. Values of a band are
// spread over its bins with triangles: bin j of a band of s bins counts
// (1 − j/s) for its own band and j/s for the next, so neighbouring bands
// overlap and the gains interpolate smoothly.

#include <array>
#include <complex>
#include <span>

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/tables.hpp"

namespace quorel_audio_filter_noise_cancelling::nnnoiseless {

using Spectrum = std::array<std::complex<float>, FREQ_SIZE>;
using BandValues = std::array<float, NB_BANDS>;

// Σ Re a·Re b + Im a·Im b per band, weighted by the triangles; the first and
// last band have only half a triangle and count twice. Band energy is
// band_correlation(X, X).
BandValues band_correlation(std::span<const std::complex<float>, FREQ_SIZE> a,
                            std::span<const std::complex<float>, FREQ_SIZE> b);

// One value per bin; bins from 400 on get 0.
std::array<float, FREQ_SIZE> interpolate_band_gains(std::span<const float, NB_BANDS> gains);

// The first min(out.size(), 22) orthonormal DCT-II coefficients of the first
// 22 input values.
void dct(std::span<const float, NB_BANDS> input, std::span<float> out);

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless
