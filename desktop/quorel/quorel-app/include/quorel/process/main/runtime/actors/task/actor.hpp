#pragma once

// The task actor: the main process's one way to run background tasks. It
// builds requests and runs them through the task manager (result cache,
// joining a running identical request, the scoped worker executor over
// task-worker processes), cancels them, and republishes the progress that
// workers report to whoever subscribed to a request's id. Its operations run
// on the caller's task; clones share everything.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/broadcast.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_task/executor/scoped_worker.hpp"
#include "quorel_task/manager.hpp"

namespace quorel::ipc {
class IpcManager;
}

namespace quorel::process::main::runtime::actors::task {

inline constexpr std::size_t kTaskUpdatesCapacity = 16;
inline constexpr std::size_t kSubscriptionCapacity = 16;

// A progress update of the request with this id, as workers report it.
using TaskUpdateItem = std::pair<quorel_task::TaskId, quorel_task::SharedUpdate>;
using TaskUpdatesSender = quorel_async::mpsc::Sender<TaskUpdateItem>;
using TaskUpdatesReceiver = quorel_async::broadcast::Receiver<quorel_task::SharedUpdate>;

// The per-request update channels, behind an asynchronous mutex.
struct Subscriptions;

class TaskActor {
public:
    TaskActor(quorel_task::TaskManager manager, std::shared_ptr<Subscriptions> subscriptions,
              TaskUpdatesSender updates)
        : manager_(std::move(manager)), subscriptions_(std::move(subscriptions)), updates_(std::move(updates)) {}

    // A request of the task type with the next id and the kind's constants;
    // fails when the arguments cannot be written for the hash.
    template <typename Task>
    boost::asio::awaitable<std::expected<quorel_task::SharedRequest, std::string>> create_request(
        typename Task::Args args, quorel_task::TaskPriority priority) const {
        auto made = co_await manager_.create_request<Task>(std::move(args), priority);
        if (!made) {
            co_return std::unexpected(std::move(made.error().message));
        }
        co_return std::move(*made);
    }

    // Runs the request to its typed outcome; its subscription ends with it.
    template <typename Task>
    boost::asio::awaitable<std::expected<typename Task::Result, quorel_task::TaskError>> run(
        quorel_task::SharedRequest request) const {
        const quorel_task::RunOptions options{Task::kKind, &typeid(typename Task::Result), Task::kCacheable};
        auto outcome = co_await run(std::move(request), options);
        if (!outcome) {
            co_return std::unexpected(std::move(outcome.error()));
        }
        auto typed = quorel_task::take_result<typename Task::Result>(*outcome, Task::kKind);
        if (!typed) {
            co_return std::unexpected(quorel_task::TaskError{quorel_task::TaskError::Kind::Other, std::move(typed.error())});
        }
        co_return std::move(*typed);
    }

    boost::asio::awaitable<quorel_task::RunResult> run(quorel_task::SharedRequest request,
                                                      quorel_task::RunOptions options) const;

    // The same by the kind's name, for callers that hold payloads only: a
    // registered kind's constants apply; another kind's run fails with "No
    // executor found for task <kind>".
    boost::asio::awaitable<std::expected<quorel_task::SharedRequest, std::string>> create_request(
        std::string kind, std::unique_ptr<quorel_task::TaskArgs> args, quorel_task::TaskPriority priority) const;
    boost::asio::awaitable<quorel_task::RunResult> run(quorel_task::SharedRequest request) const;

    // "Task not found: <id>" when no running task has the id.
    boost::asio::awaitable<std::expected<void, std::string>> cancel(quorel_task::TaskId id) const;

    // The updates of the request sent from now on, also those of the running
    // identical request it joins; the channel closes once the request's run
    // has returned, after every update sent before its result.
    boost::asio::awaitable<TaskUpdatesReceiver> subscribe_updates(quorel_task::TaskId id) const;

    const quorel_task::TaskManager& manager() const { return manager_; }

private:
    // Shared state behind a handle; its operations change no part of it.
    mutable quorel_task::TaskManager manager_;
    std::shared_ptr<Subscriptions> subscriptions_;
    // Queues the end of a run's subscription behind the updates its worker
    // delivered before the result.
    TaskUpdatesSender updates_;
};

// Makes the executor's worker spawner from the sender of the task updates
// channel (the process workers report progress there).
using SpawnerFactory = std::function<std::shared_ptr<quorel_task::WorkerSpawner>(TaskUpdatesSender)>;

// Builds the actor over `make_spawner`'s workers and starts its forwarding
// task on `executor`.
TaskActor spawn(quorel_async::Executor executor, std::shared_ptr<quorel_task::TaskCache> cache,
                const SpawnerFactory& make_spawner);

// The main process's actor: its workers are `task_worker` processes of
// `executable` (empty: the running executable) on `manager`'s channels.
TaskActor spawn(quorel_async::Executor executor, const ipc::IpcManager& manager,
                std::shared_ptr<quorel_task::TaskCache> cache, std::string executable = {});

}  // namespace quorel::process::main::runtime::actors::task

// Every task's updates reach the actor through this queue: its code compiles
// once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::task::TaskUpdateItem);
