#pragma once

// The executor of the main process: a queue of requests ordered by priority
// and a pool of at most eight workers. A worker belongs to the affinity of
// the request it was made for and only ever runs requests of that affinity;
// an affinity has at most its requests' `max_concurrency` workers, a
// poisonous request always gets a new one, and a worker idle for more than a
// second leaves the pool.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorel_task/manager.hpp"

namespace quorel_task {

// One member of the pool. It runs one request at a time.
class Worker {
public:
    virtual ~Worker() = default;
    virtual std::string name() const = 0;
    // The request's affinity is this worker's.
    virtual bool matches(const TaskRequest& request) const = 0;
    // Never waits.
    virtual bool is_busy() const = 0;
    // Creation, then the end of the latest request.
    virtual std::chrono::steady_clock::time_point last_activity() const = 0;
    // The worker can run nothing any more (its process has gone); the pool
    // lets it go and a new one takes its place.
    virtual bool has_ended() const = 0;
    virtual boost::asio::awaitable<RunResult> execute(SharedRequest request) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> cancel(TaskId id) = 0;
};

class WorkerSpawner {
public:
    virtual ~WorkerSpawner() = default;
    // A new worker with the request's affinity.
    virtual boost::asio::awaitable<std::expected<std::shared_ptr<Worker>, std::string>> spawn(
        SharedRequest request) = 0;
};

// Whether a request's kind can run here.
using KindPredicate = std::function<bool(std::string_view kind)>;

class ScopedWorkerExecutor final : public TaskExecutor {
public:
    static constexpr std::size_t kMaxWorkers = 8;

    // Starts the scheduler on `executor`; it runs until this object is gone.
    ScopedWorkerExecutor(boost::asio::any_io_executor executor, std::shared_ptr<WorkerSpawner> spawner,
                         KindPredicate accepts_kind);
    ~ScopedWorkerExecutor() override;
    ScopedWorkerExecutor(const ScopedWorkerExecutor&) = delete;
    ScopedWorkerExecutor& operator=(const ScopedWorkerExecutor&) = delete;

    bool accepts(const TaskRequest& request) const override;
    boost::asio::awaitable<RunResult> execute(SharedRequest request) override;
    boost::asio::awaitable<std::expected<void, TaskError>> update_priority(TaskId id,
                                                                           TaskPriority priority) override;
    boost::asio::awaitable<std::expected<void, std::string>> cancel(TaskId id) override;

    struct State;

private:
    std::shared_ptr<State> state_;
    KindPredicate accepts_kind_;
};

}  // namespace quorel_task
