#pragma once

// Sizes and tables of the RNNoise stage. It works at 48 kHz on frames of 480
// samples, analysed in windows of two frames whose 481 frequency bins are 50 Hz
// apart and grouped into 22 bands.

#include <array>
#include <cstddef>

namespace quorel_audio_filter_noise_cancelling::nnnoiseless {

inline constexpr std::size_t FRAME_SIZE = 480;
inline constexpr std::size_t WINDOW_SIZE = 2 * FRAME_SIZE;
inline constexpr std::size_t FREQ_SIZE = FRAME_SIZE + 1;
inline constexpr std::size_t NB_BANDS = 22;
inline constexpr std::size_t NB_FEATURES = 42;
// Periods searched, in samples at 48 kHz.
inline constexpr std::size_t PITCH_MIN_PERIOD = 60;
inline constexpr std::size_t PITCH_MAX_PERIOD = 768;
// The analysis window and one longest period before it.
inline constexpr std::size_t PITCH_BUF_SIZE = PITCH_MAX_PERIOD + WINDOW_SIZE;
// Cepstra kept for the deltas and the spectral variability.
inline constexpr std::size_t CEPS_MEM = 8;

// Start of each band in units of 4 bins (200 Hz); band i ends where band i + 1
// starts, and the last band's start (bin 400, 20 kHz) closes the band bins.
inline constexpr std::array<std::size_t, NB_BANDS> BAND_EDGES = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                                 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

struct CommonTables {
    // Symmetric power-complementary window: w[i]² + w[i + 480]² = 1.
    std::array<float, WINDOW_SIZE> window;
    // Entry [i × 22 + j] = cos((i + 0.5) · j · π / 22), column 0 scaled by √½.
    std::array<float, NB_BANDS * NB_BANDS> dct_table;
    // 1 / Σ window², which makes the forward transform and the later inverse
    // (unnormalised, × 0.5) restore the signal.
    float forward_scale;
};

// Computed on first use, then shared read-only by every thread.
const CommonTables& common_tables();

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless
