/*
 * Converts between the FREQ_SIZE bins of a spectrum and NB_BANDS overlapping triangular bands, and
 * gives the cosine transform that turns band values into cepstral coefficients. Summing into bands
 * and spreading gains back over bins use the same weights.
 */
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/bands.hpp"

namespace quorel_audio_filter_noise_cancelling::nnnoiseless {

namespace {

// Bins in band i (i < 21).
std::size_t band_size(std::size_t band) { return 4 * (BAND_EDGES[band + 1] - BAND_EDGES[band]); }

}  // namespace

BandValues band_correlation(std::span<const std::complex<float>, FREQ_SIZE> a,
                            std::span<const std::complex<float>, FREQ_SIZE> b) {
    BandValues out{};
    for (std::size_t i = 0; i + 1 < NB_BANDS; ++i) {
        const std::size_t size = band_size(i);
        for (std::size_t j = 0; j < size; ++j) {
            const std::size_t k = 4 * BAND_EDGES[i] + j;
            // Real part of a times the conjugate of b; with a and b the same spectrum it is the
            // bin's energy.
            const float t = a[k].real() * b[k].real() + a[k].imag() * b[k].imag();
            const float f = static_cast<float>(j) / static_cast<float>(size);
            // The two weights sum to 1: in a band of 4 bins, bin 1 gives 0.75 to band i and 0.25
            // to the next.
            out[i] += (1.0f - f) * t;
            out[i + 1] += f * t;
        }
    }
    // The end bands have only one side of the triangle, so they are doubled to match the others.
    out[0] *= 2.0f;
    out[NB_BANDS - 1] *= 2.0f;
    return out;
}

std::array<float, FREQ_SIZE> interpolate_band_gains(std::span<const float, NB_BANDS> gains) {
    // Bins from the last band edge upwards stay 0, so multiplying by the result silences them.
    std::array<float, FREQ_SIZE> out{};
    for (std::size_t i = 0; i + 1 < NB_BANDS; ++i) {
        const std::size_t size = band_size(i);
        for (std::size_t j = 0; j < size; ++j) {
            const float f = static_cast<float>(j) / static_cast<float>(size);
            out[4 * BAND_EDGES[i] + j] = (1.0f - f) * gains[i] + f * gains[i + 1];
        }
    }
    return out;
}

void dct(std::span<const float, NB_BANDS> input, std::span<float> out) {
    const CommonTables& tables = common_tables();
    // √(2/22), applied in double precision to the single-precision sum.
    constexpr double kScale = 0.30151134457776363;
    // A shorter span gets just the first coefficients.
    for (std::size_t k = 0; k < out.size() && k < NB_BANDS; ++k) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < NB_BANDS; ++j) {
            sum += input[j] * tables.dct_table[j * NB_BANDS + k];
        }
        out[k] = static_cast<float>(static_cast<double>(sum) * kScale);
    }
}

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless
