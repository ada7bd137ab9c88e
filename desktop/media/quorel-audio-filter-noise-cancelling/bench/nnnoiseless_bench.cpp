// One spoken frame of the RNNoise stage (pitch buffer update, features with
// the pitch analysis, the network of the classic sizes, the pitch filter)
// against the frame's two bare forward transforms of 960 samples, the part of
// it no implementation can leave out. Real time is 10 ms a frame.

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/features.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/rnn.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/transform.hpp"
#include "quorel_bench/ratio.hpp"

namespace {

namespace nnnoiseless = quorel_audio_filter_noise_cancelling::nnnoiseless;
using Frame = std::array<float, nnnoiseless::FRAME_SIZE>;

// A second of a gliding buzz with some noise, in the × 32767 scale.
std::vector<Frame> speech_like() {
    std::vector<Frame> frames(100);
    std::uint32_t noise = 1;
    double phase = 0.0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (std::size_t i = 0; i < nnnoiseless::FRAME_SIZE; ++i) {
            const double pitch = 150.0 + 50.0 * std::sin(static_cast<double>(f) / 15.0);
            phase += 2.0 * std::numbers::pi * pitch / 48000.0;
            double value = 0.0;
            for (int harmonic = 1; harmonic <= 12; ++harmonic) {
                value += std::sin(harmonic * phase) / harmonic;
            }
            noise = noise * 1664525u + 1013904223u;
            value += (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.2;
            frames[f][i] = static_cast<float>(5000.0 * value);
        }
    }
    return frames;
}

void BM_SpokenFrame(benchmark::State& state) {
    const std::vector<Frame> frames = speech_like();
    auto features = std::make_unique<nnnoiseless::features::FeatureState>();
    nnnoiseless::rnn::RnnState network(nnnoiseless::rnn::random_model(1));
    std::array<float, nnnoiseless::NB_BANDS> gains{};
    float vad = 0.0f;
    std::size_t index = 0;
    for (auto _ : state) {
        nnnoiseless::features::push_frame(*features, frames[index]);
        index = (index + 1) % frames.size();
        if (nnnoiseless::features::compute_frame_features(*features)) {
            state.SkipWithError("a frame of the buzz was silent");
            return;
        }
        nnnoiseless::rnn::compute_rnn(network, gains, vad, features->feature_vector);
        nnnoiseless::features::pitch_filter(*features, gains);
        benchmark::DoNotOptimize(features->spectrum.data());
    }
}

void BM_TwoTransforms(benchmark::State& state) {
    const std::vector<Frame> frames = speech_like();
    nnnoiseless::RealFft fft;
    std::array<float, nnnoiseless::WINDOW_SIZE> window{};
    nnnoiseless::Spectrum spectrum{};
    std::size_t index = 0;
    for (auto _ : state) {
        std::copy(frames[index].begin(), frames[index].end(), window.begin());
        index = (index + 1) % frames.size();
        fft.forward(window, spectrum);
        benchmark::DoNotOptimize(spectrum.data());
        fft.forward(window, spectrum);
        benchmark::DoNotOptimize(spectrum.data());
    }
}

BENCHMARK(BM_SpokenFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoTransforms)->Unit(benchmark::kMicrosecond);

QUOREL_BENCHMARK_RATIO("BM_SpokenFrame", "BM_TwoTransforms");

}  // namespace
