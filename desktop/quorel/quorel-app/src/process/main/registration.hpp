#pragma once

// Registers the program with the desktop, for the user only, as the handler
// of its URL scheme and of project files: freedesktop files under the user's
// data folder ($XDG_DATA_HOME, default ~/.local/share).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel_execution_scope/execution_scope.hpp"

namespace quorel::process::main {

// Writes the desktop entry, the project MIME type, the default handlers and
// the project file icon; a file is written only when its content differs,
// and nothing is deleted. The first error ends the registration; what was
// written before it stays.
std::expected<void, std::string> register_file_and_protocol();
std::expected<void, std::string> register_file_and_protocol(const std::filesystem::path& data_home,
                                                            const std::filesystem::path& executable,
                                                            quorel_execution_scope::ExecutionScope scope);

// The Exec value of a desktop entry that runs `executable` with one URL or
// file: the path quoted and escaped by the Desktop Entry rules, then "%u".
std::string desktop_exec_line(std::string_view executable);

// `current` (the text of a mimeapps.list) with each key of `defaults` set in
// its [Default Applications] section; every other line kept as it was.
std::string with_default_applications(std::string_view current,
                                      const std::vector<std::pair<std::string, std::string>>& defaults);

// A local `file:` address (as file managers may pass a project) as its path;
// any other target unchanged.
std::string local_target(std::string target);

}  // namespace quorel::process::main
