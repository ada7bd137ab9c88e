#pragma once

// The export actor: each export of a project runs as a high-priority task of
// the task framework, shown by a notification that follows its progress and
// ends as its outcome. A start returns once the task is prepared and its
// notification exists; the run and the progress relay go on in tasks of
// their own, so any number of exports may run at once.

#include <cstdint>
#include <expected>
#include <string>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/export/handle.hpp"
#include "quorel/process/main/runtime/actors/project/actor.hpp"
#include "quorel/process/main/runtime/actors/project/storage.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"

namespace quorel::process::main::runtime::actors::exporting {

// `projects` finds the files of medias whose location the store does not
// show yet.
ExportHandlerDeps create(task::TaskActor tasks, project::Store store, project::ProjectActorHandle projects,
                         CommandSender commands);

// The id a cancel command carries: commands hold task ids as signed 32-bit
// numbers, so a larger id cannot be named by one.
std::expected<std::int32_t, std::string> command_task_id(std::uint64_t task_id);

}  // namespace quorel::process::main::runtime::actors::exporting
