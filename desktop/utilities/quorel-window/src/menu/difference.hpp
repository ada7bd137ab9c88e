#pragma once

// The difference between the entries a native menu shows and the new ones, as
// the actions that turn the one into the other.

#include <cstdint>
#include <vector>

#include "quorel_window/menu.hpp"

namespace quorel_window::menu {

struct MenuAction {
    enum class Kind : std::uint8_t { Keep, Remove, Insert, Update };
    Kind kind;
    const WindowMenuItem* old_item = nullptr;  // Keep, Remove, Update
    const WindowMenuItem* new_item = nullptr;  // Insert, Update
};

// Myers' difference under item equality, each run of changes read as its
// deletions before its insertions; a submenu deleted and inserted next to
// each other under the same label becomes one Update.
std::vector<MenuAction> menu_actions(const std::vector<const WindowMenuItem*>& old_items,
                                     const std::vector<const WindowMenuItem*>& new_items);

}  // namespace quorel_window::menu
