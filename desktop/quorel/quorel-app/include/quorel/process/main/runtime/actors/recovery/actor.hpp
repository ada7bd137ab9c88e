#pragma once

// The recovery actor: repairs damaged recordings. Each accepted request
// starts a job of its own that adds the media to the project's recovery
// dialog, marks it `Recovering`, runs the "recover_media" task and records
// the outcome (`Ready` and the new duration, or `Error`) through commands;
// a recovery that had to pass over damaged data also leaves a project advice
// with the task's warning.
// At most one job runs per media id; a request for a media whose job runs is
// dropped with a warning.

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/project/storage.hpp"
#include "quorel/process/main/runtime/actors/recovery/handle.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel_async/runtime.hpp"

#include <string>
#include <string_view>

namespace quorel::process::main::runtime::actors::recovery {

// The id of the advice that tells of a recovery that ended short.
std::string recovery_advice_id(std::string_view media_id);

// Starts the request loop on `executor`; it ends once every handle is gone,
// while the jobs it started run to their end.
RecoveryActorHandle spawn(const quorel_async::Executor& executor, project::Store store, task::TaskActor tasks,
                          CommandSender commands);

}  // namespace quorel::process::main::runtime::actors::recovery
