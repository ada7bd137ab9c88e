#pragma once

// The application's key-value databases "settings.db" and "activity.db":
// their migration lists, their rows read and written one key at a time, and
// the load and save of the store's `Settings` and `Activity`.
//
// A save rewrites every key inside one transaction (delete, then one insert
// per key), so a failure midway leaves the previous rows. A value that fails
// to read fails the whole load with an error naming its key or row, which is
// logged too: the caller keeps what it had instead of defaults that a later
// save would write over the good rows.
//
// Every call blocks on file input and output: callers run them on the
// runtime's blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_sqlite_manager/manager.hpp"

namespace quorel_store {
struct Settings;
struct Activity;
}  // namespace quorel_store

namespace quorel_store_persistence::settings {

std::vector<std::string> migrations();
// The JSON text stored under `key`, none when the key has no row.
quorel_sqlite_manager::Result<std::optional<std::string>> get_value(quorel_sqlite_manager::DatabaseTransaction& transaction,
                                                                     std::string_view key);
// A plain insert: the key must not be present.
quorel_sqlite_manager::Result<void> set_value(quorel_sqlite_manager::DatabaseTransaction& transaction,
                                              std::string_view key, std::string_view json);
// Absent keys take their defaults; `loaded` is true.
quorel_sqlite_manager::Result<quorel_store::Settings> load(const quorel_sqlite_manager::DatabasePool& pool);
quorel_sqlite_manager::Result<void> save(const quorel_sqlite_manager::DatabasePool& pool,
                                         const quorel_store::Settings& settings);

}  // namespace quorel_store_persistence::settings

namespace quorel_store_persistence::activity {

std::vector<std::string> migrations();
quorel_sqlite_manager::Result<std::optional<std::string>> get_value(quorel_sqlite_manager::DatabaseTransaction& transaction,
                                                                     std::string_view key);
quorel_sqlite_manager::Result<void> set_value(quorel_sqlite_manager::DatabaseTransaction& transaction,
                                              std::string_view key, std::string_view json);
quorel_sqlite_manager::Result<quorel_store::Activity> load(const quorel_sqlite_manager::DatabasePool& pool);
quorel_sqlite_manager::Result<void> save(const quorel_sqlite_manager::DatabasePool& pool,
                                         const quorel_store::Activity& activity);

}  // namespace quorel_store_persistence::activity
