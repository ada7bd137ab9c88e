/*
 * Describes the settings record to the shared persisted_record machinery, which runs the actor.
 * The description says how to load the record as a store command, how to recognize a settings
 * patch and how to prepare a save. This code keeps no state of its own; the store and the command
 * sender are passed through to the machinery.
 */
#include "process/main/runtime/actors/settings/actor.hpp"

#include <utility>

#include "process/main/runtime/actors/persisted_record.hpp"
#include "quorel_store/model_patches.hpp"
#include "quorel_store_persistence/key_value_databases.hpp"

namespace quorel::process::main::runtime::actors::settings {
namespace {

namespace db = quorel_store_persistence::settings;
using persisted_record::SaveJob;
using quorel_sqlite_manager::DatabasePool;

quorel_sqlite_manager::Result<quorel_store::GenericCommand> load(const DatabasePool& pool) {
    auto record = db::load(pool);
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    quorel_store::GenericCommand command;
    command.kind = quorel_store::CommandKind{quorel_store::CommandKind::SettingsUpdate{std::move(*record)}};
    return command;
}

bool is_own_patch(const quorel_store::GenericPatch& patch) { return patch.kind.holds<quorel_store::SettingsPatch>(); }

// A record that is not marked as loaded gives no job, so values that did not come from the
// database cannot overwrite it.
std::optional<SaveJob> prepare_save(const quorel_store::StoreView& state) {
    const quorel_store::Settings& record = state.root.settings;
    if (!record.loaded) {
        return std::nullopt;
    }
    // Capturing the reference by copy copies the settings themselves, so the job writes a snapshot
    // and does not touch the store's state when it runs later.
    return SaveJob([record](const DatabasePool& pool) { return db::save(pool, record); });
}

constexpr persisted_record::Record kRecord{
    .target = kTarget,
    .name = "settings",
    .title = "Settings",
    .path = util::directory::settings_db_path,
    .migrations = db::migrations,
    .load = load,
    .is_own_patch = is_own_patch,
    .prepare_save = prepare_save,
};

}  // namespace

boost::asio::awaitable<void> run_logged(std::shared_ptr<quorel_store_core::StoreManager> store,
                                        CommandSender commands) {
    // Not a coroutine itself: it returns the inner awaitable, which starts when it is awaited or
    // spawned.
    return persisted_record::run_logged(kRecord, std::move(store), std::move(commands));
}

void spawn(const quorel_async::Executor& executor, std::shared_ptr<quorel_store_core::StoreManager> store,
           CommandSender commands) {
    quorel_async::spawn(executor, run_logged(std::move(store), std::move(commands)));
}

}  // namespace quorel::process::main::runtime::actors::settings
