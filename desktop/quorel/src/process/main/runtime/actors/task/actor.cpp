#include "process/main/runtime/actors/task/actor.hpp"

#include <map>
#include <utility>
#include <vector>

#include "quorel_async/mutex.hpp"
#include "quorel_log/log.hpp"
#include "tasks/tasks.hpp"
#include "process/main/runtime/actors/task/executor/spawner.hpp"

namespace quorel::process::main::runtime::actors::task {

struct Subscriptions {
    quorel_async::Mutex<std::map<quorel_task::TaskId, quorel_async::broadcast::Sender<quorel_task::SharedUpdate>>> table;
};

namespace {

constexpr std::string_view kTaskActorTarget = "quorel::process::main::runtime::actors::task";

boost::asio::awaitable<void> forward_updates(quorel_async::mpsc::Receiver<TaskUpdateItem> updates,
                                             std::shared_ptr<Subscriptions> subscriptions) {
    for (;;) {
        auto item = co_await updates.recv();
        if (!item) {
            quorel_log::log(quorel_log::Level::Debug, kTaskActorTarget, "Task actor updates channel closed");
            co_return;
        }
        auto table = co_await subscriptions->table.lock();
        auto found = table->find(item->first);
        if (found == table->end()) {
            continue;
        }
        if (!found->second.send(std::move(item->second))) {
            quorel_log::log(quorel_log::Level::Warn, kTaskActorTarget, "Failed to send task update to subscription");
        }
    }
}

}  // namespace

boost::asio::awaitable<quorel_task::RunResult> TaskActor::run(quorel_task::SharedRequest request,
                                                              quorel_task::RunOptions options) const {
    const quorel_task::TaskId id = request->id;
    auto outcome = co_await manager_.run(std::move(request), options);
    {
        // Dropping the sender closes the channel once its receivers have
        // read what it still holds.
        auto table = co_await subscriptions_->table.lock();
        table->erase(id);
    }
    co_return outcome;
}

boost::asio::awaitable<std::expected<quorel_task::SharedRequest, std::string>> TaskActor::create_request(
    std::string kind, std::unique_ptr<quorel_task::TaskArgs> args, quorel_task::TaskPriority priority) const {
    const auto* traits = quorel::tasks::find_kind_traits(kind);
    const quorel::tasks::KindTraits unknown{};
    const auto& constants = traits != nullptr ? *traits : unknown;
    auto made = co_await manager_.create_request(std::move(kind), std::move(args), priority, constants.poisonous,
                                                 constants.max_concurrency);
    if (!made) {
        co_return std::unexpected(std::move(made.error().message));
    }
    co_return std::move(*made);
}

boost::asio::awaitable<quorel_task::RunResult> TaskActor::run(quorel_task::SharedRequest request) const {
    const auto* traits = quorel::tasks::find_kind_traits(request->kind);
    const quorel_task::RunOptions options{request->kind, nullptr, traits != nullptr && traits->cacheable};
    co_return co_await run(std::move(request), options);
}

boost::asio::awaitable<std::expected<void, std::string>> TaskActor::cancel(quorel_task::TaskId id) const {
    return manager_.cancel(id);
}

boost::asio::awaitable<TaskUpdatesReceiver> TaskActor::subscribe_updates(quorel_task::TaskId id) const {
    auto table = co_await subscriptions_->table.lock();
    auto found = table->find(id);
    if (found == table->end()) {
        auto [sender, unused] = quorel_async::broadcast::channel<quorel_task::SharedUpdate>(kSubscriptionCapacity);
        found = table->emplace(id, std::move(sender)).first;
    }
    co_return found->second.subscribe();
}

TaskActor spawn(quorel_async::Executor executor, std::shared_ptr<quorel_task::TaskCache> cache,
                const SpawnerFactory& make_spawner) {
    auto [sender, receiver] = quorel_async::mpsc::channel<TaskUpdateItem>(kTaskUpdatesCapacity);
    auto spawner = make_spawner(std::move(sender));
    auto task_executor = std::make_shared<quorel_task::ScopedWorkerExecutor>(
        executor, std::move(spawner), &actors::task::executor::spawner::registered_task_kind);
    std::vector<std::shared_ptr<quorel_task::TaskExecutor>> executors{std::move(task_executor)};
    quorel_task::TaskManager manager(std::move(cache), std::move(executors));
    auto subscriptions = std::make_shared<Subscriptions>();
    quorel_async::spawn(executor, forward_updates(std::move(receiver), subscriptions));
    return TaskActor(std::move(manager), std::move(subscriptions));
}

TaskActor spawn(quorel_async::Executor executor, const ipc::IpcManager& manager,
                std::shared_ptr<quorel_task::TaskCache> cache, std::string executable) {
    return spawn(std::move(executor), std::move(cache), [&](TaskUpdatesSender updates) {
        actors::task::executor::worker::process::ProcessWorkerContext context{manager, std::move(updates), executable};
        return std::make_shared<actors::task::executor::spawner::ProcessWorkerSpawner>(std::move(context));
    });
}

}  // namespace quorel::process::main::runtime::actors::task
