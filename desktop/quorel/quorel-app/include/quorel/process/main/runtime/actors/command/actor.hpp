#pragma once

// The command actor: the only writer of the store. It takes the commands of
// the command channel one at a time, in their order: sends the analytics
// event of the few kinds that have one, runs the pre-store dispatch (which
// starts effect handlers and may consume the command), applies what was not
// consumed through the store manager, then runs the post-store dispatch.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/command/deps.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::command {

// Developer tools and tests follow the actor through these; the runtime
// leaves them empty.
struct CommandObserver {
    // A command was taken from the channel, before anything was done with it.
    std::function<void(const quorel_store::GenericCommand&)> taken;
    // That command is finished: applied, consumed or failed.
    std::function<void()> treated;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct CommandActorArgs {
    std::shared_ptr<quorel_store_core::StoreManager> store;
    CommandReceiver receiver;
    EffectHandlerDeps deps;
    CommandObserver observer;
    // What the dispatch times are measured with; the steady clock when empty.
    Clock clock;
};

class CommandActorHandle {
public:
    CommandActorHandle(quorel_async::CancellationToken shutdown, quorel_async::CancellationToken stopped)
        : shutdown_(std::move(shutdown)), stopped_(std::move(stopped)) {}

    // Asks the actor to stop after the command it is treating, and waits
    // until it has stopped. Commands still queued are dropped.
    boost::asio::awaitable<void> shutdown() const;

    const quorel_async::CancellationToken& shutdown_token() const { return shutdown_; }
    const quorel_async::CancellationToken& stopped_token() const { return stopped_; }

private:
    quorel_async::CancellationToken shutdown_;
    quorel_async::CancellationToken stopped_;
};

// Starts the actor on `executor`; never fails.
CommandActorHandle spawn(const quorel_async::Executor& executor, CommandActorArgs args);

}  // namespace quorel::process::main::runtime::actors::command
