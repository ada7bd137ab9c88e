#pragma once

// The consistency check of a database's migrations table against the
// program's migration list. A script's migration id is its position in the
// list; lists only grow at their end and a shipped script never changes, so
// the recorded texts are compared byte for byte.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quorel_sqlite_manager/error.hpp"

namespace quorel_sqlite_manager {

inline constexpr std::string_view kMigrationsTableSql =
    "CREATE TABLE _quorel_migrations (\n            id INTEGER PRIMARY KEY,\n            sql TEXT NOT NULL\n        )";

struct AppliedMigration {
    std::int64_t id = 0;
    std::string sql;
};

// "Inconsistent sequence" when the ids are not 0, 1, 2, ... in order,
// "Inconsistent migration" when a recorded text differs from the list's; a
// database holding more migrations than the list (written by a later
// version) and negative ids fail too.
Result<void> check_applied(std::span<const std::string> expected, std::span<const AppliedMigration> applied);

}  // namespace quorel_sqlite_manager
