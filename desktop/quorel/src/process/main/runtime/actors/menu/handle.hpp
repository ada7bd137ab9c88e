/*
 * Lets callers ask for a menu in a given window by sending a typed request into the menu actor's
 * bounded channel, one method per request type.
 */
#pragma once

// The menu actor's handle: the application menu and context menus.

#include <cstddef>
#include <cstdint>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "process/main/runtime/actors/request.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::menu {

inline constexpr std::size_t kRequestCapacity = 8;

namespace request {
struct ShowMenu {
    std::uint32_t window_id = 0;
};
// Unlike the application menu, a context menu is supplied by the caller, so the whole menu travels
// in the request.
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
    // The menu is taken by value, so a call that is awaited later does not depend on the caller's
    // object.
    boost::asio::awaitable<SendResult> show_context_menu(std::uint32_t window_id, quorel_store::Menu menu) const;

private:
    quorel_async::mpsc::Sender<MenuActorRequest> requests_;
};

MenuActorHandle spawn_stand_in(const quorel_async::Executor& executor);

}  // namespace quorel::process::main::runtime::actors::menu
