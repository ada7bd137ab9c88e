/*
 * Builds the media and the clock the tests run on, and turns session events into text they can
 * compare. Seconds become whole microseconds before they reach a frame or block, and the item
 * helpers add the seek id a lane item carries. Describing an event reads the time back out of its
 * sample, so a frame made at 1.2 prints as 1.2.
 */
#pragma once

// Frames and blocks for the tests: only their times matter to the lanes and
// the session.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_playback/channel.hpp"
#include "quorel_playback/clock.hpp"
#include "quorel_playback/session.hpp"
#include "tests/test_support.hpp"  // quorel-async's: CO_ASSERT, run, yield_now

namespace quorel_playback::testing {

using boost::asio::awaitable;

// Time in microseconds, so that the thresholds' edges are exact.
inline quorel_time::Time micros(double seconds) {
    // Rounds instead of cutting off: a product such as 1.100001 * 1e6 may fall just below the
    // whole number, and cutting it would move the time by a microsecond, across the very edge
    // under test.
    return quorel_time::Time{static_cast<std::int64_t>(std::llround(seconds * 1e6)), 1'000'000};
}

class TestFrame final : public quorel_sample::VideoSample {
public:
    explicit TestFrame(quorel_time::Time time) : time_(time) {}
    std::uint32_t width() const override { return 2; }
    std::uint32_t height() const override { return 2; }
    quorel_time::Time time() const override { return time_; }
    // There is no picture behind the frame, so code under test may pass it on but must not read
    // its pixels.
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override { return nullptr; }

private:
    quorel_time::Time time_;
};

class TestBlock final : public quorel_sample::AudioSample {
public:
    explicit TestBlock(quorel_time::Time time) : time_(time) {}
    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return 48000; }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override {
        return quorel_sample::AudioSampleChannelLayout::mono();
    }
    quorel_time::Time time() const override { return time_; }
    // An empty block has no length of its own, so a test can place blocks at any times it likes.
    std::uint64_t samples() const override { return 0; }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override { return nullptr; }

private:
    quorel_time::Time time_;
};

inline channel::VideoSamplePtr frame_at(double seconds) { return std::make_shared<TestFrame>(micros(seconds)); }
inline channel::AudioSamplePtr block_at(double seconds) { return std::make_shared<TestBlock>(micros(seconds)); }

// The id should be the session's current seek count: 0 before any seek, 1 after the first.
inline channel::VideoSourceItem video_frame(std::uint32_t seek_id, double seconds) {
    return channel::VideoSourceItem::frame(seek_id, frame_at(seconds));
}
inline channel::AudioSourceItem audio_sample(std::uint32_t seek_id, double seconds) {
    return channel::AudioSourceItem::sample(seek_id, block_at(seconds));
}

// A clock that moves only when the test moves it.
class ManualClock final : public MonotonicClock {
public:
    Instant now() const override { return now_; }
    void advance(double seconds) {
        // The cast cuts off what is finer than the clock's own unit. A negative value would move
        // the clock back, which a monotonic clock must not do.
        now_ += std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
    }

private:
    Instant now_{};
};

inline std::string sample_seconds(const quorel_time::Time& time) {
    // Made a double before dividing, since whole numbers would turn 1200000 / 1000000 into 1. A
    // whole second prints without a fraction, so 1.0 gives "1".
    return fmt::format("{}", static_cast<double>(time.value) / time.timescale);
}

// One line per event, as the tests compare them.
inline std::string describe(const session::PlaybackSessionEvent& event) {
    // The alternatives are told apart at compile time. What is left falls to the last branch,
    // which needs an `error` member, so a new kind of event without one does not compile until it
    // gets its own branch.
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, session::PlaybackSessionEvent::Playing>) {
                return "Playing";
            } else if constexpr (std::is_same_v<E, session::PlaybackSessionEvent::Paused>) {
                return "Paused";
            } else if constexpr (std::is_same_v<E, session::PlaybackSessionEvent::End>) {
                return "End";
            } else if constexpr (std::is_same_v<E, session::PlaybackSessionEvent::AudioSample>) {
                return "AudioSample " + e.source_id + " " + sample_seconds(e.sample->time());
            } else if constexpr (std::is_same_v<E, session::PlaybackSessionEvent::VideoFrame>) {
                return "VideoFrame " + e.source_id + " " + sample_seconds(e.sample->time());
            } else if constexpr (std::is_same_v<E, session::PlaybackSessionEvent::HdVideoFrame>) {
                return "HdVideoFrame " + e.source_id + " " + sample_seconds(e.sample->time());
            } else if constexpr (std::is_same_v<E, session::PlaybackSessionEvent::TimeUpdate>) {
                // A position is in ticks and has its own conversion, while sample times above are
                // a value over a timescale.
                return fmt::format("TimeUpdate {}", quorel_time::seconds(e.time));
            } else {
                return "Error " + e.error.message;
            }
        },
        event.value);
}

using quorel_async::testing::current_executor;
using quorel_async::testing::run;
using quorel_async::testing::yield_now;

}  // namespace quorel_playback::testing
