#pragma once

// Sleeping, periodic ticks and time limits on the runtime's timers.

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/detail/wait.hpp"
#include "quorel_async/select.hpp"

namespace quorel_async {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<void> sleep(Clock::duration duration);
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

// The timer as a branch of `select`; it arms a timer only when it has to wait.
class SleepOp {
public:
    using result_type = void;

    explicit SleepOp(Clock::time_point deadline) : deadline_(deadline) {}
    SleepOp(SleepOp&&) noexcept = default;
    ~SleepOp() { disarm(); }

    bool try_now() const { return Clock::now() >= deadline_; }
    void arm(detail::Waiter& waiter, std::size_t branch);
    void disarm() noexcept;
    void result() && {}

private:
    struct State;
    Clock::time_point deadline_;
    std::shared_ptr<State> state_;
};

inline SleepOp sleep_op(Clock::duration duration) { return SleepOp(Clock::now() + duration); }
inline SleepOp sleep_until_op(Clock::time_point deadline) { return SleepOp(deadline); }

// Ticks every `period`: the first tick comes at once, the next ones on the
// grid start + n * period. A tick taken late does not make the next ones come
// in a burst: the ticks that were missed are skipped.
class Interval {
public:
    explicit Interval(Clock::duration period);

    class TickOp {
    public:
        using result_type = void;
        explicit TickOp(Interval& interval) : interval_(interval), sleep_(interval.next_) {}
        bool try_now() const { return sleep_.try_now(); }
        void arm(detail::Waiter& waiter, std::size_t branch) { sleep_.arm(waiter, branch); }
        void disarm() noexcept { sleep_.disarm(); }
        // Only a tick that won moves the schedule on.
        void result() && { interval_.advance(); }

    private:
        Interval& interval_;
        SleepOp sleep_;
    };

    boost::asio::awaitable<void> tick();
    TickOp tick_op() { return TickOp(*this); }
    Clock::duration period() const { return period_; }

private:
    void advance();

    Clock::duration period_;
    Clock::time_point next_;
};

struct Elapsed {
    std::string_view message() const { return "deadline has elapsed"; }
};

namespace detail {

template <class Op>
boost::asio::awaitable<std::expected<typename Op::result_type, Elapsed>> timeout_operation(Clock::duration limit,
                                                                                           Op op) {
    // A branch that is ready already wins over a limit that has run out.
    if (op.try_now()) {
        if constexpr (std::is_void_v<typename Op::result_type>) {
            std::move(op).result();
            co_return std::expected<void, Elapsed>();
        } else {
            co_return std::move(op).result();
        }
    }
    auto outcome = co_await select_operations(std::move(op), sleep_op(limit));
    if (outcome.index() == 1) {
        co_return std::unexpected(Elapsed{});
    }
    if constexpr (std::is_void_v<typename Op::result_type>) {
        co_return std::expected<void, Elapsed>();
    } else {
        co_return std::get<0>(std::move(outcome));
    }
}

}  // namespace detail

// Waits for the branch (an operation or an awaitable, as in `select`) for at
// most `limit`; an awaitable that runs out of time is cancelled.
template <class Branch>
auto timeout(Clock::duration limit, Branch&& branch) {
    return detail::timeout_operation(limit, detail::as_operation(std::forward<Branch>(branch)));
}

}  // namespace quorel_async
