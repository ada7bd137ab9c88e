// The local-capture service's routines on a clock of the test's own: queue
// sizes and capture options, readiness, preview pacing, silence limits, the
// status and its record, the main process's requests and the delayed start.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "audio_block.hpp"
#include "plane_sample.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel/service/services/local_capture/capture_options.hpp"
#include "quorel/service/services/local_capture/requests.hpp"
#include "quorel/service/services/local_capture/routing.hpp"

namespace quorel::service::services::local_capture {
namespace {

using namespace std::chrono_literals;
using quorel_capture::linux::SourceKind;
using quorel_capture::linux::capture::CaptureErrorPacket;
using quorel_capture::linux::capture::CapturePacket;
using quorel_store::LocalCaptureQueueConfiguration;
using Message = quorel_store::LocalCaptureServiceMessage;

class TestSource final : public quorel_capture::linux::CaptureSource {
public:
    // The id serves as the name as well, so a text such as "Camera cam is open but sends no
    // picture" reads the same whether a routine puts the id or the name into it.
    TestSource(std::string id, SourceKind kind) : id_(std::move(id)), kind_(kind) {}
    const std::string& id() const override { return id_; }
    const std::string& name() const override { return id_; }
    SourceKind kind() const override { return kind_; }
    // No configurations are offered, so what a test expects of resolution, region or frame rate
    // comes from its LocalCaptureSource entry or from the defaults.
    std::vector<quorel_capture::linux::SupportedSourceConfiguration> supported_configurations() const override {
        return {};
    }

private:
    std::string id_;
    SourceKind kind_;
};

// Each call makes a new object, even for an id used before. A test that wants its packets and its
// source list to share one object keeps the returned pointer.
quorel_capture::linux::SharedSource source(std::string id, SourceKind kind) {
    return std::make_shared<const TestSource>(std::move(id), kind);
}

// The packet shares ownership of both the frame and its source, so it may outlive the local
// variables of the test that built it.
CapturePacket video_packet(const quorel_capture::linux::SharedSource& from) {
    auto frame = quorel_window::tool::filled_sample(quorel_sample::VideoSampleFormat::BGRA, 2, 2, {1, 2, 3, 255});
    return CapturePacket{CapturePacket::Video{std::make_shared<quorel_window::tool::PlaneSample>(std::move(frame)), from}};
}

CapturePacket audio_packet(const quorel_capture::linux::SharedSource& from) {
    // Two mono samples at 48000 Hz, stamped with time zero in every packet. Time therefore passes
    // for the routines only when a test moves `now` in Routing, not through the packets.
    auto block = std::make_shared<quorel_media_tool::BlockAudioSample>(
        quorel_sample::AudioSampleChannelLayout::mono(), 48000, 2, quorel_time::Time{0, 48000}, std::vector<float>{0.5f, -0.5f});
    return CapturePacket{CapturePacket::Audio{std::move(block), from}};
}

// Keeps what the routines send; `room` messages fit before the queue is full.
class TestOutgoing final : public Outgoing {
public:
    // Three results have to stay apart: an error when the channel is closed, false when the queue
    // is full and the message was not taken, true when it was kept. Closed is looked at first, so
    // a queue that is both full and closed reports the closing.
    std::expected<bool, std::string> try_send(const Message& message) override {
        if (closed) {
            return std::unexpected(std::string("Service IPC channel closed"));
        }
        if (sent.size() >= room) {
            return false;
        }
        sent.push_back(quorel_store::to_tree_text(message));
        return true;
    }
    // The awaited send looks at neither `room` nor `closed`: it stands for a sender that can wait
    // until there is space.
    boost::asio::awaitable<Status> send(Message message) override {
        sent.push_back(quorel_store::to_tree_text(message));
        co_return Status();
    }
    // Rescheduled messages go to a list of their own, so that a test can tell a message that waits
    // for room from one that was queued at once.
    void send_later(Message message) override { later.push_back(quorel_store::to_tree_text(message)); }

    // The messages sent since the last call.
    std::vector<std::string> take() { return std::exchange(sent, {}); }

    // Messages are kept as their JSON text, so the tests compare the form that is serialized
    // rather than the fields of a type.
    std::vector<std::string> sent;
    std::vector<std::string> later;
    // The limit is compared with the size of `sent`, so take() frees the room again. By default
    // the queue is never full.
    std::size_t room = std::numeric_limits<std::size_t>::max();
    bool closed = false;
};

// The messages of one kind, by the name of their variant.
std::vector<std::string> only(const std::vector<std::string>& messages, std::string_view variant) {
    std::vector<std::string> kept;
    // The closing quote belongs to the head: without it, a variant whose name merely begins with
    // the wanted one would be kept too.
    const std::string head = "{\"" + std::string(variant) + "\"";
    std::ranges::copy_if(messages, std::back_inserter(kept), [&](const std::string& m) { return m.starts_with(head); });
    return kept;
}

// Reading empties the captured log, so each call returns only the lines written since the one
// before. A bare call to this function in a test is there to throw away the lines of its
// preparation. Each line reads as level, space, message, for instance "WARN Source not authorized,
// skipping it: hidden".
std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    for (auto& line : quorel_log::testing::captured_log().take()) {
        lines.push_back(std::string(quorel_log::level_name(line.level)) + " " + line.message);
    }
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::ranges::find(lines, line) != lines.end();
}

// Both status texts are compared character for character, so spacing and key order count.
constexpr std::string_view kStatusInitializing = R"({"StatusUpdate":{"status":"Initializing"}})";
constexpr std::string_view kStatusReady = R"({"StatusUpdate":{"status":"Ready"}})";

// The routines over a test outgoing queue and a clock the test moves.
struct Routing {
    // Without requested sources the state has nothing to wait for, which suits the tests that
    // never look at readiness by packets.
    explicit Routing(std::vector<std::string> requested = {}) : context{std::move(requested), outgoing} {
        // The clock reads `now` through this object's address, so a Routing has to stay where it
        // was built: a copy or a move would go on reading the time of the old object.
        context.now = [this] { return now; };
        // The captured log outlives a single test, so lines left by an earlier one are dropped
        // here before the test body compares its own.
        quorel_log::testing::captured_log().take();
    }

    // Declared ahead of `context`, which is built with a reference to it: members are constructed
    // in the order of their declaration and destroyed in reverse.
    TestOutgoing outgoing;
    // The start lies 1000 s after the clock's epoch, so an Instant left at its default value is
    // far from any time the tests use.
    Instant start = Instant{} + 1000s;
    Instant now = start;
    CaptureContext context;
    LocalCaptureState state;
    PreviewTimes previews;
};

TEST(LocalCaptureOptions, QueueCapacitiesScaleWithTheSourcesOfEachKind) {
    struct Case {
        LocalCaptureQueueConfiguration configuration;
        std::size_t microphones, cameras, screens;
        // The three expected numbers stand in the order microphones, cameras, screens, like the
        // counts before them.
        QueueCapacities expected;
    };
    // The figures fit a size per source times the number of sources, a kind without any source
    // counting as one. HighQuality holds 8 for each camera, so two cameras give 16 and none still
    // gives 8. Balanced holds 4 for each screen, so three screens give 12.
    for (const Case& c : {
             Case{LocalCaptureQueueConfiguration::Balanced, 2, 1, 3, {1000, 6, 12}},
             Case{LocalCaptureQueueConfiguration::HighQuality, 0, 0, 0, {800, 8, 6}},
             Case{LocalCaptureQueueConfiguration::HighQuality, 1, 2, 1, {800, 16, 6}},
             Case{LocalCaptureQueueConfiguration::LowMemory, 3, 0, 2, {900, 3, 4}},
         }) {
        SCOPED_TRACE(::testing::Message() << c.microphones << " " << c.cameras << " " << c.screens);
        EXPECT_EQ(queue_capacities(c.configuration, c.microphones, c.cameras, c.screens), c.expected);
    }
}

TEST(LocalCaptureOptions, AuthorisedSourcesGoByKindWithTheirConfigurations) {
    // This test has no Routing to empty the log for it, and it compares the whole log at its end.
    quorel_log::testing::captured_log().take();
    using Configuration = quorel_store::LocalCaptureSourceConfiguration;
    // The third field of an entry tells whether the source is authorised, the fourth is its
    // optional configuration. The kinds are mixed on purpose, to show that the options sort them
    // while keeping the order of the list within a kind.
    const std::vector<LocalCaptureSource> sources{
        {source("mic", SourceKind::microphone()), {}, true, std::nullopt},
        {source("cam", SourceKind::camera()), {}, true, Configuration{Configuration::Camera{{1280, 720}, 29.97f}}},
        {source("window", SourceKind::screen(true)), {}, true,
         Configuration{Configuration::Screen{quorel_store::ScreenCaptureRegion{10, 20, 640, 480}}}},
        {source("hidden", SourceKind::screen(false)), {}, false, std::nullopt},
        {source("display", SourceKind::screen(false)), {}, true, Configuration{Configuration::Screen{std::nullopt}}},
        {source("second-mic", SourceKind::microphone()), {}, true, std::nullopt},
    };
    const auto options = capture_options(sources, LocalCaptureQueueConfiguration::Balanced);
    EXPECT_EQ(options.pool_drop_delay_ms, 100u);
    EXPECT_EQ(options.screen_formats,
              (std::vector{quorel_sample::VideoSampleFormat::NV12, quorel_sample::VideoSampleFormat::BGRA,
                           quorel_sample::VideoSampleFormat::RGBA}));
    ASSERT_EQ(options.microphones.size(), 2u);
    // "second-mic" is last in the list, behind four sources of other kinds, and still follows
    // "mic" directly among the microphones.
    EXPECT_EQ(options.microphones[1].source->id(), "second-mic");
    EXPECT_FALSE(options.microphones[0].audio_processing);
    ASSERT_EQ(options.cameras.size(), 1u);
    EXPECT_EQ(options.cameras[0].resolution, (std::pair<std::int32_t, std::int32_t>{1280, 720}));
    EXPECT_EQ(options.cameras[0].framerate, 29.97f);
    // Three screens are listed, but "hidden" is not authorised, so it takes no place and "display"
    // moves up to index 1.
    ASSERT_EQ(options.screens.size(), 2u);
    EXPECT_EQ(options.screens[0].source->id(), "window");
    EXPECT_EQ(options.screens[0].region, (quorel_capture::linux::capture::ScreenCaptureRegion{10, 20, 640, 480}));
    EXPECT_EQ(options.screens[1].source->id(), "display");
    // A screen configuration without a region has the same meaning as no crop, so the option stays
    // empty instead of becoming a region of size zero.
    EXPECT_EQ(options.screens[1].region, std::nullopt);
    EXPECT_TRUE(options.screens[1].capture_cursor);
    EXPECT_EQ(options.screens[1].frame_rate, 60u);
    // The source that is not authorised counts for nothing.
    EXPECT_EQ(options.microphone_capacity, 1000u);
    EXPECT_EQ(options.camera_capacity, 6u);
    // Two screens at 4 each under Balanced make 8. Had "hidden" been counted, this would be 12.
    EXPECT_EQ(options.screen_capacity, 8u);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"WARN Source not authorized, skipping it: hidden"});
}

// A region is refused when any part of it lies off the display or window as
// listed: its edges may touch the item's, never pass them, and sums near the
// 32-bit ends do not wrap back inside.
TEST(LocalCaptureOptions, AScreenRegionBeyondItsItemIsRefusedNamingBoth) {
    using quorel_capture::linux::capture::screen::source::NativeScreenSource;
    using Configuration = quorel_store::LocalCaptureSourceConfiguration;
    // The display sits at x 1920 on the desktop, which gives a region at (1920, 0) something to be
    // confused with: 1920 would be its left edge in desktop coordinates, but lies beyond the 1280
    // pixels of its own frame.
    const auto display = std::make_shared<const NativeScreenSource>(
        NativeScreenSource::Display{.id = "DP-1", .name = "Wide", .width = 1280, .height = 720, .x = 1920});
    const auto window = std::make_shared<const NativeScreenSource>(
        NativeScreenSource::Window{.id = "77", .title = "Notes", .x = 40, .y = 30, .width = 300, .height = 200});
    // Adding in 32 bits would let the largest region through: 2147483647 + 2147483647 wraps to -2,
    // which is below the width of 1280. The edge has to be worked out in a wider type or by
    // subtraction.
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // Here the far edge alone proves nothing: -2147483648 + 2147483647 is -1, which is within 720.
    // It is the negative start that makes the region unfit.
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        quorel_capture::linux::SharedSource source;
        quorel_store::ScreenCaptureRegion region;
        std::string refusal;  // empty: captured as asked
    };
    const std::string wide = "\"Wide\" of 1280x720";
    // The accepted cases end exactly on the edge, as 1279 + 1 = 1280 does. The refused ones pass
    // it by as little as one pixel, as 600 + 121 = 721 does against 720, begin before zero, or
    // have a side of zero, which is refused even though it lies inside.
    for (const Case& c : {
             Case{display, {0, 0, 1280, 720}, ""},
             Case{display, {1279, 719, 1, 1}, ""},
             Case{window, {0, 0, 300, 200}, ""},
             Case{display, {1, 0, 1280, 720}, "screen region 1280x720 at (1, 0) does not fit the display " + wide},
             Case{display, {0, 600, 640, 121}, "screen region 640x121 at (0, 600) does not fit the display " + wide},
             Case{display, {-1, 0, 100, 100}, "screen region 100x100 at (-1, 0) does not fit the display " + wide},
             Case{display, {0, 0, 0, 720}, "screen region 0x720 at (0, 0) does not fit the display " + wide},
             // The display's place on the root does not count: the region is
             // in the frame's own pixels.
             Case{display, {1920, 0, 100, 100}, "screen region 100x100 at (1920, 0) does not fit the display " + wide},
             Case{display, {kMax, 0, kMax, 1},
                  "screen region 2147483647x1 at (2147483647, 0) does not fit the display " + wide},
             Case{display, {0, kMin, 10, kMax},
                  "screen region 10x2147483647 at (0, -2147483648) does not fit the display " + wide},
             Case{window, {10, 10, 300, 100}, "screen region 300x100 at (10, 10) does not fit the window \"Notes\" of 300x200"},
         }) {
        SCOPED_TRACE(c.refusal);
        const LocalCaptureSource entry{c.source, {}, true, Configuration{Configuration::Screen{c.region}}};
        // A region that fits yields no text, turned into an empty string here so that both
        // outcomes compare with the same field.
        EXPECT_EQ(region_refusal(entry).value_or(""), c.refusal);
    }
    // Without a region, or for what is not a listed display or window,
    // nothing is asked.
    for (const LocalCaptureSource& entry : {
             // The last of these entries asks for 9999x9999 and still passes: its source is a
             // TestSource, not a NativeScreenSource, so there is no listed size to hold the region
             // against.
             LocalCaptureSource{display, {}, true, Configuration{Configuration::Screen{std::nullopt}}},
             LocalCaptureSource{display, {}, true, std::nullopt},
             LocalCaptureSource{source("portal", SourceKind::screen(false)), {}, true,
                                Configuration{Configuration::Screen{quorel_store::ScreenCaptureRegion{0, 0, 9999, 9999}}}},
         }) {
        EXPECT_EQ(region_refusal(entry), std::nullopt) << entry.source->id();
    }
}

TEST(LocalCaptureRouting, EachSourceIsReadyAtItsFirstPacketAndTheServiceWhenAllAre) {
    // Readiness is measured against these ids, so one microphone alone cannot make the service
    // ready.
    Routing routing({"mic", "display"});
    const auto mic = source("mic", SourceKind::microphone());
    const auto display = source("display", SourceKind::screen(false));
    ASSERT_TRUE(handle_packet(routing.state, routing.context, audio_packet(mic), routing.previews));
    // The second packet arrives at the same instant as the first. It shows that SourceReady goes
    // out once for a source, while sound is previewed for each packet, without the pacing that
    // pictures get.
    ASSERT_TRUE(handle_packet(routing.state, routing.context, audio_packet(mic), routing.previews));
    EXPECT_FALSE(routing.state.ready);
    auto sent = routing.outgoing.take();
    EXPECT_EQ(only(sent, "SourceReady"), std::vector<std::string>{R"({"SourceReady":{"source":"mic"}})"});
    EXPECT_EQ(only(sent, "PreviewAudioPacket").size(), 2u);
    // No status goes out for a source that leaves the service as it was; the change to ready is
    // what sends one.
    EXPECT_TRUE(only(sent, "StatusUpdate").empty());

    routing.now += 2s;
    ASSERT_TRUE(handle_packet(routing.state, routing.context, video_packet(display), routing.previews));
    sent = routing.outgoing.take();
    // The order matters to the receiver: first the source is announced, then the service, and only
    // then comes the picture, so no preview arrives from a source not yet announced.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], R"({"SourceReady":{"source":"display"}})");
    EXPECT_EQ(sent[1], kStatusReady);
    // Only the head and the source are compared, as the pixel data stands between them.
    EXPECT_TRUE(sent[2].starts_with(R"({"PreviewVideoPacket":{"packet":{"data":{"Owned":)")) << sent[2];
    EXPECT_NE(sent[2].find(R"("source":"display")"), std::string::npos);
    EXPECT_TRUE(routing.state.ready);
    EXPECT_TRUE(has_line(log_lines(), "INFO All sources are ready!"));
    EXPECT_EQ(routing.state.last_packet_at.at("display"), routing.now);
    // A packet moves the time of its own source alone, so the microphone keeps the time of its
    // packets from 2 s earlier. The silence limits are counted from these entries.
    EXPECT_EQ(routing.state.last_packet_at.at("mic"), routing.start);
}

TEST(LocalCaptureRouting, ASourceThatNeverDeliversKeepsTheServiceInitializing) {
    Routing routing({"mic", "missing"});
    const auto mic = source("mic", SourceKind::microphone());
    ASSERT_TRUE(handle_packet(routing.state, routing.context, audio_packet(mic), routing.previews));
    // send_status reports the state as it stands, ready or not, which is how a status can be seen
    // here although nothing changed.
    ASSERT_TRUE(send_status(routing.state, routing.context));
    EXPECT_FALSE(routing.state.ready);
    EXPECT_EQ(only(routing.outgoing.take(), "StatusUpdate"), std::vector<std::string>{std::string(kStatusInitializing)});
}

// A source whose capture failed (a camera that could not be set up) is
// settled: the service is ready once the others delivered, whichever came
// first, and the failed source is not reported silent after its failure.
TEST(LocalCaptureRouting, ASourceThatFailedIsSettledAndNotReportedSilent) {
    // In one round the packet settles the last open source, in the other the failure does, so both
    // paths have to work out readiness.
    for (const bool failed_first : {true, false}) {
        SCOPED_TRACE(failed_first ? "failed first" : "failed last");
        Routing routing({"mic", "cam"});
        const auto mic = source("mic", SourceKind::microphone());
        const std::vector<LocalCaptureSource> sources{{mic, {}, true, std::nullopt},
                                                      {source("cam", SourceKind::camera()), {}, true, std::nullopt}};
        if (failed_first) {
            ASSERT_TRUE(note_failed_source(routing.state, routing.context, "cam", "Camera Cam is busy"));
            // A failure settles only its own source: the microphone has not delivered yet, so the
            // service must not be ready.
            EXPECT_FALSE(routing.state.ready);
        }
        ASSERT_TRUE(handle_packet(routing.state, routing.context, audio_packet(mic), routing.previews));
        if (!failed_first) {
            EXPECT_FALSE(routing.state.ready);
            // Now the failure is what completes the set, and it has to turn the service ready
            // without a further packet.
            ASSERT_TRUE(note_failed_source(routing.state, routing.context, "cam", "Camera Cam is busy"));
        }
        EXPECT_TRUE(routing.state.ready);
        // Once more: nothing changes.
        ASSERT_TRUE(note_failed_source(routing.state, routing.context, "cam", "Camera Cam is busy"));
        const auto sent = routing.outgoing.take();
        // One status in all, although the failure was noted twice: a source already in
        // failed_sources must not announce readiness again.
        EXPECT_EQ(only(sent, "StatusUpdate"), std::vector<std::string>{std::string(kStatusReady)});
        // The failed camera counts towards readiness but is never announced as ready itself.
        EXPECT_EQ(only(sent, "SourceReady"), std::vector<std::string>{R"({"SourceReady":{"source":"mic"}})"});
        EXPECT_EQ(routing.state.failed_sources.at("cam"), "Camera Cam is busy");

        // At 12 s the camera is far beyond the 5 s allowed from the start, so only its place in
        // failed_sources keeps the check quiet about it.
        routing.now = routing.start + 12s;
        // The microphone is given a fresh packet time; otherwise its own 12 s of silence would be
        // reported and spoil the check on the camera.
        routing.state.last_packet_at["mic"] = routing.now;
        ASSERT_TRUE(check_source_timeouts(sources, routing.state, routing.context, routing.start));
        EXPECT_TRUE(routing.outgoing.take().empty());
        const auto lines = log_lines();
        EXPECT_EQ(std::ranges::count(lines, std::string("INFO All sources are ready!")), 1);
        EXPECT_FALSE(std::ranges::any_of(
            lines, [](const std::string& line) { return line.find("did not send any packet") != std::string::npos; }));
    }
}

// The cases enclose the limits. For screens and windows it lies above 65 ms and at most at 66 ms:
// frames 65 ms apart are previewed every second time, frames 66 ms apart each time. At 60 fps
// three frames take 50 ms and four about 66.7 ms, hence 60 / 4 = 15 previews. A camera at 30 fps,
// about 33.3 ms apart, still loses none.
TEST(LocalCaptureRouting, PreviewsArePacedPerSourceKind) {
    struct Case {
        const char* name;
        SourceKind kind;
        Clock::duration spacing;
        int packets;
        std::size_t previews;
    };
    // A 60 fps screen is previewed one frame in four, a camera with 40 ms
    // between frames every frame.
    for (const Case& c : {Case{"screen", SourceKind::screen(false), 1'000'000'000ns / 60, 60, 15},
                          Case{"window", SourceKind::screen(true), 66ms, 10, 10},
                          Case{"window 65 ms", SourceKind::screen(true), 65ms, 10, 5},
                          Case{"camera", SourceKind::camera(), 40ms, 25, 25},
                          Case{"camera 30 fps", SourceKind::camera(), 1'000'000'000ns / 30, 30, 30}}) {
        SCOPED_TRACE(c.name);
        // A new Routing for each case starts with no preview times, so the first frame is
        // previewed in each of them.
        Routing routing({c.name});
        const auto from = source(c.name, c.kind);
        for (int i = 0; i < c.packets; ++i) {
            // With a spacing of 65 ms the frames at 0, 130, 260, 390 and 520 ms are previewed,
            // five out of ten, because the pause is counted from the last preview and not from the
            // last frame.
            routing.now = routing.start + i * c.spacing;
            ASSERT_TRUE(handle_packet(routing.state, routing.context, video_packet(from), routing.previews));
            // Every frame is kept for the recording, previewed or not.
            EXPECT_EQ(routing.state.last_video_samples.count(c.name), 1u);
        }
        EXPECT_EQ(only(routing.outgoing.take(), "PreviewVideoPacket").size(), c.previews);
    }
}

TEST(LocalCaptureRouting, AFullQueueCostsTheMessageNotTheSourceOrTheLoop) {
    Routing routing({"mic"});
    routing.outgoing.room = 0;
    const auto mic = source("mic", SourceKind::microphone());
    ASSERT_TRUE(handle_packet(routing.state, routing.context, audio_packet(mic), routing.previews));
    // Readiness follows from the packet that came, not from the message about it: the source
    // counts as delivered although nobody could be told.
    EXPECT_TRUE(routing.state.ready);
    // A full queue is still a success for the caller, since the error is handed to send_later.
    // Returning a failure here would end a loop that can well go on.
    ASSERT_TRUE(send_error_packet(routing.context, CaptureErrorPacket{
                                                       std::make_shared<const quorel_capture::CaptureError>("x"), mic}));
    const auto lines = log_lines();
    EXPECT_TRUE(has_line(lines, "ERROR Failed to send source ready message to main thread"));
    EXPECT_TRUE(has_line(lines, "WARN Failed to send local capture status update to main thread"));
    EXPECT_TRUE(has_line(
        lines, "ERROR Failed to send local capture error packet to main thread, trying to reschedule it asynchronously"));
    // Nothing was squeezed in past the limit: the source, status and preview messages were given
    // up, not queued.
    EXPECT_TRUE(routing.outgoing.sent.empty());
    // The capture error waits for room; the rest is lost.
    EXPECT_EQ(routing.outgoing.later,
              std::vector<std::string>{R"json({"ErrorPacket":{"error":{"Other":"x"},"source":"mic"}})json"});

    // The room is still zero, so the queue is full and closed at once, and the closing has to win:
    // unlike a full queue, it is returned to the caller as a failure.
    routing.outgoing.closed = true;
    for (auto status : {handle_packet(routing.state, routing.context, audio_packet(mic), routing.previews),
                        send_status(routing.state, routing.context)}) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "Service IPC channel closed");
    }
}

TEST(LocalCaptureRouting, CaptureErrorsGoOutAsOtherWithTheirText) {
    Routing routing;
    const auto mic = source("mic", SourceKind::microphone());
    ASSERT_TRUE(send_error_packet(
        routing.context,
        CaptureErrorPacket{std::make_shared<const quorel_capture::CaptureError>(
                               "Error getting buffer for microphone capture: Connection terminated"),
                           mic}));
    // The quotes in the text have to be escaped to keep the message valid JSON, and an error
    // without a source sends null in its place rather than leaving the key out.
    ASSERT_TRUE(send_error_packet(
        routing.context, CaptureErrorPacket{std::make_shared<const quorel_capture::CaptureError>("say \"no\""), nullptr}));
    EXPECT_EQ(routing.outgoing.take(),
              (std::vector<std::string>{
                  R"json({"ErrorPacket":{"error":{"Other":"Error getting buffer for microphone capture: Connection terminated"},"source":"mic"}})json",
                  R"json({"ErrorPacket":{"error":{"Other":"say \"no\""},"source":null}})json"}));
}

TEST(LocalCaptureRouting, AReadySourceSilentPastItsLimitIsReportedOnEveryTick) {
    Routing routing({"mic"});
    const std::vector<LocalCaptureSource> sources{{source("mic", SourceKind::microphone()), {}, true, std::nullopt}};
    const Instant started = routing.start;
    // An entry in last_packet_at is what makes the microphone count as a source that has
    // delivered, with its limit of 3 s between packets instead of the 5 s from the start.
    routing.state.last_packet_at["mic"] = started + 7s;
    struct Tick {
        Clock::duration at;
        // When set, a packet is taken to have come at this time after the start, before the tick's
        // check runs.
        std::optional<Clock::duration> mic_delivered;
        std::vector<std::string> errors;
        std::vector<std::string> lines;
    };
    // This error is a bare name in the JSON, whereas an error with words of its own is an object
    // of the form {"Other": text}.
    const std::string mic_timeout = R"({"ErrorPacket":{"error":"ReadySourcePacketTimeout","source":"mic"}})";
    for (const Tick& tick : {
             // Exactly 3 s is no time-out yet.
             Tick{10s, {}, {}, {}},
             Tick{10'500ms, {}, {mic_timeout}, {"ERROR ready source mic did not send any packet for 3.5 seconds"}},
             Tick{11'500ms, {}, {mic_timeout}, {"ERROR ready source mic did not send any packet for 4.5 seconds"}},
             Tick{12s, 11'750ms, {}, {}},
         }) {
        SCOPED_TRACE(::testing::Message() << std::chrono::duration<double>(tick.at).count());
        if (tick.mic_delivered) {
            // The time is written straight into the state, since handle_packet would also send a
            // preview and a ready message that the exact comparison below does not expect.
            routing.state.last_packet_at["mic"] = started + *tick.mic_delivered;
        }
        routing.now = started + tick.at;
        // The silence is the tick minus the last packet: 10 - 7 = 3 s passes, 10.5 - 7 = 3.5 s is
        // reported. At 12 s the packet of 11.75 s leaves only 0.25 s, so the reports end by
        // themselves.
        ASSERT_TRUE(check_source_timeouts(sources, routing.state, routing.context, started));
        EXPECT_EQ(routing.outgoing.take(), tick.errors);
        EXPECT_EQ(log_lines(), tick.lines);
    }
}

// A source that sends nothing for more than 5 s from the capture's start
// fails alone, once, with its cause in words: the service is ready with the
// others, and no report of it follows.
TEST(LocalCaptureRouting, ASourceSilentFromItsStartFailsAloneOnceWithItsCause) {
    using quorel_capture::linux::capture::screen::SharingStage;
    struct Case {
        const char* what;
        SourceKind kind;
        bool authorized;
        SharingStage stage;
        std::string cause;
    };
    for (const Case& c : {
             Case{"camera", SourceKind::camera(), true, SharingStage::None, "Camera silent is open but sends no picture"},
             Case{"microphone", SourceKind::microphone(), true, SharingStage::None,
                  "Microphone silent is open but sends no sound"},
             Case{"screen", SourceKind::screen(false), true, SharingStage::None, "Screen silent sends no picture"},
             Case{"shared screen", SourceKind::screen(false), true, SharingStage::Shared,
                  "The desktop shares the screen but sends no picture"},
             Case{"not authorised", SourceKind::camera(), false, SharingStage::None,
                  "Permission to record silent was not given"},
         }) {
        SCOPED_TRACE(c.what);
        Routing routing({"mic", "silent"});
        // The stage is asked for by source id, so only the silent source is seen as shared and the
        // microphone stays outside any sharing.
        routing.context.sharing_stage = [&](const std::string& id) {
            return id == "silent" ? c.stage : SharingStage::None;
        };
        const auto mic = source("mic", SourceKind::microphone());
        // The source without permission is still listed and requested. Its cause names the missing
        // permission, which takes precedence over the wording for its kind.
        const std::vector<LocalCaptureSource> sources{{mic, {}, true, std::nullopt},
                                                      {source("silent", c.kind), {}, c.authorized, std::nullopt}};
        ASSERT_TRUE(handle_packet(routing.state, routing.context, audio_packet(mic), routing.previews));
        // The microphone's own ready and preview messages, and then its log lines, are dropped, so
        // that what follows belongs to the silent source.
        routing.outgoing.take();
        log_lines();
        // Exactly 5 s is still allowed, 5.5 s is too long, and the check at 6.5 s must find the
        // source settled and say nothing more. The durations are converted to one type because a
        // braced list of seconds and milliseconds has none in common.
        for (const Clock::duration at : {Clock::duration(5s), Clock::duration(5'500ms), Clock::duration(6'500ms)}) {
            routing.now = routing.start + at;
            // Kept fresh at each step, so that the microphone never comes near its own limit of 3
            // s.
            routing.state.last_packet_at["mic"] = routing.now;
            ASSERT_TRUE(check_source_timeouts(sources, routing.state, routing.context, routing.start));
        }
        const auto sent = routing.outgoing.take();
        EXPECT_EQ(only(sent, "ErrorPacket"),
                  std::vector<std::string>{R"({"ErrorPacket":{"error":{"Other":")" + c.cause + R"("},"source":"silent"}})"});
        // The failure settles the last open source, so the check for silence itself announces that
        // the service is ready.
        EXPECT_EQ(only(sent, "StatusUpdate"), std::vector<std::string>{std::string(kStatusReady)});
        EXPECT_EQ(routing.state.failed_sources.at("silent"), c.cause);
        const auto lines = log_lines();
        EXPECT_TRUE(has_line(lines, "ERROR initializing source silent did not send any packet for 5.5 seconds"));
        // Counting by the words common to both kinds of report shows two things at once: the
        // silent source is reported a single time, and the microphone not at all.
        EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) {
                      return line.find("did not send any packet") != std::string::npos;
                  }),
                  1);
    }
}

// A window that is away (unmapped) from the capture's start sends nothing
// on purpose: it is waited for while away, and its first picture from its
// return on.
TEST(LocalCaptureRouting, AWindowAwayFromTheStartIsWaitedForUntilItComesBack) {
    Routing routing({"window"});
    // One change stands for a window that has gone away, two for one that has come back. The
    // context reads the variable by reference, so setting it later is enough to bring the window
    // back.
    std::uint64_t changes = 1;
    routing.context.visibility_changes = [&](const std::string&) { return changes; };
    const std::vector<LocalCaptureSource> sources{{source("window", SourceKind::screen(true)), {}, true, std::nullopt}};
    // Both times are beyond the 5 s a source normally has, and neither may lead to an error while
    // the window is away.
    for (const Clock::duration at : {Clock::duration(6s), Clock::duration(60s)}) {
        routing.now = routing.start + at;
        ASSERT_TRUE(check_source_timeouts(sources, routing.state, routing.context, routing.start));
    }
    changes = 2;
    // The wait begins anew from the last check that saw the window away, at 60 s. So 65 s is
    // exactly the limit and passes, and 65.5 s is over it.
    for (const Clock::duration at : {Clock::duration(65s), Clock::duration(65'500ms)}) {
        routing.now = routing.start + at;
        ASSERT_TRUE(check_source_timeouts(sources, routing.state, routing.context, routing.start));
    }
    EXPECT_EQ(only(routing.outgoing.take(), "ErrorPacket"),
              std::vector<std::string>{R"({"ErrorPacket":{"error":{"Other":"Screen window sends no picture"},"source":"window"}})"});
}

// While the desktop asks the user what to share, the screen waits however
// long that takes, said once; its first picture is then awaited from the
// answer. A stop meanwhile gives the asking up.
TEST(LocalCaptureRouting, AScreenTheDesktopAsksAboutWaitsForTheAnswerAndAStopGivesItUp) {
    using quorel_capture::linux::capture::screen::SharingStage;
    Routing routing({"portal-1"});
    SharingStage stage = SharingStage::Asking;
    int given_up = 0;
    // Read by reference, so the change of `stage` further down acts as the user's answer to the
    // prompt.
    routing.context.sharing_stage = [&](const std::string&) { return stage; };
    routing.context.give_up_asking = [&] { ++given_up; };
    const std::vector<LocalCaptureSource> sources{
        {source("portal-1", SourceKind::screen(false)), {}, true, std::nullopt}};
    // The 1 s check shows that the waiting is logged before any limit is reached; the later ones
    // are past 5 s and must neither fail the source nor repeat the line.
    for (const auto at : {1s, 6s, 120s, 300s}) {
        routing.now = routing.start + at;
        ASSERT_TRUE(check_source_timeouts(sources, routing.state, routing.context, routing.start));
    }
    EXPECT_TRUE(routing.outgoing.take().empty());
    // A source that is still being asked about is not settled: unlike a failed one, it holds the
    // service back.
    EXPECT_FALSE(routing.state.ready);
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"WARN Source portal-1 waits for the desktop's screen-sharing prompt to be answered"});

    // Shared at last: 5 s from the last time it was seen asking.
    stage = SharingStage::Shared;
    // The prompt was last seen open at 300 s, so 305 s is exactly 5 s later and passes, while
    // 305.5 s fails the source with the cause for a screen already shared.
    for (const Clock::duration at : {Clock::duration(305s), Clock::duration(305'500ms)}) {
        routing.now = routing.start + at;
        ASSERT_TRUE(check_source_timeouts(sources, routing.state, routing.context, routing.start));
    }
    EXPECT_EQ(only(routing.outgoing.take(), "ErrorPacket"),
              std::vector<std::string>{
                  R"({"ErrorPacket":{"error":{"Other":"The desktop shares the screen but sends no picture"},"source":"portal-1"}})"});

    // A stop gives up whatever still asks, once no take runs; a pause does not.
    auto channel = quorel_async::mpsc::channel<LocalCaptureRecordingRequest>(kRequestCapacity);
    using Main = quorel_store::LocalCaptureMainMessage;
    ASSERT_TRUE(handle_main_message(routing.state, routing.context, channel.first, Main{Main::PauseRecording{}}));
    EXPECT_EQ(given_up, 0);
    // The asking is given up as the message is handled: nothing in this test reads the request
    // channel, so it does not wait for the stop itself to be carried out.
    ASSERT_TRUE(handle_main_message(routing.state, routing.context, channel.first, Main{Main::StopRecording{}}));
    EXPECT_EQ(given_up, 1);
}

TEST(LocalCaptureRouting, TheStatusGoesOutEveryTimeAndItsRecordEveryThreeSeconds) {
    Routing routing;
    // These counts give the percentage in the record: 5 / 200 = 2.50%.
    routing.state.lagged = 5;
    routing.state.total = 200;
    // A total of zero gives 0.00% and not a division by zero; this is the state before any packet
    // has come.
    EXPECT_EQ(lag_text(0, 0), "0.00% (lagged: 0, total: 0)");
    EXPECT_EQ(lag_text(1, 3), "33.33% (lagged: 1, total: 3)");
    struct Tick {
        Clock::duration at;
        bool logged;
    };
    // The first record is written at once. After that more than 3 s have to pass since the last
    // record, not since the last status: 3 s exactly is too early, 3.001 s is enough, 4 s is only
    // 0.999 s after that one, and 7 s is 3.999 s after it.
    for (const Tick& tick : {Tick{0s, true}, Tick{1s, false}, Tick{3s, false}, Tick{3'001ms, true}, Tick{4s, false},
                             Tick{7s, true}}) {
        SCOPED_TRACE(::testing::Message() << std::chrono::duration<double>(tick.at).count());
        routing.now = routing.start + tick.at;
        ASSERT_TRUE(send_status(routing.state, routing.context));
        // The message goes out on each tick, whether or not its record is written.
        EXPECT_EQ(routing.outgoing.take(), std::vector<std::string>{std::string(kStatusInitializing)});
        const auto lines = log_lines();
        if (tick.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{
                                 "INFO Local capture status: Initializing, lagged packets: 2.50% (lagged: 5, total: 200)"});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(LocalCaptureRouting, PauseResumeAndMediaUpdatesWithoutASessionAreWarnedAbout) {
    Routing routing;
    auto channel = quorel_async::mpsc::channel<LocalCaptureRecordingRequest>(kRequestCapacity);
    using Main = quorel_store::LocalCaptureMainMessage;
    ASSERT_TRUE(handle_main_message(routing.state, routing.context, channel.first, Main{Main::PauseRecording{}}));
    ASSERT_TRUE(handle_main_message(routing.state, routing.context, channel.first, Main{Main::ResumeRecording{}}));
    // The update is dropped with a warning and still counts as a success, so a late update after
    // the end of a recording does not stop the caller.
    ASSERT_TRUE(forward_media_updates(routing.state, routing.context, quorel_store::MediaUpdate{"mic", "m1", 0.5, {}}));
    // Two statuses for three calls: pause and resume each answer with the current status even when
    // they change nothing, the media update does not.
    EXPECT_EQ(routing.outgoing.take(),
              (std::vector<std::string>{std::string(kStatusInitializing), std::string(kStatusInitializing)}));
    const auto lines = log_lines();
    EXPECT_TRUE(has_line(lines, "WARN Requested to pause recording, but no recording session is active"));
    EXPECT_TRUE(has_line(lines, "WARN Requested to resume recording, but no recording session is active"));
    EXPECT_TRUE(has_line(lines, "WARN Media updates received, but no recording session is active"));
    // Pause and resume act directly and never pass through the request channel, which is kept for
    // starts and stops.
    EXPECT_EQ(channel.second.try_recv().error(), quorel_async::TryRecvError::Empty);
}

// Builds a start for these sources. Each id leads to its file in two steps, from the source to a
// media id and from there to a path: "mic" gives "media-mic", which gives "/tmp/media-mic.mp4".
quorel_store::LocalCaptureMainMessage start_message(std::vector<std::string> ids) {
    using Main = quorel_store::LocalCaptureMainMessage;
    quorel_store::LocalCaptureRecordingOptions options;
    options.context = {"p", "s", "t"};
    for (const auto& id : ids) {
        options.destination_ids[id] = "media-" + id;
        options.destination_paths["media-" + id] = quorel_store::FilePath{"/tmp/media-" + id + ".mp4"};
    }
    // The ids are moved out only after the loop above has read them to fill both maps.
    return Main{Main::StartRecording{std::move(ids), std::move(options)}};
}

TEST(LocalCaptureRequests, AFullRequestChannelDropsTheRequestAndAClosedOneFails) {
    Routing routing;
    using Main = quorel_store::LocalCaptureMainMessage;
    auto channel = quorel_async::mpsc::channel<LocalCaptureRecordingRequest>(kRequestCapacity);
    // Stops serve to fill the channel, one for each place; no receiver takes them out meanwhile.
    for (std::size_t i = 0; i < kRequestCapacity; ++i) {
        ASSERT_TRUE(handle_main_message(routing.state, routing.context, channel.first, Main{Main::StopRecording{}}));
    }
    EXPECT_TRUE(log_lines().empty());
    // A request that finds the channel full is lost with a log line, yet the call succeeds, so the
    // main process's later messages are still handled.
    ASSERT_TRUE(handle_main_message(routing.state, routing.context, channel.first, start_message({"mic"})));
    ASSERT_TRUE(handle_main_message(routing.state, routing.context, channel.first, Main{Main::StopRecording{}}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "ERROR Local capture request channel is full, skipping start recording request",
                               "ERROR Local capture request channel is full, skipping stop recording request"}));

    // The requests are numbered as they come.
    auto first = channel.second.try_recv();
    ASSERT_TRUE(first);
    // Taking this request out also frees one place, which the start sent next fills again.
    EXPECT_EQ(std::get<StopRecordingRequest>(*first).number, 1u);
    routing.now += 1s;
    ASSERT_TRUE(handle_main_message(routing.state, routing.context, channel.first, start_message({"mic"})));

    { auto dropped = std::move(channel.second); }
    // The channel is full again when its receiver goes, so these calls show that a closed channel
    // is told apart from a full one: it fails the call instead of logging a skipped request.
    for (auto message : {start_message({"mic"}), Main{Main::StopRecording{}}}) {
        auto status = handle_main_message(routing.state, routing.context, channel.first, std::move(message));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "Local capture request channel closed");
    }
}

// The handler's side of the recording requests, over one microphone.
struct Requests : Routing {
    Requests() : Routing({"mic"}) {}

    // Runs one round of a start to its end. It gets the sending side of the request channel
    // because a start that finds the service not ready puts itself back there for a later round.
    Status run_start(StartRecordingRequest request) {
        return runtime.block_on(
            run_start_request(sources, state, context, std::move(request), requests.first, updates.first));
    }

    // Carries out the next request of the channel, as the handler's loop does.
    Status run_next() {
        // Does not wait for a request, so a test has to have queued one before it calls this. The
        // channel hands them out in the order they were sent.
        auto request = requests.second.try_recv();
        // An EXPECT is used because the ASSERT macros return without a value, which a function
        // returning Status does not allow.
        EXPECT_TRUE(request);
        if (auto* waiting = std::get_if<StartRecordingRequest>(&*request)) {
            return run_start(std::move(*waiting));
        }
        return runtime.block_on(run_stop_request(state, context, std::get<StopRecordingRequest>(*request)));
    }

    quorel_async::Runtime runtime = quorel_async::Runtime::current_thread("local-capture-test");
    // The sender is `first` and the receiver `second`. No task reads the channel by itself: a
    // request stays in it until the test takes it out.
    std::pair<RequestSender, quorel_async::mpsc::Receiver<LocalCaptureRecordingRequest>> requests =
        quorel_async::mpsc::channel<LocalCaptureRecordingRequest>(kRequestCapacity);
    std::pair<MediaUpdateSender, quorel_async::mpsc::Receiver<quorel_store::MediaUpdate>> updates =
        quorel_async::mpsc::channel<quorel_store::MediaUpdate>(kMediaUpdateCapacity);
    // The list the start looks its sources up in. It is separate from `context.requested`, which
    // decides readiness, so a test that adds a source has to add it to both.
    std::vector<LocalCaptureSource> sources{{source("mic", SourceKind::microphone()), {}, true, std::nullopt}};
};

// However long a source takes: the watchdog settles a silent one, and the
// start then records the others, the silent one left out for its cause.
TEST(LocalCaptureRequests, AStartWaitsForReadinessTenMillisecondsARoundUntilEverySourceIsSettled) {
    Requests loop;
    // Replaces the list given at construction; the camera is then added to the sources as well,
    // since both have to know it.
    loop.context.requested = {"mic", "cam"};
    loop.sources.push_back({source("cam", SourceKind::camera()), {}, true, std::nullopt});
    ASSERT_TRUE(handle_main_message(loop.state, loop.context, loop.requests.first, start_message({"mic", "cam"})));
    auto taken = loop.requests.second.try_recv();
    ASSERT_TRUE(taken);
    auto start = std::get<StartRecordingRequest>(std::move(*taken));
    // Only the microphone delivers, so the camera alone keeps the start waiting.
    ASSERT_TRUE(handle_packet(loop.state, loop.context, audio_packet(loop.sources[0].source), loop.previews));
    log_lines();

    // Real time is measured here, not the test's clock: the pause between rounds is a real wait in
    // the runtime and does not depend on `now`.
    const auto before = Clock::now();
    // Success means only that the round went well. The recording has not begun; the request is
    // back in the channel.
    ASSERT_TRUE(loop.run_start(start));
    EXPECT_GE(Clock::now() - before, 10ms);
    EXPECT_EQ(log_lines(), std::vector<std::string>{
                               "WARN Cannot start recording session, status is not ready. Trying to delay it..."});
    // The rounds after the first wait without a word, long past the 5 s a
    // start once waited.
    loop.now = loop.start + 60s;
    // Finding the request here shows that the first round put it back rather than keeping it in
    // the coroutine, which leaves the loop free for other requests between rounds.
    auto retried = loop.requests.second.try_recv();
    ASSERT_TRUE(retried);
    ASSERT_TRUE(loop.run_start(std::get<StartRecordingRequest>(*retried)));
    EXPECT_TRUE(log_lines().empty());
    auto again = loop.requests.second.try_recv();
    ASSERT_TRUE(again);
    // The mark travels with the request. It tells a start that was already delayed from a new one,
    // and so allows the warning to be given a single time.
    EXPECT_TRUE(std::get<StartRecordingRequest>(*again).waiting);

    loop.state.last_packet_at["mic"] = loop.now;
    // The camera has been silent for 60 s, past its 5 s, so this check fails it. With the
    // microphone's time renewed just before, that settles the last source and makes the service
    // ready.
    ASSERT_TRUE(check_source_timeouts(loop.sources, loop.state, loop.context, loop.start));
    EXPECT_TRUE(loop.state.ready);
    loop.outgoing.take();
    log_lines();
    // The encoder is refused so that the start can be followed up to that point without a
    // recording being set up. The preceding log lines show which sources it had chosen by then.
    loop.context.create_encoder = [](quorel_encode::EncoderOptions) {
        return std::expected<std::unique_ptr<quorel_encode::Encoder>, quorel_encode::EncodeError>(
            std::unexpect, quorel_encode::EncodeError{"No encoder here"});
    };
    // A recording that cannot begin is logged and does not fail the call, so the handler's loop
    // would go on.
    ASSERT_TRUE(loop.run_start(std::get<StartRecordingRequest>(*again)));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "INFO Starting recording session",
                  "WARN Source cam is left out of the take: Camera cam is open but sends no picture",
                  "INFO Starting recording session with sources [\"mic\"]. Preferred video encoder: Hardware",
                  "ERROR Failed to start recording session: No encoder here"}));
    // A start that failed for good is not put back: only missing readiness leads to another round.
    EXPECT_EQ(loop.requests.second.try_recv().error(), quorel_async::TryRecvError::Empty);
}

TEST(LocalCaptureRequests, AStopCancelsTheStartsThatWaitForReadiness) {
    Requests loop;
    using Main = quorel_store::LocalCaptureMainMessage;
    ASSERT_TRUE(handle_main_message(loop.state, loop.context, loop.requests.first, start_message({"mic"})));
    auto waiting = loop.requests.second.try_recv();
    ASSERT_TRUE(waiting);
    // The start waits for readiness, at the back of the channel.
    ASSERT_TRUE(loop.run_start(std::get<StartRecordingRequest>(std::move(*waiting))));
    // The channel now holds the waiting start and behind it the stop. If the stop took effect only
    // when its turn came, the start ahead of it would already have begun recording.
    ASSERT_TRUE(handle_main_message(loop.state, loop.context, loop.requests.first, Main{Main::StopRecording{}}));
    // The sources become ready before the loop gets to the stop: the start,
    // cancelled as the stop came, begins nothing.
    ASSERT_TRUE(handle_packet(loop.state, loop.context, audio_packet(loop.sources[0].source), loop.previews));
    // The first call meets the cancelled start and drops it, the second the stop, which finds no
    // session to end and only warns.
    ASSERT_TRUE(loop.run_next());
    ASSERT_TRUE(loop.run_next());
    EXPECT_EQ(loop.requests.second.try_recv().error(), quorel_async::TryRecvError::Empty);
    EXPECT_FALSE(loop.state.session);
    // The status line in the middle comes from the packet: turning ready sends a status, and the
    // first status of a Routing is also written to the log.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "WARN Cannot start recording session, status is not ready. Trying to delay it...",
                               "INFO All sources are ready!",
                               "INFO Local capture status: Ready, lagged packets: 0.00% (lagged: 0, total: 0)",
                               "INFO Start recording request cancelled by a stop request",
                               "WARN Requested to stop recording, but no recording session is active"}));

    // A start made after the stop is carried out.
    loop.context.create_encoder = [](quorel_encode::EncoderOptions) {
        return std::expected<std::unique_ptr<quorel_encode::Encoder>, quorel_encode::EncodeError>(
            std::unexpect, quorel_encode::EncodeError{"No encoder here"});
    };
    // Cancelling reaches back only to starts that came before the stop. This one gets as far as
    // the encoder, which shows that no mark of the stop is left in the state.
    ASSERT_TRUE(handle_main_message(loop.state, loop.context, loop.requests.first, start_message({"mic"})));
    ASSERT_TRUE(loop.run_next());
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "INFO Starting recording session",
                               "INFO Starting recording session with sources [\"mic\"]. Preferred video encoder: Hardware",
                               "ERROR Failed to start recording session: No encoder here"}));
}

TEST(LocalCaptureRequests, AStartNamingAnUnknownSourceStartsNothing) {
    Requests loop;
    // Not authorised, and still a source a recording may name.
    loop.sources[0].authorized = false;
    // Set by hand, without a packet, so the start goes straight to looking up its sources instead
    // of waiting.
    loop.state.ready = true;
    // One unknown source refuses the whole start: "mic" is found, but no recording of it alone is
    // begun. That differs from a known source that failed, which is merely left out of the take.
    ASSERT_TRUE(loop.run_start(StartRecordingRequest{{"mic", "cam"}, {}, 1}));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "INFO Starting recording session",
                  "ERROR Failed to start recording session, unable to find recording sources: Source not found: cam"}));
    EXPECT_FALSE(loop.state.session);
    // The main process gets no message about it; the refusal is found in the log alone.
    EXPECT_TRUE(loop.outgoing.take().empty());
}

}  // namespace
}  // namespace quorel::service::services::local_capture
