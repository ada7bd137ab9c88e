// The session handle over its running task, on a real runtime and timer.

#include "quorel_playback/session.hpp"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "recording_source.hpp"
#include "test_support.hpp"

namespace {

using namespace quorel_playback;
using namespace quorel_playback::session;
using namespace quorel_playback::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

using Events = quorel_async::mpsc::Receiver<PlaybackSessionEvent>;

// The next event, "ended" when the channel ends, "timeout" after 10 s.
awaitable<std::string> next_event(Events& events) {
    // Two layers come back: the outer one is empty when time ran out, the inner one when the
    // channel has ended.
    auto next = co_await quorel_async::timeout(10s, events.recv_op());
    if (!next) {
        co_return "timeout";
    }
    co_return *next ? describe(**next) : "ended";
}

// Each call empties the captured log, so lines that do not match are lost too. Two different
// messages from the same stretch cannot be counted one after the other.
std::size_t count_logged(std::string_view message) {
    std::size_t count = 0;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        count += line.message == message ? 1 : 0;
    }
    return count;
}

TEST(PlaybackSession, AnswersRequestsWithoutSourcesAndNeverSendsSamples) {
    run([]() -> awaitable<void> {
        auto session = co_await PlaybackSession::start({}, {}, {}, 30);
        CO_ASSERT(session);
        auto events = session->take_events();
        CO_ASSERT(events);
        auto again = session->take_events();
        CO_ASSERT(!again);
        // The events have one receiver, and the first call gave it away.
        EXPECT_EQ(again.error().message, "events already taken");

        session->play();
        session->seek(quorel_time::ticks_from_seconds(2.5));
        EXPECT_EQ(co_await next_event(*events), "Playing");
        EXPECT_EQ(co_await next_event(*events), "TimeUpdate 2.5");
        // Ticks of a session without sources send nothing: the next event
        // is the answer to the pause's successor.
        co_await quorel_async::sleep(100ms);
        // Play is still waiting for samples, so this pause changes nothing and sends no event. The
        // next one must come from the seek after it.
        session->pause();
        session->seek(quorel_time::ticks_from_seconds(1.0));
        EXPECT_EQ(co_await next_event(*events), "TimeUpdate 1");
    }());
}

// The request channel holds four. The calls return without waiting, so a request that finds it
// full is dropped and logged instead of blocking the caller.
TEST(PlaybackSession, AFifthRequestInARowIsDroppedAndTheFourQueuedAreHandledInOrder) {
    quorel_log::testing::captured_log().take();
    run([]() -> awaitable<void> {
        auto session = co_await PlaybackSession::start({}, {}, {}, 30);
        CO_ASSERT(session);
        auto events = session->take_events();
        CO_ASSERT(events);
        // Without a yield in between, the session task cannot take any.
        for (int i = 1; i <= 5; ++i) {
            session->seek(quorel_time::ticks_from_seconds(i));
        }
        // Checked before the first co_await, so the drop was logged by the call itself and not
        // later by the task.
        EXPECT_EQ(count_logged("Playback session channel is full, cannot seek"), 1u);
        for (int i = 1; i <= 4; ++i) {
            EXPECT_EQ(co_await next_event(*events), fmt::format("TimeUpdate {}", i));
        }
        // With the four handled there is room again, and a new seek goes through.
        session->seek(quorel_time::ticks_from_seconds(9.0));
        EXPECT_EQ(co_await next_event(*events), "TimeUpdate 9");
    }());
}

TEST(PlaybackSession, AFailingRegistrationFailsTheStartAndClosesTheEarlierLanes) {
    run([]() -> awaitable<void> {
        auto first = std::make_shared<RecordingSource>("first");
        auto second = std::make_shared<RecordingSource>("second");
        auto failing = std::make_shared<RecordingSource>("failing", true);
        // Lists built apart: g++ 12 miscompiles an initializer list inside co_await.
        std::vector<std::shared_ptr<VideoPlaybackSource>> video{first};
        std::vector<std::shared_ptr<AudioPlaybackSource>> audio{failing};
        // The HD source registers well although the audio source fails: below, its slot is
        // expected to be filled.
        std::vector<std::shared_ptr<HdVideoPlaybackSource>> hd{second};
        auto session = co_await PlaybackSession::start(std::move(video), std::move(audio), std::move(hd), 30);
        CO_ASSERT(!session);
        EXPECT_EQ(session.error().message, "failing cannot register");
        CO_ASSERT(first->video && second->hd);
        // The sources still hold their senders, but the failed start has dropped the receivers, so
        // sending must fail instead of filling a lane nobody reads.
        auto sent = first->video->try_send(video_frame(0, 0.0));
        CO_ASSERT(!sent);
        EXPECT_EQ(sent.error().message(), "failed to send value on channel: channel closed");
        EXPECT_FALSE(second->hd->try_send(frame_at(0.0)));
        // No task was started: nothing ever asked the sources for samples.
        co_await quorel_async::sleep(50ms);
        // At 30 ticks a second a tick comes about every 33 ms, so a running task would have asked
        // within the 50 ms slept.
        EXPECT_TRUE(first->calls.empty());
    }());
}

TEST(PlaybackSession, RefusesATickPeriodOfZero) {
    run([]() -> awaitable<void> {
        // The values just outside the range on both sides. With 1001, a period in whole
        // milliseconds would be 1000 / 1001 = 0.
        const std::array<std::uint32_t, 2> refused = {0, 1001};
        for (std::uint32_t fps : refused) {
            auto session = co_await PlaybackSession::start({}, {}, {}, fps);
            CO_ASSERT(!session);
            EXPECT_EQ(session.error().message, fmt::format("fps must lie between 1 and 1000, got {}", fps));
        }
    }());
}

TEST(PlaybackSession, DroppingTheHandleEndsTheEventsAfterTheQueuedOnes) {
    run([]() -> awaitable<void> {
        auto source = std::make_shared<RecordingSource>("v");
        // Lives outside the block below, so the receiver remains when the session handle is
        // destroyed.
        std::optional<Events> events;
        {
            std::vector<std::shared_ptr<VideoPlaybackSource>> video{source};
            auto session = co_await PlaybackSession::start(std::move(video), {}, {}, 30);
            CO_ASSERT(session);
            events.emplace(std::move(*session->take_events()));
            session->play();
            // Works because start has already registered the source's sender; the task may or may
            // not take the frame before the handle goes.
            CO_ASSERT(source->video->try_send(video_frame(0, 0.0)));
        }
        // The task ends with its token; what it sent before still comes.
        std::vector<std::string> received;
        // How many events come first depends on timing, so only the last one is checked. A session
        // that hangs ends the loop with "timeout" after 10 s without an event.
        for (;;) {
            received.push_back(co_await next_event(*events));
            if (received.back() == "ended" || received.back() == "timeout") {
                break;
            }
        }
        EXPECT_EQ(received.back(), "ended");
        // The lane's receiver goes with the task, so the source learns of the end by a failed
        // send.
        EXPECT_FALSE(source->video->try_send(video_frame(0, 0.0)));
    }());
}

TEST(PlaybackSession, RequestsToAnEndedSessionAreLoggedAndLost) {
    quorel_log::testing::captured_log().take();
    run([]() -> awaitable<void> {
        auto session = co_await PlaybackSession::start({}, {}, {}, 30);
        CO_ASSERT(session);
        // With nobody to take its events, the task cannot even report the
        // failure of its next request, and ends.
        { auto events = std::move(*session->take_events()); }
        // The seek's event finds no receiver, and that is what brings the task down.
        session->seek(quorel_time::ticks_from_seconds(1.0));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The task ends at some later moment, so play is tried every 5 ms until one call logs that
        // the session is closed. The deadline keeps a session that never ends from hanging the
        // test.
        while (count_logged("Playback session closed, cannot play") == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            co_await quorel_async::sleep(5ms);
            session->play();
        }
        // The closed channel is noticed in the call itself, so the line can be counted right away.
        session->pause();
        EXPECT_EQ(count_logged("Playback session closed, cannot pause"), 1u);
    }());
}

// The same failure that fails a single tick is sent as an event by the running task, and the next
// tick tries again. The lane stays open, so the source can recover.
TEST(PlaybackSession, ASourceThatFailsIsReportedAndTheSessionGoesOn) {
    run([]() -> awaitable<void> {
        auto source = std::make_shared<RecordingSource>("v");
        source->fail_requests = true;
        std::vector<std::shared_ptr<VideoPlaybackSource>> video{source};
        auto session = co_await PlaybackSession::start(std::move(video), {}, {}, 100);
        CO_ASSERT(session);
        auto events = std::move(*session->take_events());
        EXPECT_EQ(co_await next_event(events), "Error Failed to request samples from source v: renderer stopped");
        source->fail_requests = false;
        CO_ASSERT(source->video->try_send(video_frame(0, 0.0)));
        // At 100 ticks a second more errors may have been queued before the flag was cleared. They
        // are skipped, and the first other event must be the frame.
        for (;;) {
            const std::string event = co_await next_event(events);
            if (!event.starts_with("Error")) {
                EXPECT_EQ(event, "VideoFrame v 0");
                break;
            }
        }
        EXPECT_EQ(co_await next_event(events), "TimeUpdate 0");
    }());
}

}  // namespace
