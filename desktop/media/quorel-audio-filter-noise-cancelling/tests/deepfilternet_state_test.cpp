/*
 * Checks DFState, which turns hops of audio into spectra and back and computes normalised features
 * from the spectra, against values worked out by hand. A state carries memories from call to call:
 * the overlap used by analysis and synthesis, and the running means that init_norm_states sets up.
 * The order of calls inside a test is therefore part of what it checks, and each test builds
 * states of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "quorel_audio_filter_noise_cancelling/deepfilternet/df_state.hpp"

namespace deepfilternet_state_test {

using quorel_audio_filter_noise_cancelling::deepfilternet::DFState;
using quorel_audio_filter_noise_cancelling::deepfilternet::erb_widths;
using Spectrum = std::vector<std::complex<float>>;

// 48 kHz, an FFT of 960, hops of 480 and 32 bands of at least 2 bins. value() throws when create()
// refuses the layout, so the calling test fails at once.
DFState model_state() { return DFState::create(48000, 960, 480, 32, 2).value(); }

TEST(DfState, ModelLayoutHasTheKnownBandWidths) {
    // Thirteen bands sit at the minimum of 2 bins and take 26; the 19 wider ones below take 455.
    // Together that is 32 bands and 481 bins, which is 960 / 2 + 1.
    std::vector<unsigned> expected(13, 2);
    for (const unsigned width : {5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67}) {
        expected.push_back(width);
    }
    const DFState state = model_state();
    EXPECT_EQ(state.erb_widths(), expected);
    EXPECT_EQ(state.nb_freqs(), 481u);
    EXPECT_FLOAT_EQ(state.window_norm() * 960.0f, 1.0f);
}

TEST(DfState, LayoutsThatCannotBeBuiltAreRefused) {
    struct Case {
        unsigned fft_size, hop_size, nb_erb, min_nb_erb_freqs;
        const char* error;
    };
    // Each row breaks one rule: 600 × 2 = 1200 exceeds 960, and 32 bands of 16 bins need 512 of
    // the 481 bins. The last row has an even size of 0, so only the "above 0" half of its message
    // applies.
    for (const Case& c : {Case{960, 600, 32, 2, "assertion failed: hop_size * 2 <= fft_size"},
                          Case{960, 480, 1, 2, "DeepFilterNet config needs at least 2 ERB bands and 2 deep-filter bins"},
                          Case{960, 480, 0, 2, "DeepFilterNet config needs at least 2 ERB bands and 2 deep-filter bins"},
                          Case{960, 480, 32, 16, "DeepFilterNet ERB bands do not fit the spectrum"},
                          Case{961, 480, 32, 2, "DeepFilterNet FFT size must be even and above 0"},
                          Case{0, 0, 32, 2, "DeepFilterNet FFT size must be even and above 0"}}) {
        SCOPED_TRACE(c.error);
        const auto state = DFState::create(48000, c.fft_size, c.hop_size, c.nb_erb, c.min_nb_erb_freqs);
        // ASSERT rather than EXPECT: error() may only be read when there is no value.
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().message, c.error);
    }
    // Exactly filling the spectrum with minimum bands still builds.
    const auto tight = erb_widths(48000, 960, 32, 15);
    ASSERT_TRUE(tight);
    // 32 × 15 = 480 leaves one bin of the 481 to place, so the widths cannot all be 15 and the sum
    // shows whether that bin was lost.
    unsigned sum = 0;
    for (const unsigned width : *tight) {
        EXPECT_GE(width, 15u);
        sum += width;
    }
    EXPECT_EQ(sum, 481u);
}

TEST(DfState, WindowHalvesSquaredAddUpToOne) {
    // With a hop of half the FFT size, two frames overlap on each sample. A window applied once in
    // analysis and once in synthesis then weighs the sample by these two squares, which must add
    // up to 1 for the level to stay the same. A size of 2 leaves one sample per half.
    for (const unsigned fft_size : {960u, 20u, 2u}) {
        const auto state = DFState::create(48000, fft_size, fft_size / 2, 2, 0).value();
        const auto& window = state.window();
        for (unsigned i = 0; i < fft_size / 2; ++i) {
            EXPECT_NEAR(window[i] * window[i] + window[i + fft_size / 2] * window[i + fft_size / 2], 1.0f, 1e-6f);
        }
    }
}

TEST(DfState, AnalysisThenSynthesisGivesTheInputBackOneHopLate) {
    for (const unsigned hop : {480u, 240u}) {
        SCOPED_TRACE(hop);
        DFState state = DFState::create(48000, 960, hop, 32, 2).value();
        const std::size_t hops = 12;
        std::vector<float> input(hops * hop);
        // A period of 440 Hz is about 109.1 samples, which divides neither hop size, so
        // neighbouring hops differ and a swapped or shifted hop would show.
        for (std::size_t i = 0; i < input.size(); ++i) {
            input[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
        }
        std::vector<float> output(input.size());
        Spectrum spectrum(state.nb_freqs());
        for (std::size_t h = 0; h < hops; ++h) {
            // Both calls go through the same state, once per hop and in order, because each leaves
            // its overlap behind for the next hop.
            state.analysis(std::span(input).subspan(h * hop, hop), spectrum);
            state.synthesis(spectrum, std::span(output).subspan(h * hop, hop));
        }
        // The overlap of 960 − hop samples is the delay, with nothing before
        // it: the memories start at zero.
        const std::size_t delay = 960 - hop;
        for (std::size_t i = 0; i < delay; ++i) {
            ASSERT_NEAR(output[i], 0.0f, 1e-6f) << i;
        }
        for (std::size_t i = delay; i < output.size(); ++i) {
            ASSERT_NEAR(output[i], input[i - delay], 1e-5f) << i;
        }
    }
}

TEST(DfState, SilenceIsAHundredDecibelsDownBeforeNormalisation) {
    DFState state = model_state();
    ASSERT_TRUE(state.init_norm_states(96));
    const Spectrum silence(state.nb_freqs());
    std::vector<float> features(32);
    // With a factor of 0 the running mean is the level itself; with 1 it
    // stays at the start value, so the feature shows the level against it.
    state.erb_features(silence, 1.0f, features);
    // The factor 1 keeps the start values of −60 for the first band and −90 for the last, giving
    // −40 / 40 = −1 and −10 / 40 = −0.25.
    EXPECT_FLOAT_EQ(features[0], (-100.0f + 60.0f) / 40.0f);
    EXPECT_FLOAT_EQ(features[31], (-100.0f + 90.0f) / 40.0f);
    // The factor 0 drops the old mean, so the call before this one has no influence: the mean
    // becomes −100 and the feature (−100 + 100) / 40 = 0.
    state.erb_features(silence, 0.0f, features);
    for (std::size_t b = 0; b < 32; ++b) {
        EXPECT_FLOAT_EQ(state.erb_norm_state()[b], -100.0f);
        EXPECT_FLOAT_EQ(features[b], 0.0f);
    }
}

TEST(DfState, ErbFeaturesAverageEachBandsPower) {
    DFState state = model_state();
    // Without normalisation states the features are the band levels in dB.
    Spectrum spectrum(state.nb_freqs());
    spectrum[0] = {3.0f, 4.0f};  // power 25 in the first band of two bins
    // Two entries more than there are bands, prefilled with 7 so that an entry left unwritten
    // would be noticed.
    std::vector<float> features(34, 7.0f);
    state.erb_features(spectrum, 0.9f, features);
    // The mean over the two bins is 25 / 2 = 12.5, about 10.97 dB. The factor 0.9 passed above
    // plays no part without running means.
    EXPECT_NEAR(features[0], 10.0f * std::log10(12.5f), 1e-4f);
    EXPECT_NEAR(features[1], -100.0f, 1e-4f);
    // Values past the bands are levels of nothing.
    EXPECT_NEAR(features[33], -100.0f, 1e-4f);
}

TEST(DfState, NormStatesRampDownFromTheirStart) {
    DFState state = model_state();
    ASSERT_TRUE(state.init_norm_states(96));
    const auto& erb = state.erb_norm_state();
    ASSERT_EQ(erb.size(), 32u);
    EXPECT_FLOAT_EQ(erb[0], -60.0f);
    // 32 values from −60 to −90 make 31 steps of 30 / 31 ≈ 0.967742.
    EXPECT_NEAR(erb[1], -60.967741f, 1e-5f);
    EXPECT_FLOAT_EQ(erb[31], -90.0f);
    const auto& unit = state.unit_norm_state();
    ASSERT_EQ(unit.size(), 96u);
    EXPECT_FLOAT_EQ(unit[0], 0.001f);
    EXPECT_NEAR(unit[95], 0.0001f, 1e-9f);
    // A ramp over n values has n − 1 steps, so a single value has none to spread the range over.
    const auto refused = state.init_norm_states(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "DeepFilterNet config needs at least 2 ERB bands and 2 deep-filter bins");
}

TEST(DfState, ComplexFeaturesDivideByTheRootOfTheRunningMagnitude) {
    DFState state = model_state();
    ASSERT_TRUE(state.init_norm_states(2));
    // Bin 0 has the magnitude 5, bin 1 is zero, and bin 2 lies past the two states set up above.
    const Spectrum bins{{3.0f, 4.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
    Spectrum features(3);
    state.complex_features(bins, 0.5f, features);
    // 0.0005 + 2.5 = 2.5005, whose root is about 1.581, so 3 + 4i becomes about 1.897 + 2.530i.
    const float mean = 0.001f * 0.5f + 5.0f * 0.5f;
    EXPECT_FLOAT_EQ(state.unit_norm_state()[0], mean);
    EXPECT_NEAR(features[0].real(), 3.0f / std::sqrt(mean), 1e-5f);
    EXPECT_NEAR(features[0].imag(), 4.0f / std::sqrt(mean), 1e-5f);
    EXPECT_EQ(features[1], std::complex<float>(0.0f, 0.0f));
    // Past the states the bins pass unchanged.
    EXPECT_EQ(features[2], bins[2]);
    // The magnitude does not overflow for huge bins.
    state.complex_features(Spectrum{{3e30f, 4e30f}}, 0.0f, std::span(features).first(1));
    // The squares, 9e60 and 1.6e61, are far above the float limit of about 3.4e38, so a plain root
    // of their sum would be infinite. The factor 0 makes the state the bare magnitude.
    EXPECT_FLOAT_EQ(state.unit_norm_state()[0], 5e30f);
}

TEST(DfState, BandGainsScaleWholeBandsAndSkipEmptyOnes) {
    // A minimum of 0 lets the lowest bands of a short transform take no bins.
    DFState state = DFState::create(48000, 16, 8, 4, 0).value();
    const auto widths = state.erb_widths();
    ASSERT_EQ(widths.front(), 0u);
    Spectrum spectrum(state.nb_freqs(), {1.0f, -1.0f});
    // The first gain belongs to the band without bins. Its 10 must not appear in the spectrum, as
    // it would if gains were matched to bins without regard to empty bands.
    const std::vector<float> gains{10.0f, 2.0f, 3.0f, 4.0f};
    state.apply_band_gains(spectrum, gains);
    // Runs on across the bands and stands still for a width of 0; at the end it must equal the 9
    // bins of a 16-point transform.
    std::size_t bin = 0;
    for (std::size_t b = 0; b < widths.size(); ++b) {
        for (unsigned i = 0; i < widths[b]; ++i, ++bin) {
            EXPECT_EQ(spectrum[bin], std::complex<float>(gains[b], -gains[b])) << bin;
        }
    }
    EXPECT_EQ(bin, spectrum.size());
    // A band without bins reads as silence, not as 0 × ∞.
    std::vector<float> features(4);
    state.erb_features(spectrum, 0.0f, features);
    EXPECT_FLOAT_EQ(features[0], -100.0f);
    // Fewer gains than bands leave the rest alone.
    Spectrum ones(state.nb_freqs(), {1.0f, 0.0f});
    // The only gain falls on the empty first band, so no bin is scaled.
    state.apply_band_gains(ones, std::vector<float>{5.0f});
    EXPECT_EQ(ones.back(), std::complex<float>(1.0f, 0.0f));
}

TEST(DfState, CopiesRunOnTheirOwn) {
    DFState original = model_state();
    std::vector<float> hop(480, 0.25f);
    Spectrum spectrum(481);
    original.analysis(hop, spectrum);
    // Taken after one hop, so the copy has to bring the analysis memory with it: a new state would
    // start from zeros and give another spectrum for the same hop.
    DFState copy = original;
    Spectrum from_original(481);
    Spectrum from_copy(481);
    original.analysis(hop, from_original);
    copy.analysis(hop, from_copy);
    EXPECT_EQ(from_original, from_copy);
}

}  // namespace deepfilternet_state_test
