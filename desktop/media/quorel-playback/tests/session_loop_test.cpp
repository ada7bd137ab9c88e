// The session's requests and ticks, driven one by one on a clock the test
// moves, so that every threshold is met exactly.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorel_log_testing/capture.hpp"
#include "quorel_playback/session/context.hpp"
#include "recording_source.hpp"
#include "test_support.hpp"

namespace {

using namespace quorel_playback;
using namespace quorel_playback::session;
using namespace quorel_playback::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A session context with its sources, and a runtime to run its steps on.
class Harness {
public:
    // Delegates so that one call makes the channel and both halves can be moved into different
    // members. Events are read only after a step has finished, so all that one step sends has to
    // fit in these 256 places.
    Harness() : Harness(quorel_async::mpsc::channel<PlaybackSessionEvent>(256)) {}

    // Puts the lane straight into the context without calling register_sender: the source keeps
    // the sending half for the test to fill, the context the receiving half. The source is shared,
    // so the test can still read its calls after steps.
    std::shared_ptr<RecordingSource> add_video(std::string id) {
        auto source = std::make_shared<RecordingSource>(std::move(id));
        auto [tx, rx] = channel::channel<channel::VideoSourceItem>(kVideoLaneCapacity);
        source->video.emplace(std::move(tx));
        context.video_sources.push_back(VideoSourceEntry{.receiver = std::move(rx), .source = source});
        return source;
    }
    std::shared_ptr<RecordingSource> add_audio(std::string id) {
        auto source = std::make_shared<RecordingSource>(std::move(id));
        auto [tx, rx] = channel::channel<channel::AudioSourceItem>(kAudioLaneCapacity);
        source->audio.emplace(std::move(tx));
        context.audio_sources.push_back(AudioSourceEntry{.receiver = std::move(rx), .source = source});
        return source;
    }
    std::shared_ptr<RecordingSource> add_hd(std::string id) {
        auto source = std::make_shared<RecordingSource>(std::move(id));
        auto [tx, rx] = channel::channel<channel::VideoSamplePtr>(kHdVideoLaneCapacity);
        source->hd.emplace(std::move(tx));
        context.hd_video_sources.push_back(HdVideoSourceEntry{.source = source, .receiver = std::move(rx)});
        return source;
    }

    // Sets the state directly, past the Play request and its wait for filled lanes. Playback then
    // counts from the context's current position at the manual clock's present time.
    void play_since_now() { context.clock.state = PlaybackClock::Playing{.since = clock->now()}; }

    // One tick; the events it sent.
    std::vector<std::string> tick() { return step(handle_tick(context)); }
    std::vector<std::string> request(PlaybackSessionRequest request) {
        return step(handle_request(context, std::move(request)));
    }
    std::vector<std::string> seek(double time) {
        return request(PlaybackSessionRequest{PlaybackSessionRequest::Seek{quorel_time::ticks_from_seconds(time)}});
    }

    // Must stand above the context: members are initialised in the order they are declared, and
    // the context's instant_clock is copied from this one.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    quorel_async::mpsc::Receiver<PlaybackSessionEvent> events;
    PlaybackSessionContext context;

private:
    explicit Harness(
        std::pair<quorel_async::mpsc::Sender<PlaybackSessionEvent>, quorel_async::mpsc::Receiver<PlaybackSessionEvent>>
            channel)
        : events(std::move(channel.second)), context{.event_tx = std::move(channel.first), .instant_clock = clock} {}

    // Runs one step to its end on this thread, then empties the event channel. A failure of the
    // step is added last as a "failed ..." line, so a test sees both what was sent before the
    // failure and the failure itself.
    std::vector<std::string> step(boost::asio::awaitable<std::expected<void, Error>> step) {
        auto outcome = runtime_.block_on(std::move(step));
        std::vector<std::string> sent;
        while (auto event = events.try_recv()) {
            sent.push_back(describe(*event));
        }
        if (!outcome) {
            sent.push_back("failed " + outcome.error().message);
        }
        return sent;
    }

    // Declared last, so it is destroyed first, while the context its steps worked on still exists.
    quorel_async::Runtime runtime_ = quorel_async::Runtime::current_thread("playback-test");
};

// Taking the log also empties it, so each call returns only what was logged since the last one.
// Tests call take() beforehand to drop the lines of earlier steps.
std::vector<std::string> log_messages() {
    std::vector<std::string> messages;
    for (auto& line : quorel_log::testing::captured_log().take()) {
        if (line.target == "quorel_playback::session") {
            messages.push_back(line.message);
        }
    }
    return messages;
}

// A tick sends at most one video frame, the first that is not behind `now`, and drops the older
// ones. With 0.5, 0.9, 1.1 and 1.15 queued at position 1, the first two are dropped, 1.1 is sent,
// and 1.15 stays although it is due too. The edges are exact: 1.2 is sent, 1.200001 stays in the
// lane.
TEST(SessionTick, SendsTheVideoFrameDueWithinTheLookAhead) {
    struct Case {
        std::vector<double> queued;
        std::vector<std::string> sent;
        std::size_t left;
    };
    // Paused at 1: `now` is 1, frames in [1, 1.2] are due.
    const std::vector<Case> cases = {
        {{0.999999, 1.0}, {"VideoFrame v 1"}, 0},
        {{1.2}, {"VideoFrame v 1.2"}, 0},
        {{1.200001}, {}, 1},
        {{0.5, 0.9, 1.1, 1.15}, {"VideoFrame v 1.1"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.queued));
        Harness harness;
        auto source = harness.add_video("v");
        harness.context.position = quorel_time::ticks_from_seconds(1.0);
        for (double time : c.queued) {
            ASSERT_TRUE(source->video->try_send(video_frame(0, time)));
        }
        // The position is reported after the frame, and also when no frame was due.
        auto expected = c.sent;
        expected.push_back("TimeUpdate 1");
        EXPECT_EQ(harness.tick(), expected);
        EXPECT_EQ(harness.context.video_sources[0].receiver.len(), c.left);
        EXPECT_THAT(source->calls, ElementsAre("request Video 1"));
    }
}

// At position 1 the sample at 0.899999 is more than 0.1 late, so it is dropped with a log line,
// while 0.9 lies on the bound and is kept. Taking stops after 1.100001, which leaves 1.2 in the
// lane. Paused, the same samples leave the lane but none is sent, so both runs end with one item
// left.
TEST(SessionTick, TakesAudioFromTheLatenessBoundToTheFirstSampleAheadAndSendsItOnlyWhilePlaying) {
    for (bool playing : {true, false}) {
        SCOPED_TRACE(playing ? "playing" : "paused");
        // The captured log is shared by both runs, so what the earlier one left must go before the
        // count below.
        quorel_log::testing::captured_log().take();
        Harness harness;
        auto source = harness.add_audio("a");
        harness.context.position = quorel_time::ticks_from_seconds(1.0);
        if (playing) {
            harness.play_since_now();
        }
        for (double time : {0.899999, 0.9, 1.0, 1.100001, 1.2}) {
            ASSERT_TRUE(source->audio->try_send(audio_sample(0, time)));
        }
        std::vector<std::string> expected;
        if (playing) {
            expected = {"AudioSample a 0.9", "AudioSample a 1", "AudioSample a 1.100001"};
        }
        expected.push_back("TimeUpdate 1");
        EXPECT_EQ(harness.tick(), expected);
        EXPECT_EQ(harness.context.audio_sources[0].receiver.len(), 1u);
        const auto messages = log_messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].starts_with("Skipping old audio sample, delta = 0.1000")) << messages[0];
    }
}

// Follows one stall from start to end. The position runs to 0.5, stands there while real time goes
// on, and moves again only from the tick that finds enough frames.
TEST(SessionTick, ALaggingSourceFreezesThePositionUntilEveryLaneIsFilledAgain) {
    Harness harness;
    auto source = harness.add_video("v");
    harness.play_since_now();
    for (double time : {0.0, 0.1, 0.2}) {
        ASSERT_TRUE(source->video->try_send(video_frame(0, time)));
    }
    // This takes only the frame at 0; 0.1 and 0.2 stay queued for the next tick.
    EXPECT_THAT(harness.tick(), ElementsAre("VideoFrame v 0", "TimeUpdate 0"));

    quorel_log::testing::captured_log().take();
    // At 0.5 both queued frames are behind, so they are dropped and the lane runs empty. That is
    // what starts the wait.
    harness.clock->advance(0.5);
    EXPECT_THAT(harness.tick(), ElementsAre("TimeUpdate 0.5"));
    EXPECT_THAT(log_messages(), ElementsAre("Video source is lagging, waiting for samples... false"));
    // The stall stores the position reached so far, and playback later goes on from it.
    EXPECT_EQ(harness.context.position, quorel_time::ticks_from_seconds(0.5));

    // Time passes but the clock stands while the lane holds too little.
    harness.clock->advance(0.3);
    ASSERT_TRUE(source->video->try_send(video_frame(0, 0.5)));
    ASSERT_TRUE(source->video->try_send(video_frame(0, 0.55)));
    // Two frames are not enough to go on. While waiting after a stall, not even the position is
    // reported.
    EXPECT_THAT(harness.tick(), IsEmpty());
    EXPECT_THAT(log_messages(), ElementsAre("Waiting for samples..."));

    ASSERT_TRUE(source->video->try_send(video_frame(0, 0.6)));
    ASSERT_TRUE(source->video->try_send(video_frame(0, 0.65)));
    harness.clock->advance(0.2);
    // Another 0.2 s have passed, yet the position is still 0.5: the clock counts from this tick,
    // not from when the frames came.
    EXPECT_THAT(harness.tick(), ElementsAre("VideoFrame v 0.5", "TimeUpdate 0.5"));
    harness.clock->advance(0.1);
    // Now 0.1 s after the restart the position is 0.6, so 0.55 is skipped as behind.
    EXPECT_THAT(harness.tick(), ElementsAre("VideoFrame v 0.6", "TimeUpdate 0.6"));
}

// Walks through the clock's states with requests alone, without a tick. A request that finds the
// clock already where it wants it sends no event. A seek leaves the clock waiting, and `resume`
// remembers whether it was to play.
TEST(SessionRequests, PlayPauseAndSeekMoveTheClockOnlyWhenTheyChangeIt) {
    Harness harness;
    auto source = harness.add_video("v");
    EXPECT_THAT(harness.request({PlaybackSessionRequest::Pause{}}), IsEmpty());
    EXPECT_THAT(harness.request({PlaybackSessionRequest::Play{}}), ElementsAre("Playing"));
    // A pause while the play waits for samples changes nothing.
    EXPECT_THAT(harness.request({PlaybackSessionRequest::Pause{}}), IsEmpty());
    // std::get throws if the state is not Waiting, so this checks the state as well as the flag.
    EXPECT_TRUE(std::get<PlaybackClock::Waiting>(harness.context.clock.state).resume);

    harness.play_since_now();
    EXPECT_THAT(harness.request({PlaybackSessionRequest::Play{}}), IsEmpty());
    harness.clock->advance(0.25);
    // Pausing adds the 0.25 s played since play_since_now() to the position, which was 0.
    EXPECT_THAT(harness.request({PlaybackSessionRequest::Pause{}}), ElementsAre("Paused"));
    EXPECT_EQ(harness.context.position, quorel_time::ticks_from_seconds(0.25));

    harness.play_since_now();
    // Seeking while playing sends neither "Paused" nor "Playing": the clock waits for samples, but
    // to the listener it is still playing.
    EXPECT_THAT(harness.seek(3.0), ElementsAre("TimeUpdate 3"));
    EXPECT_TRUE(std::get<PlaybackClock::Waiting>(harness.context.clock.state).resume);
    harness.context.clock.state = PlaybackClock::Paused{};
    EXPECT_THAT(harness.seek(4.0), ElementsAre("TimeUpdate 4"));
    EXPECT_FALSE(std::get<PlaybackClock::Waiting>(harness.context.clock.state).resume);
    // The count goes up by one with each seek, and the source gets the new value along with the
    // time.
    EXPECT_EQ(harness.context.seek_id, 2u);
    EXPECT_THAT(source->calls, ElementsAre("seek Video 3 1", "seek Video 4 2"));
}

// A paused seek shows a picture as soon as one frame is there, so the user need not wait for the
// full lane. That early frame comes without a TimeUpdate, since the session is still waiting.
TEST(SessionRequests, ASeekWhilePausedShowsTheFirstFrameBeforeTheLanesAreFull) {
    Harness harness;
    auto source = harness.add_video("v");
    // Left from before the seek: dropped by it.
    ASSERT_TRUE(source->video->try_send(video_frame(0, 0.0)));
    EXPECT_THAT(harness.seek(2.0), ElementsAre("TimeUpdate 2"));
    // The seek itself empties the lane; no tick has run yet.
    EXPECT_EQ(harness.context.video_sources[0].receiver.len(), 0u);

    // Items now carry seek id 1, the session's count after its first seek.
    ASSERT_TRUE(source->video->try_send(video_frame(1, 2.0)));
    EXPECT_THAT(harness.tick(), ElementsAre("VideoFrame v 2"));
    // The early frame is shown once, not again on each tick of the wait.
    EXPECT_THAT(harness.tick(), IsEmpty());
    ASSERT_TRUE(source->video->try_send(video_frame(1, 2.04)));
    ASSERT_TRUE(source->video->try_send(video_frame(1, 2.08)));
    // Ready: the clock stays paused and the frame is presented once more.
    EXPECT_THAT(harness.tick(), ElementsAre("VideoFrame v 2", "TimeUpdate 2"));
    EXPECT_TRUE(std::holds_alternative<PlaybackClock::Paused>(harness.context.clock.state));
}

// After "End" the session is silent until a seek wakes it. The seek then says which state the
// clock is in, before the new position, because a listener that saw the end cannot know it. A
// waiting clock is announced by its resume flag: true gives "Playing", false gives "Paused".
TEST(SessionRequests, ASeekAfterTheEndAnnouncesTheClockAgain) {
    struct Case {
        PlaybackClock clock;
        const char* announced;
    };
    const std::vector<Case> cases = {
        {{PlaybackClock::Paused{}}, "Paused"},
        {{PlaybackClock::Waiting{.resume = false}}, "Paused"},
        {{PlaybackClock::Waiting{.resume = true}}, "Playing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        Harness harness;
        auto source = harness.add_video("v");
        // Id 0 is the one in use before any seek. This is the only lane, so its end is the end of
        // the session.
        ASSERT_TRUE(source->video->try_send(channel::VideoSourceItem::end(0)));
        EXPECT_THAT(harness.tick(), ElementsAre("TimeUpdate 0", "End"));
        EXPECT_THAT(harness.tick(), IsEmpty());
        // Set by hand after the end, so that each state is tried from the same ended session.
        harness.context.clock = c.clock;
        EXPECT_THAT(harness.seek(0.5), ElementsAre(c.announced, "TimeUpdate 0.5"));
    }
}

// While paused, an HD source is asked once per position, not on each tick. Around 0.4 the frames
// at 0.43 and 0.37, both 0.03 away, are sent, while 0.46, 0.06 away, is not.
TEST(SessionTick, AsksHdSourcesOnceForThePausedPosition) {
    struct Case {
        double frame;
        bool sent;
    };
    for (const Case& c : {Case{0.43, true}, Case{0.37, true}, Case{0.46, false}}) {
        SCOPED_TRACE(c.frame);
        Harness harness;
        // Needed although its lane stays empty: with no video or audio source a tick does nothing,
        // and the HD source would not be asked.
        auto video = harness.add_video("v");
        auto hd = harness.add_hd("h");
        harness.context.position = quorel_time::ticks_from_seconds(0.4);
        EXPECT_THAT(harness.tick(), ElementsAre("TimeUpdate 0.4"));
        EXPECT_THAT(hd->calls, ElementsAre("request HdVideo 0.4"));
        ASSERT_TRUE(hd->hd->try_send(frame_at(c.frame)));
        auto expected = std::vector<std::string>{"TimeUpdate 0.4"};
        if (c.sent) {
            // The HD frame comes after the TimeUpdate, unlike a normal video frame, which comes
            // before it.
            expected.push_back(fmt::format("HdVideoFrame h {}", c.frame));
        }
        EXPECT_EQ(harness.tick(), expected);
        // The same position again brings neither a second HD frame nor a second request.
        EXPECT_THAT(harness.tick(), ElementsAre("TimeUpdate 0.4"));
        EXPECT_EQ(hd->calls.size(), 1u);

        // A new position drains what is left and asks again.
        ASSERT_TRUE(hd->hd->try_send(frame_at(0.4)));
        harness.context.position = quorel_time::ticks_from_seconds(0.42);
        // The frame at 0.4 is only 0.02 from the new position, yet it is not sent: the lane is
        // drained before its frames are looked at.
        EXPECT_THAT(harness.tick(), ElementsAre("TimeUpdate 0.42"));
        EXPECT_THAT(hd->calls, ElementsAre("request HdVideo 0.4", "request HdVideo 0.42"));
        EXPECT_EQ(harness.context.hd_video_sources[0].receiver.len(), 0u);
    }
}

// An HD source alone does not make a session run: it is never asked for frames. Play is still
// accepted and announced, but no tick reports a position.
TEST(SessionTick, DoesNothingWithoutVideoAndAudioSources) {
    Harness harness;
    auto hd = harness.add_hd("h");
    EXPECT_THAT(harness.tick(), IsEmpty());
    EXPECT_THAT(harness.request({PlaybackSessionRequest::Play{}}), ElementsAre("Playing"));
    EXPECT_THAT(harness.tick(), IsEmpty());
    EXPECT_THAT(hd->calls, IsEmpty());
}

// A lane whose sender is destroyed without an end item counts as ended, so the other lanes can
// still bring the session to its end. The error comes first and is sent only once, even across a
// seek.
TEST(SessionTick, ASourceGoneWithoutEndIsReportedOnceForGoodAndCountsAsEnded) {
    Harness harness;
    auto gone = harness.add_video("gone");
    auto audio = harness.add_audio("a");
    ASSERT_TRUE(audio->audio->try_send(channel::AudioSourceItem::end(0)));
    gone->video.reset();
    EXPECT_THAT(harness.tick(),
                ElementsAre("Error Source gone stopped without an end: channel disconnected", "TimeUpdate 0", "End"));
    EXPECT_THAT(harness.tick(), IsEmpty());
    // A gone source never comes back: a seek neither asks it (which would
    // fail the seek) nor reports it again, and the session still ends.
    EXPECT_THAT(harness.seek(0.0), ElementsAre("Paused", "TimeUpdate 0"));
    // The seek made the current id 1, so the audio lane needs a new end with that id before the
    // session can end again.
    ASSERT_TRUE(audio->audio->try_send(channel::AudioSourceItem::end(1)));
    EXPECT_THAT(harness.tick(), ElementsAre("TimeUpdate 0", "End"));
}

// The source goes between the session's look at its lane and its call, a
// request or a seek: the same going, reported once, not also as a failed call.
TEST(SessionTick, ASourceThatGoesWhileAskedIsReportedOnceAsGone) {
    for (const bool seek : {false, true}) {
        SCOPED_TRACE(seek ? "seek" : "request");
        Harness harness;
        auto gone = harness.add_video("gone");
        auto audio = harness.add_audio("a");
        gone->go_when_asked = true;
        const std::string reported = "Error Source gone stopped without an end: channel disconnected";
        if (seek) {
            // The seek reports the loss by itself. The end needs a later tick, once the audio lane
            // holds an end with the new id.
            EXPECT_THAT(harness.seek(0.0), ElementsAre(reported, "TimeUpdate 0"));
            ASSERT_TRUE(audio->audio->try_send(channel::AudioSourceItem::end(1)));
            EXPECT_THAT(harness.tick(), ElementsAre("TimeUpdate 0", "End"));
        } else {
            ASSERT_TRUE(audio->audio->try_send(channel::AudioSourceItem::end(0)));
            // Here one tick does it all: it asks the source, finds it gone, reports that, and
            // ends, since the audio lane already holds its end.
            EXPECT_THAT(harness.tick(), ElementsAre(reported, "TimeUpdate 0", "End"));
        }
        EXPECT_THAT(harness.tick(), IsEmpty());
    }
}

// An end item makes a lane ready however few samples stand before it. Otherwise a seek close to
// the end of the media would wait for samples that never come.
TEST(SessionTick, ALaneHoldingTheEndOfItsMediaIsFullEnoughToStart) {
    Harness harness;
    auto video = harness.add_video("v");
    auto audio = harness.add_audio("a");
    EXPECT_THAT(harness.request({PlaybackSessionRequest::Play{}}), ElementsAre("Playing"));
    // The seek keeps the pending play, so no second "Playing" is sent and the clock starts by
    // itself once both lanes are ready.
    EXPECT_THAT(harness.seek(0.99), ElementsAre("TimeUpdate 0.99"));
    // A seek into the last frame: fewer items than the start bounds, ever.
    ASSERT_TRUE(video->video->try_send(video_frame(1, 0.99)));
    ASSERT_TRUE(video->video->try_send(channel::VideoSourceItem::end(1)));
    ASSERT_TRUE(audio->audio->try_send(audio_sample(1, 0.99)));
    // The video lane is ready with one frame and its end, but the audio lane holds one sample and
    // no end. The session waits on and shows only the early frame.
    EXPECT_THAT(harness.tick(), ElementsAre("VideoFrame v 0.99"));
    ASSERT_TRUE(audio->audio->try_send(channel::AudioSourceItem::end(1)));
    // Now both lanes are ready: the frame is sent once more, audio begins, and the position counts
    // from 0.99.
    EXPECT_THAT(harness.tick(), ElementsAre("VideoFrame v 0.99", "AudioSample a 0.99", "TimeUpdate 0.99"));
    harness.clock->advance(0.01);
    // After 0.01 s only the end items are left, so the position is reported a last time and the
    // session ends.
    EXPECT_THAT(harness.tick(), ElementsAre("TimeUpdate 1", "End"));
}

// A seek from one end of the time range to the other, then a play with
// samples in every lane: the bounds around the position stay at the ends
// instead of overflowing, and each step ends as a step, not as a failure.
TEST(SessionRequests, ASeekToEitherEndOfTheRangeKeepsEveryStepWorking) {
    using quorel_time::Ticks;
    // The two ends of the 64-bit tick count, where adding to or taking from a position would
    // overflow if it were not bounded.
    constexpr Ticks kLowest{std::numeric_limits<std::int64_t>::min()};
    constexpr Ticks kHighest{std::numeric_limits<std::int64_t>::max()};
    struct Case {
        Ticks from;
        Ticks to;
    };
    const Case cases[] = {
        {quorel_time::ticks_from_seconds(-1e300), quorel_time::ticks_from_seconds(1e300)},
        {kHighest, kLowest},
        {quorel_time::ticks_from_seconds(-9.3e14), quorel_time::ticks_from_seconds(9.3e14)},
        {kLowest, Ticks{0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} to {}", c.from.value, c.to.value));
        Harness harness;
        auto video = harness.add_video("v");
        auto audio = harness.add_audio("a");
        auto hd = harness.add_hd("h");
        std::vector<std::string> sent;
        // Gathers the events of all steps, so that one loop at the end can look for failures among
        // them.
        const auto keep = [&sent](std::vector<std::string> events) { sent.insert(sent.end(), events.begin(), events.end()); };
        // Paused: the HD source is asked at one end, then the position is at
        // the other.
        harness.context.position = c.from;
        keep(harness.tick());
        harness.context.position = c.to;
        keep(harness.tick());
        // Both positions must be asked for, which shows that the comparison with the last position
        // asked for works across the whole range.
        EXPECT_THAT(hd->calls, ElementsAre(fmt::format("request HdVideo {}", quorel_time::seconds(c.from)),
                                           fmt::format("request HdVideo {}", quorel_time::seconds(c.to))));
        keep(harness.request({PlaybackSessionRequest::Seek{c.from}}));
        keep(harness.request({PlaybackSessionRequest::Seek{c.to}}));
        keep(harness.request({PlaybackSessionRequest::Play{}}));
        // Read from the context instead of written as a number, so the samples below carry the id
        // of the latest seek.
        const std::uint32_t seek_id = harness.context.seek_id;
        // Times near 0 lie far behind a position at the top of the range, far ahead of one at the
        // bottom, and right at it in the last case.
        for (double time : {0.0, 0.02, 0.04}) {
            ASSERT_TRUE(video->video->try_send(video_frame(seek_id, time)));
        }
        for (double time : {0.0, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06}) {
            ASSERT_TRUE(audio->audio->try_send(audio_sample(seek_id, time)));
        }
        keep(harness.tick());
        harness.clock->advance(1.0);
        keep(harness.tick());
        for (const std::string& event : sent) {
            // The harness turns a step's error into a "failed ..." line, so this covers each
            // request and tick above.
            EXPECT_FALSE(event.starts_with("failed")) << event;
        }
        // A sum past the highest tick would wrap to a negative value and fail here. It is not an
        // equality, because the clock may have moved on from the target.
        EXPECT_GE(harness.context.now(), c.to);
    }
}

// The lane is still open here, so the failed request is a real failure and not a source that has
// gone. The tick stops with it: no TimeUpdate is sent, and the error names the source before
// giving the source's own message.
TEST(SessionTick, AFailingSourceFailsTheTick) {
    Harness harness;
    auto source = harness.add_video("v");
    source->fail_requests = true;
    EXPECT_THAT(harness.tick(), ElementsAre("failed Failed to request samples from source v: renderer stopped"));
}

}  // namespace
