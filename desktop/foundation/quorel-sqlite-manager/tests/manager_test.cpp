/*
 * Tests opening, migrating and querying through real SQLite files, each in a temporary folder of
 * its own. Every test builds a pool with open_and_migrate, takes transactions from it with begin,
 * and checks what they read, refuse or leave in the file. A transaction holds a connection until
 * it is dropped, so scopes and the order of locals matter throughout. The folder is the first
 * local in each test and so the last to go, after the pools and transactions that use its files.
 * The row rules are written once and run against fetched rows, rows read in place and columns
 * found beforehand.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorel_sqlite_manager/manager.hpp"
#include "quorel_sqlite_manager/migrations.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorel_sqlite_manager;

class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the folder's real name over the six X's, so it needs a writable string
        // that outlives the call.
        std::string pattern = (fs::temp_directory_path() / "quorel-sqlite-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Reads the whole file unformatted, so two results are equal only when the files match byte for
// byte. A file that cannot be opened gives an empty string.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the migrations table in a transaction of its own, which is dropped uncommitted on return
// and needs a free connection while it runs. The order by id makes a row's place in the result its
// migration position.
std::vector<AppliedMigration> recorded(const DatabasePool& pool) {
    auto transaction = begin(pool);
    EXPECT_TRUE(transaction.has_value());
    auto rows = transaction->fetch_all("SELECT id, sql FROM _quorel_migrations ORDER BY id");
    EXPECT_TRUE(rows.has_value());
    std::vector<AppliedMigration> out;
    for (const Row& row : *rows) {
        out.push_back({*row.int64("id"), *row.text("sql")});
    }
    return out;
}

std::vector<std::string> tables(const DatabasePool& pool) {
    auto transaction = begin(pool);
    // The type filter keeps out the automatic indexes SQLite adds for TEXT primary keys. Names
    // sort by byte value, which puts the underscore of `_quorel_migrations` before `a` and `b`.
    auto rows = transaction->fetch_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> out;
    for (const Row& row : *rows) {
        out.push_back(*row.text("name"));
    }
    return out;
}

// Order matters: the third script alters the table the first creates. Tests pass the whole list, a
// prefix of it as an earlier program would know it, or a changed copy.
const std::vector<std::string> kScripts{
    "CREATE TABLE a (id TEXT PRIMARY KEY)",
    "CREATE TABLE b (id TEXT PRIMARY KEY)",
    "ALTER TABLE a ADD COLUMN note TEXT",
};

TEST(OpenAndMigrate, NewFileGetsEveryScriptAndTheExactMigrationsTable) {
    TempFolder folder;
    const std::string path = (folder / "new.db").string();
    auto pool = open_and_migrate(path, kScripts);
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    EXPECT_TRUE(fs::exists(path));
    auto applied = recorded(*pool);
    ASSERT_EQ(applied.size(), 3u);
    for (std::size_t i = 0; i < applied.size(); ++i) {
        EXPECT_EQ(applied[i].id, static_cast<std::int64_t>(i));
        EXPECT_EQ(applied[i].sql, kScripts[i]);
    }
    auto transaction = begin(*pool);
    auto sql = transaction->fetch_optional("SELECT sql FROM sqlite_master WHERE name = '_quorel_migrations'");
    ASSERT_TRUE(sql.has_value() && sql->has_value());
    // SQLite keeps the text of a CREATE TABLE statement with its inner line breaks and spaces, so
    // a change of indentation alone in the statement fails here.
    EXPECT_EQ(*(*sql)->text("sql"),
              "CREATE TABLE _quorel_migrations (\n            id INTEGER PRIMARY KEY,\n            sql TEXT NOT NULL\n"
              "        )");
    // The transaction above is still open, so this read runs on a second connection.
    EXPECT_EQ(tables(*pool), (std::vector<std::string>{"_quorel_migrations", "a", "b"}));
}

TEST(OpenAndMigrate, ReopeningWritesNothingAndALongerListAppliesOnlyTheNewScripts) {
    TempFolder folder;
    const std::string path = (folder / "grow.db").string();
    // The returned pool is a temporary that ends with this statement, so the bytes below are read
    // after it is gone.
    ASSERT_TRUE(open_and_migrate(path, {kScripts[0]}).has_value());
    const std::string before = file_bytes(path);
    ASSERT_TRUE(open_and_migrate(path, {kScripts[0]}).has_value());
    // Even a small committed write would show, because SQLite raises a change counter in the
    // file's header.
    EXPECT_EQ(file_bytes(path), before);

    auto pool = open_and_migrate(path, kScripts);
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    EXPECT_EQ(recorded(*pool).size(), 3u);
    auto transaction = begin(*pool);
    // The `note` column comes from the third script, so this insert works only if that script
    // really ran and was not merely recorded.
    EXPECT_TRUE(transaction->execute("INSERT INTO a (id, note) VALUES (?, ?)", {"x", "y"}).has_value());
}

TEST(OpenAndMigrate, AChangedRecordedScriptFailsAndChangesNothing) {
    TempFolder folder;
    const std::string path = (folder / "changed.db").string();
    ASSERT_TRUE(open_and_migrate(path, {kScripts[0], kScripts[1]}).has_value());
    const std::string before = file_bytes(path);
    auto changed = kScripts;
    // One extra space: the SQL means the same, but recorded scripts are compared as text. The
    // third script is still pending here, and the unchanged bytes show that it was not applied
    // either.
    changed[1] = "CREATE TABLE b  (id TEXT PRIMARY KEY)";
    auto pool = open_and_migrate(path, changed);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().message, "Inconsistent migration");
    EXPECT_EQ(file_bytes(path), before);
}

TEST(OpenAndMigrate, AFailingScriptAppliesNoneOfThePendingOnes) {
    TempFolder folder;
    const std::string path = (folder / "failing.db").string();
    ASSERT_TRUE(open_and_migrate(path, {kScripts[0]}).has_value());
    auto broken = kScripts;
    // The list is now a, b, a again, then the ALTER. With only position 0 recorded, position 1
    // creates `b` before position 2 fails, so there is work to undo.
    broken.insert(broken.begin() + 2, "CREATE TABLE a (id TEXT)");  // a exists: fails
    auto failed = open_and_migrate(path, broken);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message.find("already exists"), std::string::npos) << failed.error().message;

    // Had `b` survived the failed open, creating it again here would fail.
    auto pool = open_and_migrate(path, kScripts);
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    EXPECT_EQ(recorded(*pool).size(), 3u);
    EXPECT_EQ(tables(*pool), (std::vector<std::string>{"_quorel_migrations", "a", "b"}));

    // A table created in the same failed open is gone too.
    const std::string fresh = (folder / "fresh.db").string();
    ASSERT_FALSE(open_and_migrate(fresh, {kScripts[0], "NOT SQL"}).has_value());
    // With an empty list, a single leftover record would be one more than the zero known scripts
    // and would be refused, so success shows that no record stayed.
    auto again = open_and_migrate(fresh, {});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(tables(*again), (std::vector<std::string>{"_quorel_migrations"}));
}

TEST(OpenAndMigrate, FilesThatCannotBeOpenedAreErrors) {
    TempFolder folder;
    // SQLite creates a missing file but not a missing folder.
    EXPECT_FALSE(open_and_migrate((folder / "missing" / "x.db").string(), kScripts).has_value());
    const fs::path junk = folder / "junk.db";
    // The stream is a temporary, closed at the end of the statement, so the whole 4096 bytes are
    // on file before the open. They lack the header that marks an SQLite database.
    std::ofstream(junk) << std::string(4096, 'j');
    auto opened = open_and_migrate(junk.string(), kScripts);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message.find("not a database"), std::string::npos) << opened.error().message;
}

TEST(Transaction, DroppedRollsBackAndCommitKeeps) {
    TempFolder folder;
    auto pool = open_and_migrate((folder / "tx.db").string(), {kScripts[0]});
    ASSERT_TRUE(pool.has_value());
    {
        // Never committed: the closing brace drops the transaction, and the insert goes with it.
        auto transaction = begin(*pool);
        ASSERT_TRUE(transaction->execute("INSERT INTO a (id) VALUES (?)", {"dropped"}).has_value());
    }
    {
        auto transaction = begin(*pool);
        ASSERT_TRUE(transaction->execute("INSERT INTO a (id) VALUES (?)", {"kept"}).has_value());
        // A failed step leaves the rest of the transaction usable.
        EXPECT_FALSE(transaction->execute("INSERT INTO a (id) VALUES (?)", {"kept"}).has_value());
        // Commits the first insert, although the duplicate after it was refused. Together with the
        // dropped transaction, that leaves exactly one row to find below.
        ASSERT_TRUE(transaction->commit().has_value());
    }
    auto transaction = begin(*pool);
    auto rows = transaction->fetch_all("SELECT id FROM a");
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(*(*rows)[0].text("id"), "kept");
    // A text with two statements is refused rather than run in part.
    EXPECT_FALSE(transaction->execute("SELECT 1; SELECT 2").has_value());
    // The argument count must match the placeholders. SQLite itself reads an unbound parameter as
    // NULL and would accept that in a TEXT primary key, so the mistake would otherwise store a
    // row.
    EXPECT_FALSE(transaction->execute("INSERT INTO a (id) VALUES (?)", {}).has_value());
}

// The same rules for a fetched row and for the row a query stands on.
template <typename R>
void check_row_rules(const R& r) {
    // NULL reads as the type's empty value through the plain readers. The optional ones return
    // nullopt, which tells it apart from a stored empty text or zero.
    EXPECT_EQ(*r.text("n"), "");
    EXPECT_EQ(*r.optional_text("n"), std::nullopt);
    EXPECT_EQ(*r.real("n"), 0.0);
    EXPECT_EQ(*r.optional_real("n"), std::nullopt);
    EXPECT_EQ(*r.boolean("n"), false);
    EXPECT_EQ(*r.int32("n"), 0);
    EXPECT_EQ(*r.text("t"), "text");
    EXPECT_EQ(*r.text_view("t"), "text");
    EXPECT_EQ(*r.real("r"), 1.5);
    EXPECT_EQ(*r.int32("i"), 7);
    // A boolean is read from an INTEGER column, and any value but zero counts as true, here 7.
    EXPECT_EQ(*r.boolean("i"), true);
    // Past 2147483647, the largest 32-bit value, so int64 reads it and int32 below must refuse it.
    EXPECT_EQ(*r.int64("big"), 3000000000);
    EXPECT_EQ(*r.text("bound_text"), "é");
    EXPECT_EQ(*r.real("bound_real"), 2.25);
    // SQLite has no boolean storage class: a bound true arrives as the integer 1.
    EXPECT_EQ(*r.int64("bound_flag"), 1);
    EXPECT_EQ(*r.optional_text("bound_null"), std::nullopt);
    // Out of the query's order, and twice.
    EXPECT_EQ(*r.text("t"), "text");
    EXPECT_EQ(*r.optional_text_view("bound_text"), "é");

    // Values are not converted between storage classes. Even the integer 7, which a double holds
    // exactly, is refused as REAL.
    EXPECT_EQ(r.real("t").error().message, "column `t` holds TEXT, expected REAL");
    EXPECT_EQ(r.real("i").error().message, "column `i` holds INTEGER, expected REAL");
    EXPECT_EQ(r.text("r").error().message, "column `r` holds REAL, expected TEXT");
    EXPECT_EQ(r.boolean("t").error().message, "column `t` holds TEXT, expected INTEGER");
    EXPECT_EQ(r.text("blob").error().message, "column `blob` holds BLOB, expected TEXT");
    EXPECT_EQ(r.int32("big").error().message, "column `big` holds 3000000000, out of the range of a 32-bit integer");
    // The column holds the single byte ff, which never occurs in UTF-8. The cast in the query
    // relabels the blob as TEXT without checking it.
    EXPECT_EQ(r.text("bad").error().message, "column `bad` holds text that is not valid UTF-8");
    EXPECT_EQ(r.text_view("bad").error().message, "column `bad` holds text that is not valid UTF-8");
    EXPECT_EQ(r.text("nothing").error().message, "no column named `nothing`");
}

// The row a query stands on, each column found by name first and then read
// by its place.
struct ByColumn {
    // A reference, not a copy: the adapter must not outlive the callback that was handed the row.
    const RowView& row;

    // Looks the name up, then passes the column to `read`. The return type is whatever `read`
    // returns, so a failed lookup comes back as the same kind of result as a failed read, and the
    // error checks in check_row_rules hold for both.
    template <typename Read>
    auto through(std::string_view name, Read read) const -> decltype(read(Column{})) {
        auto column = row.column(name);
        if (!column.has_value()) {
            return std::unexpected(std::move(column.error()));
        }
        return read(*column);
    }
    // These readers carry the names RowView uses, so the template above accepts either type
    // unchanged.
    auto text(std::string_view name) const { return through(name, [&](Column c) { return row.text(c); }); }
    auto text_view(std::string_view name) const { return through(name, [&](Column c) { return row.text_view(c); }); }
    auto optional_text(std::string_view name) const {
        return through(name, [&](Column c) { return row.optional_text(c); });
    }
    auto optional_text_view(std::string_view name) const {
        return through(name, [&](Column c) { return row.optional_text_view(c); });
    }
    auto real(std::string_view name) const { return through(name, [&](Column c) { return row.real(c); }); }
    auto optional_real(std::string_view name) const {
        return through(name, [&](Column c) { return row.optional_real(c); });
    }
    auto boolean(std::string_view name) const { return through(name, [&](Column c) { return row.boolean(c); }); }
    auto int32(std::string_view name) const { return through(name, [&](Column c) { return row.int32(c); }); }
    auto int64(std::string_view name) const { return through(name, [&](Column c) { return row.int64(c); }); }
};

TEST(Row, ReadsColumnsByNameWithTheNullAndStorageClassRules) {
    TempFolder folder;
    auto pool = open_and_migrate((folder / "rows.db").string(), {});
    ASSERT_TRUE(pool.has_value());
    auto transaction = begin(*pool);
    // Needs no table: each column is a constant or a bound argument, one for each rule checked.
    // The numbered placeholders take the arguments in list order.
    constexpr std::string_view sql =
        "SELECT NULL AS n, 'text' AS t, 1.5 AS r, 7 AS i, 3000000000 AS big, CAST(x'ff' AS TEXT) AS bad, "
        "x'00' AS blob, ?1 AS bound_text, ?2 AS bound_real, ?3 AS bound_flag, ?4 AS bound_null";
    auto row = transaction->fetch_optional(sql, {"é", 2.25, true, std::nullopt});
    ASSERT_TRUE(row.has_value() && row->has_value());
    check_row_rules(**row);

    // Counts the calls, since a callback that never ran would leave all its checks unmade and the
    // test green.
    int rows = 0;
    auto each = transaction->for_each_row(sql, {"é", 2.25, true, std::nullopt}, [&](const RowView& r) -> Result<void> {
        ++rows;
        check_row_rules(r);
        check_row_rules(ByColumn{r});
        // A column found on no query reads as NULL.
        EXPECT_EQ(*r.optional_text(Column{}), std::nullopt);
        EXPECT_EQ(*r.int64(Column{}), 0);
        return {};
    });
    EXPECT_TRUE(each.has_value());
    EXPECT_EQ(rows, 1);
}

TEST(Row, EachRowInPlaceUntilTheCallerFails) {
    TempFolder folder;
    auto pool = open_and_migrate((folder / "each.db").string(), {"CREATE TABLE a (id TEXT PRIMARY KEY, n INTEGER)"});
    ASSERT_TRUE(pool.has_value());
    auto transaction = begin(*pool);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(transaction->execute("INSERT INTO a (id, n) VALUES (?, ?)", {"row-" + std::to_string(i), i}));
    }
    std::vector<std::string> seen;
    // Returning an error is how a callback ends the iteration, and for_each_row hands that error
    // back to its caller.
    const auto collect = [&](const RowView& row) -> Result<void> {
        auto id = row.text("id");
        if (!id.has_value()) {
            return std::unexpected(std::move(id.error()));
        }
        // Recorded before the stop test, so the row that stops the loop is in the list too: n = 2
        // ends it with row-2 as the third entry.
        seen.push_back(*id);
        if (*row.int32("n") == 2) {
            return std::unexpected(Error{"stop at " + *id});
        }
        return {};
    };
    auto stopped = transaction->for_each_row("SELECT id, n FROM a ORDER BY n", {}, collect);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message, "stop at row-2");
    EXPECT_EQ(seen, (std::vector<std::string>{"row-0", "row-1", "row-2"}));

    // The statement was reset: it runs again from the start, and the
    // transaction goes on.
    seen.clear();
    // The bound 2 keeps the row with n = 2 out, so the same callback now reaches the end without
    // stopping.
    auto again = transaction->for_each_row("SELECT id, n FROM a WHERE n < ? ORDER BY n", {2}, collect);
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"row-0", "row-1"}));
    // One placeholder and no argument fails here as it does in execute.
    EXPECT_FALSE(transaction->for_each_row("SELECT id FROM a WHERE n = ?", {}, collect).has_value());

    // Columns found once by name come in the order asked for, whatever the
    // query's; a name the query lacks fails it on its first row.
    std::vector<std::pair<std::string, int>> pairs;
    auto by_columns = transaction->for_each_row(
        "SELECT id, n FROM a WHERE n < ? ORDER BY n", {3}, std::array<std::string_view, 2>{"n", "id"},
        [&](const RowView& row, const std::array<Column, 2>& columns) -> Result<void> {
            // Columns follow the array of names, not the SELECT: columns[0] is `n` and columns[1]
            // is `id`.
            pairs.emplace_back(*row.text(columns[1]), *row.int32(columns[0]));
            return {};
        });
    EXPECT_TRUE(by_columns.has_value());
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, int>>{{"row-0", 0}, {"row-1", 1}, {"row-2", 2}}));
    int called = 0;
    // `id` exists and `m` does not. All names are resolved before the callback runs, so it is not
    // called even once.
    auto missing = transaction->for_each_row("SELECT id FROM a", {}, std::array<std::string_view, 2>{"id", "m"},
                                             [&](const RowView&, const std::array<Column, 2>&) -> Result<void> {
                                                 ++called;
                                                 return {};
                                             });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "no column named `m`");
    EXPECT_EQ(called, 0);
    // Neither the stopped loop nor the failed queries spoiled the transaction.
    EXPECT_TRUE(transaction->commit().has_value());
}

TEST(Row, CursorStepsTheRowsAndResetsTheQueryWhenDropped) {
    TempFolder folder;
    auto pool = open_and_migrate((folder / "cursor.db").string(), {"CREATE TABLE a (id TEXT PRIMARY KEY, n INTEGER)"});
    ASSERT_TRUE(pool.has_value());
    auto transaction = begin(*pool);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(transaction->execute("INSERT INTO a (id, n) VALUES (?, ?)", {"row-" + std::to_string(i), i}));
    }
    // Shared by both cursors below, because what is tested is a second use of the same query text.
    constexpr std::string_view kSql = "SELECT id FROM a WHERE n >= ? ORDER BY n";
    {
        // Left after its first row: the next query of the same text starts
        // from the top with its own arguments.
        auto cursor = transaction->rows(kSql, {0});
        ASSERT_TRUE(cursor.has_value());
        auto row = cursor->next();
        // next() has three outcomes: an error, a pointer to the current row, or a null pointer
        // once the rows have run out. Both levels are checked before the row is read.
        ASSERT_TRUE(row.has_value() && *row != nullptr);
        EXPECT_EQ(*(*row)->text("id"), "row-0");
    }
    // Started from the top with the earlier argument 0, this cursor would give row-0 first; with 1
    // it begins at row-1.
    auto cursor = transaction->rows(kSql, {1});
    ASSERT_TRUE(cursor.has_value());
    std::vector<std::string> seen;
    while (true) {
        auto row = cursor->next();
        ASSERT_TRUE(row.has_value());
        if (*row == nullptr) {
            break;
        }
        seen.emplace_back(*(*row)->text("id"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"row-1", "row-2"}));
    // A wrong argument count or an unknown column is reported by rows() itself, before any step.
    EXPECT_FALSE(transaction->rows("SELECT id FROM a WHERE n = ?", {}).has_value());
    EXPECT_FALSE(transaction->rows("SELECT nothing FROM a").has_value());
    // A step that fails says why.
    auto failing = transaction->rows("SELECT abs(-9223372036854775807 - 1)");
    ASSERT_TRUE(failing.has_value());
    auto failed = failing->next();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "integer overflow");
    EXPECT_TRUE(transaction->commit().has_value());
}

TEST(Pool, WaitersGetFreedConnectionsAndTimeOutWhenNoneComes) {
    TempFolder folder;
    PoolLimits limits;
    limits.max_connections = 2;
    limits.acquire_timeout = std::chrono::milliseconds(200);
    auto pool = open_and_migrate((folder / "pool.db").string(), {}, limits);
    ASSERT_TRUE(pool.has_value());
    // The connection that ran the migrations stays in the pool.
    EXPECT_EQ(pool->open_connections(), 1u);
    auto first = begin(*pool);
    auto second = begin(*pool);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(pool->open_connections(), 2u);
    // Both allowed connections are held by transactions that live to the end of the test, so this
    // call can only wait out its 200 ms.
    auto third = begin(*pool);
    ASSERT_FALSE(third.has_value());
    EXPECT_NE(third.error().message.find("Timed out after 200 ms"), std::string::npos) << third.error().message;

    // A waiter with a time-out no stall of a loaded machine outlasts gets the
    // connection freed a moment after it began to wait.
    limits.acquire_timeout = std::chrono::minutes(2);
    // The limit of two connections carries over; only the time-out differs.
    auto patient = open_and_migrate((folder / "patient.db").string(), {}, limits);
    ASSERT_TRUE(patient.has_value());
    auto held = begin(*patient);
    auto other = begin(*patient);
    ASSERT_TRUE(held.has_value() && other.has_value());
    // Moves the transaction into a local of the thread, whose end drops it and gives its
    // connection back while the main thread waits in begin. `other` keeps its own connection, so
    // this is the only one that can come free.
    std::thread releaser([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto done = std::move(*held);
    });
    auto waited = begin(*patient);
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the program.
    releaser.join();
    ASSERT_TRUE(waited.has_value()) << waited.error().message;
    // Still two, so the waiter got the freed connection and no third one was opened.
    EXPECT_EQ(patient->open_connections(), 2u);
}

TEST(Pool, RetiresConnectionsPastTheirLifetime) {
    TempFolder folder;
    PoolLimits limits;
    // With a lifetime of zero, a connection is already too old when it is given back.
    limits.max_lifetime = std::chrono::milliseconds(0);
    auto pool = open_and_migrate((folder / "retire.db").string(), {}, limits);
    ASSERT_TRUE(pool.has_value());
    // The connection that ran the migrations has been retired, so the next begin must open a new
    // one. That one counts as open while its transaction holds it.
    EXPECT_EQ(pool->open_connections(), 0u);
    auto transaction = begin(*pool);
    ASSERT_TRUE(transaction.has_value());
    EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(Pool, ConnectionsRunTheirPragmasAndReuseStatementsPastTheCache) {
    TempFolder folder;
    PoolLimits limits;
    limits.statement_cache = 2;
    auto pool = open_and_migrate((folder / "pragmas.db").string(), {kScripts[0]}, limits);
    ASSERT_TRUE(pool.has_value());
    auto transaction = begin(*pool);
    auto pragmas = transaction->fetch_optional(
        "SELECT (SELECT synchronous FROM pragma_synchronous) AS synchronous, "
        "(SELECT foreign_keys FROM pragma_foreign_keys) AS foreign_keys, "
        "(SELECT journal_mode FROM pragma_journal_mode) AS journal_mode");
    ASSERT_TRUE(pragmas.has_value() && pragmas->has_value()) << pragmas.error().message;
    EXPECT_EQ(*(*pragmas)->int64("synchronous"), 2);  // FULL
    // SQLite keeps this setting per connection, so it has to be set on each one opened.
    EXPECT_EQ(*(*pragmas)->int64("foreign_keys"), 1);
    EXPECT_EQ(*(*pragmas)->text("journal_mode"), "delete");
    // More statements than the cache holds, each run again after eviction.
    for (int round = 0; round < 3; ++round) {
        for (const char* id : {"a", "b", "c"}) {
            // The id is written into the text on purpose: that makes three different statements
            // for a cache of two. As a bound argument it would be one statement, and nothing would
            // be evicted.
            const std::string sql = std::string("SELECT count(*) AS n FROM a WHERE id = '") + id + "'";
            auto row = transaction->fetch_optional(sql);
            ASSERT_TRUE(row.has_value() && row->has_value());
            // count(*) gives one row even for an empty table, so there is always a value to read,
            // here 0.
            EXPECT_EQ(*(*row)->int64("n"), 0);
        }
    }
}

}  // namespace
