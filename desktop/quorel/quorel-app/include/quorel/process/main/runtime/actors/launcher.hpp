#pragma once

// Showing files and folders in the user's file manager, and the user's known
// folders.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorel::process::main::runtime::actors::launcher {

// Shows the file selected in a file manager window: asks a file manager on
// the session bus and, when none answers, opens the file's folder with
// `xdg-open`. The work runs on the blocking pool.
boost::asio::awaitable<std::expected<void, std::string>> open_file_in_folder(std::string path);

// Opens an absolute http or https address with `xdg-open` and waits for it
// to hand the address on. Any other scheme is refused before anything
// starts: whatever the desktop has registered for it would run.
boost::asio::awaitable<std::expected<void, std::string>> open_url(std::string url);

// Opens an existing folder with `xdg-open`, given its canonical absolute path.
boost::asio::awaitable<std::expected<void, std::string>> open_folder(std::filesystem::path path);

}  // namespace quorel::process::main::runtime::actors::launcher

namespace quorel::process::main::runtime::actors {

// Nothing when the user has no such folder.
std::optional<std::filesystem::path> profile_folder();
std::optional<std::filesystem::path> local_app_data_folder();
std::optional<std::filesystem::path> videos_folder();

}  // namespace quorel::process::main::runtime::actors
