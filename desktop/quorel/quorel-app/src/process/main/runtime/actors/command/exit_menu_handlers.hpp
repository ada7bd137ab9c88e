#pragma once

// Effect handlers that hand a command on to other actors: quitting (every
// open project closed, then the window layer asked to end the application)
// and the application and context menus of the window that asked.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/deps.hpp"
#include "quorel/process/main/runtime/actors/command/effect_handler.hpp"

namespace quorel::process::main::runtime::actors::command {

// Ends a running take as a stop does (waiting a bounded while for its
// medias to be stored finished), closes the open projects one after another
// (the first failure stops the closing and is logged), then sends the window
// actor its exit request.
boost::asio::awaitable<HandlerResult> handle_request_exit(project::ProjectActorHandle projects,
                                                          window::WindowActorHandle window,
                                                          std::shared_ptr<quorel_store_core::StoreManager> store,
                                                          CommandSender commands);
boost::asio::awaitable<HandlerResult> handle_request_menu_show(std::uint32_t window_id, menu::MenuActorHandle menu);
boost::asio::awaitable<HandlerResult> handle_request_context_menu_show(quorel_store::Menu items,
                                                                       std::uint32_t window_id,
                                                                       menu::MenuActorHandle menu);

// Starts the handler of "request.exit", "request.menu.show" or
// "request.context_menu.show"; false for any other kind.
bool start_exit_or_menu_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);

}  // namespace quorel::process::main::runtime::actors::command
