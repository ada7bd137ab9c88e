/*
 * Carries out undo, redo and the edit requests. Undo and redo call the store directly, while the
 * others build a second command with edit_command and send it through send_command. Where
 * recordings or medias would be lost, confirm asks the user before anything is sent. The
 * interaction of the request is passed on to the edits that belong to the history and left out for
 * commands that must not be undone on their own. start_edit_handler picks the coroutine and relies
 * on the command's scope having been checked.
 */
#include "process/main/runtime/actors/command/edit_handlers.hpp"

#include <utility>

#include "quorel/process/main/runtime/actors/dialog.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;

// Fills in the kind, scope and interaction only; other fields, such as the source window, keep
// their defaults and are not inherited from the request.
GenericCommand edit_command(CommandKind kind, std::optional<quorel_store::Scope> scope,
                            std::optional<std::uint32_t> interaction) {
    GenericCommand command;
    command.kind = std::move(kind);
    command.scope = std::move(scope);
    command.interaction = interaction;
    return command;
}

// Reduces a store error to its message, the form in which handlers report failure.
HandlerResult store_result(const std::expected<void, quorel_store_core::StoreError>& result) {
    if (!result) {
        return std::unexpected(result.error().message);
    }
    return {};
}

// True for OK; false for any other answer; the box's own failure as an error.
boost::asio::awaitable<std::expected<bool, std::string>> confirm(std::string title, std::string message,
                                                                 bool system_modal) {
    auto answer = co_await dialog::show_message_dialog(std::move(title), std::move(message), system_modal,
                                                       dialog::MessageLevel::Warning,
                                                       dialog::MessageButtons::OkCancel);
    // A box that could not be shown is kept apart from a refusal, so callers report it as an error
    // and never take it for an answer.
    if (!answer) {
        co_return std::unexpected(std::move(answer.error().message));
    }
    co_return *answer == dialog::MessageDialogResult::Ok;
}

}  // namespace

// Awaits the store itself instead of sending a command, so a failure comes back with the store's
// own message.
boost::asio::awaitable<HandlerResult> handle_request_undo(CommandSender commands, StoreHandle store,
                                                          std::string project_id) {
    (void)commands;
    co_return store_result(co_await store->undo(std::move(project_id)));
}

boost::asio::awaitable<HandlerResult> handle_request_redo(CommandSender commands, StoreHandle store,
                                                          std::string project_id) {
    (void)commands;
    co_return store_result(co_await store->redo(std::move(project_id)));
}

// Asks nothing and passes the position on unchanged, without a range check here. Scope and
// interaction are those of the request.
boost::asio::awaitable<HandlerResult> handle_request_project_scene_split(CommandSender commands,
                                                                         std::optional<quorel_store::Scope> scope,
                                                                         std::int32_t position,
                                                                         std::optional<std::uint32_t> interaction) {
    GenericCommand split =
        edit_command(CommandKind{CommandKind::ProjectSceneSplit{position}}, std::move(scope), interaction);
    co_return co_await send_command(commands, std::move(split));
}

// The merge command carries no data of its own, so the scope alone says what is merged.
boost::asio::awaitable<HandlerResult> handle_request_project_scene_merge_with_previous(
    CommandSender commands, std::optional<quorel_store::Scope> scope, std::optional<std::uint32_t> interaction) {
    GenericCommand merge =
        edit_command(CommandKind{CommandKind::ProjectSceneMergeWithPrevious{}}, std::move(scope), interaction);
    co_return co_await send_command(commands, std::move(merge));
}

// Works in three steps: look up the scene under the read lock, ask if it has takes, then send the
// delete. The ids serve the lookup, while the delete itself uses the scope and interaction of the
// command.
boost::asio::awaitable<HandlerResult> handle_request_project_scene_delete(CommandSender commands, StoreHandle store,
                                                                          StoreViewLock view, std::string project_id,
                                                                          std::string scene_id,
                                                                          GenericCommand command) {
    (void)store;
    // Lives outside the block so that this one flag survives the lock. The lock is gone before the
    // box opens; otherwise the store would stand still until the user answered.
    bool has_takes = false;
    {
        // Only for the lookup: the actor applies nothing while it is held.
        auto state = co_await view->read();
        // The iterators point into the locked state and must not be used after the block. A
        // missing project gives the same message as a missing scene.
        const auto project = state->root.projects.find(project_id);
        if (project == state->root.projects.end()) {
            co_return std::unexpected(std::string("Scene not found for scene delete command"));
        }
        const auto scene = project->second.scenes.find(scene_id);
        if (scene == project->second.scenes.end()) {
            co_return std::unexpected(std::string("Scene not found for scene delete command"));
        }
        // A scene with two takes sets the flag and leads to the question; one without takes is
        // deleted straight away.
        has_takes = !scene->second.takes.empty();
    }
    if (has_takes) {
        std::string title = "Delete scene with recordings?";
        std::string message =
            "This scene contains recorded tracks. If you proceed, the recordings will be lost. Do you want to proceed?";
        auto confirmed = co_await confirm(std::move(title), std::move(message), true);
        if (!confirmed) {
            co_return std::unexpected(std::move(confirmed.error()));
        }
        // A refusal is an error here, while the take and contents deletions below end in success
        // when the user declines.
        if (!*confirmed) {
            co_return std::unexpected(std::string("User cancelled undo"));
        }
    }
    GenericCommand remove =
        edit_command(CommandKind{CommandKind::ProjectSceneDelete{}}, std::move(command.scope), command.interaction);
    co_return co_await send_command(commands, std::move(remove));
}

// Always asks first. Declining counts as success, and nothing is sent.
boost::asio::awaitable<HandlerResult> handle_request_take_delete(CommandSender commands, StoreHandle store,
                                                                 std::optional<quorel_store::Scope> scope,
                                                                 std::optional<std::uint32_t> interaction,
                                                                 std::optional<bool> close_take_preview_dialog) {
    (void)store;
    std::string title = "Delete take?";
    std::string message = "Are you sure you want to delete this take?";
    auto confirmed = co_await confirm(std::move(title), std::move(message), false);
    if (!confirmed) {
        co_return std::unexpected(std::move(confirmed.error()));
    }
    if (!*confirmed) {
        co_return HandlerResult();
    }
    // Copied out now because the scope is moved into the delete command below, and the close
    // command needs the project id afterwards.
    std::optional<std::string> project_id;
    if (scope && scope->project_id() != nullptr) {
        project_id = *scope->project_id();
    }
    GenericCommand remove = edit_command(CommandKind{CommandKind::TakeDelete{}}, std::move(scope), interaction);
    auto deleted = co_await send_command(commands, std::move(remove));
    // The result of the delete is final if it failed, if closing was not asked for, or if there is
    // no project id. An absent flag counts as false, so the preview box is then left alone.
    if (!deleted || !close_take_preview_dialog.value_or(false) || !project_id) {
        co_return deleted;
    }
    // Not an edit of its own: a later undo brings the take back, not the box.
    GenericCommand close = edit_command(CommandKind{CommandKind::ProjectTakePreviewDialogClose{}},
                                        quorel_store::Scope{quorel_store::ProjectScope{std::move(*project_id)}},
                                        std::nullopt);
    // The result of closing becomes the result of the handler, so an error here can follow a
    // delete that was sent successfully.
    co_return co_await send_command(commands, std::move(close));
}

// The order matters: settle what is to go, ask, remove the media files, and only then send the
// store command.
boost::asio::awaitable<HandlerResult> handle_request_project_contents_delete(CommandSender commands,
                                                                             project::ProjectActorHandle projects,
                                                                             StoreHandle store,
                                                                             std::string project_id,
                                                                             bool delete_medias, bool delete_takes) {
    (void)store;
    // The word goes into both the title and the message: with both flags set the title reads
    // "Delete ALL medias and takes?". With neither set, the handler fails before any box is shown.
    std::string word;
    if (delete_medias && delete_takes) {
        word = "medias and takes";
    } else if (delete_medias) {
        word = "medias";
    } else if (delete_takes) {
        word = "takes";
    } else {
        co_return std::unexpected(std::string("Invalid delete project contents command"));
    }
    std::string title = "Delete ALL " + word + "?";
    std::string message = "Are you REALLY sure you want to delete all " + word +
                          " in the project? THE ACTION IS IRREVERSIBLE.";
    auto confirmed = co_await confirm(std::move(title), std::move(message), true);
    if (!confirmed) {
        co_return std::unexpected(std::move(confirmed.error()));
    }
    if (!*confirmed) {
        co_return HandlerResult();
    }
    // With only takes to delete, the project actor is not called and the store command does it
    // all.
    if (delete_medias) {
        // The files first: if they cannot go, the store keeps its medias.
        std::string id = project_id;
        // The actor gets a copy of the id, as the original is moved into the scope of the store
        // command below. An error returns from here, before that command is sent.
        CO_TRY(co_await projects.delete_medias(std::move(id)));
    }
    // Without an interaction: this deletion is never undone.
    GenericCommand contents =
        edit_command(CommandKind{CommandKind::ProjectContentsDelete{delete_medias, delete_takes}},
                     quorel_store::Scope{quorel_store::ProjectScope{std::move(project_id)}}, std::nullopt);
    co_return co_await send_command(commands, std::move(contents));
}

// Dereferences the scope, the project id and, for a scene delete, the scene id without checks, so
// it may be called only once the command's needs are known to be met.
bool start_edit_handler(const EffectHandlerDeps& deps, const GenericCommand& command) {
    const CommandKind& kind = command.kind;
    if (kind.holds<CommandKind::RequestUndo>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_undo(deps.command_sender, deps.store, *command.scope->project_id()));
    } else if (kind.holds<CommandKind::RequestRedo>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_redo(deps.command_sender, deps.store, *command.scope->project_id()));
    } else if (const auto* split = kind.get_if<CommandKind::RequestProjectSceneSplit>()) {
        spawn_effect_handler(deps.executor, handle_request_project_scene_split(deps.command_sender, command.scope,
                                                                               split->position, command.interaction));
    } else if (kind.holds<CommandKind::RequestProjectSceneMergeWithPrevious>()) {
        spawn_effect_handler(deps.executor, handle_request_project_scene_merge_with_previous(
                                                deps.command_sender, command.scope, command.interaction));
    } else if (kind.holds<CommandKind::RequestProjectSceneDelete>()) {
        // The ids are copied out for the lookup, and the whole command goes along as a copy for
        // its scope and interaction. None of it refers back to the caller's command.
        spawn_effect_handler(deps.executor, handle_request_project_scene_delete(
                                                deps.command_sender, deps.store, deps.store->view(),
                                                *command.scope->project_id(), *command.scope->scene_id(), command));
    } else if (const auto* take = kind.get_if<CommandKind::RequestTakeDelete>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_take_delete(deps.command_sender, deps.store, command.scope,
                                                        command.interaction, take->close_take_preview_dialog));
    } else if (const auto* contents = kind.get_if<CommandKind::RequestProjectContentsDelete>()) {
        spawn_effect_handler(deps.executor, handle_request_project_contents_delete(
                                                deps.command_sender, deps.project, deps.store,
                                                *command.scope->project_id(), contents->delete_medias,
                                                contents->delete_takes));
    } else {
        // Nothing has been spawned at this point, so the dispatch can offer the command to the
        // next group.
        return false;
    }
    return true;
}

}  // namespace quorel::process::main::runtime::actors::command
