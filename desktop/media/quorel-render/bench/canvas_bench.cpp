// Frames of the CPU canvas and of the GPU surface: two layers with rounded
// corners and shadows on a solid background, read back as BGRA, steady and
// halfway through a transition that moves (and zoom-blurs) both; at 1080p
// and at 720p (a 1080p target at scale 1.5).
// `BM_SteadyFrame` is the preview's steady frame as its renderer makes it:
// a 1920 x 1080 screen recording and a 1280 x 720 camera (H.264, a key frame
// each half second, as recorded) decoded by the renderer's own sources with
// the preview's options, each frame's layers loaded, laid out, drawn and read
// back into the renderer's own memory; the same frame time again, so a
// decoded frame waits for no decode. At 1080p the sources then decode each
// layer at the size it is drawn and the canvas draws it as it lies.
// `BM_PreviewPlaying` is that preview playing the three seconds at its 30
// fps, a frame after the other as fast as it can, in the processor time of
// the whole process per shown frame (the decode workers' with the
// renderer's): its decode workers convert only the frames it shows, every
// other one of the 60-fps screen; `BM_PreviewPlayingEveryFrame`, its
// baseline, has them convert every frame they decode.
// `BM_SteadyFrameWhole` and the transition frames draw on the canvas alone,
// from whole 1920 x 1080 pictures it scales itself (what the preview draws
// until a layer stays in its box, and during a transition);
// `BM_TransitionFrame` as the preview does (its zoom blur at half
// resolution), `BM_TransitionFrameExact` with the export's exact zoom blur.
// The baseline copies a frame of the same size; the GPU frames are also set
// against the CPU's, and the export's frames (read back as NV12, the exact
// zoom blur) against the preview's. Run
// under `taskset` to see a number of cores: the worker pool takes the cores
// the process may use; the 1080p steady and transition frames are set against
// their goals on 4 (`taskset -c 0-3`). The GPU benchmarks need a hardware device, or
// QUOREL_RENDER_ALLOW_SOFTWARE_GPU=1 for Mesa's llvmpipe.

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_files.hpp"
#include "plane_sample.hpp"
#include "quorel_bench/ratio.hpp"
#include "quorel_render/renderer.hpp"
#include "quorel_render/video/pipeline/layout_renderer.hpp"
#include "quorel_render/video/pipeline/surface.hpp"

namespace {

namespace tl = quorel_render::timeline;
namespace pipeline = quorel_render::video::pipeline;
namespace renderer = quorel_render::video::pipeline::layout::renderer;

const renderer::FramesMap& frames() {
    static const renderer::FramesMap map = [] {
        renderer::FramesMap frames;
        for (const char* name : {"Screen:0", "Camera:0"}) {
            frames[name] = std::make_shared<quorel_window::tool::PlaneSample>(quorel_window::tool::filled_sample(
                quorel_sample::VideoSampleFormat::RGBA, 1920, 1080, {200, 120, 40, 255}));
        }
        return frames;
    }();
    return map;
}

// Custom layouts are in 1080p pixels and scale with the output.
const tl::RenderLayoutKind kBefore{
    tl::Custom{{{.id = "Screen:0", .x = 0, .y = 0, .width = 1920, .height = 1080, .border_radius = 19},
                {.id = "Camera:0", .x = 1594, .y = 38, .width = 288, .height = 288, .border_radius = 19}}}};
const tl::RenderLayoutKind kAfter{
    tl::Custom{{{.id = "Screen:0", .x = 38, .y = 38, .width = 1440, .height = 810, .border_radius = 19},
                {.id = "Camera:0", .x = 1000, .y = 200, .width = 880, .height = 660, .border_radius = 19}}}};

std::expected<std::unique_ptr<pipeline::SurfaceManager>, std::string> surface_of(bool gpu, std::int32_t width,
                                                                                 std::int32_t height) {
    if (gpu) {
        return pipeline::GpuSurfaceManager::create(width, height);
    }
    auto cpu = pipeline::CpuSurfaceManager::create(width, height);
    if (!cpu) {
        return std::unexpected(std::move(cpu.error()));
    }
    return std::unique_ptr<pipeline::SurfaceManager>(std::move(*cpu));
}

void draw(benchmark::State& state, bool transition, bool gpu, bool nv12 = false, bool preview = true) {
    const auto height = static_cast<std::int32_t>(state.range(0));
    const std::int32_t width = height * 16 / 9;
    auto surface = surface_of(gpu, width, height);
    if (!surface) {
        state.SkipWithError(surface.error().c_str());
        return;
    }
    (*surface)->canvas().set_preview(preview && !nv12);
    tl::Timeline timeline;
    timeline.backgrounds = std::make_shared<const tl::BackgroundSegments>(
        tl::BackgroundSegments{std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{
            quorel_time::Ticks{0}, quorel_time::ticks_from_seconds(1.0), tl::Solid{{117, 58, 136}}})});
    const renderer::LayoutTarget target{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1920,
                                        1080};
    const auto draw_frame = [&] {
        pipeline::draw_background((*surface)->canvas(), quorel_time::ticks_from_seconds(0.5), timeline);
        auto placements = transition ? renderer::LayoutRenderer::render_transition(target, (*surface)->canvas(),
                                                                                   kBefore, kAfter, frames(), 0.5F)
                                     : renderer::LayoutRenderer::render(target, (*surface)->canvas(), kAfter, frames());
        auto frame = nv12 ? (*surface)->read_nv12_frame(std::nullopt) : (*surface)->read_frame(std::nullopt);
        benchmark::DoNotOptimize(frame);
        return placements && frame;
    };
    // Steady frames: the first one's textures, masks and (on a GPU) shader
    // variants are made once.
    if (!draw_frame()) {
        state.SkipWithError("draw failed");
        return;
    }
    for (auto _ : state) {
        if (!draw_frame()) {
            state.SkipWithError("draw failed");
            return;
        }
    }
}

struct Recordings {
    std::string screen;
    std::string camera;
};

// Made once per run, removed at exit.
const Recordings& recordings() {
    static const Recordings made = [] {
        const std::filesystem::path folder = quorel_render_bench::fresh_folder();
        Recordings files{(folder / "screen.mp4").string(), (folder / "camera.mp4").string()};
        const std::string encode = " -c:v libx264 -preset veryfast -g 31 -pix_fmt yuv420p ";
        quorel_render_bench::run_all({
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=3" + encode + files.screen,
            "ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=30:duration=3" + encode + files.camera,
        });
        return files;
    }();
    return made;
}

tl::Timeline steady_timeline() {
    const auto end = quorel_time::ticks_from_seconds(3.0);
    const auto layer = [&](std::string name, const std::string& path) {
        return std::make_shared<const tl::VideoLayer>(tl::VideoLayer{
            std::move(name), {std::make_shared<const tl::VideoSegment>(tl::VideoSegment{tl::VideoKind{path}, {}, {}, end})}});
    };
    tl::Timeline timeline;
    timeline.video_layers = {layer("Screen:0", recordings().screen), layer("Camera:0", recordings().camera)};
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(
        tl::LayoutSegments{std::make_shared<const tl::LayoutSegment>(tl::LayoutSegment{kAfter, {}, end, false})});
    timeline.backgrounds = std::make_shared<const tl::BackgroundSegments>(tl::BackgroundSegments{
        std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{{}, end, tl::Solid{{117, 58, 136}}})});
    return timeline;
}

// The playback service's preview renderer at its quality's divisor: 1
// (`Best`, and its full-size frame) for 1080, 1.5 for 720, on the steady
// timeline; none after telling the benchmark why.
std::optional<quorel_render::renderer::Renderer> steady_preview(benchmark::State& state, bool convert_every_frame) {
    const float divisor = state.range(0) == 1080 ? 1.0F : 1.5F;
    auto renderer = quorel_render::renderer::Renderer::create({.framerate = 30,
                                                               .scale = divisor,
                                                               .decode_scale = divisor,
                                                               .placeholder_for_unreadable_media = true,
                                                               .decode_threads = 1,
                                                               .preview = true,
                                                               .convert_every_frame = convert_every_frame,
                                                               .mode = quorel_render::renderer::RenderMode::Video});
    if (!renderer) {
        state.SkipWithError(renderer.error().c_str());
        return std::nullopt;
    }
    renderer->set_timeline(steady_timeline());
    return std::move(*renderer);
}

void BM_SteadyFrame(benchmark::State& state) {
    auto renderer = steady_preview(state, false);
    if (!renderer) {
        return;
    }
    // A second and a half of playing first: the layers stay in their boxes
    // and the sources decode them at their drawn sizes by then.
    constexpr int kPlayed = 46;
    const auto shown = quorel_time::ticks_from_seconds(1.5);
    for (int i = 0; i < kPlayed; ++i) {
        if (auto frame = renderer->render_video_frame(); !frame || !*frame) {
            state.SkipWithError("the renderer made no frame");
            return;
        }
    }
    for (auto _ : state) {
        renderer->seek(shown);
        auto frame = renderer->render_video_frame();
        if (!frame || !*frame) {
            state.SkipWithError("the renderer made no frame");
            return;
        }
        benchmark::DoNotOptimize(frame);
    }
}

// The processor time of every thread of the process, in seconds.
double process_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void play(benchmark::State& state, bool convert_every_frame) {
    auto renderer = steady_preview(state, convert_every_frame);
    if (!renderer) {
        return;
    }
    std::int64_t shown = 0;
    for (auto _ : state) {
        renderer->seek({});
        const double start = process_seconds();
        std::int64_t frames = 0;
        while (true) {
            auto frame = renderer->render_video_frame();
            if (!frame) {
                state.SkipWithError("the renderer made no frame");
                return;
            }
            if (!*frame) {
                break;
            }
            ++frames;
        }
        state.SetIterationTime((process_seconds() - start) / static_cast<double>(frames));
        shown += frames;
    }
    state.counters["shown"] = benchmark::Counter(static_cast<double>(shown), benchmark::Counter::kAvgIterations);
}

void BM_PreviewPlaying(benchmark::State& state) { play(state, false); }
void BM_PreviewPlayingEveryFrame(benchmark::State& state) { play(state, true); }
void BM_SteadyFrameWhole(benchmark::State& state) { draw(state, false, false); }
void BM_TransitionFrame(benchmark::State& state) { draw(state, true, false); }
void BM_TransitionFrameExact(benchmark::State& state) { draw(state, true, false, false, false); }
void BM_GpuSteadyFrame(benchmark::State& state) { draw(state, false, true); }
void BM_GpuTransitionFrame(benchmark::State& state) { draw(state, true, true); }
void BM_SteadyFrameNv12(benchmark::State& state) { draw(state, false, false, true); }
void BM_TransitionFrameNv12(benchmark::State& state) { draw(state, true, false, true); }

void BM_CopyFrame(benchmark::State& state) {
    const auto height = static_cast<std::size_t>(state.range(0));
    const std::size_t size = height * 16 / 9 * height * 4;
    std::vector<std::uint8_t> from(size, 1);
    for (auto _ : state) {
        auto to = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        std::memcpy(to.get(), from.data(), size);
        benchmark::DoNotOptimize(to);
    }
}

BENCHMARK(BM_SteadyFrame)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each iteration plays the whole timeline, its time a shown frame's: a few
// of them, as the time is a small part of an iteration's.
BENCHMARK(BM_PreviewPlaying)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PreviewPlayingEveryFrame)
    ->Arg(1080)
    ->Arg(720)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_SteadyFrameWhole)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransitionFrame)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransitionFrameExact)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuSteadyFrame)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuTransitionFrame)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SteadyFrameNv12)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransitionFrameNv12)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFrame)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();

// On 4 processors: a steady frame in a sixteenth of a 60-fps frame's time,
// a transition's within one, so that a zoom-blurred move keeps the preview
// at 60 fps.
QUOREL_BENCHMARK_GOAL("BM_SteadyFrame/1080/real_time", 1.0);
QUOREL_BENCHMARK_GOAL("BM_TransitionFrame/1080/real_time", 16.7);

QUOREL_BENCHMARK_RATIO("BM_PreviewPlaying/1080/iterations:3/manual_time",
                       "BM_PreviewPlayingEveryFrame/1080/iterations:3/manual_time");
QUOREL_BENCHMARK_RATIO("BM_PreviewPlaying/720/iterations:3/manual_time",
                       "BM_PreviewPlayingEveryFrame/720/iterations:3/manual_time");
QUOREL_BENCHMARK_RATIO("BM_SteadyFrame/1080/real_time", "BM_CopyFrame/1080/real_time");
QUOREL_BENCHMARK_RATIO("BM_SteadyFrame/720/real_time", "BM_CopyFrame/720/real_time");
QUOREL_BENCHMARK_RATIO("BM_TransitionFrame/1080/real_time", "BM_CopyFrame/1080/real_time");
QUOREL_BENCHMARK_RATIO("BM_TransitionFrame/720/real_time", "BM_CopyFrame/720/real_time");
QUOREL_BENCHMARK_RATIO("BM_TransitionFrame/1080/real_time", "BM_TransitionFrameExact/1080/real_time");
QUOREL_BENCHMARK_RATIO("BM_TransitionFrame/720/real_time", "BM_TransitionFrameExact/720/real_time");
QUOREL_BENCHMARK_RATIO("BM_SteadyFrame/1080/real_time", "BM_SteadyFrameWhole/1080/real_time");
QUOREL_BENCHMARK_RATIO("BM_SteadyFrame/720/real_time", "BM_SteadyFrameWhole/720/real_time");
QUOREL_BENCHMARK_RATIO("BM_GpuSteadyFrame/1080/real_time", "BM_SteadyFrameWhole/1080/real_time");
QUOREL_BENCHMARK_RATIO("BM_GpuSteadyFrame/720/real_time", "BM_SteadyFrameWhole/720/real_time");
QUOREL_BENCHMARK_RATIO("BM_GpuTransitionFrame/1080/real_time", "BM_TransitionFrame/1080/real_time");
QUOREL_BENCHMARK_RATIO("BM_GpuTransitionFrame/720/real_time", "BM_TransitionFrame/720/real_time");
QUOREL_BENCHMARK_RATIO("BM_SteadyFrameNv12/1080/real_time", "BM_SteadyFrameWhole/1080/real_time");
QUOREL_BENCHMARK_RATIO("BM_TransitionFrameNv12/1080/real_time", "BM_TransitionFrameExact/1080/real_time");

}  // namespace
