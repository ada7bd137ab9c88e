// The video source and its decode worker over a scripted decoder: which
// frame a request gets, when it seeks, and how a failing decoder ends; and
// over FFmpeg's, the frames a reader at a preview's times has converted.

#include "quorel_render/video/pipeline/source/video.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "quorel_async/runtime.hpp"

namespace {

using quorel_render::test::logs;
using namespace quorel_render::video::pipeline::source;

class ScriptedFrame final : public quorel_sample::VideoSample {
public:
    // A decoder asked for a part gives frames of it, at its size.
    explicit ScriptedFrame(quorel_time::Time time, std::optional<quorel_decode::VideoTarget> target = std::nullopt)
        : time_(time), target_(target) {}
    std::uint32_t width() const override { return target_ ? target_->width : 1; }
    std::uint32_t height() const override { return target_ ? target_->height : 1; }
    quorel_time::Time time() const override { return time_; }
    std::optional<quorel_sample::VideoRegion> region() const override {
        if (!target_) {
            return std::nullopt;
        }
        return quorel_sample::VideoRegion{.full_width = 16, .full_height = 12, .crop = target_->source};
    }
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override { return nullptr; }

private:
    quorel_time::Time time_;
    std::optional<quorel_decode::VideoTarget> target_;
};

class ScriptedAudio final : public quorel_sample::AudioSample {
public:
    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return 44100; }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override {
        return quorel_sample::AudioSampleChannelLayout::mono();
    }
    quorel_time::Time time() const override { return {}; }
    std::uint64_t samples() const override { return 0; }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override { return nullptr; }
};

struct Script {
    // Frame times as {value, timescale}, ascending.
    std::vector<quorel_time::Time> frames;
    // An audio block before every frame.
    bool audio = false;
    // Seeks land this far after their target.
    double overshoot = 0.0;
    // `next` fails once this many items were decoded.
    std::size_t fail_after = SIZE_MAX;
    // `next` fails at this frame and every later one, wherever a seek lands.
    std::size_t damaged_from = SIZE_MAX;
    bool fail_open = false;
    // `next` waits at this frame until the journal lets the decoder go.
    std::size_t hold_at = SIZE_MAX;
};

// What the worker asked of its decoder, read by the test thread.
struct Journal {
    std::mutex mutex;
    std::vector<double> seeks;
    std::size_t decoded = 0;
    std::condition_variable let_go;
    bool released = false;
};

double seconds_of(quorel_time::Time time) {
    return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

class ScriptedDecoder final : public quorel_decode::Decoder {
public:
    ScriptedDecoder(Script script, std::shared_ptr<Journal> journal, std::optional<quorel_decode::VideoTarget> target)
        : script_(std::move(script)), journal_(std::move(journal)), target_(target) {}

    std::expected<void, quorel_decode::DecodeError> seek(quorel_time::Ticks t) override {
        const double seconds = quorel_time::seconds(t);
        const std::lock_guard lock(journal_->mutex);
        journal_->seeks.push_back(seconds);
        const double landing = std::max(seconds, 0.0) + script_.overshoot;
        position_ = static_cast<std::size_t>(
            std::ranges::find_if(script_.frames, [&](quorel_time::Time t) { return seconds_of(t) >= landing; }) -
            script_.frames.begin());
        audio_given_ = false;
        return {};
    }

    std::expected<std::optional<quorel_decode::DecodedSample>, quorel_decode::DecodeError> next() override {
        std::unique_lock lock(journal_->mutex);
        if (position_ == script_.hold_at) {
            journal_->let_go.wait(lock, [&] { return journal_->released; });
        }
        if (journal_->decoded == script_.fail_after || position_ >= script_.damaged_from) {
            return std::unexpected(quorel_decode::DecodeError{"Failed to send packet to video decoder.: broken"});
        }
        if (position_ >= script_.frames.size()) {
            return std::nullopt;
        }
        ++journal_->decoded;
        if (script_.audio && !audio_given_) {
            audio_given_ = true;
            return quorel_decode::DecodedSample(std::make_shared<const ScriptedAudio>());
        }
        audio_given_ = false;
        return quorel_decode::DecodedSample(std::make_shared<const ScriptedFrame>(script_.frames[position_++], target_));
    }

    std::expected<quorel_time::Ticks, quorel_decode::DecodeError> duration() override { return quorel_time::Ticks{}; }
    void diagnostics() override {}

private:
    Script script_;
    std::shared_ptr<Journal> journal_;
    std::size_t position_ = 0;
    bool audio_given_ = false;
    std::optional<quorel_decode::VideoTarget> target_;
};

// Frames `count` frames at `rate` per second from `start` ticks.
std::vector<quorel_time::Time> frames_at_rate(std::int32_t rate, std::int64_t count, std::int64_t start = 0) {
    std::vector<quorel_time::Time> frames;
    for (std::int64_t i = 0; i < count; ++i) {
        frames.push_back({start + i, rate});
    }
    return frames;
}

class VideoSourceTest : public testing::Test {
protected:
    void SetUp() override { logs().take(); }

    VideoSource start(Script script) {
        auto journal = journal_;
        auto source = VideoSource::create(
            "/media/take.mp4", 1.0F,
            [script = std::move(script), journal](quorel_decode::DecoderOptions options)
                -> std::expected<std::unique_ptr<quorel_decode::Decoder>, quorel_decode::DecodeError> {
                EXPECT_EQ(options.path, "/media/take.mp4");
                EXPECT_EQ(options.video.formats, (std::vector{quorel_sample::VideoSampleFormat::BGRA,
                                                               quorel_sample::VideoSampleFormat::RGBA}));
                if (script.fail_open) {
                    return std::unexpected(quorel_decode::DecodeError{"Input file does not exist"});
                }
                return std::make_unique<ScriptedDecoder>(script, journal, options.video.target);
            });
        EXPECT_TRUE(source.has_value());
        return std::move(*source);
    }

    std::expected<double, std::string> frame_at(VideoSource& source, double t) {
        return frame_at(source, quorel_time::ticks_from_seconds(t));
    }
    std::expected<double, std::string> frame_at(VideoSource& source, quorel_time::Ticks t) {
        auto frame = runtime_.block_on(source.frame_at(t));
        if (!frame) {
            return std::unexpected(frame.error().text());
        }
        return seconds_of((*frame)->time());
    }

    std::vector<double> seeks() {
        const std::lock_guard lock(journal_->mutex);
        return journal_->seeks;
    }

    void expect_seeks(const std::vector<double>& expected) {
        const std::vector<double> sought = seeks();
        ASSERT_EQ(sought.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_DOUBLE_EQ(sought[i], expected[i]) << i;
        }
    }

    quorel_async::Runtime runtime_ = quorel_async::Runtime::current_thread("source-test");
    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

TEST_F(VideoSourceTest, SequentialRequestsReadForwardAfterOneSeek) {
    auto source = start(Script{.frames = frames_at_rate(30, 90), .audio = true});
    for (int i = 0; i <= 60; ++i) {
        // Each frame from the tick it starts on.
        const double t = i / 30.0;
        SCOPED_TRACE(t);
        ASSERT_EQ(frame_at(source, quorel_time::start_of(i, {30})), t);
    }
    expect_seeks({0.0});
    EXPECT_EQ(source.stats().seeks, 1U);
    // Audio blocks are read and passed over, never shown.
    EXPECT_GE(source.stats().reads, 2U * 62U);
}

TEST_F(VideoSourceTest, FramesDecodedAheadAreTakenWhileTheDecoderIsBusy) {
    // The decoder is held at the thirteenth frame, which the worker reaches
    // while the frames before it are asked for: those were decoded ahead
    // and come without the worker. Should a read wait for the worker, the
    // hold ends after a minute and the check below fails.
    auto source = start(Script{.frames = frames_at_rate(30, 30), .hold_at = 12});
    const auto release = [journal = journal_] {
        {
            const std::lock_guard lock(journal->mutex);
            journal->released = true;
        }
        journal->let_go.notify_all();
    };
    std::jthread watchdog([journal = journal_, release](const std::stop_token& stop) {
        std::unique_lock lock(journal->mutex);
        std::condition_variable_any().wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
        lock.unlock();
        release();
    });
    for (int i = 0; i <= 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(frame_at(source, quorel_time::start_of(i, {30})), i / 30.0);
    }
    {
        const std::lock_guard lock(journal_->mutex);
        EXPECT_FALSE(journal_->released);
    }
    // The newest frame: which frame comes next decides, so the worker must
    // go on.
    release();
    EXPECT_EQ(frame_at(source, quorel_time::start_of(11, {30})), 11 / 30.0);
    expect_seeks({0.0});
}

// A playing preview's layer that stays in a smaller box, then leaves it:
// from the next frame decoded on, the frames already decoded ahead are read
// first and then the new size's, none missed or shown twice, and the reader
// never seeks (a seek decodes again from the key frame before). At once,
// the next frame read is of the target, through a seek, also where the
// target was already asked for from the next frame on.
TEST_F(VideoSourceTest, ATargetFromTheNextFrameOnTakesNoSeekAndOneAtOnceDoes) {
    auto source = start(Script{.frames = frames_at_rate(30, 90)});
    const auto frame_at_index = [&](int index) -> std::pair<double, std::uint32_t> {
        auto frame = runtime_.block_on(source.frame_at(quorel_time::start_of(index, {30})));
        EXPECT_TRUE(frame) << frame.error().text();
        return frame ? std::pair(seconds_of((*frame)->time()), (*frame)->width()) : std::pair(-1.0, 0U);
    };
    // Reads frames [first, end) in order; the first one of `width`, which
    // every later one has.
    const auto read_until = [&](int first, int end, std::uint32_t width) {
        std::optional<double> changed;
        for (int i = first; i < end; ++i) {
            const auto [time, got] = frame_at_index(i);
            EXPECT_DOUBLE_EQ(time, i / 30.0);
            if (got == width && !changed) {
                changed = time;
            }
            EXPECT_TRUE(got == width || !changed) << i;
        }
        return changed;
    };
    ASSERT_EQ(read_until(0, 10, 1), 0.0);
    const quorel_decode::VideoTarget part{.width = 8, .height = 6, .source = {.x = 0, .y = 0, .width = 16, .height = 12}};
    ASSERT_TRUE(source.set_target(part, TargetChange::FromNextFrame));
    const std::optional<double> to_part = read_until(10, 40, 8);
    ASSERT_TRUE(to_part);
    ASSERT_TRUE(source.set_target(std::nullopt, TargetChange::FromNextFrame));
    const std::optional<double> to_whole = read_until(40, 70, 1);
    ASSERT_TRUE(to_whole);
    EXPECT_EQ(source.stats().seeks, 1U);
    // Each new decoder starts just after the last frame the old one gave.
    const std::vector<double> sought = seeks();
    ASSERT_EQ(sought.size(), 3U);
    EXPECT_GT(sought[1], *to_part - 1.0 / 30.0);
    EXPECT_LE(sought[1], *to_part);
    EXPECT_GT(sought[2], *to_whole - 1.0 / 30.0);
    EXPECT_LE(sought[2], *to_whole);

    // Every buffered frame is whole: nothing to do at once.
    ASSERT_TRUE(source.set_target(std::nullopt, TargetChange::AtOnce));
    EXPECT_EQ(frame_at_index(70), std::pair(70 / 30.0, 1U));
    EXPECT_EQ(source.stats().seeks, 1U);
    ASSERT_TRUE(source.set_target(part, TargetChange::FromNextFrame));
    ASSERT_TRUE(source.set_target(part, TargetChange::AtOnce));
    EXPECT_EQ(frame_at_index(71), std::pair(71 / 30.0, 8U));
    EXPECT_EQ(source.stats().seeks, 2U);
}

TEST_F(VideoSourceTest, AFrameShowsFromItsStartUntilTheNextOne) {
    auto source = start(Script{.frames = frames_at_rate(4, 20)});
    EXPECT_EQ(frame_at(source, 0.3), 0.25);
    EXPECT_EQ(frame_at(source, 0.375), 0.25);
    EXPECT_EQ(frame_at(source, 0.4999), 0.25);
    EXPECT_EQ(frame_at(source, 0.5), 0.5);
    expect_seeks({0.2});
}

TEST_F(VideoSourceTest, AJumpOrARequestAtTheOldestFrameSeeksBackingOffUntilItLandsBefore) {
    auto source = start(Script{.frames = frames_at_rate(4, 40)});
    EXPECT_EQ(frame_at(source, 2.1), 2.0);
    // More than 0.05 s past the newest frame (2.25).
    EXPECT_EQ(frame_at(source, 5.1), 5.0);
    // Exactly the oldest buffered frame, which is not the media's start:
    // ahead by 0. Seeks to 4.9 and 4.8 land on 5.0, not before it.
    EXPECT_EQ(frame_at(source, 5.0), 5.0);
    EXPECT_EQ(frame_at(source, 1.1), 1.0);
    expect_seeks({2.0, 5.0, 4.9, 4.8, 4.5, 1.0});
}

TEST_F(VideoSourceTest, ANegativeTimeIsTakenAsZeroWithAWarning) {
    auto source = start(Script{.frames = frames_at_rate(30, 30)});
    EXPECT_EQ(frame_at(source, -1.0), 0.0);
    const auto records = logs().take();
    EXPECT_NE(std::ranges::find(records, "WARN quorel_render::video::pipeline::source::video Time must be >= 0 for "
                                         "video source, but received -1"),
              records.end());
}

TEST_F(VideoSourceTest, PastTheEndTheLastFrameIsHeldWithoutSeeks) {
    auto source = start(Script{.frames = frames_at_rate(4, 8)});
    // Requests on the frames: each is at the newest frame, so reads forward.
    for (const double t : {0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 1.8, 3.0, 10.0}) {
        SCOPED_TRACE(t);
        ASSERT_EQ(frame_at(source, t), std::min(t, 1.75));
    }
    expect_seeks({0.0});
}

// A first request past the end (a segment that runs past its media, a jump
// there) steps back, further each time, until a seek lands before the end;
// from then on every later time shows the last frame without a seek.
TEST_F(VideoSourceTest, ARequestPastTheEndFindsAndKeepsTheLastFrame) {
    struct Case {
        double t;
        std::vector<double> seeks;
    };
    const Case cases[] = {
        {1.9, {1.8, 1.7}},
        {10.0, {9.9, 9.8, 9.5, 9.0, 7.0, 4.0, 0.0}},
        {1000.0, {999.9, 999.8, 999.5, 999.0, 997.0, 994.0, 988.0, 976.0, 952.0, 904.0, 808.0, 616.0, 232.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        journal_ = std::make_shared<Journal>();
        auto source = start(Script{.frames = frames_at_rate(4, 8)});
        EXPECT_EQ(frame_at(source, c.t), 1.75);
        expect_seeks(c.seeks);
        EXPECT_EQ(frame_at(source, 3.0), 1.75);
        EXPECT_EQ(frame_at(source, 1.8), 1.75);
        expect_seeks(c.seeks);
    }
}

TEST_F(VideoSourceTest, AMediaThatStartsLateShowsItsFirstFrameBeforeAndAtItsStart) {
    // The first frame at 0.5 s: every back-off lands on it.
    for (const double t : {0.2, 0.5}) {
        SCOPED_TRACE(t);
        auto source = start(Script{.frames = frames_at_rate(4, 8, 2)});
        EXPECT_EQ(frame_at(source, t), 0.5);
        EXPECT_EQ(frame_at(source, t), 0.5);
        EXPECT_EQ(frame_at(source, 0.75), 0.75);
    }
}

TEST_F(VideoSourceTest, ReadingForwardKeepsTheNewestTenFrames) {
    auto source = start(Script{.frames = frames_at_rate(4, 40)});
    // 0.05 s steps never seek; by 3.0 s frames 0 to 3.25 were read.
    for (int i = 0; i <= 60; ++i) {
        ASSERT_TRUE(frame_at(source, i * 0.05).has_value());
    }
    std::vector<std::string> dropped;
    for (const std::string& record : logs().take()) {
        if (record.starts_with("TRACE quorel_render::video::pipeline::source::video Dropped video sample")) {
            dropped.push_back(record.substr(record.find("Frame time: ")));
        }
    }
    ASSERT_EQ(dropped.size(), 4U);
    EXPECT_EQ(dropped.front(), "Frame time: Some(0)");
    EXPECT_EQ(dropped.back(), "Frame time: Some(0.75)");
    // The oldest kept frame is 1.0: a request at it is ahead and seeks back.
    EXPECT_EQ(frame_at(source, 1.0), 1.0);
    expect_seeks({0.0, 0.9, 0.8, 0.5});
}

TEST_F(VideoSourceTest, ASeekThatAlwaysLandsTooLateFailsAfterFiveBackOffs) {
    auto source = start(Script{.frames = frames_at_rate(4, 80), .overshoot = 4.0});
    EXPECT_EQ(frame_at(source, 10.0), std::unexpected<std::string>("Unable to seek before time 10"));
    expect_seeks({9.9, 9.8, 9.5, 9.0, 7.0});
    const auto records = logs().take();
    EXPECT_NE(std::ranges::find(records, "INFO quorel_render::video::pipeline::source::video Dumping information "
                                         "to debug failed `seek_before` request (requested time: 10, EOF: false, "
                                         "buffered samples: 1)"),
              records.end());
    EXPECT_NE(std::ranges::find(records, "INFO quorel_render::video::pipeline::source::video -> 0 at time 11"),
              records.end());
}

TEST_F(VideoSourceTest, AWorkerThatEndedFailsEveryRequestAndIsReportedOnce) {
    std::vector<std::string> reported;
    std::mutex reported_mutex;
    set_error_reporter([&](std::string_view message, const std::vector<std::string>& causes) {
        const std::lock_guard lock(reported_mutex);
        reported.push_back(std::string(message) + " / " + std::to_string(causes.size()));
    });
    auto source = start(Script{.frames = frames_at_rate(4, 40), .fail_after = 3});
    // Three frames decoded, then the decoder breaks while reading ahead or
    // while serving this request.
    const auto first = frame_at(source, 2.0);
    EXPECT_FALSE(first.has_value());
    // Each later request names what broke the media, not only the channel.
    for (const double t : {0.0, 3.0}) {
        EXPECT_EQ(frame_at(source, t),
                  std::unexpected<std::string>("Failed to seek to time " + std::string(t == 0.0 ? "0" : "2.9") +
                                               ": Decode worker seek request error: Failed to send packet to video "
                                               "decoder.: broken"));
    }
    const auto records = logs().take();
    EXPECT_EQ(std::ranges::count_if(records,
                                    [](const std::string& record) {
                                        return record.starts_with(
                                            "ERROR quorel_render::video::pipeline::source::video Decode worker error: "
                                            "Failed to send packet to video decoder.: broken");
                                    }),
              1);
    set_error_reporter(nullptr);
    const std::lock_guard lock(reported_mutex);
    EXPECT_EQ(reported, std::vector<std::string>{"Failed to send packet to video decoder.: broken / 0"});
}

TEST_F(VideoSourceTest, FramesDecodedBeforeAFailureAreServedBeforeIt) {
    // The worker reads ahead into the damage from the sixth frame on while
    // the first ones are asked for: those still come, the failure after them.
    auto source = start(Script{.frames = frames_at_rate(4, 40), .damaged_from = 5});
    for (const double t : {0.0, 0.25, 0.5}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(frame_at(source, t), t);
    }
    const auto late = frame_at(source, 1.5);
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().ends_with(": Failed to send packet to video decoder.: broken")) << late.error();
}

TEST_F(VideoSourceTest, AFileThatCannotBeOpenedFailsTheFirstReadAndThenTheSeeks) {
    auto source = start(Script{.fail_open = true});
    const auto first = frame_at(source, 1.0);
    ASSERT_FALSE(first.has_value());
    // The worker may have ended before the seek was sent or after it.
    EXPECT_TRUE(first.error().starts_with("Failed to read video sample when loading frames until the specified "
                                          "time: Failed to read video sample: Decode worker read sample") ||
                first.error().starts_with("Failed to seek to time 0.9"))
        << first.error();
    EXPECT_TRUE(first.error().ends_with(": Input file does not exist")) << first.error();
    EXPECT_EQ(frame_at(source, 1.0), std::unexpected<std::string>("Failed to seek to time 0.9: Decode worker seek "
                                                                  "request error: Input file does not exist"));
}

// A reader at a 30-fps preview's times over a 60-fps recording has the
// frame of each time, with no seek but the first, while the worker passes
// over the frames between them; a time between them that it then asks for
// (a reader whose times moved) has its own frame, decoded again.
TEST(ShownFrames, AReaderHasTheFrameOfEachTimeAndOneLeftOutIsDecodedAgain) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quorel-render-shown-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "sixty.mp4").string();
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x36:rate=60:duration=2 "
                                "-c:v libx264 -bf 3 -g 30 -pix_fmt yuv420p " +
                                path;
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto runtime = quorel_async::Runtime::current_thread("shown-test");
    auto source = VideoSource::create(path, 1.0F, quorel_decode::create_decoder, 1);
    ASSERT_TRUE(source.has_value());
    const auto index_at = [&](quorel_time::Ticks t) {
        auto frame = runtime.block_on(source->frame_at(t));
        EXPECT_TRUE(frame.has_value()) << frame.error().text();
        return frame ? quorel_time::index_at(quorel_time::first_tick_of((*frame)->time()), {60}) : -1;
    };
    const quorel_decode::ShownTimes preview{{30}, {}};
    for (int i = 0; i <= 30; ++i) {
        source->show_only(preview);
        ASSERT_EQ(index_at(quorel_time::start_of(i, {30})), 2 * i);
    }
    EXPECT_EQ(source->stats().seeks, 1U);
    // Frames left out are never read: beyond the few decoded ahead before
    // the worker heard of the times, one item a request.
    EXPECT_LT(source->stats().reads, 45U);
    source->show_only(preview);
    EXPECT_EQ(index_at(quorel_time::start_of(61, {60})), 61);
    EXPECT_EQ(source->stats().seeks, 2U);
    for (const int i : {31, 32}) {
        source->show_only(preview);
        EXPECT_EQ(index_at(quorel_time::start_of(i, {30})), 2 * i);
    }
    std::filesystem::remove_all(folder);
}

TEST(ClosestSampleText, NamesTheVariantAndItsValue) {
    const quorel_render::video::pipeline::source::Frame frame = std::make_shared<const ScriptedFrame>(quorel_time::Time{1, 2});
    EXPECT_EQ(closest_sample_text(Found{frame}), "Found(\"0.5\")");
    EXPECT_EQ(closest_sample_text(Lagging{{2'500}}), "Lagging(0.25)");
    EXPECT_EQ(closest_sample_text(Ahead{}), "Ahead(0)");
}

}  // namespace
