/*
 * Loads one record from its database file into the store, then saves it again after store updates
 * that may have changed it. The Record supplies what is specific to it: the path, the migrations,
 * the loading, the test for its own patches and the save job. Control runs from subscribing
 * through loading to sending the loaded command, and then stays in a loop until the store's
 * broadcast closes. Database work is handed to run_blocking as a job.
 */
#include "quorel/process/main/runtime/actors/persisted_record.hpp"

#include <expected>
#include <utility>

#include "process/main/runtime/actors/blocking.hpp"
#include "quorel_async/rw_lock.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::persisted_record {
namespace {

using quorel_sqlite_manager::DatabasePool;
using Outcome = std::expected<void, std::string>;

// An update without patches never counts as a change; otherwise one matching patch is enough,
// however many others come with it.
bool changes_record(const Record& record, const quorel_store_core::StoreUpdate& update) {
    const auto* records = update.patch();
    if (records == nullptr) {
        return false;
    }
    for (const auto& patch_record : *records) {
        if (record.is_own_patch(*patch_record.patch)) {
            return true;
        }
    }
    return false;
}

// A failed save is logged and goes no further, so the loop keeps running and the next relevant
// update writes the then current state.
boost::asio::awaitable<void> save(const Record& record, quorel_async::RwLock<quorel_store::StoreView>& view,
                                  const DatabasePool& pool) {
    quorel_log::info(record.target, "Persisting {} to storage...", record.name);
    Outcome saved;
    {
        // Held until the rows are committed, so the record cannot change
        // while it is written.
        auto state = co_await view.read();
        auto job = record.prepare_save(*state);
        if (!job) {
            // A command applied before the record's own whole-record command:
            // its state holds defaults that would replace the stored rows.
            quorel_log::warn(record.target, "{} not loaded yet, skipping save", record.title);
            co_return;
        }
        // The job takes its own copy of the pool, leaving the caller's for later saves, and
        // reduces the database error to its message.
        std::move_only_function<Outcome()> write = [job = std::move(*job), pool]() mutable -> Outcome {
            auto done = job(pool);
            if (!done) {
                return std::unexpected(std::move(done.error().message));
            }
            return {};
        };
        saved = co_await run_blocking(std::move(write));
    }
    if (!saved) {
        quorel_log::error(record.target, "Failed to save {} to storage: {}", record.name, saved.error());
        co_return;
    }
    quorel_log::info(record.target, "{} updated and saved to storage.", record.title);
}

boost::asio::awaitable<Outcome> run(const Record& record, std::shared_ptr<quorel_store_core::StoreManager> store,
                                    CommandSender commands) {
    quorel_log::info(record.target, "Initializing {}...", record.name);
    // Before anything is read, so that no change made meanwhile is missed.
    auto updates = store->subscribe();
    // Only the state's lock is kept: the broadcast closes when the store
    // manager goes.
    const auto view = store->view();
    store.reset();
    auto path = record.path();
    if (!path) {
        co_return std::unexpected(std::string("Failed to obtain the path for the ") + std::string(record.name) +
                                  " storage database file.");
    }
    // Carries the results out of the blocking job, whose return value has room only for success or
    // an error. Both the job and this coroutine share ownership. The optionals are both filled
    // whenever the job reports success, which is why they are dereferenced below without a test.
    struct Loaded {
        std::optional<DatabasePool> pool;
        std::optional<quorel_store::GenericCommand> command;
    };
    auto loaded = std::make_shared<Loaded>();
    // Named before the await: g++ 12 destroys a temporary captured in the
    // awaited expression twice.
    std::move_only_function<Outcome()> job = [record, loaded, file = path->string()]() -> Outcome {
        // Opening and migrating come first, so that the record is loaded from tables in their
        // current layout.
        auto pool = quorel_sqlite_manager::open_and_migrate(file, record.migrations());
        if (!pool) {
            return std::unexpected(std::move(pool.error().message));
        }
        loaded->pool.emplace(std::move(*pool));
        auto command = record.load(*loaded->pool);
        if (!command) {
            return std::unexpected(std::move(command.error().message));
        }
        loaded->command.emplace(std::move(*command));
        return {};
    };
    // A failure to open, migrate or load leaves the coroutine here. The save loop is then never
    // entered, so the stored rows are not overwritten with a state that was not loaded from them.
    CO_TRY(co_await run_blocking(std::move(job)));
    const DatabasePool pool = std::move(*loaded->pool);
    auto sent = co_await commands.send(std::move(*loaded->command));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    for (;;) {
        auto update = co_await updates.recv();
        if (!update) {
            if (update.error().kind == quorel_async::broadcast::RecvError::Kind::Closed) {
                quorel_log::error(record.target, "Failed to receive store update in {} actor: {}", record.name,
                                  update.error().message());
                // Closing is the normal end and returns success; otherwise the caller would log it
                // as a failed initialization.
                co_return Outcome();
            }
            // A skipped update may have changed the record.
            quorel_log::warn(record.target, "{} actor lagged store updates: {}", record.title, update.error().skipped);
        } else if (!changes_record(record, *update)) {
            continue;
        }
        // The save reads the state as it is now, not the update that woke the loop. After a lag,
        // one save therefore covers all skipped updates: with five missed, the rows still end up
        // with the latest values.
        co_await save(record, *view, pool);
    }
}

}  // namespace

// Takes the record by value because run holds it only by reference: this coroutine's frame keeps
// it alive until run has finished.
boost::asio::awaitable<void> run_logged(Record record, std::shared_ptr<quorel_store_core::StoreManager> store,
                                        CommandSender commands) {
    auto outcome = co_await run(record, std::move(store), std::move(commands));
    if (!outcome) {
        quorel_log::error(record.target, "Failed to initialize {} actor: {}", record.name, outcome.error());
    }
}

void spawn(const quorel_async::Executor& executor, Record record,
           std::shared_ptr<quorel_store_core::StoreManager> store, CommandSender commands) {
    quorel_async::spawn(executor, run_logged(record, std::move(store), std::move(commands)));
}

}  // namespace quorel::process::main::runtime::actors::persisted_record
