/*
 * Describes the settings to the generic key-value record code, as a constant table of names, a
 * path, migrations and functions, with the typed functions instantiated from one template.
 */
#include "quorel/process/main/runtime/actors/settings/actor.hpp"

#include "process/main/runtime/actors/key_value_record.hpp"
#include "quorel_store_persistence/key_value_databases.hpp"

namespace quorel::process::main::runtime::actors::settings {
namespace {

namespace db = quorel_store_persistence::settings;

// Passed as a template argument below. The reference leads into the view and must not outlive it.
const quorel_store::Settings& held(const quorel_store::StoreView& state) { return state.root.settings; }

using Parts =
    persisted_record::KeyValueRecord<quorel_store::Settings, db::load, db::save,
                                     quorel_store::CommandKind::SettingsUpdate, quorel_store::SettingsPatch, held>;

}  // namespace

const persisted_record::Record& record() {
    // Static, so the returned reference stays valid for the whole run.
    static constexpr persisted_record::Record kRecord{
        .target = kTarget,
        .name = "settings",
        .title = "Settings",
        .path = util::directory::settings_db_path,
        .migrations = db::migrations,
        .load = Parts::load,
        .is_own_patch = Parts::is_own_patch,
        .prepare_save = Parts::prepare_save,
    };
    return kRecord;
}

}  // namespace quorel::process::main::runtime::actors::settings
