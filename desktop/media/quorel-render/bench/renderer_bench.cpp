// The renderer over 10 s of a timeline of two video layers (a 1080p screen
// recording and a 720p camera) whose layout changes every 2 s with a
// transition, and one audio layer, at 1080p30 and 720p30: video only, audio
// only and both interleaved. The baseline is the bare decoding of the two
// recordings' frames at the same output size, which every rendered frame
// needs at least. Frames (or blocks) per second are the items per second.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_files.hpp"
#include "quorel_bench/ratio.hpp"
#include "quorel_decode/decoder.hpp"
#include "quorel_render/renderer.hpp"

namespace renderer_bench {

namespace tl = quorel_render::timeline;
using quorel_render::renderer::RenderMode;

// Tied to the duration=10 of the generated recordings and to the five layouts of 2 s each; change
// them together.
constexpr double kSeconds = 10.0;
constexpr std::uint32_t kFrameRate = 30;

struct Media {
    std::string screen;
    std::string camera;
    std::string microphone;
};

// Made once per run, removed at exit.
const Media& media() {
    // The lambda runs on the first call alone, and later calls return the same paths. BM_Render
    // reaches it through two_layers(), before its timed loop.
    static const Media made = [] {
        const std::filesystem::path folder = quorel_render_bench::fresh_folder();
        Media files{(folder / "screen.mp4").string(), (folder / "camera.mp4").string(),
                    (folder / "microphone.wav").string()};
        // The spaces at both ends matter, as this text is joined between the input and the output
        // path. With -g 30 at 30 frames a second, key frames are at most one second apart.
        const std::string encode = " -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p ";
        quorel_render_bench::run_all({
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10" + encode + files.screen,
            "ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=30:duration=10" + encode + files.camera,
            "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 " + files.microphone,
        });
        return files;
    }();
    return made;
}

// One segment covers the whole layer: the two empty values are zero times, so the file plays from
// its start at the timeline's start, up to kSeconds.
std::shared_ptr<const tl::VideoLayer> video_layer(std::string name, const std::string& path) {
    return std::make_shared<const tl::VideoLayer>(
        tl::VideoLayer{std::move(name),
                       {std::make_shared<const tl::VideoSegment>(
                           tl::VideoSegment{tl::VideoKind{path}, {}, {}, quorel_time::ticks_from_seconds(kSeconds)})}});
}

// The layer names given here are the ones the layouts below refer to, so a renamed layer must be
// renamed in both places.
tl::Timeline two_layers() {
    tl::Timeline timeline;
    timeline.video_layers = {video_layer("Screen:0", media().screen), video_layer("Camera:0", media().camera)};
    timeline.audio_layers = {std::make_shared<const tl::AudioLayer>(tl::AudioLayer{
        "Microphone:0",
        {std::make_shared<const tl::AudioSegment>(tl::AudioSegment{
            .path = media().microphone, .segment_end_time = quorel_time::ticks_from_seconds(kSeconds)})}})};
    // Shown in this order, 2 s each: 5 x 2 s fills the 10 s of the timeline.
    const tl::RenderLayoutKind layouts[] = {
        {tl::Side{.main_layer = "Screen:0", .side_layer = "Camera:0", .side_position = {}}},
        {tl::ScreenFullscreen{"Screen:0"}},
        {tl::CornerOverlay{.main_layer = "Screen:0", .overlay_layer = "Camera:0", .corner = {}}},
        {tl::CameraFullscreen{"Camera:0"}},
        {tl::FloatingSide{.main_layer = "Screen:0", .side_layer = "Camera:0", .side_position = {}}},
    };
    tl::LayoutSegments segments;
    for (std::size_t i = 0; i < std::size(layouts); ++i) {
        const double start = 2.0 * static_cast<double>(i);
        // Segment 2, for example, runs from 4 s to 6 s. The last value is false for the first
        // segment, which has no layout before it to change from, and true for the other four.
        segments.push_back(std::make_shared<const tl::LayoutSegment>(tl::LayoutSegment{
            layouts[i], quorel_time::ticks_from_seconds(start), quorel_time::ticks_from_seconds(start + 2.0), i > 0}));
    }
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(std::move(segments));
    // A single gradient lies behind the full 10 s, so the background never changes during a run.
    timeline.backgrounds = std::make_shared<const tl::BackgroundSegments>(
        tl::BackgroundSegments{std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{
            {}, quorel_time::ticks_from_seconds(kSeconds), tl::Gradient{{20, 30, 90}, {200, 90, 40}}})});
    return timeline;
}

// state.range(0): the output height (1080 or 720); range(1): the mode.
void BM_Render(benchmark::State& state) {
    // The scale is a divisor: 1920 x 1080 over 1.5 gives 1280 x 720. Any height other than 1080 is
    // taken as the smaller output.
    const bool full = state.range(0) == 1080;
    // Decoding is scaled by the same divisor as the output, which is also what BM_DecodeBoth asks
    // of its decoders. The mode arrives as the integer that outputs() made from the enum.
    auto renderer = quorel_render::renderer::Renderer::create({.framerate = kFrameRate,
                                                               .sample_rate = 48000,
                                                               .scale = full ? 1.0F : 1.5F,
                                                               .decode_scale = full ? 1.0F : 1.5F,
                                                               .mode = static_cast<RenderMode>(state.range(1))});
    if (!renderer) {
        state.SkipWithError(renderer.error().c_str());
        return;
    }
    // Creating the renderer and setting the timeline happen before the loop and are not timed.
    renderer->set_timeline(two_layers());
    std::int64_t items = 0;
    for (auto _ : state) {
        // Each pass starts again from time zero; without this, a second pass would begin where the
        // first one ended.
        renderer->seek({});
        while (true) {
            // There are three outcomes: an error stops the benchmark, an empty value is the end of
            // the timeline, and anything else counts as one item.
            auto item = renderer->render_next();
            if (!item) {
                // The benchmark library permits leaving the timed loop early once an error has
                // been reported.
                state.SkipWithError(item.error().text().c_str());
                return;
            }
            if (!*item) {
                break;
            }
            ++items;
        }
    }
    state.SetItemsProcessed(items);
}

// Every frame of both recordings, decoded at the output size.
void BM_DecodeBoth(benchmark::State& state) {
    // Must stay the same mapping as in BM_Render, or the two would decode at different sizes and
    // the ratio would lose its meaning.
    const float divisor = state.range(0) == 1080 ? 1.0F : 1.5F;
    std::int64_t frames = 0;
    for (auto _ : state) {
        // The files are read one after the other, each with a new decoder, so opening them is part
        // of the measured time.
        for (const std::string* path : {&media().screen, &media().camera}) {
            quorel_decode::DecoderOptions options{.path = *path};
            options.video.formats = {quorel_sample::VideoSampleFormat::BGRA, quorel_sample::VideoSampleFormat::RGBA};
            options.video.scale = divisor;
            auto decoder = quorel_decode::create_decoder(std::move(options));
            if (!decoder) {
                state.SkipWithError("the decoder cannot open a recording");
                return;
            }
            while (true) {
                auto item = (*decoder)->next();
                if (!item || !*item) {
                    break;
                }
                // The recordings are made without sound, so each item is a video frame: 300 from
                // each file, 600 a pass, against 300 output frames in a video render.
                ++frames;
            }
        }
    }
    state.SetItemsProcessed(frames);
}

// One iteration is already a full 10 s timeline, so the count is fixed at 1. Wall time is used so
// that work on other threads is counted too.
void outputs(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"height", "mode"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    for (const std::int64_t height : {1080, 720}) {
        // Two heights by three modes make six runs. The enum is passed as an integer, which then
        // appears in the run's name.
        for (const RenderMode mode : {RenderMode::Video, RenderMode::Audio, RenderMode::VideoAndAudio}) {
            benchmark->Args({height, static_cast<std::int64_t>(mode)});
        }
    }
}

BENCHMARK(BM_Render)->Apply(outputs);
BENCHMARK(BM_DecodeBoth)
    ->ArgName("height")
    ->Arg(1080)
    ->Arg(720)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// These strings must equal the full run names: the argument names and values, then the suffixes
// added by Iterations(1) and UseRealTime(). Changing any of those settings, or the number behind a
// mode, means changing the strings.
QUOREL_BENCHMARK_RATIO("BM_Render/height:1080/mode:1/iterations:1/real_time",
                       "BM_DecodeBoth/height:1080/iterations:1/real_time");
QUOREL_BENCHMARK_RATIO("BM_Render/height:720/mode:1/iterations:1/real_time",
                       "BM_DecodeBoth/height:720/iterations:1/real_time");

}  // namespace renderer_bench
