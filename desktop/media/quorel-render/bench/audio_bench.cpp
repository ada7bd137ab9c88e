// Mixing 60 s of four audio layers in 1024-sample blocks, as the audio
// renderer asks for them, against decoding the same four files alone (what
// the mixing cannot do without). Real time is 21.3 ms a block.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorel_bench/ratio.hpp"
#include "quorel_decode/decoder.hpp"
#include "quorel_render/audio/pipeline.hpp"
#include "quorel_render/timeline.hpp"

namespace {

namespace tl = quorel_render::timeline;

// Times the mixing of four audio layers and, as its baseline, the plain decoding of the files
// behind them. Both benchmarks read the same recordings, which ffmpeg makes on first use and which
// stay until the process exits. Both divide their time by the same block count, so their counters
// compare directly.
constexpr std::int32_t kRate = 48000;
constexpr int kSeconds = 60;
constexpr std::int64_t kBlock = 1024;
// Whole blocks only: 60 * 48000 / 1024 is 2812.5, cut to 2812, so the last 512 samples are not
// mixed.
constexpr std::int64_t kBlocks = kSeconds * kRate / kBlock;

// Four 60 s microphone-like recordings (48 kHz mono 32-bit float), made once
// and removed at exit.
class Recordings {
public:
    Recordings() {
        std::filesystem::create_directories(folder_);
        for (int i = 0; i < 4; ++i) {
            const auto path = folder_ / ("layer" + std::to_string(i) + ".wav");
            // The tones are 220, 440, 660 and 880 Hz, one a layer. The rate in the command is a
            // literal, so a change of kRate must be made here too.
            const std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(220 * (i + 1)) +
                                        ":sample_rate=48000:duration=" + std::to_string(kSeconds) +
                                        " -c:a pcm_f32le " + path.string();
            if (std::system(command.c_str()) != 0) {
                throw std::runtime_error("failed: " + command);
            }
            paths_.push_back(path.string());
        }
    }
    // The destructor deletes the folder, so a copy would take the files away from the other
    // object.
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;
    ~Recordings() { std::filesystem::remove_all(folder_); }

    const std::vector<std::string>& paths() const { return paths_; }

private:
    // Initialised before the constructor body, which creates the folder; the process id keeps runs
    // at the same time apart.
    std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() / ("quorel-audio-bench-" + std::to_string(::getpid()));
    std::vector<std::string> paths_;
};

const std::vector<std::string>& recordings() {
    // Built by the first call and reused by later ones, so ffmpeg runs for one set of files.
    static const Recordings made;
    return made.paths();
}

tl::Timeline four_layers() {
    tl::Timeline timeline;
    for (int i = 0; i < 4; ++i) {
        tl::AudioLayer layer{.name = "Microphone:" + std::to_string(i), .segments = {}};
        layer.segments.push_back(std::make_shared<const tl::AudioSegment>(
            tl::AudioSegment{.path = recordings()[static_cast<std::size_t>(i)],
                             .segment_end_time = kSeconds,
                             .volume = i % 2 == 0 ? 0.0F : -3.0F}));
        timeline.audio_layers.push_back(std::make_shared<const tl::AudioLayer>(std::move(layer)));
    }
    return timeline;
}

benchmark::Counter per_block() {
    // The rate is blocks times iterations over the elapsed time; kInvert turns it into seconds per
    // block.
    return benchmark::Counter(static_cast<double>(kBlocks),
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MixFourLayers(benchmark::State& state) {
    // Built ahead of the loop, which keeps making the recordings out of the mixing time.
    const tl::Timeline timeline = four_layers();
    for (auto _ : state) {
        // A new pipeline each iteration starts again at block 0, and its creation is timed, as the
        // decoders' is in the baseline.
        auto pipeline = quorel_render::audio::pipeline::AudioPipeline::create(
                            kRate, quorel_sample::AudioSampleChannelLayout::mono(), true, std::nullopt, std::nullopt)
                            .value();
        for (std::int64_t block = 0; block < kBlocks; ++block) {
            // Each range starts where the previous one ended: block 1 is 1024/48000 to 2048/48000
            // s.
            auto mixed = pipeline.frame_in_range(quorel_time::Time{block * kBlock, kRate},
                                                 quorel_time::Time{(block + 1) * kBlock, kRate}, timeline);
            if (!mixed) {
                state.SkipWithError(mixed.error().c_str());
                return;
            }
            benchmark::DoNotOptimize(mixed->values().data());
        }
    }
    state.counters["seconds_per_block"] = per_block();
}

void BM_DecodeFourFiles(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& path : recordings()) {
            quorel_decode::DecoderOptions options;
            options.path = path;
            options.audio.sample_rate = kRate;
            auto decoder = quorel_decode::create_decoder(std::move(options)).value();
            // An empty sample ends the file.
            while (auto sample = decoder->next().value()) {
                benchmark::DoNotOptimize(sample);
            }
        }
    }
    state.counters["seconds_per_block"] = per_block();
}

BENCHMARK(BM_MixFourLayers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFourFiles)->Unit(benchmark::kMillisecond);

// These strings must match the registered names, which are the function names while no arguments
// are added.
QUOREL_BENCHMARK_RATIO("BM_MixFourLayers", "BM_DecodeFourFiles");

}  // namespace
