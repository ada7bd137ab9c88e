// The playback service's handler over stand-ins: a main link, renderers, a
// session and an audio output that write what they are asked for, in order,
// into one trace the tests read. Every step waits for the trace line it
// causes; "nothing happened" is shown by the line of a later message.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plane_sample.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel/service/services/playback/handler.hpp"
#include "quorel/service/services/playback/render.hpp"

namespace {

namespace qs = quorel_store;
using namespace std::chrono_literals;
using namespace quorel_time::literals;
using namespace quorel::service::services::playback;
using Main = qs::PlaybackMainMessage;
using Event = PlaybackSessionEvent;
using Trace = quorel_async::mpsc::UnboundedSender<std::string>;

class TestLink final : public MainLink {
public:
    TestLink(quorel_async::mpsc::Receiver<Main> incoming, Trace trace)
        : incoming_(std::move(incoming)), trace_(std::move(trace)) {}

    boost::asio::awaitable<std::optional<Main>> recv() override { return incoming_.recv(); }
    RecvOp recv_op() override { return incoming_.recv_op(); }
    const quorel_async::CancellationToken& termination() const override { return token; }
    boost::asio::awaitable<Outcome> send(qs::PlaybackServiceMessage message) override {
        if (auto* packet = message.get_if<qs::PlaybackServiceMessage::VideoPacket>()) {
            static_cast<void>(trace_.send(fmt::format("packet {}x{}", packet->packet.width, packet->packet.height)));
        } else {
            static_cast<void>(trace_.send(qs::to_tree_text(message)));
        }
        co_return Outcome();
    }

    quorel_async::CancellationToken token;

private:
    quorel_async::mpsc::Receiver<Main> incoming_;
    Trace trace_;
};

class TestSession final : public SessionControl {
public:
    TestSession(SessionEvents events, Trace trace) : events_(std::move(events)), trace_(std::move(trace)) {}

    void play() override { static_cast<void>(trace_.send("play")); }
    void pause() override { static_cast<void>(trace_.send("pause")); }
    void seek(quorel_time::Ticks time) override {
        static_cast<void>(trace_.send(fmt::format("seek {}", quorel_time::seconds(time))));
    }
    std::expected<SessionEvents, std::string> take_events() override {
        if (!events_) {
            return std::unexpected(std::string("events already taken"));
        }
        SessionEvents events = std::move(*events_);
        events_.reset();
        return events;
    }

private:
    std::optional<SessionEvents> events_;
    Trace trace_;
};

// What a stand-in refuses, by the text of its error.
struct Failures {
    std::optional<std::string> model_paths;
    std::optional<std::string> spawn;
    std::optional<std::string> session;
    std::optional<std::string> audio_open;
    std::optional<std::string> timeline;
    std::optional<std::string> audio_write;
};

class TestRenderers final : public RendererControl {
public:
    TestRenderers(std::shared_ptr<const Failures> failures, std::optional<SessionEvents>& events, Trace trace)
        : failures_(std::move(failures)), events_(&events), trace_(std::move(trace)) {}

    boost::asio::awaitable<Outcome> set_timeline(quorel_render::timeline::Timeline timeline) override {
        if (failures_->timeline) {
            co_return std::unexpected(*failures_->timeline);
        }
        static_cast<void>(trace_.send(fmt::format("timeline {} layers", timeline.video_layers.size())));
        co_return Outcome();
    }
    boost::asio::awaitable<Outcome> set_parameter(std::string key, std::string value) override {
        static_cast<void>(trace_.send("parameter " + key + "=" + value));
        co_return Outcome();
    }
    boost::asio::awaitable<std::expected<std::unique_ptr<SessionControl>, std::string>> start_session(
        std::uint32_t fps, std::shared_ptr<const quorel_playback::MonotonicClock>) override {
        static_cast<void>(trace_.send(fmt::format("session at {}", fps)));
        if (failures_->session) {
            co_return std::unexpected(*failures_->session);
        }
        auto events = std::move(**events_);
        events_->reset();
        co_return std::make_unique<TestSession>(std::move(events), trace_);
    }

private:
    std::shared_ptr<const Failures> failures_;
    std::optional<SessionEvents>* events_;
    Trace trace_;
};

class TestAudio final : public AudioOutput {
public:
    TestAudio(std::shared_ptr<const Failures> failures, Trace trace)
        : failures_(std::move(failures)), trace_(std::move(trace)) {}

    boost::asio::awaitable<Outcome> write(quorel_playback::channel::AudioSamplePtr block) override {
        if (failures_->audio_write) {
            co_return std::unexpected(*failures_->audio_write);
        }
        static_cast<void>(trace_.send(fmt::format("audio {}", block->samples())));
        co_return Outcome();
    }
    void restart() override { static_cast<void>(trace_.send("audio restart")); }
    void clock_at(double time) override { static_cast<void>(trace_.send(fmt::format("audio clock {:.2f}", time))); }

private:
    std::shared_ptr<const Failures> failures_;
    Trace trace_;
};

class SilentBlock final : public quorel_sample::AudioSample {
public:
    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return 48000; }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override {
        return quorel_sample::AudioSampleChannelLayout::mono();
    }
    quorel_time::Time time() const override { return {0, 48000}; }
    std::uint64_t samples() const override { return 1024; }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override { return nullptr; }
};

// One scene "s1" whose screen recording plays in segment "a" from 0 to 20 s.
qs::Project fixture_project() {
    qs::Project project;
    project.id = "p";
    project.name = "Demo";
    qs::Media media;
    media.id = "ms";
    media.location = std::string("/media/ms.mp4");
    project.medias.emplace("ms", std::move(media));
    qs::Clip clip;
    clip.id = "cs";
    clip.media = "ms";
    qs::Take take;
    take.id = "t1";
    take.clips.emplace("cs", std::move(clip));
    qs::Scene scene;
    scene.id = "s1";
    scene.seq.value = "M";
    scene.takes.emplace("t1", std::move(take));
    qs::SceneTimelineSegment segment;
    segment.id = "a";
    segment.start = 0.0;
    segment.duration = 20.0;
    segment.kind = qs::SceneTimelineSegmentKind{
        qs::SceneTimelineSegmentKind::VideoClip{"s1", "t1", "cs", 0.0, std::nullopt, qs::VideoContentKind::Screen}};
    scene.timeline.segments.emplace("a", std::move(segment));
    project.scenes.emplace("s1", std::move(scene));
    return project;
}

qs::StoreView snapshot_with(std::optional<qs::Project> project) {
    qs::StoreView view;
    if (project) {
        view.root.projects.emplace(project->id, std::move(*project));
    }
    return view;
}

template <class Patch, class Scope>
qs::GenericPatchRecord record(std::uint32_t sequence, Patch patch, Scope scope) {
    return {sequence, qs::GenericPatch{qs::PatchKind{std::move(patch)}, qs::Scope{std::move(scope)}}};
}

Main patch_message(std::vector<qs::GenericPatchRecord> records) { return Main{Main::StorePatch{std::move(records)}}; }

Main segment_duration(std::uint32_t sequence, double duration) {
    qs::SceneTimelineSegmentPatch patch;
    patch.duration = duration;
    return patch_message({record(sequence, std::move(patch), qs::SceneTimelineSegmentScope{"p", "s1", "a"})});
}

std::string update(const std::string& status, const std::string& time, const std::string& duration,
                   const std::string& metadata = "null") {
    return R"({"UpdatePlayback":{"duration":)" + duration + R"(,"metadata":)" + metadata + R"(,"status":{"kind":")" +
           status + R"("},"time":)" + time + "}}";
}

quorel_playback::channel::VideoSamplePtr frame(std::uint32_t width, std::uint32_t height) {
    return std::make_shared<const quorel_window::tool::PlaneSample>(
        quorel_window::tool::filled_sample(quorel_sample::VideoSampleFormat::BGRA, width, height, {1, 2, 3, 255}));
}

class PlaybackHandler : public ::testing::Test {
protected:
    PlaybackHandler() { reset(); }

    // Fresh channels and stand-ins, for a case of a table.
    void reset() {
        auto [trace_tx, trace_rx] = quorel_async::mpsc::unbounded_channel<std::string>();
        trace_.emplace(std::move(trace_tx));
        trace_rx_.emplace(std::move(trace_rx));
        auto [main_tx, main_rx] = quorel_async::mpsc::channel<Main>(32);
        main_.emplace(std::move(main_tx));
        link_.emplace(std::move(main_rx), *trace_);
        auto [events_tx, events_rx] = quorel_async::mpsc::channel<Event>(16);
        events_.emplace(std::move(events_tx));
        session_events_.emplace(std::move(events_rx));
        options_.reset();
        handler_.reset();
        quorel_log::testing::captured_log().take();
    }

    // Starts the handler; the parts fail as `failures` says.
    void start(qs::PlaybackQuality quality = qs::PlaybackQuality::Balanced) {
        auto failures = std::make_shared<const Failures>(failures_);
        parts_.model_paths =
            [failures,
             this]() -> std::expected<quorel::shared::timeline::render::NoiseCancellingModelPaths, std::string> {
            if (failures->model_paths) {
                return std::unexpected(*failures->model_paths);
            }
            return quorel::shared::timeline::render::NoiseCancellingModelPaths{"/models/dfn.tar.gz", "/models/rnn"};
        };
        parts_.spawn_renderers =
            [failures,
             this](PlaybackRendererOptions options) -> std::expected<std::shared_ptr<RendererControl>, std::string> {
            options_ = std::move(options);
            static_cast<void>(trace_->send("renderers"));
            if (failures->spawn) {
                return std::unexpected(*failures->spawn);
            }
            return std::make_shared<TestRenderers>(failures, session_events_, *trace_);
        };
        parts_.open_audio = [failures, this]() -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
            if (failures->audio_open) {
                return std::unexpected(*failures->audio_open);
            }
            return std::make_unique<TestAudio>(failures, *trace_);
        };
        handler_.emplace(runtime_.spawn(run_handler(qs::PlaybackArgs{"p", {1366, 768}, quality}, *link_, parts_)));
    }

    // Up to the first UpdatePlayback, with a snapshot of `project`.
    void start_with(std::optional<qs::Project> project, std::uint32_t patch_sequence = 0) {
        start();
        auto view = snapshot_with(std::move(project));
        view.patch_sequence = patch_sequence;
        send(Main{Main::StoreSnapshot{std::move(view)}});
        EXPECT_EQ(next(), "renderers");
        EXPECT_EQ(next(), "timeline 1 layers");
        EXPECT_EQ(next(), "session at 30");
        EXPECT_EQ(next(), update("Paused", "0.0", "20.0"));
    }

    void send(Main message) { ASSERT_TRUE(main_->try_send(std::move(message))); }
    void event(Event event) { ASSERT_TRUE(events_->try_send(std::move(event))); }

    // The next trace line, or "nothing" after 20 s.
    std::string next() {
        return runtime_.block_on(
            [](quorel_async::mpsc::Receiver<std::string>& trace) -> boost::asio::awaitable<std::string> {
                auto line = co_await quorel_async::select(trace.recv_op(), quorel_async::sleep(20s));
                if (line.index() == 0 && std::get<0>(line)) {
                    co_return std::move(*std::get<0>(line));
                }
                co_return std::string("nothing");
            }(*trace_rx_));
    }

    Outcome finish() {
        auto joined = runtime_.block_on(handler_->join());
        if (!joined) {
            return std::unexpected(std::string("the handler's task did not finish"));
        }
        return std::move(*joined);
    }

    // Whatever else the handler traced, once it has ended.
    std::vector<std::string> rest() {
        std::vector<std::string> lines;
        for (auto line = trace_rx_->try_recv(); line; line = trace_rx_->try_recv()) {
            lines.push_back(std::move(*line));
        }
        return lines;
    }

    bool logged(const std::string& text) {
        for (const auto& line : quorel_log::testing::captured_log().take()) {
            if (line.message == text) {
                return true;
            }
        }
        return false;
    }

    quorel_async::Runtime runtime_ = quorel_async::Runtime::current_thread("playback-handler-test");
    std::optional<Trace> trace_;
    std::optional<quorel_async::mpsc::Receiver<std::string>> trace_rx_;
    std::optional<quorel_async::mpsc::Sender<Main>> main_;
    std::optional<TestLink> link_;
    std::optional<quorel_async::mpsc::Sender<Event>> events_;
    std::optional<SessionEvents> session_events_;
    Failures failures_;
    PlaybackParts parts_;
    std::optional<PlaybackRendererOptions> options_;
    std::optional<quorel_async::JoinHandle<Outcome>> handler_;
};

TEST_F(PlaybackHandler, StartsFromTheSnapshotAndReportsBeforeAnyFrame) {
    start(qs::PlaybackQuality::Fastest);
    send(Main{Main::StoreSnapshot{snapshot_with(fixture_project())}});
    // The renderers have the timeline before the session starts asking.
    EXPECT_EQ(next(), "renderers");
    EXPECT_EQ(next(), "timeline 1 layers");
    EXPECT_EQ(next(), "session at 30");
    EXPECT_EQ(next(), update("Paused", "0.0", "20.0"));
    EXPECT_TRUE(logged("Initializing renderer for project p"));
    // The preview at a third of the size, the HD preview at full size; the
    // audio with the two models.
    ASSERT_TRUE(options_);
    EXPECT_EQ(options_->video.width, 1366U);
    EXPECT_EQ(options_->video.scale, 3.0F);
    EXPECT_EQ(options_->hd_video.width, 1366U);
    EXPECT_EQ(options_->hd_video.scale, 1.0F);
    EXPECT_EQ(options_->audio.recurrent_model_path, "/models/rnn");
    EXPECT_TRUE(options_->video.pool && options_->hd_video.pool);

    // Play is only asked of the session: the status follows its events.
    send(Main{Main::Play{}});
    EXPECT_EQ(next(), "play");
    event(Event{Event::TimeUpdate{0.5_s}});
    // The sound that begins a run is placed by the session's clock.
    EXPECT_EQ(next(), "audio clock 0.50");
    EXPECT_EQ(next(), update("Paused", "0.5", "20.0"));
    // The sound that follows owes nothing for the silence of the pause.
    event(Event{Event::Playing{}});
    EXPECT_EQ(next(), "audio restart");
    EXPECT_EQ(next(), update("Playing", "0.5", "20.0"));
    send(Main{Main::Seek{4.25}});
    EXPECT_EQ(next(), "seek 4.25");
    send(Main{Main::Pause{}});
    EXPECT_EQ(next(), "pause");
    event(Event{Event::End{}});
    EXPECT_EQ(next(), update("End", "0.5", "20.0"));

    link_->token.cancel();
    EXPECT_TRUE(finish());
    EXPECT_TRUE(rest().empty());
}

TEST_F(PlaybackHandler, ASnapshotWithoutTheProjectStartsEmpty) {
    start();
    send(Main{Main::StoreSnapshot{snapshot_with(std::nullopt)}});
    EXPECT_EQ(next(), "renderers");
    EXPECT_EQ(next(), "timeline 0 layers");
    EXPECT_EQ(next(), "session at 30");
    EXPECT_EQ(next(), update("Paused", "0.0", "0.0"));
    main_.reset();
    EXPECT_TRUE(finish());
    EXPECT_TRUE(logged("Playback handler terminated"));
}

// Each start-up failure ends the handler with its text; what comes after
// the failing step is never made.
TEST_F(PlaybackHandler, StartUpFailuresEndTheHandler) {
    struct Case {
        std::optional<Main> first;
        Failures failures;
        std::string error;
        std::vector<std::string> traced;
    };
    const auto snapshot = Main{Main::StoreSnapshot{snapshot_with(fixture_project())}};
    const Case cases[] = {
        {Main{Main::Play{}},
         {},
         "Failed to wait for store snapshot in playback service: Expected StoreSnapshot message",
         {}},
        {std::nullopt,
         {},
         "Failed to wait for store snapshot in playback service: Playback service terminated before "
         "sending StoreSnapshot message",
         {}},
        {snapshot, {.model_paths = "Resource not found: nnnoiseless.rnn"}, "Resource not found: nnnoiseless.rnn", {}},
        {snapshot, {.spawn = "Resource temporarily unavailable"}, "Resource temporarily unavailable", {"renderers"}},
        {snapshot,
         {.session = "fps must be between 1 and 1000"},
         "fps must be between 1 and 1000",
         {"renderers", "timeline 1 layers", "session at 30"}},
        {snapshot,
         {.timeline = "failed to send value on channel: channel closed"},
         "failed to send value on channel: channel closed",
         {"renderers"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.error);
        reset();
        failures_ = test.failures;
        start();
        if (test.first) {
            send(*test.first);
        }
        main_.reset();
        auto result = finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), test.error);
        EXPECT_EQ(rest(), test.traced);
    }
}

// A patch that touches neither a scene timeline nor the selection is
// applied but reaches no renderer, sends nothing and seeks nowhere; the
// seek after it is the next thing traced.
TEST_F(PlaybackHandler, APatchOutsideTheTimelineReachesNoRenderer) {
    start_with(fixture_project(), 4);
    qs::ScenePatch rename;
    rename.name = std::string("Renamed");
    send(patch_message({record(5, std::move(rename), qs::SceneScope{"p", "s1"})}));
    send(Main{Main::Seek{1.0}});
    EXPECT_EQ(next(), "seek 1");
    // The rename was applied: the next record follows it.
    send(segment_duration(6, 8.0));
    EXPECT_EQ(next(), "timeline 1 layers");
    EXPECT_EQ(next(), update("Paused", "0.0", "8.0"));
}

// A media's file set after the snapshot (the project's medias are resolved
// after it opens) changes what the renderers show: it reaches them, and the
// paused preview draws its frame again. Before, they kept a timeline
// without files: no sound, and a 1 x 1 blank for the screen.
TEST_F(PlaybackHandler, AMediaFileFoundAfterTheSnapshotReachesTheRenderers) {
    auto project = fixture_project();
    project.medias.at("ms").location.reset();
    start_with(std::move(project), 4);
    qs::MediaPatch located;
    located.location = std::string("/media/ms.mp4");
    send(patch_message({record(5, std::move(located), qs::MediaScope{"p", "ms"})}));
    EXPECT_EQ(next(), "timeline 1 layers");
    EXPECT_EQ(next(), update("Paused", "0.0", "20.0"));
    EXPECT_EQ(next(), "seek 0");
    // The same file again changes nothing the renderers show.
    qs::MediaPatch again;
    again.location = std::string("/media/ms.mp4");
    send(patch_message({record(6, std::move(again), qs::MediaScope{"p", "ms"})}));
    send(Main{Main::Seek{1.0}});
    EXPECT_EQ(next(), "seek 1");
}

// A timeline patch republishes; a paused preview then seeks to where it
// stood, inside the new length; a playing one does not seek.
TEST_F(PlaybackHandler, ATimelinePatchRepublishesAndAPausedPreviewStaysInside) {
    start_with(fixture_project());
    event(Event{Event::TimeUpdate{12.0_s}});
    EXPECT_EQ(next(), "audio clock 12.00");
    EXPECT_EQ(next(), update("Paused", "12.0", "20.0"));
    send(segment_duration(1, 8.0));
    EXPECT_EQ(next(), "timeline 1 layers");
    EXPECT_EQ(next(), update("Paused", "12.0", "8.0"));
    EXPECT_EQ(next(), "seek 7.9");

    // Earlier than the new end: the same time.
    event(Event{Event::TimeUpdate{3.0_s}});
    EXPECT_EQ(next(), "audio clock 3.00");
    EXPECT_EQ(next(), update("Paused", "3.0", "8.0"));
    send(segment_duration(2, 6.0));
    EXPECT_EQ(next(), "timeline 1 layers");
    EXPECT_EQ(next(), update("Paused", "3.0", "6.0"));
    EXPECT_EQ(next(), "seek 3");

    event(Event{Event::Playing{}});
    EXPECT_EQ(next(), "audio restart");
    EXPECT_EQ(next(), update("Playing", "3.0", "6.0"));
    send(segment_duration(3, 5.0));
    EXPECT_EQ(next(), "timeline 1 layers");
    EXPECT_EQ(next(), update("Playing", "3.0", "5.0"));
    send(Main{Main::Pause{}});
    EXPECT_EQ(next(), "pause");

    // Only the selection: republished all the same.
    event(Event{Event::Paused{}});
    EXPECT_EQ(next(), update("Paused", "3.0", "5.0"));
    qs::ProjectPatch select;
    select.timeline_selection = std::vector<qs::TimelineSelection>{{"s1", "a"}};
    send(patch_message({record(4, std::move(select), qs::ProjectScope{"p"})}));
    EXPECT_EQ(next(), "timeline 1 layers");
    EXPECT_EQ(next(), update("Paused", "3.0", "5.0"));
    EXPECT_EQ(next(), "seek 3");

    // An empty timeline (an empty scene still lasts a while: the scene goes
    // too): the seek asks for a tenth before 0.
    qs::SceneTimelinePatch remove;
    remove.segments_mremove = {"a"};
    qs::ProjectPatch no_scene;
    no_scene.scenes_mremove = {"s1"};
    send(patch_message({record(5, std::move(remove), qs::SceneTimelineScope{"p", "s1"}),
                        record(6, std::move(no_scene), qs::ProjectScope{"p"})}));
    EXPECT_EQ(next(), "timeline 0 layers");
    EXPECT_EQ(next(), update("Paused", "3.0", "0.0"));
    EXPECT_EQ(next(), "seek -0.1");
}

// A new snapshot only replaces the view: nothing is sent until a patch
// republishes, and that one builds from the new view.
TEST_F(PlaybackHandler, ASnapshotChangesNothingUntilTheNextPatch) {
    start_with(fixture_project());
    auto longer = fixture_project();
    longer.scenes.at("s1").timeline.segments.at("a").duration = 30.0;
    auto view = snapshot_with(std::move(longer));
    view.patch_sequence = 10;
    send(Main{Main::StoreSnapshot{std::move(view)}});
    send(Main{Main::Play{}});
    EXPECT_EQ(next(), "play");
    EXPECT_TRUE(logged("Received store snapshot, applying it..."));
    qs::SceneTimelinePatch touch;
    send(patch_message({record(11, std::move(touch), qs::SceneTimelineScope{"p", "s1"})}));
    EXPECT_EQ(next(), "timeline 1 layers");
    EXPECT_EQ(next(), update("Paused", "0.0", "30.0"));
    EXPECT_EQ(next(), "seek 0");
}

TEST_F(PlaybackHandler, PatchFailuresEndTheHandler) {
    struct Case {
        std::uint32_t sequence;
        bool remove_project;
        std::string error;
    };
    const Case cases[] = {
        // A gap in the sequence.
        {3, false, ""},
        {1, true, "Failed to get project from provider"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.sequence);
        reset();
        start_with(fixture_project());
        if (test.remove_project) {
            qs::RootPatch remove;
            remove.projects_mremove = {"p"};
            send(patch_message({record(test.sequence, std::move(remove), qs::RootScope{})}));
        } else {
            send(segment_duration(test.sequence, 8.0));
        }
        auto result = finish();
        ASSERT_FALSE(result);
        if (test.error.empty()) {
            EXPECT_FALSE(result.error().empty());
        } else {
            EXPECT_EQ(result.error(), test.error);
        }
        // Nothing rebuilt reaches the renderers or the main process.
        EXPECT_TRUE(rest().empty());
    }
}

TEST_F(PlaybackHandler, AParameterReachesTheRenderersAndRedrawsAPausedFrame) {
    start_with(fixture_project());
    event(Event{Event::TimeUpdate{3.5_s}});
    EXPECT_EQ(next(), "audio clock 3.50");
    EXPECT_EQ(next(), update("Paused", "3.5", "20.0"));
    send(Main{Main::SetParameter{"skip_transitions", "true"}});
    EXPECT_EQ(next(), "parameter skip_transitions=true");
    EXPECT_EQ(next(), "seek 3.5");
    event(Event{Event::Playing{}});
    EXPECT_EQ(next(), "audio restart");
    EXPECT_EQ(next(), update("Playing", "3.5", "20.0"));
    send(Main{Main::SetParameter{"skip_transitions", "false"}});
    EXPECT_EQ(next(), "parameter skip_transitions=false");
    send(Main{Main::Pause{}});
    EXPECT_EQ(next(), "pause");
}

// A normal frame sends its packet, then the state with its layers (or
// none); an HD frame only its packet.
TEST_F(PlaybackHandler, FramesAndAudioGoOutAndOnlyNormalFramesSetTheMetadata) {
    start_with(fixture_project());
    const std::string screen =
        R"({"layers":[{"border_radius":12,"height":512,"id":"Screen:0","width":910,"x":0,"y":0}]})";
    auto layers = std::make_shared<const render::RenderedLayers>(
        quorel_render::video::VideoMetadata{{{"Screen:0", 0, 0, 910, 512, 12}}});
    event(Event{Event::VideoFrame{"renderer", frame(4, 2), layers}});
    EXPECT_EQ(next(), "packet 4x2");
    EXPECT_EQ(next(), update("Paused", "0.0", "20.0", screen));
    event(Event{Event::HdVideoFrame{"renderer", frame(8, 4)}});
    EXPECT_EQ(next(), "packet 8x4");
    event(Event{Event::TimeUpdate{0.1_s}});
    EXPECT_EQ(next(), "audio clock 0.10");
    EXPECT_EQ(next(), update("Paused", "0.1", "20.0", screen));
    auto block = std::make_shared<const SilentBlock>();
    event(Event{Event::AudioSample{"renderer", block}});
    EXPECT_EQ(next(), "audio 1024");
    event(Event{Event::VideoFrame{"renderer", frame(4, 2), nullptr}});
    EXPECT_EQ(next(), "packet 4x2");
    EXPECT_EQ(next(), update("Paused", "0.1", "20.0"));
}

TEST_F(PlaybackHandler, EndsWithSuccessWhenAnInputCloses) {
    start_with(fixture_project());
    events_.reset();
    EXPECT_TRUE(finish());
    EXPECT_TRUE(logged("Playback session terminated"));
}

TEST_F(PlaybackHandler, ASessionErrorEndsTheHandler) {
    start_with(fixture_project());
    event(Event{Event::Error{quorel_playback::Error{"Video source ended without end item"}}});
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Video source ended without end item");
    EXPECT_TRUE(logged("Playback error: Video source ended without end item"));
}

// Video needs no sound: without an output, or with one that fails, the
// preview plays on, and says so once.
TEST_F(PlaybackHandler, WithoutAWorkingAudioOutputThePreviewPlaysOn) {
    struct Case {
        Failures failures;
        std::string logged;
    };
    const Case cases[] = {
        {{.audio_open = "Default output device is not available"},
         "No audio output, the preview plays without sound: Default output device is not available"},
        {{.audio_write = "the output stream failed"}, "Audio output failed, opening it again: the output stream failed"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.logged);
        reset();
        failures_ = test.failures;
        start_with(fixture_project());
        event(Event{Event::AudioSample{"renderer", std::make_shared<const SilentBlock>()}});
        event(Event{Event::AudioSample{"renderer", std::make_shared<const SilentBlock>()}});
        event(Event{Event::VideoFrame{"renderer", frame(4, 2), nullptr}});
        EXPECT_EQ(next(), "packet 4x2");
        EXPECT_EQ(next(), update("Paused", "0.0", "20.0"));
        const auto lines = quorel_log::testing::captured_log().take();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.message == test.logged; }),
                  test.failures.audio_open ? 1 : 2);
        main_.reset();
        EXPECT_TRUE(finish());
    }
}

// The output's device over a clock of the test's own: tried at once, then
// every few seconds while blocks come; a failed write opens it again at once.
TEST(ReconnectingOutput, TriesTheDeviceAgainEveryFewSecondsAndReopensABrokenOne) {
    struct Device final : AudioOutput {
        explicit Device(std::vector<std::string>& trace) : trace(&trace) {}
        boost::asio::awaitable<Outcome> write(quorel_playback::channel::AudioSamplePtr) override {
            trace->push_back(broken ? "write failed" : "written");
            if (broken) {
                co_return std::unexpected(std::string("the output stream failed"));
            }
            co_return Outcome();
        }
        std::vector<std::string>* trace;
        bool broken = false;
    };
    std::vector<std::string> trace;
    bool available = false;
    Device* device = nullptr;
    auto now = std::chrono::steady_clock::time_point{};
    ReconnectingOutput output(
        [&]() -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
            trace.push_back(available ? "opened" : "refused");
            if (!available) {
                return std::unexpected(std::string("no server"));
            }
            auto opened = std::make_unique<Device>(trace);
            device = opened.get();
            return opened;
        },
        [&] { return now; });
    auto runtime = quorel_async::Runtime::current_thread("reconnecting-output-test");
    const auto write = [&] {
        ASSERT_TRUE(runtime.block_on(output.write(std::make_shared<const SilentBlock>())));
    };
    write();
    now += ReconnectingOutput::kRetry - 1ms;
    available = true;
    write();
    EXPECT_EQ(trace, (std::vector<std::string>{"refused"}));
    now += 1ms;
    write();
    write();
    EXPECT_EQ(trace, (std::vector<std::string>{"refused", "opened", "written", "written"}));
    trace.clear();
    device->broken = true;
    write();
    EXPECT_EQ(trace, (std::vector<std::string>{"write failed", "opened", "written"}));
    trace.clear();
    device->broken = true;
    available = false;
    write();
    write();
    EXPECT_EQ(trace, (std::vector<std::string>{"write failed", "refused"}));
    EXPECT_FALSE(output.has_device());
}

// A device of the test's own under a `DeviceClock` over a steady clock of
// the test's own: each step moves the steady clock, and the device plays
// (reports a position that moved), stands still (reports the same one) or
// says nothing.
class DrivenDevice {
public:
    using Duration = std::chrono::steady_clock::duration;

    DrivenDevice() { clock.follow([this] { return report; }); }

    // The clock's move over `steady` of the machine's time while the device
    // plays `played` of its stream.
    Duration play(Duration steady, Duration played) {
        position += played;
        return step(steady, position);
    }
    Duration stand(Duration steady) { return step(steady, position); }
    Duration silent(Duration steady) { return step(steady, std::nullopt); }
    // A new stream: counted from zero again.
    void restart() { position = {}; }

    std::chrono::steady_clock::time_point steady_now;
    Duration position{};
    std::optional<PlayedPosition> report;
    DeviceClock clock{[this] { return steady_now; }};
    quorel_playback::Instant last = clock.now();

private:
    // The device reports at the step's end.
    Duration step(Duration steady, std::optional<Duration> played) {
        steady_now += steady;
        report.reset();
        if (played) {
            report = PlayedPosition{std::chrono::duration_cast<std::chrono::microseconds>(*played), steady_now};
        }
        const auto now = clock.now();
        return now - std::exchange(last, now);
    }
};

double ms(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Over half a minute of 33 ms ticks the clock moves as far as a device that
// plays a little fast or slow, and one far off only steers it as far as the
// bound: each tick moves it by its steady time within the bound, never less.
TEST(DeviceClock, FollowsTheDevicesRateWithinItsBound) {
    struct Case {
        double rate;
        double moved_ms;
        double within_ms;
    };
    const Case cases[] = {
        {1.0, 30'000, 1},
        {1.01, 30'300, 20},
        {0.995, 29'850, 20},
        // Beyond the bound the clock keeps to it, and the device's position
        // is taken afresh each time it got too far.
        {1.10, 30'600, 60},
        {0.90, 29'400, 60},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.rate);
        DrivenDevice device;
        std::chrono::steady_clock::duration moved{};
        for (int tick = 0; tick < 900; ++tick) {
            const auto step = device.play(
                33'333us, std::chrono::duration_cast<std::chrono::steady_clock::duration>(33'333us * test.rate));
            moved += step;
            ASSERT_GE(ms(step), 33.333 * (1 - DeviceClock::kMaxCorrection) - 0.001) << tick;
            ASSERT_LE(ms(step), 33.333 * (1 + DeviceClock::kMaxCorrection) + 0.001) << tick;
        }
        EXPECT_NEAR(ms(moved), test.moved_ms, test.within_ms);
    }
}

// A device that stops, goes quiet, starts a new stream or jumps never holds
// the clock or throws it forward: while it cannot be followed the clock moves
// by the steady clock, and once it plays again it is followed from where it
// stands.
TEST(DeviceClock, ADeviceThatStopsRestartsOrJumpsOnlySteersIt) {
    DrivenDevice device;
    // Nothing written yet: no position at all.
    EXPECT_EQ(ms(device.silent(100ms)), 100);
    for (int tick = 0; tick < 100; ++tick) {
        device.play(100ms, 101ms);
    }
    // Standing still: the clock runs on (the device is taken to play on
    // until it has stood for a while, then left).
    std::chrono::steady_clock::duration stood{};
    for (int tick = 0; tick < 20; ++tick) {
        const auto step = device.stand(100ms);
        EXPECT_GE(ms(step), 100 * (1 - DeviceClock::kMaxCorrection)) << tick;
        EXPECT_LE(ms(step), 100 * (1 + DeviceClock::kMaxCorrection)) << tick;
        stood += step;
    }
    EXPECT_NEAR(ms(stood), 2000, 30);
    EXPECT_EQ(ms(device.stand(100ms)), 100);
    // Playing again: no catching up with the time it stood.
    EXPECT_NEAR(ms(device.play(100ms, 100ms)), 100, 2);
    EXPECT_NEAR(ms(device.play(100ms, 100ms)), 100, 2);
    // A new stream counts from zero: followed from its first report.
    device.restart();
    EXPECT_NEAR(ms(device.play(100ms, 100ms)), 100, 2);
    EXPECT_NEAR(ms(device.play(100ms, 101ms)), 100, 2);
    // A jump of five seconds is no reason to run ahead.
    EXPECT_NEAR(ms(device.play(100ms, 5s)), 100, 2);
    EXPECT_NEAR(ms(device.play(100ms, 100ms)), 100, 2);
    // Quiet (the stream failed): the steady clock.
    EXPECT_EQ(ms(device.silent(100ms)), 100);
    // Another device, far behind the first one's position.
    device.restart();
    device.clock.follow([&device] { return device.report; });
    EXPECT_NEAR(ms(device.play(100ms, 50ms)), 100, 2);
    // No device at all.
    device.clock.follow({});
    EXPECT_EQ(ms(device.play(100ms, 150ms)), 100);
}

// The output lets the clock follow each device it opens, and none once it
// lost it.
TEST(ReconnectingOutput, TheClockFollowsTheDeviceItHas) {
    struct Device final : AudioOutput {
        boost::asio::awaitable<Outcome> write(quorel_playback::channel::AudioSamplePtr) override {
            if (broken) {
                co_return std::unexpected(std::string("the output stream failed"));
            }
            co_return Outcome();
        }
        std::optional<PlayedPosition> played() const override { return *position; }
        bool broken = false;
        const std::optional<PlayedPosition>* position = nullptr;
    };
    auto steady = std::chrono::steady_clock::time_point{};
    std::optional<PlayedPosition> position;
    bool available = true;
    Device* device = nullptr;
    auto clock = std::make_shared<DeviceClock>([&] { return steady; });
    ReconnectingOutput output(
        [&]() -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
            if (!available) {
                return std::unexpected(std::string("no server"));
            }
            auto opened = std::make_unique<Device>();
            opened->position = &position;
            device = opened.get();
            return opened;
        },
        [&] { return steady; }, clock);
    auto runtime = quorel_async::Runtime::current_thread("device-clock-test");
    auto last = clock->now();
    // The clock's move since the last reading.
    const auto moved = [&] {
        const auto now = clock->now();
        return ms(now - std::exchange(last, now));
    };
    // A device that plays 5 % slow: the clock slows down with it, as far as
    // its bound.
    std::chrono::steady_clock::duration played{};
    const auto play = [&] {
        steady += 100ms;
        played += 95ms;
        position = PlayedPosition{std::chrono::duration_cast<std::chrono::microseconds>(played), steady};
    };
    play();
    moved();
    double slowed = 0;
    for (int tick = 0; tick < 20; ++tick) {
        play();
        slowed += moved();
    }
    EXPECT_LT(slowed, 1990);
    EXPECT_GE(slowed, 2000 * (1 - DeviceClock::kMaxCorrection));
    EXPECT_EQ(output.played(), position);
    device->broken = true;
    available = false;
    ASSERT_TRUE(runtime.block_on(output.write(std::make_shared<const SilentBlock>())));
    ASSERT_FALSE(output.has_device());
    play();
    EXPECT_EQ(moved(), 100);
    EXPECT_EQ(output.played(), std::nullopt);
}

}  // namespace
