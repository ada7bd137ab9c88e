#pragma once

// What the builders hand to the two back ends: the answers file of the test
// mode, and the GTK loop of the dialog host.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorel_async/oneshot.hpp"
#include "quorel_dialog/file_dialog.hpp"
#include "quorel_dialog/message_dialog.hpp"

namespace quorel_dialog::backend {

// The next line of the answers file, once the dialog's log line has been
// appended. Absent outside the test mode; the inner value is absent once the
// answers are used up.
std::optional<std::optional<std::string>> take_test_answer(std::string_view log_line);
// The answers file of the test mode is set.
bool test_answers_set();

enum class FileDialogKind { PickFiles, SaveFile, PickFolder };

std::string_view dialog_name(FileDialogKind kind);

// Called at most once with what was chosen; dropping it unanswered answers
// nothing chosen.
using FileAnswer = std::move_only_function<void(std::optional<file_dialog::Paths>)>;

// Post the dialog to the host's loop; without a host the answer is dropped
// at once.
void post_message_dialog(message_dialog::MessageDialog dialog,
                         quorel_async::oneshot::Sender<message_dialog::MessageDialogResult> answer);
void post_file_dialog(FileDialogKind kind, file_dialog::FileDialog dialog, FileAnswer answer);

}  // namespace quorel_dialog::backend
