/*
 * Turns messages that arrive from outside the process into store commands and brings the main
 * window forward for each one received. spawn starts a coroutine that first subscribes to the
 * external messages and then stays in the run loop. The loop handles one message at a time,
 * command first and window second, and ends when the broadcast closes. Failures of either step are
 * logged and do not stop it.
 */
#include "quorel/process/main/runtime/actors/external_command/actor.hpp"

#include <utility>

#include "quorel/process/main/runtime/actors/window/handle.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_service_messages.hpp"

namespace quorel::process::main::runtime::actors::external_command {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::IpcExternalMessage;

// A message of neither kind gives a default-constructed command, which run still sends before it
// activates the window.
GenericCommand command_for(const IpcExternalMessage& message) {
    GenericCommand command;
    if (const auto* open = message.get_if<IpcExternalMessage::RequestOpenProject>()) {
        command.kind = CommandKind{CommandKind::RequestProjectOpen{open->project_path.text, std::nullopt, false}};
    } else if (const auto* link = message.get_if<IpcExternalMessage::RequestOpenDeepLink>()) {
        command.kind = CommandKind{CommandKind::RequestDeepLinkOpen{link->deep_link}};
    }
    return command;
}

// The parameters are taken by value so that the coroutine frame owns them after spawn has
// returned.
boost::asio::awaitable<void> subscribe_and_run(ipc::IpcManager manager, CommandSender commands,
                                               window::WindowActorHandle window) {
    auto messages = co_await manager.subscribe_external();
    co_await run(std::move(messages), std::move(commands), std::move(window));
}

}  // namespace

boost::asio::awaitable<void> run(quorel_async::broadcast::Receiver<ipc::ExternalMessage> messages,
                                 CommandSender commands, window::WindowActorHandle window) {
    for (;;) {
        auto message = co_await messages.recv();
        if (!message) {
            // Closed is the one way out of the loop. The other error means messages were missed:
            // with skipped at 3, three are gone, and the loop carries on with the next.
            if (message.error().kind == quorel_async::broadcast::RecvError::Kind::Closed) {
                co_return;
            }
            quorel_log::warn(kExternalCommandTarget, "Lagged external command events: {}", message.error().skipped);
            continue;
        }
        // The first dereference opens the receive result, the second reaches the message, which is
        // only read here.
        GenericCommand command = command_for(**message);
        auto sent = co_await commands.send(std::move(command));
        if (!sent) {
            quorel_log::error(kExternalCommandTarget, "unable to forward external command: {}", sent.error().message());
        }
        // Also after a failed send: the user asked for the program.
        auto activated = co_await window.activate_main_window();
        if (!activated) {
            quorel_log::error(kExternalCommandTarget, "unable to activate main window: {}", activated.error());
        }
    }
}

void spawn(const quorel_async::Executor& executor, ipc::IpcManager manager, CommandSender commands,
           window::WindowActorHandle window) {
    quorel_async::spawn(executor, subscribe_and_run(std::move(manager), std::move(commands), std::move(window)));
}

}  // namespace quorel::process::main::runtime::actors::external_command
