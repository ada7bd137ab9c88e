#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace quorel_async;
using namespace quorel_async::testing;
using namespace std::chrono_literals;

TEST(Time, SleepLastsAtLeastItsDuration) {
    run([]() -> awaitable<void> {
        const auto start = Clock::now();
        co_await sleep(3ms);
        EXPECT_GE(Clock::now() - start, 3ms);
        co_await sleep_until(start);
        co_await quorel_async::wait(sleep_op(2ms));
        EXPECT_GE(Clock::now() - start, 5ms);
    }());
}

TEST(Interval, FirstTickIsImmediateAndMissedTicksAreSkipped) {
    run([]() -> awaitable<void> {
        // Taken before the interval starts its schedule, so a descheduled
        // test thread cannot make the second tick look early.
        const auto start = Clock::now();
        Interval interval(200ms);
        EXPECT_TRUE(interval.tick_op().try_now());
        co_await interval.tick();
        co_await interval.tick();
        EXPECT_GE(Clock::now() - start, 200ms);
        // Late by more than a period: one tick at once, then back on the grid
        // (the next tick is about 100 ms away, where catching up would give
        // another at once).
        co_await sleep(500ms);
        co_await interval.tick();
        EXPECT_FALSE(interval.tick_op().try_now());
    }());
}

TEST(Interval, TickThatLosesASelectIsNotConsumed) {
    run([]() -> awaitable<void> {
        Interval interval(1h);
        CancellationToken cancelled;
        cancelled.cancel();
        for (int round = 0; round < 20; ++round) {
            auto event = co_await select(interval.tick_op(), cancelled.cancelled_op());
            if (event.index() == 0) {
                break;
            }
        }
        // Once the first tick was taken, the next is an hour away.
        EXPECT_FALSE(interval.tick_op().try_now());
    }());
}

}  // namespace
