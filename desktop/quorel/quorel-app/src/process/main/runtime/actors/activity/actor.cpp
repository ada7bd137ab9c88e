#include "quorel/process/main/runtime/actors/activity/actor.hpp"

#include "process/main/runtime/actors/key_value_record.hpp"
#include "quorel_store_persistence/key_value_databases.hpp"

namespace quorel::process::main::runtime::actors::activity {
namespace {

namespace db = quorel_store_persistence::activity;

const quorel_store::Activity& held(const quorel_store::StoreView& state) { return state.root.app.activity; }

using Parts =
    persisted_record::KeyValueRecord<quorel_store::Activity, db::load, db::save,
                                     quorel_store::CommandKind::AppActivityUpdate, quorel_store::ActivityPatch, held>;

}  // namespace

const persisted_record::Record& record() {
    static constexpr persisted_record::Record kRecord{
        .target = kTarget,
        .name = "activity",
        .title = "Activity",
        .path = util::directory::activity_db_path,
        .migrations = db::migrations,
        .load = Parts::load,
        .is_own_patch = Parts::is_own_patch,
        .prepare_save = Parts::prepare_save,
    };
    return kRecord;
}

}  // namespace quorel::process::main::runtime::actors::activity
