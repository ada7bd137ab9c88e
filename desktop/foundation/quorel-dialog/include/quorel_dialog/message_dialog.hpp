#pragma once

// Message boxes: information, warning or error, with OK, OK and Cancel, Yes
// and No, or Yes, No and Cancel.

#include <string>
#include <string_view>

#include "quorel_dialog/thread_future.hpp"

namespace quorel_dialog::message_dialog {

enum class MessageLevel { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageDialogResult { Yes, No, Ok, Cancel };

std::string_view name(MessageLevel level);
std::string_view name(MessageButtons buttons);
std::string_view name(MessageDialogResult result);

// A builder passed by value; `show` consumes it (the builder is left moved
// from).
class MessageDialog {
public:
    MessageDialog& set_title(std::string title);
    MessageDialog& set_description(std::string description);
    MessageDialog& set_level(MessageLevel level);
    MessageDialog& set_buttons(MessageButtons buttons);
    // Keeps the box above every window.
    MessageDialog& set_system_modal(bool system_modal);

    const std::string& title() const { return title_; }
    const std::string& description() const { return description_; }
    MessageLevel level() const { return level_; }
    MessageButtons buttons() const { return buttons_; }
    bool system_modal() const { return system_modal_; }

    // Starts the box at once, before the future is first awaited. A box that
    // cannot be shown answers `Cancel`.
    thread_future::ThreadFuture<MessageDialogResult> show();

private:
    std::string title_;
    std::string description_;
    MessageLevel level_ = MessageLevel::Info;
    MessageButtons buttons_ = MessageButtons::Ok;
    bool system_modal_ = false;
};

}  // namespace quorel_dialog::message_dialog
