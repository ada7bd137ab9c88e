// The local-capture actor: the main process's one owner of a `local_capture`
// service process. It starts a process for the sources previewed or
// recorded, keeps it while it can serve, replaces it when other sources are
// wanted, drops it once nothing is previewed or recorded, and restarts it
// after a crash; what the service sends comes back as events and as the
// capture-diagnostics commands. Requests are handled one at a time, so the
// session needs no lock.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorel/process/main/runtime/actors/local_capture/handle.hpp"
#include "quorel/process/main/runtime/actors/local_capture/session.hpp"
#include "quorel/process/main/runtime/actors/notification/notification.hpp"
#include "quorel/process/main/runtime/actors/restart_back_off.hpp"
#include "quorel_async/time.hpp"
#include "quorel_async/select.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample/audio/serialization.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/tunable.hpp"
#include "quorel/service/definitions.hpp"
#include "quorel/service/typed.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::local_capture {
namespace {

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::local_capture";
constexpr std::chrono::milliseconds kTerminateTimeout{2000};

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::LocalCaptureServiceMessage;
using Service = quorel::service::handle::TypedServiceHandle<quorel::service::definitions::LocalCaptureService>;
using RequestSender = quorel_async::mpsc::Sender<LocalCaptureActorRequest>;
using RequestReceiver = quorel_async::mpsc::Receiver<LocalCaptureActorRequest>;
using EventSender = quorel_async::broadcast::Sender<LocalCaptureEvent>;
using RecordingEventSender = quorel_async::mpsc::UnboundedSender<RecordingEvent>;
using Result = std::expected<void, std::string>;
using Terminated = std::expected<std::optional<SessionDescriptor>, std::string>;

struct LocalCaptureSession {
    SessionDescriptor descriptor;
    // Shared with nobody: the watcher holds a weak reference, so that
    // releasing the session terminates the process.
    std::shared_ptr<const Service> service;
    // A start was sent and no stop since.
    bool recording_sent = false;
};

GenericCommand command_of(CommandKind kind) {
    GenericCommand command;
    command.kind = std::move(kind);
    return command;
}

// "exit code 1", "signal 9": how a crashed service ended, for the user.
std::string ending_text(const quorel::service::handle::ServiceStatus& status) {
    if (status.signal) {
        return "it was ended by signal " + std::to_string(*status.signal);
    }
    if (status.exit_code) {
        return "it exited with code " + std::to_string(*status.exit_code);
    }
    return "it exited";
}

// Feeds the service's messages into the actor's queue, behind the other
// requests; once the connection ends, reports a crash at once and asks for a
// restart after the back-off's delay. A termination the actor asked for is
// no crash.
boost::asio::awaitable<void> watch_preview_service(quorel_async::mpsc::Receiver<LocalCaptureServiceMessage> messages,
                                                   RequestSender requests, std::weak_ptr<const Service> service,
                                                   EventSender events, RecordingEventSender recording,
                                                   std::shared_ptr<SharedRestartBackOff> back_off,
                                                   CommandSender commands) {
    for (;;) {
        auto message = co_await messages.recv();
        if (!message) {
            break;
        }
        LocalCaptureActorRequest forwarded{request::ServiceMessage{std::move(*message)}};
        auto sent = co_await requests.send(std::move(forwarded));
        if (!sent) {
            quorel_log::error(kTarget, "Failed to forward service message to local capture preview actor: {}",
                              sent.error().message());
            co_return;
        }
    }
    quorel_log::debug(kTarget, "Local capture preview service handle closed");
    // Released by the actor: its termination was asked for.
    auto handle = service.lock();
    if (!handle) {
        co_return;
    }
    const auto status = co_await handle->state();
    handle.reset();
    if (!status.crashed() && !status.refused_arguments()) {
        co_return;
    }
    quorel_log::error(kTarget, "Local capture preview service crashed");
    static_cast<void>(events.send(event::ServiceCrashed{}));
    if (!recording.send(RecordingEvent{event::ServiceCrashed{}})) {
        quorel_log::error(kTarget, "Failed to forward service crashed event to event channel: channel closed");
    }
    // Its waiters learn of its end all the same; the same arguments would
    // only end it again.
    if (status.refused_arguments()) {
        co_return;
    }
    const RestartBackOff::Decision decision = back_off->crashed();
    quorel_log::info(kTarget, "Restarting the local capture service in {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(decision.delay).count());
    if (decision.tell_user) {
        std::string description =
            "The capture service is started again after a pause; the last time, " + ending_text(status) + ".";
        co_await notification::tell_of_repeated_crashes(std::move(commands), "The recorder keeps stopping",
                                                        std::move(description), kTarget);
    }
    co_await quorel_async::sleep(decision.delay);
    LocalCaptureActorRequest restart{request::Restart{}};
    if (auto sent = co_await requests.send(std::move(restart)); !sent) {
        quorel_log::error(kTarget, "Failed to forward restart session request to local capture preview actor: {}",
                          sent.error().message());
    }
}

// A new session's sources start without diagnostics; the service's reports
// set them again.
boost::asio::awaitable<void> reset_diagnostics(std::vector<std::string> sources, CommandSender commands) {
    GenericCommand clear = command_of(CommandKind{CommandKind::CaptureDiagnosticsClear{std::move(sources)}});
    if (auto sent = co_await commands.send(std::move(clear)); !sent) {
        quorel_log::error(kTarget, "Failed to send command to clear capture diagnostics");
    }
}

class LocalCaptureActor {
public:
    LocalCaptureActor(LocalCaptureInputs inputs, RequestSender own_requests, EventSender events,
                      RecordingEventSender recording)
        : ipc_(std::move(inputs.ipc)),
          pool_(std::move(inputs.pool)),
          commands_(std::move(inputs.commands)),
          executable_(std::move(inputs.executable)),
          own_requests_(std::move(own_requests)),
          events_(std::move(events)),
          recording_(std::move(recording)) {}

    boost::asio::awaitable<void> run(RequestReceiver requests, quorel_async::CancellationToken stop,
                                     quorel_async::CancellationToken stopped) {
        for (;;) {
            auto next = co_await quorel_async::select(stop.cancelled_op(), requests.recv_op());
            if (next.index() == 0) {
                break;
            }
            auto request = std::get<1>(std::move(next));
            if (!request) {
                quorel_log::debug(kTarget, "Local capture preview actor request channel closed");
                break;
            }
            auto handled = co_await handle_request(std::move(*request));
            if (!handled) {
                quorel_log::error(kTarget, "Failed to handle local capture preview actor request: {}",
                                  handled.error());
            }
        }
        // Released before the stop is reported, so that the process's
        // termination has started while the runtime still runs.
        session_.reset();
        stopped.cancel();
    }

private:
    boost::asio::awaitable<Result> handle_request(LocalCaptureActorRequest request) {
        if (auto* forwarded = std::get_if<request::ServiceMessage>(&request)) {
            co_return co_await forwarded->message.visit([this](auto& message) { return on(message); });
        }
        co_return co_await handle_capture_request(request);
    }

    // --- The service's messages ---

    boost::asio::awaitable<Result> on(LocalCaptureServiceMessage::SourceReady& message) {
        GenericCommand ready = command_of(CommandKind{CommandKind::CaptureDiagnosticsReady{std::move(message.source)}});
        co_return co_await send_command(std::move(ready));
    }

    boost::asio::awaitable<Result> on(LocalCaptureServiceMessage::MediaUpdates& message) {
        event::MediasFinalized finalized{std::move(message.context), std::move(message.updates)};
        // Those who watch may have gone: only the recording's own channel counts.
        static_cast<void>(events_.send(finalized));
        if (!recording_.send(RecordingEvent{std::move(finalized)})) {
            co_return std::unexpected(std::string("Failed to forward medias finalized to event channel: channel closed"));
        }
        co_return Result();
    }

    boost::asio::awaitable<Result> on(LocalCaptureServiceMessage::StatusUpdate& message) {
        if (session_) {
            session_->descriptor.status = message.status;
        } else {
            quorel_log::warn(kTarget, "Received status update for non-existing session");
        }
        co_return forward_status(std::move(message.status));
    }

    boost::asio::awaitable<Result> on(LocalCaptureServiceMessage::PreviewVideoPacket& message) {
        auto sample = quorel_sample::video::serialization::deserialize(std::move(message.packet), pool_);
        if (!sample) {
            quorel_log::warn(kTarget, "Failed to deserialize video packet from local capture preview actor: {}",
                             sample.error().message);
            co_return Result();
        }
        if (!events_.send(event::PreviewVideoPacket{std::move(message.source), std::move(*sample)})) {
            quorel_log::error(kTarget, "Failed to forward video packet to local capture preview actor: channel closed");
        }
        co_return Result();
    }

    boost::asio::awaitable<Result> on(LocalCaptureServiceMessage::PreviewAudioPacket& message) {
        auto sample = quorel_sample::audio::serialization::deserialize(std::move(message.packet), pool_);
        if (!sample) {
            quorel_log::warn(kTarget, "Failed to deserialize audio packet from local capture preview actor: {}",
                             sample.error().message);
            co_return Result();
        }
        if (!events_.send(event::PreviewAudioPacket{std::move(message.source), std::move(*sample)})) {
            quorel_log::error(kTarget, "Failed to forward audio packet to local capture preview actor: channel closed");
        }
        co_return Result();
    }

    boost::asio::awaitable<Result> on(LocalCaptureServiceMessage::ErrorPacket& message) {
        auto error = std::make_shared<const quorel_store::LocalCaptureError>(std::move(message.error));
        static_cast<void>(events_.send(event::ErrorPacket{message.source, error}));
        if (!recording_.send(RecordingEvent{event::ErrorPacket{message.source, error}})) {
            co_return std::unexpected(std::string("Failed to forward error packet to event channel: channel closed"));
        }
        if (!message.source) {
            co_return Result();
        }
        GenericCommand diagnostics = command_of(
            CommandKind{CommandKind::CaptureDiagnosticsError{std::move(*message.source), readable_error(*error)}});
        co_return co_await send_command(std::move(diagnostics));
    }

    // To those who watch, and to the recording, which must not miss it.
    Result forward_status(std::optional<quorel_store::LocalCaptureStatus> status) {
        static_cast<void>(events_.send(event::StatusUpdate{status}));
        if (!recording_.send(RecordingEvent{event::StatusUpdate{std::move(status)}})) {
            return std::unexpected(std::string("Failed to forward status update to event channel: channel closed"));
        }
        return {};
    }

    boost::asio::awaitable<Result> send_command(GenericCommand command) {
        if (auto sent = co_await commands_.send(std::move(command)); !sent) {
            co_return std::unexpected(std::string(sent.error().message()));
        }
        co_return Result();
    }

    // --- The session ---

    // Whether the current session must be left alone now. A start not yet
    // reported as `Recording` stops counting once the process has ended.
    boost::asio::awaitable<bool> session_busy() {
        if (is_recording(session_->descriptor.status)) {
            co_return true;
        }
        if (!session_->recording_sent) {
            co_return false;
        }
        const auto status = co_await session_->service->state();
        co_return status.kind != quorel::service::handle::ServiceStatus::Kind::Exited;
    }

    boost::asio::awaitable<Result> handle_capture_request(const LocalCaptureActorRequest& request) {
        bool busy = false;
        if (session_) {
            busy = co_await session_busy();
        }
        if (needs_new_session(session_ ? &session_->descriptor : nullptr, busy, request)) {
            std::optional<SessionDescriptor> previous;
            if (session_) {
                auto terminated = co_await terminate_session();
                if (!terminated) {
                    co_return std::unexpected(std::move(terminated.error()));
                }
                previous = std::move(*terminated);
            }
            CO_TRY(co_await create_session_for_request(request, std::move(previous)));
        } else if (!busy) {
            quorel_log::debug(kTarget, "Existing local capture session is compatible, preserving the current one");
        }
        CO_TRY(co_await apply(request));
        if (!session_ || !session_->descriptor.previewed_sources.empty() || session_->descriptor.kept_for_recorder) {
            co_return Result();
        }
        if (co_await session_busy()) {
            quorel_log::debug(kTarget, "Local capture session is busy, not dropping");
            co_return Result();
        }
        quorel_log::debug(kTarget, "Dropping expired local capture session");
        CO_TRY(co_await terminate_session());
        co_return Result();
    }

    boost::asio::awaitable<Result> apply(const LocalCaptureActorRequest& request) {
        if (std::holds_alternative<request::PrepareSources>(request)) {
            if (session_) {
                session_->descriptor.kept_for_recorder = true;
            }
            co_return Result();
        }
        if (std::holds_alternative<request::ReleaseSources>(request)) {
            if (session_) {
                session_->descriptor.kept_for_recorder = false;
            }
            co_return Result();
        }
        if (const auto* preview = std::get_if<request::StartPreview>(&request)) {
            if (session_) {
                add_previewed(session_->descriptor, preview->sources);
            }
            co_return Result();
        }
        if (std::holds_alternative<request::StopPreview>(request)) {
            if (!session_) {
                quorel_log::warn(kTarget, "Requested to stop preview for sources, but no session is running");
            } else {
                session_->descriptor.previewed_sources.clear();
            }
            co_return Result();
        }
        if (const auto* start = std::get_if<request::StartRecording>(&request)) {
            if (!session_ || !contains_all(session_->descriptor.sources, start->sources)) {
                co_return std::unexpected(std::string("Can't start recording, session does not have the required sources"));
            }
            std::vector<std::string> ids;
            for (const auto& spec : start->sources) {
                ids.push_back(spec.source);
            }
            quorel_store::LocalCaptureMainMessage message{
                quorel_store::LocalCaptureMainMessage::StartRecording{std::move(ids), start->options}};
            CO_TRY(co_await session_->service->send(message));
            session_->recording_sent = true;
            co_return Result();
        }
        using Main = quorel_store::LocalCaptureMainMessage;
        std::optional<Main> message;
        std::string_view verb;
        if (std::holds_alternative<request::StopRecording>(request)) {
            message.emplace(Main::StopRecording{});
            verb = "stop";
        } else if (std::holds_alternative<request::PauseRecording>(request)) {
            message.emplace(Main::PauseRecording{});
            verb = "pause";
        } else if (std::holds_alternative<request::ResumeRecording>(request)) {
            message.emplace(Main::ResumeRecording{});
            verb = "resume";
        }
        if (!message) {
            // Restart asks for nothing more than the session.
            co_return Result();
        }
        if (!session_) {
            quorel_log::warn(kTarget, "Requested to {} recording, but no session is running", verb);
            co_return Result();
        }
        CO_TRY(co_await session_->service->send(*message));
        if (verb == "stop") {
            session_->recording_sent = false;
        }
        co_return Result();
    }

    boost::asio::awaitable<Terminated> terminate_session() {
        if (!session_) {
            co_return std::nullopt;
        }
        if (is_busy(session_->descriptor, session_->recording_sent)) {
            const auto status = co_await session_->service->state();
            if (status.kind != quorel::service::handle::ServiceStatus::Kind::Exited) {
                co_return std::unexpected(std::string("Can't terminate a busy session that is still going"));
            }
        }
        quorel_log::debug(kTarget, "Terminating existing local capture session");
        LocalCaptureSession session = std::move(*session_);
        session_.reset();
        // Sends `Exit`, and kills the process once the time is out.
        co_await session.service->terminate(std::chrono::duration_cast<std::chrono::milliseconds>(
            quorel_time::tunable("local_capture_terminate_timeout", kTerminateTimeout)));
        if (auto forwarded = forward_status(std::nullopt); !forwarded) {
            quorel_log::error(kTarget, "{}", forwarded.error());
        }
        co_return std::move(session.descriptor);
    }

    boost::asio::awaitable<Result> create_session_for_request(const LocalCaptureActorRequest& request,
                                                              std::optional<SessionDescriptor> previous) {
        auto chosen = sources_for_new_session(request, previous);
        if (!chosen) {
            co_return std::unexpected(std::move(chosen.error()));
        }
        if (!*chosen) {
            co_return Result();
        }
        quorel_store::LocalCaptureArgs args{(*chosen)->sources, quorel_store::LocalCaptureQueueConfiguration::Balanced};
        quorel::service::handle::SpawnOptions options;
        options.executable = executable_;
        // Source detection and the capture service take the same screen path.
        if (auto screen_path = util::directory::screen_path_file()) {
            options.environment.emplace_back(util::directory::kScreenPathVariable, screen_path->string());
        }
        auto spawned = co_await Service::spawn(ipc_, args, std::move(options));
        if (!spawned) {
            co_return std::unexpected(std::move(spawned.error()));
        }
        auto service = std::make_shared<const Service>(std::move(*spawned));
        SessionDescriptor descriptor{std::move((*chosen)->sources), std::move((*chosen)->previewed_sources),
                                     std::nullopt, (*chosen)->kept_for_recorder};
        quorel_log::info(kTarget, "Starting new local capture session (descriptor: {})", debug_text(descriptor));
        auto messages = co_await service->take_receiver();
        if (!messages) {
            co_return std::unexpected(std::move(messages.error()));
        }
        const auto executor = co_await boost::asio::this_coro::executor;
        back_off_->started();
        quorel_async::spawn(executor, watch_preview_service(std::move(*messages), own_requests_, service, events_,
                                                            recording_, back_off_, commands_));
        std::vector<std::string> ids;
        for (const auto& spec : descriptor.sources) {
            ids.push_back(spec.source);
        }
        quorel_async::spawn(executor, reset_diagnostics(std::move(ids), commands_));
        session_ = LocalCaptureSession{std::move(descriptor), std::move(service), false};
        co_return Result();
    }

    quorel::ipc::IpcManager ipc_;
    quorel_shared_pool::ConsumerPool pool_;
    CommandSender commands_;
    std::string executable_;
    RequestSender own_requests_;
    EventSender events_;
    std::shared_ptr<SharedRestartBackOff> back_off_ = std::make_shared<SharedRestartBackOff>();
    RecordingEventSender recording_;
    std::optional<LocalCaptureSession> session_;
};

boost::asio::awaitable<void> run_actor(std::shared_ptr<LocalCaptureActor> actor, RequestReceiver requests,
                                       quorel_async::CancellationToken stop, quorel_async::CancellationToken stopped) {
    co_await actor->run(std::move(requests), std::move(stop), std::move(stopped));
}

}  // namespace

LocalCaptureActorHandle spawn(const quorel_async::Executor& executor, LocalCaptureInputs inputs) {
    auto [requests, receiver] = quorel_async::mpsc::channel<LocalCaptureActorRequest>(kRequestCapacity);
    auto [events, first_subscriber] = quorel_async::broadcast::channel<LocalCaptureEvent>(kEventCapacity);
    { auto dropped = std::move(first_subscriber); }
    quorel_async::CancellationToken stop;
    quorel_async::CancellationToken stopped;
    auto recording_events = std::make_shared<RecordingEventsChannel>();
    auto actor = std::make_shared<LocalCaptureActor>(std::move(inputs), requests, events, recording_events->sender());
    quorel_async::spawn(executor, run_actor(std::move(actor), std::move(receiver), stop, stopped));
    return LocalCaptureActorHandle(std::move(requests), std::move(events), std::move(stop), std::move(stopped),
                                   std::move(recording_events));
}

boost::asio::awaitable<SendResult> LocalCaptureActorHandle::prepare_sources(std::vector<SourceSpec> sources) const {
    return send_request(requests_, {request::PrepareSources{std::move(sources)}});
}
boost::asio::awaitable<SendResult> LocalCaptureActorHandle::start_preview(std::vector<SourceSpec> sources) const {
    return send_request(requests_, {request::StartPreview{std::move(sources)}});
}
boost::asio::awaitable<SendResult> LocalCaptureActorHandle::stop_preview() const {
    return send_request(requests_, {request::StopPreview{}});
}
boost::asio::awaitable<SendResult> LocalCaptureActorHandle::start_recording(
    std::vector<SourceSpec> sources, quorel_store::LocalCaptureRecordingOptions options) const {
    return send_request(requests_, {request::StartRecording{std::move(sources), std::move(options)}});
}
boost::asio::awaitable<SendResult> LocalCaptureActorHandle::stop_recording() const {
    return send_request(requests_, {request::StopRecording{}});
}
boost::asio::awaitable<SendResult> LocalCaptureActorHandle::pause_recording() const {
    return send_request(requests_, {request::PauseRecording{}});
}
boost::asio::awaitable<SendResult> LocalCaptureActorHandle::resume_recording() const {
    return send_request(requests_, {request::ResumeRecording{}});
}
boost::asio::awaitable<SendResult> LocalCaptureActorHandle::restart() const {
    return send_request(requests_, {request::Restart{}});
}
boost::asio::awaitable<SendResult> LocalCaptureActorHandle::release_sources() const {
    return send_request(requests_, {request::ReleaseSources{}});
}
boost::asio::awaitable<void> LocalCaptureActorHandle::shutdown() const {
    stop_.cancel();
    co_await stopped_.cancelled();
}

}  // namespace quorel::process::main::runtime::actors::local_capture

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::local_capture::LocalCaptureActorRequest);
QUOREL_BROADCAST_INSTANTIATE(quorel::process::main::runtime::actors::local_capture::LocalCaptureEvent);
