/*
 * Turns notification options into store commands and sends them through a CommandSender. Creation
 * and update follow the same path: the options are mapped to a store type, wrapped in a command
 * scoped to the notification's id, and sent, with a failed send coming back as an error string.
 * The id generated on creation is what a caller passes in later to update the same notification.
 * The crash warning builds on creation and logs a failure instead of returning it.
 */
#include "quorel/process/main/runtime/actors/notification/notification.hpp"

#include <uuid/uuid.h>

#include <chrono>
#include <utility>

#include "quorel_log/log.hpp"

namespace quorel::process::main::runtime::actors::notification {
namespace {

std::string random_uuid() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    // 36 characters of UUID text plus the terminating null that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(bytes, text);
    return text;
}

quorel_store::GenericCommand notification_command(quorel_store::CommandKind kind, std::string id) {
    quorel_store::GenericCommand command;
    command.kind = std::move(kind);
    command.scope = quorel_store::Scope{quorel_store::NotificationScope{std::move(id)}};
    return command;
}

}  // namespace

quorel_store::NotificationUpdate notification_update(UpdateNotificationOptions options) {
    quorel_store::NotificationUpdate update;
    update.title = std::move(options.title);
    // The nested optional carries three cases. Outer empty: neither field is set. Outer set with
    // an empty inner value: clear_description is true and description stays empty. Outer holding
    // "Done": clear_description is false and description becomes "Done". Progress below works the
    // same way.
    update.clear_description = options.description.has_value() && !options.description->has_value();
    if (options.description) {
        update.description = std::move(*options.description);
    }
    update.kind = options.kind;
    update.clear_progress = options.progress.has_value() && !options.progress->has_value();
    if (options.progress) {
        update.progress = *options.progress;
    }
    update.foreground = options.foreground;
    update.closeable = options.closeable;
    update.closed = options.closed;
    update.actions = std::move(options.actions);
    return update;
}

boost::asio::awaitable<std::expected<std::string, std::string>> create_notification(CommandSender commands,
                                                                                     CreateNotificationOptions options) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count; it is refused here, so the division and
    // remainder below work on non-negative numbers.
    if (since_epoch.count() < 0) {
        co_return std::unexpected(std::string("System time is before the Unix epoch"));
    }
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    quorel_store::Notification notification;
    notification.id = random_uuid();
    // Seconds as a double, with the whole part and the remainder converted separately:
    // 1'500'000'000 ns gives 1 + 0.5 = 1.5.
    notification.created_at =
        static_cast<double>(nanoseconds / 1'000'000'000) + static_cast<double>(nanoseconds % 1'000'000'000) / 1e9;
    notification.title = std::move(options.title);
    notification.description = std::move(options.description);
    notification.kind = options.kind;
    notification.progress = options.progress;
    notification.foreground = options.foreground;
    notification.closeable = options.closeable;
    notification.closed = false;
    notification.actions = std::move(options.actions);
    // Copied before the notification is moved into the command, because the id is still needed for
    // the scope and for the return value.
    std::string id = notification.id;
    quorel_store::GenericCommand command = notification_command(
        quorel_store::CommandKind{quorel_store::CommandKind::NotificationCreate{std::move(notification)}}, id);
    auto sent = co_await commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return id;
}

boost::asio::awaitable<void> tell_of_repeated_crashes(CommandSender commands, std::string title,
                                                      std::string description, std::string_view target) {
    // Built before the co_await: g++ 12 copies a braced temporary of a co_await
    // expression into the coroutine frame bitwise, and both copies free its
    // strings.
    CreateNotificationOptions options{
        .title = title,
        .description = std::move(description),
        .kind = quorel_store::NotificationKind::Warning,
        .closeable = true,
    };
    auto created = co_await create_notification(std::move(commands), std::move(options));
    if (!created) {
        // The title was copied into the options, not moved, so that it can still be named here.
        // The failure stops at this log, and the caller carries on.
        quorel_log::error(target, "Failed to show \"{}\": {}", title, created.error());
    }
}

boost::asio::awaitable<std::expected<void, std::string>> update_notification(CommandSender commands, std::string id,
                                                                             UpdateNotificationOptions options) {
    // The id is not looked up here, so success means only that the command was sent, not that such
    // a notification exists.
    quorel_store::GenericCommand command = notification_command(
        quorel_store::CommandKind{quorel_store::CommandKind::NotificationUpdate{notification_update(std::move(options))}},
        std::move(id));
    auto sent = co_await commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return std::expected<void, std::string>();
}

}  // namespace quorel::process::main::runtime::actors::notification
