/*
 * Collects the options of a file dialog and starts it, either against the answers file of the test
 * mode or on the host's GTK loop. Each start opens a one-shot channel, describes the options in a
 * log line and asks `take_test_answer` first; when that gives nothing, the options and the sending
 * end move on to `post_file_dialog`. The caller gets the receiving end at once, paired with an
 * empty value for a dialog that ends unanswered. The log line has to be built before the options
 * are moved away.
 */
#include "quorel_dialog/file_dialog.hpp"

#include <utility>

#include "backend.hpp"
#include "quorel_json/write.hpp"

namespace quorel_dialog::file_dialog {
namespace {

using backend::FileDialogKind;

std::string file_log_line(FileDialogKind kind, const FileDialog& dialog) {
    std::string line;
    quorel_json::TextWriter writer(line);
    // The count is that of the keys written below, six here and two for each filter, so adding a
    // key means changing it too.
    writer.begin_object(6);
    writer.key("dialog");
    writer.string(backend::dialog_name(kind));
    writer.key("title");
    writer.optional_string(dialog.title() ? &*dialog.title() : nullptr);
    writer.key("starting_directory");
    if (dialog.starting_directory()) {
        writer.string(dialog.starting_directory()->native());
    } else {
        writer.null();
    }
    writer.key("file_name");
    writer.optional_string(dialog.file_name() ? &*dialog.file_name() : nullptr);
    writer.key("filters");
    writer.begin_array(dialog.filters().size());
    for (const FileDialogFilter& filter : dialog.filters()) {
        writer.begin_object(2);
        writer.key("name");
        writer.string(filter.name);
        writer.key("extensions");
        writer.begin_array(filter.extensions.size());
        for (const std::string& extension : filter.extensions) {
            writer.string(extension);
        }
        writer.end_array();
        writer.end_object();
    }
    writer.end_array();
    writer.key("default_extension");
    // Held in a local because the writer gets a pointer into it, which must stay valid for the
    // call.
    std::optional<std::string> default_extension = dialog.default_extension();
    writer.optional_string(default_extension ? &*default_extension : nullptr);
    writer.end_object();
    return line;
}

// An answer line: tab-separated paths, empty fields skipped; none at all is
// nothing chosen.
std::optional<Paths> paths_from_answer(const std::optional<std::string>& line) {
    if (!line) {
        return std::nullopt;
    }
    Paths paths;
    std::size_t start = 0;
    // `start` may equal the size, after a trailing tab or for an empty line, and then yields an
    // empty field. With "/a", two tabs and "/b" (size 6), the fields are 0 to 2, 3 to 3, which is
    // skipped, and 4 to 6; `start` then becomes 7 and the loop ends.
    while (start <= line->size()) {
        std::size_t end = line->find('\t', start);
        if (end == std::string::npos) {
            end = line->size();
        }
        if (end > start) {
            paths.emplace_back(line->substr(start, end - start));
        }
        start = end + 1;
    }
    if (paths.empty()) {
        return std::nullopt;
    }
    return paths;
}

// The whole line is one path, so a tab in it is part of the name and not a separator.
std::optional<std::filesystem::path> path_from_answer(const std::optional<std::string>& line) {
    if (!line || line->empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(*line);
}

// The single-path dialogs share the back end's answer of a list.
backend::FileAnswer single_path_answer(
    quorel_async::oneshot::Sender<std::optional<std::filesystem::path>> answer) {
    // Owns the sender, which makes the closure move-only. Destroyed without a call, it drops the
    // sender and the future yields its unanswered value.
    return [answer = std::move(answer)](std::optional<Paths> chosen) mutable {
        std::optional<std::filesystem::path> path;
        if (chosen && !chosen->empty()) {
            path = std::move(chosen->front());
        }
        (void)std::move(answer).send(std::move(path));
    };
}

thread_future::ThreadFuture<std::optional<std::filesystem::path>> start_single(FileDialogKind kind,
                                                                               FileDialog dialog) {
    auto [answer, future] = quorel_async::oneshot::channel<std::optional<std::filesystem::path>>();
    // The outer optional tells whether the test mode is on, the inner one whether an answer line
    // was left.
    if (auto test_answer = backend::take_test_answer(file_log_line(kind, dialog))) {
        (void)std::move(answer).send(path_from_answer(*test_answer));
    } else {
        backend::post_file_dialog(kind, std::move(dialog), single_path_answer(std::move(answer)));
    }
    return {std::move(future), std::nullopt};
}

}  // namespace

FileDialog& FileDialog::add_filter(std::string name, std::vector<std::string> extensions) {
    filters_.push_back(FileDialogFilter{std::move(name), std::move(extensions)});
    return *this;
}

FileDialog& FileDialog::set_directory(const std::filesystem::path& directory) {
    // Copies, then leaves the check for an empty path to the overload below.
    return set_directory(std::filesystem::path(directory));
}

FileDialog& FileDialog::set_directory(std::filesystem::path&& directory) {
    // An empty path also leaves a directory set earlier in place.
    if (!directory.empty()) {
        starting_directory_ = std::move(directory);
    }
    return *this;
}

FileDialog& FileDialog::set_file_name(std::string file_name) {
    file_name_ = std::move(file_name);
    return *this;
}

FileDialog& FileDialog::set_title(std::string title) {
    title_ = std::move(title);
    return *this;
}

std::optional<std::string> FileDialog::default_extension() const {
    // Only the first filter counts: {mp4, mov} followed by {mp3} gives "mp4", and a first filter
    // without extensions gives nothing even if a later one has some.
    if (filters_.empty() || filters_.front().extensions.empty()) {
        return std::nullopt;
    }
    return filters_.front().extensions.front();
}

thread_future::ThreadFuture<std::optional<std::filesystem::path>> FileDialog::pick_folder() {
    return start_single(FileDialogKind::PickFolder, std::move(*this));
}

thread_future::ThreadFuture<std::optional<std::filesystem::path>> FileDialog::save_file() {
    return start_single(FileDialogKind::SaveFile, std::move(*this));
}

thread_future::ThreadFuture<std::optional<Paths>> FileDialog::pick_files() {
    auto [answer, future] = quorel_async::oneshot::channel<std::optional<Paths>>();
    if (auto test_answer = backend::take_test_answer(file_log_line(FileDialogKind::PickFiles, *this))) {
        (void)std::move(answer).send(paths_from_answer(*test_answer));
    } else {
        backend::post_file_dialog(FileDialogKind::PickFiles, std::move(*this),
                                  [answer = std::move(answer)](std::optional<Paths> chosen) mutable {
                                      (void)std::move(answer).send(std::move(chosen));
                                  });
    }
    return {std::move(future), std::nullopt};
}

}  // namespace quorel_dialog::file_dialog

namespace quorel_dialog::backend {

std::string_view dialog_name(FileDialogKind kind) {
    switch (kind) {
        case FileDialogKind::PickFiles:
            return "pick_files";
        case FileDialogKind::SaveFile:
            return "save_file";
        case FileDialogKind::PickFolder:
            return "pick_folder";
    }
    return "pick_files";
}

}  // namespace quorel_dialog::backend
