#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorel_sqlite_manager/manager.hpp"

namespace quorel_store_persistence {

// The text of the "value" column of the row that `select` finds for `key`,
// nothing when there is no such row. `select` is one of the library's fixed
// statements; the key is always a bound argument.
quorel_sqlite_manager::Result<std::optional<std::string>> read_value_row(
    quorel_sqlite_manager::DatabaseTransaction& transaction, std::string_view select, std::string_view key);

}  // namespace quorel_store_persistence
