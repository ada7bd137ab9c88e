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
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "quorel_async/detail/wait.hpp"

namespace quorel_async {
namespace detail {

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// An arbitrary awaitable as a branch: a child task on a strand of its own so
// that its cancellation can be delivered in order with its own steps.
template <class T>
class AwaitableOp {
public:
    using result_type = T;

    explicit AwaitableOp(boost::asio::awaitable<T> task) : task_(std::move(task)) {}
    AwaitableOp(AwaitableOp&&) noexcept = default;
    ~AwaitableOp() { disarm(); }

    bool try_now() { return false; }

    void arm(Waiter& waiter, std::size_t branch) {
        state_ = std::make_shared<State>(boost::asio::make_strand(waiter.executor()), waiter, branch);
        boost::asio::co_spawn(state_->strand, run(state_, std::move(task_)),
                              boost::asio::bind_cancellation_slot(state_->signal.slot(), [](std::exception_ptr) {}));
    }

    // Stops the child from deciding the wait and asks it to stop.
    void disarm() noexcept {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            if (state_->waiter == nullptr) {
                return;
            }
            state_->waiter = nullptr;
        }
        boost::asio::post(state_->strand, [state = state_] { state->signal.emit(boost::asio::cancellation_type::all); });
    }

    // Waits until the child has ended.
    boost::asio::awaitable<void> settle() {
        if (state_) {
            DoneOp done(state_);
            co_await wait(std::move(done));
        }
    }

    T result() && {
        if (state_->error) {
            std::rethrow_exception(state_->error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*state_->value);
        }
    }

private:
    struct State {
        State(boost::asio::strand<boost::asio::any_io_executor> strand, Waiter& waiter, std::size_t branch)
            : strand(std::move(strand)), waiter(&waiter), branch(branch) {}

        boost::asio::strand<boost::asio::any_io_executor> strand;
        boost::asio::cancellation_signal signal;
        std::mutex mutex;
        Waiter* waiter;  // null once the wait no longer listens
        std::size_t branch;
        bool done = false;
        WaitList done_waiters;
        std::optional<Value<T>> value;
        std::exception_ptr error;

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
            done = true;
            while (WaitNode* node = done_waiters.claim_front()) {
                node->wake();
            }
        }
    };

    struct DoneOp : QueuedOp<DoneOp> {
        using result_type = void;
        explicit DoneOp(std::shared_ptr<State> state) : state(std::move(state)) {}
        DoneOp(DoneOp&&) noexcept = default;
        ~DoneOp() { this->disarm(); }
        std::mutex& mutex() { return state->mutex; }
        WaitList& queue() { return state->done_waiters; }
        bool ready() const { return state->done; }
        void complete() {}
        void result() && {}
        std::shared_ptr<State> state;
    };

    static boost::asio::awaitable<void> run(std::shared_ptr<State> state, boost::asio::awaitable<T> task) {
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
    std::shared_ptr<State> state_;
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

template <class Op>
boost::asio::awaitable<void> settle(Op& op) {
    if constexpr (kHasChild<Op>) {
        co_await op.settle();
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
