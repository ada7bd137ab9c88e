#pragma once

// What the settings and activity actors share: a record of the store kept in
// a database of its own. At start the actor reads the database into the store
// with one whole-record command; afterwards it rewrites the database, under
// the store's read lock, after every broadcast that changed the record.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_sqlite_manager/manager.hpp"
#include "quorel/util/directory.hpp"

namespace quorel_store {
struct GenericCommand;
struct GenericPatch;
struct StoreView;
}  // namespace quorel_store
namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::persisted_record {

// A save of the record as the locked state held it; it blocks on the disk.
using SaveJob =
    std::move_only_function<quorel_sqlite_manager::Result<void>(const quorel_sqlite_manager::DatabasePool&)>;

struct Record {
    std::string_view target;
    std::string_view name;   // "settings", as the messages name it
    std::string_view title;  // "Settings", at the start of a message
    util::directory::Result<std::filesystem::path> (*path)();
    std::vector<std::string> (*migrations)();
    // The whole-record command of the stored record.
    quorel_sqlite_manager::Result<quorel_store::GenericCommand> (*load)(const quorel_sqlite_manager::DatabasePool&);
    bool (*is_own_patch)(const quorel_store::GenericPatch&);
    // None while the state's record is not loaded yet.
    std::optional<SaveJob> (*prepare_save)(const quorel_store::StoreView&);
};

// Loads, then follows the broadcast until it closes; a failure at start is
// logged as "Failed to initialize <name> actor: " and ends the actor.
boost::asio::awaitable<void> run_logged(Record record, std::shared_ptr<quorel_store_core::StoreManager> store,
                                        CommandSender commands);

// Starts `run_logged` as a detached task and returns at once.
void spawn(const quorel_async::Executor& executor, Record record,
           std::shared_ptr<quorel_store_core::StoreManager> store, CommandSender commands);

}  // namespace quorel::process::main::runtime::actors::persisted_record
