// One spoken frame of the RNNoise stage (pitch buffer update, features with
// the pitch analysis, the network of the classic sizes, the pitch filter)
// against the frame's two bare forward transforms of 960 samples, the part of
// it no implementation can leave out. Real time is 10 ms a frame.
//
// And a second of audio through the noise-cancelling node with the RNNoise
// stage at full strength against the same node passing it through; its
// `realtime` counter is the real-time factor on one core (seconds of audio
// per second of work). The same second goes through the DeepFilterNet stage
// with a test archive shaped like the published model (nb_erb 32, nb_df 96,
// conv_ch 64) whose lsnr of 10 dB runs both decoders on every hop.

#include <algorithm>
#include <array>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "dfn_models.hpp"
#include "quorel_audio_filter_noise_cancelling/filter.hpp"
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

// The second of audio, endlessly, in blocks of 4096 like a segment's source.
class LoopSource final : public quorel_audio_filter::AudioGraphSource {
public:
    LoopSource() {
        for (const Frame& frame : speech_like()) {
            for (const float value : frame) {
                samples_.push_back(value / 32767.0f);
            }
        }
    }
    std::expected<void, quorel_audio_filter::Error> seek(std::int64_t position) override {
        position_ = position;
        return {};
    }
    std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> read(std::uint32_t /*channels*/,
                                                                                     std::span<float> buffer) override {
        const std::size_t frames = std::min<std::size_t>(4096, buffer.size());
        for (std::size_t i = 0; i < frames; ++i) {
            buffer[i] = samples_[static_cast<std::size_t>(position_ + static_cast<std::int64_t>(i)) % samples_.size()];
        }
        const quorel_audio_filter::Data data{position_, frames};
        position_ += static_cast<std::int64_t>(frames);
        return data;
    }

private:
    std::vector<float> samples_;
    std::int64_t position_ = 0;
};

namespace nc = quorel_audio_filter_noise_cancelling;

quorel_nc::DfnModelOptions published_options() {
    quorel_nc::DfnModelOptions options;
    options.config = {{"conv_ch", "64"}};
    options.lsnr = 10.0f;
    return options;
}

// The stage runs only where its model is installed: the archive is written
// where the models look for it, though the filled slot spares reading it.
// The caller removes it.
std::filesystem::path installed_archive() {
    const auto path = std::filesystem::temp_directory_path() / ("quorel-nc-bench-" + std::to_string(::getpid()) + ".tar.gz");
    const auto archive = quorel_nc::dfn_archive_bytes(*quorel_nc::make_dfn_models(published_options()));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive->data()), static_cast<std::streamsize>(archive->size()));
    return path;
}

std::shared_ptr<const nc::DfEnhancer> published_shape() {
    const auto models = quorel_nc::make_dfn_models(published_options());
    const auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    auto enhancer = nc::DfEnhancer::create(
        nc::deepfilternet::DfParams{*nc::deepfilternet::IniDocument::parse(models->config_ini), bytes(models->enc),
                                    bytes(models->erb_dec), bytes(models->df_dec)},
        nc::deepfilternet::filter_settings());
    return enhancer ? std::make_shared<const nc::DfEnhancer>(std::move(*enhancer)) : nullptr;
}

void run_node(benchmark::State& state, float strength, bool deepfilternet = false) {
    const auto archive = deepfilternet ? std::optional(installed_archive()) : std::nullopt;
    const auto models = nc::NoiseCancellingModels::create(archive, std::nullopt);
    if (archive) {
        // Installed is what the models found when they were made.
        std::filesystem::remove(*archive);
    }
    // Filled as the first filter of a renderer leaves them: no file to read.
    models->nnnoiseless_model()->model =
        std::make_shared<const nnnoiseless::rnn::RnnModel>(nnnoiseless::rnn::random_model(1));
    if (deepfilternet) {
        models->deepfilternet_model()->model = published_shape();
    }
    const auto node = *nc::NoiseCancellingAudioFilter::create(*models, std::make_shared<LoopSource>());
    node->set_strength(strength);
    node->set_use_nnnoiseless(!deepfilternet);
    std::vector<float> buffer(8192);
    constexpr std::int64_t kSecond = 48000;
    for (auto _ : state) {
        std::int64_t frames = 0;
        while (frames < kSecond) {
            const auto read = node->read(1, buffer);
            if (!read || !std::holds_alternative<quorel_audio_filter::Data>(*read)) {
                state.SkipWithError("the node did not read");
                return;
            }
            frames += static_cast<std::int64_t>(std::get<quorel_audio_filter::Data>(*read).frames);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DenoisedSecond(benchmark::State& state) { run_node(state, 1.0f); }
void BM_PassedSecond(benchmark::State& state) { run_node(state, 0.0f); }
void BM_DeepFilterNetSecond(benchmark::State& state) { run_node(state, 1.0f, true); }

BENCHMARK(BM_SpokenFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenoisedSecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassedSecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepFilterNetSecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoTransforms)->Unit(benchmark::kMicrosecond);

QUOREL_BENCHMARK_RATIO("BM_SpokenFrame", "BM_TwoTransforms");
QUOREL_BENCHMARK_RATIO("BM_DenoisedSecond", "BM_PassedSecond");
QUOREL_BENCHMARK_RATIO("BM_DeepFilterNetSecond", "BM_PassedSecond");

}  // namespace
