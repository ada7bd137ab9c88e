#pragma once

// The effect handlers of the project requests: create, open, duplicate,
// close and delete a project, and select the tool of the project on screen.
// They leave the project work to the project actor; once the store shows a
// created, opened or duplicated project they start its follow-ups.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/deps.hpp"
#include "quorel/process/main/runtime/actors/command/effect_handler.hpp"
#include "quorel_async/rw_lock.hpp"

namespace quorel::process::main::runtime::actors::command {

using StoreViewLock = std::shared_ptr<quorel_async::RwLock<quorel_store::StoreView>>;
using StoreHandle = std::shared_ptr<quorel_store_core::StoreManager>;

boost::asio::awaitable<HandlerResult> handle_request_project_create(CommandSender commands,
                                                                    media::ProjectHandlerDeps media, StoreHandle store,
                                                                    project::ProjectActorHandle projects,
                                                                    std::optional<std::string> template_name,
                                                                    std::optional<quorel_store::NewProjectIntent> intent);

boost::asio::awaitable<HandlerResult> handle_request_project_open(CommandSender commands,
                                                                  media::ProjectHandlerDeps media, StoreHandle store,
                                                                  project::ProjectActorHandle projects,
                                                                  std::string project_path,
                                                                  std::optional<std::string> template_name,
                                                                  bool create_if_not_exist);

boost::asio::awaitable<HandlerResult> handle_request_project_duplicate(CommandSender commands,
                                                                       media::ProjectHandlerDeps media,
                                                                       StoreHandle store,
                                                                       project::ProjectActorHandle projects,
                                                                       std::optional<std::string> project_path,
                                                                       std::optional<std::string> project_id);

// Logs its own failure ("Failed to close project: ") and always succeeds.
boost::asio::awaitable<HandlerResult> handle_request_project_close(CommandSender commands,
                                                                   project::ProjectActorHandle projects,
                                                                   std::string project_id);

// Asks first; a path that is not a project bundle is refused before asking.
boost::asio::awaitable<HandlerResult> handle_request_project_delete(CommandSender commands,
                                                                    project::ProjectActorHandle projects,
                                                                    StoreHandle store,
                                                                    std::optional<std::string> project_id,
                                                                    std::optional<std::string> project_path);

// Waits up to 3 s for a project on screen, then selects the tool in it.
boost::asio::awaitable<HandlerResult> handle_request_project_active_tool_update(CommandSender commands,
                                                                                StoreViewLock view,
                                                                                quorel_store::ActiveProjectTool tool);

// Waits up to 3 s for the store to show the project, then sends the
// auto-binding refresh and the recent-projects entry and has the media actor
// resolve its medias.
boost::asio::awaitable<HandlerResult> prepare_project(media::ProjectHandlerDeps media, StoreHandle store,
                                                      CommandSender commands, project::ProjectMetadata project);

// Queues a command for the command actor, waiting for room; fails only when
// the channel is closed.
boost::asio::awaitable<HandlerResult> send_command(const CommandSender& commands,
                                                   quorel_store::GenericCommand command);

// Starts the handler when the command is one of the requests above; false
// for any other kind. The command's needs are checked already.
bool start_project_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);

}  // namespace quorel::process::main::runtime::actors::command
