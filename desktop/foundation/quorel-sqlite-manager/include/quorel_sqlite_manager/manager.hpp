#pragma once

// One SQLite database file as a pool of connections whose schema is brought
// up to date by a migration list when it opens, and the transactions that
// every read and write of the databases goes through.
//
// Every call blocks its thread on file input and output: callers run them on
// the runtime's blocking pool, never on a runtime worker.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorel_sqlite_manager/error.hpp"
#include "quorel_sys/try.hpp"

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
    // Any other type that is viewed as a text (an id).
    template <typename Text>
        requires std::is_convertible_v<const Text&, std::string_view>
    Arg(const Text& text) : kind_(Kind::Text), text_(text) {}  // NOLINT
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

// A column of the rows of one query, found by name once (`RowView::column`)
// and then read by its place without a search; it stands for a column only
// on the rows of the query it was found on. A default one stands for none
// and reads as NULL.
class Column {
public:
    Column() = default;
    std::size_t index() const { return index_; }

private:
    friend class RowView;
    explicit Column(std::size_t index) : index_(index) {}
    std::size_t index_ = static_cast<std::size_t>(-1);
};

namespace detail {

class Connection;

// The reading rules of rows: a NULL where a required value is read gives the
// empty text, 0.0, false or 0; a value of another storage class, text that
// is not UTF-8 or an integer out of range is an error naming the column.
Result<std::optional<std::string_view>> optional_text_of(const ValueRef& value, std::string_view column);
Result<std::optional<double>> optional_real_of(const ValueRef& value, std::string_view column);
Result<std::int64_t> int64_of(const ValueRef& value, std::string_view column);
Result<std::int32_t> int32_of(const ValueRef& value, std::string_view column);

// The typed reads of a row whose `Derived::value(column)` finds a column's
// value by name, or by a `Column` where the row has them, and whose
// `Derived::name(column)` names it in an error.
template <class Derived>
class ColumnReads {
public:
    // Texts borrowed from the row.
    template <class Key>
    Result<std::optional<std::string_view>> optional_text_view(const Key& column) const {
        return read(column, [](const ValueRef& value, std::string_view name) { return optional_text_of(value, name); });
    }
    template <class Key>
    Result<std::string_view> text_view(const Key& column) const {
        auto value = TRY(optional_text_view(column));
        return value.value_or(std::string_view{});
    }

    template <class Key>
    Result<std::optional<std::string>> optional_text(const Key& column) const {
        auto value = TRY(optional_text_view(column));
        if (!value.has_value()) {
            return std::nullopt;
        }
        return std::string(*value);
    }
    template <class Key>
    Result<std::string> text(const Key& column) const {
        auto value = TRY(text_view(column));
        return std::string(value);
    }
    template <class Key>
    Result<std::optional<double>> optional_real(const Key& column) const {
        return read(column, [](const ValueRef& value, std::string_view name) { return optional_real_of(value, name); });
    }
    template <class Key>
    Result<double> real(const Key& column) const {
        auto value = TRY(optional_real(column));
        return value.value_or(0.0);
    }
    template <class Key>
    Result<std::int64_t> int64(const Key& column) const {
        return read(column, [](const ValueRef& value, std::string_view name) { return int64_of(value, name); });
    }
    template <class Key>
    Result<std::int32_t> int32(const Key& column) const {
        return read(column, [](const ValueRef& value, std::string_view name) { return int32_of(value, name); });
    }
    template <class Key>
    Result<bool> boolean(const Key& column) const {
        auto value = TRY(int64(column));
        return value != 0;
    }

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }

    // A `Column` always finds its value; a name may find none.
    template <class Key, class Convert>
    auto read(const Key& column, Convert convert) const {
        if constexpr (std::is_same_v<Key, Column>) {
            return convert(self().value(column), self().name(column));
        } else {
            const std::string_view name(column);
            auto value = self().value(name);
            using Read = decltype(convert(*value, name));
            if (!value.has_value()) {
                return Read(std::unexpected(std::move(value.error())));
            }
            return convert(*value, name);
        }
    }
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
    // The column named `name`, to read it on every row of the query without
    // a search; an error when the query has none of that name.
    Result<Column> column(std::string_view name) const;

    Result<ValueRef> value(std::string_view column) const;
    ValueRef value(Column column) const;
    std::string_view name(Column column) const {
        return column.index() < names_.size() ? std::string_view(names_[column.index()]) : std::string_view{};
    }

private:
    friend class detail::Connection;
    friend class RowCursor;
    RowView(sqlite3_stmt* statement, const std::vector<std::string>& names) : statement_(statement), names_(names) {}

    sqlite3_stmt* statement_;
    const std::vector<std::string>& names_;
    // Where the next column read is looked for first.
    mutable std::size_t next_ = 0;
};

// The rows of one query, stepped by the reader itself so that each row's
// reading compiles into the reader's loop instead of going through a
// type-erased call; the query is reset when the cursor goes.
class RowCursor {
public:
    RowCursor(RowCursor&& other) noexcept;
    RowCursor& operator=(RowCursor&&) = delete;
    RowCursor(const RowCursor&) = delete;
    RowCursor& operator=(const RowCursor&) = delete;
    ~RowCursor();

    // The next row, valid until the next call; null at the query's end.
    Result<const RowView*> next();

private:
    friend class detail::Connection;
    RowCursor(sqlite3_stmt* statement, const std::vector<std::string>& names)
        : statement_(statement), row_(statement, names) {}

    sqlite3_stmt* statement_;
    RowView row_;
};

// How long a statement waits for another connection's lock before it fails
// with "database is locked": 5 s, or the `sqlite_busy_timeout` of
// QUOREL_TIMINGS.
std::chrono::milliseconds default_busy_timeout();

// Connection and pool settings; the defaults are those of every database of
// the application. Tests shorten the waits.
struct PoolLimits {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{10 * 60'000};
    std::chrono::milliseconds max_lifetime{30 * 60'000};
    std::chrono::milliseconds busy_timeout = default_busy_timeout();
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
    // The same, with the query's columns named `names` found once, on its
    // first row, and handed to `each` with every row in the order of `names`;
    // a name the query lacks is an error there.
    template <std::size_t N, class Each>
    Result<void> for_each_row(std::string_view sql, std::initializer_list<Arg> args,
                              const std::array<std::string_view, N>& names, Each&& each) {
        auto cursor = TRY(rows(sql, args));
        std::array<Column, N> columns;
        for (bool found = false;; found = true) {
            auto row = TRY(cursor.next());
            if (row == nullptr) {
                return {};
            }
            if (!found) {
                for (std::size_t i = 0; i < N; ++i) {
                    auto column = TRY(row->column(names[i]));
                    columns[i] = column;
                }
            }
            if (auto taken = each(*row, std::as_const(columns)); !taken.has_value()) {
                return taken;
            }
        }
    }
    // The query's rows, to step through while the transaction lasts.
    Result<RowCursor> rows(std::string_view sql, std::initializer_list<Arg> args = {});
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
