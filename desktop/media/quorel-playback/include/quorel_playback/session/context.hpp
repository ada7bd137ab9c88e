#pragma once

// The session task's own state and steps: the context that
// `PlaybackSession::start` builds, the handlers of a request and of a tick,
// and the loop that runs them. Services use the handle (session.hpp); tests
// drive the steps one by one on a clock of their own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_playback/channel.hpp"
#include "quorel_playback/clock.hpp"
#include "quorel_playback/error.hpp"
#include "quorel_playback/session.hpp"
#include "quorel_playback/source.hpp"

namespace quorel_playback::session {

// A presented frame or taken sample: its own time, and its seek.
struct SamplePosition {
    quorel_time::Time time;
    std::uint32_t seek_id = 0;
};

struct VideoSourceEntry {
    // The frame last presented.
    std::optional<SamplePosition> current;
    channel::Receiver<channel::VideoSourceItem> receiver;
    std::shared_ptr<VideoPlaybackSource> source;
    // Set by a seek until the first frame after it is sent.
    bool first_frame_pending = false;
    // The source sent `End` for the current seek.
    bool ended = false;
    // The source dropped its lane: reported once, never asked again.
    bool gone = false;
};

struct AudioSourceEntry {
    // The sample last taken.
    std::optional<SamplePosition> current;
    channel::Receiver<channel::AudioSourceItem> receiver;
    std::shared_ptr<AudioPlaybackSource> source;
    bool ended = false;
    // The source dropped its lane: reported once, never asked again.
    bool gone = false;
};

struct HdVideoSourceEntry {
    // The position of the last HD request.
    std::optional<quorel_time::Ticks> requested_at;
    std::shared_ptr<HdVideoPlaybackSource> source;
    channel::Receiver<channel::VideoSamplePtr> receiver;
};

struct PlaybackClock {
    // Stands at the context's `position`.
    struct Paused {};
    // Stands at `position` until every source has enough samples queued,
    // then starts (`resume`) or stays stopped.
    struct Waiting {
        bool resume = false;
    };
    // Runs: the current time is `position` plus the time since `since`.
    struct Playing {
        Instant since;
    };
    std::variant<Paused, Waiting, Playing> state;
};

struct PlaybackSessionContext {
    std::vector<VideoSourceEntry> video_sources;
    std::vector<AudioSourceEntry> audio_sources;
    std::vector<HdVideoSourceEntry> hd_video_sources;
    PlaybackClock clock;
    quorel_async::CancellationToken cancel;
    quorel_async::mpsc::Sender<PlaybackSessionEvent> event_tx;
    // Present until the loop takes it.
    std::optional<quorel_async::mpsc::Receiver<PlaybackSessionRequest>> request_rx;
    quorel_time::Ticks position;
    std::uint32_t fps = 30;
    // Raised (wrapping) by every seek.
    std::uint32_t seek_id = 0;
    // `End` was sent and no seek came since.
    bool ended = false;
    std::shared_ptr<const MonotonicClock> instant_clock = MonotonicClock::steady();
    // Shared with the handle; lowered as requests are taken.
    std::shared_ptr<RequestCount> queued_requests = std::make_shared<RequestCount>(0);

    // Every video and audio entry has ended (true without any).
    bool all_sources_ended() const;
    // The clock's time: the position, and while playing the time since it
    // started (rounded down to the tick).
    quorel_time::Ticks now() const;
};

using StepResult = boost::asio::awaitable<std::expected<void, Error>>;

StepResult handle_request(PlaybackSessionContext& context, PlaybackSessionRequest request);
StepResult handle_tick(PlaybackSessionContext& context);

// Requests and ticks, one at a time, until the token is cancelled or the
// request channel closes. Fails only when the context has no request receiver
// or an `Error` event cannot be sent.
StepResult run(PlaybackSessionContext& context);

// The spawned task: `run` over the context it owns.
boost::asio::awaitable<void> session_task(PlaybackSessionContext context);

}  // namespace quorel_playback::session
