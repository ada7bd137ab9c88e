#pragma once

// File dialogs: pick one or more files, choose a file name to save to, pick
// a folder. A chosen item is handed back as its full path.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorel_dialog/thread_future.hpp"

namespace quorel_dialog::file_dialog {

struct FileDialogFilter {
    // Shown in the dialog's list of file types.
    std::string name;
    // Without the leading dot.
    std::vector<std::string> extensions;

    bool operator==(const FileDialogFilter&) const = default;
};

using Paths = std::vector<std::filesystem::path>;

// A builder passed by value; the dialog operations consume it (the builder is
// left moved from).
class FileDialog {
public:
    // Filters keep the order of the calls.
    FileDialog& add_filter(std::string name, std::vector<std::string> extensions);
    // An empty path sets no starting directory.
    FileDialog& set_directory(const std::filesystem::path& directory);
    FileDialog& set_directory(std::filesystem::path&& directory);
    FileDialog& set_file_name(std::string file_name);
    FileDialog& set_title(std::string title);

    const std::vector<FileDialogFilter>& filters() const { return filters_; }
    const std::optional<std::filesystem::path>& starting_directory() const { return starting_directory_; }
    const std::optional<std::string>& file_name() const { return file_name_; }
    const std::optional<std::string>& title() const { return title_; }
    // The first extension of the first filter, when it has one: a saved name
    // without an extension gets it.
    std::optional<std::string> default_extension() const;

    // Each starts its dialog at once. Cancelled, or not shown at all: nothing.
    thread_future::ThreadFuture<std::optional<std::filesystem::path>> pick_folder();
    thread_future::ThreadFuture<std::optional<std::filesystem::path>> save_file();
    thread_future::ThreadFuture<std::optional<Paths>> pick_files();

private:
    std::vector<FileDialogFilter> filters_;
    std::optional<std::filesystem::path> starting_directory_;
    std::optional<std::string> file_name_;
    std::optional<std::string> title_;
};

}  // namespace quorel_dialog::file_dialog
