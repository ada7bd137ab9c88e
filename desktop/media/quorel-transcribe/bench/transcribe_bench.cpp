// Real-time factors ("rtf": seconds of work per second of audio) of the tiny
// test model and of the whole transcription of the same audio: a sentence
// spoken by espeak-ng between two seconds of silence. The model alone runs
// on the whole audio; the pipeline detects the speech, cuts the silence out,
// runs the model on the rest and maps the words back. Both run with the
// transcriber's thread count.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorel_bench/ratio.hpp"
#include "quorel_transcribe/whisper.hpp"
#include "quorel_whisper/whisper.hpp"
#include "quorel_whisper_testing/tiny_model.hpp"

namespace {

constexpr std::size_t kRate = 16000;

const std::filesystem::path& model_path() {
    static const std::filesystem::path path = [] {
        auto file = std::filesystem::temp_directory_path() / ("quorel-transcribe-bench-" + std::to_string(::getpid()) + ".bin");
        static_cast<void>(quorel_whisper_testing::write_tiny_model(file, 7));
        std::atexit([] { std::filesystem::remove(model_path()); });
        return file;
    }();
    return path;
}

const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(2 * kRate, 0.0f);
        FILE* pipe = ::popen("espeak-ng --stdout 'The quick brown fox jumps over the lazy dog.' | "
                             "ffmpeg -v error -i - -ac 1 -ar 16000 -f f32le -",
                             "r");
        if (pipe != nullptr) {
            float value = 0.0f;
            while (std::fread(&value, sizeof value, 1, pipe) == 1) {
                out.push_back(value);
            }
            ::pclose(pipe);
        }
        out.insert(out.end(), 2 * kRate, 0.0f);
        return out;
    }();
    return samples;
}

void report(benchmark::State& state) {
    const double seconds = static_cast<double>(audio().size()) / kRate;
    state.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_TinyModel(benchmark::State& state) {
    auto context = quorel_whisper::WhisperContext::load(model_path().string(), {});
    if (!context) {
        state.SkipWithError(context.error().message().c_str());
        return;
    }
    auto whisper = context->new_state();
    for (auto _ : state) {
        quorel_whisper::FullParams params(quorel_whisper::Greedy{1});
        params.set_token_timestamps(true);
        params.set_n_threads(quorel_transcribe::detail::thread_count());
        if (auto ran = whisper->full(std::move(params), audio()); !ran) {
            state.SkipWithError(ran.error().message().c_str());
            return;
        }
    }
    report(state);
}

void BM_Pipeline(benchmark::State& state) {
    auto transcriber = quorel_transcribe::WhisperTranscriber::create(
        model_path().string(), std::string(QUOREL_BIN_DIR) + "/resources/silero_vad.onnx");
    if (!transcriber) {
        state.SkipWithError(transcriber.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        auto segments = transcriber->transcribe(audio(), [](float) {}, [] { return false; });
        if (!segments) {
            state.SkipWithError(segments.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(segments->data());
    }
    report(state);
}

BENCHMARK(BM_TinyModel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->UseRealTime();
QUOREL_BENCHMARK_RATIO("BM_Pipeline/real_time", "BM_TinyModel/real_time");

}  // namespace
