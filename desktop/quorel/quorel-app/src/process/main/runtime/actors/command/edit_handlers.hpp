#pragma once

// The effect handlers of the history and edit requests: undo and redo of a
// project's history, scene split, merge and delete and take delete (turned
// into the undoable edits they stand for, after asking where recordings
// would be lost), and the deletion of a project's medias or takes.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/project_handlers.hpp"

namespace quorel::process::main::runtime::actors::command {

boost::asio::awaitable<HandlerResult> handle_request_undo(CommandSender commands, StoreHandle store,
                                                          std::string project_id);
boost::asio::awaitable<HandlerResult> handle_request_redo(CommandSender commands, StoreHandle store,
                                                          std::string project_id);

boost::asio::awaitable<HandlerResult> handle_request_project_scene_split(CommandSender commands,
                                                                         std::optional<quorel_store::Scope> scope,
                                                                         std::int32_t position,
                                                                         std::optional<std::uint32_t> interaction);
boost::asio::awaitable<HandlerResult> handle_request_project_scene_merge_with_previous(
    CommandSender commands, std::optional<quorel_store::Scope> scope, std::optional<std::uint32_t> interaction);
// Asks first when the scene holds takes; "User cancelled undo" when the user
// does not confirm.
boost::asio::awaitable<HandlerResult> handle_request_project_scene_delete(CommandSender commands, StoreHandle store,
                                                                          StoreViewLock view, std::string project_id,
                                                                          std::string scene_id,
                                                                          quorel_store::GenericCommand command);
boost::asio::awaitable<HandlerResult> handle_request_take_delete(CommandSender commands, StoreHandle store,
                                                                 std::optional<quorel_store::Scope> scope,
                                                                 std::optional<std::uint32_t> interaction,
                                                                 std::optional<bool> close_take_preview_dialog);

// Not undoable: media files go first, then the store drops what was asked.
boost::asio::awaitable<HandlerResult> handle_request_project_contents_delete(CommandSender commands,
                                                                             project::ProjectActorHandle projects,
                                                                             StoreHandle store,
                                                                             std::string project_id,
                                                                             bool delete_medias, bool delete_takes);

// Starts the handler when the command is one of the requests above; false
// for any other kind. The command's needs are checked already.
bool start_edit_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);

}  // namespace quorel::process::main::runtime::actors::command
