// The output callback's longest wait on the buffer's lock: a thread reads a
// 10 ms period (882 stereo values at 44.1 kHz) again and again while a
// writer task pushes 48 kHz stereo blocks of 10 ms as fast as it can, each
// push resampling under the lock. The baseline is the same reads of a buffer
// filled beforehand, with no writer. Both pipelines are built before the
// reads (BM_Build times that once-only wait). A benchmark's time is the
// longest read of its run (manual time), so the ratio is how much the writer
// stretches the worst period; the counters give the percentiles too.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "audio_block.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_audio_buffer/buffer.hpp"
#include "quorel_bench/ratio.hpp"

namespace {

using quorel_audio_buffer::AudioBuffer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlocks = 300;
constexpr std::uint64_t kFrames = 480;
constexpr std::size_t kPeriodValues = 882;

std::shared_ptr<const quorel_sample::AudioSample> sine_block(std::size_t index) {
    std::vector<float> values(kFrames * 2);
    for (std::uint64_t f = 0; f < kFrames; ++f) {
        const double t = static_cast<double>(index * kFrames + f) / 48000;
        values[f * 2] = values[f * 2 + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    return std::make_shared<quorel_media_tool::BlockAudioSample>(quorel_sample::AudioSampleChannelLayout::stereo(),
                                                                 48000, kFrames, quorel_time::Time{0, 1},
                                                                 std::move(values));
}

std::vector<std::shared_ptr<const quorel_sample::AudioSample>> sine_blocks() {
    std::vector<std::shared_ptr<const quorel_sample::AudioSample>> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(sine_block(i));
    }
    return blocks;
}

boost::asio::awaitable<void> push_all(AudioBuffer buffer, std::vector<std::shared_ptr<const quorel_sample::AudioSample>> blocks) {
    for (auto& block : blocks) {
        static_cast<void>(co_await buffer.write(std::move(block)));
    }
}

struct Waits {
    double longest = 0;
    double p99 = 0;
    double p999 = 0;
};

// Reads periods until `done` and the buffer runs dry; the duration of each
// read, in seconds.
Waits read_periods(const AudioBuffer& buffer, const std::atomic<bool>& done) {
    std::vector<float> period(kPeriodValues);
    std::vector<double> waits;
    waits.reserve(4096);
    while (true) {
        const bool finished = done.load();
        const auto start = Clock::now();
        const auto count = buffer.read_blocking(period);
        waits.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (finished && count.value_or(0) == 0) {
            break;
        }
    }
    std::sort(waits.begin(), waits.end());
    return {waits.back(), waits[waits.size() * 99 / 100], waits[waits.size() * 999 / 1000]};
}

// The run's longest read is the iteration's time; the counters keep the
// worst of each figure over the iterations.
void report(benchmark::State& state, const Waits& waits, Waits& worst) {
    state.SetIterationTime(waits.longest);
    worst.longest = std::max(worst.longest, waits.longest);
    worst.p99 = std::max(worst.p99, waits.p99);
    worst.p999 = std::max(worst.p999, waits.p999);
}

void set_counters(benchmark::State& state, const Waits& worst) {
    state.counters["longest_us"] = worst.longest * 1e6;
    state.counters["p99_us"] = worst.p99 * 1e6;
    state.counters["p999_us"] = worst.p999 * 1e6;
}

void BM_ReadWhileWriting(benchmark::State& state) {
    Waits worst;
    for (auto _ : state) {
        AudioBuffer buffer(44100, 2);
        // The first write builds the pipeline, once per buffer: timed apart
        // (BM_Build), so that this shows the steady state.
        auto runtime = quorel_async::Runtime::multi_thread("bench-writer", 1);
        runtime.block_on(buffer.write(sine_block(0)));
        std::atomic<bool> done = false;
        Waits waits;
        std::thread reader([&] { waits = read_periods(buffer, done); });
        runtime.block_on(push_all(buffer, sine_blocks()));
        done = true;
        reader.join();
        report(state, waits, worst);
    }
    set_counters(state, worst);
}

void BM_ReadAlone(benchmark::State& state) {
    Waits worst;
    for (auto _ : state) {
        AudioBuffer buffer(44100, 2);
        auto runtime = quorel_async::Runtime::multi_thread("bench-writer", 1);
        runtime.block_on(push_all(buffer, sine_blocks()));
        const std::atomic<bool> done = true;
        report(state, read_periods(buffer, done), worst);
    }
    set_counters(state, worst);
}

// The first write's extra wait: building the pipeline (48 kHz stereo to
// 44.1 kHz stereo), under the lock.
void BM_Build(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorel_audio_buffer::ResamplePipeline::create({48000, 2, 44100, 2}));
    }
}

// One push, for scale: the most a read waits for is about one of these.
void BM_Push(benchmark::State& state) {
    AudioBuffer buffer(44100, 2);
    auto runtime = quorel_async::Runtime::current_thread("bench-push");
    std::size_t index = 0;
    const auto block = sine_block(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(runtime.block_on(buffer.write(block)));
        ++index;
        // Keeps the queue short, as the reader would.
        if (index % 64 == 0) {
            std::vector<float> drain(64 * kFrames * 2);
            static_cast<void>(buffer.read_blocking(drain));
        }
    }
}

BENCHMARK(BM_ReadWhileWriting)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAlone)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Build)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Push)->Unit(benchmark::kMicrosecond);
QUOREL_BENCHMARK_RATIO("BM_ReadWhileWriting/iterations:5/manual_time", "BM_ReadAlone/iterations:5/manual_time");

}  // namespace
