#pragma once

// A process worker: the main-process side of one `task_worker` service
// process. It starts the child, hands it one request at a time, passes the
// child's updates to the task actor and its results to the waiting caller,
// and answers what it still owed with `Crashed` when the child dies. The
// child ends when the worker is dropped.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel_task/executor/scoped_worker.hpp"
#include "quorel/service/handle.hpp"

namespace quorel::process::main::runtime::actors::task::executor::worker::process {

// What every worker is started with.
struct ProcessWorkerContext {
    ipc::IpcManager manager;
    TaskUpdatesSender updates;
    // The executable to start; empty means the running one.
    std::string executable;
};

// "[Process ({"source_thumbnail": "true"})]".
std::string worker_name(const quorel_task::Affinity& affinity);

boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn_process_worker(
    quorel_task::SharedRequest request, const ProcessWorkerContext& context);

}  // namespace quorel::process::main::runtime::actors::task::executor::worker::process
