#pragma once

// Notifications live in the store: native code creates and changes them by
// sending commands, never by reading the state.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::notification {

struct CreateNotificationOptions {
    std::string title;
    std::optional<std::string> description;
    quorel_store::NotificationKind kind = quorel_store::NotificationKind::Info;
    // A fraction; absent for a notification without progress.
    std::optional<double> progress;
    bool foreground = false;
    bool closeable = false;
    std::vector<quorel_store::NotificationAction> actions;
};

// Absent fields keep the notification's value. `description` and `progress`
// hold an inner absent value to clear it.
struct UpdateNotificationOptions {
    std::optional<std::string> title;
    std::optional<std::optional<std::string>> description;
    std::optional<quorel_store::NotificationKind> kind;
    std::optional<std::optional<double>> progress;
    std::optional<bool> foreground;
    std::optional<bool> closeable;
    std::optional<bool> closed;
    // Replaces the whole list.
    std::optional<std::vector<quorel_store::NotificationAction>> actions;
};

// The update the options describe, with both clear flags present.
quorel_store::NotificationUpdate notification_update(UpdateNotificationOptions options);

// Sends "notification.create" for a new notification with a fresh random id
// and the current time, waiting while the channel is full; returns the id.
// Fails, sending nothing, when the clock is before the Unix epoch, and when
// the command actor has stopped.
boost::asio::awaitable<std::expected<std::string, std::string>> create_notification(CommandSender commands,
                                                                                     CreateNotificationOptions options);

// Tells the user with a closeable warning that a service the main process
// restarts keeps stopping; a failure to tell is logged under `target`, which
// must outlive the call (the actors' targets are constants).
boost::asio::awaitable<void> tell_of_repeated_crashes(CommandSender commands, std::string title,
                                                      std::string description, std::string_view target);

// Sends "notification.update" for `id`, which is not checked.
boost::asio::awaitable<std::expected<void, std::string>> update_notification(CommandSender commands, std::string id,
                                                                             UpdateNotificationOptions options);

}  // namespace quorel::process::main::runtime::actors::notification
