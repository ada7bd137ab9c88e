// One detection over a second of audio with the shipped Silero model,
// against the same 34 runs of the model made directly through ONNX Runtime
// (inputs made once, states fed back), the part no detector can leave out.
// "audio_s_per_s" is how many seconds of audio one core analyses a second.

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorel_vad/onnx_runtime.hpp"
#include "quorel_bench/ratio.hpp"
#include "quorel_vad/silero.hpp"

namespace {

namespace ort = quorel_vad::onnx_runtime;

// Shared by both benchmarks, so they load the same model file from the directory the build passes
// in as QUOREL_BIN_DIR.
const std::string kModel = std::string(QUOREL_BIN_DIR) + "/resources/silero_vad.onnx";
constexpr std::size_t kSamples = quorel_vad::kSampleRate;
// Rounds up so that a partial last chunk counts: (16000 + 479) / 480 = 34, where 33 chunks cover
// 15840 samples and the last one holds the remaining 160.
constexpr std::size_t kChunks = (kSamples + quorel_vad::kChunkSamples - 1) / quorel_vad::kChunkSamples;

// A second of a gliding buzz, loud in its middle half.
std::vector<float> speech_like() {
    std::vector<float> samples(kSamples);
    double phase = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The phase is summed step by step because the pitch moves, between 100 and 180 Hz;
        // working it out from `i` and the current pitch alone would make the waveform jump.
        phase += 2.0 * std::numbers::pi * (140.0 + 40.0 * std::sin(static_cast<double>(i) / 3000.0)) / 16000.0;
        // Both bounds are strict: samples 4001 to 11999 are loud, 4000 and 12000 are still quiet.
        const double loud = (i > kSamples / 4 && i < 3 * kSamples / 4) ? 0.5 : 0.01;
        double value = 0.0;
        for (int harmonic = 1; harmonic <= 10; ++harmonic) {
            // Weights of 1/n approximate a sawtooth, whose partial sums stay below about 1.86, so
            // the loud part at 0.5 keeps within -1 and 1.
            value += std::sin(harmonic * phase) / harmonic;
        }
        samples[i] = static_cast<float>(loud * value);
    }
    return samples;
}

void BM_DetectSecond(benchmark::State& state) {
    const std::vector<float> samples = speech_like();
    // Loading happens before the timed loop. The one detector serves all iterations, so each
    // starts from the recurrent state the last one left; the number of runs per iteration stays
    // 34.
    auto detector = quorel_vad::Silero::create(kModel);
    if (!detector) {
        state.SkipWithError(detector.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        auto found = detector->speech_segments(samples);
        if (!found) {
            // SkipWithError does not leave a range-based loop by itself, hence the return.
            state.SkipWithError(found.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(found->segments.data());
    }
    // The library multiplies the 1.0 by the iteration count and divides by the time: 100
    // iterations in 0.5 s give 200 seconds of audio a second.
    state.counters["audio_s_per_s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BareRuns(benchmark::State& state) {
    const auto runtime = ort::runtime();
    if (!runtime) {
        state.SkipWithError(runtime.error().c_str());
        return;
    }
    const OrtApi& api = *runtime->api;
    OrtSessionOptions* raw_options = nullptr;
    // Going through `check` releases a failed call's status even where its text is dropped.
    static_cast<void>(ort::check(api.CreateSessionOptions(&raw_options)));
    const ort::SessionOptions options(raw_options);
    // Thread counts and optimisation level match those in Silero::create; with other settings the
    // ratio would also measure the difference in setup.
    static_cast<void>(ort::check(api.SetIntraOpNumThreads(options.get(), 1)));
    static_cast<void>(ort::check(api.SetInterOpNumThreads(options.get(), 1)));
    static_cast<void>(ort::check(api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)));
    OrtSession* raw_session = nullptr;
    if (!ort::check(api.CreateSession(runtime->env, kModel.c_str(), options.get(), &raw_session))) {
        state.SkipWithError("no session");
        return;
    }
    const ort::Session session(raw_session);
    OrtMemoryInfo* raw_memory = nullptr;
    static_cast<void>(ort::check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory)));
    const ort::MemoryInfo memory(raw_memory);

    const std::vector<float> samples = speech_like();
    // 34 * 480 = 16320 values, so the last 320 stay zero, just as speech_segments fills up its
    // last chunk. The chunk tensors point into this buffer, so it must not be resized while they
    // exist.
    std::vector<float> padded(kChunks * quorel_vad::kChunkSamples, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin());
    std::array<float, 128> h{};
    std::array<float, 128> c{};
    std::int64_t sample_rate = quorel_vad::kSampleRate;
    constexpr std::array<std::int64_t, 2> kChunkShape{1, quorel_vad::kChunkSamples};
    constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 64};
    // The tensor wraps `data` without copying it. Each buffer passed in must outlive its value,
    // which holds here because the buffers are declared first and so destroyed last.
    const auto make = [&](void* data, std::size_t bytes, const std::int64_t* shape, std::size_t rank,
                          ONNXTensorElementDataType type) {
        OrtValue* value = nullptr;
        static_cast<void>(ort::check(api.CreateTensorWithDataAsOrtValue(memory.get(), data, bytes, shape, rank, type,
                                                                         &value)));
        return ort::Value(value);
    };
    std::vector<ort::Value> chunks;
    for (std::size_t k = 0; k < kChunks; ++k) {
        chunks.push_back(make(padded.data() + k * quorel_vad::kChunkSamples, quorel_vad::kChunkSamples * sizeof(float),
                              kChunkShape.data(), 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
    }
    // Rank 0 with no shape makes a scalar. Silero asks the model for this rank instead; here it is
    // fixed to suit the shipped model.
    const ort::Value rate = make(&sample_rate, sizeof(sample_rate), nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    const ort::Value h_value = make(h.data(), sizeof(h), kStateShape.data(), 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    const ort::Value c_value = make(c.data(), sizeof(c), kStateShape.data(), 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    constexpr std::array<const char*, 4> kInputs{"input", "sr", "h", "c"};
    constexpr std::array<const char*, 3> kOutputs{"output", "hn", "cn"};
    float probability = 0.0f;
    for (auto _ : state) {
        // Zeroing the arrays is enough to reset the model, since `h_value` and `c_value` read
        // straight from them.
        h.fill(0.0f);
        c.fill(0.0f);
        for (const ort::Value& chunk : chunks) {
            // Must follow the order of `kInputs`: names and values are paired by position.
            const std::array<const OrtValue*, 4> inputs{chunk.get(), rate.get(), h_value.get(), c_value.get()};
            // Null entries tell Run to allocate the outputs, which the caller then has to release.
            std::array<OrtValue*, 3> outputs{};
            if (!ort::check(api.Run(session.get(), nullptr, kInputs.data(), inputs.data(), inputs.size(),
                                    kOutputs.data(), kOutputs.size(), outputs.data()))) {
                state.SkipWithError("run failed");
                return;
            }
            // Owns the outputs until the end of this pass, so the data pointers read below stay
            // valid until then.
            const std::array<ort::Value, 3> owned{ort::Value(outputs[0]), ort::Value(outputs[1]), ort::Value(outputs[2])};
            void* data = nullptr;
            static_cast<void>(ort::check(api.GetTensorMutableData(outputs[1], &data)));
            // Output 1 is "hn". Copying it into `h` is what feeds the state to the next chunk,
            // because `h_value` wraps that array.
            std::copy_n(static_cast<const float*>(data), h.size(), h.begin());
            static_cast<void>(ort::check(api.GetTensorMutableData(outputs[2], &data)));
            std::copy_n(static_cast<const float*>(data), c.size(), c.begin());
            static_cast<void>(ort::check(api.GetTensorMutableData(outputs[0], &data)));
            probability = *static_cast<const float*>(data);
        }
        benchmark::DoNotOptimize(probability);
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DetectSecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRuns)->Unit(benchmark::kMillisecond);

QUOREL_BENCHMARK_RATIO("BM_DetectSecond", "BM_BareRuns");

}  // namespace
