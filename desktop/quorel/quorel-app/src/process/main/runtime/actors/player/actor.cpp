// The player actor: one preview session of single medias at a time, each
// session with a `player` service process of its own, a watcher that feeds
// the service's messages back into the actor's channel (and has a crashed
// service started again after the services' back-off) and a ticker that
// asks the actor to announce the medias that have become ready.

#include "quorel/process/main/runtime/actors/player/actor.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorel/process/main/runtime/actors/notification/notification.hpp"
#include "quorel/process/main/runtime/actors/player/handle.hpp"
#include "quorel/process/main/runtime/actors/restart_back_off.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model_service_records.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/service/definitions.hpp"
#include "quorel/service/services/player/session.hpp"
#include "quorel/service/typed.hpp"

namespace quorel::process::main::runtime::actors::player {
namespace {

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::player";
constexpr auto kReadyCheckInterval = std::chrono::milliseconds(100);

using Outcome = std::expected<void, std::string>;
using PlayerService = quorel::service::handle::TypedServiceHandle<quorel::service::definitions::PlayerService>;
using quorel_store::PlayerMainMessage;
using quorel_store::PlayerServiceMessage;
using Requests = quorel_async::mpsc::Sender<PlayerActorRequest>;

struct Session {
    Session(std::string project_id, std::string session_id, std::vector<quorel_store::PlayerMedia> medias,
            std::vector<std::string> pending, std::shared_ptr<const PlayerService> service, bool autoplay,
            std::uint64_t start)
        : project_id(std::move(project_id)),
          session_id(std::move(session_id)),
          medias(std::move(medias)),
          pending(std::move(pending)),
          service(std::move(service)),
          autoplay(autoplay),
          start(start) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The ticker stops before the service is terminated.
    ~Session() { session_token.cancel(); }

    std::string project_id;
    std::string session_id;
    std::vector<quorel_store::PlayerMedia> medias;
    // Not yet announced to the service, in the registered order.
    std::vector<std::string> pending;
    // Dropping it terminates the process in the background. Shared only with
    // the watcher, weakly, for the status of its end.
    std::shared_ptr<const PlayerService> service;
    quorel_async::CancellationToken ready_token;
    quorel_async::CancellationToken session_token;
    double time = 0;
    double duration = 0;
    bool autoplay = false;
    // Which of the actor's service starts this session runs on.
    std::uint64_t start = 0;
    // Where a session started again after a crash goes once its medias are
    // announced: where the crashed one was.
    std::optional<double> resume_at;
    quorel_store::PlayerStatus status = quorel_store::PlayerStatus::Paused;
};

struct PlayerActor {
    std::unique_ptr<Session> session;
    quorel::ipc::IpcManager ipc;
    // Handed to each session's watcher and ticker; also keeps the channel
    // open while the actor lives.
    Requests self;
    CommandSender commands;
    quorel_shared_pool::ConsumerPool pool;
    window::WindowActorHandle window;
    std::shared_ptr<quorel_store_core::StoreManager> store;
    std::string executable;
    quorel_async::mpsc::Receiver<PlayerActorRequest> receiver;
    quorel_async::CancellationToken shutdown;
    quorel_async::CancellationToken stopped;
    std::shared_ptr<SharedRestartBackOff> back_off = std::make_shared<SharedRestartBackOff>();
    std::uint64_t starts = 0;
};

// Forwards the service's messages in their order until the service's
// stream ends; then, when the service crashed, asks for its session to be
// started again after the back-off's pause. The watcher holds the service
// weakly: a service whose session was dropped had its termination requested,
// so its end is never a crash.
boost::asio::awaitable<void> watch_service(quorel_async::mpsc::Receiver<PlayerServiceMessage> messages,
                                           Requests actor, std::weak_ptr<const PlayerService> service,
                                           std::uint64_t start, std::shared_ptr<SharedRestartBackOff> back_off,
                                           CommandSender commands) {
    for (;;) {
        auto message = co_await messages.recv();
        if (!message) {
            break;
        }
        PlayerActorRequest forwarded(
            request::ServiceMessage{std::make_shared<PlayerServiceMessage>(std::move(*message))});
        auto sent = co_await actor.send(std::move(forwarded));
        if (!sent) {
            quorel_log::error(kTarget, "Failed to forward service message to player actor: {}", sent.error().message());
            co_return;
        }
    }
    quorel_log::debug(kTarget, "Player service handle closed");
    auto held = service.lock();
    if (!held) {
        co_return;
    }
    const auto status = co_await held->state();
    held.reset();
    if (!status.crashed()) {
        co_return;
    }
    const RestartBackOff::Decision decision = back_off->crashed();
    quorel_log::info(kTarget, "Detected that player service has crashed, restarting in {} ms...",
                     std::chrono::duration_cast<std::chrono::milliseconds>(decision.delay).count());
    if (decision.tell_user) {
        co_await notification::tell_of_repeated_crashes(
            std::move(commands), "The media player keeps stopping",
            "It is started again after a pause; the project itself is not affected.", kTarget);
    }
    co_await quorel_async::sleep(decision.delay);
    // A session dropped meanwhile released its service: nothing to restart.
    if (service.expired()) {
        co_return;
    }
    PlayerActorRequest restart(request::Restart{start});
    if (auto sent = co_await actor.send(std::move(restart)); !sent) {
        quorel_log::error(kTarget, "Failed to request service restart from player actor: {}", sent.error().message());
    }
}

boost::asio::awaitable<void> request_medias_ready_check(quorel_async::CancellationToken session,
                                                        quorel_async::CancellationToken ready, Requests actor) {
    for (;;) {
        auto waited = co_await quorel_async::select(session.cancelled_op(), ready.cancelled_op(),
                                                    quorel_async::sleep_op(kReadyCheckInterval));
        if (waited.index() != 2) {
            co_return;
        }
        // A dropped session does not wait for room any longer.
        auto sent = co_await quorel_async::select(session.cancelled_op(),
                                                  actor.send_op(PlayerActorRequest(request::MediasReadyCheck{})));
        if (sent.index() == 0) {
            co_return;
        }
        if (auto& result = std::get<1>(sent); !result) {
            quorel_log::error(kTarget, "Failed to request medias ready check: {}", result.error().message());
        }
    }
}

boost::asio::awaitable<std::expected<std::unique_ptr<Session>, std::string>> spawn_service(
    PlayerActor& actor, request::Register registration) {
    std::vector<std::string> pending;
    for (const auto& media : registration.medias) {
        if (media.start_offset && !quorel::service::services::player::session::valid_start_offset(*media.start_offset)) {
            co_return std::unexpected(fmt::format("Invalid start offset {} for media {}", *media.start_offset, media.id));
        }
        pending.push_back(media.id);
    }
    const quorel_store::PlayerArgs args{registration.medias};
    quorel::service::handle::SpawnOptions options;
    options.executable = actor.executable;
    auto spawned = co_await PlayerService::spawn(actor.ipc, args, std::move(options));
    if (!spawned) {
        co_return std::unexpected(std::move(spawned.error()));
    }
    auto service = std::make_shared<const PlayerService>(std::move(*spawned));
    auto session = std::make_unique<Session>(std::move(registration.project_id), std::move(registration.session_id),
                                             std::move(registration.medias), std::move(pending), service,
                                             registration.autoplay.value_or(false), ++actor.starts);
    auto messages = co_await session->service->take_receiver();
    if (!messages) {
        // A service that ended before its messages were taken ended during
        // its start: its watcher finds its stream over and judges its end.
        const auto status = co_await service->state();
        if (status.kind != quorel::service::handle::ServiceStatus::Kind::Exited) {
            co_return std::unexpected(std::move(messages.error()));
        }
        messages = quorel_async::mpsc::channel<PlayerServiceMessage>(1).second;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    actor.back_off->started();
    quorel_async::spawn(executor, watch_service(std::move(*messages), actor.self, service, session->start,
                                                actor.back_off, actor.commands));
    quorel_async::spawn(executor, request_medias_ready_check(session->session_token, session->ready_token, actor.self));
    co_return session;
}

// Messages are built in locals: g++ 12 moves temporaries of a co_await
// expression into the coroutine frame bitwise.
boost::asio::awaitable<Outcome> send(const Session& session, const PlayerMainMessage& message) {
    co_return co_await session.service->send(message);
}

// From the start again when the service reported the end.
boost::asio::awaitable<Outcome> play(const Session& session) {
    if (session.status == quorel_store::PlayerStatus::End) {
        const PlayerMainMessage rewind{PlayerMainMessage::Seek{0.0}};
        CO_TRY(co_await send(session, rewind));
    }
    const PlayerMainMessage message{PlayerMainMessage::Play{}};
    co_return co_await send(session, message);
}

boost::asio::awaitable<Outcome> check_medias_ready(PlayerActor& actor) {
    Session* session = actor.session.get();
    if (session == nullptr || session->pending.empty()) {
        co_return Outcome();
    }
    {
        // Held across the sends: the store does not change under a check.
        auto view = co_await actor.store->view()->read();
        ReadyScan scan = scan_ready_medias(view->root, session->project_id, session->medias, session->pending);
        for (auto& update : scan.updates) {
            const std::string id = update.id;
            const PlayerMainMessage message{std::move(update)};
            CO_TRY(co_await send(*session, message));
            std::erase(session->pending, id);
        }
        if (scan.error) {
            co_return std::unexpected(std::move(*scan.error));
        }
    }
    if (!session->pending.empty()) {
        co_return Outcome();
    }
    session->ready_token.cancel();
    if (session->resume_at) {
        const PlayerMainMessage seek{PlayerMainMessage::Seek{*session->resume_at}};
        session->resume_at.reset();
        CO_TRY(co_await send(*session, seek));
    }
    if (!session->autoplay) {
        co_return Outcome();
    }
    session->autoplay = false;
    // The actor is its channel's only reader: waiting for room there would
    // never end. With the channel full it plays at once instead.
    auto offered = actor.self.try_send(PlayerActorRequest(request::Play{session->session_id}));
    if (offered) {
        co_return Outcome();
    }
    if (!offered.error().is_full()) {
        co_return std::unexpected(std::string(offered.error().message()));
    }
    co_return co_await play(*session);
}

void show_frame(const PlayerActor& actor, PlayerServiceMessage::VideoPacket& video) {
    // Opened even without a session, so that its shared buffer is released.
    auto sample = quorel_sample::video::serialization::deserialize(std::move(video.packet), actor.pool);
    if (!sample) {
        quorel_log::warn(kTarget, "Failed to deserialize video packet from player actor: {}", sample.error().message);
        return;
    }
    if (!actor.session) {
        return;
    }
    std::vector<quorel_window::handle::ChannelFrame> frames;
    frames.push_back({video.media_id, std::move(*sample)});
    auto pushed = actor.window.try_push_frames(std::move(frames));
    if (!pushed) {
        quorel_log::error(kTarget, "Failed to update framebuffer data from player actor: {}", pushed.error());
    }
}

// Service messages carry no session id: they go to the session registered now.
boost::asio::awaitable<Outcome> handle_service_message(PlayerActor& actor, PlayerServiceMessage& message) {
    if (auto* video = message.get_if<PlayerServiceMessage::VideoPacket>()) {
        show_frame(actor, *video);
        co_return Outcome();
    }
    const auto* update = message.get_if<PlayerServiceMessage::UpdatePlayer>();
    if (update == nullptr || !actor.session) {
        co_return Outcome();
    }
    Session& session = *actor.session;
    session.status = update->status;
    session.time = update->time;
    session.duration = update->duration;
    quorel_store::GenericCommand command;
    command.kind = quorel_store::CommandKind{
        quorel_store::CommandKind::PlayerUpdate{session.time, session.duration, session.status}};
    command.scope = quorel_store::Scope{quorel_store::ProjectScope{session.project_id}};
    auto sent = co_await actor.commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected("Failed to send player update command: " + std::string(sent.error().message()));
    }
    co_return Outcome();
}

// The session a request names, or none: without a session the request is
// dropped silently, for another session with `warning`.
Session* named_session(const PlayerActor& actor, const std::string& session_id, std::string_view verb,
                       std::string_view rest = "but session is different") {
    if (!actor.session) {
        return nullptr;
    }
    if (actor.session->session_id != session_id) {
        quorel_log::warn(kTarget, "Attempted to {} session {} from player actor, {}", verb, session_id, rest);
        return nullptr;
    }
    return actor.session.get();
}

// The session whose service crashed, on a new service with its medias (each
// announced again as it is ready), at its last time, autoplay as it was. A
// session registered since is left alone; a failed start keeps the session
// as it was, its service ended.
boost::asio::awaitable<Outcome> restart(PlayerActor& actor, std::uint64_t start) {
    if (!actor.session || actor.session->start != start) {
        co_return Outcome();
    }
    quorel_log::info(kTarget, "Restarting player session...");
    const Session& crashed = *actor.session;
    request::Register again{crashed.project_id, crashed.session_id, crashed.medias, crashed.autoplay};
    const double time = crashed.time;
    auto started = co_await spawn_service(actor, std::move(again));
    if (!started) {
        co_return std::unexpected(std::move(started.error()));
    }
    (*started)->resume_at = time;
    actor.session = std::move(*started);
    co_return Outcome();
}

boost::asio::awaitable<Outcome> handle(PlayerActor& actor, PlayerActorRequest request) {
    if (auto* registration = std::get_if<request::Register>(&request)) {
        if (actor.session && actor.session->session_id == registration->session_id) {
            co_return Outcome();
        }
        request::Register started_for = std::move(*registration);
        auto started = co_await spawn_service(actor, std::move(started_for));
        if (!started) {
            co_return std::unexpected(std::move(started.error()));
        }
        // The old session's service is terminated only now that the new one runs.
        actor.session = std::move(*started);
        co_return Outcome();
    }
    if (auto* unregister = std::get_if<request::Unregister>(&request)) {
        if (named_session(actor, unregister->session_id, "unregister", "but it is not registered") != nullptr) {
            actor.session.reset();
        }
        co_return Outcome();
    }
    if (auto* asked = std::get_if<request::Play>(&request)) {
        if (Session* session = named_session(actor, asked->session_id, "play")) {
            co_return co_await play(*session);
        }
        co_return Outcome();
    }
    if (auto* asked = std::get_if<request::Pause>(&request)) {
        if (Session* session = named_session(actor, asked->session_id, "pause")) {
            const PlayerMainMessage message{PlayerMainMessage::Pause{}};
            co_return co_await send(*session, message);
        }
        co_return Outcome();
    }
    if (auto* asked = std::get_if<request::Seek>(&request)) {
        if (Session* session = named_session(actor, asked->session_id, "seek")) {
            const PlayerMainMessage message{PlayerMainMessage::Seek{asked->time}};
            co_return co_await send(*session, message);
        }
        co_return Outcome();
    }
    if (std::holds_alternative<request::MediasReadyCheck>(request)) {
        co_return co_await check_medias_ready(actor);
    }
    if (const auto* crashed = std::get_if<request::Restart>(&request)) {
        co_return co_await restart(actor, crashed->start);
    }
    co_return co_await handle_service_message(actor, *std::get<request::ServiceMessage>(request).message);
}

boost::asio::awaitable<void> run(PlayerActor actor) {
    for (;;) {
        auto event = co_await quorel_async::select(actor.shutdown.cancelled_op(), actor.receiver.recv_op());
        if (event.index() == 0) {
            break;
        }
        auto request = std::get<1>(std::move(event));
        if (!request) {
            quorel_log::debug(kTarget, "Player actor request channel closed");
            break;
        }
        auto handled = co_await handle(actor, std::move(*request));
        if (!handled) {
            quorel_log::error(kTarget, "Failed to handle player actor request: {}", handled.error());
        }
    }
    actor.stopped.cancel();
    // Leaving drops the session: its ticker stops and its service is terminated.
}

}  // namespace

ReadyScan scan_ready_medias(const quorel_store::Root& root, const std::string& project_id,
                            const std::vector<quorel_store::PlayerMedia>& medias,
                            const std::vector<std::string>& pending) {
    ReadyScan scan;
    const quorel_store::Project* project = quorel_store_core::find_project(root, project_id);
    if (project == nullptr) {
        return scan;
    }
    for (const auto& id : pending) {
        // Two registered medias of one id are announced once.
        if (std::any_of(scan.updates.begin(), scan.updates.end(), [&](const auto& u) { return u.id == id; })) {
            continue;
        }
        auto registered = std::find_if(medias.begin(), medias.end(), [&](const auto& m) { return m.id == id; });
        if (registered == medias.end()) {
            scan.error = "Media " + id + " not found in session player medias " + project_id;
            return scan;
        }
        const quorel_store::Media* media = quorel_store_core::find_media(*project, id);
        if (media == nullptr) {
            quorel_log::warn(kTarget, "Media {} not found in project {}", id, project_id);
            continue;
        }
        if (!media->location || !media->duration || !media->status.get_if<quorel_store::MediaStatus::Ready>()) {
            continue;
        }
        scan.updates.push_back(PlayerMainMessage::MediaUpdate{std::string(media->id), quorel_store::FilePath{*media->location},
                                                              registered->start_offset.value_or(0.0),
                                                              *media->duration});
    }
    return scan;
}

PlayerActorHandle spawn(const quorel_async::Executor& executor, playback::PlaybackInputs inputs) {
    auto [sender, receiver] = quorel_async::mpsc::channel<PlayerActorRequest>(kRequestCapacity);
    quorel_async::CancellationToken shutdown;
    quorel_async::CancellationToken stopped;
    PlayerActor actor{nullptr,
                      std::move(inputs.ipc),
                      sender,
                      std::move(inputs.commands),
                      std::move(inputs.pool),
                      std::move(inputs.window),
                      std::move(inputs.store),
                      std::move(inputs.executable),
                      std::move(receiver),
                      shutdown,
                      stopped};
    quorel_async::spawn(executor, run(std::move(actor)));
    return PlayerActorHandle(std::move(sender), std::move(shutdown), std::move(stopped));
}

}  // namespace quorel::process::main::runtime::actors::player

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::player::PlayerActorRequest);
