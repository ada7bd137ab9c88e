// The menu, notification, export, playback and player ops of
// `quorel-actor-sim`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "actor_sim.hpp"
#include "quorel/process/main/runtime/actors/command/dispatch.hpp"
#include "quorel/process/main/runtime/actors/export/actor.hpp"
#include "quorel_analytics/analytics.hpp"
#include "quorel_async/select.hpp"
#include "quorel_json/read.hpp"

namespace quorel::tool::actor_sim {
namespace {
// Absent keeps the value; a value sets it; null clears it where `clearable`.
template <class T, class Field>
std::expected<void, std::string> read_update_field(const quorel_json::JsonObject& object, std::string_view name,
                                                   Field& field, bool clearable) {
    // The lookup keeps two cases apart that the caller must not mix: no such member returns
    // success with the field untouched, while a member holding null goes on to the clearing rules
    // below.
    const quorel_json::JsonValue* value = object.find(name);
    if (value == nullptr) {
        return {};
    }
    if (value->is_null()) {
        // Clearing needs a nested optional, where the outer layer says whether the field changes
        // and the inner one holds the new value. The test is made at compile time because a plain
        // optional could not be given an empty inner value, so this branch would not compile for
        // it.
        if constexpr (std::is_same_v<Field, std::optional<std::optional<T>>>) {
            if (clearable) {
                // This fills the outer optional with an empty inner one. Assigning an empty value
                // to the field itself would leave the outer layer empty, which reads as "keep". So
                // {"progress":null} clears the progress, and {} leaves it alone.
                field.emplace(std::nullopt);
                return {};
            }
        }
        // Null ends here for a field without the nested form or with `clearable` false:
        // {"title":null} answers "title cannot be cleared".
        return std::unexpected(std::string(name) + " cannot be cleared");
    }
    auto read = typed_member<T>(*value, name);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    field.emplace(std::move(*read));
    return {};
}

std::expected<notification::UpdateNotificationOptions, std::string> update_options(
    const quorel_json::JsonObject& object) {
    notification::UpdateNotificationOptions options;
    // The braced list runs every read, in the order written, before the loop looks at the first
    // result. When several members are bad, the error reported is therefore the one listed
    // earliest: a bad title hides a bad kind. Members with other names are not looked at.
    for (auto read : {read_update_field<std::string>(object, "title", options.title, false),
                      read_update_field<std::string>(object, "description", options.description, true),
                      read_update_field<quorel_store::NotificationKind>(object, "kind", options.kind, false),
                      read_update_field<double>(object, "progress", options.progress, true),
                      read_update_field<bool>(object, "foreground", options.foreground, false),
                      read_update_field<bool>(object, "closeable", options.closeable, false),
                      read_update_field<bool>(object, "closed", options.closed, false),
                      read_update_field<std::vector<quorel_store::NotificationAction>>(object, "actions",
                                                                                       options.actions, false)}) {
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    return options;
}

// A creation reads the fields of an update; only `title` and `kind` are required.
std::expected<notification::CreateNotificationOptions, std::string> create_options(
    const quorel_json::JsonObject& object) {
    // Going through the update reader gives a creation the same type checks and the same null
    // rules. A null title therefore fails here with "title cannot be cleared", before the check
    // for required fields; a `closed` member is checked too, though nothing below copies it.
    auto read = update_options(object);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    // Both fields are dereferenced without a further test below, so this check has to stay ahead
    // of those moves.
    if (!read->title || !read->kind) {
        return std::unexpected(std::string("title and kind are required"));
    }
    notification::CreateNotificationOptions options;
    options.title = std::move(*read->title);
    // A creation has no old value to keep, so the outer optional is folded away: an absent
    // description and a null one both become no description, and "abc" stays "abc".
    options.description = std::move(read->description).value_or(std::nullopt);
    options.kind = std::move(*read->kind);
    // Folded like the description: 0.5 stays 0.5, while null and absent both give no progress.
    options.progress = read->progress.value_or(std::nullopt);
    options.foreground = read->foreground.value_or(false);
    options.closeable = read->closeable.value_or(false);
    options.actions = std::move(read->actions).value_or(std::vector<quorel_store::NotificationAction>{});
    return options;
}

// Reads the window id leniently: a missing member, or one that `as_u64` does not yield, gives 0
// instead of an error, so callers cannot tell those cases from a written 0.
std::uint32_t window_member(const quorel_json::JsonObject& object) {
    const quorel_json::JsonValue* value = object.find("window");
    const std::uint64_t* id = value != nullptr ? value->as_u64() : nullptr;
    return id != nullptr ? static_cast<std::uint32_t>(*id) : 0;
}

// Applies the commands a click dispatches: it waits a second for the first,
// then a little for a second one (an id in both menus dispatches two).
boost::asio::awaitable<void> apply_click_commands(Sim& sim) {
    // The first argument after the simulator is a point in time and the second a length of time,
    // which is why only the latter is converted to the clock's own unit.
    co_await apply_until(sim, quorel_async::Clock::now() + std::chrono::seconds(1),
                         std::chrono::duration_cast<quorel_async::Clock::duration>(std::chrono::milliseconds(300)));
}

}  // namespace

// --- Menu and notification ops ---

bool is_menu_or_notification_op(std::string_view op) {
    // `menu_or_notification_request` handles its last op in a plain else, so a name added here
    // without a branch there would run as "update_notification".
    return op == "menu_click" || op == "show_menu" || op == "show_context_menu" || op == "create_notification" ||
           op == "update_notification";
}

// Runs one op that `is_menu_or_notification_op` accepted. Bad input prints an error line and
// returns before any actor is called. Requests that reach an actor are awaited, so their answer
// prints before this coroutine ends.
boost::asio::awaitable<void> menu_or_notification_request(Sim& sim, std::string_view op,
                                                          const quorel_json::JsonObject& object) {
    const auto& menus = sim.menus;
    std::uint32_t window_id = window_member(object);
    if (op == "menu_click") {
        std::string id = text_member(object, "id").value_or("");
        // Published as the window actor does for a native menu's click.
        if (!sim.windows.events().send(window::event::MenuItemClicked{std::move(id)})) {
            // With nobody following the events, no command can come of the click, so returning
            // here avoids waiting out the full second below.
            print_line("error no menu actor follows the window events");
            co_return;
        }
        // The click has no reply of its own; what it causes arrives as commands, and they are
        // applied before the op ends.
        co_await apply_click_commands(sim);
    } else if (op == "show_menu") {
        print_void(co_await menus.show_menu(window_id));
    } else if (op == "show_context_menu") {
        const quorel_json::JsonValue* value = object.find("menu");
        // Both arms of the conditional need a common type, so the error for an absent menu is
        // wrapped in the same expected type that a parsed menu has.
        auto read = value != nullptr
                        ? typed_member<quorel_store::Menu>(*value, "menu")
                        : std::expected<quorel_store::Menu, std::string>(std::unexpected("menu is required"));
        if (!read) {
            print_line("error ", read.error());
            co_return;
        }
        quorel_store::Menu shown = std::move(*read);
        print_void(co_await menus.show_context_menu(window_id, std::move(shown)));
    } else if (op == "create_notification") {
        auto options = create_options(object);
        if (!options) {
            print_line("error ", options.error());
            co_return;
        }
        // The sender is copied because the call below takes it by move; moving the simulator's own
        // sender would leave nothing dependable for later ops.
        actors::CommandSender commands = sim.command_sender;
        notification::CreateNotificationOptions created = std::move(*options);
        auto id = co_await notification::create_notification(std::move(commands), std::move(created));
        if (id) {
            // The new id is printed as a quoted JSON string, in the form an "update_notification"
            // line can pass back as its `id`.
            print_line("reply ", json_string(*id));
        } else {
            print_line("error ", id.error());
        }
    } else {
        // Options are checked before the id is read, so a bad field is reported first. A missing
        // id is passed on as an empty string and left to the update call to answer.
        auto options = update_options(object);
        if (!options) {
            print_line("error ", options.error());
            co_return;
        }
        actors::CommandSender commands = sim.command_sender;
        std::string id = text_member(object, "id").value_or("");
        notification::UpdateNotificationOptions update = std::move(*options);
        print_void(co_await notification::update_notification(std::move(commands), std::move(id), std::move(update)));
    }
}

// --- Export ops ---

bool is_export_op(std::string_view op) { return op.starts_with("export_") || op.starts_with("cancel_export_"); }

// Each branch only fills `result`, and the single print at the end answers for all of them. That
// shared exit is what keeps the flush ahead of every answer, so a new branch should not print or
// return by itself.
boost::asio::awaitable<void> export_request(Sim& sim, std::string_view op, const quorel_json::JsonObject& object) {
    // The exports object is reached through a pointer, which must be set before an export op
    // arrives.
    auto& exports = *sim.exports;
    std::string project_id = text_member(object, "project_id").value_or("");
    std::filesystem::path output_dir = path_member(object, "output_dir").value_or("");
    const quorel_json::JsonValue* options = object.find("options");
    const quorel_json::JsonValue* task_value = object.find("task_id");
    const std::uint64_t* task_id = task_value != nullptr ? task_value->as_u64() : nullptr;
    // Starting from the error covers names that match the prefix test but no branch: "export_foo"
    // leaves this value in place and prints "unknown op: export_foo".
    std::expected<void, std::string> result = std::unexpected("unknown op: " + std::string(op));
    // This has to be the first test, since the cancel branches dereference `task_id`. It looks at
    // the prefix alone, so "cancel_export_foo" without a task id reports the missing id, and with
    // one the unknown op.
    if (op.starts_with("cancel_") && task_id == nullptr) {
        result = std::unexpected(std::string("task_id is required"));
    } else if (op == "export_video") {
        std::filesystem::path path = path_member(object, "path").value_or("");
        result = co_await exports.export_video(std::move(project_id), std::move(path));
    } else if (op == "export_timeline") {
        // Missing options and malformed options end in the same error path, and neither starts an
        // export.
        auto read = options != nullptr ? typed_member<quorel_store::ExportTimelineOptions>(*options, "options")
                                       : std::unexpected(std::string("options are required"));
        if (!read) {
            result = std::unexpected(std::move(read.error()));
        } else {
            quorel_store::ExportTimelineOptions chosen = std::move(*read);
            result = co_await exports.export_timeline(std::move(project_id), std::move(output_dir), chosen);
        }
    } else if (op == "export_recordings") {
        auto read = options != nullptr ? typed_member<quorel_store::ExportRecordingsOptions>(*options, "options")
                                       : std::unexpected(std::string("options are required"));
        if (!read) {
            result = std::unexpected(std::move(read.error()));
        } else {
            quorel_store::ExportRecordingsOptions chosen = std::move(*read);
            result = co_await exports.export_recordings(std::move(project_id), std::move(output_dir), chosen);
        }
    } else if (op == "cancel_export_video") {
        result = co_await exports.cancel_export_video(*task_id);
    } else if (op == "cancel_export_timeline") {
        result = co_await exports.cancel_export_timeline(*task_id);
    } else if (op == "cancel_export_recordings") {
        result = co_await exports.cancel_export_recordings(*task_id);
    }
    // The request's events print before its answer.
    quorel_analytics::flush();
    // Flushing first matters because both kinds of line go to the same reader, who takes the
    // answer as the end of the request.
    print_void(result);
}

// --- Playback ops ---

boost::asio::awaitable<void> playback_request(Sim& sim, std::string_view op, const quorel_json::JsonObject& object) {
    const auto& playback = sim.playback;
    std::string project_id = text_member(object, "project_id").value_or("");
    if (op == "playback_register") {
        // Registering and unregistering go through the command dispatch functions and are not
        // awaited, unlike the transport ops below, which wait for the actor's answer.
        print_void(actors::command::register_playback(playback, std::move(project_id)));
    } else if (op == "playback_unregister") {
        print_void(actors::command::unregister_playback(playback, std::move(project_id)));
    } else if (op == "playback_play") {
        print_void(co_await playback.play());
    } else if (op == "playback_pause") {
        print_void(co_await playback.pause());
    } else if (op == "playback_restart") {
        print_void(co_await playback.restart());
    } else if (op == "playback_seek") {
        print_void(co_await playback.seek(number_member(object, "time")));
    } else if (op == "playback_set_parameter") {
        // A missing key or value is sent as an empty string and not rejected here.
        std::string key = text_member(object, "key").value_or("");
        std::string value = text_member(object, "value").value_or("");
        print_void(co_await playback.set_parameter(std::move(key), std::move(value)));
    } else {
        print_line("error unknown op: ", op);
    }
}

// --- Player ops ---

bool is_player_op(std::string_view op) { return op.starts_with("player_"); }

boost::asio::awaitable<void> player_request(Sim& sim, std::string_view op, const quorel_json::JsonObject& object) {
    const auto& players = sim.players;
    std::string session_id = text_member(object, "session_id").value_or("");
    if (op == "player_register") {
        std::vector<quorel_store::PlayerMedia> medias;
        // Without a `medias` member the player is registered with an empty list; a member of the
        // wrong shape is an error and registers nothing.
        if (const quorel_json::JsonValue* listed = object.find("medias")) {
            auto read = typed_member<std::vector<quorel_store::PlayerMedia>>(*listed, "medias");
            if (!read) {
                print_line("error ", read.error());
                co_return;
            }
            medias = std::move(*read);
        }
        const quorel_json::JsonValue* autoplay = object.find("autoplay");
        // Three states are kept: true, false and not given. A value that is not a boolean counts
        // as not given.
        std::optional<bool> autoplay_flag;
        if (autoplay != nullptr && autoplay->as_bool() != nullptr) {
            autoplay_flag = *autoplay->as_bool();
        }
        // Queued as the dispatch of "request.player.register" queues it.
        print_void(actors::command::register_player(players, text_member(object, "project_id").value_or(""),
                                                    std::move(session_id), std::move(medias), autoplay_flag));
    } else if (op == "player_unregister") {
        print_void(actors::command::unregister_player(players, std::move(session_id)));
    } else if (op == "player_play") {
        print_void(co_await players.play(std::move(session_id)));
    } else if (op == "player_pause") {
        print_void(co_await players.pause(std::move(session_id)));
    } else if (op == "player_seek") {
        const quorel_json::JsonValue* time = object.find("time");
        const double* seconds = time != nullptr ? time->as_f64() : nullptr;
        const std::uint64_t* whole = time != nullptr ? time->as_u64() : nullptr;
        // JSON may write the time as 2.5 or as 2, so both readings are tried, the floating one
        // first. A whole 12 found only by `as_u64` becomes 12.0, and a time that neither reading
        // yields seeks to 0.0.
        const double at = seconds != nullptr ? *seconds : whole != nullptr ? static_cast<double>(*whole) : 0.0;
        print_void(co_await players.seek(std::move(session_id), at));
    } else {
        print_line("error unknown op: ", op);
    }
}

}  // namespace quorel::tool::actor_sim
