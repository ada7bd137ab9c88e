#pragma once

// Runtimes and tasks.
//
// A `Runtime` owns an Asio execution context, its named threads and a pool of
// threads for blocking work. `Runtime::multi_thread` runs tasks on one worker
// per processor; `Runtime::current_thread` runs them only on the thread that
// is inside `block_on`. Dropping a runtime stops its threads and destroys the
// tasks that have not finished, as they stand.
//
// `spawn` starts a task and returns its `JoinHandle`. A task that ended by an
// exception is not lost: whoever joins it gets a `JoinError` ("ended
// abnormally"), and one whose handle was dropped unjoined is reported through
// the panic hooks (the log's "panic" target).

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorel_async/detail/wait.hpp"
#include "quorel_async/select.hpp"

namespace quorel_async {

using Executor = boost::asio::any_io_executor;

struct JoinError {
    enum class Kind {
        // The task ended by an exception (a panic on its thread included).
        Panicked,
        // The task was destroyed before it ended: its runtime shut down.
        Cancelled,
    };
    Kind kind;
    // What the exception said; empty for a cancelled task.
    std::string reason;
    // The exception itself, for a caller that wants to rethrow it.
    std::exception_ptr exception;

    bool is_panic() const { return kind == Kind::Panicked; }
    bool is_cancelled() const { return kind == Kind::Cancelled; }
    std::string message() const {
        return kind == Kind::Panicked ? "task ended abnormally: " + reason : "task was cancelled";
    }
};

namespace detail {

// The outcome of a task, shared by the task and its handle.
class JoinStateBase {
public:
    JoinStateBase();
    JoinStateBase(const JoinStateBase&) = delete;
    JoinStateBase& operator=(const JoinStateBase&) = delete;

    bool finished() const;

    // The task's end: an exception, or destruction before its end. The first
    // outcome counts.
    void finish_exception(std::exception_ptr exception);
    void finish_cancelled();

    // The handle was dropped: an abnormal end nobody joined gets reported.
    void detach();

    class JoinOp;

protected:
    ~JoinStateBase();

    // Under the lock: marks the end and wakes the joiner; false when the task
    // had ended already.
    bool begin_finish();
    void end_finish();
    // Under the lock, by the joiner.
    std::optional<JoinError> take_error();

    // The task's thread finishes, the joiner (any thread, a task or a plain
    // thread) waits and takes the outcome, the handle's owner detaches: the
    // outcome, the joiner's wake-up and the detached mark are under it.
    std::mutex mutex_;

private:
    void report_if_unobserved();

    std::atomic<bool> finished_ = false;
    std::optional<JoinError> error_;
    bool detached_ = false;
    bool observed_ = false;
    WaitList waiters_;
};

template <class T>
class JoinState final : public JoinStateBase {
public:
    void finish_value(Value<T> value) {
        std::lock_guard lock(mutex_);
        if (begin_finish()) {
            value_.emplace(std::move(value));
            end_finish();
        }
    }

    // By the joiner, once finished.
    std::expected<T, JoinError> take() {
        std::lock_guard lock(mutex_);
        if (auto error = take_error()) {
            return std::unexpected(std::move(*error));
        }
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*value_);
        }
    }

private:
    std::optional<Value<T>> value_;
};

class JoinStateBase::JoinOp : public QueuedOp<JoinOp> {
public:
    using result_type = void;
    explicit JoinOp(std::shared_ptr<JoinStateBase> state);
    JoinOp(JoinOp&&) noexcept;
    ~JoinOp();
    void result() && {}

private:
    friend QueuedOp<JoinOp>;
    std::mutex& mutex();
    WaitList& queue();
    bool ready() const;
    void complete() {}

    std::shared_ptr<JoinStateBase> state_;
};

// Every join waits with the same operation: compiled once, in runtime.cpp.
extern template class QueuedOp<JoinStateBase::JoinOp>;
extern template boost::asio::awaitable<void> wait(JoinStateBase::JoinOp op);
extern template void wait_blocking(JoinStateBase::JoinOp op);

template <class T>
std::shared_ptr<JoinState<T>> new_join_state() {
    return std::make_shared<JoinState<T>>();
}

// Finishes the task as cancelled when it is destroyed before it ended.
template <class T>
class TaskGuard {
public:
    explicit TaskGuard(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
    TaskGuard(TaskGuard&&) noexcept = default;
    ~TaskGuard() {
        if (state_) {
            state_->finish_cancelled();
        }
    }
    JoinState<T>& state() const { return *state_; }

private:
    std::shared_ptr<JoinState<T>> state_;
};

template <class T>
boost::asio::awaitable<void> run_task(TaskGuard<T> guard, boost::asio::awaitable<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            guard.state().finish_value({});
        } else {
            guard.state().finish_value(co_await std::move(task));
        }
    } catch (...) {
        guard.state().finish_exception(std::current_exception());
    }
}

template <class F>
void run_blocking(TaskGuard<std::invoke_result_t<F>>& guard, F& function) {
    using T = std::invoke_result_t<F>;
    try {
        if constexpr (std::is_void_v<T>) {
            function();
            guard.state().finish_value({});
        } else {
            guard.state().finish_value(function());
        }
    } catch (...) {
        guard.state().finish_exception(std::current_exception());
    }
}

// Queues a job on the blocking pool of the runtime that owns `executor`.
void submit_blocking(const Executor& executor, std::move_only_function<void()> job);

// Starts a task that nobody waits for. Out of line so that Asio's spawning
// machinery is compiled once, in the library, instead of in every file that
// spawns a task.
void spawn_detached(const Executor& executor, boost::asio::awaitable<void> task);

}  // namespace detail

template <class T>
class JoinHandle {
public:
    // Defined below the class, so that the instantiations runtime.cpp
    // compiles cover it too.
    JoinHandle(JoinHandle&&) noexcept;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        JoinHandle dropped(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    // Detaches the task; it keeps running.
    ~JoinHandle() {
        if (state_) {
            state_->detach();
        }
    }

    bool is_finished() const { return state_->finished(); }

    // Waits for the task's end: its value, or how it ended abnormally. Join
    // a task once.
    boost::asio::awaitable<std::expected<T, JoinError>> join() {
        co_await detail::wait(join_op());
        co_return state_->take();
    }

    // The task's end as a branch of `select`; take the outcome with `join()`.
    detail::JoinStateBase::JoinOp join_op() const { return detail::JoinStateBase::JoinOp(state_); }

    // Waits on a thread outside the runtime; fatal on a runtime's own thread.
    std::expected<T, JoinError> blocking_join() {
        detail::wait_blocking(join_op());
        return state_->take();
    }

private:
    template <class U>
    friend JoinHandle<U> spawn(const Executor& executor, boost::asio::awaitable<U> task);
    template <class F>
    friend JoinHandle<std::invoke_result_t<F>> spawn_blocking(const Executor& executor, F function);
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::JoinState<T>> state_;
};

template <class T>
JoinHandle<T>::JoinHandle(JoinHandle&&) noexcept = default;

template <class T>
JoinHandle<T> spawn(const Executor& executor, boost::asio::awaitable<T> task) {
    auto state = detail::new_join_state<T>();
    detail::spawn_detached(executor, detail::run_task(detail::TaskGuard<T>(state), std::move(task)));
    return JoinHandle<T>(std::move(state));
}

// Runs `function` on the blocking pool of the runtime that owns `executor`,
// away from the threads that run tasks. Jobs not started when the runtime
// shuts down are dropped (their handles report them cancelled); jobs under
// way are waited for.
template <class F>
JoinHandle<std::invoke_result_t<F>> spawn_blocking(const Executor& executor, F function) {
    using T = std::invoke_result_t<F>;
    auto state = detail::new_join_state<T>();
    detail::submit_blocking(executor, [guard = detail::TaskGuard<T>(state), function = std::move(function)]() mutable {
        detail::run_blocking(guard, function);
    });
    return JoinHandle<T>(std::move(state));
}

class Runtime {
public:
    // One worker per processor when `worker_threads` is 0. Workers and
    // blocking threads carry `thread_name` (at most 15 characters are kept).
    static Runtime multi_thread(std::string thread_name, std::size_t worker_threads = 0);
    // Tasks run only on the thread inside `block_on`.
    static Runtime current_thread(std::string thread_name);

    Runtime(Runtime&&) noexcept;
    Runtime& operator=(Runtime&&) = delete;
    // Stops the threads, destroys unfinished tasks, then waits for blocking
    // jobs under way (which must not spawn onto this runtime any more).
    // Fatal on one of the runtime's own threads.
    ~Runtime();

    Executor executor() const;

    // Runs `task` to its end from a thread outside any runtime and returns
    // its value; rethrows what it threw.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        enter_block_on();
        JoinHandle<T> handle = spawn(std::move(task));
        drive_until([&handle] { return handle.is_finished(); });
        auto outcome = handle.blocking_join();
        if (!outcome) {
            rethrow(outcome.error());
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*outcome);
        }
    }

    template <class T>
    JoinHandle<T> spawn(boost::asio::awaitable<T> task) const {
        return quorel_async::spawn(executor(), std::move(task));
    }

    template <class F>
    JoinHandle<std::invoke_result_t<F>> spawn_blocking(F function) const {
        return quorel_async::spawn_blocking(executor(), std::move(function));
    }

private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);
    void enter_block_on() const;
    // Runs a current-thread runtime's tasks on this thread until `done`.
    void drive_until(const std::function<bool()>& done);
    [[noreturn]] static void rethrow(const JoinError& error);

    std::unique_ptr<Impl> impl_;
};

// The tasks nearly every file spawns and joins (those that return nothing or
// `std::expected<void, std::string>`), compiled once, in runtime.cpp, instead
// of in each of those files.
extern template class detail::JoinState<void>;
extern template std::shared_ptr<detail::JoinState<void>> detail::new_join_state<void>();
extern template class JoinHandle<void>;
extern template JoinHandle<void> spawn(const Executor& executor, boost::asio::awaitable<void> task);
extern template JoinHandle<void> Runtime::spawn(boost::asio::awaitable<void> task) const;
extern template void Runtime::block_on(boost::asio::awaitable<void> task);
extern template class detail::JoinState<std::expected<void, std::string>>;
extern template std::shared_ptr<detail::JoinState<std::expected<void, std::string>>>
detail::new_join_state<std::expected<void, std::string>>();
extern template class JoinHandle<std::expected<void, std::string>>;
extern template JoinHandle<std::expected<void, std::string>> spawn(
    const Executor& executor, boost::asio::awaitable<std::expected<void, std::string>> task);
extern template JoinHandle<std::expected<void, std::string>> Runtime::spawn(
    boost::asio::awaitable<std::expected<void, std::string>> task) const;
extern template std::expected<void, std::string> Runtime::block_on(
    boost::asio::awaitable<std::expected<void, std::string>> task);

}  // namespace quorel_async
