/*
 * Lets only requests of a registered kind through to a worker process: the kind is looked up
 * first, so an unknown one ends in an error before any child is started, and spawn_process_worker
 * does the rest.
 */
#include "quorel/process/main/runtime/actors/task/executor/spawner.hpp"

#include "quorel/tasks/tasks.hpp"

namespace quorel::process::main::runtime::actors::task::executor::spawner {

boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> ProcessWorkerSpawner::spawn(
    quorel_task::SharedRequest request) {
    if (!registered_task_kind(request->kind)) {
        co_return std::unexpected("Task not found for kind: " + request->kind);
    }
    co_return co_await worker::process::spawn_process_worker(std::move(request), context_);
}

bool registered_task_kind(std::string_view kind) { return quorel::tasks::find_task(kind) != nullptr; }

}  // namespace quorel::process::main::runtime::actors::task::executor::spawner
