/*
 * Recovers damaged medias, with one detached job for each. An actor loop takes requests off a
 * channel, enters the media id in a set and spawns a job, unless the id is already there. The job
 * reports through store commands: it adds the media to the project's recovery dialog, marks it as
 * recovering, runs the recovery task, then sends the outcome. The set, behind its mutex, is shared
 * by the loop and the jobs; a job takes its id out as its last step. Since the loop does not wait
 * for jobs, different medias can recover side by side.
 */
#include "quorel/process/main/runtime/actors/recovery/actor.hpp"

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "quorel_async/mutex.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::process::main::runtime::actors::recovery {
namespace {

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::recovery";

using quorel::tasks::recover_media::RecoverMediaTask;
using InProgress = std::shared_ptr<quorel_async::Mutex<std::unordered_set<std::string>>>;

// Everything a job needs, owned by the job itself, as it runs detached from the actor. The set is
// held through a shared pointer, so it is still there for the final erase even if the actor has
// ended.
struct Job {
    InProgress in_progress;
    project::Store store;
    task::TaskActor tasks;
    CommandSender commands;
    std::string media_id;
    std::string project_id;
};

// The job is taken by reference, so the caller must keep it alive until this coroutine is done;
// recover_media does so by owning it in its frame. The channel's own error is replaced by a fixed
// text.
boost::asio::awaitable<std::expected<void, std::string>> send(const Job& job, quorel_store::CommandKind kind,
                                                              quorel_store::Scope scope) {
    quorel_store::GenericCommand command;
    command.kind = std::move(kind);
    command.scope = std::move(scope);
    auto sent = co_await job.commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(std::string("Failed to send command"));
    }
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, std::string>> send_status(const Job& job, quorel_store::MediaStatus status) {
    quorel_store::CommandKind kind{quorel_store::CommandKind::MediaStatusUpdate{std::move(status)}};
    quorel_store::Scope scope{quorel_store::MediaScope{job.project_id, job.media_id}};
    co_return co_await send(job, std::move(kind), std::move(scope));
}

std::string task_error_text(const quorel_task::TaskError& error) {
    return error.text();
}

// The job's steps up to its outcome; an error is an internal one that ends
// the job early.
boost::asio::awaitable<std::expected<void, std::string>> run_job(const Job& job) {
    quorel_log::info(kTarget, "Starting recovery for media_id: {}", job.media_id);
    {
        // Sent before the media is looked up, so the dialog also receives a media whose recovery
        // then fails early. The scope is the project, as the list belongs to its dialog and not to
        // the media.
        quorel_store::CommandKind kind{
            quorel_store::CommandKind::ProjectRecoveryDialogMediasAdd{std::vector<std::string>{job.media_id}}};
        quorel_store::Scope scope{quorel_store::ProjectScope{job.project_id}};
        CO_TRY(co_await send(job, std::move(kind), std::move(scope)));
    }
    std::optional<std::string> location;
    {
        // The project and media pointers lead into this view, so they must not leave the block.
        // Only the location is copied out, and the view is released before the commands and the
        // long task below.
        auto view = co_await job.store->view()->read();
        const quorel_store::Project* project = quorel_store_core::find_project(view->root, job.project_id);
        if (project == nullptr) {
            co_return std::unexpected(std::string("unable to find project for media recovery"));
        }
        const quorel_store::Media* media = quorel_store_core::find_media(*project, job.media_id);
        if (media == nullptr) {
            co_return std::unexpected(std::string("unable to find media for recovery"));
        }
        location = media->location;
    }
    // Up to here the media's status has not been touched: these early errors leave it as it was
    // and show up only in the log of recover_media.
    if (!location) {
        co_return std::unexpected(std::string("media has no location"));
    }
    // Statuses are built in locals: g++ 12 relocates a braced temporary of a
    // co_await expression bitwise.
    quorel_store::MediaStatus recovering{quorel_store::MediaStatus::Recovering{0.0}};
    CO_TRY(co_await send_status(job, std::move(recovering)));
    quorel_store::RecoverMediaTaskArgs args;
    args.path = quorel_store::FilePath{*location};
    auto request = co_await job.tasks.create_request<RecoverMediaTask>(std::move(args), quorel_task::TaskPriority::Normal);
    if (!request) {
        // The media would otherwise stay `Recovering` with nothing running.
        std::string text = "Failed to create recover media task: " + request.error();
        quorel_log::error(kTarget, "Failed to recover media (id={}): {}", job.media_id, text);
        // The text is moved away here, so the log line has to come first.
        quorel_store::MediaStatus failed{quorel_store::MediaStatus::Error{std::move(text)}};
        co_return co_await send_status(job, std::move(failed));
    }
    // Suspends this job until the task has ended. The actor loop is not held up, since the job is
    // a coroutine of its own.
    auto result = co_await job.tasks.run<RecoverMediaTask>(std::move(*request));
    if (!result) {
        std::string text = task_error_text(result.error());
        quorel_log::error(kTarget, "Failed to recover media (id={}): {}", job.media_id, text);
        quorel_store::MediaStatus failed{quorel_store::MediaStatus::Error{std::move(text)}};
        // A failed recovery whose Error status was sent counts as an orderly end; recover_media
        // then logs nothing further.
        co_return co_await send_status(job, std::move(failed));
    }
    quorel_log::info(kTarget, "Recovery successful for media_id: {}", job.media_id);
    quorel_store::MediaStatus ready{quorel_store::MediaStatus::Ready{}};
    // The media becomes ready before its duration is updated. If this send fails, the duration and
    // the warning are skipped as well.
    CO_TRY(co_await send_status(job, std::move(ready)));
    quorel_store::CommandKind duration{quorel_store::CommandKind::MediaDurationUpdate{result->duration}};
    quorel_store::Scope scope{quorel_store::MediaScope{job.project_id, job.media_id}};
    // Leaves in two cases: the send failed, and its error is passed on, or it succeeded and there
    // is no warning to show.
    if (auto sent = co_await send(job, std::move(duration), std::move(scope)); !sent || !result->warning) {
        co_return sent;
    }
    // Part of the recording was lost: the user is told how much is left and
    // where the original stays.
    quorel_log::warn(kTarget, "Recovery of media_id: {} ended short: {}", job.media_id, *result->warning);
    // The warning is moved out of the result here, so it must be logged before this line.
    quorel_store::Advice advice{recovery_advice_id(job.media_id), std::move(result->warning), std::nullopt};
    quorel_store::CommandKind warn{quorel_store::CommandKind::AdviceCreate{std::move(advice)}};
    quorel_store::Scope project{quorel_store::ProjectScope{job.project_id}};
    co_return co_await send(job, std::move(warn), std::move(project));
}

// Wraps run_job so that its early returns all lead to the one erase below. Without the erase,
// later requests for this media would be turned away as already in progress.
boost::asio::awaitable<void> recover_media(Job job) {
    auto ended = co_await run_job(job);
    if (!ended) {
        quorel_log::error(kTarget, "Recovery of media_id: {} ended: {}", job.media_id, ended.error());
    }
    // However the job ended, a later request may try again.
    auto in_progress = co_await job.in_progress->lock();
    in_progress->erase(job.media_id);
}

struct RecoveryActor {
    quorel_async::mpsc::Receiver<RecoveryActorRequest> receiver;
    InProgress in_progress;
    project::Store store;
    task::TaskActor tasks;
    CommandSender commands;
};

// The id is entered before the job is spawned, so the job's erase cannot come before the insert.
boost::asio::awaitable<void> handle_request(RecoveryActor& actor, RecoveryActorRequest request) {
    {
        // Lookup and insert share one hold of the lock, so no job can change the set between them.
        // The block ends before the spawn and frees the lock for jobs that are finishing.
        auto in_progress = co_await actor.in_progress->lock();
        // A duplicate is dropped, not queued for later. The requester does not learn of it, having
        // been told only whether the request was sent.
        if (in_progress->contains(request.media_id)) {
            quorel_log::warn(kTarget, "Recovery already in progress for media_id: {}", request.media_id);
            co_return;
        }
        in_progress->insert(request.media_id);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // The media id may be moved only now: the set above took its own copy, and the warning needed
    // it too.
    Job job{actor.in_progress, actor.store, actor.tasks, actor.commands, std::move(request.media_id),
            std::move(request.project_id)};
    quorel_async::spawn(executor, recover_media(std::move(job)));
}

// Handles requests one by one, in order, until the channel closes. Jobs already spawned are not
// stopped by that.
boost::asio::awaitable<void> run(RecoveryActor actor) {
    for (;;) {
        auto request = co_await actor.receiver.recv();
        if (!request) {
            quorel_log::debug(kTarget, "Recovery actor request channel closed");
            co_return;
        }
        co_await handle_request(actor, std::move(*request));
    }
}

}  // namespace

// The same media gives the same id each time: "m1" becomes "recovery.m1".
std::string recovery_advice_id(std::string_view media_id) { return "recovery." + std::string(media_id); }

boost::asio::awaitable<SendResult> RecoveryActorHandle::request_recovery(std::string project_id,
                                                                          std::string media_id) const {
    // The struct takes the media id first, this method the project id first. Both are strings, so
    // a swap would compile unnoticed.
    return send_request(requests_, RecoveryActorRequest{std::move(media_id), std::move(project_id)});
}

// The loop owns the receiver and the returned handle the sender, so a request can be made at once,
// even before the loop first runs.
RecoveryActorHandle spawn(const quorel_async::Executor& executor, project::Store store, task::TaskActor tasks,
                          CommandSender commands) {
    auto [sender, receiver] = quorel_async::mpsc::channel<RecoveryActorRequest>(kRequestCapacity);
    RecoveryActor actor{std::move(receiver),
                        std::make_shared<quorel_async::Mutex<std::unordered_set<std::string>>>(), std::move(store),
                        std::move(tasks), std::move(commands)};
    quorel_async::spawn(executor, run(std::move(actor)));
    return RecoveryActorHandle(std::move(sender));
}

}  // namespace quorel::process::main::runtime::actors::recovery
