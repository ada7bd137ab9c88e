/*
 * Compares the migrations a database has recorded with the scripts the program knows, position by
 * position, and returns the first mismatch as an error.
 */
#include "quorel_sqlite_manager/migrations.hpp"

namespace quorel_sqlite_manager {

Result<void> check_applied(std::span<const std::string> expected, std::span<const AppliedMigration> applied) {
    for (std::size_t i = 0; i < applied.size(); ++i) {
        const AppliedMigration& row = applied[i];
        // Tested before the cast below, which would turn -1 into a huge position and report a
        // broken sequence instead.
        if (row.id < 0) {
            return std::unexpected(
                Error{"Migration id " + std::to_string(row.id) + " is out of range for a migration position"});
        }
        if (static_cast<std::size_t>(row.id) != i) {
            return std::unexpected(Error{"Inconsistent sequence"});
        }
        if (i >= expected.size()) {
            return std::unexpected(Error{"The database holds " + std::to_string(applied.size()) +
                                         " migrations, more than the " + std::to_string(expected.size()) +
                                         " this program knows: it was written by a later version"});
        }
        if (row.sql != expected[i]) {
            return std::unexpected(Error{"Inconsistent migration"});
        }
    }
    // A shorter applied list passes, even an empty one: the scripts past its end are simply not
    // applied yet.
    return {};
}

}  // namespace quorel_sqlite_manager
