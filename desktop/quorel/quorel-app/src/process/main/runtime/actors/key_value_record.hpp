#pragma once

// The load, patch test and save of a record kept in one of the key-value
// databases (settings, activity): they differ only in the record's type, the
// database's functions, the store's whole-record command and patch, and where
// the store's state holds the record.

#include <optional>

#include "quorel/process/main/runtime/actors/persisted_record.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_patches.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::persisted_record {

// `Load` and `Save` are the database's; `Update` is the command that sets
// the whole `Value`, `Patch` the patch kind that changes it and `held` where
// the state holds it.
template <typename Value, auto Load, auto Save, typename Update, typename Patch,
          const Value& (*held)(const quorel_store::StoreView&)>
struct KeyValueRecord {
    static quorel_sqlite_manager::Result<quorel_store::GenericCommand> load(
        const quorel_sqlite_manager::DatabasePool& pool) {
        quorel_store::GenericCommand command;
        command.kind = quorel_store::CommandKind{Update{TRY(Load(pool))}};
        return command;
    }

    static bool is_own_patch(const quorel_store::GenericPatch& patch) { return patch.kind.template holds<Patch>(); }

    static std::optional<SaveJob> prepare_save(const quorel_store::StoreView& state) {
        const Value& record = held(state);
        if (!record.loaded) {
            return std::nullopt;
        }
        return SaveJob([record](const quorel_sqlite_manager::DatabasePool& pool) { return Save(pool, record); });
    }
};

}  // namespace quorel::process::main::runtime::actors::persisted_record
