/*
 * Checks the broadcast channel from outside: how much a receiver can fall behind, what it learns
 * when it does, and how the channel ends. Sent values are mostly running numbers, so a received
 * value also tells its position in the stream and a gap shows at once. Tests that never wait use
 * `try_recv` on the test thread; those that await run a coroutine through `run`, or `run_threaded`
 * where several receivers wait at once. Handles are ended early by moving them into a block-local
 * variable.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace quorel_async;
using namespace quorel_async::testing;

// How many values a receiver that never reads still gets back, in order.
std::uint64_t kept_for_idle_receiver(std::size_t capacity) {
    auto [tx, rx] = broadcast::channel<std::uint64_t>(capacity);
    // Rounding up to a power of two stays below twice the request, so this many sends overrun the
    // window. For a request of 3, 15 values go into a window of 4: 11 are skipped and 11 to 14 are
    // kept.
    for (std::uint64_t i = 0; i < 4 * capacity + 3; ++i) {
        EXPECT_TRUE(tx.send(i));
    }
    // The first read reports the loss instead of a value; the reads after it start at the oldest
    // value kept.
    auto lag = rx.try_recv();
    EXPECT_EQ(lag.error().kind, broadcast::TryRecvError::Kind::Lagged);
    std::uint64_t kept = 0;
    while (auto value = rx.try_recv()) {
        EXPECT_EQ(*value, lag.error().skipped + kept);
        ++kept;
    }
    return kept;
}

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
    struct Case {
        std::size_t requested;
        std::uint64_t kept;
    };
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{32, 32}, Case{100, 128}, Case{10000, 16384}}) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(kept_for_idle_receiver(c.requested), c.kept);
    }
}

TEST(Broadcast, IdleReceiverKeepsTheWholeWindowAndThenLearnsHowManyItLost) {
    auto [tx, rx] = broadcast::channel<std::uint64_t>(10000);
    for (std::uint64_t i = 0; i < 16384; ++i) {
        ASSERT_TRUE(tx.send(i));
    }
    auto full_window = std::move(rx);
    // Subscribed after the first 16384 sends, so it sees none of them and its own window starts
    // empty.
    auto lagging = tx.subscribe();
    for (std::uint64_t i = 0; i < 16384; ++i) {
        ASSERT_EQ(full_window.try_recv().value(), i);
    }
    EXPECT_EQ(full_window.try_recv().error().kind, broadcast::TryRecvError::Kind::Empty);

    // One more than the window holds, so `lagging` loses just the value 0.
    for (std::uint64_t i = 0; i < 16385; ++i) {
        ASSERT_TRUE(tx.send(i));
    }
    run([](broadcast::Receiver<std::uint64_t> lagging) -> awaitable<void> {
        auto lag = co_await lagging.recv();
        CO_ASSERT(!lag);
        EXPECT_EQ(lag.error().kind, broadcast::RecvError::Kind::Lagged);
        EXPECT_EQ(lag.error().skipped, 1U);
        EXPECT_EQ(lag.error().message(), "channel lagged by 1");
        for (std::uint64_t i = 1; i < 16385; ++i) {
            auto value = co_await lagging.recv();
            if (!value || *value != i) {
                ADD_FAILURE() << "at " << i;
                co_return;
            }
        }
        EXPECT_EQ(lagging.try_recv().error().kind, broadcast::TryRecvError::Kind::Empty);
    }(std::move(lagging)));
}

TEST(Broadcast, SendWithoutSubscribersFailsAndSubscribersSeeOnlyLaterValues) {
    auto [tx, first] = broadcast::channel<int>(8);
    { auto dropped = std::move(first); }
    auto refused = tx.send(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value, 1);
    EXPECT_EQ(refused.error().message(), "channel closed");

    auto early = tx.subscribe();
    // A successful send returns how many receivers the value went to.
    EXPECT_EQ(tx.send(2).value(), 1U);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send(3).value(), 2U);
    EXPECT_EQ(tx.receiver_count(), 2U);
    EXPECT_EQ(early.try_recv().value(), 2);
    EXPECT_EQ(early.try_recv().value(), 3);
    EXPECT_EQ(late.try_recv().value(), 3);
    EXPECT_EQ(late.try_recv().error().kind, broadcast::TryRecvError::Kind::Empty);
}

TEST(Broadcast, ReceiversSeeTheEndAfterWhatWasKeptForThem) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = broadcast::channel<int>(4);
        // The copy keeps the channel open when `tx` goes; the end comes only after both senders
        // are gone.
        auto second_sender = tx;
        EXPECT_TRUE(tx.send(1));
        { auto dropped = std::move(tx); }
        EXPECT_TRUE(second_sender.send(2));
        { auto dropped = std::move(second_sender); }
        EXPECT_EQ((co_await rx.recv()).value(), 1);
        EXPECT_EQ((co_await rx.recv()).value(), 2);
        auto end = co_await rx.recv();
        CO_ASSERT(!end);
        EXPECT_EQ(end.error().kind, broadcast::RecvError::Kind::Closed);
    }());
}

TEST(Broadcast, EveryWaitingReceiverIsWoken) {
    const int total = run_threaded([]() -> awaitable<int> {
        auto [tx, rx] = broadcast::channel<int>(16);
        auto executor = co_await current_executor();
        std::vector<JoinHandle<int>> receivers;
        for (int i = 0; i < 8; ++i) {
            // The receiver is a parameter, which the coroutine frame owns: a capture would die
            // with the lambda at the end of this statement.
            receivers.push_back(spawn(executor, [](broadcast::Receiver<int> rx) -> awaitable<int> {
                int sum = 0;
                while (auto value = co_await rx.recv()) {
                    sum += *value;
                }
                co_return sum;
            }(tx.subscribe())));
        }
        { auto dropped = std::move(rx); }
        for (int i = 1; i <= 10; ++i) {
            EXPECT_TRUE(tx.send(i));
            // Gives the receivers time to wait again between sends. The total does not depend on
            // it: all 10 values fit the window of 16, so a slow receiver cannot lag, which would
            // end its loop early.
            co_await sleep(std::chrono::microseconds(100));
        }
        { auto dropped = std::move(tx); }
        int all = 0;
        // Joined only after the last sender is gone, as that is what ends the receivers' loops.
        for (auto& receiver : receivers) {
            all += (co_await receiver.join()).value();
        }
        co_return all;
    }());
    EXPECT_EQ(total, 8 * 55);
}

TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverHasThemOrIsGone) {
    auto value = std::make_shared<int>(1);
    auto [tx, first] = broadcast::channel<std::shared_ptr<int>>(4);
    auto second = tx.subscribe();
    EXPECT_TRUE(tx.send(value));
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_TRUE(first.try_recv());
    // The copy `first` took died with its statement; the channel still keeps its own for `second`.
    EXPECT_EQ(value.use_count(), 2);
    { auto dropped = std::move(second); }
    EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
