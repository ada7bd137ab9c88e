#pragma once

// The body of the "menu-manager" thread, which the window manager starts
// once: native menus report their clicks on the menu library's blocking
// channel, and the thread hands each one on as `MenuClicked` on the manager
// events, where the window and menu actors receive it.

#include <functional>
#include <optional>

#include "quorel_menu/event.hpp"
#include "quorel_window/events.hpp"

namespace quorel_window::manager {

// The next click, waiting for it; nothing once the channel is disconnected.
using NextMenuEvent = std::function<std::optional<quorel_menu::MenuEvent>()>;

// Forwards the clicks one by one, in their order, until `next` has none; a
// click nobody subscribes to is logged and dropped. `events` is released on
// return.
void run_menu_manager_thread(const NextMenuEvent& next, ManagerEventSender events);

}  // namespace quorel_window::manager
