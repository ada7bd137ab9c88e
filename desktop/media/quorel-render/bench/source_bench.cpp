// Frames of a 1080p60 H.264 recording through a video source, against the
// bare decoder reading the same frames at the same size: sequential playback
// at the preview divisors 1, 1.5, 2 and 3 (frames per second), and requests
// at random times (the cost of a seek).

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorel_async/runtime.hpp"
#include "bench_files.hpp"
#include "quorel_bench/ratio.hpp"
#include "quorel_render/video/pipeline/source/video.hpp"

namespace {

namespace source = quorel_render::video::pipeline::source;

constexpr double kFrameRate = 60.0;
constexpr int kFrames = 240;

// Made once per run, removed at exit.
const std::string& recording() {
    static const std::string path = [] {
        const std::string file = (quorel_render_bench::fresh_folder() / "screen.mp4").string();
        quorel_render_bench::run_all(
            {"ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=4 -c:v libx264 -preset veryfast "
             "-g 60 -pix_fmt yuv420p " +
             file});
        return file;
    }();
    return path;
}

float divisor_of(const benchmark::State& state) { return static_cast<float>(state.range(0)) / 10.0F; }

// Request times spread over the recording, the same in both benchmarks.
std::vector<double> random_times() {
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> spread(0.2, 3.8);
    std::vector<double> times(64);
    for (double& time : times) {
        time = spread(generator);
    }
    return times;
}

std::unique_ptr<quorel_decode::Decoder> open_decoder(float divisor) {
    quorel_decode::DecoderOptions options{.path = recording()};
    options.video.formats = {quorel_sample::VideoSampleFormat::BGRA, quorel_sample::VideoSampleFormat::RGBA};
    options.video.scale = divisor;
    auto decoder = quorel_decode::create_decoder(std::move(options));
    if (!decoder) {
        std::abort();
    }
    return std::move(*decoder);
}

// The next video frame's time, or a negative number at the end.
double next_frame(quorel_decode::Decoder& decoder) {
    while (true) {
        auto item = decoder.next();
        if (!item || !*item) {
            return -1.0;
        }
        if (const auto* frame = std::get_if<source::Frame>(&**item)) {
            return static_cast<double>((*frame)->time().value) / (*frame)->time().timescale;
        }
    }
}

void BM_SourceSequential(benchmark::State& state) {
    auto runtime = quorel_async::Runtime::current_thread("bench");
    auto video = *source::VideoSource::create(recording(), divisor_of(state));
    int index = 0;
    for (auto _ : state) {
        auto frame = runtime.block_on(video.frame_at(quorel_time::ticks_from_seconds(index / kFrameRate)));
        benchmark::DoNotOptimize(frame);
        index = (index + 1) % kFrames;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DecoderSequential(benchmark::State& state) {
    auto decoder = open_decoder(divisor_of(state));
    static_cast<void>(decoder->seek({}));
    for (auto _ : state) {
        // At the end, back to the start as the source does after its last frame.
        if (next_frame(*decoder) < 0.0) {
            static_cast<void>(decoder->seek({}));
            benchmark::DoNotOptimize(next_frame(*decoder));
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SourceRandom(benchmark::State& state) {
    auto runtime = quorel_async::Runtime::current_thread("bench");
    auto video = *source::VideoSource::create(recording(), divisor_of(state));
    const std::vector<double> times = random_times();
    std::size_t index = 0;
    for (auto _ : state) {
        auto frame = runtime.block_on(video.frame_at(quorel_time::ticks_from_seconds(times[index])));
        benchmark::DoNotOptimize(frame);
        index = (index + 1) % times.size();
    }
}

// What any random request costs at least: a seek to just before the time
// and decoding up to the first frame after it.
void BM_DecoderRandom(benchmark::State& state) {
    auto decoder = open_decoder(divisor_of(state));
    const std::vector<double> times = random_times();
    std::size_t index = 0;
    for (auto _ : state) {
        const double t = times[index];
        static_cast<void>(decoder->seek(quorel_time::ticks_from_seconds(t - 0.1)));
        while (true) {
            const double time = next_frame(*decoder);
            if (time < 0.0 || time > t) {
                break;
            }
        }
        index = (index + 1) % times.size();
    }
}

void divisors(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("divisor_x10")->Arg(10)->Arg(15)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_SourceSequential)->Apply(divisors);
BENCHMARK(BM_DecoderSequential)->Apply(divisors);
BENCHMARK(BM_SourceRandom)->ArgName("divisor_x10")->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderRandom)->ArgName("divisor_x10")->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

QUOREL_BENCHMARK_RATIO("BM_SourceSequential/divisor_x10:10/real_time", "BM_DecoderSequential/divisor_x10:10/real_time");
QUOREL_BENCHMARK_RATIO("BM_SourceSequential/divisor_x10:15/real_time", "BM_DecoderSequential/divisor_x10:15/real_time");
QUOREL_BENCHMARK_RATIO("BM_SourceSequential/divisor_x10:20/real_time", "BM_DecoderSequential/divisor_x10:20/real_time");
QUOREL_BENCHMARK_RATIO("BM_SourceSequential/divisor_x10:30/real_time", "BM_DecoderSequential/divisor_x10:30/real_time");
QUOREL_BENCHMARK_RATIO("BM_SourceRandom/divisor_x10:10/real_time", "BM_DecoderRandom/divisor_x10:10/real_time");
QUOREL_BENCHMARK_RATIO("BM_SourceRandom/divisor_x10:20/real_time", "BM_DecoderRandom/divisor_x10:20/real_time");

}  // namespace
