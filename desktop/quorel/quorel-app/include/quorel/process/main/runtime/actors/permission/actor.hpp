#pragma once

// The permission actor: keeps the store's `Permissions` record in step with
// what the system allows. It checks at start, every ten seconds and on every
// refresh, through the "check_permissions" task, and sends
// "app.permissions.update" only when the answer changed.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/permission/handle.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::task {
class TaskActor;
}

namespace quorel::process::main::runtime::actors::permission {

inline constexpr std::chrono::seconds kCheckPeriod{10};

// One check of what the system allows.
using Checker =
    std::function<boost::asio::awaitable<std::expected<quorel_store::CheckPermissionsTaskResult, std::string>>()>;

// The store record of a check's answer (fields matched by name).
quorel_store::Permissions to_permissions(const quorel_store::CheckPermissionsTaskResult& result);

// Starts the actor over the task actor's two permission tasks; returns at
// once, before the first check.
PermissionActorHandle spawn(const quorel_async::Executor& executor, const task::TaskActor& tasks,
                            CommandSender commands);

// The same over given checks and requests, every `period`.
PermissionActorHandle spawn(const quorel_async::Executor& executor, Checker check, Requester requester,
                            CommandSender commands, std::chrono::steady_clock::duration period = kCheckPeriod);

}  // namespace quorel::process::main::runtime::actors::permission
