/*
 * Leases SQLite connections to callers, runs transactions on them and brings a database up to date
 * with a list of scripts. `begin` gets a `Lease` from `acquire` and starts a transaction on it;
 * when the transaction is destroyed it rolls back unless committed, and the lease then returns the
 * connection or retires it. The pool's state is shared with its leases, and its lists and counts
 * change under one mutex once the pool is in use, while connections open and close outside it. The
 * typed column readers refuse a value of another type instead of converting it.
 */
#include "quorel_sqlite_manager/manager.hpp"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "connection.hpp"
#include "quorel_sqlite_manager/migrations.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_time/tunable.hpp"

namespace quorel_sqlite_manager {

std::chrono::milliseconds default_busy_timeout() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        quorel_time::tunable("sqlite_busy_timeout", std::chrono::milliseconds(5'000)));
}

namespace detail {

struct Idle {
    Connection connection;
    std::chrono::steady_clock::time_point since;
};

// Held by the pool and by every lease through a shared pointer, so a lease that ends after its
// pool still has a state to return to. `path` and `limits` are read without the lock and must not
// change once the pool is in use.
struct PoolState {
    std::string path;
    PoolLimits limits;

    // Any thread of the blocking pool leases and returns connections: the
    // idle list, the counts and the waiting tickets are under it.
    mutable std::mutex mutex;
    // Signalled with `notify_all` because only the caller with the front ticket may proceed;
    // waking a single waiter could pick another one, which would go back to sleep.
    std::condition_variable changed;
    std::vector<Idle> idle;
    // Idle and leased connections, and those being opened.
    std::size_t open = 0;
    // Tickets of the callers waiting for a connection, in arrival order.
    std::deque<std::uint64_t> waiting;
    std::uint64_t next_ticket = 0;
};

// A connection taken from the pool; it goes back when the lease ends.
class Lease {
public:
    Lease(std::shared_ptr<PoolState> pool, Connection connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The connection goes back only when it is outside a transaction and younger than
    // `max_lifetime`. Going back leaves `open` as it is, since idle connections count too;
    // retiring gives up the place, which a waiting caller can then use.
    ~Lease() {
        const auto now = std::chrono::steady_clock::now();
        std::unique_lock lock(pool_->mutex);
        if (connection_.has_value() && connection_->idle_clean() &&
            now - connection_->created_at() < pool_->limits.max_lifetime) {
            pool_->idle.push_back(Idle{std::move(*connection_), now});
        } else {
            --pool_->open;
        }
        lock.unlock();
        pool_->changed.notify_all();
        // A retired connection closes here, outside the lock.
        connection_.reset();
    }

    Connection& connection() { return *connection_; }

private:
    std::shared_ptr<PoolState> pool_;
    std::optional<Connection> connection_;
};

namespace {

// Connections idle for too long or past their lifetime; they are closed by
// the caller, outside the lock.
std::vector<Idle> take_expired(PoolState& pool, std::chrono::steady_clock::time_point now) {
    std::vector<Idle> expired;
    for (auto it = pool.idle.begin(); it != pool.idle.end();) {
        if (now - it->since >= pool.limits.idle_timeout ||
            now - it->connection.created_at() >= pool.limits.max_lifetime) {
            expired.push_back(std::move(*it));
            it = pool.idle.erase(it);
            --pool.open;
        } else {
            ++it;
        }
    }
    return expired;
}

// Serves callers in order of arrival. With tickets 7 and 8 waiting, 8 goes on waiting even when a
// connection is idle, until 7 has been served or has timed out and left the queue.
Result<std::unique_ptr<Lease>> acquire(const std::shared_ptr<PoolState>& pool) {
    const auto deadline = std::chrono::steady_clock::now() + pool->limits.acquire_timeout;
    // Declared before `lock`, so it is destroyed after it: the connections collected here close
    // with the mutex released on every way out.
    std::vector<Idle> closing;
    std::unique_lock lock(pool->mutex);
    const std::uint64_t ticket = pool->next_ticket++;
    pool->waiting.push_back(ticket);
    while (true) {
        for (Idle& idle : take_expired(*pool, std::chrono::steady_clock::now())) {
            closing.push_back(std::move(idle));
        }
        const bool first = pool->waiting.front() == ticket;
        if (first && !pool->idle.empty()) {
            // The most recently returned connection is used first, so under light load the older
            // ones reach their idle timeout and close.
            Idle taken = std::move(pool->idle.back());
            pool->idle.pop_back();
            if (!taken.connection.idle_clean()) {
                --pool->open;
                closing.push_back(std::move(taken));
                continue;
            }
            pool->waiting.pop_front();
            lock.unlock();
            pool->changed.notify_all();
            return std::make_unique<Lease>(pool, std::move(taken.connection));
        }
        if (first && pool->open < pool->limits.max_connections) {
            pool->waiting.pop_front();
            // The place is counted before the lock is released, because opening runs without it.
            // With a limit of 4 and 3 open, the count becomes 4 and other callers wait instead of
            // opening a fifth.
            ++pool->open;
            lock.unlock();
            pool->changed.notify_all();
            auto opened = Connection::open(pool->path, pool->limits);
            if (!opened.has_value()) {
                {
                    std::lock_guard relock(pool->mutex);
                    --pool->open;
                }
                pool->changed.notify_all();
                return std::unexpected(std::move(opened.error()));
            }
            return std::make_unique<Lease>(pool, std::move(*opened));
        }
        if (pool->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            // A ticket left behind would reach the front and block every later caller. If it was
            // at the front, the notification lets the next one move up.
            std::erase(pool->waiting, ticket);
            lock.unlock();
            pool->changed.notify_all();
            return std::unexpected(Error{"Timed out after " + std::to_string(pool->limits.acquire_timeout.count()) +
                                         " ms waiting for a connection to " + pool->path});
        }
    }
}

// The order matters: `check_applied` expects the ids as 0, 1, 2 in sequence, and SQL promises no
// order without ORDER BY.
Result<std::vector<AppliedMigration>> read_applied(DatabaseTransaction& transaction) {
    auto rows = TRY(transaction.fetch_all("SELECT id, sql FROM _quorel_migrations ORDER BY id"));
    std::vector<AppliedMigration> applied;
    applied.reserve(rows.size());
    for (const Row& row : rows) {
        auto id = TRY(row.int64("id"));
        auto sql = TRY(row.text("sql"));
        applied.push_back(AppliedMigration{id, std::move(sql)});
    }
    return applied;
}

}  // namespace

}  // namespace detail

// Rows.

namespace {

std::string_view type_name(Value::Type type) {
    switch (type) {
        case Value::Type::Null: return "NULL";
        case Value::Type::Integer: return "INTEGER";
        case Value::Type::Real: return "REAL";
        case Value::Type::Text: return "TEXT";
        case Value::Type::Blob: return "BLOB";
    }
    return "?";
}

Error mismatch(std::string_view column, Value::Type found, std::string_view expected) {
    return Error{"column `" + std::string(column) + "` holds " + std::string(type_name(found)) + ", expected " +
                 std::string(expected)};
}

Error no_column(std::string_view column) { return Error{"no column named `" + std::string(column) + "`"}; }

}  // namespace

// Names are compared exactly, case included, and the first of several equal names wins. Text and
// blobs in the result point into this row and end with it.
Result<ValueRef> Row::value(std::string_view column) const {
    for (std::size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == column) {
            const Value& found = values_[i];
            return ValueRef{found.type, found.integer, found.real, found.bytes};
        }
    }
    return std::unexpected(no_column(column));
}

// `next_` guesses that the column after the last one read is wanted. With columns `id` and `sql`,
// reading `id` sets it to 1 and `sql` then matches at once; it is now 2, past the end, so `id` on
// the following row is found by the scan, which sets it to 1 again.
Result<ValueRef> RowView::value(std::string_view column) const {
    // Readers mostly take the columns in the order the query names them.
    if (next_ < names_.size() && names_[next_] == column) {
        return detail::Connection::column(statement_, static_cast<int>(next_++));
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == column) {
            next_ = i + 1;
            return detail::Connection::column(statement_, static_cast<int>(i));
        }
    }
    return std::unexpected(no_column(column));
}

Result<Column> RowView::column(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) {
            return Column(i);
        }
    }
    return std::unexpected(no_column(name));
}

// A column found on another query's rows reads as SQLite reads a column past
// the end: NULL.
ValueRef RowView::value(Column column) const {
    if (column.index() >= names_.size()) {
        return ValueRef{};
    }
    return detail::Connection::column(statement_, static_cast<int>(column.index()));
}

namespace detail {

Result<std::optional<std::string_view>> optional_text_of(const ValueRef& value, std::string_view column) {
    if (value.type == Value::Type::Null) {
        return std::nullopt;
    }
    if (value.type != Value::Type::Text) {
        return std::unexpected(mismatch(column, value.type, "TEXT"));
    }
    // SQLite stores text without checking its encoding, so the check is made on reading.
    if (!quorel_sys::is_valid_utf8(value.bytes)) {
        return std::unexpected(Error{"column `" + std::string(column) + "` holds text that is not valid UTF-8"});
    }
    return value.bytes;
}

Result<std::optional<double>> optional_real_of(const ValueRef& value, std::string_view column) {
    if (value.type == Value::Type::Null) {
        return std::nullopt;
    }
    // An integer is refused too, such as the result of `SELECT 1`.
    if (value.type != Value::Type::Real) {
        return std::unexpected(mismatch(column, value.type, "REAL"));
    }
    return value.real;
}

Result<std::int64_t> int64_of(const ValueRef& value, std::string_view column) {
    if (value.type == Value::Type::Null) {
        // NULL reads as 0, so a caller that must tell the two apart has to look at the type.
        return 0;
    }
    if (value.type != Value::Type::Integer) {
        return std::unexpected(mismatch(column, value.type, "INTEGER"));
    }
    return value.integer;
}

Result<std::int32_t> int32_of(const ValueRef& value, std::string_view column) {
    auto integer = TRY(int64_of(value, column));
    // Compared as 64-bit before narrowing: 2147483647 passes, 2147483648 is an error instead of
    // wrapping to a negative number.
    if (integer < std::numeric_limits<std::int32_t>::min() || integer > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(Error{"column `" + std::string(column) + "` holds " + std::to_string(integer) +
                                     ", out of the range of a 32-bit integer"});
    }
    return static_cast<std::int32_t>(integer);
}

}  // namespace detail

// Pool.

const std::string& DatabasePool::path() const { return state_->path; }

std::size_t DatabasePool::open_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

// Transactions.

DatabaseTransaction::DatabaseTransaction(std::unique_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}

DatabaseTransaction::DatabaseTransaction(DatabaseTransaction&& other) noexcept
    : lease_(std::move(other.lease_)), open_(std::exchange(other.open_, false)) {}

DatabaseTransaction& DatabaseTransaction::operator=(DatabaseTransaction&& other) noexcept {
    if (this != &other) {
        DatabaseTransaction dropped(std::move(*this));
        lease_ = std::move(other.lease_);
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

// Rolls back before the `lease_` member is destroyed, so the lease finds the connection outside a
// transaction and can return it to the pool.
DatabaseTransaction::~DatabaseTransaction() {
    if (lease_ != nullptr && open_) {
        // A rollback that fails leaves the connection inside a transaction;
        // the pool then closes it instead of handing it out again.
        (void)lease_->connection().run("ROLLBACK", {}, 0, nullptr);
    }
}

Result<void> DatabaseTransaction::execute(std::string_view sql, std::initializer_list<Arg> args) {
    return lease_->connection().run(sql, args, 0, nullptr);
}

Result<std::optional<Row>> DatabaseTransaction::fetch_optional(std::string_view sql,
                                                               std::initializer_list<Arg> args) {
    std::vector<Row> rows;
    TRY(lease_->connection().run(sql, args, 1, &rows));
    if (rows.empty()) {
        return std::nullopt;
    }
    return std::move(rows.front());
}

Result<std::vector<Row>> DatabaseTransaction::fetch_all(std::string_view sql, std::initializer_list<Arg> args) {
    std::vector<Row> rows;
    TRY(lease_->connection().run(sql, args, std::numeric_limits<std::size_t>::max(), &rows));
    return rows;
}

Result<void> DatabaseTransaction::for_each_row(std::string_view sql, std::initializer_list<Arg> args,
                                               const std::function<Result<void>(const RowView&)>& each) {
    return lease_->connection().run_each(sql, args, each);
}

// The cursor reads from the leased connection, so it has to be destroyed before this transaction.
Result<RowCursor> DatabaseTransaction::rows(std::string_view sql, std::initializer_list<Arg> args) {
    return lease_->connection().cursor(sql, args);
}

Result<void> DatabaseTransaction::commit() {
    auto committed = lease_->connection().run("COMMIT", {}, 0, nullptr);
    if (committed.has_value()) {
        // Cleared only on success: after a failed COMMIT the transaction may still be open, and
        // the destructor then rolls it back.
        open_ = false;
    }
    return committed;
}

Result<DatabaseTransaction> begin(const DatabasePool& pool) {
    auto lease = TRY(detail::acquire(pool.state_));
    DatabaseTransaction transaction(std::move(lease));
    TRY(transaction.lease_->connection().run("BEGIN", {}, 0, nullptr));
    transaction.open_ = true;
    return transaction;
}

// The migration steps share one transaction, so a failure in any script returns early and rolls
// back the table, the earlier scripts and their records together. Each script must be a single
// statement, as `execute` refuses more.
Result<DatabasePool> open_and_migrate(const std::string& path, std::vector<std::string> migrations,
                                      const PoolLimits& limits) {
    auto state = std::make_shared<detail::PoolState>();
    state->path = path;
    state->limits = limits;
    // Creating the pool opens one connection, which creates the file, and
    // puts it back.
    {
        auto first = TRY(detail::Connection::open(path, limits));
        // Must match the one idle connection: retiring it later subtracts it from `open` again.
        state->open = 1;
        state->idle.push_back(detail::Idle{std::move(first), std::chrono::steady_clock::now()});
    }
    DatabasePool pool(std::move(state));

    auto transaction = TRY(begin(pool));
    auto table = TRY(transaction.fetch_optional(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name = '_quorel_migrations'"));
    if (!table.has_value()) {
        TRY(transaction.execute(kMigrationsTableSql));
    }
    auto applied = TRY(detail::read_applied(transaction));
    TRY(check_applied(migrations, applied));
    // The checked ids run from 0 without gaps, so the last one tells how far the database is. With
    // records 0 and 1 and four scripts, `last` is 1 and scripts 2 and 3 run; with no records it is
    // -1 and all of them run.
    const std::int64_t last = applied.empty() ? -1 : applied.back().id;
    for (std::size_t i = 0; i < migrations.size(); ++i) {
        const auto id = static_cast<std::int64_t>(i);
        if (id <= last) {
            continue;
        }
        TRY(transaction.execute(migrations[i]));
        TRY(transaction.execute("INSERT INTO _quorel_migrations (id, sql) VALUES (?1, ?2)", {id, migrations[i]}));
    }
    TRY(transaction.commit());
    return pool;
}

}  // namespace quorel_sqlite_manager
