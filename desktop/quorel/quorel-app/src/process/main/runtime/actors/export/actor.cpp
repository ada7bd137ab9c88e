/*
 * Runs the video, timeline and recordings exports as tasks and shows each one's progress and
 * outcome in a notification. One template, start, serves the three kinds; a small struct per kind
 * supplies its task type, texts, paths and commands. start copies the project out of the store,
 * creates the task and its notification, then spawns one coroutine that runs the task and another
 * that forwards its progress. The map in RunningExports, guarded by its mutex, links those runs to
 * end_running, which cancels what is still going when the program ends.
 */
#include "quorel/process/main/runtime/actors/export/actor.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/blocking.hpp"
#include "quorel/process/main/runtime/actors/media/actor.hpp"
#include "quorel/process/main/runtime/actors/notification/notification.hpp"
#include "quorel_analytics/analytics.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/format.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel/tasks/tasks.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::exporting {
namespace {

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::export";

using quorel_store::CommandKind;
using quorel_store::GenericCommand;

// What tells the three exports apart besides their task types.
struct Texts {
    // The kinds fill these fields by position and they share one type, so a new or moved field has
    // to be changed in the three lists alike; a swap would still compile. Texts that are followed
    // by a value end in a space.
    std::string_view start_log;
    std::string_view started_event;
    std::string_view missing_project;
    std::string_view title;
    std::string_view succeeded_event;
    std::string_view failed_event;
    std::string_view canceled_event;
    std::string_view run_failed;
    std::string_view outcome_failed;
    std::string_view progress_failed;
    std::string_view updates_closed;
};

GenericCommand command_of(CommandKind kind) {
    GenericCommand command;
    command.kind = std::move(kind);
    return command;
}

// The folder a project's export into `output_dir` is named for.
std::filesystem::path folder_for(const quorel_store::FilePath& output_dir, const quorel_store::Project& project) {
    return std::filesystem::path(output_dir.text) / quorel::util::directory::sanitize_file_name(project.name);
}

// A kind must offer the same static members as the other two, since start, run_export_task and
// forward_export_progress call them through the template parameter.
struct VideoExport {
    using Task = quorel::tasks::export_video::ExportVideoTask;
    static constexpr Texts kTexts{
        "Starting video export for project ",  "project.export_video.started",
        "Project not found for export video command", "Exporting video...",
        "project.export_video.succeeded",      "project.export_video.failed",
        "project.export_video.canceled",       "Failed to run export video task: ",
        "Failed to update export video notification: ",
        "Failed to update export video notification progress: ", "Export video task updates channel closed"};

    // The command that the notification's Cancel button sends. It carries a 32-bit id, which is
    // why start passes the task id through command_task_id first.
    static CommandKind cancel_kind(std::int32_t task_id) {
        return CommandKind{CommandKind::RequestProjectExportVideoCancel{task_id}};
    }
    static std::filesystem::path chosen_path(const quorel_store::ExportVideoTaskArgs& args) {
        // The path the user asked for. run_export_task compares it with used_path to find out
        // whether the file was written under another name.
        return args.output_path.text;
    }
    static std::string used_path(const Task::Result& result) { return result.output_path.text; }
    // A video is one file, so the button shows it inside its folder; the two folder exports open
    // the folder itself.
    static GenericCommand open_command(const Task::Result& result) {
        return command_of(CommandKind{
            CommandKind::RequestOpenFileInFolder{quorel_sys::to_utf8_lossy(result.output_path.text)}});
    }
    static std::optional<double> progress(const Task::Update& update) {
        const auto& progress = *update.get_if<quorel_store::ExportVideoTaskUpdate::Progress>();
        // Also refuses a total that is not a number.
        if (!(progress.total_time > 0.0)) {
            quorel_log::warn(kTarget, "Received invalid total time for export video task update");
            return std::nullopt;
        }
        // The task reports times, so the share is worked out here: 30 of 120 gives 0.25.
        return progress.time / progress.total_time;
    }
};

struct TimelineExport {
    using Task = quorel::tasks::export_timeline::ExportTimelineTask;
    static constexpr Texts kTexts{
        "Starting timeline export for project ", "project.export_timeline.started",
        "Project not found for export timelinecommand", "Exporting timeline...",
        "project.export_timeline.succeeded",     "project.export_timeline.failed",
        "project.export_timeline.canceled",      "Failed to run export timeline task: ",
        "Failed to update export timeline notification: ",
        "Failed to update export timeline notification progress: ", "Export timeline task updates channel closed"};

    static CommandKind cancel_kind(std::int32_t task_id) {
        return CommandKind{CommandKind::RequestProjectExportTimelineCancel{task_id}};
    }
    static std::filesystem::path chosen_path(const quorel_store::ExportTimelineTaskArgs& args) {
        // The task is given the parent folder and the project, so the folder it is expected to
        // create has to be worked out here for the later comparison with used_path.
        return folder_for(args.output_dir, args.project);
    }
    static std::string used_path(const Task::Result& result) { return result.export_dir.text; }
    static GenericCommand open_command(const Task::Result& result) {
        return command_of(CommandKind{CommandKind::RequestOpenFolder{result.export_dir.text}});
    }
    static std::optional<double> progress(const Task::Update& update) {
        // This task already reports a share, which is passed on as it comes, without the check
        // that the video export needs for its division.
        return update.get_if<quorel_store::ExportTimelineTaskUpdate::Progress>()->percentage;
    }
};

struct RecordingsExport {
    using Task = quorel::tasks::export_recordings::ExportRecordingsTask;
    static constexpr Texts kTexts{
        "Starting recordings export for project ", "project.export_recordings.started",
        "Project not found for export recordings command", "Exporting recordings...",
        "project.export_recordings.succeeded",     "project.export_recordings.failed",
        "project.export_recordings.canceled",      "Failed to run export recordings task: ",
        "Failed to update export recordings notification: ",
        "Failed to update export recordings notification progress: ",
        "Export recordings task updates channel closed"};

    static CommandKind cancel_kind(std::int32_t task_id) {
        return CommandKind{CommandKind::RequestProjectExportRecordingsCancel{task_id}};
    }
    static std::filesystem::path chosen_path(const quorel_store::ExportRecordingsTaskArgs& args) {
        return folder_for(args.output_dir, args.project);
    }
    static std::string used_path(const Task::Result& result) { return result.export_dir.text; }
    static GenericCommand open_command(const Task::Result& result) {
        return command_of(CommandKind{CommandKind::RequestOpenFolder{result.export_dir.text}});
    }
    static std::optional<double> progress(const Task::Update& update) {
        return update.get_if<quorel_store::ExportRecordingsTaskUpdate::Progress>()->percentage;
    }
};

// An absent remove leaves the choice open, as for the Cancel button; the button on a finished
// export passes true.
quorel_store::NotificationAction action(std::string label, GenericCommand command, std::optional<bool> remove) {
    quorel_store::NotificationAction made;
    made.label = std::move(label);
    made.command = quorel_store::Box<GenericCommand>(std::move(command));
    made.delete_ = remove;
    return made;
}

// What a failed export tells its user: the first line of the task's
// message, which the export tasks keep for the cause in words the user can
// act on ("No space left on device (/media/usb/out.mp4)"); the lines after
// it, the technical chain, stay in the log. A worker that crashed or none
// free is told in words too; a cancel needs no reason.
std::optional<std::string> failure_reason(const quorel_task::TaskError& error) {
    const std::string text = error.text();
    if (error.kind == quorel_task::TaskError::Kind::Cancelled || text.empty()) {
        return std::nullopt;
    }
    // Without a line end find returns npos, and substr then takes the whole text.
    return text.substr(0, text.find('\n'));
}

// The exports whose run has not returned, by task id; each token is
// cancelled once its run has. Shared between the actor's copies and their
// run steps, which start and end on any thread of the runtime.
struct RunningExports {
    std::mutex mutex;
    // end_running waits on copies of these tokens, so a copy has to notice when the one in the map
    // is cancelled.
    std::map<std::uint64_t, quorel_async::CancellationToken> ended;

    // Wakes whoever waits for this export and forgets it. An id that is not in the map is ignored,
    // so a second call for the same id does no harm.
    void finish(std::uint64_t id) {
        std::lock_guard lock(mutex);
        if (auto found = ended.find(id); found != ended.end()) {
            found->second.cancel();
            ended.erase(found);
        }
    }
};

// Runs the task to its end and turns the outcome into the final state of the notification. The
// arguments are held by value, so this can go on after the actor that spawned it is gone.
template <typename Kind>
boost::asio::awaitable<void> run_export_task(std::filesystem::path chosen_path, std::string notification_id,
                                             task::TaskActor tasks, quorel_task::SharedRequest request,
                                             CommandSender commands, std::shared_ptr<RunningExports> running) {
    constexpr const Texts& texts = Kind::kTexts;
    // Read before the request is moved into the task; afterwards the pointer can no longer be
    // used.
    const std::uint64_t id = request->id;
    auto outcome = co_await tasks.run<typename Kind::Task>(std::move(request));
    // Done before the notification is updated, so end_running waits for the export itself and not
    // for the notification.
    running->finish(id);
    notification::UpdateNotificationOptions change;
    // An empty inner optional asks for the field to be cleared, so the progress and any old
    // description go. A field that is not assigned keeps what is shown.
    change.progress = std::optional<double>();
    change.description = std::optional<std::string>();
    if (!outcome) {
        quorel_log::error(kTarget, "{}{}", texts.run_failed, outcome.error().text());
        quorel_analytics::send_event(texts.failed_event);
        // A cancel comes back as an error too, and its kind is what tells it from a real failure.
        // The title differs, and failure_reason gives no description for it.
        const bool cancelled = outcome.error().kind == quorel_task::TaskError::Kind::Cancelled;
        change.title = cancelled ? "Export cancelled" : "Export failed";
        change.kind = quorel_store::NotificationKind::Failure;
        if (auto reason = failure_reason(outcome.error())) {
            change.description = std::optional<std::string>(std::move(*reason));
        }
    } else {
        GenericCommand open = Kind::open_command(*outcome);
        quorel_analytics::send_event(texts.succeeded_event);
        change.title = "Export complete";
        change.kind = quorel_store::NotificationKind::Success;
        // The name was taken (at the start or while the export ran): the
        // user learns the one it has.
        if (const std::string used = Kind::used_path(*outcome); std::filesystem::path(used) != chosen_path) {
            change.description = std::optional<std::string>("Saved as " + used);
        }
        change.actions = std::vector{action("Open in Explorer", std::move(open), true)};
    }
    // An update that fails is only logged: the export has already ended and its outcome does not
    // depend on what is shown.
    auto updated = co_await notification::update_notification(commands, std::move(notification_id), std::move(change));
    if (!updated) {
        quorel_log::warn(kTarget, "{}{}", texts.outcome_failed, updated.error());
    }
}

// Passes the task's progress on to the notification until the updates channel closes. It runs
// beside run_export_task with no order between the two, so a late report can follow the outcome.
template <typename Kind>
boost::asio::awaitable<void> forward_export_progress(std::string notification_id, task::TaskUpdatesReceiver updates,
                                                     CommandSender commands) {
    constexpr const Texts& texts = Kind::kTexts;
    for (;;) {
        auto received = co_await updates.recv();
        if (!received) {
            quorel_log::info(kTarget, "{}", texts.updates_closed);
            co_return;
        }
        auto update = quorel::tasks::downcast_update<typename Kind::Task>(*received);
        if (!update) {
            // Only the kind's own worker reports on this id.
            quorel_log::error(kTarget, "{}", update.error());
            co_return;
        }
        auto progress = Kind::progress(*update);
        // A report without a usable share is skipped and the loop waits for the next, so one bad
        // report does not stop the display.
        if (!progress) {
            continue;
        }
        // The description is left alone: a report that reaches the
        // notification after the outcome must not wipe a failure's reason.
        notification::UpdateNotificationOptions change;
        change.progress = std::optional<double>(*progress);
        // The id is copied on each round because the next report needs it again.
        auto updated = co_await notification::update_notification(commands, notification_id, std::move(change));
        if (!updated) {
            quorel_log::warn(kTarget, "{}{}", texts.progress_failed, updated.error());
        }
    }
}

// The project's medias that have no location yet get the file of their
// bundle's medias folder: right after the project was opened, the media
// actor may not have written them into the store, and an export must not
// fail a recording that is there. A project the actor does not hold (none
// opened from a bundle) is left as it is.
boost::asio::awaitable<void> locate_unresolved_medias(const project::ProjectActorHandle& projects,
                                                      quorel_store::Project& project) {
    const bool unresolved = std::any_of(project.medias.begin(), project.medias.end(),
                                        [](const auto& entry) { return !entry.second.location; });
    // When every media has its location, neither the project actor nor the disk is asked.
    if (!unresolved) {
        co_return;
    }
    auto folder = co_await projects.medias_path(project.id);
    if (!folder) {
        co_return;
    }
    std::vector<std::string> ids;
    for (const auto& [id, media] : project.medias) {
        if (!media.location) {
            ids.emplace_back(id);
        }
    }
    using Found = std::vector<std::pair<std::string, std::string>>;
    // Named, not made inside the awaited call: g++ 12 destroys the captures
    // of a lambda built in a co_await expression twice.
    std::move_only_function<std::expected<Found, std::string>()> job =
        [ids = std::move(ids), folder = std::move(*folder)]() -> std::expected<Found, std::string> {
        Found files;
        for (const auto& id : ids) {
            // A media whose file is not found is left out of the result and keeps its empty
            // location. With b and c unresolved and only b on disk, the result holds b alone.
            if (auto file = media::find_media_file(id, folder)) {
                files.emplace_back(id, quorel_sys::to_utf8_lossy(file->native()));
            }
        }
        return files;
    };
    // The search touches the disk, so it is handed to run_blocking_value and not done in this
    // coroutine. A failure is logged and the export goes on with the project as it is.
    auto found = co_await run_blocking_value<Found>(std::move(job));
    if (!found) {
        quorel_log::warn(kTarget, "Failed to locate the medias of project {}: {}", project.id, found.error());
        co_return;
    }
    for (auto& [id, location] : *found) {
        // The ids were taken from this same map and nothing is erased in between, so at() finds
        // them.
        project.medias.at(id).location = std::move(location);
    }
}

// The actor keeps what the exports need and passes copies to the coroutines it spawns, so a
// running export does not refer back to this object.
class TaskExportActor final : public ExportActor {
public:
    TaskExportActor(task::TaskActor tasks, project::Store store, project::ProjectActorHandle projects,
                    CommandSender commands)
        : tasks_(std::move(tasks)),
          store_(std::move(store)),
          projects_(std::move(projects)),
          commands_(std::move(commands)) {}

    boost::asio::awaitable<ExportResult> export_video(std::string project_id,
                                                      std::filesystem::path output_path) override {
        quorel_log::info(kTarget, "{}{} in path {}", VideoExport::kTexts.start_log, project_id, output_path.string());
        // The lambda refers to output_path in this coroutine's frame. That is valid because the
        // frame stays suspended here until start is done, and start calls the lambda before it
        // returns.
        co_return co_await start<VideoExport>(
            std::move(project_id),
            [&](quorel_store::Project project, quorel_store::VideoEncoderKind encoder) {
                return quorel_store::ExportVideoTaskArgs{std::move(project), quorel_store::FilePath{output_path.string()},
                                                        encoder};
            });
    }
    boost::asio::awaitable<ExportResult> export_timeline(std::string project_id, std::filesystem::path output_dir,
                                                         quorel_store::ExportTimelineOptions options) override {
        quorel_log::info(kTarget, "{}{} in path {} with options {}", TimelineExport::kTexts.start_log, project_id,
                         output_dir.string(), quorel_store::debug_text(options));
        // The options do not reach the task: two exports that differ only
        // in them are the same task.
        co_return co_await start<TimelineExport>(
            std::move(project_id), [&](quorel_store::Project project, quorel_store::VideoEncoderKind) {
                return quorel_store::ExportTimelineTaskArgs{std::move(project),
                                                           quorel_store::FilePath{output_dir.string()}};
            });
    }
    boost::asio::awaitable<ExportResult> export_recordings(std::string project_id, std::filesystem::path output_dir,
                                                           quorel_store::ExportRecordingsOptions options) override {
        quorel_log::info(kTarget, "{}{} in path {} with options {}", RecordingsExport::kTexts.start_log, project_id,
                         output_dir.string(), quorel_store::debug_text(options));
        // Unlike the timeline export, this one puts both the options and the encoder into the
        // task's arguments.
        co_return co_await start<RecordingsExport>(
            std::move(project_id), [&](quorel_store::Project project, quorel_store::VideoEncoderKind encoder) {
                return quorel_store::ExportRecordingsTaskArgs{
                    std::move(project), quorel_store::FilePath{output_dir.string()}, options, encoder};
            });
    }

    boost::asio::awaitable<ExportResult> cancel_export_video(std::uint64_t task_id) override {
        // Not a coroutine itself: it returns the one made by cancel. The event name points to a
        // string literal, so it is still valid when that coroutine runs.
        return cancel(task_id, VideoExport::kTexts.canceled_event);
    }
    boost::asio::awaitable<ExportResult> cancel_export_timeline(std::uint64_t task_id) override {
        return cancel(task_id, TimelineExport::kTexts.canceled_event);
    }
    boost::asio::awaitable<ExportResult> cancel_export_recordings(std::uint64_t task_id) override {
        return cancel(task_id, RecordingsExport::kTexts.canceled_event);
    }

    boost::asio::awaitable<void> end_running(std::chrono::milliseconds limit) override {
        std::vector<std::pair<std::uint64_t, quorel_async::CancellationToken>> running;
        {
            // The list is copied so that the lock is released before the first co_await. Held
            // across the waits, it would block finish, which is the very call being waited for.
            std::lock_guard lock(running_->mutex);
            running.assign(running_->ended.begin(), running_->ended.end());
        }
        if (running.empty()) {
            co_return;
        }
        quorel_log::info(kTarget, "Cancelling {} running exports before the program ends", running.size());
        // One deadline covers the exports together: with a limit of 5 s, if the first takes 3 s to
        // end, the second has 2 s left.
        const auto deadline = quorel_async::Clock::now() + limit;
        // Cancelling goes through the whole list before any waiting starts, so the exports wind
        // down side by side and not one after another.
        for (const auto& [id, ended] : running) {
            // One that has just ended is no longer found: nothing to do.
            (void)co_await tasks_.cancel(id);
        }
        for (const auto& [id, ended] : running) {
            const auto now = quorel_async::Clock::now();
            // Past the deadline the time left is zero, not negative, and the remaining exports are
            // still looked at once.
            const auto left = deadline > now ? deadline - now : quorel_async::Clock::duration{};
            auto waited = co_await quorel_async::select(ended.cancelled_op(), quorel_async::sleep_op(left));
            // Index 1 is the sleep, the second argument of select: time ran out first. It is
            // logged and the next export is tried.
            if (waited.index() == 1) {
                quorel_log::warn(kTarget, "The export of task {} did not end before the program", id);
            }
        }
    }

private:
    // Prepares one export and returns as soon as it has been launched; how it ends is shown in the
    // notification and not in this result. A failure along the way returns before anything is
    // spawned, so the task has not been run.
    template <typename Kind, typename MakeArgs>
    boost::asio::awaitable<ExportResult> start(std::string project_id, MakeArgs make_args) {
        constexpr const Texts& texts = Kind::kTexts;
        // Sent before the lookup: a start that fails has still been asked for.
        quorel_analytics::send_event(texts.started_event);
        std::optional<quorel_store::Project> project;
        quorel_store::VideoEncoderKind encoder{};
        {
            // The block ends the read of the store before the slower steps below. The pointer
            // found is valid only inside it, so the project is copied out along with the encoder
            // setting.
            auto view = co_await store_->view()->read();
            const quorel_store::Project* found = quorel_store_core::find_project(view->root, project_id);
            if (found == nullptr) {
                co_return std::unexpected(std::string(texts.missing_project));
            }
            project.emplace(*found);
            encoder = view->root.settings.preferred_video_encoder;
        }
        // Works on the copy: the locations found go into this export's arguments and are not
        // written to the store.
        co_await locate_unresolved_medias(projects_, *project);
        auto args = make_args(std::move(*project), encoder);
        // Has to come before the arguments are moved into the request.
        std::filesystem::path chosen_path = Kind::chosen_path(args);
        auto created = co_await tasks_.create_request<typename Kind::Task>(std::move(args),
                                                                           quorel_task::TaskPriority::High);
        if (!created) {
            co_return std::unexpected(std::move(created.error()));
        }
        quorel_task::SharedRequest request = std::move(*created);
        // Before the task runs, so that none of its updates is missed.
        task::TaskUpdatesReceiver updates = co_await tasks_.subscribe_updates(request->id);
        // The Cancel button needs the id in 32 bits. Converting it before the notification is made
        // means that an id out of range leaves no notification behind.
        auto task_id = command_task_id(request->id);
        if (!task_id) {
            co_return std::unexpected(std::move(task_id.error()));
        }
        notification::CreateNotificationOptions shown;
        shown.title = std::string(texts.title);
        shown.progress = 0.0;
        shown.kind = quorel_store::NotificationKind::Info;
        shown.foreground = true;
        shown.closeable = true;
        shown.actions.push_back(action("Cancel", command_of(Kind::cancel_kind(*task_id)), std::nullopt));
        // Awaited before the spawns because both coroutines need the id of the notification they
        // update.
        auto notification_id = co_await notification::create_notification(commands_, std::move(shown));
        if (!notification_id) {
            co_return std::unexpected(std::move(notification_id.error()));
        }
        auto executor = co_await boost::asio::this_coro::executor;
        {
            std::lock_guard lock(running_->mutex);
            // Entered before the run is spawned. The other way round, a run that ends at once
            // would call finish first, and its entry would stay and make end_running wait until
            // the deadline. An id already present keeps its token, as emplace does not replace it.
            running_->ended.emplace(request->id, quorel_async::CancellationToken());
        }
        // The id is copied for this coroutine and moved into the next, so the order of the two
        // spawns matters. The request is moved here too, after its id was used for the last time.
        quorel_async::spawn(executor, run_export_task<Kind>(std::move(chosen_path), *notification_id, tasks_,
                                                            std::move(request), commands_, running_));
        quorel_async::spawn(executor,
                            forward_export_progress<Kind>(std::move(*notification_id), std::move(updates), commands_));
        co_return ExportResult();
    }

    // Asks for the task's cancel and sends the event only when that succeeds; an error goes back
    // to the caller. The notification is not touched here: run_export_task changes it once the
    // task has returned.
    boost::asio::awaitable<ExportResult> cancel(std::uint64_t task_id, std::string_view canceled_event) {
        CO_TRY(co_await tasks_.cancel(task_id));
        quorel_analytics::send_event(canceled_event);
        co_return ExportResult();
    }

    task::TaskActor tasks_;
    project::Store store_;
    project::ProjectActorHandle projects_;
    CommandSender commands_;
    // Held by a shared pointer because run_export_task calls finish on it, possibly after this
    // actor has been destroyed.
    std::shared_ptr<RunningExports> running_ = std::make_shared<RunningExports>();
};

}  // namespace

std::expected<std::int32_t, std::string> command_task_id(std::uint64_t task_id) {
    // Compared as unsigned 64-bit values, so a large id is not narrowed before the test:
    // 2147483647 passes and 2147483648 is refused.
    if (task_id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(std::string("out of range integral type conversion attempted"));
    }
    return static_cast<std::int32_t>(task_id);
}

ExportHandlerDeps create(task::TaskActor tasks, project::Store store, project::ProjectActorHandle projects,
                         CommandSender commands) {
    return std::make_shared<TaskExportActor>(std::move(tasks), std::move(store), std::move(projects),
                                             std::move(commands));
}

}  // namespace quorel::process::main::runtime::actors::exporting
