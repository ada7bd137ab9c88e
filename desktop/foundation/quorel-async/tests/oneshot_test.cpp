/*
 * Checks the oneshot channel, which carries a single reply from a sender to a receiver. A
 * successful send uses up the sender, which is why it is called on an rvalue; a sender destroyed
 * without sending closes the channel instead. The receiver can wait with recv, poll with try_recv
 * or take part in a select, and a value it has not taken stays available.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support.hpp"

namespace {

using namespace quorel_async;
using namespace quorel_async::testing;
using namespace std::chrono_literals;

TEST(Oneshot, ReplyReachesAWaitingReceiver) {
    run([]() -> awaitable<void> {
        auto [reply, answer] = oneshot::channel<std::string>();
        spawn(co_await current_executor(), [](oneshot::Sender<std::string> reply) -> awaitable<void> {
            // The pause gives the receiver time to start waiting, so the reply has to wake it.
            co_await sleep(1ms);
            EXPECT_TRUE(std::move(reply).send("done"));
        }(std::move(reply)));
        EXPECT_EQ((co_await answer.recv()).value(), "done");
    }());
}

TEST(Oneshot, DroppedSenderTellsTheWaiterChannelClosed) {
    run([]() -> awaitable<void> {
        auto [reply, answer] = oneshot::channel<int>();
        spawn(co_await current_executor(), [](oneshot::Sender<int> reply) -> awaitable<void> {
            co_await sleep(1ms);
            // The local dies when the coroutine ends, which destroys the sender without a reply
            // and wakes the waiter with an error.
            auto dropped = std::move(reply);
        }(std::move(reply)));
        auto got = co_await answer.recv();
        CO_ASSERT(!got);
        EXPECT_EQ(got.error().message(), "channel closed");
    }());
}

TEST(Oneshot, SendToADroppedReceiverGivesTheValueBack) {
    auto [reply, answer] = oneshot::channel<std::unique_ptr<int>>();
    EXPECT_FALSE(reply.is_closed());
    { auto dropped = std::move(answer); }
    EXPECT_TRUE(reply.is_closed());
    // The value is move-only, so a failed send has to carry it back in the error.
    auto sent = std::move(reply).send(std::make_unique<int>(5));
    ASSERT_FALSE(sent);
    EXPECT_EQ(*sent.error().value, 5);
}

TEST(Oneshot, TryRecvTellsEmptyValueAndClosed) {
    auto [reply, answer] = oneshot::channel<int>();
    EXPECT_EQ(answer.try_recv().error(), TryRecvError::Empty);
    EXPECT_TRUE(std::move(reply).send(3));
    EXPECT_EQ(answer.try_recv().value(), 3);
    // Taken once; nothing more will come.
    EXPECT_EQ(answer.try_recv().error(), TryRecvError::Closed);
}

// A reply that arrives while its receive loses a select stays for the next
// receive.
TEST(Oneshot, ReceiveThatLosesASelectLeavesTheValue) {
    run([]() -> awaitable<void> {
        auto [reply, answer] = oneshot::channel<int>();
        CancellationToken token;
        token.cancel();
        EXPECT_TRUE(std::move(reply).send(8));
        bool cancelled_won = false;
        for (int round = 0; round < 64 && !cancelled_won; ++round) {
            // Both branches are ready before the select starts, so either may win.
            auto event = co_await select(token.cancelled_op(), answer.recv_op());
            cancelled_won = event.index() == 0;
            if (!cancelled_won) {
                // Here the receive won and took the value, so the test ends; another receive would
                // find nothing.
                EXPECT_EQ(std::get<1>(event).value(), 8);
                co_return;
            }
        }
        // Reached when the token won: the receive that lost must have left 8 in place.
        EXPECT_EQ((co_await answer.recv()).value(), 8);
    }());
}

}  // namespace
