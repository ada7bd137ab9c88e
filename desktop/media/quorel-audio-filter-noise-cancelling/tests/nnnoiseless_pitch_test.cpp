#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/pitch.hpp"

namespace {

namespace nnnoiseless = quorel_audio_filter_noise_cancelling::nnnoiseless;
using nnnoiseless::PITCH_BUF_SIZE;
using nnnoiseless::pitch::PitchState;

using PitchBuffer = std::array<float, PITCH_BUF_SIZE>;

// A buzz: pulses every `period` samples at 48 kHz, softened a little.
PitchBuffer pulses(double period) {
    PitchBuffer buffer{};
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const double phase = std::fmod(static_cast<double>(i), period) / period;
        buffer[i] = static_cast<float>(8000.0 * std::exp(-40.0 * phase) - 200.0);
    }
    return buffer;
}

TEST(PitchTest, SilenceGivesTheLongestEvenPeriodAndNoGain) {
    auto state = std::make_unique<PitchState>();
    state->last_gain = 0.5f;
    const PitchBuffer zeros{};
    EXPECT_EQ(nnnoiseless::pitch::find_pitch_period(*state, zeros), 766u);
    EXPECT_EQ(state->last_period, 766u);
    EXPECT_EQ(state->last_gain, 0.0f);
    EXPECT_TRUE(std::all_of(state->downsampled.begin(), state->downsampled.end(), [](float v) { return v == 0; }));
    EXPECT_EQ(nnnoiseless::pitch::pitch_search(*state), 0u);
}

TEST(PitchTest, APeriodicSignalGivesItsPeriodWithAHighGain) {
    for (const double period : {96.0, 150.0, 240.0, 333.0, 480.0}) {
        SCOPED_TRACE(period);
        auto state = std::make_unique<PitchState>();
        const PitchBuffer buffer = pulses(period);
        const std::size_t found = nnnoiseless::pitch::find_pitch_period(*state, buffer);
        EXPECT_NEAR(static_cast<double>(found), period, 2.0);
        EXPECT_GT(state->last_gain, 0.8f);
        EXPECT_LE(state->last_gain, 1.0f);
        // The fine search only worked near the two coarse winners.
        const auto worked = std::count_if(state->xcorr.begin(), state->xcorr.end(), [](float v) { return v != 0; });
        EXPECT_LE(worked, 10);
    }
}

TEST(PitchTest, TheCrossCorrelationTakesFourLagsAtATimeAndTheRestOneByOne) {
    std::vector<float> x(37);
    std::vector<float> y(37 + 6);
    for (std::size_t i = 0; i < y.size(); ++i) {
        y[i] = std::sin(0.3f * static_cast<float>(i)) + 0.01f * static_cast<float>(i);
        if (i < x.size()) {
            x[i] = std::cos(0.2f * static_cast<float>(i));
        }
    }
    std::array<float, 7> out{};
    nnnoiseless::pitch::pitch_cross_correlation(x, y, out);
    for (std::size_t lag = 0; lag < out.size(); ++lag) {
        float expected = 0.0f;
        for (std::size_t k = 0; k < x.size(); ++k) {
            expected += x[k] * y[lag + k];
        }
        EXPECT_EQ(out[lag], expected) << "lag " << lag;
    }
}

TEST(PitchTest, FindBestPitchKeepsTheEarlierLagOnTiesAndNormalisesByEnergy) {
    const std::vector<float> quiet(12, 0.0f);
    EXPECT_EQ(nnnoiseless::pitch::find_best_pitch(std::vector<float>{0, 5, 0, 5, 0, 5, 0, 0}, quiet, 4),
              (std::pair<std::size_t, std::size_t>{1, 3}));
    // Nothing positive: the first two lags.
    EXPECT_EQ(nnnoiseless::pitch::find_best_pitch(std::vector<float>{-1, 0, -3, 0}, quiet, 4),
              (std::pair<std::size_t, std::size_t>{0, 1}));
    // Lag 0's window holds a loud value, so the smaller correlation at lag 2
    // is the better one once normalised.
    std::vector<float> loud(12, 0.0f);
    loud[1] = 10.0f;
    EXPECT_EQ(nnnoiseless::pitch::find_best_pitch(std::vector<float>{6, 0, 4, 0}, loud, 2).first, 2u);
}

TEST(PitchTest, ThePeriodNeverFallsBelowTheMinimum) {
    // A tone just above 800 Hz: its period of 29.x samples at 24 kHz is the
    // last candidate the doubling check takes, and the interpolation moves it
    // down by one.
    auto state = std::make_unique<PitchState>();
    for (std::size_t i = 0; i < state->downsampled.size(); ++i) {
        state->downsampled[i] = std::sin(2.0f * 3.14159265f * static_cast<float>(i) / 29.4f);
    }
    const std::size_t period = nnnoiseless::pitch::remove_doubling(*state, 2 * 147);
    EXPECT_EQ(period, 60u);
}

}  // namespace
