#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "test_support.hpp"

namespace {

using namespace quorel_async;
using namespace quorel_async::testing;
using namespace std::chrono_literals;

// With every branch ready at once, each comes first in about a third of the
// rounds: no branch has priority.
TEST(Select, StartsAtARandomBranchEachTime) {
    const auto wins = run([]() -> awaitable<std::array<int, 3>> {
        CancellationToken token;
        token.cancel();
        auto [tx, rx] = mpsc::channel<int>(1);
        auto [updates, update_rx] = broadcast::channel<int>(1);
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_TRUE(updates.send(1));
        std::array<int, 3> wins{};
        for (int round = 0; round < 3000; ++round) {
            auto event = co_await select(token.cancelled_op(), rx.recv_op(), update_rx.recv_op());
            ++wins[event.index()];
            // Put back what the winner took so that all three stay ready.
            if (event.index() == 1) {
                EXPECT_TRUE(tx.try_send(1));
            } else if (event.index() == 2) {
                EXPECT_TRUE(updates.send(1));
            }
        }
        co_return wins;
    }());
    for (int count : wins) {
        EXPECT_GT(count, 800);
        EXPECT_LT(count, 1200);
    }
}

// A producer on other threads races every receive against a short timer; it
// pauses now and then so that receives also wait and lose to the timer while
// values arrive. Whatever branch wins, no message is lost or doubled.
TEST(Select, ReceivesThatLoseTakeNothing) {
    constexpr int kMessages = 20000;
    const long long received = run_threaded([]() -> awaitable<long long> {
        auto [tx, rx] = mpsc::channel<int>(4);
        spawn(co_await current_executor(), [](mpsc::Sender<int> tx) -> awaitable<void> {
            for (int i = 1; i <= kMessages; ++i) {
                (void)co_await tx.send(i);
                if (i % 100 == 0) {
                    co_await sleep(std::chrono::microseconds(50));
                }
            }
        }(std::move(tx)));
        long long sum = 0;
        int lost_rounds = 0;
        for (;;) {
            auto event = co_await select(rx.recv_op(), sleep_op(std::chrono::microseconds(20)));
            if (event.index() != 0) {
                ++lost_rounds;
                continue;
            }
            auto value = std::get<0>(std::move(event));
            if (!value) {
                break;
            }
            sum += *value;
        }
        EXPECT_GT(lost_rounds, 0);
        co_return sum;
    }());
    EXPECT_EQ(received, static_cast<long long>(kMessages) * (kMessages + 1) / 2);
}

TEST(Select, WaitsWhenNothingIsReadyAndWakesOnTheFirstBranch) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(1);
        CancellationToken token;
        spawn(co_await current_executor(), [](CancellationToken token) -> awaitable<void> {
            co_await sleep(2ms);
            token.cancel();
        }(token));
        auto event = co_await select(rx.recv_op(), token.cancelled_op());
        EXPECT_EQ(event.index(), 1U);
        // The losing receive left nothing queued in the channel.
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_EQ(co_await rx.recv(), 1);
    }());
}

awaitable<int> slow_value(std::atomic<bool>& started, std::atomic<int>& ended) {
    started = true;
    try {
        co_await sleep(10s);
    } catch (...) {
        ++ended;
        throw;
    }
    co_return 1;
}

awaitable<void> cancel_once_started(std::atomic<bool>& started, CancellationToken token) {
    while (!started) {
        co_await yield_now();
    }
    token.cancel();
}

// An awaitable branch that loses is cancelled and waited for before select
// returns, so nothing it refers to is still in use.
TEST(Select, AwaitableBranchesAreCancelledAndSettled) {
    run([]() -> awaitable<void> {
        std::atomic<bool> started = false;
        std::atomic<int> ended = 0;
        CancellationToken token;
        spawn(co_await current_executor(), cancel_once_started(started, token));
        auto event = co_await select(slow_value(started, ended), token.cancelled_op());
        EXPECT_EQ(event.index(), 1U);
        EXPECT_EQ(ended, 1);

        auto quick = co_await select([]() -> awaitable<int> { co_return 4; }(), sleep_op(10s));
        EXPECT_EQ(std::get<0>(quick), 4);
    }());
}

// A select inside an awaitable branch that loses is cancelled in turn; it
// still waits for its own children before it gives up.
TEST(Select, CancelledSelectSettlesItsOwnChildren) {
    run([]() -> awaitable<void> {
        std::atomic<bool> started = false;
        std::atomic<int> ended = 0;
        CancellationToken token;
        spawn(co_await current_executor(), cancel_once_started(started, token));
        CancellationToken never;
        auto inner = [](std::atomic<bool>& started, std::atomic<int>& ended,
                        CancellationToken never) -> awaitable<void> {
            (void)co_await select(slow_value(started, ended), never.cancelled_op());
        };
        auto event = co_await select(inner(started, ended, never), token.cancelled_op());
        EXPECT_EQ(event.index(), 1U);
        EXPECT_EQ(ended, 1);
    }());
}

TEST(Select, WinningAwaitableBranchPassesItsExceptionOn) {
    run([]() -> awaitable<void> {
        auto failing = []() -> awaitable<void> { throw std::runtime_error("broken"); co_return; };
        EXPECT_THROW(co_await select(failing(), sleep_op(10s)), std::runtime_error);
    }());
}

TEST(Select, TimeoutReturnsTheValueOrElapsed) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(1);
        auto elapsed = co_await timeout(1ms, rx.recv_op());
        CO_ASSERT(!elapsed);
        EXPECT_EQ(elapsed.error().message(), "deadline has elapsed");
        EXPECT_TRUE(tx.try_send(5));
        // A value that is there already wins even over a limit of zero.
        EXPECT_EQ(*(co_await timeout(0ms, rx.recv_op())).value(), 5);
        EXPECT_FALSE(co_await timeout(1ms, sleep(10s)));
        EXPECT_TRUE(co_await timeout(10s, sleep(0ms)));
    }());
}

// Asio's own cancellation reaches a wait of this library: the wait throws
// operation_aborted and has taken nothing.
TEST(Select, AsioCancellationAbortsTheWait) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(1);
        boost::asio::cancellation_signal signal;
        std::atomic<bool> aborted = false;
        boost::asio::co_spawn(
            co_await current_executor(),
            [](mpsc::Receiver<int>& rx, std::atomic<bool>& aborted) -> awaitable<void> {
                try {
                    (void)co_await rx.recv();
                } catch (const boost::system::system_error& error) {
                    aborted = error.code() == boost::asio::error::operation_aborted;
                }
            }(rx, aborted),
            boost::asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
        co_await yield_now();
        signal.emit(boost::asio::cancellation_type::terminal);
        co_await yield_now();
        EXPECT_TRUE(aborted);
        EXPECT_TRUE(tx.try_send(9));
        EXPECT_EQ(co_await rx.recv(), 9);
    }());
}

}  // namespace
