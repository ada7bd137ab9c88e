/*
 * Shows message, folder, save and open dialogs and hands back the user's answer to the awaiting
 * coroutine. Each function fills a dialog object from its arguments, asks it for an answer and
 * then waits for that answer. They are coroutines, so no dialog is requested until the returned
 * awaitable is awaited or spawned. The arguments are taken by value and so stay valid in the
 * coroutine's frame while it is suspended.
 */
#include "quorel/process/main/runtime/actors/dialog.hpp"

#include <utility>

#include "quorel_dialog/dialog_host.hpp"

namespace quorel::process::main::runtime::actors::dialog {
namespace {

using quorel_dialog::file_dialog::FileDialog;
using quorel_dialog::message_dialog::MessageDialog;

// Filters in the order given, then the proposed name, the starting folder
// and the title.
FileDialog file_dialog_for(std::vector<FileDialogFilter> filters, std::optional<std::string> file_name,
                           std::optional<std::filesystem::path> starting_directory,
                           std::optional<std::string> title) {
    // Optional values that are absent are not set at all, which leaves the dialog with whatever it
    // starts out with.
    FileDialog dialog;
    for (FileDialogFilter& filter : filters) {
        dialog.add_filter(std::move(filter.name), std::move(filter.extensions));
    }
    if (file_name) {
        dialog.set_file_name(std::move(*file_name));
    }
    if (starting_directory) {
        dialog.set_directory(std::move(*starting_directory));
    }
    if (title) {
        dialog.set_title(std::move(*title));
    }
    return dialog;
}

}  // namespace

bool someone_answers() { return quorel_dialog::dialog_host::dialogs_are_answered(); }

boost::asio::awaitable<DialogResult<MessageDialogResult>> show_message_dialog(std::string title,
                                                                              std::string description,
                                                                              bool system_modal, MessageLevel level,
                                                                              MessageButtons buttons) {
    MessageDialog dialog;
    dialog.set_title(std::move(title))
        .set_description(std::move(description))
        .set_level(level)
        .set_buttons(buttons)
        .set_system_modal(system_modal);
    // The dialog and its answer are named locals, so both stay alive in the frame until the wait
    // is over.
    auto answer = dialog.show();
    co_return co_await std::move(answer).wait();
}

boost::asio::awaitable<DialogResult<std::optional<std::filesystem::path>>> pick_folder(
    std::optional<std::string> title, std::optional<std::filesystem::path> starting_directory) {
    // A folder is chosen without filters or a proposed name, so those two are passed empty.
    FileDialog dialog = file_dialog_for({}, std::nullopt, std::move(starting_directory), std::move(title));
    auto answer = dialog.pick_folder();
    co_return co_await std::move(answer).wait();
}

boost::asio::awaitable<DialogResult<std::optional<std::filesystem::path>>> save_file(
    std::vector<FileDialogFilter> filters, std::optional<std::filesystem::path> starting_directory,
    std::optional<std::string> title, std::optional<std::string> file_name) {
    // file_dialog_for takes its arguments in another order than this function. The file name and
    // the title have the same type, so swapping them would still compile.
    FileDialog dialog =
        file_dialog_for(std::move(filters), std::move(file_name), std::move(starting_directory), std::move(title));
    auto answer = dialog.save_file();
    co_return co_await std::move(answer).wait();
}

boost::asio::awaitable<DialogResult<std::optional<std::vector<std::filesystem::path>>>> pick_files(
    std::vector<FileDialogFilter> filters, std::optional<std::filesystem::path> starting_directory,
    std::optional<std::string> title) {
    FileDialog dialog =
        file_dialog_for(std::move(filters), std::nullopt, std::move(starting_directory), std::move(title));
    auto answer = dialog.pick_files();
    co_return co_await std::move(answer).wait();
}

}  // namespace quorel::process::main::runtime::actors::dialog
