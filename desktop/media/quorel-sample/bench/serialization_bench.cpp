// A 1920 x 1080 NV12 frame through the packets: serialize and deserialize,
// shared (descriptors only) and owned (the bytes in the packet), and the
// producer's one copy into a shared buffer. Each result's "x_memcpy" is its
// time over one plain copy of the frame's bytes, measured in the same run.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "plane_sample.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model_service_messages.hpp"

namespace {

namespace serialization = quorel_sample::video::serialization;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 3 / 2;

// The mean time of a thousand plain copies of the frame's bytes, in seconds.
double memcpy_seconds() {
    static const double seconds = [] {
        constexpr int kCopies = 1000;
        std::vector<std::byte> source(kFrameBytes, std::byte{1});
        std::vector<std::byte> target(kFrameBytes);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCopies; ++i) {
            std::memcpy(target.data(), source.data(), kFrameBytes);
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCopies;
    }();
    return seconds;
}

// The time of one iteration over the plain copy's (an inverted rate, which
// the console shows with an "s").
void report(benchmark::State& state) {
    state.counters["x_memcpy"] = benchmark::Counter(static_cast<double>(state.iterations()) * memcpy_seconds(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::shared_ptr<const quorel_sample::VideoSample> private_frame() {
    return std::make_shared<const quorel_window::tool::PlaneSample>(quorel_window::tool::filled_sample(
        quorel_sample::VideoSampleFormat::NV12, kWidth, kHeight, {16, 128, 128}));
}

quorel_shared_pool::ProducerPool producer_pool() {
    return quorel_shared_pool::ProducerPool(
        quorel_shared_pool::SharedPoolConfig{.drop_delay_ms = 0, .name = "samplebench" + std::to_string(::getpid())});
}

void BM_PlainCopy(benchmark::State& state) {
    std::vector<std::byte> source(kFrameBytes, std::byte{1});
    std::vector<std::byte> target(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    report(state);
}

void BM_CopyIntoSharedBuffer(benchmark::State& state) {
    const auto pool = producer_pool();
    const auto frame = private_frame();
    for (auto _ : state) {
        auto shared = serialization::copy_into_shared_buffer(frame, pool);
        benchmark::DoNotOptimize(shared);
    }
    report(state);
}

void BM_SerializeShared(benchmark::State& state) {
    const auto shared = serialization::copy_into_shared_buffer(private_frame(), producer_pool()).value();
    for (auto _ : state) {
        auto packet = serialization::serialize(*shared);
        benchmark::DoNotOptimize(packet);
    }
    report(state);
}

// Opens the buffer and lets it go again, as a consumer does per frame.
void BM_DeserializeShared(benchmark::State& state) {
    const auto shared = serialization::copy_into_shared_buffer(private_frame(), producer_pool()).value();
    const quorel_store::VideoSamplePacket packet = serialization::serialize(*shared);
    const quorel_shared_pool::ConsumerPool consumer;
    for (auto _ : state) {
        auto sample = serialization::deserialize(packet, consumer);
        if (!sample) {
            state.SkipWithError(sample.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(sample);
    }
    report(state);
}

void BM_SerializeOwned(benchmark::State& state) {
    const auto frame = private_frame();
    for (auto _ : state) {
        auto packet = serialization::serialize(*frame);
        benchmark::DoNotOptimize(packet);
    }
    report(state);
}

// The packet's bytes are read in place; the copy that hands each iteration a
// packet of its own is not timed.
void BM_DeserializeOwned(benchmark::State& state) {
    const quorel_store::VideoSamplePacket packet = serialization::serialize(*private_frame());
    const quorel_shared_pool::ConsumerPool consumer;
    for (auto _ : state) {
        state.PauseTiming();
        quorel_store::VideoSamplePacket copy = packet;
        state.ResumeTiming();
        auto sample = serialization::deserialize(std::move(copy), consumer);
        benchmark::DoNotOptimize(sample);
        state.PauseTiming();
        sample = std::unexpected(quorel_sample::SampleError{});
        state.ResumeTiming();
    }
    report(state);
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyIntoSharedBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerializeShared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeserializeShared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerializeOwned)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeserializeOwned)->Unit(benchmark::kMicrosecond);
