#include "quorel_async/time.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorel_panic/panic.hpp"

namespace quorel_async {

boost::asio::awaitable<void> sleep(Clock::duration duration) {
    co_await sleep_until(Clock::now() + duration);
}

boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Shared with the timer's handler, which may run after the operation is gone.
struct SleepOp::State {
    State(const boost::asio::any_io_executor& executor, Clock::time_point deadline, detail::Waiter& waiter,
          std::size_t branch)
        : timer(executor, deadline), waiter(&waiter), branch(branch) {}

    boost::asio::steady_timer timer;
    // The timer's handler and the waiting task's cancellation may run on
    // different threads: `waiter` is under it.
    std::mutex mutex;
    detail::Waiter* waiter;  // null once the wait no longer listens
    std::size_t branch;
};

void SleepOp::arm(detail::Waiter& waiter, std::size_t branch) {
    state_ = std::make_shared<State>(waiter.executor(), deadline_, waiter, branch);
    state_->timer.async_wait([state = state_](const boost::system::error_code&) {
        std::lock_guard lock(state->mutex);
        if (state->waiter != nullptr && state->waiter->try_claim(state->branch)) {
            std::exchange(state->waiter, nullptr)->wake();
        }
    });
}

void SleepOp::disarm() noexcept {
    if (!state_) {
        return;
    }
    bool pending = false;
    {
        std::lock_guard lock(state_->mutex);
        pending = std::exchange(state_->waiter, nullptr) != nullptr;
    }
    if (pending) {
        // Frees the timer queue at once instead of when the deadline passes.
        state_->timer.cancel();
    }
    state_.reset();
}

Interval::Interval(Clock::duration period) : period_(period), next_(Clock::now()) {
    if (period <= Clock::duration::zero()) {
        quorel_panic::panic("Interval period must be greater than zero");
    }
}

boost::asio::awaitable<void> Interval::tick() { return detail::wait(tick_op()); }

void Interval::advance() {
    const Clock::time_point now = Clock::now();
    next_ += period_;
    if (next_ <= now) {
        next_ += period_ * ((now - next_) / period_ + 1);
    }
}

}  // namespace quorel_async
