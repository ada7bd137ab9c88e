#pragma once

// Dialogs for actors and command handlers: each operation shows its dialog
// at once and suspends the awaiting task, never a runtime thread, until the
// user answers. Any number may be open at a time. None has an owner window,
// so no window of the program is disabled while they are up.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_dialog/file_dialog.hpp"
#include "quorel_dialog/message_dialog.hpp"

namespace quorel::process::main::runtime::actors::dialog {

using quorel_dialog::file_dialog::FileDialogFilter;
using quorel_dialog::message_dialog::MessageButtons;
using quorel_dialog::message_dialog::MessageDialogResult;
using quorel_dialog::message_dialog::MessageLevel;

// Kept for the callers' result handling; no operation here produces one: a
// dialog that cannot be shown answers `Cancel` or nothing chosen.
struct DialogError {
    std::string message;
};

template <class T>
using DialogResult = std::expected<T, DialogError>;

// Whether someone answers a dialog asked for now; without a display (the
// headless main process) no one does, and a box answers `Cancel` unseen.
bool someone_answers();

boost::asio::awaitable<DialogResult<MessageDialogResult>> show_message_dialog(std::string title,
                                                                              std::string description,
                                                                              bool system_modal, MessageLevel level,
                                                                              MessageButtons buttons);

// The chosen folder, or nothing when cancelled.
boost::asio::awaitable<DialogResult<std::optional<std::filesystem::path>>> pick_folder(
    std::optional<std::string> title, std::optional<std::filesystem::path> starting_directory);

// The file name to save to, or nothing when cancelled.
boost::asio::awaitable<DialogResult<std::optional<std::filesystem::path>>> save_file(
    std::vector<FileDialogFilter> filters, std::optional<std::filesystem::path> starting_directory,
    std::optional<std::string> title, std::optional<std::string> file_name);

// The chosen files, or nothing when cancelled.
boost::asio::awaitable<DialogResult<std::optional<std::vector<std::filesystem::path>>>> pick_files(
    std::vector<FileDialogFilter> filters, std::optional<std::filesystem::path> starting_directory,
    std::optional<std::string> title);

}  // namespace quorel::process::main::runtime::actors::dialog
