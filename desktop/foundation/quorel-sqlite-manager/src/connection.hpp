#pragma once

// One SQLite connection with its prepared-statement cache.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorel_sqlite_manager/manager.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorel_sqlite_manager::detail {

class Connection {
public:
    // Opens read-write, creating the file when missing, and runs the
    // connection's pragmas; reading the schema version fails here on a file
    // that is no database.
    static Result<Connection> open(const std::string& path, const PoolLimits& limits);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs a statement to its end, keeping its rows in `rows` (when given)
    // until `max_rows` are kept; then the statement stops there.
    Result<void> run(std::string_view sql, std::initializer_list<Arg> args, std::size_t max_rows,
                     std::vector<Row>* rows);
    // Runs a statement to its end, handing each row to `each` in place; the
    // first error of `each` stops it there.
    Result<void> run_each(std::string_view sql, std::initializer_list<Arg> args,
                          const std::function<Result<void>(const RowView&)>& each);
    // The statement started with its arguments bound, for its reader to step.
    Result<RowCursor> cursor(std::string_view sql, std::initializer_list<Arg> args);
    // The value of the row's column `index`, borrowed until the statement
    // steps on.
    static ValueRef column(sqlite3_stmt* statement, int index);
    // Whether the connection is outside any transaction: one left open by a
    // failed rollback must not be handed out again.
    bool idle_clean() const;

    std::chrono::steady_clock::time_point created_at() const { return created_at_; }

private:
    struct Cached {
        sqlite3_stmt* statement = nullptr;
        std::uint64_t last_used = 0;
        std::shared_ptr<const std::vector<std::string>> names;
    };

    // Statements are found by the caller's text without copying it. A long
    // text is hashed by its length and three words of it, at its start,
    // middle and end, where a program's statements differ; the lookup still
    // compares it whole.
    struct SqlHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view sql) const {
            if (sql.size() < 32) {
                return std::hash<std::string_view>{}(sql);
            }
            std::uint64_t sample[4] = {sql.size(), 0, 0, 0};
            std::memcpy(&sample[1], sql.data(), 8);
            std::memcpy(&sample[2], sql.data() + sql.size() / 2, 8);
            std::memcpy(&sample[3], sql.data() + sql.size() - 8, 8);
            return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(sample), sizeof sample));
        }
    };

    Connection(sqlite3* db, std::size_t cache_size);
    Result<Cached*> prepare(std::string_view sql);
    // Prepares (or finds) the statement and binds `args`; the caller resets
    // it (`StatementReset`) whatever happens next.
    Result<Cached*> start(std::string_view sql, std::initializer_list<Arg> args);
    Error error_here() const;

    sqlite3* db_ = nullptr;
    std::size_t cache_size_ = 0;
    std::uint64_t uses_ = 0;
    std::unordered_map<std::string, Cached, SqlHash, std::equal_to<>> cache_;
    std::chrono::steady_clock::time_point created_at_;
};

}  // namespace quorel_sqlite_manager::detail
