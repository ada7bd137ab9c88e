/*
 * Submits medias for transcription, follows their tasks and publishes each status to the store as
 * a command. A single coroutine, run, takes requests from a channel and handles them one after
 * another, so the list of entries needs no lock. Each submitted media gets two more coroutines,
 * one waiting for the outcome and one relaying progress. They do not touch the actor's state but
 * report through the same channel, where apply_status updates the entry and publishes it. A cancel
 * request only asks the task actor; the resulting status comes back by the same route.
 */
#include "quorel/process/main/runtime/actors/transcription/actor.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorel/process/main/runtime/actors/notification/notification.hpp"
#include "quorel/process/main/runtime/actors/transcription/selection.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/tasks/tasks.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::transcription {
namespace {

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::transcription";
constexpr std::string_view kSileroModel = "silero_vad.onnx";

using quorel::tasks::transcribe_media::TranscribeMediaTask;
using Outcome = std::expected<void, std::string>;

// One submitted task with the status last applied to it. An entry stays after its task has ended,
// which is how a late progress report is recognised. A media may therefore have several entries,
// and the task id tells them apart.
struct Entry {
    TranscriptionTaskStatus status;
    std::string project_id;
    std::string media_id;
    quorel_task::TaskId task_id = 0;
};

// Decides three things: whether a media may be submitted again, whether a task is worth
// cancelling, and whether a progress report is still welcome.
bool is_active(const TranscriptionTaskStatus& status) {
    return std::holds_alternative<status::Queued>(status) || std::holds_alternative<status::Progress>(status);
}

struct TranscriptionActor {
    std::vector<Entry> entries;
    task::TaskActor tasks;
    module::ModuleActorHandle modules;
    project::Store store;
    CommandSender commands;
    // Keeps the channel open: the actor lives as long as the process.
    TranscriptionActorHandle self;
    quorel_async::mpsc::Receiver<TranscriptionActorRequest> receiver;
};

// The store has no separate queued state. Queued falls through to the last line and becomes
// Pending without a fraction, while Progress becomes Pending with one.
quorel_store::TranscriptionStatus store_status(const TranscriptionTaskStatus& status) {
    using Status = quorel_store::TranscriptionStatus;
    if (const auto* progress = std::get_if<status::Progress>(&status)) {
        return Status{Status::Pending{progress->fraction}};
    }
    if (const auto* completed = std::get_if<status::Completed>(&status)) {
        return Status{Status::Success{*completed->transcription}};
    }
    if (const auto* failed = std::get_if<status::Failed>(&status)) {
        return Status{Status::Failed{failed->error}};
    }
    if (std::holds_alternative<status::Cancelled>(status)) {
        return Status{Status::Cancelled{}};
    }
    return Status{Status::Pending{std::nullopt}};
}

boost::asio::awaitable<Outcome> publish(const TranscriptionActor& actor, const Entry& entry) {
    quorel_store::GenericCommand command;
    command.kind = quorel_store::CommandKind{
        quorel_store::CommandKind::MediaTranscriptionStatusUpdate{store_status(entry.status)}};
    // The scope alone tells which media is meant; the command's payload carries just the status.
    command.scope = quorel_store::Scope{quorel_store::MediaScope{entry.project_id, entry.media_id}};
    auto sent = co_await actor.commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected("Failed to send transcription status command: " +
                                  std::string(sent.error().message()));
    }
    co_return Outcome();
}

boost::asio::awaitable<Outcome> apply_status(TranscriptionActor& actor, request::TaskStatusUpdate update) {
    auto entry = std::find_if(actor.entries.begin(), actor.entries.end(),
                              [&](const Entry& e) { return e.task_id == update.task_id; });
    // An unknown task is warned about but does not count as a failure of the request.
    if (entry == actor.entries.end()) {
        quorel_log::warn(kTarget, "Transcription task {} not found", update.task_id);
        co_return Outcome();
    }
    // Progress and outcome come from two separate coroutines, so a progress report can arrive
    // after the outcome. Applying it would make a finished entry active again and block the media
    // from being submitted anew.
    if (std::holds_alternative<status::Progress>(update.status) && !is_active(entry->status)) {
        quorel_log::warn(kTarget, "Transcription task {} is already completed, skipping progress update",
                         update.task_id);
        co_return Outcome();
    }
    entry->status = std::move(update.status);
    // The reference stays valid across the wait: entries are added only while a request is being
    // handled, and this request is the one in hand.
    co_return co_await publish(actor, *entry);
}

// Runs the task to its outcome and reports it to the actor.
boost::asio::awaitable<void> run_transcribe_task(std::string media_id, task::TaskActor tasks,
                                                 quorel_task::SharedRequest task, TranscriptionActorHandle actor,
                                                 quorel_task::TaskId task_id) {
    auto result = co_await tasks.run<TranscribeMediaTask>(std::move(task));
    TranscriptionTaskStatus status;
    if (result) {
        quorel_log::info(kTarget, "Transcription for media '{}' completed", media_id);
        status =
            status::Completed{std::make_shared<const quorel_store::Transcription>(std::move(result->transcription))};
    } else {
        const quorel_task::TaskError& error = result.error();
        std::string text = error.text();
        quorel_log::error(kTarget, "Transcription for media '{}' failed: {}", media_id, text);
        // A cancelled task also arrives as an error. It is kept apart so that the store shows
        // Cancelled and not Failed.
        if (error.kind == quorel_task::TaskError::Kind::Cancelled) {
            status = status::Cancelled{};
        } else {
            status = status::Failed{std::move(text)};
        }
    }
    // This is the only place that reports how the task ended; until the report is applied, the
    // entry remains active.
    auto sent = co_await actor.report_task_status(task_id, std::move(status));
    if (!sent) {
        quorel_log::error(kTarget, "Failed to send transcription task status update: {}", sent.error());
    }
}

// Relays the task's progress to the actor until its update stream ends.
boost::asio::awaitable<void> forward_progress(task::TaskUpdatesReceiver updates, TranscriptionActorHandle actor,
                                              quorel_task::TaskId task_id) {
    for (;;) {
        auto received = co_await updates.recv();
        // Whatever ends the relay, no status is set here, since the outcome is left to
        // run_transcribe_task.
        if (!received) {
            quorel_log::error(kTarget, "Failed to receive transcription task update: {}", received.error().message());
            co_return;
        }
        auto update = quorel::tasks::downcast_update<TranscribeMediaTask>(*received);
        if (!update) {
            quorel_log::error(kTarget, "Failed to cast transcription task update");
            co_return;
        }
        const auto* progress = update->get_if<quorel_store::TranscribeMediaTaskUpdate::Progress>();
        // Updates of another kind are passed over and the relay goes on, whereas a failed cast
        // above ends it.
        if (progress == nullptr) {
            continue;
        }
        TranscriptionTaskStatus relayed{status::Progress{static_cast<double>(progress->percentage)}};
        (void)co_await actor.report_task_status(task_id, std::move(relayed));
    }
}

// Whether the media is to be submitted; the reasons it is not are warned.
bool submittable(const TranscriptionActor& actor, const quorel_store::Media& media) {
    // Only active entries block a media, so it can be transcribed again after a success, a failure
    // or a cancellation.
    const bool running = std::any_of(actor.entries.begin(), actor.entries.end(), [&](const Entry& entry) {
        return entry.media_id == media.id && is_active(entry.status);
    });
    if (running) {
        quorel_log::warn(kTarget, "Media {} is already queued or being transcribed", media.id);
        return false;
    }
    quorel_log::info(kTarget, "Scheduling transcription for media '{}'...", media.id);
    if (!media.location) {
        quorel_log::warn(kTarget, "Unable to transcribe media, {} has no location", media.id);
        return false;
    }
    return true;
}

// The whisper model, or why there is none.
boost::asio::awaitable<std::expected<module::ModuleFile, std::string>> whisper_model(const TranscriptionActor& actor) {
    // The sender half travels with the request and the answer comes back on the receiver half. The
    // call can fail at three points: the request cannot be sent, the sender is dropped without an
    // answer, or the answer itself is an error.
    auto channel = quorel_async::oneshot::channel<module::PathResult>();
    auto answer = std::move(channel.second);
    std::optional<module::PathReply> asked(std::move(channel.first));
    auto sent = co_await actor.modules.get_module_path(module::Module::WhisperModelGgmlSmallQ5, std::move(asked));
    if (!sent) {
        co_return std::unexpected("Failed to ask for the whisper model: " + sent.error());
    }
    auto whisper = co_await answer.recv();
    if (!whisper) {
        co_return std::unexpected(std::string("Failed to get the whisper model: it could not be made ready"));
    }
    // The answer is passed on as it is, so it may hold the module actor's own error.
    co_return std::move(*whisper);
}

boost::asio::awaitable<Outcome> enqueue_media(TranscriptionActor& actor, const quorel_store::Media& media,
                                              const std::string& project_id, const module::ModuleFile& whisper,
                                              const std::filesystem::path& silero) {
    quorel_store::TranscribeMediaTaskArgs args;
    // Dereferenced without a check: submittable has already turned away medias without a location.
    args.media_path = quorel_store::FilePath{*media.location};
    args.whisper_model_path = quorel_store::FilePath{whisper.path.string()};
    args.silero_vad_model_path = quorel_store::FilePath{silero.string()};
    args.whisper_model_sha256 = whisper.digest;
    auto created =
        co_await actor.tasks.create_request<TranscribeMediaTask>(std::move(args), quorel_task::TaskPriority::Low);
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    quorel_task::SharedRequest task = std::move(*created);
    const quorel_task::TaskId task_id = task->id;
    // Subscribed before the task is started below, so that its first updates are not missed.
    task::TaskUpdatesReceiver updates = co_await actor.tasks.subscribe_updates(task_id);
    // The actor is its channel's only reader: it must not wait for room there.
    // A full channel gets the status applied here, still before the task runs.
    const bool offered = actor.self.offer_task_status(task_id, status::Queued{});
    // The entry may follow the offer, because the offered status stays in the channel until the
    // current request is done; by then apply_status finds the entry. It must still be added before
    // this coroutine finishes.
    actor.entries.push_back(Entry{status::Queued{}, project_id, std::string(media.id), task_id});
    if (!offered) {
        // The entry already says Queued, so only the command is left to send.
        CO_TRY(co_await publish(actor, actor.entries.back()));
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // Both coroutines outlive this call and the references passed to it, so they get copies or
    // moved values of their own.
    quorel_async::spawn(executor, run_transcribe_task(std::string(media.id), actor.tasks, std::move(task), actor.self, task_id));
    quorel_async::spawn(executor, forward_progress(std::move(updates), actor.self, task_id));
    co_return Outcome();
}

// Each media's status says why, and one notification tells the user.
boost::asio::awaitable<Outcome> fail_all(TranscriptionActor& actor, const std::vector<const quorel_store::Media*>& medias,
                                         const std::string& project_id, const std::string& reason) {
    // The user is told; the causes are states of the installation.
    quorel_log::warn(kTarget, "Failed to get the whisper model: {}", reason);
    for (const auto* media : medias) {
        // A temporary entry that only supplies publish with ids and a status. It is not added to
        // the actor's list, so the task id 0 is never looked up and the medias can be submitted
        // again later.
        Entry entry{status::Failed{reason}, project_id, std::string(media->id), 0};
        CO_TRY(co_await publish(actor, entry));
    }
    notification::CreateNotificationOptions shown;
    shown.title = "Transcription needs a speech model: " + reason;
    shown.kind = quorel_store::NotificationKind::Failure;
    shown.closeable = true;
    CO_TRY(co_await notification::create_notification(actor.commands, std::move(shown)));
    co_return Outcome();
}

// The model is asked for once for the whole request: its failure is the
// same for every media.
boost::asio::awaitable<Outcome> enqueue_all(TranscriptionActor& actor, const std::vector<quorel_store::Media>& medias,
                                            const std::string& project_id) {
    // Points into `medias`, which the caller has to keep alive until this coroutine has finished.
    std::vector<const quorel_store::Media*> chosen;
    for (const auto& media : medias) {
        // The actor's entries do not include the medias chosen in this loop, so submittable cannot
        // notice one that is named twice. A request for the ids a, b, a gives two tasks.
        const bool again = std::any_of(chosen.begin(), chosen.end(),
                                       [&](const quorel_store::Media* taken) { return taken->id == media.id; });
        if (again) {
            quorel_log::warn(kTarget, "Media {} is already queued or being transcribed", media.id);
        } else if (submittable(actor, media)) {
            chosen.push_back(&media);
        }
    }
    // Leaves before the model is asked for, so a request with nothing to submit cannot end in a
    // notification about the model.
    if (chosen.empty()) {
        co_return Outcome();
    }
    // Looked up before the whisper model, so an error here returns without asking the module actor
    // for anything.
    auto silero = util::directory::resource_path(kSileroModel);
    if (!silero) {
        co_return std::unexpected(silero.error().to_string());
    }
    auto whisper = co_await whisper_model(actor);
    if (!whisper) {
        co_return co_await fail_all(actor, chosen, project_id, whisper.error());
    }
    for (const auto* media : chosen) {
        // The first failure ends the request and the remaining medias are not submitted; those
        // already submitted keep running.
        CO_TRY(co_await enqueue_media(actor, *media, project_id, *whisper, *silero));
    }
    co_return Outcome();
}

// The medias the request names, copied under the store's lock; none when the
// project is not open.
boost::asio::awaitable<std::optional<std::vector<quorel_store::Media>>> project_medias(
    const TranscriptionActor& actor, const std::string& project_id, const std::vector<std::string>* media_ids) {
    auto view = co_await actor.store->view()->read();
    const quorel_store::Project* project = quorel_store_core::find_project(view->root, project_id);
    if (project == nullptr) {
        quorel_log::warn(kTarget, "Project {} not found", project_id);
        co_return std::nullopt;
    }
    std::vector<quorel_store::Media> medias;
    // A null list leaves the choice to pending_transcription_medias. An empty list is different:
    // it names no media, so nothing is chosen.
    if (media_ids == nullptr) {
        for (const quorel_store::Media* media : pending_transcription_medias(*project)) {
            medias.push_back(*media);
        }
        co_return medias;
    }
    for (const auto& id : *media_ids) {
        const quorel_store::Media* media = quorel_store_core::find_media(*project, id);
        // An id that is not in the project is skipped, and the others still go through.
        if (media == nullptr) {
            quorel_log::warn(kTarget, "Media {} not found in project for transcription", id);
            continue;
        }
        medias.push_back(*media);
    }
    co_return medias;
}

// Every entry chosen is asked to cancel, even after one cancel failed (a
// task that has just ended answers "Task not found"); the first failure is
// the request's.
boost::asio::awaitable<Outcome> cancel_entries(TranscriptionActor& actor, const std::string* project_id,
                                               const std::vector<std::string>* media_ids) {
    // Starts out as success and keeps that value if no entry matches.
    Outcome first;
    std::vector<Entry> chosen;
    for (const auto& entry : actor.entries) {
        if (!is_active(entry.status)) {
            continue;
        }
        // The two pointers go together: media_ids is dereferenced as soon as project_id is set, so
        // passing a project without a list is not allowed. Null for both selects every active
        // entry.
        if (project_id != nullptr &&
            (entry.project_id != *project_id ||
             std::find(media_ids->begin(), media_ids->end(), entry.media_id) == media_ids->end())) {
            continue;
        }
        chosen.push_back(entry);
    }
    for (const auto& entry : chosen) {
        if (project_id != nullptr) {
            quorel_log::info(kTarget, "Cancelling transcription task {} for media {}", entry.task_id, entry.media_id);
        }
        // The entry's status is not changed here. It stays active until run_transcribe_task
        // reports the outcome, so another cancel request arriving before that asks for the same
        // task again.
        auto cancelled = co_await actor.tasks.cancel(entry.task_id);
        // Replaces the value only while it is still a success. If the first and third of three
        // cancels fail, the first error is returned.
        if (!cancelled && first) {
            first = std::move(cancelled);
        }
    }
    co_return first;
}

boost::asio::awaitable<Outcome> handle(TranscriptionActor& actor, TranscriptionActorRequest request) {
    if (auto* pending = std::get_if<request::TranscribePendingMedias>(&request)) {
        auto medias = co_await project_medias(actor, pending->project_id, nullptr);
        // A project that is not open has already been warned about and is not treated as an error.
        if (!medias) {
            co_return Outcome();
        }
        co_return co_await enqueue_all(actor, *medias, pending->project_id);
    }
    if (auto* chosen = std::get_if<request::TranscribeMedias>(&request)) {
        auto medias = co_await project_medias(actor, chosen->project_id, &chosen->medias);
        if (!medias) {
            co_return Outcome();
        }
        co_return co_await enqueue_all(actor, *medias, chosen->project_id);
    }
    if (auto* cancel = std::get_if<request::CancelTranscriptions>(&request)) {
        quorel_log::info(kTarget, "Cancelling transcription tasks for project {}", cancel->project_id);
        co_return co_await cancel_entries(actor, &cancel->project_id, &cancel->medias);
    }
    if (std::holds_alternative<request::CancelAllTranscriptions>(request)) {
        quorel_log::info(kTarget, "Cancelling all transcription tasks...");
        auto cancelled = co_await cancel_entries(actor, nullptr, nullptr);
        if (cancelled) {
            quorel_log::debug(kTarget, "All transcription tasks cancelled");
        }
        co_return cancelled;
    }
    // Counts on TaskStatusUpdate being the only alternative left. A new kind of request needs its
    // own branch above, or std::get throws here.
    auto update = std::move(std::get<request::TaskStatusUpdate>(request));
    co_return co_await apply_status(actor, std::move(update));
}

boost::asio::awaitable<void> run(TranscriptionActor actor) {
    for (;;) {
        auto request = co_await actor.receiver.recv();
        if (!request) {
            co_return;
        }
        // The next request is read only when this one is done. While a request waits for the
        // whisper model, the reports of running tasks stay in the channel.
        auto handled = co_await handle(actor, std::move(*request));
        // A failed request is logged and the loop goes on, so it does not stop the actor.
        if (!handled) {
            quorel_log::error(kTarget, "Failed to handle transcription actor request: {}", handled.error());
        }
    }
}

}  // namespace

// Meant for the coroutines around a task. The actor itself uses offer_task_status, because waiting
// for room in its own channel would block the only reader that can make room.
boost::asio::awaitable<SendResult> TranscriptionActorHandle::report_task_status(std::uint64_t task_id,
                                                                                TranscriptionTaskStatus status) const {
    return send_request(requests_, {request::TaskStatusUpdate{task_id, std::move(status)}});
}

// Does not wait: false means that the status was not queued, and the caller has to deal with it in
// another way.
bool TranscriptionActorHandle::offer_task_status(std::uint64_t task_id, TranscriptionTaskStatus status) const {
    return requests_.try_send({request::TaskStatusUpdate{task_id, std::move(status)}}).has_value();
}

TranscriptionActorHandle spawn(const quorel_async::Executor& executor, project::Store store,
                               module::ModuleActorHandle modules, task::TaskActor tasks, CommandSender commands) {
    auto [sender, receiver] = quorel_async::mpsc::channel<TranscriptionActorRequest>(kRequestCapacity);
    TranscriptionActorHandle handle(std::move(sender));
    // The values follow the order of the fields in TranscriptionActor, so a field added or moved
    // there has to be matched here. The handle is copied into `self`, and the same handle is
    // returned to the caller.
    TranscriptionActor actor{{},     std::move(tasks),   std::move(modules), std::move(store), std::move(commands),
                             handle, std::move(receiver)};
    quorel_async::spawn(executor, run(std::move(actor)));
    return handle;
}

}  // namespace quorel::process::main::runtime::actors::transcription

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::transcription::TranscriptionActorRequest);
