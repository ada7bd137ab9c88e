#pragma once

// Waiting on several sources at once.
//
//     auto event = co_await quorel_async::select(
//         shutdown.requested_op(), requests.recv_op(), updates.recv_op());
//     switch (event.index()) {
//     case 0: co_return;                                  // std::monostate
//     case 1: handle(std::get<1>(std::move(event)));      // std::optional<Request>
//     case 2: follow(std::get<2>(std::move(event)));      // broadcast result
//     }
//
// Every call checks its branches in cyclic order from a randomly chosen one,
// so no branch has priority when several are ready. Branches are the
// `*_op()` operations of this library, which are lossless: a branch that did
// not win took nothing (a receive left its message queued, a send kept its
// value out of the channel). A branch may also be any `awaitable<T>`: it runs
// as a child task, is cancelled when another branch wins and is waited for
// before `select` returns; what it had done by then is lost.

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include "quorel_async/detail/wait.hpp"

namespace quorel_async {
namespace detail {

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What an awaitable branch shares with the child task that runs it, apart
// from the child's value. The child runs on a strand of its own so that its
// cancellation is delivered in order with its own steps. The parts that do
// not depend on the value are out of line: Asio's strand and spawning
// machinery is then compiled once, in the library, instead of in every file
// that selects over an awaitable.
struct ChildState : std::enable_shared_from_this<ChildState> {
    ChildState(Waiter& waiter, std::size_t branch);
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;
    ~ChildState();

    // Runs the child, which ends by calling the derived state's `finish`.
    void start(boost::asio::awaitable<void> child);
    // Stops the child from deciding the wait and asks it to stop.
    void detach() noexcept;
    // Under the lock, at the child's end: releases whoever waits for the
    // child to settle.
    void end() noexcept;

    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
    // The child's strand finishes and the selecting task detaches, on
    // different threads: `waiter` and `done` are under it.
    std::mutex mutex;
    Waiter* waiter;  // null once the wait no longer listens
    std::size_t branch;
    bool done = false;
    WaitList done_waiters;
    std::exception_ptr error;
};

// Waits until the child has ended; at once without a child.
boost::asio::awaitable<void> settle_child(std::shared_ptr<ChildState> state);

template <class T>
struct ChildResult final : ChildState {
    using ChildState::ChildState;

    // The child's end: decide the wait if it still can, then release
    // whoever waits for the child to settle.
    void finish(std::optional<Value<T>> result, std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        if (waiter != nullptr && waiter->try_claim(branch)) {
            if (result) {
                value.emplace(std::move(*result));
            }
            error = std::move(failure);
            Waiter* claimed = std::exchange(waiter, nullptr);
            claimed->wake();
        }
        end();
    }

    std::optional<Value<T>> value;
};

// An arbitrary awaitable as a branch: a child task.
template <class T>
class AwaitableOp {
public:
    using result_type = T;

    explicit AwaitableOp(boost::asio::awaitable<T> task) : task_(std::move(task)) {}
    AwaitableOp(AwaitableOp&&) noexcept = default;
    ~AwaitableOp() { disarm(); }

    bool try_now() { return false; }

    void arm(Waiter& waiter, std::size_t branch) {
        state_ = std::make_shared<ChildResult<T>>(waiter, branch);
        state_->start(run(state_, std::move(task_)));
    }

    void disarm() noexcept {
        if (state_) {
            state_->detach();
        }
    }

    // Waits until the child has ended.
    boost::asio::awaitable<void> settle() { return settle_child(state_); }

    T result() && {
        if (state_->error) {
            std::rethrow_exception(state_->error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*state_->value);
        }
    }

private:
    static boost::asio::awaitable<void> run(std::shared_ptr<ChildResult<T>> state, boost::asio::awaitable<T> task) {
        std::optional<Value<T>> result;
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.emplace();
            } else {
                result.emplace(co_await std::move(task));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        state->finish(std::move(result), std::move(failure));
    }

    boost::asio::awaitable<T> task_;
    std::shared_ptr<ChildResult<T>> state_;
};

template <class B>
auto as_operation(B&& branch) {
    if constexpr (Operation<std::remove_cvref_t<B>>) {
        return std::remove_cvref_t<B>(std::forward<B>(branch));
    } else {
        return [&]<class T>(boost::asio::awaitable<T>&& task) { return AwaitableOp<T>(std::move(task)); }(
            std::move(branch));
    }
}

template <class Op>
inline constexpr bool kHasChild = false;
template <class T>
inline constexpr bool kHasChild<AwaitableOp<T>> = true;

// Calls `f(op, index_constant)` for the operation at runtime index `i`.
template <class Tuple, class F, std::size_t... Is>
void with_index(Tuple& ops, std::size_t i, F&& f, std::index_sequence<Is...>) {
    (void)((i == Is ? (f(std::get<Is>(ops), std::integral_constant<std::size_t, Is>{}), true) : false) || ...);
}

template <class... Ops>
class SelectArming final : public Arming {
public:
    SelectArming(std::tuple<Ops&...> ops, std::size_t start) : ops_(ops), start_(start) {}
    ~SelectArming() { disarm(); }

    void arm(Waiter& waiter) override {
        for (std::size_t k = 0; k < sizeof...(Ops) && !waiter.claimed(); ++k) {
            visit((start_ + k) % sizeof...(Ops), [&](auto& op, auto index) { op.arm(waiter, index); });
        }
    }

    void disarm() noexcept override {
        std::apply([](auto&... op) { (op.disarm(), ...); }, ops_);
    }

    template <class F>
    void visit(std::size_t i, F&& f) {
        with_index(ops_, i, std::forward<F>(f), std::index_sequence_for<Ops...>{});
    }

private:
    std::tuple<Ops&...> ops_;
    std::size_t start_;
};

// Nothing to wait for: an operation of this library has no child.
boost::asio::awaitable<void> settled_now();

template <class Op>
boost::asio::awaitable<void> settle(Op& op) {
    if constexpr (kHasChild<Op>) {
        return op.settle();
    } else {
        return settled_now();
    }
}

template <class... Ops>
boost::asio::awaitable<std::variant<Value<typename Ops::result_type>...>> select_operations(Ops... ops) {
    using Result = std::variant<Value<typename Ops::result_type>...>;
    constexpr std::size_t kCount = sizeof...(Ops);
    const std::size_t start = random_index(kCount);
    SelectArming<Ops...> arming(std::tie(ops...), start);

    std::size_t winner = kOpen;
    for (std::size_t k = 0; k < kCount && winner == kOpen; ++k) {
        const std::size_t i = (start + k) % kCount;
        arming.visit(i, [&](auto& op, auto) {
            if (op.try_now()) {
                winner = i;
            }
        });
    }
    if (winner == kOpen) {
        std::exception_ptr aborted;
        try {
            winner = co_await suspend(arming);
        } catch (...) {
            aborted = std::current_exception();
        }
        if constexpr ((kHasChild<Ops> || ...)) {
            // A child may still hold what its awaitable referred to. After a
            // cancellation Asio would refuse every further wait of this
            // coroutine, this one included, so the cancellation is taken as
            // consumed first (it is rethrown below).
            if (aborted) {
                co_await boost::asio::this_coro::reset_cancellation_state();
            }
            for (std::size_t i = 0; i < kCount; ++i) {
                std::optional<boost::asio::awaitable<void>> settling;
                arming.visit(i, [&](auto& op, auto) { settling.emplace(settle(op)); });
                co_await std::move(*settling);
            }
        }
        if (aborted) {
            std::rethrow_exception(aborted);
        }
    }

    std::optional<Result> result;
    arming.visit(winner, [&](auto& op, auto index) {
        if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(op)>::result_type>) {
            std::move(op).result();
            result.emplace(std::in_place_index<decltype(index)::value>);
        } else {
            result.emplace(std::in_place_index<decltype(index)::value>, std::move(op).result());
        }
    });
    co_return std::move(*result);
}

}  // namespace detail

// Waits for the first of the branches; the result's index tells which one,
// and a branch without a value yields `std::monostate`. Throws what a winning
// awaitable branch threw, and `operation_aborted` when the wait itself was
// cancelled through Asio.
template <class... Branches>
    requires(sizeof...(Branches) >= 1)
auto select(Branches&&... branches) {
    return detail::select_operations(detail::as_operation(std::forward<Branches>(branches))...);
}

// Waits for one operation of this library (`recv_op()`, `sleep_op(...)`, ...).
template <detail::Operation Op>
boost::asio::awaitable<typename Op::result_type> wait(Op op) {
    return detail::wait(std::move(op));
}

}  // namespace quorel_async
