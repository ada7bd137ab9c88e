#include "service/services/local_capture/handler.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_capture/capture.hpp"
#include "quorel_capture/screencast_portal.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_service_records.hpp"
#include "quorel_time/tunable.hpp"
#include "service/definitions.hpp"
#include "service/services/local_capture/capture_options.hpp"
#include "service/services/local_capture/requests.hpp"
#include "service/services/local_capture/routing.hpp"
#include "util/directory.hpp"

namespace quorel::service::services::local_capture {

namespace {

using namespace std::chrono_literals;
using quorel::service::definitions::LocalCaptureService;
using LocalCaptureContext = types::ContextOf<LocalCaptureService>;
using ServiceMessage = quorel_store::LocalCaptureServiceMessage;
namespace capture = quorel_capture::linux::capture;

// Tests shorten it through QUOREL_TIMINGS (docs/tools.md).
constexpr auto kStatusPeriod = 1s;
// Well within the 3 s between `Exit` and a kill by the main process.
constexpr auto kSessionsEndWait = 1s;
// A source that sends in chunks of 2 s, and a busy machine's delay.
constexpr auto kStopAudioWait = 3s;

// The service's IPC client as the routines see it. Messages waiting for room
// in tasks of their own refer to the context: the handler stops and awaits
// them before the context goes.
class IpcOutgoing final : public Outgoing {
public:
    IpcOutgoing(const LocalCaptureContext& context, quorel_async::Executor executor)
        : context_(context), executor_(std::move(executor)) {}

    std::expected<bool, std::string> try_send(const Message& message) override {
        auto tree = quorel_store::to_message_tree(message);
        if (!tree) {
            return std::unexpected(std::move(tree.error()));
        }
        return context_.client().try_send(
            quorel_store::ServiceIpcMessage{quorel_store::ServiceIpcMessage::Payload{std::move(*tree)}});
    }

    boost::asio::awaitable<Status> send(Message message) override { return context_.send(std::move(message)); }

    void send_later(Message message) override {
        retries_.push_back(quorel_async::spawn(executor_, send_when_room(context_, stop_, std::move(message))));
    }

    // Gives up the messages still waiting for room.
    boost::asio::awaitable<void> close() {
        stop_.cancel();
        for (auto& retry : retries_) {
            (void)co_await retry.join();
        }
        retries_.clear();
    }

private:
    static boost::asio::awaitable<void> send_when_room(const LocalCaptureContext& context,
                                                       quorel_async::CancellationToken stop, Message message) {
        auto outcome = co_await quorel_async::select(stop.cancelled_op(), context.send(std::move(message)));
        if (const auto* sent = std::get_if<1>(&outcome); sent && !*sent) {
            quorel_log::error(kTarget, "Failed to send media updates to main thread: {}", sent->error());
        }
    }

    const LocalCaptureContext& context_;
    quorel_async::Executor executor_;
    quorel_async::CancellationToken stop_;
    std::vector<quorel_async::JoinHandle<void>> retries_;
};

// One receive of a packet queue: a packet is routed, a lag is counted.
Status take_packets(std::expected<capture::CapturePacket, quorel_async::broadcast::RecvError> received,
                    std::string_view queue, LocalCaptureState& state, const CaptureContext& context,
                    PreviewTimes& last_preview_at) {
    if (received) {
        ++state.total;
        return handle_packet(state, context, *received, last_preview_at);
    }
    if (received.error().kind == quorel_async::broadcast::RecvError::Kind::Lagged) {
        state.lagged += received.error().skipped;
        ++state.total;
        quorel_log::warn(kTarget, "Lagged {} packets from {} capture", received.error().skipped, queue);
        if (state.session) {
            using Tag = quorel_capture::linux::SourceKind::Tag;
            const Tag kind = queue == "high-priority"     ? Tag::Microphone
                             : queue == "normal-priority" ? Tag::Camera
                                                          : Tag::Screen;
            state.session->note_lagged(kind, received.error().skipped);
        }
        return {};
    }
    // The capture holds its queues open until it is released, after the loop.
    return std::unexpected("The " + std::string(queue) + " capture queue closed");
}

// One packet waiting in `queue`, if any: true once one was taken.
std::expected<bool, std::string> take_waiting(quorel_async::broadcast::Receiver<capture::CapturePacket>& queue,
                                              std::string_view name, LocalCaptureState& state,
                                              const CaptureContext& context, PreviewTimes& last_preview_at) {
    auto received = queue.try_recv();
    Status taken;
    if (received) {
        taken = take_packets(std::move(*received), name, state, context, last_preview_at);
    } else if (received.error().kind == quorel_async::broadcast::TryRecvError::Kind::Lagged) {
        taken = take_packets(std::unexpected(quorel_async::broadcast::RecvError{
                                 quorel_async::broadcast::RecvError::Kind::Lagged, received.error().skipped}),
                             name, state, context, last_preview_at);
    } else {
        // Empty, or closed: the loop's own receive reports the end.
        return false;
    }
    if (!taken) {
        return std::unexpected(std::move(taken.error()));
    }
    return true;
}

// The packets waiting, before anything else, a microphone's first in each
// round: a microphone's queue holds seconds, a video queue a few frames.
// A source that sends seconds of sound at once still leaves the frames that
// come meanwhile their turn, one each between its blocks.
Status take_waiting_packets(quorel_async::broadcast::Receiver<capture::CapturePacket>& microphones,
                            quorel_async::broadcast::Receiver<capture::CapturePacket>& cameras,
                            quorel_async::broadcast::Receiver<capture::CapturePacket>& screens,
                            LocalCaptureState& state, const CaptureContext& context, PreviewTimes& last_preview_at) {
    for (;;) {
        bool any = false;
        for (auto [queue, name] : {std::pair{&microphones, "high-priority"}, std::pair{&cameras, "normal-priority"},
                                   std::pair{&screens, "low-priority"}}) {
            auto taken = take_waiting(*queue, name, state, context, last_preview_at);
            if (!taken) {
                return std::unexpected(std::move(taken.error()));
            }
            any = any || *taken;
        }
        if (!any) {
            return {};
        }
    }
}

// At a stop the microphones' blocks up to the stop may still be on their
// way (a source that sends in chunks is seconds behind): the packets are
// taken until every microphone has reached the stop, or the wait is over.
boost::asio::awaitable<Status> take_audio_up_to_the_stop(
    quorel_async::broadcast::Receiver<capture::CapturePacket>& microphones,
    quorel_async::broadcast::Receiver<capture::CapturePacket>& cameras,
    quorel_async::broadcast::Receiver<capture::CapturePacket>& screens, LocalCaptureState& state,
    const CaptureContext& context, PreviewTimes& last_preview_at) {
    if (!state.session || state.session->is_paused()) {
        co_return Status();
    }
    state.session->mark_stop();
    const Instant deadline = Clock::now() + kStopAudioWait;
    while (state.session && !state.session->audio_reached_stop()) {
        auto event = co_await quorel_async::select(microphones.recv_op(), cameras.recv_op(), screens.recv_op(),
                                                   quorel_async::sleep_until_op(deadline));
        Status status;
        switch (event.index()) {
            case 0:
                status = take_packets(std::get<0>(std::move(event)), "high-priority", state, context, last_preview_at);
                break;
            case 1:
                status = take_packets(std::get<1>(std::move(event)), "normal-priority", state, context, last_preview_at);
                break;
            case 2:
                status = take_packets(std::get<2>(std::move(event)), "low-priority", state, context, last_preview_at);
                break;
            default:
                quorel_log::warn(kTarget, "The microphones did not deliver up to the stop within {} s",
                                 std::chrono::duration<double>(kStopAudioWait).count());
                co_return Status();
        }
        if (!status) {
            co_return status;
        }
    }
    co_return Status();
}

// Lets the session threads run out before the process may end: each drops
// its senders of the capture's queues as it ends, so a queue closes once its
// sessions and the capture are gone. The packets still in it are dropped.
template <class Receiver>
boost::asio::awaitable<void> wait_until_closed(Receiver& receiver, Instant deadline) {
    for (;;) {
        auto received = co_await quorel_async::timeout(deadline - Clock::now(), receiver.recv_op());
        if (!received || (!*received && received->error().kind == quorel_async::broadcast::RecvError::Kind::Closed)) {
            co_return;
        }
    }
}

types::HandlerResult run_capture(quorel_store::LocalCaptureArgs args, LocalCaptureContext& context,
                                 IpcOutgoing& outgoing) {
    if (quorel_log::level_enabled(quorel_log::Level::Info)) {
        quorel_log::info(kTarget, "Initializing local capture handler for sources: {}",
                         quorel_store::debug_text(args.sources));
    }
    // On Wayland the user's choice of what to share is remembered between
    // runs, in the program's data folder.
    if (auto tokens = util::directory::screencast_tokens_path()) {
        quorel_capture::linux::capture::portal::keep_restore_tokens_in(*tokens);
    }
    // Listing and opening the devices blocks a runtime thread; nothing of
    // this service runs meanwhile.
    auto manager = quorel_capture::linux::source::SourceManager::create();
    if (!manager) {
        co_return std::unexpected(std::move(manager.error().message));
    }
    const auto snapshot = manager->sources();
    std::vector<LocalCaptureSource> sources;
    std::vector<std::string> requested;
    for (auto& request : args.sources) {
        requested.push_back(request.source);
        const auto entry = std::ranges::find_if(
            snapshot, [&](const auto& listed) { return listed.source->id() == request.source; });
        if (entry == snapshot.end()) {
            quorel_log::error(kTarget, "Source not found: {}", request.source);
            // Built before the wait: GCC 12 mishandles the temporaries of an
            // aggregate built inside a `co_await` expression (a string of
            // this message was freed at a wrong address).
            ServiceMessage not_found{ServiceMessage::ErrorPacket{
                .source = request.source,
                .error = quorel_store::LocalCaptureError{quorel_store::LocalCaptureError::SourceNotFound{}}}};
            auto sent = co_await outgoing.send(std::move(not_found));
            if (!sent) {
                co_return sent;
            }
            continue;
        }
        sources.push_back(LocalCaptureSource{entry->source, entry->status, entry->authorized,
                                             std::move(request.configuration)});
    }
    auto started = capture::Capture::start(capture_options(sources, args.queue_configuration));
    if (!started) {
        co_return std::unexpected(std::move(started.error().message));
    }
    std::optional<capture::Capture> capture(std::move(*started));

    LocalCaptureState state;
    auto errors = capture->subscribe_errors();
    const quorel_async::CancellationToken termination = context.termination();
    auto request_channel = quorel_async::mpsc::channel<LocalCaptureRecordingRequest>(kRequestCapacity);
    auto media_update_channel = quorel_async::mpsc::channel<quorel_store::MediaUpdate>(kMediaUpdateCapacity);
    PreviewTimes last_preview_at;
    const auto status_period =
        std::chrono::duration_cast<Clock::duration>(quorel_time::tunable("local_capture_status_period", kStatusPeriod));
    // Ticks missed while the loop was busy come at once, one after another.
    Instant next_tick = Clock::now();
    const Instant capture_started_at = Clock::now();
    auto microphones = capture->subscribe_microphone();
    auto cameras = capture->subscribe_camera();
    auto screens = capture->subscribe_screen();
    quorel_log::info(kTarget, "Starting capture...");
    if (auto begun = capture->start_sessions(); !begun) {
        co_return std::unexpected(std::move(begun.error().message));
    }

    const CaptureContext routing{std::move(requested), outgoing};
    for (;;) {
        if (Status taken = take_waiting_packets(microphones, cameras, screens, state, routing, last_preview_at);
            !taken) {
            co_return taken;
        }
        auto event = co_await quorel_async::select(
            termination.cancelled_op(), microphones.recv_op(), cameras.recv_op(), screens.recv_op(),
            context.recv_op(), media_update_channel.second.recv_op(), request_channel.second.recv_op(),
            errors.recv_op(), quorel_async::sleep_until_op(next_tick));
        Status status;
        bool ended = false;
        switch (event.index()) {
            case 0:
                quorel_log::debug(kTarget, "Local capture handler cancelled");
                ended = true;
                break;
            case 1:
                status = take_packets(std::get<1>(std::move(event)), "high-priority", state, routing, last_preview_at);
                break;
            case 2:
                status = take_packets(std::get<2>(std::move(event)), "normal-priority", state, routing, last_preview_at);
                break;
            case 3:
                status = take_packets(std::get<3>(std::move(event)), "low-priority", state, routing, last_preview_at);
                break;
            case 4: {
                auto message = std::get<4>(std::move(event));
                if (!message) {
                    // `Exit` cancels the token and then ends the queue: the
                    // end that follows a cancellation is that cancellation.
                    if (termination.is_cancelled()) {
                        quorel_log::debug(kTarget, "Local capture handler cancelled");
                    } else {
                        quorel_log::warn(kTarget, "Main thread closed");
                    }
                    ended = true;
                    break;
                }
                status = handle_main_message(state, routing, request_channel.first, std::move(*message));
                break;
            }
            case 5:
                // The handler holds a sender: the channel never ends here.
                if (auto update = std::get<5>(std::move(event))) {
                    status = forward_media_updates(state, routing, std::move(*update));
                }
                break;
            case 6:
                if (auto request = std::get<6>(std::move(event))) {
                    if (auto* start = std::get_if<StartRecordingRequest>(&*request)) {
                        status = co_await run_start_request(sources, state, routing, std::move(*start),
                                                            request_channel.first, media_update_channel.first);
                    } else {
                        status = co_await take_audio_up_to_the_stop(microphones, cameras, screens, state, routing,
                                                                    last_preview_at);
                        if (status) {
                            status =
                                co_await run_stop_request(state, routing, std::get<StopRecordingRequest>(*request));
                        }
                    }
                }
                break;
            case 7: {
                auto error = std::get<7>(std::move(event));
                if (error) {
                    if (auto sent = send_error_packet(routing, *error); !sent) {
                        quorel_log::error(kTarget, "Failed to handle error: {}", sent.error());
                    }
                } else if (error.error().kind == quorel_async::broadcast::RecvError::Kind::Lagged) {
                    quorel_log::error(kTarget, "Lagged {} error packets from capture preview", error.error().skipped);
                } else {
                    status = std::unexpected(std::string("The capture error queue closed"));
                }
                break;
            }
            default:
                next_tick += status_period;
                status = send_status(state, routing);
                if (status) {
                    status = check_source_timeouts(sources, state, routing, capture_started_at);
                }
                if (status) {
                    status = check_source_rates(state, routing);
                }
                break;
        }
        if (!status) {
            // Ending with an error: the capture is released without a stop.
            co_return status;
        }
        if (ended) {
            break;
        }
    }
    // A session still held is released unfinalised.
    if (auto stopped = capture->stop(); !stopped) {
        co_return std::unexpected(std::move(stopped.error().message));
    }
    capture.reset();
    const Instant deadline = Clock::now() + kSessionsEndWait;
    co_await wait_until_closed(microphones, deadline);
    co_await wait_until_closed(cameras, deadline);
    co_await wait_until_closed(screens, deadline);
    co_await wait_until_closed(errors, deadline);
    co_return Status();
}

types::HandlerResult handler(quorel_store::LocalCaptureArgs args, LocalCaptureContext context) {
    IpcOutgoing outgoing(context, co_await boost::asio::this_coro::executor);
    auto result = co_await run_capture(std::move(args), context, outgoing);
    co_await outgoing.close();
    co_return result;
}

}  // namespace

types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args) {
    return types::start_handler<quorel_store::LocalCaptureArgs, quorel_store::LocalCaptureMainMessage,
                                quorel_store::LocalCaptureServiceMessage>(std::move(name), client, std::move(envelopes),
                                                                          std::move(args), handler);
}

}  // namespace quorel::service::services::local_capture

// The handler's channels, declared in types.hpp.
QUOREL_MPSC_INSTANTIATE(quorel::service::services::local_capture::LocalCaptureRecordingRequest);
QUOREL_MPSC_INSTANTIATE(quorel_store::MediaUpdate);
