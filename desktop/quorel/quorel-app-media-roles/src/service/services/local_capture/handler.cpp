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
#include "quorel_sys/try.hpp"
#include "quorel_time/tunable.hpp"
#include "quorel/service/definitions.hpp"
#include "quorel/service/services/local_capture/capture_options.hpp"
#include "quorel/service/services/local_capture/requests.hpp"
#include "quorel/service/services/local_capture/routing.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::service::services::local_capture {

namespace {

using namespace std::chrono_literals;
using quorel::service::definitions::LocalCaptureService;
using LocalCaptureContext = types::ContextOf<LocalCaptureService>;
using ServiceMessage = quorel_store::LocalCaptureServiceMessage;
namespace capture = quorel_capture::linux::capture;

// Tests shorten it through QUOREL_TIMINGS (docs/tools.md).
constexpr auto kStatusPeriod = 1s;
// Well within the 3 s between `Exit` and a kill by the main process: the
// take's files first, then the capture's threads.
constexpr auto kEndTakeWait = 1500ms;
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
        auto tree = TRY(quorel_store::to_message_tree(message));
        return context_.client().try_send(
            quorel_store::ServiceIpcMessage{quorel_store::ServiceIpcMessage::Payload{std::move(tree)}});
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
            auto taken = TRY(take_waiting(*queue, name, state, context, last_preview_at));
            any = any || taken;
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

struct PacketQueues {
    quorel_async::broadcast::Receiver<capture::CapturePacket> microphones;
    quorel_async::broadcast::Receiver<capture::CapturePacket> cameras;
    quorel_async::broadcast::Receiver<capture::CapturePacket> screens;
};

// The handler's loop over what it waits for, one handler per kind of event;
// each says whether the loop goes on.
class CaptureLoop {
public:
    CaptureLoop(LocalCaptureContext& context, CaptureContext routing, std::vector<LocalCaptureSource> sources,
                PacketQueues queues)
        : context_(context),
          routing_(std::move(routing)),
          sources_(std::move(sources)),
          queues_(std::move(queues)),
          termination_(context.termination()),
          status_period_(std::chrono::duration_cast<Clock::duration>(
              quorel_time::tunable("local_capture_status_period", kStatusPeriod))) {}

    PacketQueues& queues() { return queues_; }

    // Sources refused before the capture, each with why: settled for
    // readiness like those whose capture failed.
    Status settle_refused(std::vector<std::pair<std::string, std::string>> refused) {
        for (auto& [id, error] : refused) {
            if (Status noted = note_failed_source(state_, routing_, id, std::move(error)); !noted) {
                return noted;
            }
        }
        return {};
    }

    // Until `Exit`, the end of the main process's channel or an error; a
    // take still running is finished first in every case.
    boost::asio::awaitable<Status> run(quorel_async::broadcast::Receiver<capture::CaptureErrorPacket>& errors) {
        for (;;) {
            Step step = go_on(take_waiting_packets(queues_.microphones, queues_.cameras, queues_.screens, state_,
                                                   routing_, last_preview_at_));
            if (step) {
                auto event = co_await quorel_async::select(
                    termination_.cancelled_op(), queues_.microphones.recv_op(), queues_.cameras.recv_op(),
                    queues_.screens.recv_op(), context_.recv_op(), media_updates_.second.recv_op(),
                    requests_.second.recv_op(), errors.recv_op(), quorel_async::sleep_until_op(next_tick_));
                switch (event.index()) {
                    case 0:
                        step = on_termination();
                        break;
                    case 1:
                        step = on_packet(std::get<1>(std::move(event)), "high-priority");
                        break;
                    case 2:
                        step = on_packet(std::get<2>(std::move(event)), "normal-priority");
                        break;
                    case 3:
                        step = on_packet(std::get<3>(std::move(event)), "low-priority");
                        break;
                    case 4:
                        step = on_main_message(std::get<4>(std::move(event)));
                        break;
                    case 5:
                        step = on_media_update(std::get<5>(std::move(event)));
                        break;
                    case 6:
                        step = co_await on_request(std::get<6>(std::move(event)));
                        break;
                    case 7:
                        step = on_capture_error(std::get<7>(std::move(event)));
                        break;
                    default:
                        step = on_tick();
                        break;
                }
            }
            // Ending, the take's finish reports them.
            if (step && *step) {
                step = report_failures();
            }
            if (!step) {
                // The error is the handler's; the files are finished first.
                co_await finish_take(Clock::now() + kEndTakeWait);
                co_return std::unexpected(std::move(step.error()));
            }
            if (!*step) {
                co_await finish_take(Clock::now() + kEndTakeWait);
                co_return Status();
            }
        }
    }

private:
    // True: the loop goes on; false: it ends without an error.
    using Step = std::expected<bool, std::string>;

    static Step go_on(Status status) {
        if (!status) {
            return std::unexpected(std::move(status.error()));
        }
        return true;
    }

    Step on_termination() {
        quorel_log::debug(kTarget, "Local capture handler cancelled");
        return false;
    }

    Step on_packet(std::expected<capture::CapturePacket, quorel_async::broadcast::RecvError> received,
                   std::string_view queue) {
        return go_on(take_packets(std::move(received), queue, state_, routing_, last_preview_at_));
    }

    Step on_main_message(std::optional<quorel_store::LocalCaptureMainMessage> message) {
        if (!message) {
            // `Exit` cancels the token and then ends the queue: the end that
            // follows a cancellation is that cancellation.
            if (termination_.is_cancelled()) {
                quorel_log::debug(kTarget, "Local capture handler cancelled");
            } else {
                quorel_log::warn(kTarget, "Main thread closed");
            }
            return false;
        }
        return go_on(handle_main_message(state_, routing_, requests_.first, std::move(*message)));
    }

    Step on_media_update(std::optional<quorel_store::MediaUpdate> update) {
        // The loop holds a sender: the channel never ends here.
        if (!update) {
            return true;
        }
        return go_on(forward_media_updates(state_, routing_, std::move(*update)));
    }

    boost::asio::awaitable<Step> on_request(std::optional<LocalCaptureRecordingRequest> request) {
        if (!request) {
            co_return true;
        }
        if (auto* start = std::get_if<StartRecordingRequest>(&*request)) {
            co_return go_on(co_await run_start_request(sources_, state_, routing_, std::move(*start), requests_.first,
                                                       media_updates_.first));
        }
        Status status = co_await take_audio_up_to_the_stop(queues_.microphones, queues_.cameras, queues_.screens,
                                                           state_, routing_, last_preview_at_);
        if (status) {
            status = co_await run_stop_request(state_, routing_, std::get<StopRecordingRequest>(*request));
        }
        co_return go_on(std::move(status));
    }

    Step on_capture_error(std::expected<capture::CaptureErrorPacket, quorel_async::broadcast::RecvError> error) {
        if (error) {
            // A source whose capture ended sends no more frames: its file
            // ends with its last one, not that frame held to the stop.
            if (error->source) {
                state_.last_video_samples.erase(error->source->id());
            }
            if (auto sent = send_error_packet(routing_, *error); !sent) {
                quorel_log::error(kTarget, "Failed to handle error: {}", sent.error());
            }
            // Every capture error ends its session: the others need not
            // wait for that source to be ready.
            if (error->source) {
                return go_on(note_failed_source(state_, routing_, error->source->id(), error->error->message));
            }
            return true;
        }
        if (error.error().kind == quorel_async::broadcast::RecvError::Kind::Lagged) {
            quorel_log::error(kTarget, "Lagged {} error packets from capture preview", error.error().skipped);
            return true;
        }
        return std::unexpected(std::string("The capture error queue closed"));
    }

    Step on_tick() {
        next_tick_ += status_period_;
        Status status = send_status(state_, routing_);
        if (status) {
            status = check_source_timeouts(sources_, state_, routing_, capture_started_at_);
        }
        if (status) {
            status = check_source_rates(state_, routing_);
        }
        return go_on(std::move(status));
    }

    // A source whose worker failed goes out as its error as soon as the
    // loop sees it.
    Step report_failures() {
        if (!state_.session) {
            return true;
        }
        return go_on(report_source_failures(routing_, state_.session->take_failures()));
    }

    // At the loop's end, for whatever reason, a take still running is
    // stopped as a stop request would: its files are finished and the
    // durations sent while the main process can still read them.
    boost::asio::awaitable<void> finish_take(Instant deadline) {
        if (!state_.session) {
            co_return;
        }
        quorel_log::info(kTarget, "Finishing the take still running before the service ends");
        if (Status finished = co_await finalize_session(state_, routing_, deadline); !finished) {
            quorel_log::warn(kTarget, "The take's media updates could not be sent: {}", finished.error());
        }
    }

    LocalCaptureContext& context_;
    const CaptureContext routing_;
    const std::vector<LocalCaptureSource> sources_;
    PacketQueues queues_;
    const quorel_async::CancellationToken termination_;
    const Clock::duration status_period_;
    LocalCaptureState state_;
    PreviewTimes last_preview_at_;
    std::pair<RequestSender, quorel_async::mpsc::Receiver<LocalCaptureRecordingRequest>> requests_ =
        quorel_async::mpsc::channel<LocalCaptureRecordingRequest>(kRequestCapacity);
    std::pair<MediaUpdateSender, quorel_async::mpsc::Receiver<quorel_store::MediaUpdate>> media_updates_ =
        quorel_async::mpsc::channel<quorel_store::MediaUpdate>(kMediaUpdateCapacity);
    // Ticks missed while the loop was busy come at once, one after another.
    Instant next_tick_ = Clock::now();
    const Instant capture_started_at_ = Clock::now();
};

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
    std::vector<std::pair<std::string, std::string>> refused;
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
            CO_TRY(co_await outgoing.send(std::move(not_found)));
            // Settled as failed: waiting for it would keep the others from
            // being ready, and a take from recording any of them.
            refused.emplace_back(request.source, "Source not found");
            continue;
        }
        LocalCaptureSource source{entry->source, entry->status, entry->authorized, std::move(request.configuration)};
        // Refused here, named with the item's size, rather than by every
        // frame of the capture.
        if (auto refusal_text = region_refusal(source)) {
            quorel_log::error(kTarget, "Refusing source {}: {}", request.source, *refusal_text);
            refused.emplace_back(request.source, *refusal_text);
            ServiceMessage refusal{ServiceMessage::ErrorPacket{
                .source = request.source,
                .error = quorel_store::LocalCaptureError{std::move(*refusal_text)}}};
            CO_TRY(co_await outgoing.send(std::move(refusal)));
            continue;
        }
        sources.push_back(std::move(source));
    }
    auto started = capture::Capture::start(capture_options(sources, args.queue_configuration));
    if (!started) {
        co_return std::unexpected(std::move(started.error().message));
    }
    std::optional<capture::Capture> capture(std::move(*started));

    auto errors = capture->subscribe_errors();
    auto microphones = capture->subscribe_microphone();
    auto cameras = capture->subscribe_camera();
    auto screens = capture->subscribe_screen();
    quorel_log::info(kTarget, "Starting capture...");
    if (auto begun = capture->start_sessions(); !begun) {
        co_return std::unexpected(std::move(begun.error().message));
    }
    CaptureContext routing{std::move(requested), outgoing};
    // The capture outlives the loop.
    routing.visibility_changes = [&capture](const std::string& id) { return capture->visibility_changes(id); };
    routing.sharing_stage = [&capture](const std::string& id) { return capture->sharing_stage(id); };
    routing.give_up_asking = [&capture] { capture->give_up_asking(); };
    CaptureLoop loop(context, std::move(routing), std::move(sources),
                     PacketQueues{std::move(microphones), std::move(cameras), std::move(screens)});
    if (Status settled = loop.settle_refused(std::move(refused)); !settled) {
        co_return settled;
    }
    const Status ran = co_await loop.run(errors);
    // Ending with an error, the capture is released without a stop.
    if (!ran) {
        co_return ran;
    }
    if (auto stopped = capture->stop(); !stopped) {
        co_return std::unexpected(std::move(stopped.error().message));
    }
    capture.reset();
    const Instant deadline = Clock::now() + kSessionsEndWait;
    co_await wait_until_closed(loop.queues().microphones, deadline);
    co_await wait_until_closed(loop.queues().cameras, deadline);
    co_await wait_until_closed(loop.queues().screens, deadline);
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
