#pragma once

// One SQLite database file as a pool of connections whose schema is brought
// up to date by a migration list when it opens, and the transactions that
// every read and write of the databases goes through.
//
// Every call blocks its thread on file input and output: callers run them on
// the runtime's blocking pool, never on a runtime worker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_sqlite_manager/error.hpp"

struct sqlite3_stmt;

namespace quorel_sqlite_manager {

// A positional argument of a statement. Texts are borrowed for the call.
class Arg {
public:
    enum class Kind : std::uint8_t { Null, Text, Integer, Real };

    Arg(std::nullopt_t) {}  // NOLINT: an argument stands for its value
    Arg(std::string_view text) : kind_(Kind::Text), text_(text) {}       // NOLINT
    Arg(const std::string& text) : kind_(Kind::Text), text_(text) {}     // NOLINT
    Arg(const char* text) : kind_(Kind::Text), text_(text) {}            // NOLINT
    Arg(const std::optional<std::string>& text)                          // NOLINT
        : kind_(text.has_value() ? Kind::Text : Kind::Null), text_(text.has_value() ? *text : std::string_view{}) {}
    Arg(std::int32_t value) : kind_(Kind::Integer), integer_(value) {}   // NOLINT
    Arg(std::int64_t value) : kind_(Kind::Integer), integer_(value) {}   // NOLINT
    Arg(double value) : kind_(Kind::Real), real_(value) {}               // NOLINT
    // Stored as INTEGER 0 or 1.
    Arg(bool value) : kind_(Kind::Integer), integer_(value ? 1 : 0) {}  // NOLINT

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    std::int64_t integer() const { return integer_; }
    double real() const { return real_; }

private:
    Kind kind_ = Kind::Null;
    std::string_view text_;
    std::int64_t integer_ = 0;
    double real_ = 0.0;
};

// One column value of a fetched row, copied out of SQLite.
struct Value {
    enum class Type : std::uint8_t { Null, Integer, Real, Text, Blob };
    Type type = Type::Null;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string bytes;  // text or blob
};

// A column value as it is read, its bytes borrowed.
struct ValueRef {
    Value::Type type = Value::Type::Null;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string_view bytes;
};

namespace detail {

class Connection;

// The reading rules of rows: a NULL where a required value is read gives the
// empty text, 0.0, false or 0; a value of another storage class, text that
// is not UTF-8 or an integer out of range is an error naming the column.
Result<std::optional<std::string_view>> optional_text_of(Result<ValueRef> value, std::string_view column);
Result<std::optional<double>> optional_real_of(Result<ValueRef> value, std::string_view column);
Result<std::int64_t> int64_of(Result<ValueRef> value, std::string_view column);
Result<std::int32_t> int32_of(Result<ValueRef> value, std::string_view column);

// The typed reads of a row whose `Derived::value(column)` finds a column's
// value by name.
template <class Derived>
class ColumnReads {
public:
    // Texts borrowed from the row.
    Result<std::optional<std::string_view>> optional_text_view(std::string_view column) const {
        return optional_text_of(self().value(column), column);
    }
    Result<std::string_view> text_view(std::string_view column) const {
        auto value = optional_text_view(column);
        if (!value.has_value()) {
            return std::unexpected(std::move(value.error()));
        }
        return value->value_or(std::string_view{});
    }

    Result<std::optional<std::string>> optional_text(std::string_view column) const {
        auto value = optional_text_view(column);
        if (!value.has_value()) {
            return std::unexpected(std::move(value.error()));
        }
        if (!value->has_value()) {
            return std::nullopt;
        }
        return std::string(**value);
    }
    Result<std::string> text(std::string_view column) const {
        auto value = text_view(column);
        if (!value.has_value()) {
            return std::unexpected(std::move(value.error()));
        }
        return std::string(*value);
    }
    Result<std::optional<double>> optional_real(std::string_view column) const {
        return optional_real_of(self().value(column), column);
    }
    Result<double> real(std::string_view column) const {
        auto value = optional_real(column);
        if (!value.has_value()) {
            return std::unexpected(std::move(value.error()));
        }
        return value->value_or(0.0);
    }
    Result<std::int64_t> int64(std::string_view column) const { return int64_of(self().value(column), column); }
    Result<std::int32_t> int32(std::string_view column) const { return int32_of(self().value(column), column); }
    Result<bool> boolean(std::string_view column) const {
        auto value = int64(column);
        if (!value.has_value()) {
            return std::unexpected(std::move(value.error()));
        }
        return *value != 0;
    }

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace detail

// A fetched row whose columns are read by name (see `detail::ColumnReads`
// for the rules).
class Row : public detail::ColumnReads<Row> {
public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    Result<ValueRef> value(std::string_view column) const;

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

// The row a query stands on, read in place by name with the rules of `Row`:
// what it borrows is valid until the query steps on.
class RowView : public detail::ColumnReads<RowView> {
public:
    Result<ValueRef> value(std::string_view column) const;

private:
    friend class detail::Connection;
    RowView(sqlite3_stmt* statement, const std::vector<std::string>& names) : statement_(statement), names_(names) {}

    sqlite3_stmt* statement_;
    const std::vector<std::string>& names_;
    // Where the next column read is looked for first.
    mutable std::size_t next_ = 0;
};

// Connection and pool settings; the defaults are those of every database of
// the application. Tests shorten the waits.
struct PoolLimits {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{10 * 60'000};
    std::chrono::milliseconds max_lifetime{30 * 60'000};
    std::chrono::milliseconds busy_timeout{5'000};
    std::size_t statement_cache = 100;
};

namespace detail {
struct PoolState;
class Lease;
}  // namespace detail

// The connections to one database file, shared by reference: the last holder
// to let go closes them.
class DatabasePool {
public:
    explicit DatabasePool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}

    const std::string& path() const;
    // Connections open now, idle or in use.
    std::size_t open_connections() const;

private:
    friend class DatabaseTransaction;
    friend Result<class DatabaseTransaction> begin(const DatabasePool& pool);
    std::shared_ptr<detail::PoolState> state_;
};

// A transaction on one pooled connection: begun with "BEGIN", made durable by
// `commit`, rolled back when dropped without a commit (also after a failed
// step). The connection then goes back to the pool.
class DatabaseTransaction {
public:
    explicit DatabaseTransaction(std::unique_ptr<detail::Lease> lease);
    DatabaseTransaction(DatabaseTransaction&&) noexcept;
    DatabaseTransaction& operator=(DatabaseTransaction&&) noexcept;
    ~DatabaseTransaction();

    // One statement with its arguments bound by position; rows it returns are
    // stepped through and dropped.
    Result<void> execute(std::string_view sql, std::initializer_list<Arg> args = {});
    // The first row, or none.
    Result<std::optional<Row>> fetch_optional(std::string_view sql, std::initializer_list<Arg> args = {});
    Result<std::vector<Row>> fetch_all(std::string_view sql, std::initializer_list<Arg> args = {});
    // Hands each row to `each` as the query stands on it, copying nothing;
    // the first error `each` returns ends the query and is returned.
    Result<void> for_each_row(std::string_view sql, std::initializer_list<Arg> args,
                              const std::function<Result<void>(const RowView&)>& each);
    Result<void> commit();

private:
    friend Result<DatabaseTransaction> begin(const DatabasePool& pool);
    std::unique_ptr<detail::Lease> lease_;
    bool open_ = false;
};

// Takes a connection from the pool (waiting in arrival order, at most the
// pool's acquire time-out) and begins a transaction on it.
Result<DatabaseTransaction> begin(const DatabasePool& pool);

// Opens (creating the file when missing; its folder must exist) the database
// at `path` as a pool and applies the scripts of `migrations` that its
// migrations table does not hold yet, all of them or none, in one transaction.
Result<DatabasePool> open_and_migrate(const std::string& path, std::vector<std::string> migrations,
                                      const PoolLimits& limits = {});

}  // namespace quorel_sqlite_manager
