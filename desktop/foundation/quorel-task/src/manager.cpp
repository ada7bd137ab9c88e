/*
 * Keeps identical requests from running side by side and shares one result among them. A run tries
 * the cache, then looks up its hash in the table of running tasks; if it is there, the run waits
 * on that task's result slot, otherwise it registers a slot of its own and calls an executor. The
 * starting run settles its slot, takes its entry out of the table and stores the result in the
 * cache, in that order. The table is unlocked before a run waits for a result.
 */
#include "quorel_task/manager.hpp"

#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quorel_async/mutex.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_task {
namespace {

constexpr std::string_view kManagerTarget = "quorel_task::manager";

// Where the run that started a hash leaves its result for the identical
// requests waiting on it. The starting run holds the lock until it has
// stored the result or given up, so a waiter that gets the lock finds either.
struct ResultSlot {
    quorel_async::Mutex<SharedResult> result;
};

struct RunningTask {
    std::shared_ptr<TaskExecutor> executor;
    std::shared_ptr<ResultSlot> slot;
    TaskId id = 0;
    // Stays that of the starting run when others join. After a Low start, a High and then a Normal
    // joiner both count as more urgent and are passed on, so the executor must only ever raise.
    TaskPriority priority = TaskPriority::Normal;
};

using RunningTable = std::unordered_map<std::string, RunningTask>;

TaskError other_error(std::string message) { return TaskError{TaskError::Kind::Other, std::move(message)}; }

std::string unexpected_type_text(std::string_view kind) {
    return "Executor returned a result of unexpected type for task " + std::string(kind);
}

// Smaller ordinals are more urgent.
bool more_urgent(TaskPriority candidate, TaskPriority than) {
    return static_cast<int>(candidate) < static_cast<int>(than);
}

// Compares the slot and not just the hash, so an entry that another run has put under the same
// hash stays; a missing entry is no error.
void remove_own_entry(RunningTable& table, const std::string& hash, const std::shared_ptr<ResultSlot>& slot) {
    auto found = table.find(hash);
    if (found != table.end() && found->second.slot == slot) {
        table.erase(found);
    }
}

}  // namespace

struct TaskManager::State {
    std::shared_ptr<TaskCache> cache;
    std::vector<std::shared_ptr<TaskExecutor>> executors;
    quorel_async::Mutex<std::uint64_t> counter{std::uint64_t{0}};
    quorel_async::Mutex<RunningTable> running;
};

namespace {

boost::asio::awaitable<void> remove_entry_later(std::shared_ptr<TaskManager::State> state, std::string hash,
                                                std::shared_ptr<ResultSlot> slot);

// The registration of a run in the running table. A run whose caller stops
// waiting is destroyed midway; the registration then still gives up the slot
// (its waiters fail) and takes the entry out, so later identical requests
// start a run of their own instead of waiting for one that is gone.
class RunRegistration {
public:
    RunRegistration(std::shared_ptr<TaskManager::State> state, std::string hash, std::shared_ptr<ResultSlot> slot,
                 quorel_async::MutexGuard<SharedResult> slot_guard, quorel_async::Executor executor)
        : state_(std::move(state)),
          hash_(std::move(hash)),
          slot_(std::move(slot)),
          slot_guard_(std::move(slot_guard)),
          executor_(std::move(executor)) {}
    RunRegistration(const RunRegistration&) = delete;
    RunRegistration& operator=(const RunRegistration&) = delete;

    ~RunRegistration() {
        if (done_) {
            return;
        }
        slot_guard_.reset();
        // A destructor cannot co_await, so when the table is busy the removal is left to a
        // coroutine with its own copies of what it needs. The waiters have been let go by then.
        if (auto table = state_->running.try_lock()) {
            remove_own_entry(**table, hash_, slot_);
        } else {
            quorel_async::spawn(executor_, remove_entry_later(state_, hash_, slot_));
        }
    }

    // Leaves `result` (or nothing) for the waiters and lets them go.
    void settle(SharedResult result) {
        // A null result leaves the slot empty, which waiters read as failure. Call this once: the
        // guard is gone afterwards and must not be dereferenced again.
        if (result) {
            **slot_guard_ = std::move(result);
        }
        slot_guard_.reset();
    }

    boost::asio::awaitable<void> remove() {
        {
            auto table = co_await state_->running.lock();
            remove_own_entry(*table, hash_, slot_);
        }
        // Set only after the entry is out: if the run is destroyed while waiting for the table,
        // the destructor still has to do the removal.
        done_ = true;
    }

private:
    std::shared_ptr<TaskManager::State> state_;
    std::string hash_;
    std::shared_ptr<ResultSlot> slot_;
    // Declared after slot_ so that it is destroyed first: the guard must let go of the mutex
    // before the slot that owns it can die.
    std::optional<quorel_async::MutexGuard<SharedResult>> slot_guard_;
    quorel_async::Executor executor_;
    bool done_ = false;
};

boost::asio::awaitable<void> remove_entry_later(std::shared_ptr<TaskManager::State> state, std::string hash,
                                                std::shared_ptr<ResultSlot> slot) {
    auto table = co_await state->running.lock();
    remove_own_entry(*table, hash, slot);
}

}  // namespace

TaskManager::TaskManager(std::shared_ptr<TaskCache> cache, std::vector<std::shared_ptr<TaskExecutor>> executors)
    : state_(std::make_shared<State>()) {
    state_->cache = std::move(cache);
    state_->executors = std::move(executors);
}

boost::asio::awaitable<std::expected<SharedRequest, PayloadError>> TaskManager::create_request(
    std::string kind, std::unique_ptr<TaskArgs> args, TaskPriority priority, bool poisonous,
    std::size_t max_concurrency) {
    auto args_hash = args->hash();
    if (!args_hash) {
        co_return std::unexpected(std::move(args_hash.error()));
    }
    auto request = std::make_shared<TaskRequest>();
    {
        auto counter = co_await state_->counter.lock();
        *counter += 1;
        request->id = *counter;
    }
    request->hash = request_hash(kind, *args_hash);
    request->kind = std::move(kind);
    request->args = std::move(args);
    request->priority = priority;
    request->poisonous = poisonous;
    request->max_concurrency = max_concurrency;
    co_return SharedRequest(std::move(request));
}

namespace {

bool of_result_type(const TaskResult& result, const RunOptions& options) {
    return options.result_type == nullptr || result.type() == *options.result_type;
}

}  // namespace

boost::asio::awaitable<RunResult> TaskManager::run(SharedRequest request, RunOptions options,
                                                  JoinObserver joined) {
    const std::shared_ptr<State> state = state_;
    // Refers into the request, so the request is copied and not moved into execute below; the hash
    // is needed again for the cache.
    const std::string& hash = request->hash;

    if (state->cache && options.cacheable) {
        SharedResult cached = co_await state->cache->get(hash);
        if (cached) {
            if (of_result_type(*cached, options)) {
                co_return cached;
            }
            quorel_log::log(quorel_log::Level::Warn, kManagerTarget, "Cached task result is of unexpected type: {}",
                            unexpected_type_text(options.kind));
            // Left in place, the wrongly typed result would be found again by the next lookup. The
            // run then goes on as after a miss.
            co_await state->cache->remove(hash);
        }
    }

    // Held from the lookup until the new entry is in, so two identical requests cannot both find
    // nothing and start twice. Optional so that it can be released before the waits.
    std::optional<quorel_async::MutexGuard<RunningTable>> table(co_await state->running.lock());
    if (auto found = (*table)->find(hash); found != (*table)->end()) {
        // A copy, because the entry may be erased once the table is released.
        const RunningTask entry = found->second;
        if (more_urgent(request->priority, entry.priority)) {
            CO_TRY(co_await entry.executor->update_priority(entry.id, request->priority));
        }
        table.reset();
        if (joined) {
            co_await joined(entry.id);
        }
        // Waits until the starting run lets go of the slot. A null there means that run failed or
        // was abandoned; its own error is not passed on.
        auto slot = co_await entry.slot->result.lock();
        if (*slot && of_result_type(**slot, options)) {
            co_return *slot;
        }
        co_return std::unexpected(other_error("Deduplicated task result failed " + std::string(options.kind)));
    }

    std::shared_ptr<TaskExecutor> executor;
    for (const auto& candidate : state->executors) {
        if (candidate->accepts(*request)) {
            executor = candidate;
            break;
        }
    }
    if (!executor) {
        co_return std::unexpected(other_error("No executor found for task " + std::string(options.kind)));
    }
    // The slot is locked before its entry becomes visible: a joiner that found it unlocked would
    // read the empty slot as a failure.
    auto slot = std::make_shared<ResultSlot>();
    // Nobody else can see the new slot yet, so taking it never waits.
    auto slot_guard = slot->result.try_lock();
    (*table)->insert_or_assign(hash, RunningTask{executor, slot, request->id, request->priority});
    table.reset();
    const quorel_async::Executor here = co_await boost::asio::this_coro::executor;
    RunRegistration registration(state, hash, slot, std::move(*slot_guard), here);

    auto outcome = co_await executor->execute(request);
    if (!outcome) {
        // Waiters are released before the entry goes; a request that still finds the entry in
        // between gets the settled slot without a wait for the executor.
        registration.settle(nullptr);
        co_await registration.remove();
        co_return std::unexpected(std::move(outcome.error()));
    }
    SharedResult result = std::move(*outcome);
    if (!result || !of_result_type(*result, options)) {
        registration.settle(nullptr);
        co_await registration.remove();
        co_return std::unexpected(other_error(unexpected_type_text(options.kind)));
    }
    registration.settle(result);
    co_await registration.remove();
    // Comes last, so the waiters are not held up by the cache write; failures have returned above
    // and are not stored.
    if (state->cache && options.cacheable) {
        co_await state->cache->set(hash, result);
    }
    co_return result;
}

// The executor is copied out so that the table is not locked during its cancel. The table knows
// only the starting run's id: if 9 joined 7, cancel(7) reaches the executor and cancel(9) reports
// that no task was found.
boost::asio::awaitable<std::expected<void, std::string>> TaskManager::cancel(TaskId id) {
    std::shared_ptr<TaskExecutor> executor;
    {
        auto table = co_await state_->running.lock();
        for (const auto& [hash, entry] : *table) {
            if (entry.id == id) {
                executor = entry.executor;
                break;
            }
        }
    }
    if (!executor) {
        co_return std::unexpected("Task not found: " + std::to_string(id));
    }
    co_return co_await executor->cancel(id);
}

}  // namespace quorel_task
