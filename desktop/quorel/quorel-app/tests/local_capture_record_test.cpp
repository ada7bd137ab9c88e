// The recording session over encoders of the test's own, which note what
// they are given: start offsets, pauses, skipped and retimed samples,
// durations, the workers' failures and the handler's start and stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "audio_block.hpp"
#include "plane_sample.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_capture/sample_clock.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel/service/services/local_capture/record.hpp"
#include "quorel/service/services/local_capture/requests.hpp"
#include "quorel/service/services/local_capture/routing.hpp"

namespace quorel::service::services::local_capture {
namespace {

using namespace std::chrono_literals;
using quorel_capture::linux::SourceKind;
using record::RecordingSession;
using Message = quorel_store::LocalCaptureServiceMessage;

class TestSource final : public quorel_capture::linux::CaptureSource {
public:
    TestSource(std::string id, SourceKind kind) : id_(std::move(id)), kind_(kind) {}
    const std::string& id() const override { return id_; }
    const std::string& name() const override { return id_; }
    SourceKind kind() const override { return kind_; }
    std::vector<quorel_capture::linux::SupportedSourceConfiguration> supported_configurations() const override {
        return {};
    }

private:
    std::string id_;
    SourceKind kind_;
};

quorel_capture::linux::SharedSource source(std::string id, SourceKind kind) {
    return std::make_shared<const TestSource>(std::move(id), kind);
}

quorel_time::Time at(double seconds) { return {static_cast<std::int64_t>(seconds * 1000), 1000}; }

std::shared_ptr<const quorel_sample::VideoSample> frame(double seconds) {
    auto sample = quorel_window::tool::filled_sample(quorel_sample::VideoSampleFormat::BGRA, 2, 2, {1, 2, 3, 255});
    return std::make_shared<quorel_window::tool::PlaneSample>(quorel_sample::VideoSampleFormat::BGRA, 2, 2,
                                                              std::move(sample.planes()), at(seconds));
}

std::shared_ptr<const quorel_sample::AudioSample> block(double seconds, std::uint64_t frames = 480) {
    return std::make_shared<quorel_media_tool::BlockAudioSample>(quorel_sample::AudioSampleChannelLayout::mono(), 48000,
                                                                 frames, at(seconds), std::vector<float>(frames, 0.25f));
}

double seconds_of(quorel_time::Time time) { return static_cast<double>(time.value) / time.timescale; }

// What every fake encoder of a test was given, and how they behave.
struct Encoders {
    struct Call {
        std::string path;
        std::string what;  // "video", "audio", "finish"
        double time = 0;
        std::uint64_t frames = 0;  // of a block
        float first_value = 0;     // of a block
    };

    std::vector<Call> calls() {
        std::lock_guard lock(mutex);
        return log;
    }
    // The blocks of `path`, as "time:frames:first value".
    std::vector<std::string> blocks(const std::string& path) {
        std::vector<std::string> found;
        for (const auto& call : calls()) {
            if (call.path == path && call.what == "audio") {
                found.push_back(fmt::format("{}:{}:{}", call.time, call.frames, call.first_value));
            }
        }
        return found;
    }
    std::vector<double> times(const std::string& path) {
        std::vector<double> found;
        for (const auto& call : calls()) {
            if (call.path == path && call.what != "finish") {
                found.push_back(call.time);
            }
        }
        return found;
    }
    // Waits (generously) until an encoder holds a sample at the gate.
    bool wait_until_held() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return held; });
    }
    // Waits (generously) until the encoder of `path` was given `count` samples.
    bool wait_for(const std::string& path, std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] {
            return static_cast<std::size_t>(std::ranges::count(log, path, &Call::path)) >= count;
        });
    }
    void open_gate() {
        std::lock_guard lock(mutex);
        gate_closed = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> log;
    bool gate_closed = false;
    bool held = false;
    // Paths whose encoders fail to encode, and the one that fails creation.
    std::vector<std::string> failing;
    std::optional<std::string> refused;
    // The options of every encoder created, in the order their creations began.
    std::vector<quorel_encode::EncoderOptions> created;
    // When set, each creation waits (generously) until this many have begun;
    // those that waited in vain are counted.
    std::size_t created_together = 0;
    std::size_t created_alone = 0;
};

class FakeEncoder final : public quorel_encode::Encoder {
public:
    FakeEncoder(Encoders& encoders, std::string path) : encoders_(encoders), path_(std::move(path)) {}

    std::expected<void, quorel_encode::EncodeError> encode_video(
        std::shared_ptr<const quorel_sample::VideoSample> sample) override {
        return take("video", seconds_of(sample->time()));
    }
    std::expected<void, quorel_encode::EncodeError> encode_audio(
        std::shared_ptr<const quorel_sample::AudioSample> sample) override {
        const auto values = sample->data()->samples();
        return take("audio", seconds_of(sample->time()), sample->samples(), values.empty() ? -1 : values[0]);
    }
    // Like the real encoder, a file without a sample cannot be finished.
    std::expected<void, quorel_encode::EncodeError> finish() override {
        std::lock_guard lock(encoders_.mutex);
        encoders_.log.push_back({path_, "finish", 0, 0, 0});
        if (!encoded_) {
            return std::unexpected(quorel_encode::EncodeError{"No samples were encoded"});
        }
        return {};
    }

private:
    std::expected<void, quorel_encode::EncodeError> take(std::string what, double time, std::uint64_t frames = 0,
                                                         float first_value = 0) {
        std::unique_lock lock(encoders_.mutex);
        encoders_.log.push_back({path_, std::move(what), time, frames, first_value});
        encoders_.held = true;
        encoders_.changed.notify_all();
        encoders_.changed.wait(lock, [&] { return !encoders_.gate_closed; });
        if (std::ranges::find(encoders_.failing, path_) != encoders_.failing.end()) {
            return std::unexpected(quorel_encode::EncodeError{"Encoding failed"});
        }
        encoded_ = true;
        return {};
    }

    Encoders& encoders_;
    std::string path_;
    bool encoded_ = false;
};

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

quorel_store::LocalCaptureRecordingOptions options_for(const std::vector<std::string>& ids) {
    quorel_store::LocalCaptureRecordingOptions options;
    options.context = {"p", "s", "t"};
    for (const auto& id : ids) {
        options.destination_ids[id] = "media-" + id;
        options.destination_paths["media-" + id] = quorel_store::FilePath{id};
    }
    return options;
}

// A session over fake encoders whose files are named after the sources, on
// a clock the test moves.
struct Recording {
    Recording() { quorel_log::testing::captured_log().take(); }

    RecordingSession::Hooks hooks() {
        return {.create_encoder =
                    [this](quorel_encode::EncoderOptions options)
                    -> std::expected<std::unique_ptr<quorel_encode::Encoder>, quorel_encode::EncodeError> {
                    {
                        std::unique_lock lock(encoders.mutex);
                        encoders.created.push_back(options);
                        encoders.changed.notify_all();
                        if (!encoders.changed.wait_for(lock, 30s, [&] {
                                return encoders.created.size() >= encoders.created_together;
                            })) {
                            ++encoders.created_alone;
                        }
                    }
                    if (options.path == encoders.refused) {
                        return std::unexpected(quorel_encode::EncodeError{"Cannot create " + options.path});
                    }
                    return std::make_unique<FakeEncoder>(encoders, options.path);
                },
                .now = [this] { return now; }};
    }

    std::expected<RecordingSession, std::string> start(std::vector<quorel_capture::linux::SharedSource> sources,
                                                       std::optional<quorel_store::LocalCaptureRecordingOptions> options =
                                                           std::nullopt) {
        std::vector<std::string> ids;
        for (const auto& source : sources) {
            ids.push_back(source->id());
        }
        return runtime.block_on(
            RecordingSession::start(std::move(sources), options ? std::move(*options) : options_for(ids),
                                    updates.first, hooks()));
    }

    auto finalize(RecordingSession session) {
        return runtime.block_on(RecordingSession::finalize(std::move(session), last_video_samples));
    }

    // The start offsets sent so far, as "source=offset".
    std::vector<std::string> offsets() {
        runtime.block_on(quorel_async::sleep(1ms));
        std::vector<std::string> found;
        while (auto update = updates.second.try_recv()) {
            found.push_back(update->source_id + "=" + std::to_string(update->offset.value_or(-1)));
        }
        std::ranges::sort(found);
        return found;
    }

    Encoders encoders;
    // The capture clock's, on which the tests' samples start at 10 s: a
    // take keeps nothing captured before its start.
    Instant now = Instant{} + 10s;
    LastVideoSamples last_video_samples;
    quorel_async::Runtime runtime = quorel_async::Runtime::current_thread("record-test");
    std::pair<MediaUpdateSender, quorel_async::mpsc::Receiver<quorel_store::MediaUpdate>> updates =
        quorel_async::mpsc::channel<quorel_store::MediaUpdate>(kMediaUpdateCapacity);
};

std::vector<std::string> durations(const std::vector<quorel_store::MediaUpdate>& updates) {
    std::vector<std::string> found;
    for (const auto& update : updates) {
        found.push_back(update.media_id + "=" + std::to_string(update.duration.value_or(-1)));
    }
    return found;
}

TEST(RecordingSession, OffsetsGoOutOnceEverySourceDeliveredAndTheLastToStartHasZero) {
    Recording recording;
    auto session = recording.start({source("screen", SourceKind::screen(false)), source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_video_sample("screen", frame(10.00)));
    ASSERT_TRUE(session->push_video_sample("screen", frame(10.10)));
    EXPECT_TRUE(recording.offsets().empty());
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.25)));
    EXPECT_EQ(recording.offsets(), (std::vector<std::string>{"mic=0.000000", "screen=0.250000"}));
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.26)));
    EXPECT_TRUE(recording.offsets().empty());

    // A 480-frame block at 48 kHz lasts 10 ms; a screen frame 1/60 s, which
    // ends at whole ticks of the sample's millisecond timescale (16 ms).
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    EXPECT_EQ(finalized->context.take_id, "t");
    EXPECT_EQ(durations(finalized->updates),
              (std::vector<std::string>{"media-screen=0.116000", "media-mic=0.020000"}));
    EXPECT_EQ(recording.encoders.times("mic"), (std::vector<double>{10.25, 10.26}));
    const auto lines = log_lines();
    EXPECT_TRUE(has_line(lines, "INFO Starting recording session with sources [\"screen\", \"mic\"]. Preferred video "
                                "encoder: Hardware"));
    EXPECT_TRUE(has_line(lines, "INFO Setting start time for source mic to 10.25 - Media media-mic"));
    EXPECT_TRUE(has_line(lines, "INFO Finalized worker for source screen"));
    // Two frames 0.1 s apart of a 60-frame source: 5 between them never came.
    EXPECT_TRUE(has_line(lines, "INFO Source screen: 7 frames due, 2 captured, 2 written, 5 dropped at capture, 0 "
                                "dropped at the capture queue, 0 dropped at the encoder queue"));
    EXPECT_TRUE(has_line(lines, "INFO Source mic: 2 blocks captured, 2 written, 0 dropped at the capture queue, 0 "
                                "dropped at the encoder queue"));
}

// Every frame lost on the way is counted at its stage in the take's log: a
// queue's lag goes to the one source it carries, or is reported for the
// sources sharing it; a lag during a pause is no part of the take.
TEST(RecordingSession, TheTakesLogCountsTheDropsOfEachSourceAtEachStage) {
    Recording recording;
    recording.now = Instant{} + 10s;
    recording.encoders.gate_closed = true;
    auto session = recording.start({source("screen", SourceKind::screen(false)), source("cam-a", SourceKind::camera()),
                                    source("cam-b", SourceKind::camera()), source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    const auto tick = [](int index) { return 10 + index / 60.0; };
    ASSERT_TRUE(session->push_video_sample("screen", frame(tick(0))));
    ASSERT_TRUE(recording.encoders.wait_until_held());
    // The held frame and a channel's worth get through; of ticks 21 to 25
    // two were lost at the queue, three never captured; 26 to 29 find the
    // channel full.
    for (int index = 1; index < 30; ++index) {
        if (index < 21 || index > 25) {
            ASSERT_TRUE(session->push_video_sample("screen", frame(tick(index))));
        }
    }
    session->note_lagged(SourceKind::Tag::Screen, 2);
    for (const char* camera : {"cam-a", "cam-b"}) {
        ASSERT_TRUE(session->push_video_sample(camera, frame(10)));
        ASSERT_TRUE(session->push_video_sample(camera, frame(10.1)));
    }
    session->note_lagged(SourceKind::Tag::Camera, 4);
    ASSERT_TRUE(session->push_audio_sample("mic", block(10)));
    session->note_lagged(SourceKind::Tag::Microphone, 1);
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.02)));
    session->pause();
    session->note_lagged(SourceKind::Tag::Screen, 7);
    session->resume();
    // Stopped while its worker is behind: what waits in the channel is all
    // the file gets, and none of it is dropped for its wait.
    session->mark_stop();
    recording.encoders.open_gate();
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    const auto lines = log_lines();
    for (const char* line :
         {"INFO Source screen: 30 frames due, 27 captured, 21 written, 3 dropped at capture, 2 dropped at the capture "
          "queue, 4 dropped at the encoder queue",
          "INFO 4 packets of 2 sources dropped at their capture queue",
          "INFO Source cam-a: 4 frames due, 2 captured, 2 written, 2 dropped at capture, 0 dropped at the capture "
          "queue, 0 dropped at the encoder queue",
          "INFO Source mic: 3 blocks captured, 2 written, 1 dropped at the capture queue, 0 dropped at the encoder "
          "queue"}) {
        EXPECT_TRUE(has_line(lines, line)) << line;
    }
}

// A video source that writes fewer than 90 % of its frames in a second of
// the take is named once a spell, with its figures; exactly 90 % is not
// short; frames lost at the encoder queue count as missing; a pause starts
// the windows again; a microphone's chunks are no frame rate.
TEST(RecordingSession, ASourceShortOfItsFrameRateForASecondIsNamedOnceASpell) {
    Recording recording;
    recording.now = Instant{} + 10s;
    auto session = recording.start({source("screen", SourceKind::screen(false)), source("camera", SourceKind::camera()),
                                    source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    double time = 10;
    std::unordered_map<std::string, std::size_t> pushed;
    // Each frame reaches its encoder before the next comes, unless it is
    // held up: a busy machine loses none of them to the channel.
    const auto deliver = [&](int screen, int camera, bool held_up = false) {
        for (auto [id, count] : {std::pair<std::string, int>{"screen", screen}, std::pair<std::string, int>{"camera", camera}}) {
            for (int index = 0; index < count; ++index) {
                ASSERT_TRUE(session->push_video_sample(id, frame(time += 1.0 / 120)));
                ASSERT_TRUE(held_up || recording.encoders.wait_for(id, ++pushed[id]));
            }
        }
    };
    deliver(1, 1);
    ASSERT_TRUE(session->push_audio_sample("mic", block(time)));
    EXPECT_TRUE(session->rate_shortfalls().empty());  // the windows open
    struct Second {
        int screen;
        int camera;
        std::vector<std::string> named;
    };
    const std::vector<Second> seconds = {
        {60, 30, {}},           {54, 27, {}},       {53, 30, {"screen:53/60"}}, {10, 30, {}},
        {60, 20, {"camera:20/30"}}, {60, 30, {}},   {50, 29, {"screen:50/60"}},
    };
    for (std::size_t index = 0; index < seconds.size(); ++index) {
        deliver(seconds[index].screen, seconds[index].camera);
        recording.now += 1s;
        std::vector<std::string> named;
        for (const auto& shortfall : session->rate_shortfalls()) {
            EXPECT_DOUBLE_EQ(shortfall.seconds, 1);
            named.push_back(fmt::format("{}:{}/{}", shortfall.source_id, shortfall.written, shortfall.expected));
        }
        std::ranges::sort(named);
        EXPECT_EQ(named, seconds[index].named) << "second " << index;
    }
    // Paused for 5 s: no window spans it.
    session->pause();
    recording.now += 5s;
    EXPECT_TRUE(session->rate_shortfalls().empty());
    session->resume();
    EXPECT_TRUE(session->rate_shortfalls().empty());
    recording.now += 1s;
    deliver(60, 30);
    EXPECT_TRUE(session->rate_shortfalls().empty());
    // The encoder held up: beyond its channel the frames are dropped.
    {
        std::lock_guard lock(recording.encoders.mutex);
        recording.encoders.gate_closed = true;
    }
    deliver(60, 30, true);
    recording.now += 1s;
    std::vector<std::string> named;
    for (const auto& shortfall : session->rate_shortfalls()) {
        named.push_back(shortfall.source_id);
    }
    std::ranges::sort(named);
    EXPECT_EQ(named, (std::vector<std::string>{"camera", "screen"}));
    recording.encoders.open_gate();
    ASSERT_TRUE(recording.finalize(std::move(*session)));
}

// A window that is away (unmapped) sends no frames on purpose: no second in
// which it was away at any moment, going or coming back, is short of its
// rate; a short second while it is shown is, as a new spell after an absence.
TEST(RecordingSession, ASecondInWhichTheWindowWasAwayIsNoShortfall) {
    Recording recording;
    recording.now = Instant{} + 10s;
    auto session = recording.start({source("window", SourceKind::screen(true))});
    ASSERT_TRUE(session) << session.error();
    double time = 10;
    std::size_t pushed = 0;
    std::uint64_t changes = 0;
    const VisibilityFunction visibility = [&](const std::string& id) { return id == "window" ? changes : 0; };
    const auto deliver = [&](int frames) {
        for (int index = 0; index < frames; ++index) {
            ASSERT_TRUE(session->push_video_sample("window", frame(time += 1.0 / 120)));
            ASSERT_TRUE(recording.encoders.wait_for("window", ++pushed));
        }
    };
    deliver(1);
    EXPECT_TRUE(session->rate_shortfalls(visibility).empty());  // the window opens
    struct Second {
        int frames;
        // The visibility changes at the check: odd while the window is away.
        std::uint64_t changes;
        bool named;
    };
    const Second seconds[] = {
        {60, 0, false},  // shown throughout
        {30, 1, false},  // went away
        {0, 1, false},   // away
        {20, 2, false},  // came back
        {30, 2, true},   // shown, and short
        {0, 3, false},   // away again
        {0, 4, false},   // back, its frames still to come
        {20, 4, true},   // shown and short: a new spell
        {20, 4, false},  // the same spell
    };
    for (std::size_t index = 0; index < std::size(seconds); ++index) {
        deliver(seconds[index].frames);
        changes = seconds[index].changes;
        recording.now += 1s;
        EXPECT_EQ(session->rate_shortfalls(visibility).size(), seconds[index].named ? 1u : 0u) << "second " << index;
    }
    ASSERT_TRUE(recording.finalize(std::move(*session)));
}

TEST(RecordingSession, APauseIsCutOutOfTheTimesThatFollowIt) {
    Recording recording;
    // The capture times are on the service's clock.
    recording.now = Instant{} + 10s;
    auto session = recording.start({source("screen", SourceKind::screen(false))});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_video_sample("screen", frame(10)));
    recording.now += 1s;
    session->pause();
    EXPECT_TRUE(session->is_paused());
    EXPECT_DOUBLE_EQ(session->recorded_seconds(), 1);
    recording.now += 1s;
    session->pause();  // changes nothing
    ASSERT_TRUE(session->push_video_sample("screen", frame(12)));  // dropped
    recording.now += 1s;
    session->resume();
    EXPECT_DOUBLE_EQ(session->recorded_seconds(), 1);
    recording.now += 1s;
    ASSERT_TRUE(session->push_video_sample("screen", frame(14)));
    EXPECT_DOUBLE_EQ(session->recorded_seconds(), 2);

    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    EXPECT_EQ(recording.encoders.times("screen"), (std::vector<double>{10, 12}));
    EXPECT_EQ(durations(finalized->updates), std::vector<std::string>{"media-screen=2.016000"});
}

// A sample arrives a while after it was captured: one captured before the
// pause counts when it arrives during it, one captured during the pause is
// left out when it arrives after it, and those captured after the pause are
// moved back by it; the frame captured before the pause but late keeps its
// place, no step back.
TEST(RecordingSession, ASampleBelongsToThePauseItWasCapturedIn) {
    Recording recording;
    // The capture times are on the service's clock.
    recording.now = Instant{} + 10s;
    auto session = recording.start({source("mic", SourceKind::microphone()), source("screen", SourceKind::screen(false))});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.00)));
    ASSERT_TRUE(session->push_video_sample("screen", frame(10.00)));
    recording.now = Instant{} + 10015ms;
    session->pause();
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.01)));
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.02)));
    recording.now = Instant{} + 10500ms;
    session->resume();
    ASSERT_TRUE(session->push_video_sample("screen", frame(10.01)));
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.40)));
    ASSERT_TRUE(session->push_video_sample("screen", frame(10.40)));
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.50)));
    ASSERT_TRUE(session->push_video_sample("screen", frame(10.52)));
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    // The block after the pause starts 5 ms before the file's end: it is
    // squeezed by what a block may be.
    EXPECT_EQ(recording.encoders.blocks("mic"),
              (std::vector<std::string>{"10:480:0.25", "10.01:480:0.25", "10.02:471:0.25"}));
    EXPECT_EQ(recording.encoders.times("screen"), (std::vector<double>{10, 10.01, 10.035}));
    EXPECT_EQ(durations(finalized->updates),
              (std::vector<std::string>{"media-mic=0.030000", "media-screen=0.051000"}));
    for (const auto& line : log_lines()) {
        EXPECT_FALSE(line.starts_with("WARN Detected jump")) << line;
    }
}

TEST(RecordingSession, TheLastFrameIsRepeatedUpToTheStopInRecordingTime) {
    Recording recording;
    recording.now = Instant{} + 9s;
    auto session = recording.start({source("screen", SourceKind::screen(false)), source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_audio_sample("mic", block(9)));
    recording.now += 1s;
    session->pause();
    recording.now += 2s;
    session->resume();
    // Captured 3 s after the block, recorded 1 s after it.
    recording.last_video_samples["screen"] = frame(12);
    ASSERT_TRUE(session->push_video_sample("screen", frame(12)));
    recording.now += 1500ms;

    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    // The repeat lies 1.5 s after the last frame, not moved back again by
    // the pause; microphones get none.
    EXPECT_EQ(recording.encoders.times("screen"), (std::vector<double>{10, 11.5}));
    EXPECT_EQ(recording.encoders.times("mic"), (std::vector<double>{9}));
    EXPECT_EQ(durations(finalized->updates),
              (std::vector<std::string>{"media-screen=1.516000", "media-mic=0.010000"}));
    EXPECT_TRUE(has_line(log_lines(), "INFO Sending synthetic last sample for source screen at 11.5. Last sample time: "
                                      "10 with elapsed time 1.5"));
}

// A screen's session whose encoder holds the frame at 10 s while frames up
// to 10.2 s fill its channel.
std::expected<RecordingSession, std::string> start_behind(Recording& recording) {
    recording.encoders.gate_closed = true;
    auto session = recording.start({source("screen", SourceKind::screen(false))});
    if (!session || !session->push_video_sample("screen", frame(10)) || !recording.encoders.wait_until_held()) {
        return std::unexpected(std::string("the encoder did not take the first frame"));
    }
    for (int i = 1; i <= 20; ++i) {
        if (!session->push_video_sample("screen", frame(10 + i * 0.01))) {
            return std::unexpected(std::string("a frame was refused"));
        }
    }
    return session;
}

// Skipped frames count for nothing in the duration: with no last frame to
// repeat (the source's capture ended), the file ends with the last frame the
// worker took, at 10.2 s and its frame's length.
TEST(RecordingSession, ASampleFindingTheChannelFullIsSkippedAndAStepBackIsReported) {
    Recording recording;
    auto session = start_behind(recording);
    ASSERT_TRUE(session) << session.error();
    log_lines();
    // A step back, skipped for a full channel: the jump is told all the same.
    ASSERT_TRUE(session->push_video_sample("screen", frame(10.05)));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "WARN Detected jump in start times for source screen, current 10.05, previous 10.2",
                               "WARN Skipped video sample for source screen"}));
    ASSERT_TRUE(session->push_video_sample("screen", frame(10.5)));
    recording.encoders.open_gate();
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    EXPECT_EQ(recording.encoders.times("screen").size(), 21u);
    EXPECT_EQ(durations(finalized->updates), std::vector<std::string>{"media-screen=0.216000"});
}

// A stop while the worker is behind: the repeated last frame waits for room
// and reaches the file, which then lasts the duration reported for it.
TEST(RecordingSession, TheRepeatedLastFrameWaitsForRoomInAFullChannel) {
    Recording recording;
    auto session = start_behind(recording);
    ASSERT_TRUE(session) << session.error();
    recording.last_video_samples["screen"] = frame(10.2);
    recording.now += 1s;
    // The gate opens once finalisation has reached the repeated frame.
    std::thread opener([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool reached = false;
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : quorel_log::testing::captured_log().take()) {
                reached = reached || line.message.starts_with("Sending synthetic last sample for source screen");
            }
            std::this_thread::yield();
        }
        recording.encoders.open_gate();
    });
    auto finalized = recording.finalize(std::move(*session));
    opener.join();
    ASSERT_TRUE(finalized) << finalized.error().message;
    const auto times = recording.encoders.times("screen");
    ASSERT_EQ(times.size(), 22u);
    EXPECT_DOUBLE_EQ(times.back(), 11.2);
    EXPECT_EQ(durations(finalized->updates), std::vector<std::string>{"media-screen=1.216000"});
}

// A stop right after frames that were skipped at the end: the repeated last
// frame follows the last frame the worker took, not the skipped ones, and the
// file reaches the stop.
TEST(RecordingSession, TheRepeatAfterFramesSkippedAtTheEndFollowsTheLastOneWritten) {
    Recording recording;
    // The capture times are on the service's clock.
    recording.now = Instant{} + 10s;
    auto session = start_behind(recording);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_video_sample("screen", frame(10.3)));
    recording.last_video_samples["screen"] = frame(10.3);
    recording.now = Instant{} + 10310ms;
    session->mark_stop();
    recording.encoders.open_gate();
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    const auto times = recording.encoders.times("screen");
    ASSERT_EQ(times.size(), 22u);
    EXPECT_NEAR(times.back(), 10.31 - 1.0 / 60, 1e-3);
    ASSERT_EQ(finalized->updates.size(), 1u);
    EXPECT_NEAR(finalized->updates[0].duration.value_or(-1), 0.31, 2e-3);
}

// A worker that fell behind drops the frames that waited more than a quarter
// second behind the newest one queued, and encodes the rest at their own
// times: the file has a gap there and keeps its duration. The drops count as
// frames lost at the encoder, in the take's log and in its rate, and are told
// once.
TEST(RecordingSession, FramesThatWaitedTooLongBehindNewerOnesAreDroppedBeforeTheEncoder) {
    Recording recording;
    recording.now = Instant{} + 10s;
    recording.encoders.gate_closed = true;
    auto session = recording.start({source("screen", SourceKind::screen(false))});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_video_sample("screen", frame(10)));
    ASSERT_TRUE(recording.encoders.wait_until_held());
    EXPECT_TRUE(session->rate_shortfalls().empty());  // the window opens
    // A frame each tenth of a second while the encoder is held: the first
    // two have waited more than a quarter second behind the last.
    for (const double time : {10.1, 10.2, 10.3, 10.4, 10.5}) {
        recording.now += 100ms;
        ASSERT_TRUE(session->push_video_sample("screen", frame(time)));
    }
    recording.encoders.open_gate();
    ASSERT_TRUE(recording.encoders.wait_for("screen", 4));
    EXPECT_EQ(recording.encoders.times("screen"), (std::vector<double>{10, 10.3, 10.4, 10.5}));
    log_lines();
    recording.now += 500ms;
    const auto shortfalls = session->rate_shortfalls();
    ASSERT_EQ(shortfalls.size(), 1u);
    EXPECT_EQ(shortfalls[0].written, 3u);
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{
                  "WARN Dropped 2 video samples of source screen that waited more than 0.25 s for the encoder"});
    recording.now += 1s;
    session->rate_shortfalls();
    EXPECT_TRUE(log_lines().empty());
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    EXPECT_EQ(durations(finalized->updates), std::vector<std::string>{"media-screen=0.516000"});
    EXPECT_TRUE(has_line(log_lines(),
                         "INFO Source screen: 31 frames due, 6 captured, 4 written, 25 dropped at capture, "
                         "0 dropped at the capture queue, 2 dropped at the encoder queue"));
}

// Blocks lost before they reached the session leave silence in their place;
// blocks whose times are merely rough are written one after the other.
TEST(RecordingSession, MissingAudioIsFilledWithSilenceUpToTheNextBlock) {
    Recording recording;
    auto session = recording.start({source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    for (const double time : {10.00, 10.01, 10.50, 10.50, 10.53, 10.52}) {
        ASSERT_TRUE(session->push_audio_sample("mic", block(time)));
    }
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    // Blocks off the file's end by less (the clock working off a drift)
    // are stretched or squeezed towards their times, by 2 % at most.
    EXPECT_EQ(recording.encoders.blocks("mic"),
              (std::vector<std::string>{"10:480:0.25", "10.01:480:0.25", "10.02:23040:0", "10.5:480:0.25",
                                        "10.51:471:0.25", "10.52:489:0.25", "10.53:471:0.25"}));
    // The file's length: where the last block ends, squeezed (on the
    // blocks' millisecond timescale).
    EXPECT_EQ(durations(finalized->updates), std::vector<std::string>{"media-mic=0.540000"});
    EXPECT_TRUE(has_line(log_lines(), "WARN Filling 0.48 s of missing audio for source mic with silence"));
}

// Ten minutes of a microphone whose clock runs fast or slow against the
// monotonic clock, stamped by its sample clock as the capture does: its file
// follows the clock without a hole, and ends as long as the take.
TEST(RecordingSession, AMicrophoneOffTheMonotonicClockIsFollowedWithoutHolesOrRunningLong) {
    constexpr std::uint64_t kFrames = 480;
    constexpr double kStart = 10;
    constexpr double kTake = 600;
    // Each block is read this long after its last frame was recorded.
    constexpr std::int64_t kReadDelay = 2'000'000;
    for (const double drift : {0.005, -0.005, -0.001}) {
        SCOPED_TRACE(drift);
        Recording recording;
        recording.now = Instant{} + 10s;
        auto session = recording.start({source("mic", SourceKind::microphone())});
        ASSERT_TRUE(session) << session.error();
        quorel_capture::linux::capture::microphone::SampleClock clock(48000);
        bool stopped = false;
        double take = 0;
        std::size_t pushed = 0;
        for (std::uint64_t index = 0; !stopped || !session->audio_reached_stop(); ++index) {
            const double recorded = kStart + static_cast<double>((index + 1) * kFrames) / (48000 * (1 + drift));
            const auto now = static_cast<std::int64_t>(std::llround(recorded * 1e9)) + kReadDelay;
            if (!clock.anchored()) {
                clock.anchor(kFrames, now, kReadDelay);
            }
            const auto stamp = clock.stamp(kFrames, now, kReadDelay);
            recording.now = Instant{} + std::chrono::nanoseconds(now);
            if (!stopped && recorded >= kStart + kTake) {
                session->mark_stop();
                stopped = true;
                take = static_cast<double>(now) / 1e9 - kStart;
            }
            ASSERT_TRUE(session->push_audio_sample(
                "mic", std::make_shared<quorel_media_tool::BlockAudioSample>(
                           quorel_sample::AudioSampleChannelLayout::mono(), 48000, kFrames,
                           quorel_time::Time{stamp.time, 1'000'000'000}, std::vector<float>(kFrames, 0.25f))));
            // The fake encoder keeps up: none is lost to a full queue.
            if (++pushed % 200 == 0) {
                ASSERT_TRUE(recording.encoders.wait_for("mic", pushed - 200));
            }
        }
        auto finalized = recording.finalize(std::move(*session));
        ASSERT_TRUE(finalized) << finalized.error().message;
        std::uint64_t written = 0;
        std::uint64_t longest_silence = 0;
        for (const auto& call : recording.encoders.calls()) {
            written += call.frames;
            longest_silence = std::max(longest_silence, call.first_value == 0 ? call.frames : 0);
        }
        const double file = static_cast<double>(written) / 48000;
        std::printf("drift %+.1f %%: file %.4f s, take %.4f s (%+.1f ms), longest silence %.1f ms\n", drift * 100, file,
                    take, (file - take) * 1000, static_cast<double>(longest_silence) / 48);
        EXPECT_LE(longest_silence, 960u);
        EXPECT_NEAR(file, take, 0.04);
        ASSERT_EQ(finalized->updates.size(), 1u);
        EXPECT_NEAR(finalized->updates[0].duration.value_or(0), take, 0.04);
        const auto lines = log_lines();
        EXPECT_FALSE(std::ranges::any_of(lines, [](const std::string& line) { return line.find("Filling") != std::string::npos; }));
    }
}

// A long gap of the source is filled with silence in blocks of a second at
// most: one block of the whole gap would be one allocation as long.
TEST(RecordingSession, ALongGapIsFilledWithSilenceInBlocksOfASecond) {
    Recording recording;
    auto session = recording.start({source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_audio_sample("mic", block(10)));
    ASSERT_TRUE(session->push_audio_sample("mic", block(13.5)));
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    EXPECT_EQ(recording.encoders.blocks("mic"),
              (std::vector<std::string>{"10:480:0.25", "10.01:48000:0", "11.01:48000:0", "12.01:48000:0",
                                        "13.01:23520:0", "13.5:480:0.25"}));
    EXPECT_EQ(durations(finalized->updates), std::vector<std::string>{"media-mic=3.510000"});
}

// A worker held up for the whole of its queue: the blocks that find it full
// are lost, which is reported once, with its figures, and each leaves
// silence as long as itself before the next block that gets through, so the
// file keeps its time. Blocks up to a quarter second late are a drift of
// the source's clock, which the blocks are stretched to follow.
TEST(RecordingSession, AudioLostToAFullQueueIsReportedOnceAndLeavesSilenceAsLong) {
    Recording recording;
    recording.encoders.gate_closed = true;
    auto session = recording.start({source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_audio_sample("mic", block(10)));
    ASSERT_TRUE(recording.encoders.wait_until_held());
    // Blocks on a millisecond timescale, 10 ms apart.
    const auto block_at = [](std::size_t index) {
        return block(static_cast<double>(10'000 + index * 10) / 1000.0 + 0.0001);
    };
    const std::size_t capacity = record::encoder::kAudioChannelCapacity;
    for (std::size_t i = 1; i <= capacity + 3; ++i) {
        ASSERT_TRUE(session->push_audio_sample("mic", block_at(i)));
    }
    const auto lost = log_lines();
    ASSERT_EQ(std::ranges::count_if(lost, [](const std::string& line) { return line.starts_with("ERROR Skipped"); }), 1)
        << ::testing::PrintToString(lost);
    EXPECT_TRUE(has_line(lost, "ERROR Skipped audio sample for source mic: its queue of 500 blocks (5.00 s) is full; "
                               "the blocks lost are replaced by silence"))
        << ::testing::PrintToString(lost);
    recording.encoders.open_gate();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (recording.encoders.blocks("mic").size() < capacity + 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    // 0.2 s late: no silence, the block is stretched towards its time.
    ASSERT_TRUE(session->push_audio_sample("mic", block_at(capacity + 24)));
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    const auto blocks = recording.encoders.blocks("mic");
    ASSERT_EQ(blocks.size(), capacity + 3);
    EXPECT_EQ(blocks[capacity + 1], "15.01:1440:0");
    EXPECT_EQ(blocks[capacity + 2], "15.04:489:0.25");
    EXPECT_EQ(durations(finalized->updates), std::vector<std::string>{"media-mic=5.050000"});
    EXPECT_TRUE(has_line(log_lines(), "INFO Source mic: 505 blocks captured, 502 written, 0 dropped at the capture "
                                      "queue, 3 dropped at the encoder queue"));
}

// The stop of a take: the microphone's blocks up to it still count, the one
// across it is cut there, later samples are left out, and the repeated last
// frame ends at the stop, not at the end of the wait for the audio.
TEST(RecordingSession, AStopCutsTheTakeAtItsInstant) {
    Recording recording;
    // The capture times are on the service's clock.
    recording.now = Instant{} + 10s;
    auto session = recording.start({source("screen", SourceKind::screen(false)), source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_video_sample("screen", frame(10)));
    ASSERT_TRUE(session->push_audio_sample("mic", block(10)));
    recording.last_video_samples["screen"] = frame(10);
    recording.now = Instant{} + 10025ms;
    session->mark_stop();
    EXPECT_FALSE(session->audio_reached_stop());
    ASSERT_TRUE(session->push_video_sample("screen", frame(10.03)));
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.01)));
    EXPECT_FALSE(session->audio_reached_stop());
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.02)));
    EXPECT_TRUE(session->audio_reached_stop());
    ASSERT_TRUE(session->push_audio_sample("mic", block(10.03)));
    recording.now = Instant{} + 12s;
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    EXPECT_EQ(recording.encoders.blocks("mic"),
              (std::vector<std::string>{"10:480:0.25", "10.01:480:0.25", "10.02:240:0.25"}));
    // The repeated frame ends at the stop, however late the last one came,
    // but comes a whole frame after that one at least (frames closer would
    // share an encoder tick): here 8 ms after the stop.
    const auto screen_times = recording.encoders.times("screen");
    ASSERT_EQ(screen_times.size(), 2u);
    EXPECT_DOUBLE_EQ(screen_times[1], 10.017);
    EXPECT_EQ(durations(finalized->updates),
              (std::vector<std::string>{"media-screen=0.033000", "media-mic=0.025000"}));
    // A last frame 0.2 s before the stop: the repeat ends at the stop.
    recording.now = Instant{} + 20s;
    auto later = recording.start({source("screen", SourceKind::screen(false))});
    ASSERT_TRUE(later) << later.error();
    ASSERT_TRUE(later->push_video_sample("screen", frame(20)));
    recording.last_video_samples["screen"] = frame(20);
    recording.now = Instant{} + 20200ms;
    later->mark_stop();
    auto stopped = recording.finalize(std::move(*later));
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_NEAR(recording.encoders.times("screen").back(), 20.2 - 1.0 / 60, 1e-6);
    EXPECT_EQ(durations(stopped->updates), std::vector<std::string>{"media-screen=0.200000"});
}

// Sound captured before the take's start, which a source that delivers
// seconds at once hands over after it, is no part of the take: a block all
// before the start is left out, the one across it keeps its frames from the
// start on, so that the microphone's file lasts as long as the take.
TEST(RecordingSession, SoundCapturedBeforeTheStartIsLeftOut) {
    Recording recording;
    recording.now = Instant{} + 10005ms;
    auto session = recording.start({source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    // Each frame's value is its index in its block.
    const auto counting = [](double seconds) {
        std::vector<float> values(480);
        for (std::size_t index = 0; index < values.size(); ++index) {
            values[index] = static_cast<float>(index);
        }
        return std::make_shared<quorel_media_tool::BlockAudioSample>(quorel_sample::AudioSampleChannelLayout::mono(),
                                                                     48000, 480, at(seconds), std::move(values));
    };
    for (const double seconds : {9.98, 9.99, 10.0, 10.01}) {
        ASSERT_TRUE(session->push_audio_sample("mic", counting(seconds)));
    }
    recording.now = Instant{} + 10020ms;
    session->mark_stop();
    EXPECT_TRUE(session->audio_reached_stop());
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    EXPECT_EQ(recording.encoders.blocks("mic"), (std::vector<std::string>{"10.005:240:240", "10.01:480:0"}));
    EXPECT_EQ(durations(finalized->updates), std::vector<std::string>{"media-mic=0.015000"});
    EXPECT_TRUE(has_line(log_lines(), "INFO The take stops at 0.015 s recorded"));
}

TEST(RecordingSession, ASessionWithoutSourcesDropsEverythingAndEndsWithNoUpdates) {
    Recording recording;
    auto session = recording.start({});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_video_sample("screen", frame(10)));
    ASSERT_TRUE(session->push_audio_sample("mic", block(10)));
    EXPECT_TRUE(recording.offsets().empty());
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    EXPECT_EQ(finalized->context.scene_id, "s");
    EXPECT_TRUE(finalized->updates.empty());
    EXPECT_TRUE(recording.encoders.calls().empty());
}

TEST(RecordingSession, StartFailuresNameTheMissingDestinationOrTheEncodersError) {
    struct Case {
        std::string name;
        std::function<void(quorel_store::LocalCaptureRecordingOptions&, Encoders&)> change;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no media id", [](auto& options, auto&) { options.destination_ids.erase("mic"); },
         "No destination ID for source mic"},
        {"no path", [](auto& options, auto&) { options.destination_paths.erase("media-mic"); },
         "No destination path for media ID media-mic"},
        {"encoder refused", [](auto&, Encoders& encoders) { encoders.refused = "mic"; }, "Cannot create mic"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Recording recording;
        auto options = options_for({"screen", "mic"});
        test.change(options, recording.encoders);
        auto session = recording.start(
            {source("screen", SourceKind::screen(false)), source("mic", SourceKind::microphone())}, options);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), test.error);
    }
}

// A worker whose encode failed ends its source alone: its file is finished
// as far as it got, its failure is taken once with the worker's text, its
// later samples go nowhere, and the other sources record on and finish with
// their durations.
TEST(RecordingSession, AFailedWorkerDropsItsSourceAloneAndTheOthersRecordOn) {
    Recording recording;
    recording.encoders.failing = {"screen"};
    auto session = recording.start({source("screen", SourceKind::screen(false)), source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_audio_sample("mic", block(10)));
    ASSERT_TRUE(session->push_video_sample("screen", frame(10)));
    // The worker fails on its own thread.
    std::vector<RecordingSession::SourceFailure> failures;
    const auto deadline = Clock::now() + 30s;
    while (failures.empty()) {
        ASSERT_LT(Clock::now(), deadline);
        failures = session->take_failures();
        if (failures.empty()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].source_id, "screen");
    EXPECT_EQ(failures[0].media_id, "media-screen");
    EXPECT_EQ(failures[0].error, "Failed to encode video sample: Encoding failed");
    // The encoder's error is no write failure, whatever its words.
    EXPECT_EQ(failures[0].write_error, std::nullopt);
    EXPECT_TRUE(session->take_failures().empty());
    // Its file's failure is what the source is told by, never a shortfall
    // of the frames it no longer writes.
    EXPECT_TRUE(session->rate_shortfalls().empty());
    recording.now += 1s;
    EXPECT_TRUE(session->rate_shortfalls().empty());
    for (int step = 1; step < 20; ++step) {
        ASSERT_TRUE(session->push_video_sample("screen", frame(10 + step * 0.01)));
        ASSERT_TRUE(session->push_audio_sample("mic", block(10 + step * 0.01)));
    }
    recording.last_video_samples["screen"] = frame(10.19);

    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    EXPECT_EQ(durations(finalized->updates), std::vector<std::string>{"media-mic=0.200000"});
    EXPECT_TRUE(finalized->failures.empty());
    // The failed file was finished right after its failure, and given nothing more.
    std::vector<std::string> screen_calls;
    for (const auto& call : recording.encoders.calls()) {
        if (call.path == "screen") {
            screen_calls.push_back(fmt::format("{}@{}", call.what, call.time));
        }
    }
    EXPECT_EQ(screen_calls, (std::vector<std::string>{"video@10", "finish@0"}));
    const auto lines = log_lines();
    EXPECT_TRUE(has_line(lines, "ERROR Writing screen failed: Failed to encode video sample: Encoding failed"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(has_line(lines, "ERROR Source screen stopped recording: Failed to encode video sample: Encoding failed"));
}

// A failure the session has not been asked about before the stop comes back
// from the finalize, so that it is still reported.
TEST(RecordingSession, AFailureFoundAtTheStopComesBackWithTheDurations) {
    Recording recording;
    recording.encoders.failing = {"mic"};
    auto session = recording.start({source("screen", SourceKind::screen(false)), source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_video_sample("screen", frame(10)));
    ASSERT_TRUE(session->push_audio_sample("mic", block(10)));
    ASSERT_TRUE(recording.encoders.wait_for("mic", 1));
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_TRUE(finalized) << finalized.error().message;
    EXPECT_EQ(durations(finalized->updates), std::vector<std::string>{"media-screen=0.016000"});
    ASSERT_EQ(finalized->failures.size(), 1u);
    EXPECT_EQ(finalized->failures[0].error, "Failed to encode audio sample: Encoding failed");
}

// A worker that does not answer the finalize in time fails it without
// holding the stop up beyond the deadline; the others finish.
TEST(RecordingSession, AWorkerHeldUpPastTheDeadlineFailsTheFinalizeOnly) {
    Recording recording;
    auto session = recording.start({source("screen", SourceKind::screen(false)), source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_audio_sample("mic", block(10)));
    ASSERT_TRUE(recording.encoders.wait_for("mic", 1));
    recording.encoders.gate_closed = true;
    ASSERT_TRUE(session->push_video_sample("screen", frame(10)));
    ASSERT_TRUE(recording.encoders.wait_until_held());
    auto finalized = recording.runtime.block_on(
        RecordingSession::finalize(std::move(*session), recording.last_video_samples, Clock::now() + 200ms));
    // Let go, the worker left behind finishes its file and ends by itself.
    recording.encoders.open_gate();
    const auto deadline = Clock::now() + 30s;
    while (std::ranges::none_of(recording.encoders.calls(),
                                [](const auto& call) { return call.path == "screen" && call.what == "finish"; })) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().message, "Encode worker for source screen did not finish its file in time");
    EXPECT_EQ(durations(finalized.error().finished.updates), std::vector<std::string>{"media-mic=0.010000"});
}

TEST(RecordingSession, ASourceThatNeverDeliveredCostsOnlyItsOwnDuration) {
    Recording recording;
    auto session = recording.start({source("screen", SourceKind::screen(false)), source("mic", SourceKind::microphone())});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->push_audio_sample("mic", block(10)));
    auto finalized = recording.finalize(std::move(*session));
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().message, "Finalization error No samples were encoded");
    EXPECT_EQ(durations(finalized.error().finished.updates), std::vector<std::string>{"media-mic=0.010000"});
    EXPECT_EQ(recording.encoders.calls().back().what, "finish");
}

TEST(EncodeWorker, TheWorkersResponsesHaveTheirDebugForms) {
    using namespace record::encoder;
    EXPECT_EQ(debug_text(InitializationSuccess{}), "InitializationSuccess");
    EXPECT_EQ(debug_text(InitializationError{"x"}), "InitializationError(x)");
    EXPECT_EQ(debug_text(FinalizationError{"y"}), "FinalizationError(y)");
    EXPECT_EQ(debug_text(WorkerCrashed{}), "WorkerCrashed");
}

TEST(EncodeWorker, AReleasedWorkerAnswersWorkerCrashedWithoutFinishing) {
    Encoders encoders;
    auto [requests, request_receiver] = quorel_async::mpsc::channel<record::encoder::EncodeRequest>(20);
    auto [response_sender, responses] = quorel_async::mpsc::channel<record::encoder::EncodeResponse>(20);
    { auto released = std::move(requests); }
    const auto failure = record::encoder::run(
        {}, [&](auto options) -> std::expected<std::unique_ptr<quorel_encode::Encoder>, quorel_encode::EncodeError> {
            return std::make_unique<FakeEncoder>(encoders, options.path);
        },
        std::move(request_receiver), std::move(response_sender));
    EXPECT_FALSE(failure);
    EXPECT_EQ(record::encoder::debug_text(*responses.try_recv()), "InitializationSuccess");
    EXPECT_EQ(record::encoder::debug_text(*responses.try_recv()), "WorkerCrashed");
    EXPECT_TRUE(encoders.calls().empty());
}

// Which queued requests a worker hands its encoder when the newest frame
// queued is at 10.5 s: a video frame more than a quarter second older is
// dropped, except the first, which sets the file's start, and except all of
// them once the session keeps every frame; audio is never dropped.
TEST(EncodeWorker, AStaleFrameIsDroppedUnlessItIsTheFirstOrEveryFrameIsKept) {
    struct Case {
        std::string name;
        std::vector<double> frames;
        bool keep_all;
        std::vector<double> encoded;
    };
    const std::vector<Case> cases = {
        {"the first is kept however old", {10.0, 10.1, 10.5}, false, {10.0, 10.5}},
        {"a quarter second behind is not stale", {10.2, 10.25, 10.26, 10.5}, false, {10.2, 10.25, 10.26, 10.5}},
        {"kept all", {10.0, 10.1, 10.2, 10.5}, true, {10.0, 10.1, 10.2, 10.5}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Encoders encoders;
        auto [requests, request_receiver] = quorel_async::mpsc::channel<record::encoder::EncodeRequest>(20);
        auto [response_sender, responses] = quorel_async::mpsc::channel<record::encoder::EncodeResponse>(20);
        auto ages = std::make_shared<record::encoder::FrameAges>();
        for (const double time : test.frames) {
            ASSERT_TRUE(requests.try_send(record::encoder::EncodeVideo{frame(time), time}));
            ages->queued(time);
            if (time == test.frames.front()) {
                ASSERT_TRUE(requests.try_send(record::encoder::EncodeAudio{block(9)}));
            }
        }
        if (test.keep_all) {
            ages->keep_all();
        }
        ASSERT_TRUE(requests.try_send(record::encoder::Finalize{}));
        const auto failure = record::encoder::run(
            {},
            [&](auto options) -> std::expected<std::unique_ptr<quorel_encode::Encoder>, quorel_encode::EncodeError> {
                return std::make_unique<FakeEncoder>(encoders, options.path);
            },
            std::move(request_receiver), std::move(response_sender), ages);
        EXPECT_FALSE(failure);
        std::vector<double> encoded;
        for (const auto& call : encoders.calls()) {
            if (call.what == "video") {
                encoded.push_back(call.time);
            }
        }
        EXPECT_EQ(encoded, test.encoded);
        EXPECT_EQ(ages->dropped(), test.frames.size() - test.encoded.size());
        EXPECT_EQ(encoders.blocks("").size(), 1u);
        EXPECT_EQ(record::encoder::debug_text(*responses.try_recv()), "InitializationSuccess");
        EXPECT_EQ(record::encoder::debug_text(*responses.try_recv()), "FinalizationSuccess");
    }
}

// The handler's start and stop around sessions over fake encoders.
struct Handler : Recording {
    Handler() : context{{"mic"}, outgoing} {
        context.now = [this] { return now; };
        context.create_encoder = hooks().create_encoder;
        state.ready = true;
    }

    Status start(std::uint64_t number, const std::vector<std::string>& ids = {"mic"}) {
        return runtime.block_on(run_start_request(sources, state, context,
                                                  StartRecordingRequest{ids, options_for(ids), number},
                                                  requests.first, updates.first));
    }

    struct Outgoing final : local_capture::Outgoing {
        std::expected<bool, std::string> try_send(const Message& message) override {
            sent.push_back(quorel_store::to_tree_text(message));
            return true;
        }
        boost::asio::awaitable<Status> send(Message message) override {
            sent.push_back(quorel_store::to_tree_text(message));
            co_return Status();
        }
        void send_later(Message message) override { sent.push_back(quorel_store::to_tree_text(message)); }
        std::vector<std::string> sent;
    } outgoing;
    CaptureContext context;
    LocalCaptureState state;
    std::pair<RequestSender, quorel_async::mpsc::Receiver<LocalCaptureRecordingRequest>> requests =
        quorel_async::mpsc::channel<LocalCaptureRecordingRequest>(kRequestCapacity);
    std::vector<LocalCaptureSource> sources{{source("mic", SourceKind::microphone()), {}, true, std::nullopt}};
};

TEST(LocalCaptureRecording, ASecondStartFinishesTheHeldTakeFirst) {
    Handler handler;
    ASSERT_TRUE(handler.start(1));
    ASSERT_TRUE(handler.state.session);
    ASSERT_TRUE(handler.state.session->push_audio_sample("mic", block(10)));
    handler.outgoing.sent.clear();
    ASSERT_TRUE(handler.start(2));
    ASSERT_TRUE(handler.state.session);
    ASSERT_EQ(handler.outgoing.sent.size(), 2u);
    EXPECT_TRUE(handler.outgoing.sent[0].starts_with(
        R"({"MediaUpdates":{"context":{"project_id":"p","scene_id":"s","take_id":"t"},"updates":[{"duration":0.0099)"))
        << handler.outgoing.sent[0];
    EXPECT_NE(handler.outgoing.sent[0].find(R"("media_id":"media-mic","offset":null,"source_id":"mic"}]}})"),
              std::string::npos);
    EXPECT_EQ(handler.outgoing.sent[1], R"({"StatusUpdate":{"status":{"Recording":{"time":0.0}}}})");
    // A stop of a take without samples sends no durations and says why.
    handler.outgoing.sent.clear();
    ASSERT_TRUE(handler.runtime.block_on(run_stop_request(handler.state, handler.context, StopRecordingRequest{3})));
    EXPECT_FALSE(handler.state.session);
    EXPECT_EQ(handler.outgoing.sent, std::vector<std::string>{R"({"StatusUpdate":{"status":"Ready"}})"});
    EXPECT_TRUE(has_line(log_lines(),
                         "ERROR Failed to finalize recording session: Finalization error No samples were encoded"));
}

// The take's encoders open as it starts, side by side (each creation here
// waits for all three to have begun), a video source's for the shape of the
// frame it previewed last: its first frames then find the encoder open. A
// source that previewed nothing leaves its encoder to its first frame.
TEST(LocalCaptureRecording, TheEncodersOpenSideBySideForTheShapeOfTheFramesPreviewed) {
    Handler handler;
    handler.sources.push_back({source("screen", SourceKind::screen(false)), {}, true, std::nullopt});
    handler.sources.push_back({source("cam", SourceKind::camera()), {}, true, std::nullopt});
    handler.state.last_video_samples["screen"] = frame(9.9);
    handler.encoders.created_together = 3;
    ASSERT_TRUE(handler.start(1, {"mic", "screen", "cam"}));
    ASSERT_TRUE(handler.state.session);
    std::lock_guard lock(handler.encoders.mutex);
    EXPECT_EQ(handler.encoders.created_alone, 0u);
    std::map<std::string, std::string> shapes;
    for (const auto& options : handler.encoders.created) {
        const auto& shape = options.expected_video;
        shapes[options.path] = shape ? fmt::format("{}x{} {}", shape->width, shape->height,
                                                   quorel_sample::video_sample_format_name(shape->format))
                                     : "none";
    }
    EXPECT_EQ(shapes, (std::map<std::string, std::string>{{"cam", "none"}, {"mic", "none"}, {"screen", "2x2 BGRA"}}));
}

// A recorded screen short of its frame rate for a second goes out as an
// error of the source, which the capture diagnostics keep, with its figures,
// once a spell.
TEST(LocalCaptureRecording, AScreenShortOfItsFrameRateIsReportedAsItsErrorOnce) {
    Handler handler;
    handler.sources.push_back({source("screen", SourceKind::screen(false)), {}, true, std::nullopt});
    ASSERT_TRUE(handler.start(1, {"screen"}));
    ASSERT_TRUE(handler.state.session);
    double time = 10;
    std::size_t pushed = 0;
    // Within the worker's channel, and taken before the next ones come: none
    // is lost there, however slow the worker is.
    const auto deliver = [&](int frames) {
        for (int index = 0; index < frames; ++index) {
            ASSERT_TRUE(handler.state.session->push_video_sample("screen", frame(time += 1.0 / 60)));
        }
        pushed += static_cast<std::size_t>(frames);
        ASSERT_TRUE(handler.encoders.wait_for("screen", pushed));
    };
    deliver(1);
    const std::string report =
        R"({"ErrorPacket":{"error":{"SourceBelowRate":{"text":"Source screen wrote 20 of 60 frames in 1.0 s"}},"source":"screen"}})";
    for (const auto& expected : {std::vector<std::string>{}, std::vector<std::string>{report}, std::vector<std::string>{}}) {
        handler.outgoing.sent.clear();
        ASSERT_TRUE(check_source_rates(handler.state, handler.context));
        EXPECT_EQ(handler.outgoing.sent, expected);
        deliver(20);
        handler.now += 1s;
    }
    EXPECT_TRUE(has_line(log_lines(), "WARN Source screen wrote 20 of 60 frames in 1.0 s"));
}

// A source whose capture failed before the start (a camera that could not
// be set up) delivers nothing more: the take leaves it out, so the others'
// offsets come, no file is made for it, and its failure goes out as an error
// of the take for its media.
TEST(LocalCaptureRecording, AStartLeavesOutASourceWhoseCaptureFailed) {
    Handler handler;
    handler.sources.push_back({source("cam", SourceKind::camera()), {}, true, std::nullopt});
    handler.state.failed_sources.emplace("cam", "Camera Cam is busy");
    ASSERT_TRUE(handler.start(1, {"mic", "cam"}));
    ASSERT_TRUE(handler.state.session);
    ASSERT_EQ(handler.outgoing.sent.size(), 2u);
    EXPECT_EQ(handler.outgoing.sent[0], R"({"ErrorPacket":{"error":{"Other":"Camera Cam is busy"},"source":"cam"}})");
    EXPECT_TRUE(handler.outgoing.sent[1].starts_with(R"({"StatusUpdate":)")) << handler.outgoing.sent[1];
    EXPECT_TRUE(has_line(log_lines(), "WARN Source cam is left out of the take: Camera Cam is busy"));
    ASSERT_TRUE(handler.state.session->push_audio_sample("mic", block(10)));
    EXPECT_EQ(handler.offsets(), std::vector<std::string>{"mic=0.000000"});
    // A camera frame that still came goes nowhere; the stop finishes the
    // microphone alone.
    ASSERT_TRUE(handler.state.session->push_video_sample("cam", frame(10)));
    handler.outgoing.sent.clear();
    ASSERT_TRUE(handler.runtime.block_on(run_stop_request(handler.state, handler.context, StopRecordingRequest{2})));
    ASSERT_FALSE(handler.outgoing.sent.empty());
    EXPECT_TRUE(handler.outgoing.sent[0].starts_with(R"({"MediaUpdates":)")) << handler.outgoing.sent[0];
    EXPECT_NE(handler.outgoing.sent[0].find(R"("media_id":"media-mic")"), std::string::npos) << handler.outgoing.sent[0];
    EXPECT_EQ(handler.outgoing.sent[0].find("cam"), std::string::npos) << handler.outgoing.sent[0];
    EXPECT_FALSE(std::ranges::any_of(handler.encoders.calls(), [](const auto& call) { return call.path == "cam"; }));
}

TEST(LocalCaptureRecording, AStartFailureIsLoggedAndLeavesNoSession) {
    Handler handler;
    handler.encoders.refused = "mic";
    ASSERT_TRUE(handler.start(1));
    EXPECT_FALSE(handler.state.session);
    EXPECT_TRUE(has_line(log_lines(), "ERROR Failed to start recording session: Cannot create mic"));
}

// The real encoders: a missing destination folder fails the start with the
// encoder's own error.
TEST(RecordingSession, AMissingFolderFailsTheStartWithTheEncodersError) {
    Recording recording;
    auto options = options_for({"mic"});
    const auto folder = std::filesystem::temp_directory_path() / "quorel-record-test-missing";
    std::filesystem::remove_all(folder);
    options.destination_paths["media-mic"] = quorel_store::FilePath{(folder / "m.wav").string()};
    auto session = recording.runtime.block_on(
        RecordingSession::start({source("mic", SourceKind::microphone())}, options, recording.updates.first));
    ASSERT_FALSE(session);
    EXPECT_FALSE(session.error().empty());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace quorel::service::services::local_capture
