// Handing 1080p BGRA frames from a producer pool to a consumer pool (fill
// the buffer, open the reference, copy the frame out, release both) against
// one plain copy of the same bytes.

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorel_shared_pool/consumer.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace {

constexpr std::size_t kFrameBytes = 1920 * 1080 * 4;

void BM_PlainCopy(benchmark::State& state) {
    std::vector<std::byte> source(kFrameBytes, std::byte{1});
    std::vector<std::byte> target(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

// The producer copies the frame in, the consumer copies it out: two copies
// of the frame plus the pool's own work per hand-over.
void BM_PoolHandoff(benchmark::State& state) {
    auto scope = "bench" + std::to_string(::getpid());
    quorel_shared_pool::ProducerPool producer(
        quorel_shared_pool::SharedPoolConfig{static_cast<std::uint64_t>(state.range(0)), scope, false});
    quorel_shared_pool::ConsumerPool consumer;
    std::vector<std::byte> source(kFrameBytes, std::byte{1});
    std::vector<std::byte> target(kFrameBytes);
    for (auto _ : state) {
        auto buffer = producer.allocate(kFrameBytes);
        if (!buffer) {
            state.SkipWithError(buffer.error().message.c_str());
            break;
        }
        std::memcpy(buffer->bytes().data(), source.data(), kFrameBytes);
        auto ref = buffer->buffer_ref();
        buffer = std::unexpected(quorel_shared_pool::SharedPoolError{});
        auto view = consumer.open(ref);
        if (!view || !*view) {
            state.SkipWithError("frame not available to the consumer");
            break;
        }
        std::memcpy(target.data(), (*view)->bytes().data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);
// A drop delay of 0 cycles one buffer, the steady state of a producer whose
// frames are further apart than its delay; a shorter frame interval only adds
// buffers, never per-frame work.
BENCHMARK(BM_PoolHandoff)->Arg(0)->Unit(benchmark::kMicrosecond);
