#pragma once

// The application menu computed from the state: File, Edit, View and Help,
// with the project's entries only while a project is on screen. Every
// clickable entry carries the command a click on it dispatches.

#include <expected>
#include <string>

namespace quorel_store {
struct Root;
struct Menu;
}  // namespace quorel_store

namespace quorel::process::main::runtime::actors::menu {

struct BuildMenuError {
    std::string message;
};

// Reads only the active screen; equal states give equal menus.
std::expected<quorel_store::Menu, BuildMenuError> build_app_menu(const quorel_store::Root& root);

}  // namespace quorel::process::main::runtime::actors::menu
