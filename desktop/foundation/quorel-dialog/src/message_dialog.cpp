/*
 * Collects a message box's settings through chained setters and turns them into a future of the
 * pressed button. show() describes the box as a JSON line and offers it to the backend's test
 * mode. If that is on, the answer line becomes the result at once; otherwise the dialog and the
 * sending half of a one-shot channel go to the backend to be posted. Cancel stands for any answer
 * that names no other button.
 */
#include "quorel_dialog/message_dialog.hpp"

#include <utility>

#include "backend.hpp"
#include "quorel_json/write.hpp"

namespace quorel_dialog::message_dialog {
namespace {

// The match is exact and case-sensitive. An empty optional equals none of the strings, so used-up
// answers end in Cancel, as do "yes" and "Retry".
MessageDialogResult result_from_answer(const std::optional<std::string>& line) {
    if (line == "Yes") {
        return MessageDialogResult::Yes;
    }
    if (line == "No") {
        return MessageDialogResult::No;
    }
    if (line == "Ok") {
        return MessageDialogResult::Ok;
    }
    return MessageDialogResult::Cancel;
}

std::string message_log_line(const MessageDialog& dialog) {
    std::string line;
    quorel_json::TextWriter writer(line);
    // Six is the number of keys written below.
    writer.begin_object(6);
    writer.key("dialog");
    writer.string("message");
    writer.key("title");
    writer.string(dialog.title());
    writer.key("description");
    writer.string(dialog.description());
    writer.key("level");
    writer.string(name(dialog.level()));
    writer.key("buttons");
    writer.string(name(dialog.buttons()));
    writer.key("system_modal");
    writer.boolean(dialog.system_modal());
    writer.end_object();
    return line;
}

}  // namespace

std::string_view name(MessageLevel level) {
    switch (level) {
        case MessageLevel::Info:
            return "Info";
        case MessageLevel::Warning:
            return "Warning";
        case MessageLevel::Error:
            return "Error";
    }
    // Reached only by a value outside the enumerators, as every case returns.
    return "Info";
}

std::string_view name(MessageButtons buttons) {
    switch (buttons) {
        case MessageButtons::Ok:
            return "Ok";
        case MessageButtons::OkCancel:
            return "OkCancel";
        case MessageButtons::YesNo:
            return "YesNo";
        case MessageButtons::YesNoCancel:
            return "YesNoCancel";
    }
    return "Ok";
}

std::string_view name(MessageDialogResult result) {
    switch (result) {
        case MessageDialogResult::Yes:
            return "Yes";
        case MessageDialogResult::No:
            return "No";
        case MessageDialogResult::Ok:
            return "Ok";
        case MessageDialogResult::Cancel:
            return "Cancel";
    }
    return "Cancel";
}

MessageDialog& MessageDialog::set_title(std::string title) {
    title_ = std::move(title);
    return *this;
}

MessageDialog& MessageDialog::set_description(std::string description) {
    description_ = std::move(description);
    return *this;
}

MessageDialog& MessageDialog::set_level(MessageLevel level) {
    level_ = level;
    return *this;
}

MessageDialog& MessageDialog::set_buttons(MessageButtons buttons) {
    buttons_ = buttons;
    return *this;
}

MessageDialog& MessageDialog::set_system_modal(bool system_modal) {
    system_modal_ = system_modal;
    return *this;
}

thread_future::ThreadFuture<MessageDialogResult> MessageDialog::show() {
    auto [answer, future] = quorel_async::oneshot::channel<MessageDialogResult>();
    // The outer optional is empty when test mode is off, the inner one when the lines have run
    // out; only the outer one decides the branch.
    if (auto test_answer = backend::take_test_answer(message_log_line(*this))) {
        (void)std::move(answer).send(result_from_answer(*test_answer));
    } else {
        // The dialog's contents are moved out here, after the log line has been built from them.
        backend::post_message_dialog(std::move(*this), std::move(answer));
    }
    return {std::move(future), MessageDialogResult::Cancel};
}

}  // namespace quorel_dialog::message_dialog
