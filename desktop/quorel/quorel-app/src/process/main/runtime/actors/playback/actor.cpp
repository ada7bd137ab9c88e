/*
 * Runs the playback service for the registered project and relays between it, the store and the
 * window. One actor loop handles store updates and requests in turn, and it alone changes the
 * session. Each service gets a watcher coroutine that feeds the service's messages into the
 * actor's request channel and asks for a restart after a crash. A new service is sent a full store
 * snapshot first, then only patches with a higher sequence number. Actor and watchers share the
 * restart back-off, which outlives single sessions.
 */
#include "quorel/process/main/runtime/actors/playback/actor.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quorel/process/main/runtime/actors/notification/notification.hpp"
#include "quorel_async/broadcast.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::playback {
namespace {

using quorel_store::PlaybackMainMessage;
using quorel_store::PlaybackServiceMessage;
using Outcome = std::expected<void, std::string>;
using ServiceMessages = quorel_async::mpsc::Receiver<PlaybackServiceMessage>;

constexpr std::string_view kFramebufferId = "playback";

// What the actor knows of the current service. The session owns a reference to the process while
// the watcher holds a weak one, so dropping the session is what lets the service go. Time,
// duration, status and metadata repeat the service's last report and keep their defaults until the
// first one arrives.
struct PlaybackActorSession {
    std::string project_id;
    std::shared_ptr<const PlaybackServiceProcess> service;
    double time = 0.0;
    double duration = 0.0;
    std::optional<quorel_store::VideoMetadata> metadata;
    quorel_store::PlaybackStatus status = quorel_store::PlaybackStatus::Paused;
    // The sequence of the last snapshot sent: records up to it were
    // broadcast before the snapshot was taken and are already in it.
    std::uint32_t snapshot_sequence = 0;
    // The position a restart after a crash handed the service again.
    std::optional<double> restored;
};

using SharedBackOff = SharedRestartBackOff;

// Forwards the service's messages to the actor in their order; at the end of
// the stream, asks for a restart when the service crashed. The watcher holds
// the service weakly: a service whose session was dropped had its
// termination requested, so its end is never a crash.
boost::asio::awaitable<void> watch_service(ServiceMessages messages, PlaybackActorHandle actor,
                                           std::weak_ptr<const PlaybackServiceProcess> service,
                                           std::shared_ptr<SharedBackOff> back_off, CommandSender commands) {
    for (;;) {
        auto message = co_await messages.recv();
        if (!message) {
            break;
        }
        PlaybackActorRequest forwarded(request::ServiceMessage{
            std::make_shared<PlaybackServiceMessage>(std::move(*message))});
        // Waits while the actor's channel is full, so a busy actor slows the forwarding down
        // instead of losing messages. A failure means that the actor is gone, and then there is no
        // one to restart the service either.
        auto sent = co_await actor.requests().send(std::move(forwarded));
        if (!sent) {
            quorel_log::error(kPlaybackTarget, "Failed to forward service message to playback actor: {}",
                              sent.error().message());
            co_return;
        }
    }
    quorel_log::debug(kPlaybackTarget, "Playback service handle closed");
    auto held = service.lock();
    if (!held) {
        co_return;
    }
    auto status = co_await held->state();
    // Given up before the pause below. Kept any longer, this reference would hold the service
    // alive and the expired() test after the sleep could never report a dropped session.
    held.reset();
    // An end without a crash is not followed by a restart; the session stays in place until it is
    // unregistered, replaced or restarted.
    if (!status.crashed()) {
        co_return;
    }
    // Records the crash and yields both the length of the pause and whether the user should hear
    // of it. The notification goes out before the pause, so that it is not held back by the delay.
    const RestartBackOff::Decision decision = back_off->crashed();
    quorel_log::info(kPlaybackTarget, "Detected that playback service has crashed, restarting in {} ms...",
                     std::chrono::duration_cast<std::chrono::milliseconds>(decision.delay).count());
    if (decision.tell_user) {
        co_await notification::tell_of_repeated_crashes(
            std::move(commands), "The preview keeps stopping",
            "It is started again after a pause; the project itself is not affected.", kPlaybackTarget);
    }
    co_await quorel_async::sleep(decision.delay);
    // A session dropped meanwhile released its service: nothing to restart.
    if (service.expired()) {
        co_return;
    }
    auto restarted = co_await actor.requests().send(PlaybackActorRequest(request::Restart{.after_crash = true}));
    if (!restarted) {
        quorel_log::error(kPlaybackTarget, "Failed to request service restart from playback actor: {}",
                          restarted.error().message());
    }
}

// Owns the session and the receiving ends of both channels. Handlers run to completion one after
// another, so no second request is handled while one of them awaits. The handle in self_ leads
// back to the actor's own channel: it is given to each watcher, and restart uses it to queue a
// seek.
class PlaybackActor {
public:
    PlaybackActor(PlaybackInputs inputs, SpawnProcess spawn_process, PlaybackActorHandle self,
                  quorel_async::mpsc::Receiver<PlaybackActorRequest> requests,
                  quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> store_updates)
        : inputs_(std::move(inputs)),
          spawn_process_(std::move(spawn_process)),
          self_(std::move(self)),
          requests_(std::move(requests)),
          store_updates_(std::move(store_updates)) {}

    boost::asio::awaitable<void> run();

private:
    // False once the store broadcast has closed.
    boost::asio::awaitable<bool> handle_store_update(
        std::expected<quorel_store_core::StoreUpdate, quorel_async::broadcast::RecvError> update);
    boost::asio::awaitable<Outcome> handle_request(PlaybackActorRequest request);
    boost::asio::awaitable<Outcome> handle_service_message(PlaybackServiceMessage message);
    boost::asio::awaitable<Outcome> restart(bool after_crash);
    boost::asio::awaitable<std::expected<PlaybackActorSession, std::string>> spawn_service(std::string project_id);
    // Sends to the session's service; nothing without a session.
    boost::asio::awaitable<Outcome> send(PlaybackMainMessage message);

    PlaybackInputs inputs_;
    SpawnProcess spawn_process_;
    PlaybackActorHandle self_;
    quorel_async::mpsc::Receiver<PlaybackActorRequest> requests_;
    quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> store_updates_;
    // Kept outside the session and shared with every watcher, so that crashes keep adding up
    // across restarts instead of starting afresh with each service.
    std::shared_ptr<SharedBackOff> back_off_ = std::make_shared<SharedBackOff>();
    std::optional<PlaybackActorSession> session_;
};

boost::asio::awaitable<void> PlaybackActor::run() {
    for (;;) {
        auto event = co_await quorel_async::select(store_updates_.recv_op(), requests_.recv_op());
        if (event.index() == 0) {
            if (!co_await handle_store_update(std::get<0>(std::move(event)))) {
                co_return;
            }
            continue;
        }
        auto request = std::get<1>(std::move(event));
        if (!request) {
            co_return;
        }
        // A failed request is logged and the loop goes on; only a closed channel ends the actor.
        if (auto handled = co_await handle_request(std::move(*request)); !handled) {
            quorel_log::error(kPlaybackTarget, "Failed to handle playback actor request: {}", handled.error());
        }
    }
}

boost::asio::awaitable<bool> PlaybackActor::handle_store_update(
    std::expected<quorel_store_core::StoreUpdate, quorel_async::broadcast::RecvError> update) {
    using quorel_async::broadcast::RecvError;
    if (update) {
        auto* records = std::get_if<0>(&update->value);
        // Only the patch alternative is forwarded. Without a session nothing needs keeping,
        // because the next service starts from a snapshot of its own.
        if (records == nullptr || !session_) {
            co_return true;
        }
        // With a snapshot at sequence 7 and an update holding records 6, 7 and 8, only 8 is sent
        // on. Sending 6 and 7 as well would apply changes that the snapshot already contains.
        std::erase_if(*records, [&](const quorel_store::GenericPatchRecord& record) {
            return record.sequence <= session_->snapshot_sequence;
        });
        if (records->empty()) {
            co_return true;
        }
        PlaybackMainMessage patch{PlaybackMainMessage::StorePatch{std::move(*records)}};
        if (auto sent = co_await send(std::move(patch)); !sent) {
            quorel_log::error(kPlaybackTarget, "Failed to handle store update in playback actor: {}", sent.error());
        }
        co_return true;
    }
    if (update.error().kind == RecvError::Kind::Closed) {
        quorel_log::debug(kPlaybackTarget, "Playback actor store update channel closed");
        co_return false;
    }
    quorel_log::warn(kPlaybackTarget, "Playback actor store update lagged by {} messages, resending snapshot...",
                     update.error().skipped);
    // The skipped patches cannot be fetched again, so the service gets the whole state in their
    // place.
    auto snapshot = co_await inputs_.store->snapshot();
    if (!session_) {
        co_return true;
    }
    // Read before the snapshot is moved into the message. Patches still waiting in the broadcast
    // may already be part of this snapshot, and the raised number makes the filter above drop
    // them.
    session_->snapshot_sequence = snapshot.patch_sequence;
    PlaybackMainMessage message{PlaybackMainMessage::StoreSnapshot{std::move(snapshot)}};
    if (auto sent = co_await send(std::move(message)); !sent) {
        quorel_log::error(kPlaybackTarget, "Failed to send store snapshot to playback service: {}", sent.error());
    }
    co_return true;
}

// Without a session this reports success, so play, pause, seek and parameter requests have no
// effect and raise no error while no project is registered.
boost::asio::awaitable<Outcome> PlaybackActor::send(PlaybackMainMessage message) {
    if (!session_) {
        co_return Outcome();
    }
    // The session may be replaced while the send waits.
    auto service = session_->service;
    co_return co_await service->send(message);
}

boost::asio::awaitable<Outcome> PlaybackActor::handle_request(PlaybackActorRequest request) {
    if (auto* registered = std::get_if<request::Register>(&request)) {
        // Registering the current project again keeps its service and position; a new process is
        // started only for a different project.
        if (session_ && session_->project_id == registered->project_id) {
            co_return Outcome();
        }
        // On failure the function returns before session_ is touched, so the previous project
        // keeps playing.
        auto spawned = co_await spawn_service(std::move(registered->project_id));
        if (!spawned) {
            co_return std::unexpected(std::move(spawned.error()));
        }
        // The new service is in place before the old one is told to end.
        session_.emplace(std::move(*spawned));
        co_return Outcome();
    }
    if (auto* unregistered = std::get_if<request::Unregister>(&request)) {
        if (!session_) {
            co_return Outcome();
        }
        // Guards against a late unregister: after A is registered and then replaced by B, an
        // unregister for A must not end B's session.
        if (session_->project_id != unregistered->project_id) {
            quorel_log::warn(kPlaybackTarget,
                             "Attempted to unregister project {} from playback actor, but it is not registered",
                             unregistered->project_id);
            co_return Outcome();
        }
        session_.reset();
        co_return Outcome();
    }
    if (std::holds_alternative<request::Play>(request)) {
        // After the end has been reached, play starts over. The seek must reach the service before
        // the play command, and if it cannot be sent, play is not sent either. The status tested
        // is the last one the service reported.
        if (session_ && session_->status == quorel_store::PlaybackStatus::End) {
            PlaybackMainMessage rewind{PlaybackMainMessage::Seek{0.0}};
            CO_TRY(co_await send(std::move(rewind)));
        }
        PlaybackMainMessage play{PlaybackMainMessage::Play{}};
        co_return co_await send(std::move(play));
    }
    if (std::holds_alternative<request::Pause>(request)) {
        PlaybackMainMessage pause{PlaybackMainMessage::Pause{}};
        co_return co_await send(std::move(pause));
    }
    if (auto* seek = std::get_if<request::Seek>(&request)) {
        PlaybackMainMessage message{PlaybackMainMessage::Seek{seek->time}};
        co_return co_await send(std::move(message));
    }
    if (auto* parameter = std::get_if<request::SetParameter>(&request)) {
        PlaybackMainMessage message{
            PlaybackMainMessage::SetParameter{std::move(parameter->key), std::move(parameter->value)}};
        co_return co_await send(std::move(message));
    }
    if (auto* forwarded = std::get_if<request::ServiceMessage>(&request)) {
        PlaybackServiceMessage message = std::move(*forwarded->message);
        co_return co_await handle_service_message(std::move(message));
    }
    // Restart is the one request left at this point. A new kind of request needs its own branch
    // above, since std::get throws for any other alternative.
    co_return co_await restart(std::get<request::Restart>(request).after_crash);
}

boost::asio::awaitable<Outcome> PlaybackActor::handle_service_message(PlaybackServiceMessage message) {
    if (auto* packet = message.get_if<PlaybackServiceMessage::VideoPacket>()) {
        // Opened with or without a session, so that a shared buffer is mapped
        // and released in either case.
        auto frame = quorel_sample::video::serialization::deserialize(std::move(packet->packet), inputs_.pool);
        // A packet that cannot be read costs one frame: it is logged and counted as handled, and
        // playback goes on with the next one.
        if (!frame) {
            quorel_log::warn(kPlaybackTarget, "Failed to deserialize video packet from playback actor: {}",
                             frame.error().message);
            co_return Outcome();
        }
        if (!session_) {
            co_return Outcome();
        }
        std::vector<quorel_window::handle::ChannelFrame> frames;
        frames.push_back({std::string(kFramebufferId), std::move(*frame)});
        // A frame the window does not accept is logged and dropped, not tried again.
        if (auto pushed = inputs_.window.try_push_frames(std::move(frames)); !pushed) {
            quorel_log::error(kPlaybackTarget, "Failed to update framebuffer data from playback actor: {}",
                              pushed.error());
        }
        co_return Outcome();
    }
    // Everything that is not a VideoPacket is taken for an UpdatePlayback. A further message kind
    // has to be handled before this line, because get_if returns null for it.
    auto& update = *message.get_if<PlaybackServiceMessage::UpdatePlayback>();
    if (!session_) {
        co_return Outcome();
    }
    // The report is kept in the session as well as sent to the store: restart takes the position
    // from it, and play looks at the status to decide whether to rewind.
    session_->status = update.status;
    session_->time = update.time;
    session_->duration = update.duration;
    session_->metadata = std::move(update.metadata);
    quorel_store::GenericCommand command;
    command.kind = quorel_store::CommandKind{quorel_store::CommandKind::PlaybackUpdate{
        session_->time, session_->duration, session_->status, session_->metadata}};
    command.scope = quorel_store::Scope{quorel_store::ProjectScope{session_->project_id}};
    auto sent = co_await inputs_.commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return Outcome();
}

// Starts a process and prepares a session for it without installing it; the callers do that once
// this has succeeded. The steps are ordered: arguments from the store, process, message stream,
// watcher, snapshot. Register and restart both come through here, so each new service gets its own
// watcher and snapshot.
boost::asio::awaitable<std::expected<PlaybackActorSession, std::string>> PlaybackActor::spawn_service(
    std::string project_id) {
    std::optional<quorel_store::PlaybackArgs> args;
    {
        // The arguments are copied out inside this block, so the read lock is released before the
        // slow wait for the process to start.
        auto view = co_await inputs_.store->view()->read();
        if (const auto* project = quorel_store_core::find_project(view->root, project_id)) {
            args.emplace(quorel_store::PlaybackArgs{
                project_id, {project->render_target.width, project->render_target.height},
                view->root.settings.playback_quality});
        }
    }
    if (!args) {
        co_return std::unexpected("Project " + project_id + " not found");
    }
    auto spawned = co_await spawn_process_(std::move(*args));
    if (!spawned) {
        co_return std::unexpected(std::move(spawned.error()));
    }
    std::shared_ptr<const PlaybackServiceProcess> service = std::move(*spawned);
    auto messages = co_await service->take_receiver();
    if (!messages) {
        // A service that ended before its messages were taken ended during
        // its start: its watcher finds its stream over and judges its end.
        const auto status = co_await service->state();
        // Only an exited service is let through without its messages. With any other status the
        // missing receiver is a real error and the start fails.
        if (status.kind != quorel::service::handle::ServiceStatus::Kind::Exited) {
            co_return std::unexpected(std::move(messages.error()));
        }
        // Only the receiver is kept. The sender is destroyed at the end of this statement, so the
        // watcher's first receive finds the stream closed and moves straight on to judging how the
        // service ended.
        messages = quorel_async::mpsc::channel<PlaybackServiceMessage>(1).second;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // Called before the watcher is spawned, so that the back-off knows of the start before it can
    // be told of a crash.
    back_off_->started();
    quorel_async::spawn(executor, watch_service(std::move(*messages), self_, service, back_off_, inputs_.commands));
    std::uint32_t snapshot_sequence = 0;
    {
        // Held until the snapshot is queued, so that no patch broadcast after
        // the copy can reach the service before it.
        auto view = co_await inputs_.store->view()->read();
        // Taken under the same lock as the copy sent below, so the number matches the snapshot
        // exactly. Read at another moment, it could make the filter drop a patch the service lacks
        // or repeat one it has.
        snapshot_sequence = view->patch_sequence;
        PlaybackMainMessage snapshot{PlaybackMainMessage::StoreSnapshot{*view}};
        if (auto sent = co_await service->send(snapshot); !sent) {
            // Ended already: the session stays for its watcher to restart.
            const auto status = co_await service->state();
            if (status.kind != quorel::service::handle::ServiceStatus::Kind::Exited) {
                // Returning here releases the service without any session having held it, so a
                // start that failed this way leaves the actor's current session as it was.
                co_return std::unexpected(std::move(sent.error()));
            }
        }
    }
    PlaybackActorSession session;
    session.project_id = std::move(project_id);
    session.service = std::move(service);
    session.snapshot_sequence = snapshot_sequence;
    co_return session;
}

// Replaces the service while keeping the project and, in most cases, the position. A crash and a
// deliberate restart both seek back to the old time; only a crash can lead to a start from the
// beginning.
boost::asio::awaitable<Outcome> PlaybackActor::restart(bool after_crash) {
    std::optional<PlaybackActorSession> old = std::move(session_);
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is needed to
    // make session_ really empty.
    session_.reset();
    if (!old) {
        quorel_log::warn(kPlaybackTarget, "Requested to restart a playback session, but no session is present");
        co_return Outcome();
    }
    quorel_log::info(kPlaybackTarget, "Restarting playback session...");
    std::string project_id = old->project_id;
    const double time = old->time;
    // The service crashed again where the last restart put it, before it
    // moved: that position (or what brought it there) ends it, and a third
    // service is not handed it. It starts at the beginning instead.
    const bool crashed_there_again = after_crash && old->restored == time;
    // The old service is let go before the new one is started, unlike in Register, where it stays
    // until its replacement is ready. The project id and time were copied out beforehand because
    // they go with it.
    old.reset();
    auto spawned = co_await spawn_service(std::move(project_id));
    if (!spawned) {
        // The old session is already gone, so after a failed start the actor has none, and the
        // project must be registered again before anything plays.
        co_return std::unexpected(std::move(spawned.error()));
    }
    // Suppose the service crashes at 12.5 s. restored is empty, which equals no time, so the next
    // service is put at 12.5 s. If that one crashes without reporting another position, time and
    // restored are both 12.5 and this branch starts the third at 0. Had it reported 12.6 s first,
    // the two would differ and 12.6 s would be tried.
    if (crashed_there_again) {
        quorel_log::warn(kPlaybackTarget,
                         "Playback service crashed again at {} s after its restart there; starting it from the "
                         "beginning instead",
                         time);
        // Installed with restored empty and time at 0, so the next crash is judged as a first one
        // again.
        session_.emplace(std::move(*spawned));
        co_return Outcome();
    }
    // After a deliberate restart restored stays empty, so a crash that follows still gets one
    // attempt at its position.
    if (after_crash) {
        // Until the new service reports, it stands where it was put.
        spawned->time = time;
        spawned->restored = time;
    }
    // The actor reads its own channel: it queues the seek behind what is
    // already there without waiting, and hands it to the new service
    // itself when the channel is full.
    auto queued = self_.requests().try_send(PlaybackActorRequest(request::Seek{time}));
    // The queued seek is handled only after this function has returned to the loop, and by then
    // the new session is in place to receive it.
    session_.emplace(std::move(*spawned));
    // Waiting for room in the channel could never end, because only this actor's loop empties it
    // and the loop is waiting for this function. The seek is therefore sent directly.
    if (!queued) {
        PlaybackMainMessage seek{PlaybackMainMessage::Seek{time}};
        co_return co_await send(std::move(seek));
    }
    co_return Outcome();
}

// The parameter keeps the actor alive in this coroutine's frame for as long as run uses it.
boost::asio::awaitable<void> run_actor(std::shared_ptr<PlaybackActor> actor) { co_await actor->run(); }

}  // namespace

// Returns at once with a handle while the actor runs on the executor. Requests sent before the
// loop first runs wait in the channel.
PlaybackActorHandle start(const quorel_async::Executor& executor, PlaybackInputs inputs, SpawnProcess spawn_process) {
    auto [sender, receiver] = quorel_async::mpsc::channel<PlaybackActorRequest>(kRequestCapacity);
    PlaybackActorHandle handle(sender);
    // Subscribed before any session can exist, so patches made after a service's snapshot are not
    // missed. It also has to come before inputs is moved into the actor.
    auto store_updates = inputs.store->subscribe();
    auto actor = std::make_shared<PlaybackActor>(std::move(inputs), std::move(spawn_process), handle,
                                                 std::move(receiver), std::move(store_updates));
    quorel_async::spawn(executor, run_actor(std::move(actor)));
    return handle;
}

}  // namespace quorel::process::main::runtime::actors::playback

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::playback::PlaybackActorRequest);
