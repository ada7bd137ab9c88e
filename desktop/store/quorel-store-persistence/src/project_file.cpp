/*
 * Opens a project database file and answers two questions about it: what it holds, and whether
 * SQLite finds it damaged. Each call opens its own connection, runs its queries and closes the
 * connection on return, so no state is shared between calls. Failures come back as an `Error`
 * whose text starts with the path.
 */
#include "quorel_store_persistence/project_file.hpp"

#include <memory>

#include <sqlite3.h>

namespace quorel_store_persistence::project {
namespace {

using quorel_sqlite_manager::Error;
using quorel_sqlite_manager::Result;

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, Closer>;

// The first column of the query's first row; 0 without a row.
Result<sqlite3_int64> count(sqlite3* db, const char* sql, const std::string& path) {
    sqlite3_stmt* statement = nullptr;
    // A failed prepare leaves `statement` null, so there is nothing to finalize on this path.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        return std::unexpected(Error{path + ": " + sqlite3_errmsg(db)});
    }
    const int stepped = sqlite3_step(statement);
    const sqlite3_int64 value = stepped == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    // SQLITE_DONE means the query gave no row and counts as 0. After a failed step, finalizing
    // keeps the error on the connection, so its message can still be read here.
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
        return std::unexpected(Error{path + ": " + sqlite3_errmsg(db)});
    }
    return value;
}

// Read-write but never created: a save that was killed leaves a journal
// that only a writer may roll back, and a read-only connection refuses such
// a file ("attempt to write a readonly database"). A write-protected file
// still opens, read-only.
Result<Database> open_existing(const std::string& path) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Ownership is taken before the result is checked: SQLite usually hands out a handle even when
    // opening fails, and it must be closed after its message is read. Without a handle only the
    // code's general text is left.
    Database db(raw);
    if (opened != SQLITE_OK) {
        return std::unexpected(Error{path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened))});
    }
    // Waits up to 5 seconds for another connection's lock before a query fails as busy.
    sqlite3_busy_timeout(raw, 5'000);
    return db;
}

}  // namespace

Result<FileContents> inspect_file(const std::string& path) {
    auto db = open_existing(path);
    if (!db) {
        return std::unexpected(std::move(db.error()));
    }
    sqlite3* raw = db->get();
    // Opening does not read the file yet, so a file that is no SQLite database fails at this first
    // query.
    auto tables =
        count(raw, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('projects', 'medias')", path);
    if (!tables) {
        return std::unexpected(std::move(tables.error()));
    }
    if (*tables == 0) {
        // A file with no schema entries at all, such as one of zero bytes, is a valid empty
        // database; one with other tables belongs to something else.
        auto others = count(raw, "SELECT count(*) FROM sqlite_master", path);
        if (!others) {
            return std::unexpected(std::move(others.error()));
        }
        if (*others != 0) {
            return std::unexpected(Error{path + ": not a project database"});
        }
        return FileContents::Empty;
    }
    // Only 1 is left to refuse here: one of the two tables without the other.
    if (*tables != 2) {
        return std::unexpected(Error{path + ": not a project database"});
    }
    auto projects = count(raw, "SELECT count(*) FROM projects", path);
    if (!projects) {
        return std::unexpected(std::move(projects.error()));
    }
    if (*projects != 0) {
        return FileContents::Project;
    }
    auto medias = count(raw, "SELECT count(*) FROM medias", path);
    if (!medias) {
        return std::unexpected(std::move(medias.error()));
    }
    if (*medias != 0) {
        return std::unexpected(Error{path + ": the database holds medias but no project"});
    }
    return FileContents::Empty;
}

Result<std::optional<std::string>> integrity_fault(const std::string& path) {
    auto db = open_existing(path);
    if (!db) {
        return std::unexpected(std::move(db.error()));
    }
    sqlite3_stmt* statement = nullptr;
    // The argument 1 stops the check at the first problem.
    if (sqlite3_prepare_v2(db->get(), "PRAGMA integrity_check(1)", -1, &statement, nullptr) != SQLITE_OK) {
        return std::unexpected(Error{path + ": " + sqlite3_errmsg(db->get())});
    }
    const int stepped = sqlite3_step(statement);
    std::optional<std::string> fault;
    if (stepped == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // The text belongs to the statement, so it is copied before the finalize.
        const std::string line = text != nullptr ? text : "";
        if (line != "ok") {
            fault = line;
        }
    }
    sqlite3_finalize(statement);
    // Unlike in `count`, a missing row is an error here: only a row reading "ok" yields an empty
    // optional.
    if (stepped != SQLITE_ROW) {
        return std::unexpected(Error{path + ": " + sqlite3_errmsg(db->get())});
    }
    return fault;
}

std::string damaged_text(const std::string& path, const std::string& fault) {
    return path + ": the database is damaged (" + fault + ")";
}

}  // namespace quorel_store_persistence::project
