#pragma once

// Effect handlers that reach the desktop and the account actor: web pages,
// folders and files opened for the user, the developer tools, the sign-in
// page and the account's sign-in, refresh and sign-out.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/deps.hpp"
#include "quorel/process/main/runtime/actors/command/effect_handler.hpp"

namespace quorel::process::main::runtime::actors::command {

boost::asio::awaitable<HandlerResult> handle_request_open_url(std::string url);
boost::asio::awaitable<HandlerResult> handle_request_open_folder(std::string path);
boost::asio::awaitable<HandlerResult> handle_request_open_file_in_folder(std::string path);
boost::asio::awaitable<HandlerResult> handle_request_open_devtools(window::WindowActorHandle window);

// Tells the deep-link actor that a sign-in is on its way before the page
// opens, so the link that comes back is taken.
boost::asio::awaitable<HandlerResult> handle_request_account_open_login_url(deep_link::DeepLinkActorHandle deep_link,
                                                                            std::string login_url);
boost::asio::awaitable<HandlerResult> handle_request_account_authorize(account::AccountActorHandle account,
                                                                       std::string token);
boost::asio::awaitable<HandlerResult> handle_request_account_refresh_data(account::AccountActorHandle account);
boost::asio::awaitable<HandlerResult> handle_request_account_logout(account::AccountActorHandle account);

// Starts the handler of an open or account request; false for any other kind.
bool start_desktop_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);

}  // namespace quorel::process::main::runtime::actors::command
