/*
 * Plays a set of media for the main process: decoded sound goes to the audio sink, while frames
 * and the playback state go back as messages. `handler` runs `play`, which builds one media
 * session per entry, starts the playback session over them and then loops over cancellation,
 * main-process messages and playback events. Sessions start without a location; a later
 * `MediaUpdate` loads it. `PlayerHandler` holds the state both kinds of input change, and since
 * the loop awaits one input before selecting the next, it needs no lock. `play` must return before
 * `handler` waits for the decoder threads, because its locals keep the sessions alive.
 */
#include "service/services/player/player.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/select.hpp"
#include "quorel_audio_sink/sink.hpp"
#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_log/log.hpp"
#include "quorel_playback/session.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_service_records.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/service/definitions.hpp"
#include "quorel/service/services/player/session.hpp"
#include "service/thread_ends.hpp"

namespace quorel::service::services::player {

namespace {

using quorel::service::definitions::PlayerService;
using quorel_playback::session::PlaybackSession;
using quorel_playback::session::PlaybackSessionEvent;
using quorel_store::PlayerMainMessage;
using quorel_store::PlayerServiceMessage;
using quorel_store::PlayerStatus;
using session::MediaSession;
using Context = types::ContextOf<PlayerService>;
using Outcome = std::expected<void, std::string>;

// How long the player's end waits for its decoder threads.
constexpr auto kDecoderEndLimit = std::chrono::seconds(2);

// What the player owns while its loop runs. It is built by aggregate initialization, so the member
// order is also the order of the initializers in `play`.
struct PlayerHandler {
    // Released in reverse: the sessions, the playback session (its loop
    // ends), then the output device.
    quorel_audio_sink::sink::AudioSink audio_sink;
    PlaybackSession playback;
    std::unordered_map<std::string, std::shared_ptr<MediaSession>> sessions;
    // Position and duration are in seconds. The status stays `Loading` until the first playing,
    // paused or end event, so an update sent before that still reports `Loading`.
    double time = 0.0;
    double duration = 0.0;
    PlayerStatus status = PlayerStatus::Loading;

    // Sends status, time and duration together on every call, so a change to one of them repeats
    // the current values of the other two.
    boost::asio::awaitable<Outcome> send_player_update(const Context& context) const {
        PlayerServiceMessage message{PlayerServiceMessage::UpdatePlayer{status, time, duration}};
        auto sent = co_await context.send(std::move(message));
        co_return sent;
    }

    // Play, pause and seek only pass the command on: `status` and `time` change later, when the
    // playback session reports back through `handle_session_event`. An error returned from here
    // ends the player.
    boost::asio::awaitable<Outcome> handle_main_message(const Context& context, PlayerMainMessage message) {
        if (auto* update = message.get_if<PlayerMainMessage::MediaUpdate>()) {
            // Never shrinks; a NaN compares false and leaves it.
            const double duration_here = update->duration - update->start_offset;
            // The longest remainder among the media wins: a duration of 10 with a start offset of
            // 4 gives 6, and a later medium of 5 with offset 0 leaves it at 6.
            if (duration_here > duration) {
                duration = duration_here;
            }
            // A failed load returns at once, before the update is sent. An unknown id is only
            // logged; its length has already counted above and the update still goes out.
            if (auto found = sessions.find(update->id); found != sessions.end()) {
                CO_TRY(co_await found->second->load(update->location.text));
            } else {
                quorel_log::warn(kTarget, "Received media update for unknown media id {}", update->id);
            }
            auto sent = co_await send_player_update(context);
            co_return sent;
        }
        if (message.get_if<PlayerMainMessage::Play>() != nullptr) {
            playback.play();
        } else if (message.get_if<PlayerMainMessage::Pause>() != nullptr) {
            playback.pause();
        } else if (auto* seek = message.get_if<PlayerMainMessage::Seek>()) {
            // The message carries seconds, the playback session works in ticks.
            playback.seek(quorel_time::ticks_from_seconds(seek->time));
        }
        co_return Outcome();
    }

    // The sample is taken by reference across a suspension, so the caller must keep it alive until
    // this has been awaited; `handle_session_event` does so with its local `frame`.
    boost::asio::awaitable<Outcome> send_frame(const Context& context, std::string media_id,
                                               const quorel_playback::channel::VideoSamplePtr& sample) const {
        PlayerServiceMessage message{
            PlayerServiceMessage::VideoPacket{std::move(media_id), quorel_sample::video::serialization::serialize(*sample)}};
        auto sent = co_await context.send(std::move(message));
        co_return sent;
    }

    boost::asio::awaitable<Outcome> handle_session_event(const Context& context, PlaybackSessionEvent event) {
        using Event = PlaybackSessionEvent;
        // The case numbers are the positions of the alternatives in the event's variant, so
        // reordering those means renumbering here; a mismatch makes `std::get` throw. Cases that
        // break change the state and fall through to the update at the end, the others return
        // without one.
        switch (event.value.index()) {
        case 0:
            status = PlayerStatus::Playing;
            // The sound that follows owes nothing for the silence of a pause.
            audio_sink.restart();
            break;
        case 1:
            status = PlayerStatus::Paused;
            break;
        case 2:
            status = PlayerStatus::End;
            break;
        case 3: {
            // The loop takes no further message or event until this write completes. A failed
            // write ends the player.
            auto written = co_await audio_sink.write(std::get<Event::AudioSample>(std::move(event.value)).sample);
            if (!written) {
                co_return std::unexpected(written.error().text());
            }
            co_return Outcome();
        }
        case 4: {
            auto frame = std::get<Event::VideoFrame>(std::move(event.value));
            auto sent = co_await send_frame(context, std::move(frame.source_id), frame.sample);
            co_return sent;
        }
        // Goes out as the same `VideoPacket` message as a normal frame, with nothing to mark it as
        // HD.
        case 5: {
            auto frame = std::get<Event::HdVideoFrame>(std::move(event.value));
            auto sent = co_await send_frame(context, std::move(frame.source_id), frame.sample);
            co_return sent;
        }
        case 6:
            // Seconds in the message to the main process.
            time = quorel_time::seconds(std::get<Event::TimeUpdate>(event.value).time);
            break;
        // A playback error is logged and counts as handled, so the player keeps running.
        default:
            quorel_log::error(kTarget, "Player error: {}", std::get<Event::Error>(event.value).error.message);
            co_return Outcome();
        }
        auto sent = co_await send_player_update(context);
        co_return sent;
    }
};

// The player until it ends; `decoders_ended` receives each media session's
// end of its decoder thread.
types::HandlerResult play(quorel_store::PlayerArgs args, Context& context,
                          std::vector<quorel_async::CancellationToken>& decoders_ended) {
    quorel_shared_pool::SharedPoolConfig config;
    config.name = "player-" + std::string(quorel_execution_scope::ExecutionScope::current().as_str());
    // Declared ahead of the sessions and the state, so it is destroyed after them on every return
    // path.
    quorel_shared_pool::ProducerPool pool(std::move(config));

    auto executor = co_await boost::asio::this_coro::executor;
    std::unordered_map<std::string, std::shared_ptr<MediaSession>> sessions;
    std::vector<std::shared_ptr<quorel_playback::session::VideoPlaybackSource>> video_sources;
    std::vector<std::shared_ptr<quorel_playback::session::AudioPlaybackSource>> audio_sources;
    for (const auto& media : args.medias) {
        auto created = MediaSession::create(media.id, pool, media.start_offset.value_or(0.0), executor);
        if (!created) {
            co_return std::unexpected(std::move(created.error()));
        }
        // Recorded before any later step can fail, so that `handler` also waits for this thread
        // when a following session, the playback session or the sink cannot be created.
        decoders_ended.push_back((*created)->thread_ended());
        // The session is shared between its source list and the map: the playback session pulls
        // from it, the map finds it by id for loading. Every kind other than video is treated as
        // audio.
        if (media.kind == quorel_store::MediaKind::Video) {
            video_sources.push_back(*created);
        } else {
            audio_sources.push_back(*created);
        }
        // A repeated id replaces the earlier session here only; that one
        // stays with the playback session.
        sessions.insert_or_assign(media.id, std::move(*created));
    }
    std::vector<std::shared_ptr<quorel_playback::session::HdVideoPlaybackSource>> no_hd_sources;
    auto playback = co_await PlaybackSession::start(std::move(video_sources), std::move(audio_sources),
                                                    std::move(no_hd_sources), kFps);
    if (!playback) {
        co_return std::unexpected(std::move(playback.error().message));
    }
    auto sink = quorel_audio_sink::sink::AudioSink::create();
    if (!sink) {
        co_return std::unexpected(sink.error().text());
    }
    PlayerHandler state{std::move(*sink), std::move(*playback), std::move(sessions)};
    auto events = state.playback.take_events();
    if (!events) {
        co_return std::unexpected(std::move(events.error().message));
    }
    const quorel_async::CancellationToken token = context.termination();

    for (;;) {
        // The index of the result follows the argument order: 0 for cancellation, 1 for a message,
        // 2 for a playback event.
        auto next = co_await quorel_async::select(token.cancelled_op(), context.recv_op(), events->recv_op());
        Outcome handled;
        if (next.index() == 0) {
            quorel_log::debug(kTarget, "Player handler cancelled");
            co_return Outcome();
        }
        if (next.index() == 1) {
            auto message = std::get<1>(std::move(next));
            // An empty message or event means that its channel has closed. Like cancellation, this
            // ends the player with success; only a failed handler gives an error.
            if (!message) {
                quorel_log::debug(kTarget, "Player handler terminated");
                co_return Outcome();
            }
            handled = co_await state.handle_main_message(context, std::move(*message));
        } else {
            auto event = std::get<2>(std::move(next));
            if (!event) {
                quorel_log::debug(kTarget, "Player session terminated");
                co_return Outcome();
            }
            handled = co_await state.handle_session_event(context, std::move(*event));
        }
        if (!handled) {
            co_return handled;
        }
    }
}

// The token list and the context live here, outside `play`, which borrows both by reference; the
// tokens therefore outlast the sessions they belong to.
types::HandlerResult handler(quorel_store::PlayerArgs args, Context context) {
    std::vector<quorel_async::CancellationToken> decoders_ended;
    auto outcome = co_await play(std::move(args), context, decoders_ended);
    // The decoders end once their sessions and the playback session are gone
    // (their requests or lanes close); the process may end only after.
    if (!co_await thread_ends::wait_all(decoders_ended, kDecoderEndLimit)) {
        // Running out of time changes nothing in the result: what `play` returned is passed on
        // either way.
        quorel_log::warn(kTarget, "Decoder threads still running at the end of the player");
    }
    co_return outcome;
}

}  // namespace

// Ties `handler` to the player's argument and message types, so that it receives `PlayerArgs` and
// a typed context instead of JSON and envelopes.
types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args) {
    return types::start_handler<quorel_store::PlayerArgs, quorel_store::PlayerMainMessage,
                                quorel_store::PlayerServiceMessage>(std::move(name), client, std::move(envelopes),
                                                                    std::move(args), handler);
}

}  // namespace quorel::service::services::player
