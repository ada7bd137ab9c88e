/*
 * Runs tasks through a task manager and passes their updates on to subscribers by request id.
 * Workers put updates into one channel; a single forwarding coroutine drains it and publishes each
 * to the request's own subscribers and to those of runs that joined it. When a run has its result,
 * it queues an end mark in the same channel and waits until the forwarder reaches it, so
 * subscribers get the earlier updates before their channel is closed. The subscription table is
 * shared by both sides and guarded by an async mutex.
 */
#include "quorel/process/main/runtime/actors/task/actor.hpp"

#include <map>
#include <utility>
#include <vector>

#include "quorel_async/mutex.hpp"
#include "quorel_async/oneshot.hpp"
#include "quorel_log/log.hpp"
#include "quorel/tasks/tasks.hpp"
#include "quorel/process/main/runtime/actors/task/executor/spawner.hpp"

namespace quorel::process::main::runtime::actors::task {

struct Subscriptions {
    struct Table {
        // Holds an entry only for ids that someone subscribed to.
        std::map<quorel_task::TaskId, quorel_async::broadcast::Sender<quorel_task::SharedUpdate>> senders;
        // Running request id to the ids of the runs that joined it.
        std::multimap<quorel_task::TaskId, quorel_task::TaskId> joined;
        // Runs that returned, told once the forwarding task reaches the end
        // of their updates.
        std::map<quorel_task::TaskId, quorel_async::oneshot::Sender<bool>> closing;
    };
    quorel_async::Mutex<Table> table;
};

namespace {

constexpr std::string_view kTaskActorTarget = "quorel::process::main::runtime::actors::task";

void close_subscription(Subscriptions::Table& table, quorel_task::TaskId id);

// An id without a sender has no subscribers and is skipped silently. A failed send is only logged,
// so it does not stop delivery to the others.
void publish(Subscriptions::Table& table, quorel_task::TaskId id, const quorel_task::SharedUpdate& update) {
    auto found = table.senders.find(id);
    if (found != table.senders.end() && !found->second.send(update)) {
        quorel_log::log(quorel_log::Level::Warn, kTaskActorTarget, "Failed to send task update to subscription");
    }
}

// An item without update marks the end of that request's run: every update
// its worker delivered before the result is ahead of it in the channel.
boost::asio::awaitable<void> forward_updates(quorel_async::mpsc::Receiver<TaskUpdateItem> updates,
                                             std::shared_ptr<Subscriptions> subscriptions) {
    for (;;) {
        auto item = co_await updates.recv();
        if (!item) {
            quorel_log::log(quorel_log::Level::Debug, kTaskActorTarget, "Task actor updates channel closed");
            co_return;
        }
        // Held for the whole item, so the table cannot change between the request's own
        // subscribers and those of joined runs. It is released at the end of each pass.
        auto table = co_await subscriptions->table.lock();
        const quorel_task::TaskId id = item->first;
        if (!item->second) {
            // Closed before run is told, so the subscription is already gone when run returns its
            // result.
            close_subscription(*table, id);
            if (auto found = table->closing.find(id); found != table->closing.end()) {
                (void)std::move(found->second).send(true);
                table->closing.erase(found);
            }
            continue;
        }
        publish(*table, id, item->second);
        // If run 9 joined running request 4, an update for 4 goes first to the subscribers of 4
        // and then to those of 9.
        auto [first, last] = table->joined.equal_range(id);
        for (; first != last; ++first) {
            publish(*table, first->second, item->second);
        }
    }
}

// Dropping the sender closes the channel once its receivers have read what
// it still holds.
void close_subscription(Subscriptions::Table& table, quorel_task::TaskId id) {
    table.senders.erase(id);
    // Removes the id as a joined run, not as the request being joined. With 9 and 10 joined to 4,
    // closing 9 leaves 10 in place, and closing 4 leaves both until their own runs end.
    std::erase_if(table.joined, [id](const auto& entry) { return entry.second == id; });
}

boost::asio::awaitable<void> join_updates(std::shared_ptr<Subscriptions> subscriptions, quorel_task::TaskId running,
                                          quorel_task::TaskId id) {
    auto table = co_await subscriptions->table.lock();
    table->joined.emplace(running, id);
}

}  // namespace

boost::asio::awaitable<quorel_task::RunResult> TaskActor::run(quorel_task::SharedRequest request,
                                                              quorel_task::RunOptions options) const {
    // Copied out because request is moved into the manager below, while the id is needed until the
    // end.
    const quorel_task::TaskId id = request->id;
    const std::shared_ptr<Subscriptions> subscriptions = subscriptions_;
    // Captures the table pointer and the id by value, so the observer does not refer to this
    // TaskActor.
    quorel_task::JoinObserver joined = [subscriptions, id](quorel_task::TaskId running) {
        return join_updates(subscriptions, running, id);
    };
    auto outcome = co_await manager_.run(std::move(request), options, std::move(joined));
    auto closing = quorel_async::oneshot::channel<bool>();
    bool subscribed = false;
    {
        // The lock ends with this block and must not be held over the send below. The forwarder
        // needs it to drain the channel, so with a full channel each would wait for the other.
        auto table = co_await subscriptions->table.lock();
        subscribed = table->senders.contains(id);
        if (subscribed) {
            // Registered before the end mark is sent; otherwise the forwarder could reach the mark
            // and find nobody to tell.
            table->closing.insert_or_assign(id, std::move(closing.first));
        } else {
            // With no subscribers there is nothing to wait for, and only this run's joined entry
            // has to go.
            close_subscription(*table, id);
        }
    }
    if (subscribed) {
        // The worker queued this run's updates before it delivered the
        // result, so the end queues behind them and nobody loses one.
        TaskUpdateItem end{id, nullptr};
        auto sent = co_await updates_.send(std::move(end));
        if (sent) {
            (void)co_await closing.second.recv();
        } else {
            // The send failed, so no end mark will reach the forwarder. Its cleanup is done here
            // instead, and the waiting step is skipped.
            auto table = co_await subscriptions->table.lock();
            close_subscription(*table, id);
            table->closing.erase(id);
        }
    }
    co_return outcome;
}

boost::asio::awaitable<std::expected<quorel_task::SharedRequest, std::string>> TaskActor::create_request(
    std::string kind, std::unique_ptr<quorel_task::TaskArgs> args, quorel_task::TaskPriority priority) const {
    // Looked up before kind is moved below. A kind without traits is not refused here; it goes on
    // with the defaults of KindTraits.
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
    // Built as a separate step because the next line moves request. A kind without traits runs
    // with caching off.
    const quorel_task::RunOptions options{request->kind, nullptr, traits != nullptr && traits->cacheable};
    co_return co_await run(std::move(request), options);
}

boost::asio::awaitable<std::expected<void, std::string>> TaskActor::cancel(quorel_task::TaskId id) const {
    return manager_.cancel(id);
}

// The first subscriber of an id creates its channel, and later ones share it. Subscribe before
// calling run: publish skips ids without a sender, so earlier updates are not kept for a later
// subscriber.
boost::asio::awaitable<TaskUpdatesReceiver> TaskActor::subscribe_updates(quorel_task::TaskId id) const {
    auto table = co_await subscriptions_->table.lock();
    auto found = table->senders.find(id);
    if (found == table->senders.end()) {
        auto [sender, unused] = quorel_async::broadcast::channel<quorel_task::SharedUpdate>(kSubscriptionCapacity);
        found = table->senders.emplace(id, std::move(sender)).first;
    }
    co_return found->second.subscribe();
}

TaskActor spawn(quorel_async::Executor executor, std::shared_ptr<quorel_task::TaskCache> cache,
                const SpawnerFactory& make_spawner) {
    auto [sender, receiver] = quorel_async::mpsc::channel<TaskUpdateItem>(kTaskUpdatesCapacity);
    // The spawner gets a copy of the sender and TaskActor the original, so worker updates and end
    // marks share one channel. run relies on the order this gives.
    auto spawner = make_spawner(sender);
    auto task_executor = std::make_shared<quorel_task::ScopedWorkerExecutor>(
        executor, std::move(spawner), &actors::task::executor::spawner::registered_task_kind);
    std::vector<std::shared_ptr<quorel_task::TaskExecutor>> executors{std::move(task_executor)};
    quorel_task::TaskManager manager(std::move(cache), std::move(executors));
    auto subscriptions = std::make_shared<Subscriptions>();
    quorel_async::spawn(executor, forward_updates(std::move(receiver), subscriptions));
    return TaskActor(std::move(manager), std::move(subscriptions), std::move(sender));
}

TaskActor spawn(quorel_async::Executor executor, const ipc::IpcManager& manager,
                std::shared_ptr<quorel_task::TaskCache> cache, std::string executable) {
    // Capturing by reference works because the other spawn calls this factory before it returns
    // and does not keep it.
    return spawn(std::move(executor), std::move(cache), [&](TaskUpdatesSender updates) {
        actors::task::executor::worker::process::ProcessWorkerContext context{manager, std::move(updates), executable};
        return std::make_shared<actors::task::executor::spawner::ProcessWorkerSpawner>(std::move(context));
    });
}

}  // namespace quorel::process::main::runtime::actors::task

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::task::TaskUpdateItem);
