/*
 * Runs the session task: one loop takes cancellation, requests and ticks in turn, so the steps
 * change the shared context without locks. Requests change the clock state and, for a seek, raise
 * the seek id that tells current lane items from old ones. A tick first tops up the lanes, then
 * lets a waiting clock settle, and after that presents video, audio, the time and HD video in that
 * order. A step that fails becomes an `Error` event and the loop goes on; it stops when even that
 * event cannot be sent.
 */
#include <chrono>
#include <compare>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_playback/session/context.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_playback::session {
namespace {

constexpr std::string_view kLoopTarget = "quorel_playback::session";

// A source is asked for more while its lane is at most half full.
constexpr std::size_t kVideoRequestBound = 15;
// The bounds are half the lane capacities, rounded down: an audio lane of 15 is asked for more at
// 7 queued items, but not at 8.
constexpr std::size_t kAudioRequestBound = 7;
// A waiting clock starts once every lane that has not ended holds more.
constexpr std::size_t kVideoStartBound = 2;
// Keep the start bounds below the request bounds. With a start bound of 8, an audio lane holding 8
// items would no longer be asked for more, yet would still be too short to start the clock.
constexpr std::size_t kAudioStartBound = 6;
using quorel_time::Ticks;
// Spans in ticks: 2,000 are 0.2 s, so the audio spans are 0.1 s, the HD position tolerance 10 ms
// and the HD frame tolerance 50 ms.
constexpr Ticks kVideoLookAhead{2'000};
constexpr Ticks kAudioLookAhead{1'000};
constexpr Ticks kAudioLateness{1'000};
constexpr Ticks kHdPositionTolerance{100};
constexpr Ticks kHdFrameTolerance{500};

// The ticks of a span of the monotonic clock, rounded down.
Ticks ticks_of(std::chrono::steady_clock::duration duration) {
    // The cast truncates towards zero, which is rounding down as long as the span is not negative.
    // A span of 16.67 ms gives 166 ticks.
    return {std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, quorel_time::kTicksPerSecond>>>(
                duration)
                .count()};
}

Ticks distance(Ticks a, Ticks b) { return a < b ? b - a : a - b; }

// A sample's own time against a time on the grid, exactly: the thresholds
// hold to the sample's own precision.
std::strong_ordering compare(const quorel_time::Time& time, Ticks t) {
    // Cross-multiplying avoids a division and its rounding. For 1001/30000 s against tick 333, it
    // compares 10,010,000 with 9,990,000 and finds the sample later, though rounded down to ticks
    // both would be 333. The 128-bit products cannot overflow from 64-bit factors, and the order
    // holds only for a positive timescale.
    const __int128 left = static_cast<__int128>(time.value) * quorel_time::kTicksPerSecond;
    const __int128 right = static_cast<__int128>(t.value) * time.timescale;
    return left <=> right;
}

bool is_playing(const PlaybackClock& clock) { return std::holds_alternative<PlaybackClock::Playing>(clock.state); }

// Fails once the receiving side is gone. The calling step passes that on to `run`, whose own
// attempt to send an `Error` event then fails too and ends the loop.
StepResult send_event(PlaybackSessionContext& context, PlaybackSessionEvent event) {
    auto sent = co_await context.event_tx.send(std::move(event));
    if (!sent) {
        co_return std::unexpected(Error{"Failed to send event: channel closed"});
    }
    co_return std::expected<void, Error>();
}

// Not a coroutine itself: it moves the wrapped event into the by-value parameter of send_event, so
// the returned awaitable owns the event and refers to nothing local here. The context must outlive
// the await.
template <class Event>
StepResult send(PlaybackSessionContext& context, Event event) {
    PlaybackSessionEvent wrapped{std::move(event)};
    return send_event(context, std::move(wrapped));
}

Error source_failed(std::string_view what, const PlaybackSource& source, const Error& error) {
    return Error::with_context(fmt::format("Failed to {} source {}", what, source.id()), error.message);
}

// A source that lags stops the clock where it stands; it starts again once
// every lane holds enough.
void wait_for_lagging_source(PlaybackSessionContext& context, Ticks now) {
    // The elapsed time has to be folded into the position, because a clock that is not playing
    // reports the position alone. Started at 10,000 and stopped half a second later, it stands at
    // 15,000; without this line it would jump back to 10,000.
    context.position = now;
    context.clock.state = PlaybackClock::Waiting{.resume = true};
}

// The source dropped its lane without `End`: nothing more will ever come.
// Reported once; the entry then counts as ended for every later seek too, so
// the session still reaches `End` instead of failing every tick, or every
// seek, from here on.
template <class Entry>
StepResult report_disconnected(PlaybackSessionContext& context, Entry& entry) {
    // Both flags are needed: a seek clears `ended` on entries that are not gone, while `gone`
    // makes it pass over this one. They are set before the send, so they hold even if the event
    // cannot be delivered.
    entry.ended = true;
    entry.gone = true;
    PlaybackSessionEvent::Error event{Error{fmt::format("Source {} stopped without an end: {}", entry.source->id(),
                                                        channel::DisconnectedError{}.message())}};
    CO_TRY(co_await send(context, std::move(event)));
    co_return std::expected<void, Error>();
}

// A call to a source failed. A source that went while it was asked dropped
// its lane too: that is the one going to report, not a failure as well.
template <class Entry>
StepResult source_call_failed(PlaybackSessionContext& context, Entry& entry, std::string_view what,
                              const Error& error) {
    // The lane decides which failure this is. After reporting a dropped lane the result is a
    // success, so the caller's loop carries on with the next source; any other failure ends that
    // loop.
    if (!entry.receiver.discard_until(context.seek_id)) {
        co_return co_await report_disconnected(context, entry);
    }
    co_return std::unexpected(source_failed(what, *entry.source, error));
}

// Expects the context to carry the new seek id already, as it both clears the lanes and is handed
// to the sources. Sources are sought one after another, video before audio, and the first failure
// that is not a dropped lane leaves the later ones unsought.
StepResult seek_sources(PlaybackSessionContext& context, Ticks time) {
    for (VideoSourceEntry& entry : context.video_sources) {
        // Forgotten even for a source that is gone, since the position belongs to the old seek.
        entry.current.reset();
        if (entry.gone) {
            continue;
        }
        entry.first_frame_pending = true;
        entry.ended = false;
        // A lane whose source is gone has nothing to drop.
        static_cast<void>(entry.receiver.discard_until(context.seek_id));
        auto sought = co_await entry.source->seek(PlaybackLane::Video, time, context.seek_id);
        if (!sought) {
            CO_TRY(co_await source_call_failed(context, entry, "seek", sought.error()));
        }
    }
    for (AudioSourceEntry& entry : context.audio_sources) {
        entry.current.reset();
        if (entry.gone) {
            continue;
        }
        entry.ended = false;
        static_cast<void>(entry.receiver.discard_until(context.seek_id));
        auto sought = co_await entry.source->seek(PlaybackLane::Audio, time, context.seek_id);
        if (!sought) {
            CO_TRY(co_await source_call_failed(context, entry, "seek", sought.error()));
        }
    }
    co_return std::expected<void, Error>();
}

// Moves the position and leaves the clock waiting; ticks then collect samples for the new place
// and decide when it starts or stays stopped.
StepResult handle_seek(PlaybackSessionContext& context, Ticks time) {
    // The service was last told that the media ended, so it first learns which state the session
    // returns to. A play request may have come after the end, hence the look at the clock.
    if (context.ended) {
        const auto* waiting = std::get_if<PlaybackClock::Waiting>(&context.clock.state);
        if (is_playing(context.clock) || (waiting != nullptr && waiting->resume)) {
            CO_TRY(co_await send(context, PlaybackSessionEvent::Playing{}));
        } else {
            CO_TRY(co_await send(context, PlaybackSessionEvent::Paused{}));
        }
    }
    context.position = time;
    // Whether to run again survives the seek: true from a playing clock, false from a paused one,
    // and unchanged from a waiting one. Several seeks in a row during playback therefore still end
    // in playback.
    bool resume = false;
    if (is_playing(context.clock)) {
        resume = true;
    } else if (const auto* waiting = std::get_if<PlaybackClock::Waiting>(&context.clock.state)) {
        resume = waiting->resume;
    }
    context.clock.state = PlaybackClock::Waiting{.resume = resume};
    context.ended = false;
    // Must come before the sources are sought, or their new items would carry the old id. The
    // unsigned id wraps from its largest value to 0, which the equality tests on it in this loop
    // tolerate.
    ++context.seek_id;
    CO_TRY(co_await seek_sources(context, time));
    // A tick that leaves the clock waiting sends no time, so the service would otherwise not see
    // the new position until the lanes fill.
    CO_TRY(co_await send(context, PlaybackSessionEvent::TimeUpdate{time}));
    co_return std::expected<void, Error>();
}

// Drops what earlier seeks left on each lane and asks half-empty lanes for more.
template <class Entry>
StepResult request_samples(PlaybackSessionContext& context, std::vector<Entry>& entries, PlaybackLane lane,
                           std::size_t bound, Ticks now) {
    for (Entry& entry : entries) {
        if (entry.ended) {
            continue;
        }
        // Old items have to go before the length is read; otherwise a lane full of leftovers would
        // look well stocked and its source would not be asked.
        if (!entry.receiver.discard_until(context.seek_id)) {
            CO_TRY(co_await report_disconnected(context, entry));
            continue;
        }
        if (entry.receiver.len() <= bound) {
            auto requested = co_await entry.source->request(lane, now);
            if (!requested) {
                CO_TRY(co_await source_call_failed(context, entry, "request samples from", requested.error()));
            }
        }
    }
    co_return std::expected<void, Error>();
}

// A lane holds enough to start the clock when it holds more than the bound,
// or when its source has queued the end of this seek: a seek into the last
// frames of a media can never fill it further, and the clock would wait for
// ever.
template <class Entry>
bool lane_ready(const Entry& entry, std::size_t bound, std::uint32_t seek_id) {
    // Example: one last frame and the end marker make two items, not more than the video bound of
    // 2, yet the newest item is the end, so the lane is ready. The seek id check keeps an earlier
    // seek's end from counting.
    return entry.ended || entry.receiver.len() > bound || entry.receiver.newest_matches([seek_id](const auto& item) {
        return item.seek_id() == seek_id &&
               std::holds_alternative<typename std::decay_t<decltype(item)>::End>(item.value);
    });
}

// While the clock waits: shows the first frame after a seek at
// once, and starts the clock when every lane holds enough. False when the
// tick ends here.
boost::asio::awaitable<std::expected<bool, Error>> settle_waiting_clock(PlaybackSessionContext& context, bool resume) {
    for (VideoSourceEntry& entry : context.video_sources) {
        if (!entry.first_frame_pending || entry.ended) {
            continue;
        }
        auto head = entry.receiver.peek();
        if (!head) {
            co_return std::unexpected(Error{std::string(head.error().message())});
        }
        if (!*head) {
            continue;
        }
        if (auto* frame = std::get_if<channel::VideoSourceItem::Frame>(&(*head)->value)) {
            PlaybackSessionEvent::VideoFrame event{entry.source->id(), std::move(frame->sample),
                                                   std::move(frame->metadata)};
            CO_TRY(co_await send(context, std::move(event)));
            entry.first_frame_pending = false;
        }
    }
    // HD lanes take no part: they are asked only while the clock is paused, so waiting for them
    // could hold up the start.
    bool ready = true;
    for (const VideoSourceEntry& entry : context.video_sources) {
        ready = ready && lane_ready(entry, kVideoStartBound, context.seek_id);
    }
    for (const AudioSourceEntry& entry : context.audio_sources) {
        ready = ready && lane_ready(entry, kAudioStartBound, context.seek_id);
    }
    if (!ready) {
        quorel_log::debug(kLoopTarget, "Waiting for samples...");
        co_return false;
    }
    if (resume) {
        // The start instant is read here, not carried over from an earlier moment, so time spent
        // waiting never counts as played time.
        context.clock.state = PlaybackClock::Playing{.since = context.instant_clock->now()};
    } else {
        context.clock.state = PlaybackClock::Paused{};
    }
    co_return true;
}

// At most one frame per source, the first due in [now, now + 0.2].
StepResult present_video(PlaybackSessionContext& context, Ticks now) {
    for (VideoSourceEntry& entry : context.video_sources) {
        // The frame last sent serves until the clock passes it. With a frame at 400, a tick at 330
        // sends nothing and a tick at 660 looks for the next one.
        const bool needs_frame =
            !entry.current || compare(entry.current->time, now) < 0 || entry.current->seek_id != context.seek_id;
        if (!needs_frame) {
            continue;
        }
        for (;;) {
            // The head is examined in place and taken off only once its fate is known, so a frame
            // too far ahead can stay queued for a later tick.
            auto head = entry.receiver.peek();
            // A lane whose source is gone has nothing queued, like an empty one.
            if (!head || !*head) {
                // An empty lane is a lag only while the clock runs and the source still owes
                // frames. Otherwise there is simply nothing to show in this tick.
                if (is_playing(context.clock) && !entry.ended) {
                    quorel_log::debug(kLoopTarget, "Video source is lagging, waiting for samples... {}", entry.ended);
                    wait_for_lagging_source(context, now);
                }
                break;
            }
            channel::VideoSourceItem& item = **head;
            if (item.seek_id() != context.seek_id) {
                static_cast<void>(entry.receiver.try_recv());
                continue;
            }
            auto* frame = std::get_if<channel::VideoSourceItem::Frame>(&item.value);
            if (frame == nullptr) {
                static_cast<void>(entry.receiver.try_recv());
                // The next pass finds the lane empty, and this flag then keeps it from being
                // treated as lagging.
                entry.ended = true;
                continue;
            }
            // Copied out, because the sample itself is moved into the event below while its time
            // is still to be remembered.
            const quorel_time::Time time = frame->sample->time();
            // Frames the clock has already passed are dropped until one is due, which lets the
            // picture catch up after a slow tick.
            if (compare(time, now) < 0) {
                static_cast<void>(entry.receiver.try_recv());
                continue;
            }
            // At 660 a head at 800 is sent straight away, since anything up to 2,660 is due, while
            // one at 3,000 stays in the lane.
            if (compare(time, now + kVideoLookAhead) > 0) {
                break;
            }
            entry.current = SamplePosition{time, context.seek_id};
            PlaybackSessionEvent::VideoFrame event{entry.source->id(), std::move(frame->sample),
                                                   std::move(frame->metadata)};
            CO_TRY(co_await send(context, std::move(event)));
            static_cast<void>(entry.receiver.try_recv());
            break;
        }
    }
    co_return std::expected<void, Error>();
}

// The samples up to the first one more than 0.1 s ahead; sent
// only while the clock runs.
StepResult present_audio(PlaybackSessionContext& context, Ticks now) {
    for (AudioSourceEntry& entry : context.audio_sources) {
        // Audio is kept ahead of the clock rather than level with it: the lane is read again as
        // soon as the last sample taken lies less than 0.1 s ahead.
        const bool needs_samples =
            !entry.current || compare(entry.current->time, now + kAudioLookAhead) < 0 ||
            entry.current->seek_id != context.seek_id;
        if (!needs_samples) {
            continue;
        }
        for (;;) {
            auto next = entry.receiver.try_recv();
            if (!next || !*next) {
                // Running dry before the look-ahead is reached counts as a lag, even if this tick
                // has already sent some samples.
                if (is_playing(context.clock) && !entry.ended) {
                    quorel_log::debug(kLoopTarget, "Audio source is lagging, waiting for samples...");
                    wait_for_lagging_source(context, now);
                }
                break;
            }
            channel::AudioSourceItem item = std::move(**next);
            if (item.seek_id() != context.seek_id) {
                continue;
            }
            auto* sample = std::get_if<channel::AudioSourceItem::Sample>(&item.value);
            if (sample == nullptr) {
                // As with video, the flag is set before the next pass meets the empty lane, so the
                // end of the media does not stop the clock as a lag.
                entry.ended = true;
                continue;
            }
            const quorel_time::Time time = sample->sample->time();
            // Audio gets a margin that video does not: at 5,000 a sample at 4,000 is still used
            // and one at 3,999 is dropped.
            if (compare(time, now - kAudioLateness) < 0) {
                quorel_log::debug(kLoopTarget, "Skipping old audio sample, delta = {}",
                                  quorel_time::seconds(now) - static_cast<double>(time.value) / time.timescale);
                continue;
            }
            entry.current = SamplePosition{time, context.seek_id};
            if (is_playing(context.clock)) {
                PlaybackSessionEvent::AudioSample event{entry.source->id(), std::move(sample->sample)};
                CO_TRY(co_await send(context, std::move(event)));
            }
            // Checked after the send, so the sample that crosses the limit goes out as well. At
            // 5,000, samples at 5,900, 6,000 and 6,100 are all sent, and the last one ends the
            // loop.
            if (compare(time, now + kAudioLookAhead) > 0) {
                break;
            }
        }
    }
    co_return std::expected<void, Error>();
}

// While paused: one request per HD source for the position,
// and its answer if it fits the position.
StepResult present_hd_video(PlaybackSessionContext& context, Ticks now) {
    // Forgetting the request while the clock is not paused makes the next pause ask again, even at
    // the same position.
    if (!std::holds_alternative<PlaybackClock::Paused>(context.clock.state)) {
        for (HdVideoSourceEntry& entry : context.hd_video_sources) {
            entry.requested_at.reset();
        }
        co_return std::expected<void, Error>();
    }
    for (HdVideoSourceEntry& entry : context.hd_video_sources) {
        // A request made at 5,000 still stands at 5,099; at 5,100 a new one is made.
        if (entry.requested_at && distance(*entry.requested_at, now) < kHdPositionTolerance) {
            auto next = entry.receiver.try_recv();
            if (!next) {
                co_return std::unexpected(Error{std::string(next.error().message())});
            }
            // HD samples carry no seek id, so their time alone tells whether they fit. At 5,000
            // the sample must lie strictly between 4,500 and 5,500; any other is taken off the
            // lane and dropped.
            if (*next && compare((**next)->time(), now - kHdFrameTolerance) > 0 &&
                compare((**next)->time(), now + kHdFrameTolerance) < 0) {
                PlaybackSessionEvent::HdVideoFrame event{entry.source->id(), std::move(**next)};
                CO_TRY(co_await send(context, std::move(event)));
            }
            continue;
        }
        // Answers to an earlier position are cleared first, so that they neither fill the lane of
        // two nor pass for the answer to the new request.
        auto drained = entry.receiver.drain();
        if (!drained) {
            co_return std::unexpected(Error{std::string(drained.error().message())});
        }
        auto requested = co_await entry.source->request(PlaybackLane::HdVideo, now);
        if (!requested) {
            co_return std::unexpected(source_failed("request samples from", *entry.source, requested.error()));
        }
        // Recorded only after the call succeeded, so a failed request is made again on the next
        // tick.
        entry.requested_at = now;
    }
    co_return std::expected<void, Error>();
}

// Ticks every period on the grid start + n * period. Ticks that fell due
// while the loop was busy come back to back, none is lost.
class Ticker {
public:
    // The first tick is due at once. Ticks follow the async runtime's clock, not the context's
    // `instant_clock`, which measures only media time.
    explicit Ticker(std::chrono::milliseconds period) : period_(period), next_(quorel_async::Clock::now()) {}
    quorel_async::SleepOp tick_op() const { return quorel_async::sleep_until_op(next_); }
    // Adding to the due time instead of the present keeps the grid. With a 33 ms period and a
    // first tick that takes 80 ms, those due at 33 and 66 run straight after it and the next waits
    // for 99.
    void ticked() { next_ += period_; }

private:
    std::chrono::milliseconds period_;
    quorel_async::Clock::time_point next_;
};

}  // namespace

bool PlaybackSessionContext::all_sources_ended() const {
    for (const VideoSourceEntry& entry : video_sources) {
        if (!entry.ended) {
            return false;
        }
    }
    for (const AudioSourceEntry& entry : audio_sources) {
        if (!entry.ended) {
            return false;
        }
    }
    return true;
}

// Worked out afresh from `since` on each call, so rounding does not build up from tick to tick.
// Less than one tick is lost each time the elapsed time is folded into the position.
Ticks PlaybackSessionContext::now() const {
    if (const auto* playing = std::get_if<PlaybackClock::Playing>(&clock.state)) {
        return position + ticks_of(instant_clock->now() - playing->since);
    }
    return position;
}

StepResult handle_request(PlaybackSessionContext& context, PlaybackSessionRequest request) {
    if (std::holds_alternative<PlaybackSessionRequest::Play>(request.value)) {
        if (!is_playing(context.clock)) {
            // Play does not start the clock itself: the next tick does, once the lanes hold
            // enough. The service hears `Playing` right away, possibly before time moves. On a
            // running clock the request changes nothing, so `since` stays intact.
            context.clock.state = PlaybackClock::Waiting{.resume = true};
            CO_TRY(co_await send(context, PlaybackSessionEvent::Playing{}));
        }
    } else if (std::holds_alternative<PlaybackSessionRequest::Pause>(request.value)) {
        if (const auto* playing = std::get_if<PlaybackClock::Playing>(&context.clock.state)) {
            // Must precede the assignment below, which destroys the alternative that `playing`
            // points into.
            context.position += ticks_of(context.instant_clock->now() - playing->since);
            context.clock.state = PlaybackClock::Paused{};
            CO_TRY(co_await send(context, PlaybackSessionEvent::Paused{}));
        }
    } else {
        CO_TRY(co_await handle_seek(context, std::get<PlaybackSessionRequest::Seek>(request.value).time));
    }
    co_return std::expected<void, Error>();
}

StepResult handle_tick(PlaybackSessionContext& context) {
    // Once everything has ended, ticks do no work and send no time updates until a seek revives a
    // source.
    if (context.all_sources_ended()) {
        co_return std::expected<void, Error>();
    }
    // Read once, so that requests, frames, audio and the reported time all refer to the same
    // instant, however long the sources take to answer.
    const Ticks now = context.now();
    CO_TRY(
        co_await request_samples(context, context.video_sources, PlaybackLane::Video, kVideoRequestBound, now));
    CO_TRY(
        co_await request_samples(context, context.audio_sources, PlaybackLane::Audio, kAudioRequestBound, now));
    if (const auto* waiting = std::get_if<PlaybackClock::Waiting>(&context.clock.state)) {
        // The flag is passed by value because settling replaces the clock state, after which
        // `waiting` would point to a destroyed alternative.
        auto settled = co_await settle_waiting_clock(context, waiting->resume);
        if (!settled) {
            co_return std::unexpected(std::move(settled.error()));
        }
        if (!*settled) {
            co_return std::expected<void, Error>();
        }
    }
    CO_TRY(co_await present_video(context, now));
    CO_TRY(co_await present_audio(context, now));
    CO_TRY(co_await send(context, PlaybackSessionEvent::TimeUpdate{now}));
    // Presenting is what marks sources as ended, so this is checked after it; the service gets the
    // last frames and the time before `End`.
    if (!context.ended && context.all_sources_ended()) {
        CO_TRY(co_await send(context, PlaybackSessionEvent::End{}));
        context.clock.state = PlaybackClock::Paused{};
        context.ended = true;
    }
    // Comes after the steps that may stop the clock, so it acts on the state they leave behind.
    CO_TRY(co_await present_hd_video(context, now));
    co_return std::expected<void, Error>();
}

StepResult run(PlaybackSessionContext& context) {
    if (!context.request_rx) {
        co_return std::unexpected(Error{"request_rx not found in context"});
    }
    // Taking the receiver out means a context can be run only once; a second run fails the check
    // above.
    quorel_async::mpsc::Receiver<PlaybackSessionRequest> requests = std::move(*context.request_rx);
    context.request_rx.reset();
    // Whole milliseconds: 30 fps gives 33 ms and 60 gives 16, so ticks come slightly faster than
    // the nominal rate. Media time is measured separately and does not drift with this. An fps of
    // 0 would divide by zero, and one above 1000 would give a period of zero.
    Ticker ticker(std::chrono::milliseconds(1000 / context.fps));
    for (;;) {
        // The index of the result follows the order of the operations: cancellation, request,
        // tick.
        auto next = co_await quorel_async::select(context.cancel.cancelled_op(), requests.recv_op(), ticker.tick_op());
        std::expected<void, Error> handled;
        if (next.index() == 0) {
            quorel_log::debug(kLoopTarget, "Playback session terminated");
            co_return std::expected<void, Error>();
        }
        if (next.index() == 1) {
            auto request = std::get<1>(std::move(next));
            if (!request) {
                quorel_log::debug(kLoopTarget, "Playback request channel closed");
                co_return std::expected<void, Error>();
            }
            // Frees the slot when the request is taken, not when it has been handled, so the
            // handle can queue another during a slow seek.
            context.queued_requests->fetch_sub(1);
            handled = co_await handle_request(context, std::move(*request));
        } else {
            ticker.ticked();
            handled = co_await handle_tick(context);
        }
        // A failed step does not end the session: the failure goes to the service as an event and
        // the loop continues with the next request or tick.
        if (!handled) {
            PlaybackSessionEvent::Error event{std::move(handled.error())};
            auto sent = co_await send(context, std::move(event));
            if (!sent) {
                co_return std::unexpected(Error{"Failed to send error event to event channel"});
            }
        }
    }
}

boost::asio::awaitable<void> session_task(PlaybackSessionContext context) {
    auto outcome = co_await run(context);
    if (outcome) {
        co_return;
    }
    // The error is copied, not moved, because its message is still needed for the log if the event
    // cannot be sent.
    PlaybackSessionEvent::Error event{outcome.error()};
    auto sent = co_await send(context, std::move(event));
    if (!sent) {
        quorel_log::error(kLoopTarget, "Failed to send error event to event channel: {}", outcome.error().message);
    }
}

}  // namespace quorel_playback::session
