// The recording actor over stand-in channels for the local-capture, recovery
// and sound-effect actors, a store of its own and a clock the tests move on:
// the countdown and its skip and cancel, the start, stop, pause and resume
// with their analytics events, the service's reports as store commands, the
// dialog after a capture error and the recovery after a crash.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorel/process/main/runtime/actors/recording/actor.hpp"
#include "quorel_analytics/analytics.hpp"
#include "quorel_async/oneshot.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store_core/manager.hpp"

namespace quorel::process::main::runtime::actors::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorel_store::LocalCaptureError;
using quorel_store::LocalCaptureStatus;
using quorel_store::RecorderStatus;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kLimit = 30s;
constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::recording";

// Waits in real time for what a test checks.
template <class F>
bool eventually(F condition) {
    const auto deadline = SteadyClock::now() + kLimit;
    while (!condition()) {
        if (SteadyClock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Time moves only when the test says so; every sleep waits for it.
class ManualClock {
public:
    util::wait::Clock clock() {
        return {[this] {
                    std::lock_guard lock(mutex_);
                    return now_;
                },
                [this](SteadyClock::duration duration) -> boost::asio::awaitable<void> {
                    auto [wake, woken] = quorel_async::oneshot::channel<std::monostate>();
                    {
                        std::lock_guard lock(mutex_);
                        slept_.push_back(duration);
                        sleepers_.push_back({now_ + duration, std::move(wake)});
                    }
                    (void)co_await woken.recv();
                }};
    }
    std::size_t sleeping() {
        std::lock_guard lock(mutex_);
        return sleepers_.size();
    }
    // Waits for a sleeper, then wakes those due after `duration`.
    bool advance(SteadyClock::duration duration) {
        if (!eventually([this] { return sleeping() > 0; })) {
            return false;
        }
        std::lock_guard lock(mutex_);
        now_ += duration;
        std::erase_if(sleepers_, [this](Sleeper& sleeper) {
            if (sleeper.at > now_) {
                return false;
            }
            (void)std::move(sleeper.wake).send(std::monostate{});
            return true;
        });
        return true;
    }
    std::vector<SteadyClock::duration> slept() {
        std::lock_guard lock(mutex_);
        return slept_;
    }

private:
    struct Sleeper {
        SteadyClock::time_point at;
        quorel_async::oneshot::Sender<std::monostate> wake;
    };
    std::mutex mutex_;
    SteadyClock::time_point now_{};
    std::vector<Sleeper> sleepers_;
    std::vector<SteadyClock::duration> slept_;
};

// The analytics events of the test binary, without the "desktop." prefix.
class Events {
public:
    static Events& get() {
        static Events* events = [] {
            auto* made = new Events;
            (void)quorel_analytics::init({}, [made](quorel_analytics::Event event) {
                std::lock_guard lock(made->mutex_);
                made->names_.push_back(event.name.substr(std::string_view("desktop.").size()));
            });
            return made;
        }();
        return *events;
    }
    std::vector<std::string> take() {
        quorel_analytics::flush();
        std::lock_guard lock(mutex_);
        return std::exchange(names_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

local_capture::LocalCaptureEvent error_event(std::optional<std::string> source, LocalCaptureError error) {
    return local_capture::event::ErrorPacket{std::move(source), std::make_shared<const LocalCaptureError>(std::move(error))};
}

std::string text_of(const quorel_store::GenericCommand& command) {
    std::string text = quorel_store::to_json_text(command.kind);
    if (command.scope) {
        text += ' ' + quorel_store::to_json_text(*command.scope);
    }
    return text;
}

const std::string kHidden = R"({"kind":"recorder.countdown.update","countdown":null})";
const std::string kStart = R"({"kind":"request.recorder.start_recording"})";
const std::string kStop = R"({"kind":"request.recorder.stop_recording","close_recorder":true,"show_preview":true})";
std::string shown(int n) { return R"({"kind":"recorder.countdown.update","countdown":)" + std::to_string(n) + "}"; }
std::string status_command(const std::string& status) {
    return R"({"kind":"recorder.status.update","status":)" + status + "}";
}

class RecordingActorTest : public ::testing::Test {
protected:
    RecordingActorTest() {
        ::setenv("QUOREL_DIALOG_ANSWERS", (dir_ / "answers").c_str(), 1);
        ::setenv("QUOREL_DIALOG_LOG", (dir_ / "dialogs").c_str(), 1);
        fs::create_directories(dir_);
        Events::get().take();
        quorel_log::testing::captured_log().take();
        auto [capture_requests, capture_receiver] =
            quorel_async::mpsc::channel<local_capture::LocalCaptureActorRequest>(local_capture::kRequestCapacity);
        capture_requests_.emplace(std::move(capture_receiver));
        auto [events, first] = quorel_async::broadcast::channel<local_capture::LocalCaptureEvent>(16);
        { auto dropped = std::move(first); }
        auto [commands, command_receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(64);
        commands_.emplace(std::move(command_receiver));
        auto [recoveries, recovery_receiver] = quorel_async::mpsc::channel<recovery::RecoveryActorRequest>(32);
        recoveries_.emplace(std::move(recovery_receiver));
        auto [beeps, beep_receiver] = quorel_async::mpsc::channel<sound_effect::BeepRequest>(32);
        beeps_.emplace(std::move(beep_receiver));
        local_capture::LocalCaptureActorHandle capture(std::move(capture_requests), std::move(events), {}, {});
        recording_events_.emplace(capture.recording_events());
        handle_.emplace(spawn(runtime_.executor(),
                              {std::move(capture), std::move(commands), store_, recovery::RecoveryActorHandle(recoveries),
                               sound_effect::SoundEffectActorHandle(beeps), clock_.clock()}));
    }
    ~RecordingActorTest() override {
        ::unsetenv("QUOREL_DIALOG_ANSWERS");
        ::unsetenv("QUOREL_DIALOG_LOG");
        fs::remove_all(dir_);
    }

    void request(boost::asio::awaitable<SendResult> sent) { ASSERT_TRUE(runtime_.block_on(std::move(sent)).has_value()); }
    // On the recording's own channel, as the local capture actor sends them.
    void publish(local_capture::LocalCaptureEvent event) {
        auto recorded = local_capture::recording_event_of(event);
        ASSERT_TRUE(recorded.has_value());
        ASSERT_TRUE(recording_events_->send(std::move(*recorded)));
    }
    // An event whose command shows that the events before it, and the
    // requests the actor had already read, were handled. The actor picks
    // between a ready event and a ready request at random, so a request
    // still queued may come after it: wait for that request's own effect.
    void expect_marker() {
        publish(local_capture::event::StatusUpdate{LocalCaptureStatus{LocalCaptureStatus::Ready{}}});
        EXPECT_EQ(next_command(), status_command(R"({"kind":"Ready"})"));
    }

    std::string next_command() {
        return runtime_.block_on([this]() -> boost::asio::awaitable<std::string> {
            auto command = co_await quorel_async::timeout(kLimit, commands_->recv_op());
            co_return command && *command ? text_of(**command) : std::string("(none)");
        }());
    }
    std::vector<std::string> next_commands(std::size_t count) {
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < count; ++i) {
            texts.push_back(next_command());
        }
        return texts;
    }
    template <class T>
    std::optional<T> next_of(std::optional<quorel_async::mpsc::Receiver<T>>& receiver) {
        return runtime_.block_on([&receiver]() -> boost::asio::awaitable<std::optional<T>> {
            auto value = co_await quorel_async::timeout(kLimit, receiver->recv_op());
            co_return value ? std::move(*value) : std::nullopt;
        }());
    }

    void set_state(const std::function<void(quorel_store::Root&)>& change) {
        runtime_.block_on([this, &change]() -> boost::asio::awaitable<void> {
            auto view = co_await store_->view()->write();
            change(view->root);
        }());
    }
    void set_status(RecorderStatus status) {
        set_state([&status](quorel_store::Root& root) { root.recorder.status = status; });
    }
    // Project "p", scene "s" with take "t" of `clips` (clip id to media id),
    // the active one.
    void set_take(std::vector<std::pair<std::string, std::string>> clips) {
        set_state([&clips](quorel_store::Root& root) {
            quorel_store::Take take;
            take.id = "t";
            for (const auto& [clip_id, media] : clips) {
                quorel_store::Clip clip;
                clip.id = clip_id;
                clip.media = media;
                take.clips.emplace(clip_id, std::move(clip));
            }
            quorel_store::Scene scene;
            scene.id = "s";
            scene.takes.emplace("t", std::move(take));
            quorel_store::Project project;
            project.id = "p";
            project.scenes.emplace("s", std::move(scene));
            root.projects.emplace("p", std::move(project));
            root.recorder.active_target = quorel_store::RecorderTarget{"p", "s", {}};
            root.recorder.active_take = "t";
        });
    }

    // The actor's log lines since the last call, "LEVEL message".
    static std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        for (const auto& line : quorel_log::testing::captured_log().take()) {
            if (line.target == kTarget) {
                lines.push_back(std::string(quorel_log::level_name(line.level)) + ' ' + line.message);
            }
        }
        return lines;
    }
    // The actor's lines up to `last`, which the countdown task may log after
    // the commands a test has already read.
    static std::vector<std::string> log_lines_until(const std::string& last) {
        std::vector<std::string> lines;
        (void)eventually([&] {
            std::ranges::copy(log_lines(), std::back_inserter(lines));
            return std::ranges::find(lines, last) != lines.end();
        });
        return lines;
    }
    std::string dialogs() const {
        std::ifstream in(dir_ / "dialogs");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void answers(const std::string& text) const { std::ofstream(dir_ / "answers") << text; }

    // Polled every 100 ms until 3 s have passed.
    void run_out_readiness_wait() {
        for (int i = 0; i < 30; ++i) {
            ASSERT_TRUE(clock_.advance(100ms)) << i;
        }
        ASSERT_TRUE(eventually([] {
            return std::ranges::count(log_lines(), std::string("ERROR Recorder not ready, cannot start countdown")) == 1;
        }));
    }

    // 3, 2 and 1, a second of the test's clock apart.
    void expect_three_ticks() {
        for (int n = 3; n > 0; --n) {
            if (n < 3) {
                ASSERT_TRUE(clock_.advance(1s));
            }
            EXPECT_EQ(next_command(), shown(n));
        }
    }

    static RecorderStatus ready() { return RecorderStatus{RecorderStatus::Ready{}}; }
    static RecorderStatus recording() { return RecorderStatus{RecorderStatus::Recording{1.0}}; }

    // A folder per test: the dialogs read a new answers file from its first line.
    fs::path dir_ = fs::temp_directory_path() / ("recording-actor-test-" + std::to_string(::getpid()) + '-' +
                                                 std::to_string(++tests_run_));
    static inline int tests_run_ = 0;
    // Outlive the runtime, whose tasks may still use them.
    ManualClock clock_;
    std::shared_ptr<quorel_store_core::StoreManager> store_ = quorel_store_core::StoreManager::create();
    quorel_async::Runtime runtime_ = quorel_async::Runtime::multi_thread("recording-test", 2);
    std::optional<quorel_async::mpsc::Receiver<local_capture::LocalCaptureActorRequest>> capture_requests_;
    std::optional<quorel_async::mpsc::UnboundedSender<local_capture::RecordingEvent>> recording_events_;
    std::optional<quorel_async::mpsc::Receiver<quorel_store::GenericCommand>> commands_;
    std::optional<quorel_async::mpsc::Receiver<recovery::RecoveryActorRequest>> recoveries_;
    std::optional<quorel_async::mpsc::Receiver<sound_effect::BeepRequest>> beeps_;
    std::optional<RecordingActorHandle> handle_;
};

// --- The countdown ---

TEST_F(RecordingActorTest, AReadyRecorderCountsAtOnceWithABeepATickAndThenAsksForTheStart) {
    set_status(ready());
    // The second request comes before the first countdown has run a step,
    // and is turned away while that countdown waits for the test's clock.
    request(handle_->start_countdown());
    request(handle_->start_countdown());
    const std::string warning = "WARN Countdown already in progress, skipping";
    auto lines = log_lines_until(warning);
    expect_three_ticks();
    ASSERT_TRUE(clock_.advance(1s));
    EXPECT_EQ(next_commands(2), (std::vector<std::string>{kHidden, kStart}));
    expect_marker();
    // No readiness poll before the first tick: only the ticks slept.
    EXPECT_EQ(clock_.slept(), (std::vector<SteadyClock::duration>{1s, 1s, 1s}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(beeps_->try_recv().has_value()) << i;
    }
    EXPECT_FALSE(beeps_->try_recv().has_value());
    std::ranges::copy(log_lines(), std::back_inserter(lines));
    EXPECT_EQ(std::ranges::count(lines, warning), 1);
    std::erase(lines, warning);
    EXPECT_EQ(lines, (std::vector<std::string>{
                               "INFO Waiting for recorder to be ready...",
                               "INFO Recording starting in 3 seconds...",
                               "INFO Recording starting in 2 seconds...",
                               "INFO Recording starting in 1 seconds...",
                           }));
}

TEST_F(RecordingActorTest, ARecorderNeverReadyShowsNoCountdownAndKeepsTheTokenForASkip) {
    request(handle_->start_countdown());
    run_out_readiness_wait();
    EXPECT_EQ(clock_.slept(), std::vector<SteadyClock::duration>(30, 100ms));
    expect_marker();
    // The token of a countdown that led to no start is still there.
    request(handle_->skip_countdown());
    EXPECT_EQ(next_commands(2), (std::vector<std::string>{kHidden, kStart}));
}

TEST_F(RecordingActorTest, ACancelDuringTheReadinessWaitShowsNoTickOnceTheRecorderIsReady) {
    request(handle_->start_countdown());
    ASSERT_TRUE(eventually([this] { return clock_.sleeping() == 1; }));
    request(handle_->cancel_countdown());
    EXPECT_EQ(next_command(), kHidden);
    set_status(ready());
    ASSERT_TRUE(clock_.advance(100ms));
    EXPECT_EQ(next_command(), kHidden);
    EXPECT_EQ(log_lines_until("INFO Countdown cancelled, skipping"),
              (std::vector<std::string>{"INFO Waiting for recorder to be ready...", "INFO Countdown cancelled, skipping"}));
    expect_marker();
    EXPECT_FALSE(beeps_->try_recv().has_value());
    // Taken: a second cancel finds none. The marker is an event, which the
    // actor may take before a request still queued: the line comes first.
    request(handle_->cancel_countdown());
    const std::string none = "WARN Countdown cancellation requested but no cancellation token found";
    EXPECT_EQ(log_lines_until(none), std::vector<std::string>{none});
    expect_marker();
}

TEST_F(RecordingActorTest, ASkipBeforeTheLastLookStartsOnceAndTheCountdownEndsWithoutAStart) {
    set_status(ready());
    request(handle_->start_countdown());
    expect_three_ticks();
    // During the sleep after the last tick.
    request(handle_->skip_countdown());
    EXPECT_EQ(next_commands(2), (std::vector<std::string>{kHidden, kStart}));
    ASSERT_TRUE(clock_.advance(1s));
    EXPECT_EQ(next_command(), kHidden);
    auto lines = log_lines_until("INFO Countdown cancelled, skipping");
    EXPECT_EQ(lines.back(), "INFO Countdown cancelled, skipping");
    expect_marker();
    // The countdown has ended: a new one may start.
    request(handle_->start_countdown());
    EXPECT_EQ(next_command(), shown(3));
}

TEST_F(RecordingActorTest, ASkipWithoutACountdownSendsNothing) {
    request(handle_->skip_countdown());
    const std::string none = "WARN Skip countdown requested but no cancellation token found";
    EXPECT_EQ(log_lines_until(none), std::vector<std::string>{none});
    expect_marker();
}

// --- Start, stop, pause and resume ---

RecordingStartRequest start_request() {
    RecordingStartRequest start;
    quorel_store::SourceSpec camera{"cam", quorel_store::SourceConfiguration{
                                               quorel_store::SourceConfiguration::Camera{1280, 720, 30.0}}};
    quorel_store::SourceSpec screen{
        "screen", quorel_store::SourceConfiguration{quorel_store::SourceConfiguration::Screen{
                      quorel_store::ScreenRegion{1, 2, 3, 4}}}};
    start.sources = {camera, screen, quorel_store::SourceSpec{"mic", std::nullopt}};
    start.project_id = "p";
    start.scene_id = "s";
    start.take_id = "t";
    start.media_ids = {{"cam", "m1"}, {"mic", "m2"}};
    start.media_paths = {{"m1", "/medias/m1.mp4"}, {"m2", "/medias/m2.wav"}};
    start.video_encoder = quorel_store::VideoEncoderKind::HardwareLegacy;
    return start;
}

TEST_F(RecordingActorTest, RequestsReachTheCaptureServiceInItsFormsAndAreCountedOnceHandedOn) {
    request(handle_->prepare_sources(start_request().sources));
    request(handle_->start_recording(start_request()));
    request(handle_->pause_recording());
    request(handle_->resume_recording());
    request(handle_->stop_recording());
    auto prepared = next_of(capture_requests_);
    ASSERT_TRUE(prepared.has_value());
    const auto* prepare = std::get_if<local_capture::request::PrepareSources>(&*prepared);
    ASSERT_NE(prepare, nullptr) << prepared->index();
    EXPECT_EQ(quorel_store::to_json_text(prepare->sources),
              R"([{"source":"cam","configuration":{"Camera":{"resolution":[1280,720],"framerate":30.0}}},)"
              R"({"source":"screen","configuration":{"Screen":{"region":{"x":1,"y":2,"width":3,"height":4}}}},)"
              R"({"source":"mic","configuration":null}])");
    auto started = next_of(capture_requests_);
    ASSERT_TRUE(started.has_value());
    const auto* start = std::get_if<local_capture::request::StartRecording>(&*started);
    ASSERT_NE(start, nullptr) << started->index();
    EXPECT_EQ(start->sources, prepare->sources);
    EXPECT_EQ(quorel_store::to_json_text(start->options),
              R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{"cam":"m1","mic":"m2"},)"
              R"("destination_paths":{"m1":"/medias/m1.mp4","m2":"/medias/m2.wav"},)"
              R"("preferred_video_encoder":{"kind":"HardwareLegacy"}})");
    for (std::size_t index : {local_capture::LocalCaptureActorRequest(local_capture::request::PauseRecording{}).index(),
                              local_capture::LocalCaptureActorRequest(local_capture::request::ResumeRecording{}).index(),
                              local_capture::LocalCaptureActorRequest(local_capture::request::StopRecording{}).index()}) {
        auto next = next_of(capture_requests_);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->index(), index);
    }
    // Each is sent once its request is queued, a moment after.
    std::vector<std::string> events;
    EXPECT_TRUE(eventually([&events] {
        auto more = Events::get().take();
        events.insert(events.end(), more.begin(), more.end());
        return events.size() >= 4;
    }));
    EXPECT_EQ(events, (std::vector<std::string>{"recording.started", "recording.paused", "recording.resumed",
                                                "recording.stopped"}));
}

TEST_F(RecordingActorTest, AFailedStartKeepsTheCountdownTokenAndTheReportedError) {
    answers("No\n");
    // A countdown that never started a take leaves its token.
    request(handle_->start_countdown());
    run_out_readiness_wait();
    // An error of this recording is reported.
    set_status(recording());
    publish(error_event("mic", LocalCaptureError{LocalCaptureError::SourceNotFound{}}));
    ASSERT_TRUE(eventually([this] { return !dialogs().empty(); }));
    expect_marker();
    Events::get().take();

    // The local-capture actor is gone: the start fails.
    capture_requests_.reset();
    log_lines();
    request(handle_->start_recording(start_request()));
    ASSERT_TRUE(eventually([] {
        return std::ranges::count(log_lines(), std::string("ERROR Failed to handle Recording actor request: channel closed")) == 1;
    }));
    publish(error_event("mic", LocalCaptureError{LocalCaptureError::SourceNotFound{}}));
    expect_marker();
    // No second dialog or event: the flag is still set.
    EXPECT_EQ(std::ranges::count(dialogs(), '\n'), 1);
    EXPECT_EQ(Events::get().take(), std::vector<std::string>{});
    request(handle_->skip_countdown());
    EXPECT_EQ(next_commands(2), (std::vector<std::string>{kHidden, kStart}));
}

TEST_F(RecordingActorTest, ASuccessfulStartDropsTheTokenAndRearmsTheErrorDialog) {
    answers("No\nNo\n");
    set_status(recording());
    auto error = std::make_shared<const LocalCaptureError>(LocalCaptureError{std::string("Frame \"late\"")});
    publish(local_capture::event::ErrorPacket{"mic", error});
    publish(local_capture::event::ErrorPacket{"mic", error});
    ASSERT_TRUE(eventually([this] { return !dialogs().empty(); }));
    // Both errors were handled before the start rearms the dialog: the
    // actor may take a request before an event still queued.
    expect_marker();
    request(handle_->start_countdown());
    ASSERT_TRUE(eventually([this] { return clock_.sleeping() == 1; }));
    request(handle_->start_recording(start_request()));
    ASSERT_TRUE(next_of(capture_requests_).has_value());
    publish(local_capture::event::ErrorPacket{std::nullopt, error});
    ASSERT_TRUE(eventually([this] { return std::ranges::count(dialogs(), '\n') == 2; }));
    // The started take dropped the countdown's token.
    request(handle_->skip_countdown());
    auto lines = log_lines_until("WARN Skip countdown requested but no cancellation token found");
    expect_marker();
    EXPECT_EQ(Events::get().take(), (std::vector<std::string>{"recording.local_capture.error", "recording.started",
                                                              "recording.local_capture.error"}));
    EXPECT_NE(std::ranges::find(lines, R"(ERROR Recording error occurred (source: Some("mic")): Frame "late")"),
              lines.end());
    EXPECT_NE(std::ranges::find(lines, R"(ERROR Recording error occurred (source: None): Frame "late")"),
              lines.end());
    EXPECT_NE(std::ranges::find(lines, "WARN Skip countdown requested but no cancellation token found"), lines.end());
}

// --- The service's reports ---

TEST_F(RecordingActorTest, StatusesAndFinishedMediasBecomeStoreCommands) {
    using local_capture::event::StatusUpdate;
    publish(StatusUpdate{std::nullopt});
    publish(StatusUpdate{LocalCaptureStatus{LocalCaptureStatus::Recording{2.5}}});
    publish(StatusUpdate{LocalCaptureStatus{LocalCaptureStatus::Paused{3.0}}});
    EXPECT_EQ(next_commands(3), (std::vector<std::string>{status_command(R"({"kind":"Initializing"})"),
                                                          status_command(R"({"kind":"Recording","time":2.5})"),
                                                          status_command(R"({"kind":"Paused","time":3.0})")}));
    const quorel_store::LocalCaptureRecordingContext context{"p", "s", "t"};
    const std::vector<quorel_store::MediaUpdate> updates{
        {"cam", "m1", 3.0, std::nullopt}, {"mic", "m2", std::nullopt, 1.5}, {"screen", "m3", std::nullopt, std::nullopt}};
    set_state([](quorel_store::Root& root) { root.settings.use_source_timestamps_synchronization = true; });
    publish(local_capture::event::MediasFinalized{context, updates});
    const std::string scope = R"({"kind":"Media","project_id":"p","media_id":"m2"})";
    EXPECT_EQ(next_commands(3),
              (std::vector<std::string>{
                  R"({"kind":"clip.start_offset.update_all_for_media","start_offset":3.0,"media_id":"m1"} {"kind":"Project","project_id":"p"})",
                  R"({"kind":"media.status.update","status":{"kind":"Ready"}} )" + scope,
                  R"({"kind":"media.duration.update","duration":1.5} )" + scope}));
    set_state([](quorel_store::Root& root) { root.settings.use_source_timestamps_synchronization = false; });
    publish(local_capture::event::MediasFinalized{context, updates});
    EXPECT_EQ(next_command(), R"({"kind":"media.status.update","status":{"kind":"Ready"}} )" + scope);
    EXPECT_EQ(next_command(), R"({"kind":"media.duration.update","duration":1.5} )" + scope);
    expect_marker();
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "INFO Received media offset 3 for media m1",
                               "INFO Received media duration 1.5 for media m2",
                               "INFO Received media offset 3 for media m1",
                               "INFO Not using source timestamp offset for sync as it's disabled in settings",
                               "INFO Received media duration 1.5 for media m2",
                           }));
}

// A source that failed during the take (its file ended where it got, no
// duration) gets the error on its media, whichever of the error and the
// take's closing durations comes first; a source whose error left its file
// whole (a short spell of frames) is Ready as the others, and the offsets
// that come while the take records close nothing.
TEST_F(RecordingActorTest, ASourceThatFailedDuringTheTakeHasItsMediaMarkedAndTheOthersAreReady) {
    const quorel_store::LocalCaptureRecordingContext context{"p", "s", "t"};
    const std::string cam_scope = R"({"kind":"Media","project_id":"p","media_id":"m1"})";
    const std::vector<std::string> cam_ready{R"({"kind":"media.status.update","status":{"kind":"Ready"}} )" + cam_scope,
                                             R"({"kind":"media.duration.update","duration":2.5} )" + cam_scope};
    const std::string mic_failed =
        R"({"kind":"media.status.update","status":{"kind":"Error","error":"No space left on device"}} )"
        R"({"kind":"Media","project_id":"p","media_id":"m2"})";
    const auto error = [](const char* source, std::string text) {
        return error_event(source, LocalCaptureError{std::move(text)});
    };
    set_state([](quorel_store::Root& root) { root.settings.use_source_timestamps_synchronization = false; });
    for (const bool error_first : {true, false}) {
        SCOPED_TRACE(error_first ? "the error first" : "the durations first");
        answers("No\n");
        set_status(recording());
        request(handle_->start_recording(start_request()));
        ASSERT_TRUE(next_of(capture_requests_).has_value());
        publish(local_capture::event::MediasFinalized{context, {{"cam", "m1", 0.25, std::nullopt}}});
        publish(error("cam", "Source cam wrote 10 of 30 frames in 1.0 s"));
        if (error_first) {
            publish(error("mic", "No space left on device"));
        }
        expect_marker();
        // A take of another scene closes nothing of this one.
        publish(local_capture::event::MediasFinalized{{"p", "other", "t"}, {}});
        publish(local_capture::event::MediasFinalized{context, {{"cam", "m1", std::nullopt, 2.5}}});
        EXPECT_EQ(next_commands(2), cam_ready);
        if (!error_first) {
            publish(error("mic", "No space left on device"));
        }
        EXPECT_EQ(next_command(), mic_failed);
        // Marked once: a later error of the source or a second copy of the
        // closing updates changes nothing.
        publish(error("mic", "No space left on device"));
        publish(local_capture::event::MediasFinalized{context, {{"cam", "m1", std::nullopt, 2.5}}});
        EXPECT_EQ(next_commands(2), cam_ready);
        expect_marker();
    }
}

// Sources whose files cannot be written (the disk filled) ask nothing: the
// take records on while one of them still writes, and stops by itself, once,
// when none does. Its close makes each media Ready with the length its file
// kept, or gives it the error when nothing of it plays, and tells the user
// once, by one advice that names each source, the cause, whether the take
// went on and what each kept.
TEST_F(RecordingActorTest, SourcesWhoseFilesCannotBeWrittenStopTheTakeOnceNoneWritesAndAreToldOnce) {
    answers("Yes\n");
    set_state([](quorel_store::Root& root) {
        root.settings.use_source_timestamps_synchronization = false;
        quorel_store::Source source;
        source.id = "cam";
        source.name = "Desk camera";
        root.app.sources.emplace("cam", std::move(source));
    });
    set_status(recording());
    request(handle_->start_recording(start_request()));
    ASSERT_TRUE(next_of(capture_requests_).has_value());
    const auto full = [](const char* source) {
        return error_event(source, LocalCaptureError{LocalCaptureError::FileFailed{.text = "No space left on device"}});
    };
    publish(full("cam"));
    // The microphone still records.
    expect_marker();
    publish(full("mic"));
    publish(full("mic"));
    EXPECT_EQ(next_command(), kStop);
    expect_marker();
    // The camera's file plays 11.96 s; nothing of the microphone's plays.
    publish(local_capture::event::MediasFinalized{{"p", "s", "t"}, {{"cam", "m1", std::nullopt, 11.96}}});
    const std::string m1 = R"({"kind":"Media","project_id":"p","media_id":"m1"})";
    EXPECT_EQ(next_commands(4),
              (std::vector<std::string>{
                  R"({"kind":"media.status.update","status":{"kind":"Ready"}} )" + m1,
                  R"({"kind":"media.duration.update","duration":11.96} )" + m1,
                  R"({"kind":"media.status.update","status":{"kind":"Error","error":"The file could not be )"
                  R"(written: No space left on device"}} {"kind":"Media","project_id":"p","media_id":"m2"})",
                  R"({"kind":"advice.create","advice":{"id":"recording.t","message":"Desk camera and mic stopped )"
                  R"(recording early: No space left on device. The take stopped as no source could write its file )"
                  R"(any more. What reached the disk is kept: Desk camera (12.0 s). Nothing could be kept of mic.",)"
                  R"("element_tour_id":null}} {"kind":"Project","project_id":"p"})"}));
    publish(full("mic"));
    expect_marker();
    EXPECT_EQ(dialogs(), "");
    EXPECT_EQ(stopped_sources_advice_id("t"), "recording.t");
}

// One source's full disk while the others record on to the user's stop: the
// advice names that source and the cause, not the take, and nothing stops it.
TEST_F(RecordingActorTest, OneSourceWhoseFileCannotBeWrittenIsNamedWhileTheTakeGoesOn) {
    answers("Yes\n");
    set_state([](quorel_store::Root& root) {
        root.settings.use_source_timestamps_synchronization = false;
        quorel_store::Source source;
        source.id = "mic";
        source.name = "Desk microphone";
        root.app.sources.emplace("mic", std::move(source));
    });
    set_status(recording());
    request(handle_->start_recording(start_request()));
    ASSERT_TRUE(next_of(capture_requests_).has_value());
    publish(error_event("mic", LocalCaptureError{LocalCaptureError::FileFailed{.text = "No space left on device"}}));
    expect_marker();
    publish(local_capture::event::MediasFinalized{
        {"p", "s", "t"}, {{"cam", "m1", std::nullopt, 20.0}, {"mic", "m2", std::nullopt, 5.04}}});
    const auto commands = next_commands(5);
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[4],
              R"({"kind":"advice.create","advice":{"id":"recording.t","message":"Desk microphone stopped recording )"
              R"(early: No space left on device. The other sources recorded on until the take was stopped. What )"
              R"(reached the disk is kept: Desk microphone (5.0 s).","element_tour_id":null}} )"
              R"({"kind":"Project","project_id":"p"})");
    EXPECT_EQ(std::ranges::count(commands, kStop), 0);
    expect_marker();
    EXPECT_EQ(dialogs(), "");
}

// Only a file that could not be written is a file failure: any other encode
// error (the codec's, a refused frame), whatever its words, is the user's to
// hear of during the take, also while it is paused.
TEST_F(RecordingActorTest, AnEncodeErrorThatIsNoWriteFailureAsksDuringTheTake) {
    for (const RecorderStatus& status : {recording(), RecorderStatus{RecorderStatus::Paused{1.0}}}) {
        SCOPED_TRACE(status.holds<RecorderStatus::Paused>() ? "paused" : "recording");
        answers("No\n");
        ::unlink((dir_ / "dialogs").c_str());
        set_status(status);
        request(handle_->start_recording(start_request()));
        ASSERT_TRUE(next_of(capture_requests_).has_value());
        publish(error_event("cam", LocalCaptureError{std::string("Failed to encode video sample: Encoding failed")}));
        ASSERT_TRUE(eventually([this] { return !dialogs().empty(); }));
        EXPECT_NE(dialogs().find(R"("title":"Quorel recording error")"), std::string::npos) << dialogs();
        expect_marker();
        EXPECT_EQ(std::ranges::count(Events::get().take(), "recording.local_capture.error"), 1);
    }
}

TEST_F(RecordingActorTest, AnErrorWhileRecordingOffersOnceToStopAndYesStops) {
    answers("Yes\n");
    set_state([](quorel_store::Root& root) {
        quorel_store::Source source;
        source.id = "mic";
        source.name = "Desk microphone";
        root.app.sources.emplace("mic", std::move(source));
    });
    // No take: nothing. Errors while paused are the encode error test's.
    set_status(ready());
    publish(error_event("mic", LocalCaptureError{LocalCaptureError::SourceNotFound{}}));
    publish(local_capture::event::ServiceCrashed{});
    expect_marker();
    EXPECT_EQ(dialogs(), "");
    set_status(recording());
    // A source below its rate records on: no question.
    publish(error_event("mic", LocalCaptureError{LocalCaptureError::SourceBelowRate{.text = "Source mic wrote 5 of 10"}}));
    expect_marker();
    EXPECT_EQ(dialogs(), "");
    for (int i = 0; i < 2; ++i) {
        publish(error_event("mic", LocalCaptureError{LocalCaptureError::InitializationSourceTimeout{}}));
    }
    EXPECT_EQ(next_command(), kStop);
    expect_marker();
    EXPECT_EQ(dialogs(),
              R"({"dialog":"message","title":"Quorel recording error","description":"An error occurred while recording )"
              R"('Desk microphone'. We recommend stopping the recording to avoid data loss. Do you want to stop the )"
              R"(recording?","level":"Error","buttons":"YesNo","system_modal":false})"
              "\n");
    EXPECT_EQ(Events::get().take(), std::vector<std::string>{"recording.local_capture.error"});
}

TEST_F(RecordingActorTest, AnErrorOfAnUnknownSourceAsksWithoutAName) {
    answers("No\n");
    set_status(recording());
    publish(error_event("gone", LocalCaptureError{LocalCaptureError::SourceNotFound{}}));
    ASSERT_TRUE(eventually([this] { return !dialogs().empty(); }));
    EXPECT_NE(dialogs().find(R"("description":"An error occurred while recording. We recommend)"), std::string::npos)
        << dialogs();
    // No: nothing sent.
    expect_marker();
}

// --- A crash of the capture service ---

TEST_F(RecordingActorTest, ACrashWhileRecordingOrPausedStopsAndSendsEveryMediaOfTheTakeToRecovery) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::pair<std::string, std::string>>> clips;
        std::vector<std::string> recovered;
        RecorderStatus status;
    };
    const Case cases[] = {
        {"two clips", std::vector<std::pair<std::string, std::string>>{{"c1", "m1"}, {"c2", "m2"}}, {"m1", "m2"},
         recording()},
        {"no clips", std::vector<std::pair<std::string, std::string>>{}, {}, recording()},
        {"no active target", std::nullopt, {}, recording()},
        // A paused take's files are as unfinished as a recording one's.
        {"two clips, paused", std::vector<std::pair<std::string, std::string>>{{"c1", "m1"}, {"c2", "m2"}},
         {"m1", "m2"}, RecorderStatus{RecorderStatus::Paused{1.0}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        set_state([](quorel_store::Root& root) {
            root.projects.clear();
            root.recorder.active_target.reset();
            root.recorder.active_take.reset();
        });
        if (test.clips) {
            set_take(*test.clips);
        }
        set_status(test.status);
        log_lines();
        publish(local_capture::event::ServiceCrashed{});
        EXPECT_EQ(next_command(), kStop);
        for (const std::string& media : test.recovered) {
            auto requested = next_of(recoveries_);
            ASSERT_TRUE(requested.has_value());
            EXPECT_EQ(requested->project_id, "p");
            EXPECT_EQ(requested->media_id, media);
        }
        expect_marker();
        EXPECT_FALSE(recoveries_->try_recv().has_value());
        EXPECT_EQ(Events::get().take(), std::vector<std::string>{"recording.local_capture.crashed"});
        std::vector<std::string> expected{
            "ERROR Local capture service crashed while recording is in progress, stopping recording and attempting "
            "recovery"};
        if (!test.clips) {
            expected.push_back("ERROR Unable to start recovery process, no active target found");
        }
        std::vector<std::string> seen;
        EXPECT_TRUE(eventually([&] {
            auto more = log_lines();
            seen.insert(seen.end(), more.begin(), more.end());
            return seen.size() >= expected.size();
        }));
        EXPECT_EQ(seen, expected);
    }
}

}  // namespace
}  // namespace quorel::process::main::runtime::actors::recording
