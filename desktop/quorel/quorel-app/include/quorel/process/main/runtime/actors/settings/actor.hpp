#pragma once

// The settings actor: the only component that moves the user's application
// settings between the store and "settings.db". Other components change
// settings through commands; the actor follows the resulting patches on the
// store's broadcast and rewrites its table after each change.

#include <string_view>

#include "quorel/process/main/runtime/actors/persisted_record.hpp"

namespace quorel::process::main::runtime::actors::settings {

inline constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::settings";

// The actor's record, for `persisted_record::run_logged` and `spawn`: the
// actor loads it, then saves it after every change until the store's
// broadcast closes. A failure at start is logged and ends it.
const persisted_record::Record& record();

}  // namespace quorel::process::main::runtime::actors::settings
