#pragma once

// The menu actor's handle: the application menu and context menus.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model.hpp"

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::window {
class WindowActorHandle;
}

namespace quorel::process::main::runtime::actors::menu {

inline constexpr std::size_t kRequestCapacity = 8;

namespace request {
struct ShowMenu {
    std::uint32_t window_id = 0;
};
struct ShowContextMenu {
    std::uint32_t window_id = 0;
    quorel_store::Menu menu;
};
}  // namespace request

using MenuActorRequest = std::variant<request::ShowMenu, request::ShowContextMenu>;

class MenuActorHandle {
public:
    explicit MenuActorHandle(quorel_async::mpsc::Sender<MenuActorRequest> requests) : requests_(std::move(requests)) {}

    boost::asio::awaitable<SendResult> show_menu(std::uint32_t window_id) const;
    boost::asio::awaitable<SendResult> show_context_menu(std::uint32_t window_id, quorel_store::Menu menu) const;

private:
    quorel_async::mpsc::Sender<MenuActorRequest> requests_;
};

// Starts the actor, subscribed to the store and to the window actor's events;
// it builds nothing until the first store update. Never fails.
MenuActorHandle spawn(const quorel_async::Executor& executor, std::shared_ptr<quorel_store_core::StoreManager> store,
                      const window::WindowActorHandle& window, CommandSender commands);

}  // namespace quorel::process::main::runtime::actors::menu

// Sent to by the runtime, the handlers and the tests: the channel's code
// compiles once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::menu::MenuActorRequest);
