/*
 * Turns export and transcription commands into coroutines that run apart from the dispatch. The
 * start function matches the command's kind, builds one handler from the dependencies and the
 * command's fields, and spawns it, so its `true` means started, not succeeded. The three exports
 * first ask the user for a destination and then call the export service; the timeline and
 * recordings exports finish by sending the command that closes their dialog. Transcription
 * requests go straight to the transcription actor. Failures travel as text in a `HandlerResult`,
 * which the spawned wrapper logs.
 */
#include "quorel/process/main/runtime/actors/command/export_transcription_handlers.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "quorel/process/main/runtime/actors/dialog.hpp"
#include "quorel/process/main/runtime/actors/path.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

using quorel_store::CommandKind;

// Takes the sender and the project id by reference, so both must outlive the send. The callers
// ensure it by awaiting this at once with their own parameters, which live in the calling
// coroutine's frame. Spawning it on its own with temporaries would leave the references dangling.
boost::asio::awaitable<HandlerResult> send_for_project(CommandSender& commands, CommandKind kind,
                                                       const std::string& project_id) {
    quorel_store::GenericCommand command;
    command.kind = std::move(kind);
    // The scope is what ties the command to its project; the kind alone does not name one.
    command.scope = quorel_store::Scope{quorel_store::ProjectScope{project_id}};
    auto sent = co_await commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return HandlerResult();
}

// A task id as the task framework knows it; ids in commands are signed.
std::expected<std::uint64_t, std::string> task_request_id(std::int32_t task_id) {
    // The check has to come before the cast: -1 cast to the unsigned type would become
    // 18446744073709551615 and pass for an ordinary id. An id of 0 or more keeps its value, so 7
    // stays 7.
    if (task_id < 0) {
        return std::unexpected(std::string("unable to convert task id from command to TaskRequestId"));
    }
    return static_cast<std::uint64_t>(task_id);
}

// Reduces the export service's answer to what the effect wrapper needs: the error text on failure,
// an empty result otherwise.
HandlerResult export_outcome(const exporting::ExportResult& outcome) {
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    return {};
}

// The counterpart of `export_outcome` for calls to the transcription actor: an error in the send
// result becomes the handler's error.
HandlerResult transcription_outcome(const SendResult& sent) {
    if (!sent) {
        return std::unexpected(sent.error());
    }
    return {};
}

// The folder the user picks, starting in the Videos folder; nothing when the
// picker is cancelled.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>> pick_export_folder(
    std::expected<std::filesystem::path, std::string> videos, std::string title) {
    // The caller looks the folder up and passes the outcome in, failure included, so the timeline
    // and recordings exports share this one place that reports it. No picker opens when the lookup
    // failed.
    if (!videos) {
        co_return std::unexpected(std::move(videos.error()));
    }
    auto picked = co_await dialog::pick_folder(std::move(title), std::move(*videos));
    if (!picked) {
        co_return std::unexpected(std::move(picked.error().message));
    }
    // The result has two layers, which callers must test in order: the outer one holds an error,
    // the inner one is empty after a cancel. Only when both hold is there a folder to take with
    // `**folder`.
    co_return std::move(*picked);
}

}  // namespace

// Returns false without spawning anything when the kind is not one of those below, so the caller
// can tell that the command was not taken. The handler's own outcome never comes back through this
// return value.
bool start_export_or_transcription_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command) {
    // The dispatch has checked the scope of the kinds that need a project.
    const auto project = [&command] { return *command.scope->project_id(); };
    const auto& kind = command.kind;
    // An Asio awaitable does not run until it is awaited or spawned, so the branches below only
    // prepare the work. The optional stays empty when no kind matches.
    std::optional<boost::asio::awaitable<HandlerResult>> handler;
    if (kind.holds<CommandKind::RequestProjectTranscribePendingMedias>()) {
        handler.emplace(handle_request_project_transcribe_pending_medias(deps.transcription, project()));
    } else if (const auto* transcribe = kind.get_if<CommandKind::RequestProjectTranscribeMedias>()) {
        // The handlers take their arguments by value. That matters because `command` is a
        // reference that the spawned coroutine may outlive: the media list is copied into the
        // coroutine's frame here.
        handler.emplace(handle_request_project_transcribe_medias(deps.transcription, project(), transcribe->medias));
    } else if (kind.holds<CommandKind::RequestCancelAllTranscriptions>()) {
        // `project()` is left out on purpose: it dereferences the command's scope, which is only
        // sure to be there for kinds that need a project. The export cancels below likewise use
        // just their task id. A new branch may call it only if the dispatch checks the scope of
        // that kind.
        handler.emplace(handle_request_cancel_all_transcriptions(deps.transcription));
    } else if (const auto* cancel = kind.get_if<CommandKind::RequestCancelTranscriptions>()) {
        handler.emplace(handle_request_cancel_transcriptions(deps.transcription, project(), cancel->medias));
    } else if (kind.holds<CommandKind::RequestProjectExportVideo>()) {
        handler.emplace(handle_request_project_export_video(deps.exports, deps.store, project()));
    } else if (const auto* cancel = kind.get_if<CommandKind::RequestProjectExportVideoCancel>()) {
        handler.emplace(handle_request_project_export_video_cancel(deps.exports, cancel->task_id));
    } else if (const auto* start = kind.get_if<CommandKind::RequestProjectExportTimeline>()) {
        handler.emplace(
            handle_request_project_export_timeline(deps.command_sender, deps.exports, project(), start->options));
    } else if (const auto* cancel = kind.get_if<CommandKind::RequestProjectExportTimelineCancel>()) {
        handler.emplace(handle_request_project_export_timeline_cancel(deps.exports, cancel->task_id));
    } else if (kind.holds<CommandKind::RequestProjectExportTimelineDialogOpen>()) {
        handler.emplace(handle_request_project_export_timeline_dialog_open(deps.command_sender, project()));
    } else if (kind.holds<CommandKind::RequestProjectExportRecordingsDialogOpen>()) {
        handler.emplace(handle_request_project_export_recordings_dialog_open(deps.command_sender, project()));
    } else if (const auto* start = kind.get_if<CommandKind::RequestProjectExportRecordings>()) {
        handler.emplace(
            handle_request_project_export_recordings(deps.command_sender, deps.exports, project(), start->options));
    } else if (const auto* cancel = kind.get_if<CommandKind::RequestProjectExportRecordingsCancel>()) {
        handler.emplace(handle_request_project_export_recordings_cancel(deps.exports, cancel->task_id));
    }
    if (!handler) {
        return false;
    }
    // The handler is moved out, as an awaitable can be run only once. From here its errors reach
    // the log, not the sender of the command.
    spawn_effect_handler(deps.executor, std::move(*handler));
    return true;
}

// Runs in three steps: copy the project's name from the store, let the user choose the file, then
// start the export. A project missing from the store ends it before any dialog opens.
boost::asio::awaitable<HandlerResult> handle_request_project_export_video(
    exporting::ExportHandlerDeps exports, std::shared_ptr<quorel_store_core::StoreManager> store,
    std::string project_id) {
    std::optional<std::string> name;
    {
        // The view is confined to this block so that it is released before the save dialog, which
        // may stay open for as long as the user likes. The name is copied for the same reason:
        // `found` points into the view and is no use after it.
        auto view = co_await store->view()->read();
        if (auto found = view->root.projects.find(project_id); found != view->root.projects.end()) {
            name = found->second.name;
        }
    }
    if (!name) {
        co_return std::unexpected(std::string("Project not found for export video command"));
    }
    // Suggested as it is: the user sees the name and confirms or edits it.
    std::string file_name = (name->empty() ? std::string("Untitled") : std::move(*name)) + ".mp4";
    auto videos = path::default_export_video_dir();
    if (!videos) {
        co_return std::unexpected(std::move(videos.error()));
    }
    // Built outside the awaited call: GCC 12 cannot take a braced array
    // initialiser across a coroutine's suspension point.
    std::vector<dialog::FileDialogFilter> filters(1);
    filters.front().name = "MP4 Video";
    filters.front().extensions.emplace_back("mp4");
    auto chosen = co_await dialog::save_file(std::move(filters), std::move(*videos), std::string("Export Video"),
                                             std::move(file_name));
    if (!chosen) {
        co_return std::unexpected(std::move(chosen.error().message));
    }
    // A cancelled dialog is a normal end, not an error, so it returns success and nothing is
    // logged as failed.
    if (!*chosen) {
        co_return HandlerResult();
    }
    // The first star opens the expected and the second the optional; both were tested above.
    co_return export_outcome(co_await exports->export_video(std::move(project_id), std::move(**chosen)));
}

// The id is converted first, so a negative one is reported without the export service being
// called. The other two cancel handlers work the same way, each with its own call on the service.
boost::asio::awaitable<HandlerResult> handle_request_project_export_video_cancel(exporting::ExportHandlerDeps exports,
                                                                                 std::int32_t task_id) {
    auto id = task_request_id(task_id);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    co_return export_outcome(co_await exports->cancel_export_video(*id));
}

// Opening the dialog is a change of state: it sends an update that carries the starting options,
// DaVinci XML with layouts included. Fields not set here keep the defaults of their type.
boost::asio::awaitable<HandlerResult> handle_request_project_export_timeline_dialog_open(CommandSender commands,
                                                                                         std::string project_id) {
    quorel_store::ExportTimelineDialog defaults;
    defaults.format = quorel_store::ExportTimelineFormat::DaVinciXML;
    defaults.export_layouts = true;
    co_return co_await send_for_project(commands, CommandKind{CommandKind::ProjectExportTimelineDialogUpdate{defaults}},
                                        project_id);
}

// Picks the folder, exports, and only then sends the dialog's close command. A cancelled picker
// returns before both, so no close is sent and the user can try again from the same dialog.
boost::asio::awaitable<HandlerResult> handle_request_project_export_timeline(
    CommandSender commands, exporting::ExportHandlerDeps exports, std::string project_id,
    quorel_store::ExportTimelineOptions options) {
    auto folder = co_await pick_export_folder(path::default_export_timeline_dir(), "Export Timeline");
    if (!folder) {
        co_return std::unexpected(std::move(folder.error()));
    }
    if (!*folder) {
        co_return HandlerResult();
    }
    // `project_id` is passed without a move because the close command below still needs it. The
    // options and the folder are used for the last time here and can be moved.
    CO_TRY(co_await exports->export_timeline(project_id, std::move(**folder), std::move(options)));
    co_return co_await send_for_project(commands, CommandKind{CommandKind::ProjectExportTimelineDialogClose{}},
                                        project_id);
}

boost::asio::awaitable<HandlerResult> handle_request_project_export_timeline_cancel(
    exporting::ExportHandlerDeps exports, std::int32_t task_id) {
    auto id = task_request_id(task_id);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    co_return export_outcome(co_await exports->cancel_export_timeline(*id));
}

// Sends the recordings dialog's starting options, with audio and video merged, in the same way as
// the timeline dialog's.
boost::asio::awaitable<HandlerResult> handle_request_project_export_recordings_dialog_open(CommandSender commands,
                                                                                           std::string project_id) {
    quorel_store::ExportRecordingsDialog defaults;
    defaults.options.merge_audio_and_video = true;
    co_return co_await send_for_project(
        commands, CommandKind{CommandKind::ProjectExportRecordingsDialogUpdate{defaults}}, project_id);
}

// Follows the same steps as the timeline export, with the recordings folder as the picker's start
// and the recordings dialog as the one closed at the end. A change to the order in one of them
// probably belongs in both.
boost::asio::awaitable<HandlerResult> handle_request_project_export_recordings(
    CommandSender commands, exporting::ExportHandlerDeps exports, std::string project_id,
    quorel_store::ExportRecordingsOptions options) {
    auto folder = co_await pick_export_folder(path::default_export_recordings_dir(), "Export Recordings");
    if (!folder) {
        co_return std::unexpected(std::move(folder.error()));
    }
    if (!*folder) {
        co_return HandlerResult();
    }
    CO_TRY(co_await exports->export_recordings(project_id, std::move(**folder), std::move(options)));
    co_return co_await send_for_project(commands, CommandKind{CommandKind::ProjectExportRecordingsDialogClose{}},
                                        project_id);
}

boost::asio::awaitable<HandlerResult> handle_request_project_export_recordings_cancel(
    exporting::ExportHandlerDeps exports, std::int32_t task_id) {
    auto id = task_request_id(task_id);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    co_return export_outcome(co_await exports->cancel_export_recordings(*id));
}

// Names only the project; which of its medias are pending is left to the actor.
boost::asio::awaitable<HandlerResult> handle_request_project_transcribe_pending_medias(
    transcription::TranscriptionActorHandle transcription, std::string project_id) {
    co_return transcription_outcome(co_await transcription.transcribe_pending_medias(std::move(project_id)));
}

// Passes on exactly the medias the command listed. The list is not looked at here, so an empty one
// reaches the actor as it is.
boost::asio::awaitable<HandlerResult> handle_request_project_transcribe_medias(
    transcription::TranscriptionActorHandle transcription, std::string project_id, std::vector<std::string> medias) {
    co_return transcription_outcome(co_await transcription.transcribe_medias(std::move(project_id), std::move(medias)));
}

// Cancels by project and media list, unlike the export cancels, which go by task id.
boost::asio::awaitable<HandlerResult> handle_request_cancel_transcriptions(
    transcription::TranscriptionActorHandle transcription, std::string project_id, std::vector<std::string> medias) {
    co_return transcription_outcome(
        co_await transcription.cancel_transcriptions(std::move(project_id), std::move(medias)));
}

// Needs neither project nor media list, which is why its command may come without a scope.
boost::asio::awaitable<HandlerResult> handle_request_cancel_all_transcriptions(
    transcription::TranscriptionActorHandle transcription) {
    co_return transcription_outcome(co_await transcription.cancel_all_transcriptions());
}

}  // namespace quorel::process::main::runtime::actors::command
