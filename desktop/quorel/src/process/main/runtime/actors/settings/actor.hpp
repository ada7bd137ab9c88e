#pragma once

// The settings actor: the only component that moves the user's application
// settings between the store and "settings.db". Other components change
// settings through commands; the actor follows the resulting patches on the
// store's broadcast and rewrites its table after each change.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "process/main/runtime/actors/command/channel.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::settings {

inline constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::settings";

// The actor's whole life: loads the record, then saves it after every change
// until the store's broadcast closes. A failure at start is logged and ends it.
boost::asio::awaitable<void> run_logged(std::shared_ptr<quorel_store_core::StoreManager> store, CommandSender commands);

// Starts `run_logged` as a detached task and returns at once.
void spawn(const quorel_async::Executor& executor, std::shared_ptr<quorel_store_core::StoreManager> store,
           CommandSender commands);

}  // namespace quorel::process::main::runtime::actors::settings
