#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quorel::process::main::runtime::actors::window {

// "Quorel Projects" in the user's profile folder; not created here.
std::expected<std::filesystem::path, std::string> default_projects_dir();

}  // namespace quorel::process::main::runtime::actors::window
