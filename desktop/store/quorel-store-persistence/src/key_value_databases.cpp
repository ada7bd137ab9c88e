/*
 * Loads and saves two models, the settings and the activity, as SQLite key-value rows whose values
 * are JSON text; the activity also has a table of recent projects. A load starts from the model's
 * initial values, reads key after key within one transaction and marks the model loaded once all
 * reads succeeded. A save clears the tables and inserts everything again within one transaction,
 * committing last. The keys that a save writes must stay the ones a load reads, since a key
 * without a row takes its default without any error.
 */
#include "quorel_store_persistence/key_value_databases.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_persistence/activity.hpp"
#include "quorel_store_persistence/settings.hpp"
#include "value_rows.hpp"

namespace quorel_store_persistence {

using quorel_sqlite_manager::DatabasePool;
using quorel_sqlite_manager::DatabaseTransaction;
using quorel_sqlite_manager::Error;
using quorel_sqlite_manager::Result;

namespace {

constexpr std::string_view kSettingsLogTarget = "quorel_store_persistence::settings";
constexpr std::string_view kActivityLogTarget = "quorel_store_persistence::activity";

// The statements of one key-value table; the table names are fixed here and
// every key and value is a bound argument.
struct KeyValueTable {
    // Takes the key as its one argument. The result column has to be called `value`, because
    // `read_value_row` fetches it by that name.
    std::string_view select;
    std::string_view insert;
    std::string_view clear;
};

constexpr KeyValueTable kSettingsTable{"SELECT value FROM settings WHERE key = ?",
                                       "INSERT INTO settings (key, value) VALUES (?, ?)", "DELETE FROM settings"};
constexpr KeyValueTable kActivityTable{"SELECT value FROM activity WHERE key = ?",
                                       "INSERT INTO activity (key, value) VALUES (?, ?)", "DELETE FROM activity"};

// The error of a key whose value fails to read, also logged: a value that is
// skipped silently would let defaults replace it at the next save.
Error key_error(std::string_view target, std::string_view database, std::string_view key, std::string_view cause) {
    Error error{fmt::format("Cannot read the {} key \"{}\": {}", database, key, cause)};
    quorel_log::warn(target, "{}", error.message);
    return error;
}

// Reads `key` and decodes it with `decode` (taking the optional text); the
// error names the key.
template <typename Decode>
auto read_key(DatabaseTransaction& transaction, const KeyValueTable& table, std::string_view target,
              std::string_view database, std::string_view key, Decode decode)
    -> Result<typename decltype(decode(std::optional<std::string_view>{}))::value_type> {
    auto text = read_value_row(transaction, table.select, key);
    if (!text.has_value()) {
        return std::unexpected(key_error(target, database, key, text.error().message));
    }
    std::optional<std::string_view> view;
    if (text->has_value()) {
        // `text` owns the characters that `view` points at, so it has to stay alive until `decode`
        // has returned.
        view = **text;
    }
    auto value = decode(view);
    if (!value.has_value()) {
        // Decoding fails with a JSON error and the query above with a database error; turning this
        // one into text lets both leave as the same `Error` type.
        return std::unexpected(key_error(target, database, key, value.error().to_string()));
    }
    return std::move(*value);
}

// A JSON boolean; no row gives `absent`.
auto bool_decoder(bool absent) {
    // The closure holds its own copy of `absent`. The default stands in for a missing row only: a
    // text that is present but is not a JSON boolean is an error.
    return [absent](std::optional<std::string_view> text) -> quorel_json::Result<bool> {
        if (!text.has_value()) {
            return absent;
        }
        return quorel_store::from_json_text<bool>(*text);
    };
}

// A key together with the value its flag takes when the table has no row for it.
struct BoolKey {
    std::string_view key;
    bool absent;
};

}  // namespace

// Keeps three outcomes apart: an error when the query or the column fails, an empty optional when
// no row has the key, and the text otherwise. `read_key` depends on this to hand a missing row to
// the decoder, which picks the default, while a failure ends the load.
Result<std::optional<std::string>> read_value_row(DatabaseTransaction& transaction, std::string_view select,
                                                  std::string_view key) {
    auto row = transaction.fetch_optional(select, {key});
    if (!row.has_value()) {
        return std::unexpected(std::move(row.error()));
    }
    if (!row->has_value()) {
        return std::nullopt;
    }
    auto value = (*row)->text("value");
    if (!value.has_value()) {
        return std::unexpected(std::move(value.error()));
    }
    return std::move(*value);
}

namespace settings {

using quorel_store::Settings;

std::vector<std::string> migrations() { return {"CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)"}; }

Result<std::optional<std::string>> get_value(DatabaseTransaction& transaction, std::string_view key) {
    return read_value_row(transaction, kSettingsTable.select, key);
}

// Inserts and never replaces: `key` is the primary key, so a second call for a key that still has
// a row fails. `json` must already be valid JSON, since nothing here checks it and the next load
// parses it.
Result<void> set_value(DatabaseTransaction& transaction, std::string_view key, std::string_view json) {
    return transaction.execute(kSettingsTable.insert, {key, json});
}

// The first key that fails ends the load with its error, so the caller gets a complete `Settings`
// or none at all. The transaction is only read from, hence no commit.
Result<Settings> load(const DatabasePool& pool) {
    auto transaction = quorel_sqlite_manager::begin(pool);
    if (!transaction.has_value()) {
        return std::unexpected(std::move(transaction.error()));
    }
    Settings settings = Settings::initial();
    auto read = [&](std::string_view key, auto decode) {
        return read_key(*transaction, kSettingsTable, kSettingsLogTarget, "settings", key, decode);
    };
    // `flags[i]` and `first_keys[i]` must describe the same setting, so both arrays keep one
    // order: with i = 1, the value stored under "use_source_timestamps_synchronization" goes to
    // the field of that name. The defaults are copied into `first_keys` before the loop writes to
    // any field.
    bool* const flags[] = {&settings.show_timeline_diagnostics, &settings.use_source_timestamps_synchronization};
    const BoolKey first_keys[] = {{"show_timeline_diagnostics", settings.show_timeline_diagnostics},
                                  {"use_source_timestamps_synchronization",
                                   settings.use_source_timestamps_synchronization}};
    for (std::size_t i = 0; i < 2; ++i) {
        auto value = read(first_keys[i].key, bool_decoder(first_keys[i].absent));
        if (!value.has_value()) {
            return std::unexpected(std::move(value.error()));
        }
        *flags[i] = *value;
    }
    // The result overwrites the initial quality even when there is no row, so the default that
    // counts is the one `read_playback_quality` returns for an empty optional.
    auto quality = read(kPlaybackQualityKey, [](std::optional<std::string_view> text) {
        return read_playback_quality(text);
    });
    if (!quality.has_value()) {
        return std::unexpected(std::move(quality.error()));
    }
    settings.playback_quality = *quality;
    // Paired by index in the same way as the first two flags; the loop bound of 2 has to follow
    // the length of both arrays.
    bool* const more_flags[] = {&settings.show_floating_recorder_labels, &settings.show_recorder_preview_grid};
    const BoolKey more_keys[] = {{"show_floating_recorder_labels", settings.show_floating_recorder_labels},
                                 {"show_recorder_preview_grid", settings.show_recorder_preview_grid}};
    for (std::size_t i = 0; i < 2; ++i) {
        auto value = read(more_keys[i].key, bool_decoder(more_keys[i].absent));
        if (!value.has_value()) {
            return std::unexpected(std::move(value.error()));
        }
        *more_flags[i] = *value;
    }
    // A missing row and a stored JSON null both give an empty optional, which replaces the initial
    // value. The null is what `save` writes when no transparency is set.
    auto transparency = read("teleprompter_transparency",
                             [](std::optional<std::string_view> text) -> quorel_json::Result<std::optional<double>> {
                                 if (!text.has_value()) {
                                     return std::nullopt;
                                 }
                                 return quorel_store::from_json_text<std::optional<double>>(*text);
                             });
    if (!transparency.has_value()) {
        return std::unexpected(std::move(transparency.error()));
    }
    settings.teleprompter_transparency = *transparency;
    auto encoder = read(kPreferredVideoEncoderKey, [](std::optional<std::string_view> text) {
        return read_preferred_video_encoder(text);
    });
    if (!encoder.has_value()) {
        return std::unexpected(std::move(encoder.error()));
    }
    settings.preferred_video_encoder = *encoder;
    settings.loaded = true;
    return settings;
}

// Replaces the whole content of the table: a row whose key is not listed in `rows`, such as one
// added through `set_value` alone, is gone after the commit.
Result<void> save(const DatabasePool& pool, const Settings& settings) {
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    // JSON has no form for NaN or infinity, so these are stored as null: a transparency of 0.5 is
    // written as a number, while NaN becomes "null" and loads as unset.
    std::string transparency = "null";
    if (settings.teleprompter_transparency.has_value() && std::isfinite(*settings.teleprompter_transparency)) {
        transparency = quorel_store::to_json_text(*settings.teleprompter_transparency);
    }
    // The keys are views of constants, whereas the values are texts made here and are therefore
    // owned. A key may be listed only once, as a duplicate would break the primary key and fail
    // the save.
    const std::pair<std::string_view, std::string> rows[] = {
        {"show_timeline_diagnostics", flag(settings.show_timeline_diagnostics)},
        {"use_source_timestamps_synchronization", flag(settings.use_source_timestamps_synchronization)},
        {kPlaybackQualityKey, write_playback_quality(settings.playback_quality)},
        {"show_floating_recorder_labels", flag(settings.show_floating_recorder_labels)},
        {"show_recorder_preview_grid", flag(settings.show_recorder_preview_grid)},
        {"teleprompter_transparency", transparency},
        {kPreferredVideoEncoderKey, write_preferred_video_encoder(settings.preferred_video_encoder)},
    };
    auto transaction = quorel_sqlite_manager::begin(pool);
    if (!transaction.has_value()) {
        return std::unexpected(std::move(transaction.error()));
    }
    // Has to run before the inserts, because `set_value` fails on a key that is still in the
    // table.
    if (auto cleared = transaction->execute(kSettingsTable.clear); !cleared.has_value()) {
        return cleared;
    }
    for (const auto& [key, value] : rows) {
        if (auto set = set_value(*transaction, key, value); !set.has_value()) {
            return set;
        }
    }
    return transaction->commit();
}

}  // namespace settings

namespace activity {

using quorel_store::Activity;
using quorel_store::RecentProject;

namespace {

// The index ties this list to `activity_flags` and to the array in `save`: index 2 is
// "has_skipped_camera_permissions" in all three. Changing the order in one place alone would load
// or store a flag under another flag's key.
constexpr std::string_view kActivityFlags[] = {
    "has_clicked_get_started", "has_skipped_screen_recording_permissions", "has_skipped_camera_permissions",
    "has_skipped_microphone_permissions", "has_skipped_accessibility_permissions"};

// The pointers lead into the caller's object, so they are usable only while that object lives and
// stays in place.
std::array<bool*, 5> activity_flags(Activity& activity) {
    return {&activity.has_clicked_get_started, &activity.has_skipped_screen_recording_permissions,
            &activity.has_skipped_camera_permissions, &activity.has_skipped_microphone_permissions,
            &activity.has_skipped_accessibility_permissions};
}

// The row's columns but `name` must hold a value: read as the empty text or
// zero, a NULL would load a project without an id, a path or a time.
template <typename T>
Result<T> required(Result<std::optional<T>> value, std::string_view column) {
    if (!value.has_value()) {
        return std::unexpected(std::move(value.error()));
    }
    if (!value->has_value()) {
        // The message names just the column; `read_recent_project` adds which project it belongs
        // to.
        return std::unexpected(Error{fmt::format("column `{}` holds NULL", column)});
    }
    return std::move(**value);
}

// The id is read first because the errors of the other columns name the project by it. When the id
// itself cannot be read, "?" is reported in its place.
Result<RecentProject> read_recent_project(const quorel_sqlite_manager::Row& row) {
    auto id = required(row.optional_text("project_id"), "project_id");
    if (!id.has_value()) {
        return std::unexpected(key_error(kActivityLogTarget, "recent project", "?", id.error().message));
    }
    // Captures `id` by reference, so it must not be called once the id has been moved into the
    // result at the end.
    auto failed = [&](const Error& error) { return key_error(kActivityLogTarget, "recent project", *id, error.message); };
    auto name = row.optional_text("name");
    if (!name.has_value()) {
        return std::unexpected(failed(name.error()));
    }
    auto path = required(row.optional_text("path"), "path");
    if (!path.has_value()) {
        return std::unexpected(failed(path.error()));
    }
    auto opened = required(row.optional_real("last_opened_at"), "last_opened_at");
    if (!opened.has_value()) {
        return std::unexpected(failed(opened.error()));
    }
    return RecentProject{std::move(*id), std::move(*name), std::move(*path), *opened};
}

}  // namespace

// SQLite lets a TEXT PRIMARY KEY column hold NULL, so the key on `project_id` does not by itself
// guarantee an id. That is why `read_recent_project` checks this column too.
std::vector<std::string> migrations() {
    return {"CREATE TABLE activity (key TEXT PRIMARY KEY, value TEXT)",
            "CREATE TABLE recent_projects (project_id TEXT PRIMARY KEY, name TEXT, path TEXT, last_opened_at REAL)"};
}

Result<std::optional<std::string>> get_value(DatabaseTransaction& transaction, std::string_view key) {
    return read_value_row(transaction, kActivityTable.select, key);
}

Result<void> set_value(DatabaseTransaction& transaction, std::string_view key, std::string_view json) {
    return transaction.execute(kActivityTable.insert, {key, json});
}

// All or nothing: one unreadable flag, configuration list or project row fails the whole load, and
// the projects read so far are dropped.
Result<Activity> load(const DatabasePool& pool) {
    auto transaction = quorel_sqlite_manager::begin(pool);
    if (!transaction.has_value()) {
        return std::unexpected(std::move(transaction.error()));
    }
    Activity activity = Activity::initial();
    const auto flags = activity_flags(activity);
    for (std::size_t i = 0; i < flags.size(); ++i) {
        // A flag without a row is false whatever `Activity::initial()` holds, unlike the boolean
        // settings, whose defaults come from the initial model.
        auto value =
            read_key(*transaction, kActivityTable, kActivityLogTarget, "activity", kActivityFlags[i], bool_decoder(false));
        if (!value.has_value()) {
            return std::unexpected(std::move(value.error()));
        }
        *flags[i] = *value;
    }
    auto configs = read_key(*transaction, kActivityTable, kActivityLogTarget, "activity",
                            kLatestProjectSourcesConfigsKey, [](std::optional<std::string_view> text) {
                                return read_latest_project_sources_configs(text);
                            });
    if (!configs.has_value()) {
        return std::unexpected(std::move(configs.error()));
    }
    activity.latest_project_sources_configs = std::move(*configs);
    auto rows = transaction->fetch_all("SELECT project_id, name, path, last_opened_at FROM recent_projects");
    if (!rows.has_value()) {
        return std::unexpected(std::move(rows.error()));
    }
    for (const quorel_sqlite_manager::Row& row : *rows) {
        auto project = read_recent_project(row);
        if (!project.has_value()) {
            return std::unexpected(std::move(project.error()));
        }
        // The id is copied out first because the call below moves the project it belongs to.
        std::string key = project->id;
        activity.recent_projects.insert_or_assign(std::move(key), std::move(*project));
    }
    activity.loaded = true;
    return activity;
}

Result<void> save(const DatabasePool& pool, const Activity& activity) {
    // Must list the flags in the order of `kActivityFlags`, which supplies the keys by index.
    const std::array<bool, 5> flags = {activity.has_clicked_get_started,
                                       activity.has_skipped_screen_recording_permissions,
                                       activity.has_skipped_camera_permissions,
                                       activity.has_skipped_microphone_permissions,
                                       activity.has_skipped_accessibility_permissions};
    auto transaction = quorel_sqlite_manager::begin(pool);
    if (!transaction.has_value()) {
        return std::unexpected(std::move(transaction.error()));
    }
    // Both tables are emptied before anything is inserted: the inserts do not replace, so a
    // project kept from the last save would collide with its own old row.
    for (std::string_view clear : {kActivityTable.clear, std::string_view("DELETE FROM recent_projects")}) {
        if (auto cleared = transaction->execute(clear); !cleared.has_value()) {
            return cleared;
        }
    }
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (auto set = set_value(*transaction, kActivityFlags[i], flags[i] ? "true" : "false"); !set.has_value()) {
            return set;
        }
    }
    if (auto set = set_value(*transaction, kLatestProjectSourcesConfigsKey,
                             write_latest_project_sources_configs(activity.latest_project_sources_configs));
        !set.has_value()) {
        return set;
    }
    // The id stored is the map's key and not `project.id`. `load` makes the two equal, and code
    // that adds an entry has to do the same, or the project comes back with the key as its id.
    for (const auto& [key, project] : activity.recent_projects) {
        if (auto inserted = transaction->execute(
                "INSERT INTO recent_projects (project_id, name, path, last_opened_at) VALUES (?, ?, ?, ?)",
                {key, project.name, project.path, project.last_opened_at});
            !inserted.has_value()) {
            return inserted;
        }
    }
    // The flags, the configurations and the projects are committed together, so a later load does
    // not see new flags beside an old project list.
    return transaction->commit();
}

}  // namespace activity

}  // namespace quorel_store_persistence
