// The video export: the renderer thread's interleaving and ends over a
// stand-in renderer that keeps the engine's clocks, the task body's
// outcomes with that renderer and the real encoder, and whole exports of a
// fixture project through `quorel-tasks` in real task-worker processes.

#include "quorel/tasks/export_video/export_video.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "noisy_speech.hpp"
#include "plane_sample.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_export_timeline_testing/project.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_render/audio/frame.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store/task_payloads.hpp"
#include "run_process.hpp"
#include "text_match.hpp"
#include "quorel/tasks/worker_context.hpp"
#include "quorel/tasks/export_video/renderer.hpp"

namespace {

namespace fs = std::filesystem;
namespace ev = quorel::tasks::export_video;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;
using quorel_render::RenderError;
using quorel_render::renderer::AudioBlock;
using quorel_render::renderer::Rendered;
using quorel_render::renderer::RendererOptions;
using quorel_render::renderer::VideoFrame;

// The temporary files of exports to `output` ("<name>.<random>.part").
std::vector<fs::path> parts_of(const fs::path& output) {
    std::vector<fs::path> parts;
    const std::string prefix = output.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(output.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".part")) {
            parts.push_back(entry.path());
        }
    }
    return parts;
}

// What the stand-in renders: `duration` seconds, a render error at frame
// `fail_at`; when `gated`, the timeline's installation waits for `open()`.
struct Script {
    double duration = 1.0;
    std::optional<std::uint32_t> fail_at;
    bool gated = false;

    std::mutex mutex;
    std::condition_variable opened;
    bool open_ = false;
    int timelines = 0;
    int renders = 0;

    void open() {
        std::lock_guard lock(mutex);
        open_ = true;
        opened.notify_all();
    }
};

// Frames of 64 x 36 at 60 per second and mono blocks of at most 1024 samples
// at 48000 Hz, ending as the engine's renderer ends: no frame at or past the
// duration, and duration x rate samples in all.
class StandInRenderer final : public ev::ThreadRenderer {
public:
    explicit StandInRenderer(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    void set_timeline(quorel_render::timeline::Timeline) override {
        std::unique_lock lock(script_->mutex);
        ++script_->timelines;
        if (script_->gated) {
            script_->opened.wait(lock, [&] { return script_->open_; });
        }
    }
    void seek(quorel_time::Ticks) override {}
    void set_skip_transitions(bool) override {}

    Rendered<quorel_render::video::RenderedFrame> render_video_frame() override {
        std::unique_lock lock(script_->mutex);
        ++script_->renders;
        if (script_->fail_at && frame_ == *script_->fail_at) {
            return std::unexpected(RenderError::of("layer gone").context("Failed to render video frame"));
        }
        if (static_cast<double>(frame_) / 60.0 >= script_->duration) {
            return std::nullopt;
        }
        auto filled =
            quorel_window::tool::filled_sample(quorel_sample::VideoSampleFormat::RGBA, 64, 36, {200, 40, 40, 255});
        auto frame = std::make_shared<quorel_window::tool::PlaneSample>(
            quorel_sample::VideoSampleFormat::RGBA, 64, 36, std::move(filled.planes()),
            quorel_time::Time{static_cast<std::int64_t>(frame_), 60});
        ++frame_;
        return quorel_render::video::RenderedFrame{std::move(frame), {}};
    }

    Rendered<AudioBlock> render_audio_frame() override {
        std::lock_guard lock(script_->mutex);
        ++script_->renders;
        const auto total = static_cast<std::uint64_t>(std::llround(script_->duration * 48000.0));
        if (position_ >= total) {
            return std::nullopt;
        }
        const std::uint64_t count = std::min<std::uint64_t>(1024, total - position_);
        auto block = std::make_shared<const quorel_render::audio::frame::AudioFrameSample>(
            quorel_render::audio::frame::AudioFrame(count, 1),
            quorel_time::Time{static_cast<std::int64_t>(position_), 48000}, 48000);
        position_ += count;
        return block;
    }

private:
    std::shared_ptr<Script> script_;
    std::uint32_t frame_ = 0;
    std::uint64_t position_ = 0;
};

ev::RendererFactory stand_in(std::shared_ptr<Script> script) {
    return [script] { return std::unique_ptr<ev::ThreadRenderer>(std::make_unique<StandInRenderer>(script)); };
}

RendererOptions export_options() { return RendererOptions{.framerate = 60, .sample_rate = 48000}; }

// One sample as the tests compare them: "V0" for frame 0, "A2048/896" for a
// block of 896 samples from sample 2048.
std::string describe(const ev::RenderedSample& sample) {
    if (const auto* frame = std::get_if<VideoFrame>(&sample)) {
        return "V" + std::to_string((*frame)->time().value);
    }
    const auto& block = std::get<AudioBlock>(sample);
    return "A" + std::to_string(block->time().value) + "/" + std::to_string(block->samples());
}

struct ThreadRun {
    std::vector<std::string> samples;
    std::expected<void, std::string> ended;
};

// Starts the thread with `script`, hands it a timeline (unless
// `send_timeline` is off: the sender is dropped), takes every sample until
// the stream ends, and joins.
ThreadRun run_thread(const std::shared_ptr<Script>& script, bool cancelled, bool send_timeline = true) {
    auto [frames_tx, frames_rx] = quorel_async::mpsc::channel<ev::RenderedSample>(ev::kFrameCapacity);
    auto [timeline_tx, timeline_rx] = quorel_async::mpsc::channel<quorel_render::timeline::Timeline>(1);
    quorel_async::CancellationToken token;
    if (cancelled) {
        token.cancel();
    }
    auto thread = ev::RendererThread::spawn(
        ev::RendererInputs{export_options(), std::move(frames_tx), std::move(timeline_rx), token}, stand_in(script));
    EXPECT_TRUE(thread.has_value());
    if (send_timeline) {
        EXPECT_TRUE(timeline_tx.blocking_send(quorel_render::timeline::Timeline{}).has_value());
    } else {
        auto dropped = std::move(timeline_tx);
    }
    ThreadRun run;
    while (auto sample = frames_rx.blocking_recv()) {
        run.samples.push_back(describe(*sample));
    }
    run.ended = thread->join();
    return run;
}

std::vector<std::string> logged(quorel_log::Level level) {
    std::vector<std::string> lines;
    for (auto& line : quorel_log::testing::captured_log().take()) {
        if (line.level == level && line.target == ev::kTarget) {
            lines.push_back(std::move(line.message));
        }
    }
    return lines;
}

TEST(ExportRenderer, InterleavesFramesAndBlocksInTimeOrderTiesToVideo) {
    auto script = std::make_shared<Script>();
    const ThreadRun one_second = run_thread(script, false);
    ASSERT_TRUE(one_second.ended.has_value()) << one_second.ended.error();
    const std::vector<std::string> first(one_second.samples.begin(), one_second.samples.begin() + 12);
    EXPECT_EQ(first, (std::vector<std::string>{"V0", "A0/1024", "V1", "A1024/1024", "V2", "A2048/1024", "V3",
                                               "A3072/1024", "V4", "V5", "A4096/1024", "V6"}));
    std::vector<std::string> frames;
    std::vector<std::string> blocks;
    for (const auto& sample : one_second.samples) {
        (sample[0] == 'V' ? frames : blocks).push_back(sample);
    }
    ASSERT_EQ(frames.size(), 60u);
    EXPECT_EQ(frames.back(), "V59");
    ASSERT_EQ(blocks.size(), 47u);
    EXPECT_EQ(blocks[45], "A46080/1024");
    EXPECT_EQ(blocks.back(), "A47104/896");
    // The last block (from 0.981 s) comes before frame 59 (0.983 s), which
    // follows alone once the audio has ended.
    EXPECT_EQ(std::vector<std::string>(one_second.samples.end() - 3, one_second.samples.end()),
              (std::vector<std::string>{"V58", "A47104/896", "V59"}));

    script = std::make_shared<Script>();
    script->duration = 0.0;
    const ThreadRun empty = run_thread(script, false);
    EXPECT_TRUE(empty.ended.has_value());
    EXPECT_TRUE(empty.samples.empty());
}

TEST(ExportRenderer, EndsWithoutASampleWhenCancelledOrWithoutATimeline) {
    quorel_log::testing::captured_log().take();
    auto script = std::make_shared<Script>();
    const ThreadRun cancelled = run_thread(script, true);
    EXPECT_TRUE(cancelled.ended.has_value());
    EXPECT_TRUE(cancelled.samples.empty());
    {
        std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->timelines, 1);
        EXPECT_EQ(script->renders, 0);
    }
    EXPECT_EQ(logged(quorel_log::Level::Debug),
              (std::vector<std::string>{"Renderer termination signal received, terminating renderer"}));

    script = std::make_shared<Script>();
    const ThreadRun no_timeline = run_thread(script, false, false);
    EXPECT_TRUE(no_timeline.ended.has_value());
    EXPECT_TRUE(no_timeline.samples.empty());
    EXPECT_EQ(logged(quorel_log::Level::Error),
              (std::vector<std::string>{"Failed to receive timeline, terminating renderer"}));
}

TEST(ExportRenderer, ARenderErrorEndsTheStreamAfterTheSamplesSentAndTheThreadFails) {
    auto script = std::make_shared<Script>();
    script->fail_at = 3;
    const ThreadRun run = run_thread(script, false);
    EXPECT_EQ(run.samples, (std::vector<std::string>{"V0", "A0/1024", "V1", "A1024/1024", "V2", "A2048/1024"}));
    ASSERT_FALSE(run.ended.has_value());
    EXPECT_EQ(run.ended.error(), "Failed to run renderer: Failed to render video frame: layer gone");
}

TEST(ExportRenderer, AGoneReceiverEndsTheThreadInFailure) {
    auto [frames_tx, frames_rx] = quorel_async::mpsc::channel<ev::RenderedSample>(ev::kFrameCapacity);
    auto [timeline_tx, timeline_rx] = quorel_async::mpsc::channel<quorel_render::timeline::Timeline>(1);
    auto thread = ev::RendererThread::spawn(
        ev::RendererInputs{export_options(), std::move(frames_tx), std::move(timeline_rx), {}},
        stand_in(std::make_shared<Script>()));
    ASSERT_TRUE(thread.has_value());
    { auto gone = std::move(frames_rx); }
    ASSERT_TRUE(timeline_tx.blocking_send(quorel_render::timeline::Timeline{}).has_value());
    const auto ended = thread->join();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), "Failed to run renderer: channel closed");
}

// The stand-in each body run draws with.
std::shared_ptr<Script> body_script;

ev::RendererFactory scripted_renderer(RendererOptions options) {
    EXPECT_EQ(options.framerate, 60u);
    EXPECT_EQ(options.sample_rate, 48000u);
    EXPECT_FALSE(options.stereo);
    EXPECT_FALSE(options.auto_noise_cancelling_speed);
    EXPECT_FALSE(options.skip_missing_noise_model);
    EXPECT_EQ(options.mode, quorel_render::renderer::RenderMode::VideoAndAudio);
    EXPECT_TRUE(options.deep_filter_model_path && options.deep_filter_model_path->filename() == "deepfilternet.tar.gz");
    EXPECT_TRUE(options.recurrent_model_path && options.recurrent_model_path->filename() == "nnnoiseless.rnn");
    return stand_in(body_script);
}

class OtherContext final : public quorel_task::TaskContext {
public:
    quorel_task::TaskId request_id() const override { return 1; }
    quorel_async::CancellationToken cancellation_token() const override { return {}; }
    boost::asio::awaitable<std::expected<void, std::string>> send_update(quorel_task::SharedUpdate) override {
        co_return std::expected<void, std::string>();
    }
    const std::type_info& type() const override { return typeid(OtherContext); }
};

std::string probe(const std::string& what, const fs::path& file) {
    const std::string command = "ffprobe -v error " + what + " '" + file.string() + "' 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

// The frames ffprobe counts in a file's video stream.
std::string frame_count(const fs::path& file) {
    return probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0", file);
}

class ExportVideoBody : public ::testing::Test {
protected:
    void SetUp() override {
        body_script = script;
        quorel_log::testing::captured_log().take();
    }
    void TearDown() override { body_script.reset(); }

    // The body's outcome: "result" or the error's text.
    std::string run(std::shared_ptr<quorel_task::TaskContext> context) {
        auto outcome = runtime.spawn(ev::export_project(args, std::move(context), &scripted_renderer)).blocking_join();
        EXPECT_TRUE(outcome.has_value());
        if (!outcome) {
            return "panicked";
        }
        return *outcome ? "result" : outcome->error().to_string();
    }
    std::string run() { return run(context); }

    // The progress records sent so far, as "time/total".
    std::vector<std::pair<double, double>> progress() {
        std::vector<std::pair<double, double>> sent;
        while (auto item = updates.second.try_recv()) {
            auto update = quorel::tasks::downcast_update<ev::ExportVideoTask>(item->second);
            EXPECT_TRUE(update.has_value());
            if (update) {
                const auto* p = update->get_if<quorel_store::ExportVideoTaskUpdate::Progress>();
                sent.emplace_back(p->time, p->total_time);
            }
        }
        return sent;
    }

    TempDir dir;
    fs::path output = dir.path() / "out.mp4";
    std::shared_ptr<Script> script = std::make_shared<Script>();
    quorel_store::ExportVideoTaskArgs args{quorel_export_timeline::testing::ProjectBuilder("P").project(),
                                           quorel_store::FilePath{output.string()},
                                           quorel_store::VideoEncoderKind::Hardware};
    quorel_async::CancellationToken token;
    std::pair<quorel_async::mpsc::Sender<quorel::tasks::worker_context::UpdateItem>,
              quorel_async::mpsc::Receiver<quorel::tasks::worker_context::UpdateItem>>
        updates = quorel_async::mpsc::channel<quorel::tasks::worker_context::UpdateItem>(64);
    std::shared_ptr<quorel_task::TaskContext> context =
        std::make_shared<quorel::tasks::worker_context::TaskWorkerContext>(token, updates.first, 1);
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("export-video-test", 1);
};

TEST_F(ExportVideoBody, OnlyATaskWorkerContextAndARealSizeRunIt) {
    EXPECT_EQ(run(std::make_shared<OtherContext>()), "other Invalid context type");
    args.project.render_target.width = 0;
    EXPECT_EQ(run(), "other Invalid render target size: 0x1080");
    EXPECT_FALSE(fs::exists(output));
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->timelines, 0);
}

TEST_F(ExportVideoBody, WritesEveryFrameAndReportsProgressFromTheStart) {
    script->duration = 0.5;
    EXPECT_EQ(run(), "result");
    EXPECT_EQ(frame_count(output), "30\n");
    EXPECT_TRUE(parts_of(output).empty());
    const auto sent = progress();
    ASSERT_FALSE(sent.empty());
    // The first tick is due at once, a second before the next; the select
    // takes it at random among samples the renderer already queued, so a
    // few may come first. The total is the timeline's, 0 for this project
    // without segments.
    EXPECT_LT(sent.front().first, 0.1);
    for (const auto& [time, total] : sent) {
        EXPECT_EQ(total, 0.0);
    }
    const auto info = logged(quorel_log::Level::Info);
    const auto first = std::find_if(info.begin(), info.end(),
                                    [](const std::string& line) { return line.starts_with("Exporting video: "); });
    ASSERT_NE(first, info.end());
    EXPECT_EQ(*first, fmt::format("Exporting video: {:.2f} / 0.00 seconds", sent.front().first));
}

TEST_F(ExportVideoBody, NothingToEncodeFailsAtTheFinishAndLeavesNoFile) {
    script->duration = 0.0;
    EXPECT_EQ(run(),
              "other Encoder has not been initialized correctly, this usually means some outputs did not "
              "receive any sample.");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The renderer's failure is the export's: its innermost cause first, the
// whole chain after it; nothing of the shorter file stays.
TEST_F(ExportVideoBody, ARenderErrorFailsWithTheRenderersCauseAndLeavesNoFile) {
    script->duration = 2.0;
    for (const std::uint32_t frame : {20U, 0U}) {
        SCOPED_TRACE(frame);
        script->fail_at = frame;
        // Failing on the first frame, the renderer sent nothing: its words
        // still come before the encoder's complaint that nothing came.
        EXPECT_EQ(run(), "other layer gone\nFailed to run renderer: Failed to render video frame: layer gone");
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// Cancelled before the first sample: the renderer is held at the timeline
// until the task has taken the cancellation.
TEST_F(ExportVideoBody, ACancelBeforeTheFirstSampleRemovesTheFile) {
    for (const bool file_gone : {false, true}) {
        SCOPED_TRACE(file_gone ? "file removed meanwhile" : "file still there");
        script = std::make_shared<Script>();
        script->gated = true;
        body_script = script;
        quorel_async::CancellationToken cancel;
        auto [sender, receiver] = quorel_async::mpsc::channel<quorel::tasks::worker_context::UpdateItem>(64);
        auto cancelled_context =
            std::make_shared<quorel::tasks::worker_context::TaskWorkerContext>(cancel, sender, 1);
        cancel.cancel();
        auto running = runtime.spawn(ev::export_project(args, cancelled_context, &scripted_renderer));
        std::vector<std::string> info;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::find(info.begin(), info.end(), "Received cancel signal, terminating export video task...") ==
                   info.end() &&
               std::chrono::steady_clock::now() < deadline) {
            const auto more = logged(quorel_log::Level::Info);
            info.insert(info.end(), more.begin(), more.end());
            std::this_thread::sleep_for(5ms);
        }
        // Written under its temporary name until finished.
        const auto parts = parts_of(output);
        EXPECT_EQ(parts.size(), 1u);
        const fs::path part = parts.empty() ? output : parts.front();
        EXPECT_FALSE(fs::exists(output));
        if (file_gone) {
            fs::remove(part);
        }
        script->open();
        auto outcome = running.blocking_join();
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->has_value());
        EXPECT_EQ(outcome->error().kind, quorel_task::TaskError::Kind::Cancelled);
        EXPECT_TRUE(fs::is_empty(dir.path()));
        {
            std::lock_guard lock(script->mutex);
            EXPECT_EQ(script->renders, 0);
        }
        const auto later = logged(quorel_log::Level::Info);
        info.insert(info.end(), later.begin(), later.end());
        EXPECT_EQ(std::count(info.begin(), info.end(), "Removing temporary video export path..."), file_gone ? 0 : 1);
    }
}

// A screen recording ("screen.mp4") and a microphone recording ("mic.wav")
// of `length` seconds on one scene, the screen full-frame at the render
// target's size; `with_camera`, a camera recording ("camera.mp4") too, in
// the camera's corner box over the screen.
quorel_store::Project fixture_project(const fs::path& media_dir, double length, int width = 640, int height = 360,
                                      bool with_camera = false) {
    using quorel_export_timeline::testing::ClipSegment;
    quorel_export_timeline::testing::ProjectBuilder builder("Fixture");
    builder.scene("s1", "A")
        .source("src-screen", "Screen")
        .source("src-mic", "Mic")
        .media("screen", (media_dir / "screen.mp4").string(), length, "src-screen")
        .media("mic", (media_dir / "mic.wav").string(), length, "src-mic")
        .clip("s1", "c-screen", "screen")
        .clip("s1", "c-mic", "mic")
        .video(ClipSegment{"v", 0, length, "s1", "t", "c-screen"}, quorel_store::VideoContentKind::Screen)
        .audio(ClipSegment{"a", 0, length, "s1", "t", "c-mic"});
    if (with_camera) {
        builder.source("src-camera", "Camera")
            .media("camera", (media_dir / "camera.mp4").string(), length, "src-camera")
            .clip("s1", "c-camera", "camera")
            .video(ClipSegment{"c", 0, length, "s1", "t", "c-camera"}, quorel_store::VideoContentKind::Camera);
    }
    quorel_store::Project project = builder.project();
    project.render_target.width = width;
    project.render_target.height = height;
    quorel_store::SceneTimelineSegment layout;
    layout.id = "l";
    layout.start = 0;
    layout.duration = length;
    layout.kind = quorel_store::SceneTimelineSegmentKind{quorel_store::SceneTimelineSegmentKind::Layout{
        with_camera ? quorel_store::LayoutKind{quorel_store::LayoutKind::ScreenWithCameraCorner{std::nullopt, std::nullopt}}
                    : quorel_store::LayoutKind{quorel_store::LayoutKind::ScreenFullscreen{std::nullopt}}}};
    project.scenes.at("s1").timeline.segments.insert_or_assign("l", std::move(layout));
    return project;
}

void ffmpeg(const std::string& args) {
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string export_line(const quorel_store::Project& project, const fs::path& output) {
    auto payload = quorel_task::payload_text(*quorel_store::make_args(quorel_store::ExportVideoTaskArgs{
        project, quorel_store::FilePath{output.string()}, quorel_store::VideoEncoderKind::Hardware}));
    EXPECT_TRUE(payload.has_value());
    return "export_video " + payload.value_or("") + "\n";
}

// The medias of `fixture_project` in `folder`, `seconds` long: a picture of
// `size` that changes `rate` times a second, and a tone.
void fixture_media(const fs::path& folder, int seconds, const std::string& size = "1280x720", int rate = 30) {
    const std::string length = std::to_string(seconds);
    ffmpeg("-f lavfi -i testsrc=size=" + size + ":rate=" + std::to_string(rate) + " -t " + length +
           " -pix_fmt yuv420p '" + (folder / "screen.mp4").string() + "'");
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + length + " '" + (folder / "mic.wav").string() +
           "'");
}

// Each test makes the medias it exports.
class ExportVideoTask : public ::testing::Test {
protected:

    TempDir home;
    TempDir dir;
    fs::path d = dir.path();
};

TEST_F(ExportVideoTask, ExportsTheFixtureProjectThroughATaskWorker) {
    fixture_media(d, 2);
    const fs::path output = d / "export.mp4";
    const fs::path empty_output = d / "empty.mp4";
    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    tool.write_input(export_line(fixture_project(d, 2.0), output));
    tool.write_input(export_line(quorel_export_timeline::testing::ProjectBuilder("Empty").project(), empty_output));
    tool.close_input();
    ASSERT_EQ(tool.wait(280s), 0) << tool.out() << tool.err();
    const std::string& out = tool.out();
    EXPECT_NE(out.find("result 1 {\"type\":\"ExportVideoTaskResult\",\"output_path\":\"" + output.string() + "\"}\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("error 2 {\"Other\":\"Encoder has not been initialized correctly, this usually means some "
                       "outputs did not receive any sample.\"}\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(empty_output));
    EXPECT_TRUE(parts_of(empty_output).empty());

    const std::string update(
        R"(update 1 \{"type":"ExportVideoTaskUpdate","Progress":\{"time":([0-9.e-]+),"total_time":2\.0\}\})");
    int updates = 0;
    for (const auto& line : quorel::testing::lines_of(out)) {
        if (const auto match = quorel::testing::match_whole(line, update)) {
            ++updates;
            EXPECT_LE(std::stod((*match)[1]), 2.0) << line;
        }
    }
    EXPECT_GE(updates, 1) << out;
    // The worker's log is on standard error.
    const std::string& log = tool.err();
    // The first tick is due at once (a few queued samples may come first).
    const auto first = quorel::testing::search_first(log, R"(Exporting video: (\d+\.\d\d) / 2\.00 seconds)");
    ASSERT_TRUE(first) << log;
    EXPECT_LT(std::stod(first->at(1)), 0.1) << log;

    EXPECT_EQ(probe("-select_streams v:0 -show_entries stream=codec_name,width,height,r_frame_rate,nb_frames "
                    "-of csv=p=0",
                    output),
              "h264,640,360,60/1,120\n");
    EXPECT_EQ(probe("-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of csv=p=0", output),
              "aac,48000,1\n");
    EXPECT_EQ(probe("-show_entries format=nb_streams -of csv=p=0", output), "2\n");
    EXPECT_EQ(probe("-show_entries format=format_name -of default=nw=1:nk=1", output), "mov,mp4,m4a,3gp,3g2,mj2\n");
    std::ifstream file(output, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("moof"), std::string::npos);
    EXPECT_NE(bytes.find("moov"), std::string::npos);
}

// Video exports into one folder at once, two of them to one file: each
// writes a temporary file of its own and none replaces another's finished
// file, so every one ends complete, the second to finish of the two under
// the next free name, which its result gives. Their pictures' sizes differ,
// since identical requests would join one run. On a busy machine one of the
// two may start only once the other has finished: it then began with the
// file there, which it replaces as the user chose to, and the folder holds
// the later export's picture under the name.
TEST_F(ExportVideoTask, ExportsIntoOneFolderAtOnceEachEndComplete) {
    // Long enough for the exports to overlap whatever their workers' start.
    fixture_media(d, 6, "320x240");
    const fs::path out = d / "out";
    fs::create_directories(out);
    struct Export {
        fs::path output;
        int width;
    };
    const std::vector<Export> outputs = {{out / "same.mp4", 320}, {out / "same.mp4", 256}, {out / "other.mp4", 320}};
    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    std::string lines;
    for (const auto& e : outputs) {
        lines += export_line(fixture_project(d, 6.0, e.width, 240), e.output);
    }
    tool.write_input(lines);
    tool.close_input();
    ASSERT_EQ(tool.wait(280s), 0) << tool.out() << tool.err();
    std::set<std::string> results;
    // Where each request's first update and its result stand in the output.
    std::map<int, std::size_t> first_update;
    std::map<int, std::size_t> result_at;
    const auto out_lines = quorel::testing::lines_of(tool.out());
    for (std::size_t at = 0; at < out_lines.size(); ++at) {
        const auto& line = out_lines[at];
        if (const auto match = quorel::testing::match_whole(
                line, R"re(result ([123]) \{"type":"ExportVideoTaskResult","output_path":"([^"]+)"\})re")) {
            results.insert((*match)[2]);
            result_at.emplace(std::stoi((*match)[1]), at);
            first_update.emplace(std::stoi((*match)[1]), at);
        } else if (const auto update = quorel::testing::match_whole(line, R"re(update ([123]) .*)re")) {
            first_update.emplace(std::stoi((*update)[1]), at);
        }
    }
    ASSERT_EQ(result_at.size(), 3U) << tool.out();
    // A request's first update follows its claim of the name, a result its
    // commit: each of the two ran while the other had not finished.
    const bool overlapped = first_update[1] < result_at[2] && first_update[2] < result_at[1];
    std::set<std::string> expected_names{"same.mp4", "other.mp4"};
    if (overlapped) {
        expected_names.insert("same_2.mp4");
    } else {
        const int later = result_at[1] > result_at[2] ? 1 : 2;
        EXPECT_EQ(probe("-select_streams v:0 -show_entries stream=width -of csv=p=0", out / "same.mp4"),
                  std::to_string(outputs[static_cast<std::size_t>(later - 1)].width) + "\n")
            << tool.out();
    }
    std::set<std::string> expected_results;
    for (const std::string& name : expected_names) {
        expected_results.insert((out / name).string());
    }
    EXPECT_EQ(results, expected_results) << tool.out();
    for (const std::string& name : expected_names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(
            probe("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0", out / name),
            "360\n");
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, expected_names);
}

TEST_F(ExportVideoTask, ACancelStopsTheExportAndRemovesTheFile) {
    // Cancelled under way: ten pictures a second are enough, and two minutes
    // outlast the two updates awaited even in an optimised build.
    fixture_media(d, 120, "320x240", 10);
    const fs::path output = d / "long.mp4";
    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    tool.write_input(export_line(fixture_project(d, 120.0), output));
    // Under way: the second update comes a second after the first.
    ASSERT_TRUE(tool.wait_for_output("update 1 ", 240s)) << tool.out() << tool.err();
    ASSERT_TRUE(tool.wait_for_output("update 1 ", 240s, tool.out().find("update 1 ") + 1)) << tool.out() << tool.err();
    tool.write_input("cancel 1\n");
    // Awaited while the worker runs: one slow to end at the end of input is
    // killed with what its log writer still held.
    EXPECT_TRUE(tool.wait_for_error("Removing temporary video export path...", 240s)) << tool.err();
    tool.close_input();
    ASSERT_EQ(tool.wait(240s), 0) << tool.out() << tool.err();
    const std::string& out = tool.out();
    EXPECT_NE(out.find("error 1 \"Cancelled\"\n"), std::string::npos) << out;
    const std::string& log = tool.err();
    const auto received = log.find("Received cancel signal, terminating export video task...");
    EXPECT_NE(received, std::string::npos) << log;
    EXPECT_LT(received, log.find("Removing temporary video export path...")) << log;
    EXPECT_FALSE(fs::exists(output));
}

// The models are looked up beside the executable: a copy of the programs
// whose resources lack the RNNoise model, which ships, fails before it opens
// the file.
TEST_F(ExportVideoTask, AMissingModelFailsBeforeTheFileIsOpened) {
    fixture_media(d, 2);
    const fs::path bin = d / "bin";
    quorel::testing::install_quorel_into(bin);
    fs::copy_file(fs::path(QUOREL_BIN_DIR) / "quorel-tasks", bin / "quorel-tasks");
    fs::create_directories(bin / "resources");
    const fs::path output = d / "never.mp4";
    LiveProcess tool((bin / "quorel-tasks").string(), {}, quorel::testing::test_env(home.path()));
    tool.write_input(export_line(fixture_project(d, 2.0), output));
    tool.close_input();
    ASSERT_EQ(tool.wait(240s), 0) << tool.out() << tool.err();
    // The directory lookup quotes the path it tried.
    EXPECT_NE(tool.out().find("error 1 {\"Other\":\"Resource not found: \\\"" +
                              (bin / "resources" / "nnnoiseless.rnn").string() + "\\\"\"}\n"),
              std::string::npos)
        << tool.out();
    EXPECT_FALSE(fs::exists(output));
}

// Where the user's folder refuses the file: each export fails with the
// system's reason and the chosen name, and leaves nothing behind. The
// read-only and the full folder are small file systems of the worker's own,
// mounted in a namespace that ends with it; the listing of both is taken in
// it once the exports are done.
TEST_F(ExportVideoTask, AFolderThatRefusesTheFileFailsWithTheReasonAndLeavesNothing) {
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no user and mount namespaces here to mount a small file system in";
    }
    fixture_media(d, 2, "320x240");
    const fs::path ro = d / "ro";
    const fs::path full = d / "full";
    fs::create_directories(ro);
    fs::create_directories(full);
    struct Case {
        fs::path output;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {ro / "out.mp4", "Read-only file system"},
        {full / "out.mp4", "No space left on device"},
        {d / "nowhere" / "out.mp4", "No such file or directory"},
    };
    std::string script = "mount -t tmpfs -o ro,size=64k none '" + ro.string() + "' && mount -t tmpfs -o size=96k none '" +
                         full.string() + "' && '" + std::string(QUOREL_BIN_DIR) +
                         "/quorel-tasks'; echo listing; ls -A '" + ro.string() + "' '" + full.string() + "'";
    LiveProcess tool("/usr/bin/unshare", {"-rm", "sh", "-c", script}, quorel::testing::test_env(home.path()));
    for (const auto& c : cases) {
        tool.write_input(export_line(fixture_project(d, 2.0), c.output));
    }
    tool.close_input();
    ASSERT_EQ(tool.wait(280s), 0) << tool.out() << tool.err();
    const std::string& out = tool.out();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].output.string());
        EXPECT_NE(out.find("error " + std::to_string(i + 1) + " {\"Other\":\"" + cases[i].reason + " (" +
                           cases[i].output.string() + ")\"}\n"),
                  std::string::npos)
            << out;
    }
    const auto listing = out.find("listing\n");
    ASSERT_NE(listing, std::string::npos) << out;
    // `ls` lists the two folders in name order, each empty.
    EXPECT_EQ(out.substr(listing), "listing\n" + full.string() + ":\n\n" + ro.string() + ":\n") << out;
    EXPECT_FALSE(fs::exists(d / "nowhere"));
}

// A file-size limit (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write
// fails rather than the worker) stands in for a full disk wherever no file
// system can be mounted: the write's failure is the reason, and the partial
// file goes.
TEST_F(ExportVideoTask, AFileSizeLimitFailsTheExportWithTheReasonAndLeavesNothing) {
    fixture_media(d, 2, "320x240");
    const fs::path output = d / "limited" / "out.mp4";
    fs::create_directories(output.parent_path());
    const std::string script = "ulimit -f 256; trap '' XFSZ; exec '" + std::string(QUOREL_BIN_DIR) + "/quorel-tasks'";
    LiveProcess tool("/bin/sh", {"-c", script}, quorel::testing::test_env(home.path()));
    tool.write_input(export_line(fixture_project(d, 2.0), output));
    tool.close_input();
    ASSERT_EQ(tool.wait(280s), 0) << tool.out() << tool.err();
    EXPECT_NE(tool.out().find("error 1 {\"Other\":\"File too large (" + output.string() + ")\"}\n"),
              std::string::npos)
        << tool.out();
    EXPECT_TRUE(fs::is_empty(output.parent_path()));
}

// A recording the timeline needs that is not there fails the export before
// any file is written, named as the user knows it, instead of exporting a
// blank picture or silence in its place.
TEST_F(ExportVideoTask, AMissingRecordingFailsTheExportNamingIt) {
    struct Case {
        std::string file;
        std::string reason;
    };
    const std::vector<Case> cases = {{"mic.wav", "The microphone recording " + (d / "mic.wav").string() + " is missing"},
                                     {"screen.mp4", "The screen recording " + (d / "screen.mp4").string() + " is missing"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fixture_media(d, 2, "320x240");
        fs::remove(d / c.file);
        const fs::path output = d / "out.mp4";
        quorel_store::Project project = fixture_project(d, 2.0);
        project.sources.at("src-mic").kind = quorel_store::SourceKind{quorel_store::SourceKind::Microphone{}};
        project.sources.at("src-screen").kind = quorel_store::SourceKind{quorel_store::SourceKind::Screen{false}};
        LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
        tool.write_input(export_line(project, output));
        tool.close_input();
        ASSERT_EQ(tool.wait(240s), 0) << tool.out() << tool.err();
        EXPECT_NE(tool.out().find("error 1 {\"Other\":\"" + c.reason + "\"}\n"), std::string::npos) << tool.out();
        EXPECT_FALSE(fs::exists(output));
        EXPECT_TRUE(parts_of(output).empty());
    }
}

// Zeroes `length` bytes from the middle of the first `mdat` box's payload of
// an MP4 file: the index and the packets' places stay, their contents go.
void zero_middle_of_media_data(const fs::path& file, std::size_t length) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    std::string bytes((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) {
            size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
        }
        if (bytes.compare(at + 4, 4, "mdat") == 0) {
            ASSERT_GE(size, 8 + length + 16) << file;
            io.seekp(static_cast<std::streamoff>(at + 8 + (size - 8 - length) / 2));
            io.write(std::string(length, '\0').data(), static_cast<std::streamsize>(length));
            return;
        }
        ASSERT_GE(size, 8U) << "a box of another size form in " << file;
        at += size;
    }
    FAIL() << "no mdat box in " << file;
}

// A recording damaged mid-file (a block of its picture's data zeroed) still
// opens; the export fails where the picture cannot be read, naming the file
// and the part of the timeline, instead of a success with the background in
// the hole. Nothing stays of the file.
TEST_F(ExportVideoTask, MediaDamagedMidFileFailsTheExportNamingIt) {
    fixture_media(d, 4, "320x240");
    const fs::path screen = d / "screen.mp4";
    zero_middle_of_media_data(screen, fs::file_size(screen) / 4);
    const fs::path output = d / "damaged.mp4";
    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    tool.write_input(export_line(fixture_project(d, 4.0, 320, 240), output));
    tool.close_input();
    ASSERT_EQ(tool.wait(240s), 0) << tool.out() << tool.err();
    const auto failed = quorel::testing::search_first(
        tool.out(), "error 1 \\{\"Other\":\"The media ([^ ]+) cannot be read from ([0-9.]+) s to ([0-9.]+) s of the "
                    "timeline: ");
    ASSERT_TRUE(failed) << tool.out();
    EXPECT_EQ(failed->at(1), screen.string());
    // The hole is in the middle of the data (the picture's first key frame
    // takes much of the first half): the frames before it were exported.
    EXPECT_GT(std::stod(failed->at(2)), 0.25) << tool.out();
    EXPECT_LT(std::stod(failed->at(2)), 3.5) << tool.out();
    EXPECT_EQ(std::stod(failed->at(3)), 4.0) << tool.out();
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(parts_of(output).empty());
}

// A last scene without segments: the file lasts the duration the timeline
// resolves to, the total the progress reports.
TEST_F(ExportVideoTask, ATrailingEmptySceneExportsTheResolvedDuration) {
    fixture_media(d, 2, "320x240");
    quorel_store::Project project = fixture_project(d, 2.0, 320, 240);
    // After the fixture's scene "A" in `seq` order.
    quorel_store::Scene empty;
    empty.id = "s2";
    empty.seq = quorel_store::LSeq{"B"};
    project.scenes.insert_or_assign("s2", std::move(empty));
    const fs::path output = d / "trailing.mp4";
    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    tool.write_input(export_line(project, output));
    tool.close_input();
    ASSERT_EQ(tool.wait(240s), 0) << tool.out() << tool.err();
    ASSERT_NE(tool.out().find("result 1 "), std::string::npos) << tool.out() << tool.err();
    const auto total = quorel::testing::search_first(tool.out(), R"("total_time":([0-9.e-]+))");
    ASSERT_TRUE(total) << tool.out();
    const double resolved = std::stod(total->at(1));
    EXPECT_GE(resolved, 2.0);
    EXPECT_NEAR(std::stod(probe("-show_entries format=duration -of csv=p=0", output)), resolved, 0.05);
    EXPECT_EQ(frame_count(output), std::to_string(static_cast<int>(std::ceil(resolved * 60.0 - 1e-9))) + "\n");
}

// Every frame of the timeline is shown for its full 1/60 s, the last one
// too: decoders count the timeline's frames, and the picture lasts as long
// as the sound, within one AAC frame (1024 samples at 48000 Hz).
TEST_F(ExportVideoTask, TheFileShowsEveryFrameOfTheTimelineToItsEnd) {
    fixture_media(d, 12, "320x240");
    struct Case {
        double length;
        int frames;
    };
    // 664 frames: the length where players were seen to show one frame less.
    const std::vector<Case> cases = {{664.0 / 60.0, 664}, {0.75, 45}, {11.0 / 60.0, 11}};
    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        tool.write_input(export_line(fixture_project(d, cases[i].length, 320, 240), d / fmt::format("out{}.mp4", i)));
    }
    tool.close_input();
    ASSERT_EQ(tool.wait(280s), 0) << tool.out() << tool.err();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].length);
        const fs::path output = d / fmt::format("out{}.mp4", i);
        EXPECT_EQ(frame_count(output), std::to_string(cases[i].frames) + "\n");
        const double video = std::stod(probe("-select_streams v:0 -show_entries stream=duration -of csv=p=0", output));
        const double audio = std::stod(probe("-select_streams a:0 -show_entries stream=duration -of csv=p=0", output));
        EXPECT_NEAR(video, cases[i].frames / 60.0, 1e-3);
        EXPECT_NEAR(audio, video, 1024.0 / 48000.0);
    }
}

// The project of fixture_project with its audio segment denoised in `mode`.
// Its picture at 160 x 120: only the sound is looked at, and every frame is
// rendered and encoded all the same.
quorel_store::Project denoised_project(const fs::path& media_dir, double length, quorel_store::NoiseCancellingMode mode) {
    quorel_store::Project project = fixture_project(media_dir, length, 160, 120);
    auto* clip = project.scenes.at("s1").timeline.segments.at("a").kind.get_if<quorel_store::SceneTimelineSegmentKind::AudioClip>();
    clip->noise_cancelling_filter = 1.0;
    clip->noise_cancelling_mode = mode;
    return project;
}

// Noise cancelling as a fresh install has it: the RNNoise weights ship, no
// DeepFilterNet model does. `Speed` and `Auto` export speech under white
// noise denoised (the noise between the words down by 10 dB or more, the
// speech's energy within 3 dB); `Quality` fails with what is missing; the
// worker says once that `Auto` takes the RNNoise stage.
TEST_F(ExportVideoTask, NoiseCancellingExportsWithTheShippedModelAndQualityNamesTheMissingOne) {
    const auto fixture = quorel_nc_test::noisy_speech();
    ASSERT_FALSE(fixture.clean.empty()) << "espeak-ng or ffmpeg failed";
    const fs::path raw = d / "noisy.f32";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(fixture.noisy.data()),
               static_cast<std::streamsize>(fixture.noisy.size() * sizeof(float)));
    ffmpeg("-f f32le -ar 48000 -ac 1 -i '" + raw.string() + "' -c:a pcm_f32le '" + (d / "mic.wav").string() + "'");
    const double length = static_cast<double>(fixture.noisy.size()) / quorel_nc_test::kRate;
    ffmpeg("-f lavfi -i testsrc=size=160x120:rate=30 -t " + std::to_string(length + 1) + " -pix_fmt yuv420p '" +
           (d / "screen.mp4").string() + "'");

    using Mode = quorel_store::NoiseCancellingMode;
    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    // One after the other, so that an idle worker takes the next.
    tool.write_input(export_line(denoised_project(d, length, Mode::Speed), d / "speed.mp4"));
    ASSERT_TRUE(tool.wait_for_output("result 1 ", 240s)) << tool.out() << tool.err();
    tool.write_input(export_line(denoised_project(d, length, Mode::Auto), d / "auto.mp4"));
    ASSERT_TRUE(tool.wait_for_output("result 2 ", 240s)) << tool.out() << tool.err();
    tool.write_input(export_line(denoised_project(d, length, Mode::Quality), d / "quality.mp4"));
    tool.close_input();
    ASSERT_EQ(tool.wait(280s), 0) << tool.out() << tool.err();
    const std::string& out = tool.out();
    for (const auto& [id, name] : {std::pair{1, "speed.mp4"}, std::pair{2, "auto.mp4"}}) {
        EXPECT_NE(out.find("result " + std::to_string(id) + " {\"type\":\"ExportVideoTaskResult\",\"output_path\":\"" +
                           (d / name).string() + "\"}\n"),
                  std::string::npos)
            << out;
    }
    const fs::path resources = fs::canonical(QUOREL_BIN_DIR) / "resources";
    // The reason first, as the notification shows it; then the chain.
    EXPECT_NE(out.find("error 3 {\"Other\":\"Noise cancelling \\\"Quality\\\" needs the model deepfilternet.tar.gz in " +
                       resources.string() + ", which is not installed; choose \\\"Speed\\\"\\nFailed to run renderer: "),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(d / "quality.mp4"));
    EXPECT_TRUE(parts_of(d / "quality.mp4").empty());
    // Once in each worker process, however many exports it ran.
    const std::size_t workers = quorel::testing::count_of(out, "spawn ");
    EXPECT_GE(workers, 1U) << out;
    EXPECT_EQ(quorel::testing::count_of(tool.err(), "deepfilternet.tar.gz is not installed: noise cancelling"), workers)
        << tool.err();

    for (const char* name : {"speed", "auto"}) {
        SCOPED_TRACE(name);
        const fs::path decoded = d / (std::string(name) + ".f32");
        ffmpeg("-i '" + (d / (std::string(name) + ".mp4")).string() + "' -vn -ac 1 -ar 48000 -f f32le '" +
               decoded.string() + "'");
        std::ifstream in(decoded, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> exported(bytes.size() / sizeof(float));
        std::memcpy(exported.data(), bytes.data(), exported.size() * sizeof(float));
        ASSERT_GE(exported.size(), fixture.noisy.size()) << exported.size();
        // The RNNoise stage is one 480-sample frame late.
        const auto measures =
            quorel_nc_test::measure(fixture, std::span<const float>(exported).subspan(480, fixture.noisy.size()));
        EXPECT_GE(measures.noise_drop_db, 10.0);
        EXPECT_LE(std::abs(measures.speech_change_db), 3.0);
    }
}

// The export actor's video exports through quorel-actor-sim, whose task
// workers render: a finished export's notification opens its file, a
// cancelled one leaves none.
TEST_F(ExportVideoTask, TheExportActorShowsAVideoExportToItsEndOrItsCancel) {
    // What the actor shows does not depend on the picture's size. The
    // cancelled export only has to outlast the cancel, which follows its
    // first progress: ten seconds take many times longer to export.
    fixture_media(d, 2, "320x240");
    TempDir long_media;
    const fs::path l = long_media.path();
    fixture_media(l, 10, "320x240", 10);
    auto env = quorel::testing::test_env(home.path());
    env["PULSE_SERVER"] = "unix:" + (home.path() / "no-sound-server").string();
    LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", {}, env);
    // Applies the actors' commands until the output holds `text`.
    auto wait_for = [&](const std::string& text) { return quorel::testing::apply_until_output(sim, text, 240s); };
    for (auto [id, project] :
         {std::pair{"p1", fixture_project(d, 2.0, 320, 240)}, std::pair{"p2", fixture_project(l, 10.0)}}) {
        project.id = id;
        quorel_store::GenericCommand create;
        create.kind = quorel_store::CommandKind{quorel_store::CommandKind::ProjectCreate{std::move(project)}};
        sim.write_input(quorel_store::to_json_text(create) + "\n");
    }
    const fs::path output = d / "export.mp4";
    sim.write_input(R"({"op":"export_video","project_id":"p1","path":")" + output.string() + "\"}\n");
    ASSERT_TRUE(wait_for(R"("title":"Export complete")")) << sim.out() << sim.err();
    EXPECT_NE(sim.out().find(R"({"kind":"request.open_file_in_folder","path":")" + output.string() + "\"}"),
              std::string::npos)
        << sim.out();
    ASSERT_TRUE(wait_for("event desktop.project.export_video.succeeded {}")) << sim.out();
    EXPECT_GT(fs::file_size(output), 0U);

    const fs::path cancelled = d / "cancelled.mp4";
    const std::size_t from = sim.out().size();
    sim.write_input(R"({"op":"export_video","project_id":"p2","path":")" + cancelled.string() + "\"}\n");
    // Running once its first progress has reached the notification.
    ASSERT_TRUE(wait_for(R"("kind":"notification.update")")) << sim.out() << sim.err();
    sim.write_input(R"({"op":"cancel_export_video","task_id":2})" "\n");
    ASSERT_TRUE(wait_for(R"("title":"Export cancelled")")) << sim.out() << sim.err();
    // The events print from the analytics thread, the commands as they come.
    ASSERT_TRUE(wait_for("event desktop.project.export_video.failed {}")) << sim.out();
    EXPECT_NE(sim.out().find("event desktop.project.export_video.canceled {}", from), std::string::npos) << sim.out();
    EXPECT_FALSE(fs::exists(cancelled));
    sim.write_input(R"({"op":"cancel_export_video","task_id":2})" "\n");
    ASSERT_TRUE(wait_for("error Task not found: 2")) << sim.out();

    // A failed export says why in its notification.
    const fs::path refused = d / "nowhere" / "refused.mp4";
    sim.write_input(R"({"op":"export_video","project_id":"p1","path":")" + refused.string() + "\"}\n");
    ASSERT_TRUE(wait_for(R"("title":"Export failed")")) << sim.out() << sim.err();
    EXPECT_NE(sim.out().find(R"("description":"No such file or directory ()" + refused.string() + ")\""),
              std::string::npos)
        << sim.out();
    sim.close_input();
    EXPECT_EQ(sim.wait(60s), 0) << sim.err();
}

// Not a test: prints the `quorel-tasks` line that exports the fixture project
// over the medias in $QUOREL_EXPORT_MEDIA ($QUOREL_EXPORT_SECONDS long, 10 by
// default; with the camera in its corner where the folder holds one) at
// 1920 x 1080 to $QUOREL_EXPORT_OUTPUT, for the export benchmark.
TEST(ExportVideoDriver, PrintsTheBenchmarkLine) {
    const char* media = std::getenv("QUOREL_EXPORT_MEDIA");
    const char* output = std::getenv("QUOREL_EXPORT_OUTPUT");
    const char* seconds = std::getenv("QUOREL_EXPORT_SECONDS");
    if (media == nullptr || output == nullptr) {
        GTEST_SKIP() << "the benchmark's entry point: set QUOREL_EXPORT_MEDIA and QUOREL_EXPORT_OUTPUT";
    }
    const double length = seconds != nullptr ? std::stod(seconds) : 10.0;
    const bool camera = fs::exists(fs::path(media) / "camera.mp4");
    std::cout << export_line(fixture_project(media, length, 1920, 1080, camera), output) << std::flush;
}

// Not a test: prints the `quorel-tasks` line that exports, as recordings,
// the take of the same fixture project (camera and microphone joined, the
// screen apart) into $QUOREL_EXPORT_OUTPUT, for the recordings benchmark.
TEST(ExportRecordingsDriver, PrintsTheBenchmarkLine) {
    const char* media = std::getenv("QUOREL_EXPORT_MEDIA");
    const char* output = std::getenv("QUOREL_EXPORT_OUTPUT");
    const char* seconds = std::getenv("QUOREL_EXPORT_SECONDS");
    if (media == nullptr || output == nullptr) {
        GTEST_SKIP() << "the benchmark's entry point: set QUOREL_EXPORT_MEDIA and QUOREL_EXPORT_OUTPUT";
    }
    const double length = seconds != nullptr ? std::stod(seconds) : 60.0;
    quorel_store::Project project = fixture_project(media, length, 1920, 1080, true);
    using quorel_store::SourceKind;
    for (const auto& [source, kind] : {std::pair{"src-screen", SourceKind{SourceKind::Screen{false}}},
                                       std::pair{"src-camera", SourceKind{SourceKind::Camera{}}},
                                       std::pair{"src-mic", SourceKind{SourceKind::Microphone{}}}}) {
        project.sources.at(source).kind = kind;
    }
    project.medias.at("mic").kind = quorel_store::MediaKind::Audio;
    for (auto& [id, clip] : project.scenes.at("s1").takes.at("t").clips) {
        clip.source = project.medias.at(clip.media).project_source;
    }
    auto payload = quorel_task::payload_text(*quorel_store::make_args(quorel_store::ExportRecordingsTaskArgs{
        std::move(project), quorel_store::FilePath{output}, quorel_store::ExportRecordingsOptions{true},
        quorel_store::VideoEncoderKind::Hardware}));
    ASSERT_TRUE(payload.has_value());
    std::cout << "export_recordings " << *payload << "\n" << std::flush;
}

}  // namespace
