#pragma once

// The activity actor: keeps the user's activity record (the first-run
// wizard's flags, the recent projects, the latest project's source choices)
// in "activity.db" across runs. It follows the store's broadcast and rewrites
// both tables after each change of the record.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "process/main/runtime/actors/command/channel.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::activity {

inline constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::activity";

// The actor's whole life: loads the record, then saves it after every change
// until the store's broadcast closes. A failure at start is logged and ends it.
boost::asio::awaitable<void> run_logged(std::shared_ptr<quorel_store_core::StoreManager> store, CommandSender commands);

// Starts `run_logged` as a detached task and returns at once.
void spawn(const quorel_async::Executor& executor, std::shared_ptr<quorel_store_core::StoreManager> store,
           CommandSender commands);

}  // namespace quorel::process::main::runtime::actors::activity
