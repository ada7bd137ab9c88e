#pragma once

// Wires the scoped worker executor to task-worker processes: the spawner
// starts a process worker for a registered kind, and the executor takes only
// registered kinds.

#include <memory>

#include "quorel/process/main/runtime/actors/task/executor/worker/process.hpp"
#include "quorel_task/executor/scoped_worker.hpp"

namespace quorel::process::main::runtime::actors::task::executor::spawner {

class ProcessWorkerSpawner final : public quorel_task::WorkerSpawner {
public:
    explicit ProcessWorkerSpawner(worker::process::ProcessWorkerContext context) : context_(std::move(context)) {}
    // "Task not found for kind: <kind>" for a kind that is not registered.
    boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn(
        quorel_task::SharedRequest request) override;

private:
    worker::process::ProcessWorkerContext context_;
};

// The kinds of the application's task registry, by exact name.
bool registered_task_kind(std::string_view kind);

}  // namespace quorel::process::main::runtime::actors::task::executor::spawner
