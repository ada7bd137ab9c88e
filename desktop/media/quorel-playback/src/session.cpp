/*
 * Builds a session and gives the service its handle. Starting creates the event and request
 * channels, registers one lane per source and spawns the task that owns all the receiving ends of
 * those lanes. The handle and the task then share the cancellation token, the request channel and
 * the count of queued requests. Requests flow from the handle to the task, events flow back, and
 * destroying the handle cancels the token.
 */
#include "quorel_playback/session.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "quorel_async/runtime.hpp"
#include "quorel_log/log.hpp"
#include "quorel_playback/session/context.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_playback::session {
namespace {

constexpr std::string_view kTarget = "quorel_playback::session";

}  // namespace

boost::asio::awaitable<std::expected<PlaybackSession, Error>> PlaybackSession::start(
    std::vector<std::shared_ptr<VideoPlaybackSource>> video_sources,
    std::vector<std::shared_ptr<AudioPlaybackSource>> audio_sources,
    std::vector<std::shared_ptr<HdVideoPlaybackSource>> hd_video_sources, std::uint32_t fps,
    std::shared_ptr<const MonotonicClock> clock) {
    // The tick period is 1000 / fps whole milliseconds and must not be zero.
    if (fps < 1 || fps > 1000) {
        co_return std::unexpected(Error{fmt::format("fps must lie between 1 and 1000, got {}", fps)});
    }
    quorel_async::CancellationToken cancel;
    auto [event_tx, event_rx] = quorel_async::mpsc::channel<PlaybackSessionEvent>(kEventCapacity);
    auto [request_tx, request_rx] = quorel_async::mpsc::channel<PlaybackSessionRequest>(kRequestCapacity);
    // Fields not named here keep their defaults: the clock starts as Paused, the variant's first
    // alternative, and the seek id is 0, so items stamped 0 count as current before any seek.
    PlaybackSessionContext context{.cancel = cancel,
                                   .event_tx = std::move(event_tx),
                                   .request_rx = std::move(request_rx),
                                   .fps = fps,
                                   .instant_clock = std::move(clock)};
    // Copied before the context is moved into the task below, since the handle and the task must
    // work on the same counter.
    auto queued_requests = context.queued_requests;

    // A failed registration returns here: the lanes made so far go with the
    // context, so sources registered earlier find their sends failing.
    for (auto& source : video_sources) {
        auto [tx, rx] = channel::channel<channel::VideoSourceItem>(kVideoLaneCapacity);
        // The source gets the sender and the session keeps just the receiver, so a source that
        // lets go of its sender shows up as a disconnected lane.
        CO_TRY(co_await source->register_sender(std::move(tx)));
        VideoSourceEntry entry{.current = std::nullopt, .receiver = std::move(rx), .source = source};
        context.video_sources.push_back(std::move(entry));
    }
    for (auto& source : hd_video_sources) {
        auto [tx, rx] = channel::channel<channel::VideoSamplePtr>(kHdVideoLaneCapacity);
        CO_TRY(co_await source->register_sender(std::move(tx)));
        HdVideoSourceEntry entry{.requested_at = std::nullopt, .source = source, .receiver = std::move(rx)};
        context.hd_video_sources.push_back(std::move(entry));
    }
    for (auto& source : audio_sources) {
        auto [tx, rx] = channel::channel<channel::AudioSourceItem>(kAudioLaneCapacity);
        CO_TRY(co_await source->register_sender(std::move(tx)));
        AudioSourceEntry entry{.current = std::nullopt, .receiver = std::move(rx), .source = source};
        context.audio_sources.push_back(std::move(entry));
    }

    // Nobody waits for the task: it ends with the token or the request channel.
    quorel_async::spawn(co_await boost::asio::this_coro::executor, session_task(std::move(context)));
    co_return PlaybackSession(std::move(cancel), std::move(request_tx), std::move(event_rx),
                              std::move(queued_requests));
}

PlaybackSession::PlaybackSession(quorel_async::CancellationToken cancel,
                                 quorel_async::mpsc::Sender<PlaybackSessionRequest> request_tx,
                                 quorel_async::mpsc::Receiver<PlaybackSessionEvent> events,
                                 std::shared_ptr<RequestCount> queued_requests)
    : cancel_(std::move(cancel)),
      request_tx_(std::move(request_tx)),
      queued_requests_(std::move(queued_requests)),
      events_(std::move(events)) {}

// The token is copied, so both handles refer to the same cancellation until the source handle is
// marked as moved from.
PlaybackSession::PlaybackSession(PlaybackSession&& other) noexcept
    : cancel_(other.cancel_),
      request_tx_(std::move(other.request_tx_)),
      queued_requests_(std::move(other.queued_requests_)),
      events_(std::move(other.events_)) {
    // Moving out of an optional leaves it engaged. The reset makes take_events on the old handle
    // fail instead of returning an emptied receiver.
    other.events_.reset();
    other.moved_from_ = true;
}

PlaybackSession::~PlaybackSession() {
    // Without this check the destruction of a moved-from handle would end the session that its
    // successor still holds.
    if (!moved_from_) {
        cancel_.cancel();
    }
}

std::expected<quorel_async::mpsc::Receiver<PlaybackSessionEvent>, Error> PlaybackSession::take_events() {
    if (!events_) {
        return std::unexpected(Error{"events already taken"});
    }
    auto events = std::move(*events_);
    // The optional stays engaged after the move above, and its being empty is what marks the
    // events as taken.
    events_.reset();
    return events;
}

void PlaybackSession::play() {
    PlaybackSessionRequest request{PlaybackSessionRequest::Play{}};
    send_request(std::move(request), "play");
}

void PlaybackSession::pause() {
    PlaybackSessionRequest request{PlaybackSessionRequest::Pause{}};
    send_request(std::move(request), "pause");
}

void PlaybackSession::seek(quorel_time::Ticks time) {
    PlaybackSessionRequest request{PlaybackSessionRequest::Seek{time}};
    send_request(std::move(request), "seek");
}

void PlaybackSession::send_request(PlaybackSessionRequest request, const char* verb) {
    // Only this handle raises the count, so a count below the capacity
    // cannot fill up before the send below.
    if (!request_tx_.is_closed() && queued_requests_->load() < kRequestCapacity) {
        // Raised before the send, because the task may take the request at once and lower the
        // count. Raising it afterwards could let the unsigned count wrap below zero.
        queued_requests_->fetch_add(1);
        if (request_tx_.try_send(std::move(request))) {
            return;
        }
        // The request never reached the channel, so the task will not lower the count for it.
        queued_requests_->fetch_sub(1);
    }
    // Asked again because the task may have ended since the first check; the log names the state
    // found now.
    if (request_tx_.is_closed()) {
        quorel_log::error(kTarget, "Playback session closed, cannot {}", verb);
    } else {
        quorel_log::error(kTarget, "Playback session channel is full, cannot {}", verb);
    }
}

}  // namespace quorel_playback::session
