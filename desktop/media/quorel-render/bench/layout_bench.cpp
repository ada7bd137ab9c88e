// The layout of each kind on a 1920 x 1080 output, against copying the
// placements it returns (the allocation any layout pays); and the audio
// lookup over a 500-segment layer, against the same overlap filter over a
// plain array of times.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorel_bench/ratio.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/pipeline/layout.hpp"

namespace {

namespace tl = quorel_render::timeline;
namespace layout = quorel_render::video::pipeline::layout;

// Segment i lasts one second from second i, so the layer spans 0 to 500 s. The block times and
// both audio benchmarks derive from this count.
constexpr int kSegments = 500;

// The position in this table is the benchmark argument: the ranges 0 to 5 and the ratio names
// below rely on its order and its six rows. It is built on the first call and lives until exit, so
// references into it stay valid.
const std::vector<std::pair<const char*, tl::RenderLayoutKind>>& kinds() {
    static const std::vector<std::pair<const char*, tl::RenderLayoutKind>> all = {
        {"CameraFullscreen", {tl::CameraFullscreen{"Camera:0"}}},
        {"ScreenFullscreen", {tl::ScreenFullscreen{"Screen:0"}}},
        {"CornerOverlay", {tl::CornerOverlay{.main_layer = "Screen:0", .overlay_layer = "Camera:0"}}},
        {"Side", {tl::Side{.main_layer = "Screen:0", .side_layer = "Camera:0"}}},
        {"FloatingSide", {tl::FloatingSide{.main_layer = "Screen:0", .side_layer = "Camera:0"}}},
        {"Custom",
         {tl::Custom{{{.id = "Screen:0", .x = 0, .y = 0, .width = 1440, .height = 1080, .border_radius = 0},
                      {.id = "Camera:0", .x = 1440, .y = 0, .width = 480, .height = 1080, .border_radius = 20}}}}},
    };
    return all;
}

// The layer names must match those used in kinds(). The screen is 4:3 and the camera 16:9, while
// the output and base sizes are both 16:9.
layout::LayoutContext context(const tl::RenderLayoutKind& kind) {
    return {.layers = {{"Screen:0", 1440, 1080}, {"Camera:0", 1280, 720}},
            .kind = kind,
            .width = 1920,
            .height = 1080,
            .base_width = 1920,
            .base_height = 1080};
}

// The context is built inside the timed loop, and BM_CopyPlacements builds one there too, so its
// cost falls on both sides of the ratio.
void BM_Layout(benchmark::State& state) {
    const tl::RenderLayoutKind& kind = kinds()[static_cast<std::size_t>(state.range(0))].second;
    for (auto _ : state) {
        auto placements = layout::compute_layout(context(kind));
        benchmark::DoNotOptimize(placements);
    }
    state.SetLabel(kinds()[static_cast<std::size_t>(state.range(0))].first);
}

// The placements are computed once before timing starts; the loop then pays only for a context and
// a copy of the result.
void BM_CopyPlacements(benchmark::State& state) {
    const tl::RenderLayoutKind& kind = kinds()[static_cast<std::size_t>(state.range(0))].second;
    const layout::Placements placements = *layout::compute_layout(context(kind));
    for (auto _ : state) {
        auto layers = context(kind);
        layout::Placements copy = placements;
        benchmark::DoNotOptimize(layers);
        benchmark::DoNotOptimize(copy);
    }
}

tl::Timeline audio_timeline() {
    tl::AudioLayer layer{.name = "Microphone:0", .segments = {}};
    for (int i = 0; i < kSegments; ++i) {
        layer.segments.push_back(std::make_shared<const tl::AudioSegment>(
            tl::AudioSegment{.path = "a.wav",
                             .segment_start_time = quorel_time::ticks_from_seconds(i),
                             .segment_end_time = quorel_time::ticks_from_seconds(i + 1.0)}));
    }
    tl::Timeline timeline;
    timeline.audio_layers = {std::make_shared<const tl::AudioLayer>(std::move(layer))};
    return timeline;
}

// A block of audio near the end of the layer: the lookup walks it all.
constexpr double kBlockStart = kSegments - 1.5;
// The block runs from 498.5 s to 498.52 s, wholly inside segment 498, the last but one.
constexpr double kBlockEnd = kBlockStart + 0.02;

void BM_AudioSegmentsIn(benchmark::State& state) {
    const tl::Timeline timeline = audio_timeline();
    for (auto _ : state) {
        auto segments = timeline.audio_segments_in(quorel_time::ticks_from_seconds(kBlockStart),
                                                   quorel_time::ticks_from_seconds(kBlockEnd), "Microphone:0");
        benchmark::DoNotOptimize(segments);
    }
}

// The baseline keeps bare start and end seconds side by side, with no shared pointers to follow
// and no layer to find by name.
void BM_PlainOverlapScan(benchmark::State& state) {
    std::vector<std::pair<double, double>> times;
    for (int i = 0; i < kSegments; ++i) {
        times.emplace_back(i, i + 1.0);
    }
    for (auto _ : state) {
        // Made anew in each pass, so that the allocation of the result is timed.
        std::vector<std::size_t> found;
        // Stopping at the first late start is right only because starts ascend: segment 499 starts
        // after 498.52 and ends the scan.
        for (std::size_t i = 0; i < times.size() && times[i].first < kBlockEnd; ++i) {
            // Segment 497 ends at 498 and is passed over; segment 498 ends at 499 and is the
            // single match.
            if (times[i].second > kBlockStart) {
                found.push_back(i);
            }
        }
        benchmark::DoNotOptimize(found);
    }
}

// DenseRange includes both ends, giving the runs /0 to /5 that the ratios name.
BENCHMARK(BM_Layout)->DenseRange(0, 5);
BENCHMARK(BM_CopyPlacements)->DenseRange(0, 5);
BENCHMARK(BM_AudioSegmentsIn);
BENCHMARK(BM_PlainOverlapScan);

QUOREL_BENCHMARK_RATIO("BM_Layout/0", "BM_CopyPlacements/0");
QUOREL_BENCHMARK_RATIO("BM_Layout/1", "BM_CopyPlacements/1");
QUOREL_BENCHMARK_RATIO("BM_Layout/2", "BM_CopyPlacements/2");
QUOREL_BENCHMARK_RATIO("BM_Layout/3", "BM_CopyPlacements/3");
QUOREL_BENCHMARK_RATIO("BM_Layout/4", "BM_CopyPlacements/4");
QUOREL_BENCHMARK_RATIO("BM_Layout/5", "BM_CopyPlacements/5");
QUOREL_BENCHMARK_RATIO("BM_AudioSegmentsIn", "BM_PlainOverlapScan");

}  // namespace
