#pragma once

// The one way the main process runs background tasks. The manager builds a
// request (id and hash), answers it from the result cache when its kind's
// result depends on the arguments alone, lets an identical request that
// arrives while one is running wait for that run's result, and otherwise
// hands it to the first executor that accepts it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_task/payload.hpp"
#include "quorel_task/request.hpp"

namespace quorel_task {

using TaskId = std::uint64_t;
using SharedRequest = std::shared_ptr<const TaskRequest>;
using SharedResult = std::shared_ptr<const TaskResult>;
using SharedUpdate = std::shared_ptr<const TaskUpdate>;
// A task's outcome as it crosses the framework.
using RunResult = std::expected<SharedResult, TaskError>;

// Runs requests to their outcome.
class TaskExecutor {
public:
    virtual ~TaskExecutor() = default;
    // Asked with the manager's running table locked: must not wait.
    virtual bool accepts(const TaskRequest& request) const = 0;
    virtual boost::asio::awaitable<RunResult> execute(SharedRequest request) = 0;
    // Raises the priority of a queued or running request.
    virtual boost::asio::awaitable<std::expected<void, TaskError>> update_priority(TaskId id,
                                                                                   TaskPriority priority) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> cancel(TaskId id) = 0;
};

// Finished results kept by request hash. None of the operations fails: a
// failure is the cache's to log, and reads as a miss.
class TaskCache {
public:
    virtual ~TaskCache() = default;
    // Null when nothing usable is stored.
    virtual boost::asio::awaitable<SharedResult> get(std::string hash) = 0;
    virtual boost::asio::awaitable<void> set(std::string hash, SharedResult result) = 0;
    virtual boost::asio::awaitable<void> remove(std::string hash) = 0;
};

// What a run needs to know of its task type.
struct RunOptions {
    std::string_view kind;
    // Null for a caller that takes any result (it reads results by their
    // registered names).
    const std::type_info* result_type = nullptr;
    // The result depends on the arguments alone, so a stored one may answer
    // a later request. Exports, recoveries and permissions are not: a second
    // export must write its file again.
    bool cacheable = false;
};

// Told the id of the running request that a run joined, before it waits for
// that run's result.
using JoinObserver = std::function<boost::asio::awaitable<void>(TaskId running)>;

// A task type supplies:
//   static constexpr std::string_view kKind;
//   using Args = ...; using Result = ...;      (the payload value types)
//   static constexpr bool kPoisonous, kCacheable;
//   static constexpr std::size_t kMaxConcurrency;
//   static std::unique_ptr<TaskArgs> make_args(Args);
class TaskManager {
public:
    TaskManager(std::shared_ptr<TaskCache> cache, std::vector<std::shared_ptr<TaskExecutor>> executors);

    // A request of `kind` with the next id; fails when the arguments cannot
    // be written (no id is taken then).
    boost::asio::awaitable<std::expected<SharedRequest, PayloadError>> create_request(
        std::string kind, std::unique_ptr<TaskArgs> args, TaskPriority priority, bool poisonous,
        std::size_t max_concurrency);

    // The request's outcome: from the cache, from a running identical
    // request, or from an executor. Failures of the manager itself are
    // `TaskError::Other`; an executor's error comes back as it was.
    boost::asio::awaitable<RunResult> run(SharedRequest request, RunOptions options, JoinObserver joined = {});

    // Cancels the running request that started a run with this id.
    boost::asio::awaitable<std::expected<void, std::string>> cancel(TaskId id);

    template <typename Task>
    boost::asio::awaitable<std::expected<SharedRequest, PayloadError>> create_request(typename Task::Args args,
                                                                                      TaskPriority priority) {
        auto payload = Task::make_args(std::move(args));
        co_return co_await create_request(std::string(Task::kKind), std::move(payload), priority, Task::kPoisonous,
                                          Task::kMaxConcurrency);
    }

    template <typename Task>
    boost::asio::awaitable<std::expected<typename Task::Result, TaskError>> run(SharedRequest request) {
        const RunOptions options{Task::kKind, &typeid(typename Task::Result), Task::kCacheable};
        auto outcome = co_await run(std::move(request), options);
        if (!outcome) {
            co_return std::unexpected(std::move(outcome.error()));
        }
        auto typed = take_result<typename Task::Result>(*outcome, Task::kKind);
        if (!typed) {
            co_return std::unexpected(TaskError{TaskError::Kind::Other, std::move(typed.error())});
        }
        co_return std::move(*typed);
    }

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorel_task
