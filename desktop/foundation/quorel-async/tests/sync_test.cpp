/*
 * Checks cancellation tokens, the mutex, the reader-writer lock and the shutdown signal from tasks
 * and plain threads. Tests that depend on a set order of steps use the current-thread runtime,
 * where yield_now lets a spawned task reach its wait before the test goes on. Tests of real
 * parallelism use run_threaded with its four workers. Tasks often borrow locks that live in the
 * test's own frame, so they are joined before that frame ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace quorel_async;
using namespace quorel_async::testing;
using namespace std::chrono_literals;

// Cancellation travels down the tree and not up: child reaches grandchild but leaves parent alone.
// A copy is the same token, so a waiter on copy wakes when parent is cancelled.
TEST(CancellationToken, CancelWakesWaitersAndReachesChildrenOnly) {
    run([]() -> awaitable<void> {
        CancellationToken parent;
        CancellationToken child = parent.child_token();
        CancellationToken grandchild = child.child_token();
        CancellationToken copy = parent;
        EXPECT_EQ(copy, parent);

        child.cancel();
        EXPECT_TRUE(grandchild.is_cancelled());
        EXPECT_FALSE(parent.is_cancelled());

        auto waiter = spawn(co_await current_executor(), copy.cancelled());
        auto second_child = parent.child_token();
        // Lets the waiter start and suspend. Without this it would count as unfinished merely
        // because it had not run yet.
        co_await yield_now();
        EXPECT_FALSE(waiter.is_finished());
        parent.cancel();
        // Cancelling twice must change nothing. After that, a child made from the cancelled parent
        // starts out cancelled, and waiting on the parent returns at once.
        parent.cancel();
        EXPECT_TRUE((co_await waiter.join()).has_value());
        EXPECT_TRUE(second_child.is_cancelled());
        EXPECT_TRUE(parent.child_token().is_cancelled());
        co_await parent.cancelled();
    }());
}

TEST(CancellationToken, CanBeCancelledFromAPlainThread) {
    CancellationToken token;
    run_threaded([](CancellationToken token) -> awaitable<void> {
        // The cancel may land before or after the wait below begins; the wait has to end in both
        // cases.
        std::jthread canceller([token] { token.cancel(); });
        co_await token.cancelled();
    }(token));
    EXPECT_TRUE(token.is_cancelled());
}

// Lock order is request order, and a guard held across waits keeps others out.
TEST(Mutex, GrantsInRequestOrderAndHoldsAcrossWaits) {
    const auto order = run([]() -> awaitable<std::vector<int>> {
        Mutex<std::vector<int>> log;
        auto executor = co_await current_executor();
        std::vector<JoinHandle<void>> tasks;
        {
            auto guard = co_await log.lock();
            for (int i = 1; i <= 4; ++i) {
                tasks.push_back(spawn(executor, [](Mutex<std::vector<int>>& log, int i) -> awaitable<void> {
                    auto guard = co_await log.lock();
                    guard->push_back(i);
                    // Suspends with the lock held. If another task could get in here, the pairs in
                    // the log would interleave, as in 1, 2, 1, 2.
                    co_await sleep(1ms);
                    guard->push_back(i);
                }(log, i)));
                // Each task gets to queue for the lock before the next is spawned, which fixes the
                // request order as 1, 2, 3, 4.
                co_await yield_now();
            }
            EXPECT_FALSE(log.try_lock());
            // The four waiters stay parked during this sleep, so 0 is still the first entry
            // although they asked for the lock earlier.
            co_await sleep(2ms);
            guard->push_back(0);
        }
        for (auto& task : tasks) {
            EXPECT_TRUE(co_await task.join());
        }
        co_return *log.try_lock().value();
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 1, 2, 2, 3, 3, 4, 4}));
}

// A lock wait that gives up (here through a time limit) does not keep the
// lock from the next one in line.
TEST(Mutex, AbandonedWaitPassesTheLockOn) {
    run([]() -> awaitable<void> {
        Mutex<int> value(0);
        auto executor = co_await current_executor();
        auto held = value.try_lock();
        auto impatient = spawn(executor, [](Mutex<int>& value) -> awaitable<bool> {
            co_return (co_await timeout(1ms, value.lock())).has_value();
        }(value));
        auto patient = spawn(executor, [](Mutex<int>& value) -> awaitable<int> {
            auto guard = co_await value.lock();
            co_return ++*guard;
        }(value));
        // Joined while held still owns the lock, so the time limit is what ends this wait. Only
        // then is the lock released, and patient must get it and raise 0 to 1.
        EXPECT_FALSE((co_await impatient.join()).value());
        held.reset();
        EXPECT_EQ((co_await patient.join()).value(), 1);
        EXPECT_TRUE(value.try_lock());
    }());
}

// Tasks on several workers update plain data under the locks; a lock that
// let two writers in, or a reader in with a writer, shows as a torn pair or a
// lost increment (and as a race under ThreadSanitizer).
TEST(Locks, ExcludeAcrossWorkerThreads) {
    struct Pair {
        long first = 0;
        long second = 0;
    };
    const auto [counted, torn] = run_threaded([]() -> awaitable<std::pair<long, int>> {
        Mutex<long> counter(0);
        RwLock<Pair> pair;
        std::atomic<int> torn_reads = 0;
        auto executor = co_await current_executor();
        std::vector<JoinHandle<void>> tasks;
        for (int t = 0; t < 8; ++t) {
            tasks.push_back(spawn(executor, [](Mutex<long>& counter, RwLock<Pair>& pair,
                                               std::atomic<int>& torn_reads) -> awaitable<void> {
                for (int i = 0; i < 300; ++i) {
                    {
                        // This guard ends with its block, before the pair is locked, so no task
                        // holds both locks at once.
                        auto guard = co_await counter.lock();
                        ++*guard;
                    }
                    if (i % 3 == 0) {
                        auto guard = co_await pair.write();
                        ++guard->first;
                        // Other tasks run while the pair is unequal, for example 1 and 0, so a
                        // reader let in now would count a torn read.
                        co_await yield_now();
                        ++guard->second;
                    } else {
                        auto guard = co_await pair.read();
                        if (guard->first != guard->second) {
                            ++torn_reads;
                        }
                    }
                }
            }(counter, pair, torn_reads)));
        }
        for (auto& task : tasks) {
            (void)co_await task.join();
        }
        co_return std::pair{*counter.try_lock().value(), torn_reads.load()};
    }());
    EXPECT_EQ(counted, 8 * 300);
    EXPECT_EQ(torn, 0);
}

// A plain thread blocks in the same queue as the tasks: it waits while a
// task holds the lock, and tasks and threads never meet inside it.
TEST(Mutex, PlainThreadsBlockBesideTasks) {
    Mutex<long> counter(0);
    std::atomic<bool> thread_waited = false;
    run_threaded([](Mutex<long>& counter, std::atomic<bool>& thread_waited) -> awaitable<void> {
        auto executor = co_await current_executor();
        // Declared outside the block so that its joining destructor runs after the guard is gone.
        // Inside, it would wait for a thread that is itself waiting for the lock.
        std::jthread blocked;
        {
            auto guard = co_await counter.lock();
            blocked = std::jthread([&counter, &thread_waited] {
                auto guard = counter.blocking_lock();
                // The counter starts at 0 and becomes 1 just before the guard is released, so
                // reading 1 proves that the thread waited.
                thread_waited = *guard == 1;
            });
            // The thread cannot get in before this task lets go.
            co_await sleep(50ms);
            *guard = 1;
        }
        blocked.join();
        std::vector<JoinHandle<void>> tasks;
        // These join when the coroutine body ends, so their increments are complete before
        // run_threaded returns.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            tasks.push_back(spawn(executor, [](Mutex<long>& counter) -> awaitable<void> {
                for (int i = 0; i < 200; ++i) {
                    auto guard = co_await counter.lock();
                    ++*guard;
                }
            }(counter)));
            threads.emplace_back([&counter] {
                for (int i = 0; i < 200; ++i) {
                    auto guard = counter.blocking_lock();
                    ++*guard;
                }
            });
        }
        for (auto& task : tasks) {
            (void)co_await task.join();
        }
    }(counter, thread_waited));
    EXPECT_TRUE(thread_waited);
    // One from the first block, then four tasks and four threads adding 200 each: 1601.
    EXPECT_EQ(*counter.try_lock().value(), 1 + 8 * 200);
}

TEST(RwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
    run([]() -> awaitable<void> {
        RwLock<std::string> text("a");
        auto executor = co_await current_executor();
        auto first = co_await text.read();
        auto second = text.try_read();
        CO_ASSERT(second);
        EXPECT_EQ(**second, "a");
        EXPECT_FALSE(text.try_write());

        auto writer = spawn(executor, [](RwLock<std::string>& text) -> awaitable<void> {
            auto guard = co_await text.write();
            *guard = "b";
        }(text));
        // Gives the writer time to queue behind the two read guards; the try_read below depends on
        // it being in line.
        co_await yield_now();
        // The writer is in line: a new reader waits behind it.
        EXPECT_FALSE(text.try_read());
        auto reader = spawn(executor, [](RwLock<std::string>& text) -> awaitable<std::string> {
            co_return *co_await text.read();
        }(text));
        co_await yield_now();
        EXPECT_FALSE(writer.is_finished());
        { auto released = std::move(first); }
        // The writer gets in only when both read guards are gone; first was released just above by
        // moving it into a local that ended at once.
        second.reset();
        EXPECT_TRUE(co_await writer.join());
        // Reading "b" shows that the reader, which queued after the writer, was also served after
        // it.
        EXPECT_EQ((co_await reader.join()).value(), "b");
    }());
}

TEST(ShutdownSignal, StopIsRequestedAndReportedThroughEveryCopy) {
    run([]() -> awaitable<void> {
        ShutdownSignal signal;
        auto actor = spawn(co_await current_executor(), [](ShutdownSignal signal) -> awaitable<int> {
            // Held for the whole life of the actor; its destruction at the end of the coroutine
            // reports completion, which shutdown waits for.
            auto stopped = signal.complete_on_exit();
            // Nothing is ever sent, and keeping tx alive keeps the channel open, so only the stop
            // request can end the select, giving index 0.
            auto [tx, rx] = mpsc::channel<int>(1);
            auto event = co_await select(signal.requested_op(), rx.recv_op());
            co_return static_cast<int>(event.index());
        }(signal));
        // Lets the actor reach its select, so the next check sees a running actor rather than one
        // that has not started.
        co_await yield_now();
        EXPECT_FALSE(signal.is_completed());
        co_await signal.shutdown();
        EXPECT_TRUE(signal.is_requested());
        EXPECT_TRUE(signal.is_completed());
        EXPECT_EQ((co_await actor.join()).value(), 0);
        // An actor that has stopped already makes a later stop return at once.
        co_await signal.shutdown();
    }());
}

}  // namespace
