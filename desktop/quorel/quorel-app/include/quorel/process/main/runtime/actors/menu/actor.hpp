#pragma once

// The menu actor's loop with its inputs named, for its tests and tools: the
// runtime uses `spawn`, which subscribes to the store and the window events
// itself.

#include <memory>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/menu/handle.hpp"
#include "quorel/process/main/runtime/actors/window/handle.hpp"
#include "quorel_async/broadcast.hpp"
#include "quorel_store_core/manager.hpp"

namespace quorel::process::main::runtime::actors::menu {

struct MenuActorInputs {
    // Read under its lock to build the application menu.
    std::shared_ptr<quorel_store_core::StoreManager> store;
    quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> store_updates;
    window::WindowActorHandle window;
    quorel_async::broadcast::Receiver<window::WindowActorEvent> window_events;
    CommandSender commands;
};

MenuActorHandle start(const quorel_async::Executor& executor, MenuActorInputs inputs);

}  // namespace quorel::process::main::runtime::actors::menu
