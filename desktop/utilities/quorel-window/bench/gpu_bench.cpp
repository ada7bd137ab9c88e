// The compositor on a 1080p preview: drawing an NV12 view that fills a
// 1920 x 1080 surface, and pushing one 1080p frame into a channel.

#include <memory>

#include <benchmark/benchmark.h>

#include "plane_sample.hpp"
#include "quorel_window/gpu.hpp"

namespace {

using namespace quorel_window::gpu;
using quorel_sample::VideoSampleFormat;
using quorel_window::tool::filled_sample;

// Measures the compositor against a stub window that has a fixed size and discards presented
// images, so no window painting is timed. Both benchmarks create the context, the surface and its
// view before the timed loop, because a push to a channel no surface shows uploads nothing. The
// first pushes one frame and times render; the second times the pushes and never draws.
class BenchWindow final : public SurfaceWindow {
public:
    PhysicalSize client_size() const override { return {1920, 1080}; }
    Theme theme() const override { return Theme::Dark; }
    double scale_factor() const override { return 1.0; }
    void present(const SurfaceImage&) override {}
};

void BM_RenderNv12View1080p(benchmark::State& state) {
    const auto context = GpuContext::create();
    auto surface = create_surface(context, std::make_shared<BenchWindow>());
    surface->update_views({quorel_store::FramebufferView{"playback", 0, 0, 1920, 1080}});
    const auto frame = filled_sample(VideoSampleFormat::NV12, 1920, 1080, {120, 100, 160});
    if (!push_texture(*context, "playback", frame)) {
        // SkipWithError doesn't leave the function, so the return is needed to keep the timed loop
        // from running.
        state.SkipWithError("push failed");
        return;
    }
    for (auto _ : state) {
        const auto drawn = surface->render();
        benchmark::DoNotOptimize(drawn);
    }
    // Counts pixels as items, 2,073,600 per draw, so the reported rate is pixels per second.
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}
BENCHMARK(BM_RenderNv12View1080p)->Unit(benchmark::kMillisecond);

void BM_PushFrame1080p(benchmark::State& state) {
    // The benchmark argument is the format's enum value, cast to int at registration below.
    const auto format = static_cast<VideoSampleFormat>(state.range(0));
    const auto context = GpuContext::create();
    auto surface = create_surface(context, std::make_shared<BenchWindow>());
    surface->update_views({quorel_store::FramebufferView{"playback", 0, 0, 1920, 1080}});
    const auto frame = filled_sample(format, 1920, 1080, {120, 100, 160, 255});
    for (auto _ : state) {
        // Format and size stay the same, so only the first push has to create textures; later ones
        // refill them.
        const auto pushed = push_texture(*context, "playback", frame);
        benchmark::DoNotOptimize(pushed);
    }
    state.SetLabel(std::string(quorel_sample::video_sample_format_name(format)));
}
BENCHMARK(BM_PushFrame1080p)
    ->Arg(static_cast<int>(VideoSampleFormat::NV12))
    ->Arg(static_cast<int>(VideoSampleFormat::BGRA))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
