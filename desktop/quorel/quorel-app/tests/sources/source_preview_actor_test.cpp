// The source preview actor between a fake local-capture actor and a fake
// window actor, both only their channels: the preview lists it asks for as
// pages register and unregister, and where frames and audio levels go.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/source_preview/handle.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_sample/audio.hpp"

namespace quorel::process::main::runtime::actors::source_preview {
namespace {

using namespace std::chrono_literals;
using quorel_store::SourceSpec;

constexpr auto kLimit = 30s;

// A minimal mono sample whose values the test picks; the peak expected from the actor depends on
// those values.
class Block final : public quorel_sample::AudioSample {
public:
    explicit Block(std::vector<float> values) : values_(std::move(values)) {}
    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return 48000; }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override {
        return quorel_sample::AudioSampleChannelLayout::mono();
    }
    quorel_time::Time time() const override { return {}; }
    std::uint64_t samples() const override { return values_.size(); }
    // The view refers to the block's own values without copying them, so it must not outlive the
    // block.
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override {
        struct View final : quorel_sample::AudioSampleData {
            explicit View(std::span<const float> values) : values(values) {}
            std::span<const float> samples() const override { return values; }
            std::span<const float> values;
        };
        return std::make_unique<View>(values_);
    }

private:
    std::vector<float> values_;
};

// Tests tell configurations apart by width alone; height and frame rate are fixed. Without a width
// the spec has no configuration at all.
SourceSpec spec(std::string source, std::optional<std::int32_t> width = std::nullopt) {
    SourceSpec made{std::move(source), std::nullopt};
    if (width) {
        made.configuration =
            quorel_store::SourceConfiguration{quorel_store::SourceConfiguration::Camera{*width, 720, 30.0}};
    }
    return made;
}

// Both neighbouring actors are reduced to the far ends of their channels: a test reads the
// requests sent to them and publishes their events itself.
class SourcePreviewActorTest : public ::testing::Test {
protected:
    SourcePreviewActorTest() {
        // The channels use the capacities defined alongside the two actors, so queueing limits
        // match theirs.
        auto [capture_sender, capture_receiver] =
            quorel_async::mpsc::channel<local_capture::LocalCaptureActorRequest>(local_capture::kRequestCapacity);
        auto [capture_events, first_capture] =
            quorel_async::broadcast::channel<local_capture::LocalCaptureEvent>(local_capture::kEventCapacity);
        auto [window_sender, window_receiver] =
            quorel_async::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
        auto [window_events, first_window] =
            quorel_async::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity);
        capture_requests.emplace(std::move(capture_receiver));
        // A copy of the sender that also goes into the capture handle, so events published by the
        // test reach whoever subscribes through that handle.
        capture_broadcast.emplace(capture_events);
        window_requests.emplace(std::move(window_receiver));
        // The fixture keeps no copy of these tokens and never cancels them.
        capture.emplace(capture_sender, capture_events, quorel_async::CancellationToken(),
                        quorel_async::CancellationToken());
        window.emplace(window_sender, window_events, quorel_async::CancellationToken(),
                       quorel_async::CancellationToken());
        // The receiver ends with this constructor, so nothing can read a store command; the tests
        // look only at the capture and window requests.
        auto [commands, unused] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(1);
        handle.emplace(spawn(runtime.executor(), {commands, *capture, *window}));
    }

    void send(SourcePreviewActorRequest request) {
        ASSERT_TRUE(handle->requests().blocking_send(std::move(request)).has_value());
    }
    // Registers the sources for one target, a pair of a name and a window number. The actor
    // answers with one preview request.
    void add(PreviewTarget target, std::vector<SourceSpec> sources) {
        send(request::Register{std::move(target), std::move(sources)});
    }
    void drop(PreviewTarget target, std::vector<std::string> sources) {
        send(request::Unregister{std::move(target), std::move(sources)});
    }

    // Serves both the capture and the window request channels. None stands for a closed channel or
    // a time-out.
    template <class T>
    std::optional<T> next(quorel_async::mpsc::Receiver<T>& receiver) {
        return runtime.block_on([&receiver]() -> boost::asio::awaitable<std::optional<T>> {
            auto got = co_await quorel_async::timeout(kLimit, receiver.recv_op());
            co_return got ? std::move(*got) : std::nullopt;
        }());
    }

    // The list of the next preview request, each source as "id" or
    // "id@width" for a camera configuration; empty for a stop.
    std::optional<std::vector<std::string>> next_previews() {
        // Three outcomes must stay distinct: a filled list is a start, an empty list is a stop,
        // and none means no request came or it was of another kind.
        auto request = next(*capture_requests);
        if (!request) {
            return std::nullopt;
        }
        std::vector<std::string> listed;
        if (std::holds_alternative<local_capture::request::StopPreview>(*request)) {
            return listed;
        }
        auto* start = std::get_if<local_capture::request::StartPreview>(&*request);
        EXPECT_NE(start, nullptr) << local_capture::request_name(*request);
        if (start == nullptr) {
            return std::nullopt;
        }
        for (const auto& source : start->sources) {
            const auto* camera =
                source.configuration
                    ? source.configuration->get_if<quorel_store::LocalCaptureSourceConfiguration::Camera>()
                    : nullptr;
            // The first part of the resolution is the width, so a camera spec of width 1280 reads
            // as cam@1280, while a source without a configuration is listed by its id alone.
            listed.push_back(camera ? source.source + '@' + std::to_string(camera->resolution.first) : source.source);
        }
        return listed;
    }

    // The send result is ignored; an event that reaches no one shows up as a time-out when the
    // test waits for its effect.
    void publish(local_capture::LocalCaptureEvent event) { (void)capture_broadcast->send(std::move(event)); }

    // Declared first, so it outlives the handles and channel ends below when the fixture is
    // destroyed.
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("source-preview-test", 2);
    std::optional<quorel_async::mpsc::Receiver<local_capture::LocalCaptureActorRequest>> capture_requests;
    std::optional<quorel_async::mpsc::Receiver<window::WindowActorRequest>> window_requests;
    std::optional<quorel_async::broadcast::Sender<local_capture::LocalCaptureEvent>> capture_broadcast;
    std::optional<local_capture::LocalCaptureActorHandle> capture;
    std::optional<window::WindowActorHandle> window;
    std::optional<SourcePreviewActorHandle> handle;
};

TEST_F(SourcePreviewActorTest, EveryRequestSendsTheWholeListOfPreviews) {
    const PreviewTarget a3{"a", 3};
    const PreviewTarget a5{"a", 5};
    struct Step {
        std::function<void()> request;
        std::vector<std::string> previews;  // empty: stop
    };
    // The steps build on each other: each expected list is the state left by all the requests
    // before it, so they cannot be reordered or run alone.
    const std::vector<Step> steps = {
        {[&] { add(a3, {spec("cam", 640)}); }, {"cam@640"}},
        // Another window: the source once, with the later configuration.
        {[&] {
             // Both windows now want cam. It is listed once, and the width 1280 given last
             // replaces 640 although window 3 asked for that first.
             add(a5, {spec("cam", 1280), spec("mic")});
         },
         {"cam@1280", "mic"}},
        // The same target again: its configuration replaces the earlier one.
        {[&] { add(a3, {spec("cam", 1920)}); }, {"cam@1920", "mic"}},
        {[&] { add(a3, {}); }, {"cam@1920", "mic"}},
        {[&] {
             // The same source twice in one request: the later spec wins, giving mic@2. It also
             // replaces the plain mic from window 5, without changing the order of the list.
             add(a3, {spec("mic", 1), spec("mic", 2)});
         },
         {"cam@1920", "mic@2"}},
        // Unknown sources, and a target that never registered one.
        {[&] { drop(a3, {"nothing"}); }, {"cam@1920", "mic@2"}},
        {[&] {
             // This target has the same window number as a3 but another name, so it is a different
             // target and cannot take away a3's cam.
             drop(PreviewTarget{"b", 3}, {"cam"});
         },
         {"cam@1920", "mic@2"}},
        {[&] {
             // Window 5 gives up both sources, yet a3 still holds them, so the list stays as it
             // was.
             drop(a5, {"cam", "mic"});
         },
         {"cam@1920", "mic@2"}},
        {[&] { drop(a3, {"mic"}); }, {"cam@1920"}},
        {[&] { drop(a3, {"cam"}); }, {}},
        {[&] { drop(a3, {"cam"}); }, {}},
    };
    // Reading one answer after each request ties a mismatch to its step. The last step drops a
    // source already gone and still expects another stop.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].request();
        EXPECT_EQ(next_previews(), steps[i].previews) << "step " << i;
    }
}

TEST_F(SourcePreviewActorTest, FramesGoToTheSourcesChannelAndLevelsToEachTarget) {
    add({"a", 3}, {spec("display")});
    add({"a", 3}, {spec("mic")});
    add({"b", 3}, {spec("mic")});
    add({"a", 5}, {spec("mic")});
    // Requests and events travel on separate channels. Waiting for the four preview requests
    // ensures that the registrations are in place before the first event is published.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(next_previews().has_value());
    }
    // An unknown source's frame is dropped; the next one is the marker.
    publish(local_capture::event::PreviewVideoPacket{"elsewhere", nullptr});
    // The packet itself is null because only the channel name is checked. This frame arriving
    // first proves that the one from elsewhere was not forwarded.
    publish(local_capture::event::PreviewVideoPacket{"display", nullptr});
    auto pushed = next(*window_requests);
    ASSERT_TRUE(pushed.has_value());
    auto* frames = std::get_if<window::request::PushFrames>(&*pushed);
    ASSERT_NE(frames, nullptr);
    ASSERT_EQ(frames->frames.size(), 1U);
    EXPECT_EQ(frames->frames[0].channel, "display");

    // The peak is the largest absolute value: 0.25, -0.5 and 0.125 give 0.5, not 0.25. An empty
    // block gives 0.
    const std::vector<std::pair<std::vector<float>, float>> blocks = {{{0.25F, -0.5F, 0.125F}, 0.5F}, {{}, 0.0F}};
    for (const auto& [values, peak] : blocks) {
        publish(local_capture::event::PreviewAudioPacket{"mic", std::make_shared<const Block>(values)});
        std::vector<std::uint32_t> windows;
        // Three targets registered mic, so one packet yields three requests. Window 3 gets two of
        // them, one for each of its targets.
        for (int i = 0; i < 3; ++i) {
            auto stats = next(*window_requests);
            ASSERT_TRUE(stats.has_value());
            auto* audio = std::get_if<window::request::AudioStats>(&*stats);
            ASSERT_NE(audio, nullptr);
            EXPECT_EQ(audio->source_id, "mic");
            // The exact comparison holds because 0.5 and 0 are represented exactly as floats.
            EXPECT_EQ(audio->peak, peak);
            windows.push_back(audio->window);
        }
        // Sorting keeps the test independent of the order in which the targets are served.
        std::ranges::sort(windows);
        EXPECT_EQ(windows, (std::vector<std::uint32_t>{3, 3, 5}));
    }
}

TEST_F(SourcePreviewActorTest, AClosedWindowGivesUpEachOfItsTargets) {
    add({"t1", 3}, {spec("a"), spec("b")});
    add({"t2", 3}, {spec("a")});
    add({"t", 5}, {spec("b")});
    // The registrations must be handled before the window closes, since its event comes over
    // another channel and could overtake them.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(next_previews().has_value());
    }
    // Another window event changes nothing.
    (void)window->events().send(window::WindowActorEvent{window::event::StaleSnapshot{}});
    (void)window->events().send(window::WindowActorEvent{window::event::WindowClosed{3}});
    // One update per (source, target) pair of window 3: (t1 on a), (t2 on
    // a), (t1 on b); the first takes all of t1's sources, the last finds
    // nothing left.
    const std::vector<std::vector<std::string>> expected = {{"a", "b"}, {"b"}, {"b"}};
    // After t1 gives up a and b, a is still wanted by t2 and b by window 5, hence both remain.
    // Removing t2 takes a away. The third removal changes nothing but still sends the list with b.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(next_previews(), expected[i]) << i;
    }
    // The marker: nothing else was sent before this request's update.
    drop({"t", 5}, {"b"});
    // Window 5 was the last one holding b, so dropping it leaves no previews and the request is a
    // stop.
    EXPECT_EQ(next_previews(), std::vector<std::string>());
}

}  // namespace
}  // namespace quorel::process::main::runtime::actors::source_preview
