/*
 * Checks the signal half of the noise canceller from the bottom up: the shared tables, the real
 * transform, the 22-band helpers, then the per-frame features and the pitch filter built on them.
 * The feature tests work on a FeatureState that successive calls update in place: push_frame
 * supplies samples, and compute_frame_features turns them into spectrum, pitch and features. Tests
 * of the later stages write band energies or spectra straight into that state, so each expected
 * number can be worked out by hand. Exact comparisons are kept for results that involve no
 * rounding or repeat the same arithmetic; the rest carry a tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/bands.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/features.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/tables.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/transform.hpp"

namespace {

namespace nnnoiseless = quorel_audio_filter_noise_cancelling::nnnoiseless;
using nnnoiseless::BandValues;
using nnnoiseless::FRAME_SIZE;
using nnnoiseless::FREQ_SIZE;
using nnnoiseless::NB_BANDS;
using nnnoiseless::Spectrum;
using nnnoiseless::WINDOW_SIZE;
using nnnoiseless::features::FeatureState;

using Frame = std::array<float, FRAME_SIZE>;

// The comparison is exact, so a tiny residue or a NaN fails, while negative zero passes. An empty
// span counts as all zero.
bool all_zero(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

// A voice-like buzz of 200 Hz with its harmonics, in the × 32767 scale.
Frame buzz(std::size_t frame_index) {
    Frame frame{};
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        // Time runs on across frames: sample 0 of frame 1 is at 480 / 48000 = 0.01 s. Without the
        // frame index each frame would restart the phase.
        const double t = static_cast<double>(frame_index * FRAME_SIZE + i) / 48000.0;
        double value = 0.0;
        for (int harmonic = 1; harmonic <= 10; ++harmonic) {
            // Harmonic h has amplitude 1/h, and the tenth lies at 2 kHz, which bounds the bands
            // the voiced test can expect to be correlated.
            value += std::sin(2.0 * std::numbers::pi * 200.0 * harmonic * t) / harmonic;
        }
        // The harmonic sum stays below 2, so the peak stays below 12000 and fits the 16-bit scale.
        frame[i] = static_cast<float>(6000.0 * value);
    }
    return frame;
}

TEST(NnnoiselessTablesTest, TablesAreComputedOnceFromTheirDefinitions) {
    const nnnoiseless::CommonTables& tables = nnnoiseless::common_tables();
    // Equal addresses show that both calls return the same instance, not an equal copy.
    EXPECT_EQ(&tables, &nnnoiseless::common_tables());
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        EXPECT_EQ(tables.window[i], tables.window[WINDOW_SIZE - 1 - i]);
        // The squares of two window values half a window apart add up to one. A window applied
        // both before and after the transform therefore overlap-adds to unity gain at a hop of
        // 480.
        EXPECT_NEAR(tables.window[i] * tables.window[i] + tables.window[i + FRAME_SIZE] * tables.window[i + FRAME_SIZE],
                    1.0f, 1e-6f);
    }
    EXPECT_NEAR(tables.forward_scale, 1.0f / 480.0f, 1e-9f);
    // Entries are stored as band × 22 + coefficient. Coefficient 0 has cos(0) = 1 scaled by √½ in
    // each row, which the orthonormal transform needs; row 5 shows that the factor is not special
    // to row 0.
    EXPECT_EQ(tables.dct_table[0], 0.70710677f);
    EXPECT_EQ(tables.dct_table[5 * NB_BANDS], 0.70710677f);
    // Band 2, coefficient 3: cos((2 + 0.5) × 3 × π / 22).
    EXPECT_FLOAT_EQ(tables.dct_table[2 * NB_BANDS + 3], static_cast<float>(std::cos(2.5 * 3 * std::numbers::pi / 22)));
}

TEST(NnnoiselessTransformTest, ForwardThenInverseMultipliesBy960) {
    nnnoiseless::RealFft fft;
    std::array<float, WINDOW_SIZE> signal{};
    for (std::size_t i = 0; i < signal.size(); ++i) {
        // A sweep rather than a single tone, so energy reaches bins across the whole spectrum. The
        // largest i × i is 919681, which a float still holds exactly.
        signal[i] = std::sin(0.01f * static_cast<float>(i * i)) * 100.0f;
    }
    Spectrum bins{};
    fft.forward(signal, bins);
    // For real input the first and last bins (0 Hz and half the sample rate) have no imaginary
    // part, and it has to be exactly zero here, not merely small.
    EXPECT_EQ(bins[0].imag(), 0.0f);
    EXPECT_EQ(bins[FREQ_SIZE - 1].imag(), 0.0f);
    std::array<float, WINDOW_SIZE> back{};
    fft.inverse(bins, back);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        // The round trip leaves a factor of 960, the window length, for the caller to scale away.
        // Values reach 96000, so 0.05 is a relative error of about 5e-7, close to float precision.
        EXPECT_NEAR(back[i], 960.0f * signal[i], 0.05f) << i;
    }
}

TEST(NnnoiselessBandsTest, BandCorrelationSpreadsEachBinOverTwoBands) {
    Spectrum spectrum{};
    spectrum[0] = {3.0f, 4.0f};
    BandValues energy = nnnoiseless::band_correlation(spectrum, spectrum);
    // |3 + 4i|² = 25, and bin 0 lies at the very start of band 0, so the whole of it goes there.
    // Band 0 has no lower neighbour sharing bins with it and its sum is doubled, giving 50.
    EXPECT_EQ(energy[0], 50.0f);
    EXPECT_TRUE(all_zero(std::span<const float>(energy).subspan(1)));

    // Bin 42 is a quarter into band 9 (bins 40..47).
    spectrum = {};
    // Bin 42 is (42 − 40) / 8 = 0.25 of the way to band 10. The real part of the product with the
    // other spectrum is 1 × 2 + 0 × 5 = 2, split as 0.75 × 2 = 1.5 and 0.25 × 2 = 0.5.
    spectrum[42] = {1.0f, 0.0f};
    Spectrum other{};
    other[42] = {2.0f, 5.0f};
    energy = nnnoiseless::band_correlation(spectrum, other);
    EXPECT_EQ(energy[9], 1.5f);
    EXPECT_EQ(energy[10], 0.5f);
    EXPECT_EQ(energy[9] + energy[10], 2.0f);
    // Bins from 400 on belong to no band.
    spectrum = {};
    spectrum[450] = {1.0f, 1.0f};
    EXPECT_TRUE(all_zero(nnnoiseless::band_correlation(spectrum, spectrum)));
}

TEST(NnnoiselessBandsTest, InterpolatedGainsOfOnesCoverTheBandBinsOnly) {
    BandValues ones;
    ones.fill(1.0f);
    const std::array<float, FREQ_SIZE> gains = nnnoiseless::interpolate_band_gains(ones);
    for (std::size_t k = 0; k < FREQ_SIZE; ++k) {
        // Bins from 400 on get gain 0, so applying these gains mutes the top of the spectrum even
        // when each band asks for 1.
        EXPECT_EQ(gains[k], k < 400 ? 1.0f : 0.0f) << k;
    }
    // Between two bands the gain moves linearly: band 16 (bins 136..159) to 17.
    BandValues steps{};
    steps[16] = 1.0f;
    const std::array<float, FREQ_SIZE> ramp = nnnoiseless::interpolate_band_gains(steps);
    // A band's gain holds exactly at its first bin. Bin 142 is 6 / 24 of the way on, so 1 − 0.25 =
    // 0.75 remains, and bin 160, where band 17 starts, has reached 0.
    EXPECT_EQ(ramp[136], 1.0f);
    EXPECT_EQ(ramp[142], 0.75f);
    EXPECT_EQ(ramp[160], 0.0f);
    // The rising side: band 15 starts at bin 112 and is 24 bins wide, so its middle has half of
    // band 16's gain.
    EXPECT_EQ(ramp[112 + 12], 0.5f);
}

TEST(NnnoiselessBandsTest, TheDctIsOrthonormal) {
    BandValues constant;
    constant.fill(2.0f);
    std::array<float, NB_BANDS> out{};
    nnnoiseless::dct(constant, out);
    // A constant input puts everything into coefficient 0: 22 × 2 × √½ × √(2/22) = 2√22. The other
    // cosines sum to zero over the bands.
    EXPECT_NEAR(out[0], 2.0f * std::sqrt(22.0f), 1e-5f);
    for (std::size_t k = 1; k < NB_BANDS; ++k) {
        EXPECT_NEAR(out[k], 0.0f, 1e-5f) << k;
    }
    BandValues values{};
    float energy = 0.0f;
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        values[i] = std::sin(static_cast<float>(i * i));
        energy += values[i] * values[i];
    }
    nnnoiseless::dct(values, out);
    float transformed = 0.0f;
    for (const float v : out) {
        transformed += v * v;
    }
    // An orthonormal transform preserves the sum of squares, which would expose a wrong scale on
    // coefficients that the constant input leaves at zero.
    EXPECT_NEAR(transformed, energy, 1e-4f);
    // A shorter output takes the first coefficients only.
    std::array<float, 6> first{};
    nnnoiseless::dct(values, first);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
}

TEST(NnnoiselessFeaturesTest, AFrameOfZerosIsSilentWithAllFeaturesZero) {
    auto state = std::make_unique<FeatureState>();
    // Filled with ones beforehand so that the zeros found later must have been written by the
    // call.
    state->feature_vector.fill(1.0f);
    nnnoiseless::features::push_frame(*state, Frame{});
    EXPECT_TRUE(nnnoiseless::features::compute_frame_features(*state));
    EXPECT_TRUE(all_zero(state->feature_vector));
    EXPECT_TRUE(all_zero(state->band_energy));
    // 766 is the period the pitch search gives for a buffer of zeros.
    EXPECT_EQ(state->pitch.last_period, 766u);
    EXPECT_EQ(state->pitch.last_gain, 0.0f);
    EXPECT_EQ(state->cepstral_index, 0u);
}

TEST(NnnoiselessFeaturesTest, LogBandEnergiesFollowTheBandsDownToTheFloor) {
    BandValues energy{};
    energy[0] = 1e6f;  // log energy 6
    BandValues log_energy{};
    // The return value is the plain sum of the band energies, not a logarithm.
    EXPECT_EQ(nnnoiseless::features::log_band_energies(energy, log_energy), 1e6f);
    // Each silent band 1.5 below the one before, down to the loudest − 7,
    // above log10(0.01) = −2.
    const std::array<float, 7> expected = {6.0f, 4.5f, 3.0f, 1.5f, 0.0f, -1.0f, -1.0f};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Band 5 would fall to 0 − 1.5 = −1.5, but the floor at 6 − 7 = −1 stops it there.
        EXPECT_FLOAT_EQ(log_energy[i], expected[i]) << i;
    }
    EXPECT_FLOAT_EQ(log_energy[21], -1.0f);

    energy = {};
    // The logarithm is taken of energy + 0.01, so this makes band 0 exactly log10(1e5) = 5 and
    // band 1 one step lower, 3.5.
    energy[0] = 1e5f - 0.01f;
    nnnoiseless::features::log_band_energies(energy, log_energy);
    EXPECT_FLOAT_EQ(log_energy[1], 3.5f);
}

TEST(NnnoiselessFeaturesTest, BandEnergiesSummingTo0Point04AreNotSilent) {
    // The second value is the largest float below 0.04, so the pair pins the comparison as strict:
    // a total equal to the threshold still counts as sound.
    for (const float total : {0.04f, std::nextafter(0.04f, 0.0f)}) {
        SCOPED_TRACE(total);
        auto state = std::make_unique<FeatureState>();
        state->band_energy[3] = total;
        const bool silent = nnnoiseless::features::compute_cepstral_features(*state);
        EXPECT_EQ(silent, total < 0.04f);
        // Only a frame that is not silent takes a slot in the cepstral ring.
        EXPECT_EQ(state->cepstral_index, silent ? 0u : 1u);
    }
}

TEST(NnnoiselessFeaturesTest, TheFirstSpokenFrameComparesWithZeroCepstra) {
    auto state = std::make_unique<FeatureState>();
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        state->band_energy[i] = 1000.0f / static_cast<float>(i + 1);
    }
    ASSERT_FALSE(nnnoiseless::features::compute_cepstral_features(*state));
    // Both are references into the state. Later calls refresh the features seen here, while slot 0
    // keeps the first cepstrum because the next two frames go to slots 1 and 2.
    const std::array<float, NB_BANDS>& cepstrum = state->cepstral_mem[0];
    const std::array<float, 42>& features = state->feature_vector;
    float norm = 0.0f;
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        norm += cepstrum[i] * cepstrum[i];
        if (i < 6) {
            // With c0 the new cepstrum and c1, c2 the two before it, the first six features are c0
            // + c1 + c2, those from 22 are c0 − c2 and those from 28 are c0 − 2c1 + c2. With c1 =
            // c2 = 0 all three equal c0.
            EXPECT_EQ(features[i], cepstrum[i]);
            EXPECT_EQ(features[22 + i], cepstrum[i]);
            EXPECT_EQ(features[28 + i], cepstrum[i]);
        } else {
            EXPECT_EQ(features[i], cepstrum[i]);
        }
    }
    EXPECT_LT(cepstrum[0], 0.0f);  // lowered by 12
    // Seven zero slots are each other's nearest; the new one is |c|² away.
    EXPECT_NEAR(features[41], norm / 8.0f - 2.1f, 1e-3f);

    // Two more equal frames: the deltas against two frames back and the
    // second difference vanish once the ring holds three equal cepstra.
    const std::array<float, NB_BANDS> first = cepstrum;
    ASSERT_FALSE(nnnoiseless::features::compute_cepstral_features(*state));
    // Now c0 = c1 = c and c2 = 0, so the delta is c − 0 = c and the second difference is c − 2c +
    // 0 = −c.
    EXPECT_EQ(features[22], first[0]);
    EXPECT_FLOAT_EQ(features[28], -first[0]);
    ASSERT_FALSE(nnnoiseless::features::compute_cepstral_features(*state));
    EXPECT_EQ(state->cepstral_index, 3u);
    EXPECT_EQ(features[22], 0.0f);
    EXPECT_EQ(features[28], 0.0f);
    EXPECT_FLOAT_EQ(features[0], 3.0f * first[0]);

    // A silent frame leaves the ring alone.
    state->band_energy = {};
    EXPECT_TRUE(nnnoiseless::features::compute_cepstral_features(*state));
    EXPECT_EQ(state->cepstral_index, 3u);
    EXPECT_EQ(state->cepstral_mem[2], first);
}

TEST(NnnoiselessFeaturesTest, AVoicedSignalHasItsPeriodAndStrongPitchCorrelation) {
    auto state = std::make_unique<FeatureState>();
    // Several consecutive frames are pushed so that the pitch history holds the buzz rather than
    // the initial zeros.
    for (std::size_t frame = 0; frame < 6; ++frame) {
        nnnoiseless::features::push_frame(*state, buzz(frame));
        ASSERT_FALSE(nnnoiseless::features::compute_frame_features(*state));
    }
    // 200 Hz: 240 samples, or a multiple of it.
    const std::size_t period = state->pitch.last_period;
    // Distance to the nearest multiple of 240 on either side: 479 leaves 239, which counts as 1,
    // and 241 leaves 1.
    EXPECT_NEAR(static_cast<double>(period % 240 > 120 ? 240 - period % 240 : period % 240), 0.0, 2.0) << period;
    EXPECT_FLOAT_EQ(state->feature_vector[40], 0.01f * (static_cast<float>(period) - 300.0f));
    // Bands up to 2 kHz hold harmonics.
    for (std::size_t band = 1; band < 9; ++band) {
        EXPECT_GT(state->pitch_correlation[band], 0.9f) << band;
    }
    EXPECT_TRUE(std::all_of(state->feature_vector.begin(), state->feature_vector.end(),
                            [](float v) { return std::isfinite(v); }));
    // The spectrum is that of the windowed last 960 samples.
    const BandValues energy = nnnoiseless::band_correlation(state->spectrum, state->spectrum);
    // Exact equality holds because the same function runs on the same spectrum; the check below it
    // rules out a match of zeros.
    EXPECT_EQ(energy, state->band_energy);
    EXPECT_GT(state->band_energy[4], 1e5f);
}

// The pitch filter adds P to X with ratio r per band; with X real and P
// imaginary, the phase of each filtered bin shows r, whatever the final
// renormalisation.
TEST(NnnoiselessFeaturesTest, PitchFilterMixesThePitchSpectrumAndKeepsTheBandEnergies) {
    Spectrum ones{};
    std::fill(ones.begin(), ones.begin() + 400, std::complex<float>{1.0f, 0.0f});
    // Every covered bin has energy 1, so these are the total bin weights of each band, used below
    // as its energy.
    const BandValues weights = nnnoiseless::band_correlation(ones, ones);
    struct Case {
        const char* name;
        float correlation;
        float gain;
        float pitch_energy_share;  // Ep = Ex × share
        float ratio;
    };
    // A correlation above the gain gives ratio 1. Otherwise its square is c²(1 − g²) / (0.001 +
    // g²(1 − c²)): for c = 0.5 and g = 0.9 that is 0.25 × 0.19 = 0.0475 over 0.001 + 0.81 × 0.75 =
    // 0.6085. The result is then multiplied by √(Ex / Ep), so a share of 0.25 gives 2.
    for (const Case& c : {Case{"gain below the correlation", 0.5f, 0.1f, 1.0f, 1.0f},
                          Case{"gain above it", 0.5f, 0.9f, 1.0f, std::sqrt(0.0475f / 0.6085f)},
                          Case{"weaker pitch spectrum", 0.5f, 0.1f, 0.25f, 2.0f},
                          Case{"no correlation", 0.0f, 0.5f, 1.0f, 0.0f}}) {
        SCOPED_TRACE(c.name);
        auto state = std::make_unique<FeatureState>();
        state->spectrum = ones;
        for (std::size_t k = 0; k < FREQ_SIZE; ++k) {
            state->pitch_spectrum[k] = {0.0f, 1.0f};
        }
        state->band_energy = weights;
        for (std::size_t i = 0; i < NB_BANDS; ++i) {
            state->pitch_band_energy[i] = weights[i] * c.pitch_energy_share;
        }
        state->pitch_correlation.fill(c.correlation);
        BandValues gains;
        gains.fill(c.gain);
        nnnoiseless::features::pitch_filter(*state, gains);
        for (const std::size_t k : {2u, 50u, 137u, 399u}) {
            // A filtered bin is (1 + r·i) times a real gain, and the gain cancels in the quotient.
            EXPECT_NEAR(state->spectrum[k].imag() / state->spectrum[k].real(), c.ratio, 1e-3f) << k;
        }
        for (std::size_t k = 400; k < FREQ_SIZE; ++k) {
            EXPECT_EQ(state->spectrum[k], std::complex<float>{}) << k;
        }
        const BandValues energy = nnnoiseless::band_correlation(state->spectrum, state->spectrum);
        for (std::size_t i = 0; i < NB_BANDS; ++i) {
            // With ratio 2 a bin's energy grows from 1 to 1 + 4 = 5, and the renormalisation has
            // to bring it back to 1.
            EXPECT_NEAR(energy[i], weights[i], 1e-3f * weights[i]) << i;
        }
    }

    // With no pitch energy at all, √(Ex / 1e-8) scales the ratio.
    auto state = std::make_unique<FeatureState>();
    state->spectrum = ones;
    state->pitch_spectrum.fill({0.0f, 1.0f});
    // The pitch band energies stay at zero, so only the 1e-8 term is left in the divisor: √(4e-8 /
    // 1e-8) = 2. The gains of 0 lie below the correlation of 0.5, which makes the base ratio 1.
    state->band_energy.fill(4e-8f);
    state->pitch_correlation.fill(0.5f);
    BandValues gains{};
    nnnoiseless::features::pitch_filter(*state, gains);
    EXPECT_NEAR(state->spectrum[50].imag() / state->spectrum[50].real(), 2.0f, 1e-3f);
}

}  // namespace
