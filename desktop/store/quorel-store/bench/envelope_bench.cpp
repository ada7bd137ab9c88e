// One IPC round of a small message as each side of the pipe does it: the
// frame body read into the envelope (text, tree, variant) and the answer
// written back as its body. The baseline copies the body into a string of
// its own, which the frame has to do anyway.

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "quorel_bench/ratio.hpp"
#include "quorel_store/service_messages.hpp"

namespace quorel_store {
namespace {

constexpr std::string_view kSeekBody = R"({"Payload":{"Seek":{"position_ms":1234}}})";

void BM_EnvelopeBodyCopy(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(kSeekBody.data());
        std::string copy(kSeekBody);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_EnvelopeBodyCopy);

void BM_EnvelopeRead(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(kSeekBody.data());
        auto message = read_main_envelope(kSeekBody);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_EnvelopeRead);

void BM_EnvelopeWrite(benchmark::State& state) {
    const MainIpcMessage read = *read_main_envelope(kSeekBody);
    const ServiceIpcMessage answer{ServiceIpcMessage::Payload{std::get<MainIpcMessage::Payload>(read.value).content}};
    for (auto _ : state) {
        std::string body = envelope_text(answer);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_EnvelopeWrite);

QUOREL_BENCHMARK_RATIO("BM_EnvelopeRead", "BM_EnvelopeBodyCopy");
QUOREL_BENCHMARK_RATIO("BM_EnvelopeWrite", "BM_EnvelopeBodyCopy");

}  // namespace
}  // namespace quorel_store
