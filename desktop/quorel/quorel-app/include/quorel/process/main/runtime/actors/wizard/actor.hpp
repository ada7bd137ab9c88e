#pragma once

// The wizard actor: once per start of the main process it waits until the
// store has loaded the permissions and the activity record, and opens the
// first-run wizard when a step is missing (get-started not clicked, or a
// permission neither granted nor skipped). No requests, no loop; a shutdown
// ends the wait.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel_store {
struct Permissions;
struct Activity;
}  // namespace quorel_store
namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::wizard {

inline constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::wizard";
inline constexpr std::chrono::seconds kLoadTimeout{5};

bool is_step_missing(const quorel_store::Permissions& permissions, const quorel_store::Activity& activity);

struct WizardActor {
    std::shared_ptr<quorel_store_core::StoreManager> store;
    CommandSender commands;
    // How long the records may take to load; tests shorten it.
    std::chrono::steady_clock::duration load_timeout = kLoadTimeout;
    // Cancelled when the program shuts down: the records may never load
    // (nothing grants permissions in a headless run), and the wait must not
    // hold the runtime until its time-out.
    quorel_async::CancellationToken stop;
};

// Waits for the records, decides and ends; a failure (time-out, closed
// command channel) is logged, never returned. A stop ends it quietly.
boost::asio::awaitable<void> run(WizardActor actor);

// Starts `run` as a detached task. Cannot fail.
void spawn(const quorel_async::Executor& executor, WizardActor actor);

}  // namespace quorel::process::main::runtime::actors::wizard
