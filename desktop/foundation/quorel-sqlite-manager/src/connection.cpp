/*
 * Wraps one SQLite handle and keeps its prepared statements in a cache keyed by their text. `open`
 * sets up the handle; after that a query goes through `start`, which gets the statement from
 * `prepare`, binds the arguments and leaves the stepping to `run`, `run_each` or a `RowCursor`.
 * Statements belong to the cache and readers only borrow them, so each reader resets its statement
 * when it ends and the next use finds it ready to bind. SQLite's error text is overwritten by
 * later calls, so it is copied into an `Error` before any cleanup.
 */
#include "connection.hpp"

#include <limits>
#include <utility>

#include <sqlite3.h>

#include "quorel_sys/utf8.hpp"

namespace quorel_sqlite_manager::detail {

namespace {

// Blanks and further semicolons may follow a statement: "SELECT 1; ;" passes, while "SELECT 1; --
// done" does not, because a comment after the semicolon counts as more text. A null tail counts as
// blank.
bool only_blanks(const char* tail) {
    for (; tail != nullptr && *tail != '\0'; ++tail) {
        const char c = *tail;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') {
            return false;
        }
    }
    return true;
}

}  // namespace

Connection::Connection(sqlite3* db, std::size_t cache_size)
    : db_(db), cache_size_(cache_size), created_at_(std::chrono::steady_clock::now()) {}

// The source keeps neither handle nor statements, so its destructor closes nothing. A moved-from
// map is left in an unspecified state, hence the explicit `clear`: a statement held by both caches
// would be finalized twice.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_size_(other.cache_size_),
      uses_(other.uses_),
      cache_(std::move(other.cache_)),
      created_at_(other.created_at_) {
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // `dropped` takes over the old handle and statements and releases them at the end of this
        // block.
        Connection dropped(std::move(*this));
        db_ = std::exchange(other.db_, nullptr);
        cache_size_ = other.cache_size_;
        uses_ = other.uses_;
        cache_ = std::move(other.cache_);
        other.cache_.clear();
        created_at_ = other.created_at_;
    }
    return *this;
}

// Statements are finalized first: `sqlite3_close_v2` with statements outstanding would keep the
// connection alive until the last of them is finalized.
Connection::~Connection() {
    for (auto& [sql, cached] : cache_) {
        sqlite3_finalize(cached.statement);
    }
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
    }
}

Error Connection::error_here() const { return Error{sqlite3_errmsg(db_)}; }

Result<Connection> Connection::open(const std::string& path, const PoolLimits& limits) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // The handle is owned from here on, also when the open failed.
    Connection connection(db, limits.statement_cache);
    if (opened != SQLITE_OK) {
        if (db == nullptr) {
            return std::unexpected(Error{sqlite3_errstr(opened)});
        }
        return std::unexpected(Error{"Cannot open the database " + path + ": " + sqlite3_errmsg(db)});
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(limits.busy_timeout.count()));
    // `synchronous` and `foreign_keys` are set per connection, so every new one has to run them.
    // They pass through `prepare` and so take places in the statement cache.
    for (const char* pragma : {"PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON", "PRAGMA schema_version"}) {
        if (auto ran = connection.run(pragma, {}, 0, nullptr); !ran.has_value()) {
            return std::unexpected(std::move(ran.error()));
        }
    }
    return connection;
}

// Returns a pointer into the cache. A map entry stays where it is when others are added, so the
// pointer holds until this entry is erased.
Result<Connection::Cached*> Connection::prepare(std::string_view sql) {
    auto found = cache_.find(sql);
    if (found != cache_.end()) {
        found->second.last_used = ++uses_;
        return &found->second;
    }
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(Error{"statement too long"});
    }
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           &tail) != SQLITE_OK) {
        return std::unexpected(error_here());
    }
    if (statement == nullptr) {
        return std::unexpected(Error{"empty statement"});
    }
    // The tail points into `sql`, which need not end in a NUL, so it is copied to a string for
    // `only_blanks` to stop at.
    if (tail != nullptr && tail < sql.data() + sql.size() &&
        !only_blanks(std::string(tail, sql.data() + sql.size()).c_str())) {
        sqlite3_finalize(statement);
        return std::unexpected(Error{"more than one statement in one script"});
    }
    // Evicts only after the new text has compiled, so a faulty script displaces nothing. With a
    // size of 2 and `last_used` values 5 and 3, the entry with 3 goes. A size of 0 still keeps the
    // latest statement, since the caller needs the entry it gets back.
    if (cache_.size() >= cache_size_ && !cache_.empty()) {
        auto oldest = cache_.begin();
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->second.last_used < oldest->second.last_used) {
                oldest = it;
            }
        }
        sqlite3_finalize(oldest->second.statement);
        cache_.erase(oldest);
    }
    // The names are read once per statement and held by a shared pointer, which `run` hands to
    // every row it keeps instead of copying the list.
    auto names = std::make_shared<std::vector<std::string>>();
    const int columns = sqlite3_column_count(statement);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        names->emplace_back(name != nullptr ? name : "");
    }
    auto [slot, inserted] = cache_.emplace(std::string(sql), Cached{statement, ++uses_, std::move(names)});
    return &slot->second;
}

namespace {

// Bindings and the cursor are cleared whatever happens, so the cached
// statement holds no borrowed text and no read lock afterwards.
struct StatementReset {
    sqlite3_stmt* statement;
    ~StatementReset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

}  // namespace

Result<Connection::Cached*> Connection::start(std::string_view sql, std::initializer_list<Arg> args) {
    auto prepared = prepare(sql);
    if (!prepared.has_value()) {
        return std::unexpected(std::move(prepared.error()));
    }
    sqlite3_stmt* statement = (*prepared)->statement;
    // SQLite would read an unbound parameter as NULL without an error, so the counts must match.
    // It reports the highest parameter number, not the number of uses: `?1` written twice takes
    // one argument, `?3` alone takes three.
    if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(statement)) {
        return std::unexpected(Error{"statement expects " + std::to_string(sqlite3_bind_parameter_count(statement)) +
                                     " arguments, " + std::to_string(args.size()) + " given"});
    }
    int index = 1;
    for (const Arg& arg : args) {
        int bound = SQLITE_OK;
        switch (arg.kind()) {
            case Arg::Kind::Null: bound = sqlite3_bind_null(statement, index); break;
            case Arg::Kind::Text:
                // SQLITE_STATIC makes SQLite keep the pointer without copying, so the argument's
                // text must outlive the last step; a caller of `cursor` has to keep it alive for
                // as long as it reads.
                bound = sqlite3_bind_text64(statement, index, arg.text().data(), arg.text().size(), SQLITE_STATIC,
                                            SQLITE_UTF8);
                break;
            case Arg::Kind::Integer: bound = sqlite3_bind_int64(statement, index, arg.integer()); break;
            case Arg::Kind::Real: bound = sqlite3_bind_double(statement, index, arg.real()); break;
        }
        if (bound != SQLITE_OK) {
            // What was bound so far is not left on the cached statement.
            Error error = error_here();
            sqlite3_clear_bindings(statement);
            return std::unexpected(std::move(error));
        }
        ++index;
    }
    return prepared;
}

// Read through the column's value object: each `sqlite3_column_*` call
// enters the connection's mutex and checks for a failed allocation, which
// for a text column (its type, its bytes and its length) happened three
// times. The value object is SQLite's unprotected one, safe here because a
// connection serves one lease, and so one thread, at a time; it holds the
// row's text in UTF-8 already, so reading it converts nothing.
ValueRef Connection::column(sqlite3_stmt* statement, int index) {
    ValueRef value;
    sqlite3_value* const column = sqlite3_column_value(statement, index);
    switch (sqlite3_value_type(column)) {
        case SQLITE_INTEGER:
            value.type = Value::Type::Integer;
            value.integer = sqlite3_value_int64(column);
            break;
        case SQLITE_FLOAT:
            value.type = Value::Type::Real;
            value.real = sqlite3_value_double(column);
            break;
        case SQLITE_TEXT: {
            value.type = Value::Type::Text;
            const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(column));
            value.bytes =
                std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(column)));
            break;
        }
        case SQLITE_BLOB: {
            value.type = Value::Type::Blob;
            const auto* data = static_cast<const char*>(sqlite3_value_blob(column));
            value.bytes =
                std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(column)));
            break;
        }
        default: break;
    }
    return value;
}

Result<void> Connection::run(std::string_view sql, std::initializer_list<Arg> args, std::size_t max_rows,
                             std::vector<Row>* rows) {
    auto started = start(sql, args);
    if (!started.has_value()) {
        return std::unexpected(std::move(started.error()));
    }
    sqlite3_stmt* statement = (*started)->statement;
    StatementReset reset{statement};
    const int columns = sqlite3_column_count(statement);
    while (true) {
        const int stepped = sqlite3_step(statement);
        if (stepped == SQLITE_DONE) {
            return {};
        }
        if (stepped != SQLITE_ROW) {
            return std::unexpected(error_here());
        }
        // Rows that are not kept are still stepped through, because a statement is complete only
        // at SQLITE_DONE. `execute` passes no vector and takes this path for every row.
        if (rows == nullptr || rows->size() >= max_rows) {
            continue;
        }
        std::vector<Value> values(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) {
            const ValueRef found = column(statement, i);
            Value& value = values[static_cast<std::size_t>(i)];
            value.type = found.type;
            value.integer = found.integer;
            value.real = found.real;
            value.bytes.assign(found.bytes);
        }
        rows->emplace_back((*started)->names, std::move(values));
        if (rows->size() >= max_rows) {
            // The caller wants no more rows: the cursor is left here.
            return {};
        }
    }
}

Result<void> Connection::run_each(std::string_view sql, std::initializer_list<Arg> args,
                                  const std::function<Result<void>(const RowView&)>& each) {
    auto started = start(sql, args);
    if (!started.has_value()) {
        return std::unexpected(std::move(started.error()));
    }
    sqlite3_stmt* statement = (*started)->statement;
    StatementReset reset{statement};
    // One view serves the whole loop and reads whichever row the statement stands on, so `each`
    // must copy what it wants to keep.
    const RowView row(statement, *(*started)->names);
    while (true) {
        const int stepped = sqlite3_step(statement);
        if (stepped == SQLITE_DONE) {
            return {};
        }
        if (stepped != SQLITE_ROW) {
            return std::unexpected(error_here());
        }
        if (auto taken = each(row); !taken.has_value()) {
            return taken;
        }
    }
}

Result<RowCursor> Connection::cursor(std::string_view sql, std::initializer_list<Arg> args) {
    auto started = start(sql, args);
    if (!started.has_value()) {
        return std::unexpected(std::move(started.error()));
    }
    // No `StatementReset` here, as it would clear the bindings before the caller has stepped; the
    // cursor's destructor does that work. The cursor borrows the cached statement and names and
    // must not outlive them.
    return RowCursor((*started)->statement, *(*started)->names);
}

// Autocommit is off from BEGIN until the transaction ends. A moved-from connection has no handle
// and counts as not clean.
bool Connection::idle_clean() const { return db_ != nullptr && sqlite3_get_autocommit(db_) != 0; }

}  // namespace quorel_sqlite_manager::detail

namespace quorel_sqlite_manager {

RowCursor::RowCursor(RowCursor&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), row_(other.row_) {}

RowCursor::~RowCursor() {
    // As `StatementReset` leaves a statement: no borrowed text, no read lock.
    if (statement_ != nullptr) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
}

// Returns the same view each time, now on the new row, and null at the end. Stop at the null:
// stepping again after SQLITE_DONE starts the query over.
Result<const RowView*> RowCursor::next() {
    const int stepped = sqlite3_step(statement_);
    if (stepped == SQLITE_ROW) {
        return &row_;
    }
    if (stepped == SQLITE_DONE) {
        return nullptr;
    }
    return std::unexpected(Error{sqlite3_errmsg(sqlite3_db_handle(statement_))});
}

}  // namespace quorel_sqlite_manager
