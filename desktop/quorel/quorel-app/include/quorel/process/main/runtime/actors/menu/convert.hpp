#pragma once

// The store's menu description as the window layer takes it: the same entries
// without their commands, which stay here under the entries' ids.

#include <map>
#include <string>

#include "quorel_window/menu.hpp"

namespace quorel_store {
struct Menu;
struct GenericCommand;
}  // namespace quorel_store

namespace quorel::process::main::runtime::actors::menu {

struct ConvertedMenu {
    quorel_window::menu::WindowMenu menu;
    // The command of every item and checkbox, submenus included; of two
    // entries with one id, the later one's.
    std::map<std::string, quorel_store::GenericCommand> commands;
};

ConvertedMenu convert_menu_items(const quorel_store::Menu& menu);

}  // namespace quorel::process::main::runtime::actors::menu
