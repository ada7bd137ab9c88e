#pragma once

// The activity actor: keeps the user's activity record (the first-run
// wizard's flags, the recent projects, the latest project's source choices)
// in "activity.db" across runs. It follows the store's broadcast and rewrites
// both tables after each change of the record.

#include <string_view>

#include "quorel/process/main/runtime/actors/persisted_record.hpp"

namespace quorel::process::main::runtime::actors::activity {

inline constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::activity";

// The actor's record, for `persisted_record::run_logged` and `spawn`: the
// actor loads it, then saves it after every change until the store's
// broadcast closes. A failure at start is logged and ends it.
const persisted_record::Record& record();

}  // namespace quorel::process::main::runtime::actors::activity
