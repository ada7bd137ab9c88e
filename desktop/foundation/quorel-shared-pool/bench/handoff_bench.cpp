// Handing 1080p BGRA frames from a producer pool to a consumer pool against
// one plain copy of the same bytes: written in place and read in place (the
// producer's conversion writes every byte into the buffer, the consumer reads
// every byte where it lies: one pass of writes and one of reads, as the copy
// makes), and, as frames went before they were written in place, copied in
// and copied out.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorel_bench/ratio.hpp"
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

// The frames' bytes are under this, which the reader looks for.
constexpr int kAbsent = 0xff;

// Every byte of the frame read, none kept, by the C library's vector code
// as the baseline's memcpy reads (and as an upload would): a search for a
// byte the frame does not hold. A summing loop of our own reads 10-15 %
// slower than that code, which would time the loop rather than the pool.
bool read_all(std::span<const std::byte> bytes) {
    return std::memchr(bytes.data(), kAbsent, bytes.size()) != nullptr;
}

// One frame a round through the pool: `write` fills the producer's buffer,
// whose reference the consumer opens for `read`; then both let go.
template <class Write, class Read>
void hand_over(benchmark::State& state, Write write, Read read) {
    auto scope = "bench" + std::to_string(::getpid());
    quorel_shared_pool::ProducerPool producer(
        quorel_shared_pool::SharedPoolConfig{static_cast<std::uint64_t>(state.range(0)), scope, false});
    quorel_shared_pool::ConsumerPool consumer;
    for (auto _ : state) {
        auto buffer = producer.allocate(kFrameBytes);
        if (!buffer) {
            state.SkipWithError(buffer.error().message.c_str());
            break;
        }
        write(buffer->bytes());
        auto ref = buffer->buffer_ref();
        buffer = std::unexpected(quorel_shared_pool::SharedPoolError{});
        auto view = consumer.open(ref);
        if (!view || !*view) {
            state.SkipWithError("frame not available to the consumer");
            break;
        }
        read((*view)->bytes());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

// The producer writes the frame into the buffer (each frame another value,
// so that no write is left out), the consumer reads it in place: the pool's
// own work on top of one pass of writes and one of reads.
void BM_PoolInPlace(benchmark::State& state) {
    int frame = 0;
    hand_over(
        state, [&](std::span<std::byte> bytes) { std::memset(bytes.data(), ++frame % kAbsent, bytes.size()); },
        [&](std::span<const std::byte> bytes) {
            if (read_all(bytes)) {
                state.SkipWithError("the frame holds the byte looked for");
            }
        });
}

// The producer copies the frame in, the consumer copies it out: two copies
// of the frame plus the pool's own work per hand-over.
void BM_PoolHandoff(benchmark::State& state) {
    std::vector<std::byte> source(kFrameBytes, std::byte{1});
    std::vector<std::byte> target(kFrameBytes);
    hand_over(
        state, [&](std::span<std::byte> bytes) { std::memcpy(bytes.data(), source.data(), kFrameBytes); },
        [&](std::span<const std::byte> bytes) {
            std::memcpy(target.data(), bytes.data(), kFrameBytes);
            benchmark::DoNotOptimize(target.data());
        });
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);
// A drop delay of 0 cycles one buffer, the steady state of a producer whose
// frames are further apart than its delay; a shorter frame interval only adds
// buffers, never per-frame work.
BENCHMARK(BM_PoolInPlace)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolHandoff)->Arg(0)->Unit(benchmark::kMicrosecond);
QUOREL_BENCHMARK_RATIO("BM_PoolInPlace/0", "BM_PlainCopy");
QUOREL_BENCHMARK_RATIO("BM_PoolHandoff/0", "BM_PlainCopy");
