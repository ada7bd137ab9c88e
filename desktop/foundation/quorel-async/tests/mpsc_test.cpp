/*
 * Checks the bounded and unbounded mpsc channels: value order, capacity, closing from either end,
 * batch receives and the scheduling of woken tasks. Most asynchronous cases take the same path:
 * spawn a task that has to wait, yield so that it reaches its wait, confirm it has not finished,
 * then act on the other end and join it. An end is dropped by moving it into a local of a small
 * block, whose closing brace destroys it. Coroutine lambdas take their state as parameters, which
 * live in the coroutine frame, because captures would die with the temporary lambda.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace quorel_async;
using namespace quorel_async::testing;
using namespace std::chrono_literals;

TEST(Mpsc, SendWaitsForRoomAndValuesArriveInOrder) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(2);
        auto producer = spawn(co_await current_executor(), [](mpsc::Sender<int> tx) -> awaitable<int> {
            int sent = 0;
            for (int i = 0; i < 5; ++i) {
                if (co_await tx.send(i)) {
                    ++sent;
                }
            }
            co_return sent;
        }(tx));
        co_await yield_now();
        // Two fit; the producer now waits for room with the third.
        EXPECT_FALSE(producer.is_finished());
        // A refused value must leave no mark, so 99 may not turn up among the received values
        // below.
        EXPECT_EQ(tx.try_send(99).error().kind, TrySendError<int>::Kind::Full);
        std::vector<int> got;
        for (int i = 0; i < 5; ++i) {
            // The outer tx stays alive through this loop, so a receive waits for the producer
            // instead of reporting the end.
            got.push_back(*co_await rx.recv());
        }
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
        // The outer value() unwraps how the task ended; the 5 inside it is the producer's own
        // count of successful sends.
        EXPECT_EQ((co_await producer.join()).value(), 5);
    }());
}

TEST(Mpsc, TrySendReportsFullAndClosedAndGivesTheValueBack) {
    auto [tx, rx] = mpsc::channel<std::unique_ptr<int>>(1);
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
    // The element type is move-only, so the caller gets the pointer back only if the error carries
    // it.
    auto full = tx.try_send(std::make_unique<int>(2));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().message(), "no available capacity");
    EXPECT_EQ(*full.error().value, 2);

    { auto dropped = std::move(rx); }
    // The one slot was still occupied when the receiver went, yet the reason must now be Closed
    // and not Full.
    auto closed = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, TrySendError<std::unique_ptr<int>>::Kind::Closed);
    EXPECT_EQ(closed.error().message(), "channel closed");
    EXPECT_EQ(*closed.error().value, 3);
}

TEST(Mpsc, ReceiverSeesTheEndOnlyAfterDrainingWhenTheLastSenderIsDropped) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(4);
        // Copying a sender adds a second owner of the sending side; the channel ends only when
        // both are gone.
        auto second = tx;
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_TRUE(second.try_send(2));
        { auto dropped = std::move(tx); }
        EXPECT_EQ(rx.try_recv().value(), 1);
        { auto dropped = std::move(second); }
        // No sender is left by now, but the value 2 was accepted earlier and has to come out
        // before the end does.
        EXPECT_EQ(co_await rx.recv(), 2);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
    }());
}

TEST(Mpsc, DroppingTheLastSenderWakesAWaitingReceiver) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(1);
        // The receiver moves into the task, so tx is the only thing that can still end its wait.
        auto receiver = spawn(co_await current_executor(), [](mpsc::Receiver<int> rx) -> awaitable<bool> {
            co_return !(co_await rx.recv()).has_value();
        }(std::move(rx)));
        co_await yield_now();
        EXPECT_FALSE(receiver.is_finished());
        { auto dropped = std::move(tx); }
        EXPECT_TRUE((co_await receiver.join()).value());
    }());
}

TEST(Mpsc, DroppingTheReceiverFailsWaitingAndLaterSendsWithTheirValues) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<std::string>(1);
        EXPECT_TRUE(tx.try_send("queued"));
        auto waiting = spawn(co_await current_executor(), [](mpsc::Sender<std::string> tx) -> awaitable<std::string> {
            auto sent = co_await tx.send("waiting");
            // On failure the string is moved out of the error, so the join below shows whether the
            // waiting value came back intact.
            co_return sent ? std::string("sent") : std::move(sent.error().value);
        }(tx));
        co_await yield_now();
        EXPECT_FALSE(waiting.is_finished());
        { auto dropped = std::move(rx); }
        EXPECT_EQ((co_await waiting.join()).value(), "waiting");
        // With the receiver gone this send has to complete at once with an error; waiting for room
        // would never end.
        auto later = co_await tx.send("later");
        // The ASSERT macros of gtest contain a plain return, which a coroutine may not have, hence
        // CO_ASSERT. It guards the reads of error() that follow.
        CO_ASSERT(!later);
        EXPECT_EQ(later.error().message(), "channel closed");
        EXPECT_EQ(later.error().value, "later");
        EXPECT_TRUE(tx.is_closed());
    }());
}

TEST(Mpsc, DroppingTheReceiverDestroysQueuedValues) {
    auto value = std::make_shared<int>(7);
    auto [tx, rx] = mpsc::channel<std::shared_ptr<int>>(2);
    EXPECT_TRUE(tx.try_send(value));
    // One reference is the local, the other is the copy sitting in the queue.
    EXPECT_EQ(value.use_count(), 2);
    { auto dropped = std::move(rx); }
    // The sender still exists here, so dropping the receiver alone must have destroyed the queued
    // copy.
    EXPECT_EQ(value.use_count(), 1);
}

// A receive takes the whole queue at once; values taken but not yet handed
// out still count against the capacity, keep their order, and go with the
// receiver when it is dropped.
TEST(Mpsc, ValuesTakenAheadStillCountAgainstTheCapacity) {
    auto [tx, rx] = mpsc::channel<std::shared_ptr<int>>(3);
    std::vector<std::shared_ptr<int>> sent;
    auto send = [&] {
        // The size is read before the push, so each value equals its index in sent: 0, 1, 2 and so
        // on. The vector keeps one reference, and an accepted send adds a second.
        sent.push_back(std::make_shared<int>(static_cast<int>(sent.size())));
        return tx.try_send(sent.back()).has_value();
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(send());
    }
    // This receive takes 0, 1 and 2 out of the queue together but hands out only 0. Capacity 3
    // less the held 1 and 2 leaves room for one send, so 3 is accepted and 4 refused.
    EXPECT_EQ(*rx.try_recv().value(), 0);
    EXPECT_TRUE(send());
    EXPECT_FALSE(send());
    // The refused pointer leaves the list again, so sent lists accepted values only and the next
    // attempt is numbered 4 once more.
    sent.pop_back();
    EXPECT_EQ(*rx.try_recv().value(), 1);
    EXPECT_TRUE(send());
    EXPECT_FALSE(send());
    sent.pop_back();
    EXPECT_EQ(*rx.try_recv().value(), 2);
    { auto dropped = std::move(rx); }
    // By now 0, 1 and 2 were handed out and 3 and 4 were still in the channel; a count of 1 for
    // each means that the channel kept no reference.
    for (const auto& value : sent) {
        EXPECT_EQ(value.use_count(), 1);
    }
}

TEST(Mpsc, CloseRefusesSendsButKeepsQueuedValues) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(2);
        EXPECT_TRUE(tx.try_send(1));
        rx.close();
        // One of the two slots is free, so the refusal comes from the close and not from a lack of
        // room.
        EXPECT_FALSE(co_await tx.send(2));
        EXPECT_EQ(co_await rx.recv(), 1);
        // The end is reported although tx is still alive: close alone is enough once the queue is
        // empty.
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }());
}

// The receiver is shared here only so that another task can close it while a
// receive waits: that receive gets the end rather than waiting for ever.
TEST(Mpsc, CloseWakesAWaitingReceive) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(1);
        auto shared = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
        auto receiver = spawn(co_await current_executor(), [](std::shared_ptr<mpsc::Receiver<int>> rx) -> awaitable<bool> {
            co_return !(co_await rx->recv()).has_value();
        }(shared));
        co_await yield_now();
        CO_ASSERT(!receiver.is_finished());
        shared->close();
        // The limit turns a missed wake into a failed check instead of a hanging test.
        auto ended = co_await timeout(10s, receiver.join());
        CO_ASSERT(ended.has_value());
        EXPECT_TRUE(ended->value());
        // The queue is empty, so only the close can refuse this value.
        EXPECT_FALSE(tx.try_send(1));
    }());
}

// A sender that gives up waiting for room (here through a time limit) leaves
// no trace: its value is not queued, and the room that appears later goes to
// the senders still waiting, in order.
TEST(Mpsc, CancelledSendWhileWaitingForRoomLeavesTheChannelIntact) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(1);
        EXPECT_TRUE(tx.try_send(0));
        auto executor = co_await current_executor();
        auto first = spawn(executor, [](mpsc::Sender<int> tx) -> awaitable<bool> {
            // False here means that the 5ms ran out first: the only slot holds 0 until both tasks
            // have been started and this one joined.
            co_return (co_await timeout(5ms, tx.send_op(1))).has_value();
        }(tx));
        auto second = spawn(executor, [](mpsc::Sender<int> tx) -> awaitable<bool> {
            co_return (co_await tx.send(2)).has_value();
        }(tx));
        EXPECT_FALSE((co_await first.join()).value());
        // Taking 0 frees the slot. It has to pass to the second sender; if the abandoned wait
        // still had a claim, the room would be lost or 1 would be queued.
        EXPECT_EQ(co_await rx.recv(), 0);
        EXPECT_TRUE((co_await second.join()).value());
        EXPECT_EQ(co_await rx.recv(), 2);
        // Empty and not Closed, because the outer tx still exists.
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
        // The capacity is whole again.
        EXPECT_TRUE(tx.try_send(3));
        EXPECT_FALSE(tx.try_send(4));
    }());
}

// A batch appends what is queued, up to its limit and in order, after the
// values a plain receive took ahead; its room is free at once, so a waiting
// sender gets on; the end comes only once the queue is drained.
TEST(Mpsc, ReceivingManyTakesWhatIsQueuedInOrderUpToTheLimit) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(3);
        for (int i = 1; i <= 3; ++i) {
            EXPECT_TRUE(tx.try_send(i));
        }
        EXPECT_EQ(co_await rx.recv(), 1);
        // The receive above holds 2 and 3 aside, which fill two of the three places, so 4 takes
        // the last one.
        EXPECT_TRUE(tx.try_send(4));
        std::vector<int> got;
        // Only the values held aside are returned, 2 and 3, although the limit is 8 and 4 is
        // queued as well; the next call brings 4. A short batch therefore does not mean that the
        // channel is empty.
        EXPECT_EQ(co_await rx.recv_many(got, 8), 2U);
        EXPECT_EQ(co_await rx.recv_many(got, 8), 1U);
        EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));

        for (int i = 5; i <= 7; ++i) {
            EXPECT_TRUE(tx.try_send(i));
        }
        auto waiting = spawn(co_await current_executor(), [](mpsc::Sender<int> tx) -> awaitable<bool> {
            co_return (co_await tx.send(8)).has_value();
        }(tx));
        co_await yield_now();
        CO_ASSERT(!waiting.is_finished());
        got.clear();
        // Taking 5 and 6 frees two places at once: the waiting 8 gets one, and the other is left
        // for 9 below.
        EXPECT_EQ(co_await rx.recv_many(got, 2), 2U);
        EXPECT_EQ(got, (std::vector<int>{5, 6}));
        auto sent = co_await timeout(10s, waiting.join());
        CO_ASSERT(sent.has_value());
        EXPECT_TRUE(sent->value());
        // 7 and 8 are queued: one more fits.
        EXPECT_TRUE(tx.try_send(9));
        EXPECT_FALSE(tx.try_send(10));

        { auto dropped = std::move(tx); }
        got.clear();
        EXPECT_EQ(co_await rx.recv_many(got, 8), 3U);
        EXPECT_EQ(got, (std::vector<int>{7, 8, 9}));
        // Zero marks the end, since a batch otherwise waits for at least one value. The vector
        // keeps its earlier contents, so callers must go by the returned count and not by its
        // size.
        EXPECT_EQ(co_await rx.recv_many(got, 8), 0U);
        EXPECT_EQ(got.size(), 3U);
    }());
}

// A batch receive waits for the first value; one abandoned while it waits
// (here through a time limit) takes nothing, and closing ends one that waits.
TEST(Mpsc, ReceivingManyWaitsForAValueOrTheEnd) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = mpsc::channel<int>(4);
        std::vector<int> got;
        EXPECT_FALSE(co_await timeout(5ms, rx.recv_many(got, 4)));
        EXPECT_TRUE(tx.try_send(1));
        // The value sent after the abandoned wait arrives here, so that wait neither consumed it
        // nor left a claim on it.
        EXPECT_EQ(co_await rx.recv_many(got, 4), 1U);
        EXPECT_EQ(got, (std::vector<int>{1}));

        auto shared = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
        // The returned vector starts empty in each task, so an empty result stands for the end of
        // the channel.
        auto batch = [](std::shared_ptr<mpsc::Receiver<int>> rx) -> awaitable<std::vector<int>> {
            std::vector<int> got;
            co_await rx->recv_many(got, 4);
            co_return got;
        };
        auto receiver = spawn(co_await current_executor(), batch(shared));
        co_await yield_now();
        CO_ASSERT(!receiver.is_finished());
        EXPECT_TRUE(tx.try_send(2));
        auto two = co_await timeout(10s, receiver.join());
        CO_ASSERT(two.has_value());
        EXPECT_EQ(two->value(), std::vector<int>(1, 2));

        // The first task has been joined by now, so the shared receiver still has one receive at a
        // time.
        auto ended = spawn(co_await current_executor(), batch(shared));
        co_await yield_now();
        CO_ASSERT(!ended.is_finished());
        shared->close();
        auto none = co_await timeout(10s, ended.join());
        CO_ASSERT(none.has_value());
        EXPECT_TRUE(none->value().empty());
    }());
}

TEST(Mpsc, UnboundedSendNeverWaits) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(tx.send(i));
    }
    long long sum = 0;
    // The condition tests whether a value is present, not the value, so the leading 0 does not
    // stop the loop. It stops when the queue is empty.
    while (auto value = rx.try_recv()) {
        sum += *value;
    }
    EXPECT_EQ(sum, 10000LL * 9999 / 2);
    { auto dropped = std::move(rx); }
    // An unbounded send is a plain call and can still fail, but only a closed channel is tested
    // here; the error hands the value back.
    EXPECT_EQ(tx.send(1).error().value, 1);
}

// Threads outside the runtime feed and drain channels with the blocking calls.
TEST(Mpsc, BlockingCallsBridgePlainThreads) {
    auto [tx, rx] = mpsc::channel<int>(1);
    // The thread's closure owns the only sender. When the thread ends the closure is destroyed,
    // the channel closes and the receiving loop below stops.
    std::jthread producer([tx = std::move(tx)] {
        for (int i = 1; i <= 100; ++i) {
            ASSERT_TRUE(tx.blocking_send(i));
        }
    });
    long long sum = 0;
    while (auto value = rx.blocking_recv()) {
        sum += *value;
    }
    EXPECT_EQ(sum, 5050);
}

// Received one by one and in batches; each producer's values keep their order.
TEST(Mpsc, ManyProducersOnManyThreadsLoseNothing) {
    constexpr int kProducers = 8;
    constexpr int kEach = 2000;
    // Zero is no valid batch limit, so it stands here for the rounds that receive one value at a
    // time.
    for (const std::size_t batch : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
        SCOPED_TRACE(batch);
        const int in_order = run_threaded([](std::size_t batch) -> awaitable<int> {
            auto [tx, rx] = mpsc::channel<int>(16);
            auto executor = co_await current_executor();
            for (int p = 0; p < kProducers; ++p) {
                spawn(executor, [](mpsc::Sender<int> tx, int p) -> awaitable<void> {
                    for (int i = 1; i <= kEach; ++i) {
                        (void)co_await tx.send(p * kEach + i);
                    }
                }(tx, p));
            }
            { auto dropped = std::move(tx); }
            // Each producer counts from 1, so that is the first value expected from every one of
            // them. The original sender is already dropped, which lets the loops below end once
            // the producers finish.
            std::vector<int> next(kProducers, 1);
            int in_order = 0;
            auto take = [&](int value) {
                // Subtracting 1 first keeps the last value of a producer with its owner: 2000
                // gives 1999 / 2000 = 0, and 2001 gives 2000 / 2000 = 1 with 2001 - 2000 = 1 as
                // its count.
                const int p = (value - 1) / kEach;
                // A lost, repeated or reordered value does not match and is not counted, which
                // leaves the total short of 8 * 2000 = 16000.
                if (value - p * kEach == next[p]) {
                    ++next[p];
                    ++in_order;
                }
            };
            if (batch == 0) {
                while (auto value = co_await rx.recv()) {
                    take(*value);
                }
            } else {
                std::vector<int> values;
                while (co_await rx.recv_many(values, batch) != 0) {
                    EXPECT_LE(values.size(), batch);
                    for (int value : values) {
                        take(value);
                    }
                    // A batch is appended, so without this the earlier values would be taken again
                    // and the size check would fail.
                    values.clear();
                }
            }
            co_return in_order;
        }(batch));
        EXPECT_EQ(in_order, kProducers * kEach);
    }
}

// Each reply wakes a task that waits for it while the waker is about to wait
// itself: the worker that wakes runs the woken task next.
TEST(Mpsc, RepliesBetweenTasksOfOneRuntimeArriveInOrder) {
    constexpr int kRounds = 2000;
    const int answered = run_threaded(
        []() -> awaitable<int> {
            auto [ping_tx, ping_rx] = mpsc::channel<int>(1);
            auto [pong_tx, pong_rx] = mpsc::channel<int>(1);
            spawn(co_await current_executor(),
                  [](mpsc::Receiver<int> ping, mpsc::Sender<int> pong) -> awaitable<void> {
                      // The loop ends when ping_tx is destroyed along with the outer coroutine; no
                      // one joins this task.
                      while (auto value = co_await ping.recv()) {
                          (void)co_await pong.send(*value + 1);
                      }
                  }(std::move(ping_rx), std::move(pong_tx)));
            int answered = 0;
            for (int i = 0; i < kRounds; ++i) {
                (void)co_await ping_tx.send(i);
                // The received optional is compared directly, so a closed channel counts as a
                // wrong answer and does not stop the test.
                if (co_await pong_rx.recv() == i + 1) {
                    ++answered;
                }
            }
            co_return answered;
        }(),
        2);
    EXPECT_EQ(answered, kRounds);
}

// A task that wakes another and then keeps its worker busy (after an
// operation that did not wait) must not keep the woken task to itself.
TEST(Mpsc, AWokenTaskRunsOnAnotherWorkerWhileItsWakerKeepsRunning) {
    // Two workers are needed: one is kept busy by the waker, the other has to pick up the woken
    // task.
    auto runtime = Runtime::multi_thread("async-test", 2);
    auto [tx, rx] = mpsc::channel<int>(1);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto woken = runtime.spawn([](mpsc::Receiver<int> rx, std::shared_ptr<std::atomic<bool>> ran) -> awaitable<void> {
        (void)co_await rx.recv();
        *ran = true;
    }(std::move(rx), ran));
    const bool seen = runtime.block_on(
        [](mpsc::Sender<int> tx, std::shared_ptr<std::atomic<bool>> ran) -> awaitable<bool> {
            // Lets the receiver start waiting first.
            co_await sleep(50ms);
            // This second channel has a free slot and a living receiver, so its send completes
            // without waiting. That is the operation after the wake which must not pin the woken
            // task to this worker.
            auto [other_tx, other_rx] = mpsc::channel<int>(1);
            (void)co_await tx.send(1);
            (void)co_await other_tx.send(2);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // The loop spins without co_await on purpose, so this worker runs nothing else; ran
            // can turn true only through the other one. The deadline bounds a failure.
            while (!*ran && std::chrono::steady_clock::now() < deadline) {
            }
            co_return ran->load();
        }(std::move(tx), ran));
    EXPECT_TRUE(seen);
    EXPECT_TRUE(woken.blocking_join().has_value());
}

}  // namespace

namespace {

TEST(ChannelDeathTest, ZeroCapacityOrBatchLimitIsFatal) {
    // The threadsafe style runs each death statement in a freshly executed test process instead of
    // a bare fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quorel_async::mpsc::channel<int>(0), ::testing::ExitedWithCode(101),
                "mpsc channel capacity must be greater than zero");
    EXPECT_EXIT(quorel_async::broadcast::channel<int>(0), ::testing::ExitedWithCode(101),
                "broadcast channel capacity must be greater than zero");
    auto [tx, rx] = quorel_async::mpsc::channel<int>(1);
    std::vector<int> into;
    // The result is not awaited, so the limit has to be checked without the receive ever being
    // resumed.
    EXPECT_EXIT((void)rx.recv_many(into, 0), ::testing::ExitedWithCode(101),
                "a batch receive needs a limit greater than zero");
}

}  // namespace
