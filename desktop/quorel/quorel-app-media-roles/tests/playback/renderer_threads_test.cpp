/*
 * Runs the playback renderer set on real threads and checks how it takes requests, ends and sets
 * thread priorities, with scripted renderers doing the drawing. The fixture gives each of the
 * three renderers its own script, shared between the test and the renderer's factory, and sends
 * requests through `run()`. Answers come from other threads, so tests poll with `eventually()` or
 * `logged()` and then look at the scripts, the channel lanes, the captured log, the panic hook or
 * /proc. What a script should do is set before `spawn()`; after that it is read under its lock.
 * Teardown lets held frames go and waits until no renderer thread is left, so that one test's
 * threads do not show up in the next.
 */
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_playback/channel.hpp"
#include "quorel/service/services/playback/render.hpp"

namespace {

using namespace quorel_time::literals;

namespace channel = quorel_playback::channel;
using quorel::service::services::playback::render::PlaybackRenderers;
using quorel::service::services::playback::render::RendererFactory;
using quorel::service::services::playback::render::RendererKind;
using quorel::service::services::playback::render::ThreadRenderer;
using quorel_render::RenderError;

// Polls until `done` holds, for about 20 s at most. `done` runs at least once and possibly many
// times, always on the caller's thread, so a predicate may gather results across calls, as the one
// collecting seek ids does.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A frame that carries only its index, as a time in thirtieths of a second: index 15 stands at
// 15/30 = 0.5 s. Tests recognise a frame by `time().value`; there are no pixels, so `data()` is
// null.
class StillFrame final : public quorel_sample::VideoSample {
public:
    explicit StillFrame(std::int64_t index) : index_(index) {}
    std::uint32_t width() const override { return 4; }
    std::uint32_t height() const override { return 4; }
    quorel_time::Time time() const override { return {index_, 30}; }
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override { return nullptr; }

private:
    std::int64_t index_;
};

// What a stand-in renderer does and what was asked of it; shared with the
// test, which reads it under the lock. While `held`, a frame waits for
// `release()` before it is drawn.
struct RendererScript {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::chrono::milliseconds frame_time{0};
    // Index at which the script runs out: 1000 frames at 30 per second are about 33 s.
    std::int64_t frames = 1000;
    std::optional<RenderError> failure;
    // Index of the next frame to draw; a seek sets it and each drawn frame moves it on by one.
    std::int64_t position = 0;
    int timelines = 0;
    std::vector<double> seeks;
    std::vector<bool> skips;

    // Returns a copy taken under the lock, so a test can compare a whole vector while the renderer
    // goes on appending to it. The mutex is not recursive: do not call this while holding it.
    template <class T>
    T read(T RendererScript::*field) {
        std::lock_guard lock(mutex);
        return this->*field;
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        released.notify_all();
    }
};

// Frames of 30 per second, each taking `frame_time` to render.
class ScriptedRenderer final : public ThreadRenderer {
public:
    explicit ScriptedRenderer(std::shared_ptr<RendererScript> script) : script_(std::move(script)) {}

    void set_timeline(quorel_render::timeline::Timeline) override {
        std::lock_guard lock(script_->mutex);
        ++script_->timelines;
    }
    void seek(quorel_time::Ticks t) override {
        std::lock_guard lock(script_->mutex);
        script_->seeks.push_back(quorel_time::seconds(t));
        // Adding 0.5 before the cast rounds to the nearest frame, so a product just below a whole
        // number does not land one frame early. 0.5 s gives 15.5 and so 15; 2.0 s gives 60.
        script_->position = static_cast<std::int64_t>(quorel_time::seconds(t) * 30.0 + 0.5);
    }
    void set_skip_transitions(bool skip) override {
        std::lock_guard lock(script_->mutex);
        script_->skips.push_back(skip);
    }
    quorel_render::renderer::Rendered<quorel_render::video::RenderedFrame> render_video_frame() override {
        // Sleeps on a copy of the value, outside the lock, so that the test can read the script
        // while a slow frame is under way.
        std::this_thread::sleep_for(script_->read(&RendererScript::frame_time));
        std::unique_lock lock(script_->mutex);
        // Waiting gives up the mutex, which lets the test see the recorded seeks while the frame
        // is held. The predicate makes a release that came before the wait count too.
        script_->released.wait(lock, [this] { return !script_->held; });
        // The failure stays set, so every later call would fail as well. It comes before the
        // end-of-frames check and leaves `position` untouched.
        if (script_->failure) {
            return std::unexpected(*script_->failure);
        }
        if (script_->position >= script_->frames) {
            return std::nullopt;
        }
        // The increment comes after the use: the first frame after a seek has exactly the index
        // that was sought.
        return quorel_render::video::RenderedFrame{std::make_shared<StillFrame>(script_->position++), {}};
    }
    // The same class serves as the audio renderer, which these tests use for its requests and its
    // thread, not for sound.
    quorel_render::renderer::Rendered<quorel_render::renderer::AudioBlock> render_audio_frame() override {
        return std::nullopt;
    }

private:
    std::shared_ptr<RendererScript> script_;
};

RendererFactory scripted(std::shared_ptr<RendererScript> script) {
    // The factory holds its own reference to the script, so the script lives as long as the
    // factory or a renderer made by it needs it, whatever the test does with its pointer.
    return [script] { return std::unique_ptr<ThreadRenderer>(std::make_unique<ScriptedRenderer>(script)); };
}

// The nice value the tests run at, which a thread left alone keeps: not 0
// under `nice`.
int inherited_nice() { return ::getpriority(PRIO_PROCESS, 0); }

// The nice value of each renderer thread, by its name.
std::vector<std::pair<std::string, int>> renderer_nice_values() {
    std::vector<std::pair<std::string, int>> values;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        // The video and the HD thread both go by "video_renderer", so the result tells them apart
        // only by their nice values. Other threads of the process are passed over.
        if (name != "video_renderer" && name != "audio_renderer") {
            continue;
        }
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        if (stat.rfind(')') == std::string::npos) {
            continue;  // ended meanwhile
        }
        // After the name in parentheses: state is field 3, nice field 19.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // Reads 17 fields, 3 to 19, each overwriting the last, so `field` ends up holding the nice
        // value.
        for (int i = 3; i <= 19; ++i) {
            fields >> field;
        }
        values.emplace_back(name, std::stoi(field));
    }
    // Sorted by name, then by value, so tests can compare with a fixed list whatever order the
    // directory gives.
    std::ranges::sort(values);
    return values;
}

// Whatever the panic hooks saw, across threads.
struct PanicRecorder {
    PanicRecorder() {
        // The hook keeps `this` and may run on a renderer thread, hence the lock. The recorder
        // must stay where it is until its destructor clears the hooks, which takes away every
        // registered hook, not just this one.
        quorel_panic::add_hook([this](std::string_view message) {
            std::lock_guard lock(mutex);
            messages.emplace_back(message);
        });
    }
    ~PanicRecorder() { quorel_panic::clear_hooks(); }
    // Gives a copy and keeps the messages, despite the name.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::mutex mutex;
    std::vector<std::string> messages;
};

class RendererThreads : public testing::Test {
protected:
    // Discards what was logged before this test, so that `logged()` cannot match an older line.
    void SetUp() override { quorel_log::testing::captured_log().take(); }
    void TearDown() override {
        // A test that failed while a frame was held lets it go.
        for (auto* script : {video_.get(), hd_.get(), audio_.get()}) {
            script->release();
        }
        // Comes after the scripts are released: a thread still waiting inside
        // `render_video_frame()` could not get round to its `Terminate`.
        release();
        // The next test counts renderer threads: these end first.
        EXPECT_TRUE(eventually([] { return renderer_nice_values().empty(); }));
        log_lines();
    }

    // Without an argument the audio renderer is scripted like the others; a test passes its own
    // factory to make creation fail.
    void spawn(RendererFactory audio = nullptr) {
        auto spawned = PlaybackRenderers::spawn_with(runtime_.executor(), scripted(video_),
                                                     audio ? std::move(audio) : scripted(audio_), scripted(hd_));
        ASSERT_TRUE(spawned) << spawned.error();
        renderers_ = std::move(*spawned);
    }

    // Lets the set go and waits until every thread that was still running
    // has taken its `Terminate` (or has ended before).
    void release() {
        // Teardown calls this again after a test that released the set itself; the second call
        // then does nothing.
        if (!renderers_) {
            return;
        }
        std::weak_ptr<PlaybackRenderers> gone = renderers_;
        renderers_.reset();
        // Gives work queued on the runtime a turn after the fixture's reference is gone. The
        // expired weak pointer then shows that nothing else kept the set alive.
        runtime_.block_on(quorel_async::sleep(std::chrono::milliseconds(1)));
        ASSERT_TRUE(gone.expired());
    }

    // Blocks the test until the call has its result. Success means that the request was taken, not
    // that the renderer has acted on it: a render whose frame cannot be delivered still succeeds
    // here. Effects therefore need `eventually()` or `logged()`.
    std::expected<void, quorel_playback::Error> run(
        boost::asio::awaitable<std::expected<void, quorel_playback::Error>> call) {
        return runtime_.block_on(std::move(call));
    }

    // Every line logged so far under the renderers' target, kept for the
    // test's later looks.
    const std::vector<std::string>& log_lines() {
        // Taking empties the capture, so lines are gathered in `lines_`; a line passed over while
        // looking for another is still found later. Each is stored as level, space, message, such
        // as "WARN No audio source registered, ignoring render request".
        for (auto& line : quorel_log::testing::captured_log().take()) {
            if (line.target == quorel::service::services::playback::render::kTarget) {
                lines_.push_back(std::string(quorel_log::level_name(line.level)) + " " + line.message);
            }
        }
        return lines_;
    }
    // Matches the whole line, level included, not a part of it.
    bool logged(const std::string& line) {
        return eventually([&] {
            const auto& lines = log_lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    // Declared before `renderers_`, so it is destroyed after it.
    quorel_async::Runtime runtime_ = quorel_async::Runtime::current_thread("renderers-test");
    std::shared_ptr<RendererScript> video_ = std::make_shared<RendererScript>();
    std::shared_ptr<RendererScript> audio_ = std::make_shared<RendererScript>();
    std::shared_ptr<RendererScript> hd_ = std::make_shared<RendererScript>();
    std::shared_ptr<PlaybackRenderers> renderers_;
    std::vector<std::string> lines_;
};

// Empties the lane and gives the ids in the order received. An id is returned only once, so a
// caller that polls has to add up the results itself.
std::vector<std::uint32_t> seek_ids_of(channel::Receiver<channel::VideoSourceItem>& lane) {
    std::vector<std::uint32_t> ids;
    auto items = lane.drain();
    for (const auto& item : items.value()) {
        ids.push_back(item.seek_id());
    }
    return ids;
}

// A renderer far behind comes back to its requests after 60 ms of frames.
TEST_F(RendererThreads, OneRequestRendersForSixtyMillisecondsAtMost) {
    // Frames end at about 25, 50 and 75 ms, so the third is the one that crosses the 60 ms budget.
    video_->frame_time = std::chrono::milliseconds(25);
    spawn();
    auto [video_tx, video_rx] = channel::channel<channel::VideoSourceItem>(30);
    ASSERT_TRUE(run(renderers_->register_video_source(std::move(video_tx))));
    ASSERT_TRUE(run(renderers_->set_timeline({})));
    ASSERT_TRUE(run(renderers_->seek(RendererKind::Video, 0.0_s, 1)));
    // Sent while the first seek may still be rendering. Drawing all 1000 frames for that one would
    // take 25 s, longer than the 20 s `eventually()` waits for id 2.
    ASSERT_TRUE(run(renderers_->seek(RendererKind::Video, 10.0_s, 2)));
    std::vector<std::uint32_t> ids;
    ASSERT_TRUE(eventually([&] {
        for (auto id : seek_ids_of(video_rx)) {
            ids.push_back(id);
        }
        return std::find(ids.begin(), ids.end(), 2U) != ids.end();
    }));
    const auto first = std::count(ids.begin(), ids.end(), 1U);
    // Three frames fit in the budget; one more may be under way when it ends.
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 4);
}

TEST_F(RendererThreads, SkipTransitionsIsSetOnlyByExactlyTrue) {
    spawn();
    ASSERT_TRUE(run(renderers_->set_parameter("skip_transitions", "true")));
    ASSERT_TRUE(run(renderers_->set_parameter("skip_transitions", "True")));
    ASSERT_TRUE(run(renderers_->set_parameter("other", "true")));
    // Sent last as a marker: once a renderer has counted this timeline, it has been through the
    // parameters sent before it.
    ASSERT_TRUE(run(renderers_->set_timeline({})));
    for (auto* script : {video_.get(), hd_.get()}) {
        ASSERT_TRUE(eventually([&] { return script->read(&RendererScript::timelines) == 1; }));
        // "true" gave true, "True" gave false, and the parameter named "other" left no entry.
        EXPECT_EQ(script->read(&RendererScript::skips), (std::vector<bool>{true, false}));
    }
    ASSERT_TRUE(eventually([&] { return audio_->read(&RendererScript::timelines) == 1; }));
    // The absence means something only because the timeline, sent after the parameters, has
    // already arrived.
    EXPECT_TRUE(audio_->read(&RendererScript::skips).empty());
}

TEST_F(RendererThreads, AFailedSendEndsTheVideoRendererAlone) {
    PanicRecorder panics;
    spawn();
    {
        // The receiver dies at the end of this block, so the registered lane is closed before the
        // first frame is sent.
        auto [video_tx, video_rx] = channel::channel<channel::VideoSourceItem>(30);
        ASSERT_TRUE(run(renderers_->register_video_source(std::move(video_tx))));
    }
    ASSERT_TRUE(run(renderers_->set_timeline({})));
    ASSERT_TRUE(run(renderers_->render(RendererKind::Video, 0.0_s)));
    const std::string error = "Video renderer error: failed to send value on channel: channel closed";
    EXPECT_TRUE(logged("ERROR " + error));
    // The thread ends some time after it logs the error, and until then a request may still be
    // accepted.
    ASSERT_TRUE(eventually([&] { return !run(renderers_->render(RendererKind::Video, 0.0_s)); }));
    EXPECT_EQ(run(renderers_->seek(RendererKind::Video, 1.0_s, 3)).error().message, "channel closed");
    // The timeline goes to all three renderers; one that has ended is enough to make the call
    // fail, though the others still run.
    EXPECT_FALSE(run(renderers_->set_timeline({})));
    const auto panicked = panics.taken();
    EXPECT_NE(std::find(panicked.begin(), panicked.end(), error), panicked.end());
    // The others go on.
    EXPECT_TRUE(run(renderers_->render(RendererKind::Audio, 0.0_s)));
    // The accepted request alone would not show that the audio thread is alive; this warning comes
    // from handling it.
    EXPECT_TRUE(logged("WARN No audio source registered, ignoring render request"));
}

// The log gets the whole chain; the abnormal end only the outermost message.
TEST_F(RendererThreads, ARenderErrorIsLoggedWithItsCausesAndEndsTheThread) {
    PanicRecorder panics;
    // Outermost message first. The log joins all three with ": ", while the panic message has only
    // the first.
    const RenderError failure{{"Failed to render video frame", "Failed to render layers at time 1", "Decoder gave up"}};
    video_->failure = failure;
    hd_->failure = failure;
    spawn();
    auto [video_tx, video_rx] = channel::channel<channel::VideoSourceItem>(30);
    auto [hd_tx, hd_rx] = channel::channel<channel::VideoSamplePtr>(2);
    ASSERT_TRUE(run(renderers_->register_video_source(std::move(video_tx))));
    ASSERT_TRUE(run(renderers_->register_hd_video_source(std::move(hd_tx))));
    ASSERT_TRUE(run(renderers_->set_timeline({})));
    ASSERT_TRUE(run(renderers_->render(RendererKind::Video, 0.0_s)));
    ASSERT_TRUE(run(renderers_->render(RendererKind::HdVideo, 0.0_s)));
    EXPECT_TRUE(logged(
        "ERROR Video renderer error: Failed to render video frame: Failed to render layers at time 1: Decoder gave up"));
    EXPECT_TRUE(logged("ERROR HD video renderer error: Failed to render video frame: Failed to render layers at time "
                       "1: Decoder gave up"));
    // Both threads must have stopped taking requests before the panic messages are compared.
    ASSERT_TRUE(eventually([&] {
        return !run(renderers_->render(RendererKind::Video, 0.0_s)) && !run(renderers_->render(RendererKind::HdVideo, 0.0_s));
    }));
    // Exactly one message: the HD renderer's error is logged but does not reach the panic hook.
    EXPECT_EQ(panics.taken(), std::vector<std::string>{"Video renderer error: Failed to render video frame"});
}

TEST_F(RendererThreads, ReleaseTerminatesEveryThreadStillRunning) {
    PanicRecorder panics;
    // The audio renderer cannot be made: its thread ends at once.
    spawn([]() -> std::expected<std::unique_ptr<ThreadRenderer>, RenderError> {
        return std::unexpected(RenderError::of("AudioRenderer only supports mono audio at the moment"));
    });
    ASSERT_TRUE(logged("ERROR Audio renderer error: AudioRenderer only supports mono audio at the moment"));
    // Waits until the audio thread takes no more requests, so that the release below meets a set
    // with one renderer already gone.
    ASSERT_TRUE(eventually([&] { return !run(renderers_->render(RendererKind::Audio, 0.0_s)); }));
    release();
    EXPECT_TRUE(logged("DEBUG Video renderer termination request received, terminating renderer"));
    EXPECT_TRUE(logged("DEBUG HD video renderer termination request received, terminating renderer"));
    // The full comparison also shows that the two threads ended by `Terminate` added no panic
    // message.
    EXPECT_EQ(panics.taken(),
              std::vector<std::string>{"Audio renderer error: AudioRenderer only supports mono audio at the moment"});
}

TEST_F(RendererThreads, ReleaseEndsTheAudioRendererToo) {
    spawn();
    release();
    // The audio renderer's line names no kind, unlike those of the video and HD renderers.
    EXPECT_TRUE(logged("DEBUG Renderer termination request received, terminating renderer"));
}

// A second lane of the same kind is let go: the session sees it closed.
TEST_F(RendererThreads, TheFirstRegistrationOfEachKindStays) {
    spawn();
    auto [first_tx, first_rx] = channel::channel<channel::VideoSourceItem>(30);
    auto [second_tx, second_rx] = channel::channel<channel::VideoSourceItem>(30);
    auto [hd_tx, hd_rx] = channel::channel<channel::VideoSamplePtr>(2);
    auto [hd_again_tx, hd_again_rx] = channel::channel<channel::VideoSamplePtr>(2);
    ASSERT_TRUE(run(renderers_->register_video_source(std::move(first_tx))));
    // The second registration succeeds as a call; that it was turned down shows only in the
    // warning and the closed lane.
    ASSERT_TRUE(run(renderers_->register_video_source(std::move(second_tx))));
    ASSERT_TRUE(run(renderers_->register_hd_video_source(std::move(hd_tx))));
    ASSERT_TRUE(run(renderers_->register_hd_video_source(std::move(hd_again_tx))));
    EXPECT_TRUE(logged("WARN Video source already registered, ignoring new registration"));
    EXPECT_TRUE(logged("WARN HD video source already registered, ignoring new registration"));
    // `try_recv()` is false only for a closed lane. On an open but empty one the result is true
    // and the optional inside it is empty, so this waits for the senders to be dropped.
    EXPECT_TRUE(eventually([&] { return !second_rx.try_recv() && !hd_again_rx.try_recv(); }));
    ASSERT_TRUE(run(renderers_->set_timeline({})));
    ASSERT_TRUE(run(renderers_->seek(RendererKind::Video, 0.0_s, 1)));
    ASSERT_TRUE(run(renderers_->render(RendererKind::HdVideo, 0.0_s)));
    // Frames on the first lanes show that the later registrations did not displace them.
    EXPECT_TRUE(eventually([&] { return first_rx.len() > 0 && hd_rx.len() > 0; }));
}

// The session starts before the service publishes its first timeline.
TEST_F(RendererThreads, RequestsBeforeTheFirstTimelineRenderNothing) {
    spawn();
    auto [video_tx, video_rx] = channel::channel<channel::VideoSourceItem>(30);
    auto [hd_tx, hd_rx] = channel::channel<channel::VideoSamplePtr>(2);
    ASSERT_TRUE(run(renderers_->register_video_source(std::move(video_tx))));
    ASSERT_TRUE(run(renderers_->register_hd_video_source(std::move(hd_tx))));
    ASSERT_TRUE(run(renderers_->seek(RendererKind::Video, 0.5_s, 1)));
    ASSERT_TRUE(run(renderers_->render(RendererKind::HdVideo, 0.5_s)));
    EXPECT_TRUE(logged("DEBUG Video renderer has no timeline yet, ignoring render request"));
    EXPECT_TRUE(logged("DEBUG HD video renderer has no timeline yet, ignoring render request"));
    // The log lines above show that both requests have been handled, so the lanes are empty
    // because nothing was rendered and not because it is too early.
    EXPECT_EQ(video_rx.len(), 0U);
    EXPECT_EQ(hd_rx.len(), 0U);

    // The seek was taken: the first render after the timeline goes on from it.
    ASSERT_TRUE(run(renderers_->set_timeline({})));
    ASSERT_TRUE(run(renderers_->render(RendererKind::Video, 0.5_s)));
    ASSERT_TRUE(run(renderers_->render(RendererKind::HdVideo, 0.5_s)));
    ASSERT_TRUE(eventually([&] { return video_rx.len() > 0 && hd_rx.len() > 0; }));
    auto first = video_rx.try_recv();
    // The outer check rules out a closed lane, the inner one an empty lane.
    ASSERT_TRUE(first && *first);
    const auto& frame = std::get<channel::VideoSourceItem::Frame>((*first)->value);
    // The render request carries no seek id; the frame has the id of the seek taken before the
    // timeline.
    EXPECT_EQ(frame.seek_id, 1U);
    // 0.5 s at 30 frames per second is frame 15.
    EXPECT_EQ(frame.sample->time().value, 15);
    auto hd_frame = hd_rx.try_recv();
    ASSERT_TRUE(hd_frame && *hd_frame);
    EXPECT_EQ((**hd_frame)->time().value, 15);
}

// While the HD renderer draws a frame, held until the test has queued a
// timeline and two renders: the timeline is taken, of the renders only the
// newest.
TEST_F(RendererThreads, HdRendererCoalescesRendersButKeepsTimelines) {
    // Set before the thread exists, so the very first frame is already held.
    hd_->held = true;
    spawn();
    auto [hd_tx, hd_rx] = channel::channel<channel::VideoSamplePtr>(2);
    ASSERT_TRUE(run(renderers_->register_hd_video_source(std::move(hd_tx))));
    ASSERT_TRUE(run(renderers_->set_timeline({})));
    ASSERT_TRUE(run(renderers_->render(RendererKind::HdVideo, 0.0_s)));
    // The recorded seek shows that the thread has taken the first render and is on its way into
    // the held frame. Without this wait, the requests below could merge with the first one.
    ASSERT_TRUE(eventually([&] { return hd_->read(&RendererScript::seeks).size() == 1; }));
    ASSERT_TRUE(run(renderers_->set_timeline({})));
    ASSERT_TRUE(run(renderers_->render(RendererKind::HdVideo, 1.0_s)));
    ASSERT_TRUE(run(renderers_->render(RendererKind::HdVideo, 2.0_s)));
    hd_->release();
    // One frame for each render carried out: the held one and the newest. The render at 1.0 s
    // leaves neither a frame nor a seek.
    ASSERT_TRUE(eventually([&] { return hd_rx.len() == 2; }));
    EXPECT_EQ(hd_->read(&RendererScript::timelines), 2);
    EXPECT_EQ(hd_->read(&RendererScript::seeks), (std::vector<double>{0.0, 2.0}));
    auto items = hd_rx.drain().value();
    EXPECT_EQ(items[0]->time().value, 0);
    // 2.0 s at 30 frames per second is frame 60.
    EXPECT_EQ(items[1]->time().value, 60);
}

// Capabilities are a thread's own, and a new thread starts with its
// creator's: without CAP_SYS_NICE here, the renderer threads are refused.
class NiceCapability {
public:
    // Keeps the calling thread's capability sets, which the destructor writes back. Create and
    // destroy the object on the same thread, or another thread's sets would be overwritten.
    NiceCapability() { syscall(SYS_capget, &header_, saved_); }
    bool held() const { return (saved_[0].effective & (1U << CAP_SYS_NICE)) != 0; }
    void drop() {
        __user_cap_data_struct data[2] = {saved_[0], saved_[1]};
        // Clears only the effective bit. The permitted set keeps the capability, which is what
        // allows the destructor to make it effective again.
        data[0].effective &= ~(1U << CAP_SYS_NICE);
        syscall(SYS_capset, &header_, data);
    }
    ~NiceCapability() { syscall(SYS_capset, &header_, saved_); }

private:
    // Process id 0 means the calling thread. Version 3 spreads each set over two 32-bit words,
    // hence the arrays of two; CAP_SYS_NICE lies in the first.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

TEST_F(RendererThreads, ThePriorityRaiseIsRefusedSilently) {
    {
        // The threads are created inside this block and so start without the capability; at its
        // end only the test's own thread gets its saved sets back.
        NiceCapability capability;
        capability.drop();
        spawn();
    }
    auto [video_tx, video_rx] = channel::channel<channel::VideoSourceItem>(30);
    ASSERT_TRUE(run(renderers_->register_video_source(std::move(video_tx))));
    ASSERT_TRUE(run(renderers_->set_timeline({})));
    ASSERT_TRUE(run(renderers_->seek(RendererKind::Video, 0.0_s, 1)));
    ASSERT_TRUE(eventually([&] { return video_rx.len() > 0; }));
    // Each renderer has to answer a request before the nice values are read, so that none is
    // looked at before it has tried to raise itself.
    ASSERT_TRUE(eventually([&] { return audio_->read(&RendererScript::timelines) == 1; }));
    ASSERT_TRUE(eventually([&] { return hd_->read(&RendererScript::timelines) == 1; }));
    const int inherited = inherited_nice();
    EXPECT_EQ(renderer_nice_values(),
              (std::vector<std::pair<std::string, int>>{
                  {"audio_renderer", inherited}, {"video_renderer", inherited}, {"video_renderer", inherited}}));
    for (const auto& line : log_lines()) {
        // `rfind` from position 0 tests for a prefix: a refused raise may leave nothing above
        // DEBUG in the log.
        EXPECT_EQ(line.rfind("DEBUG", 0), 0U) << line;
    }
}

TEST_F(RendererThreads, TheVideoAndAudioThreadsRunAheadOfTheHdThread) {
    // Only asked here, never dropped; its destructor writes back the sets it found.
    NiceCapability capability;
    if (!capability.held()) {
        GTEST_SKIP() << "raising a thread's priority needs CAP_SYS_NICE";
    }
    spawn();
    // The threads raise themselves first thing; the first request answered
    // comes after.
    ASSERT_TRUE(run(renderers_->set_timeline({})));
    ASSERT_TRUE(eventually([&] { return video_->read(&RendererScript::timelines) == 1; }));
    ASSERT_TRUE(eventually([&] { return audio_->read(&RendererScript::timelines) == 1; }));
    // -20 is the highest priority a nice value can give. The HD thread keeps the inherited value
    // and so sorts after the video thread of the same name.
    EXPECT_EQ(renderer_nice_values(), (std::vector<std::pair<std::string, int>>{{"audio_renderer", -20},
                                                                              {"video_renderer", -20},
                                                                              {"video_renderer", inherited_nice()}}));
}

}  // namespace
