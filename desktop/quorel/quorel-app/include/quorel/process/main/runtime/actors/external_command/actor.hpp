#pragma once

// The external-command actor: what a second start of the program hands over
// (a project to open, a link) becomes the command that opens it, and the
// main window comes forward so that the user sees the result.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::window {
class WindowActorHandle;
}

namespace quorel::process::main::runtime::actors::external_command {

inline constexpr std::string_view kExternalCommandTarget = "quorel::process::main::runtime::actors::external_command";

// Starts the actor, which subscribes to the manager's external messages
// first: messages published before that are not seen. It ends when the
// manager's broadcast closes.
void spawn(const quorel_async::Executor& executor, ipc::IpcManager manager, CommandSender commands,
           window::WindowActorHandle window);

// The actor's loop over a subscription already taken.
boost::asio::awaitable<void> run(quorel_async::broadcast::Receiver<ipc::ExternalMessage> messages,
                                 CommandSender commands, window::WindowActorHandle window);

}  // namespace quorel::process::main::runtime::actors::external_command
