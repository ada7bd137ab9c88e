#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "quorel_panic/panic.hpp"
#include "quorel_sys/thread.hpp"
#include "test_support.hpp"

namespace {

using namespace quorel_async;
using namespace quorel_async::testing;
using namespace std::chrono_literals;

// Collects what the panic hooks report while it lives.
class ReportedPanics {
public:
    ReportedPanics() {
        quorel_panic::add_hook([this](std::string_view message) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(message);
        });
    }
    ~ReportedPanics() { quorel_panic::clear_hooks(); }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Every worker must be busy at once for the latch to open, so this proves the
// number of workers; each reports its thread's name.
std::set<std::string> names_of_busy_workers(Runtime& runtime, std::size_t workers) {
    std::latch all_running(static_cast<std::ptrdiff_t>(workers));
    std::mutex mutex;
    std::set<std::string> names;
    std::vector<JoinHandle<void>> tasks;
    for (std::size_t i = 0; i < workers; ++i) {
        tasks.push_back(runtime.spawn([](std::latch& all_running, std::mutex& mutex,
                                         std::set<std::string>& names) -> awaitable<void> {
            all_running.arrive_and_wait();
            std::lock_guard lock(mutex);
            names.insert(quorel_sys::current_thread_name());
            co_return;
        }(all_running, mutex, names)));
    }
    for (auto& task : tasks) {
        EXPECT_TRUE(task.blocking_join());
    }
    return names;
}

TEST(Runtime, MultiThreadRunsOneNamedWorkerPerProcessorByDefault) {
    auto runtime = Runtime::multi_thread("main-runtime");
    EXPECT_EQ(names_of_busy_workers(runtime, std::max(1U, std::thread::hardware_concurrency())),
              std::set<std::string>{"main-runtime"});
    auto three = Runtime::multi_thread("three", 3);
    EXPECT_EQ(names_of_busy_workers(three, 3), std::set<std::string>{"three"});
}

TEST(Runtime, CurrentThreadRunsItsTasksOnTheThreadInBlockOn) {
    auto runtime = Runtime::current_thread("runtime");
    auto early = runtime.spawn([]() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    const auto inside = runtime.block_on([](JoinHandle<std::thread::id> early) -> awaitable<std::thread::id> {
        auto spawned = spawn(co_await current_executor(),
                             []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
        EXPECT_EQ((co_await early.join()).value(), std::this_thread::get_id());
        co_return (co_await spawned.join()).value();
    }(std::move(early)));
    EXPECT_EQ(inside, std::this_thread::get_id());
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
    EXPECT_EQ(run([]() -> awaitable<int> { co_return 3; }()), 3);
    EXPECT_THROW(run([]() -> awaitable<void> { throw std::runtime_error("boom"); co_return; }()), std::runtime_error);
    EXPECT_THROW(run_threaded([]() -> awaitable<void> { throw std::logic_error("bad"); co_return; }()),
                 std::logic_error);
}

// On a worker thread (a panic on the main thread ends the process).
TEST(JoinHandle, ReportsTheValueOrHowTheTaskEndedAbnormally) {
    ReportedPanics reported;
    run_threaded([]() -> awaitable<void> {
        auto executor = co_await current_executor();
        auto value = spawn(executor, []() -> awaitable<std::string> { co_return "ok"; }());
        auto thrown = spawn(executor, []() -> awaitable<std::string> {
            throw std::runtime_error("boom");
            co_return "";
        }());
        auto panicked = spawn(executor, []() -> awaitable<void> {
            quorel_panic::panic("broken invariant: {}", 7);
            co_return;
        }());

        EXPECT_EQ((co_await value.join()).value(), "ok");
        auto failure = co_await thrown.join();
        CO_ASSERT(!failure);
        EXPECT_TRUE(failure.error().is_panic());
        EXPECT_EQ(failure.error().message(), "task ended abnormally: boom");
        auto panic = co_await panicked.join();
        CO_ASSERT(!panic);
        EXPECT_EQ(panic.error().message(), "task ended abnormally: broken invariant: 7");
    }());
    // The panic reported itself when raised; the joined failure is the
    // joiner's to handle.
    EXPECT_EQ(reported.messages(), std::vector<std::string>{"broken invariant: 7"});
}

TEST(JoinHandle, DetachedTaskThatFailsIsReported) {
    ReportedPanics reported;
    run([]() -> awaitable<void> {
        auto executor = co_await current_executor();
        spawn(executor, []() -> awaitable<void> {
            co_await sleep(1ms);
            throw std::runtime_error("lost");
        }());
        auto unjoined = spawn(executor, []() -> awaitable<void> {
            throw std::runtime_error("unjoined");
            co_return;
        }());
        co_await sleep(5ms);
        EXPECT_TRUE(unjoined.is_finished());
    }());
    EXPECT_EQ(reported.messages(),
              (std::vector<std::string>{"task ended abnormally: lost", "task ended abnormally: unjoined"}));
}

// Dropping a runtime destroys its unfinished tasks where they wait, which
// releases what they held (here a receiver, so the sender sees it closed),
// and their joiners learn that they were cancelled.
TEST(Runtime, DroppingItCancelsUnfinishedTasks) {
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded);
        auto [tx, rx] = mpsc::channel<int>(1);
        std::optional<JoinHandle<int>> parked;
        std::optional<JoinHandle<void>> sleeping;
        {
            auto runtime = threaded ? Runtime::multi_thread("doomed", 2) : Runtime::current_thread("doomed");
            parked = runtime.spawn([](mpsc::Receiver<int> rx) -> awaitable<int> { co_return *co_await rx.recv(); }(
                std::move(rx)));
            sleeping = runtime.spawn(sleep(1h));
            runtime.block_on(sleep(1ms));
        }
        EXPECT_TRUE(tx.is_closed());
        auto outcome = parked->blocking_join();
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().is_cancelled());
        EXPECT_EQ(outcome.error().message(), "task was cancelled");
        EXPECT_TRUE(sleeping->blocking_join().error().is_cancelled());
    }
}

// Enough parked tasks to need several of the registry's blocks of places;
// every other one is woken from this thread first (a place given back by a
// thread that does not drive the runtime), so the rest are spread over
// reused and fresh places when the runtime goes.
TEST(Runtime, DroppingItCancelsEveryParkedTaskHoweverManyAreParked) {
    constexpr int kTasks = 300;
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded);
        std::vector<mpsc::Sender<int>> senders;
        std::vector<JoinHandle<int>> tasks;
        {
            auto runtime = threaded ? Runtime::multi_thread("doomed", 2) : Runtime::current_thread("doomed");
            auto park_twice = [](mpsc::Receiver<int> rx) -> awaitable<int> {
                const int first = *co_await rx.recv();
                co_return first + *co_await rx.recv();
            };
            for (int i = 0; i < kTasks; ++i) {
                auto [tx, rx] = mpsc::channel<int>(1);
                senders.push_back(std::move(tx));
                tasks.push_back(runtime.spawn(park_twice(std::move(rx))));
            }
            runtime.block_on(sleep(5ms));
            for (int i = 0; i < kTasks; i += 2) {
                ASSERT_TRUE(senders[static_cast<std::size_t>(i)].blocking_send(i));
            }
            runtime.block_on(sleep(5ms));
        }
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_TRUE(senders[static_cast<std::size_t>(i)].is_closed());
            auto outcome = tasks[static_cast<std::size_t>(i)].blocking_join();
            ASSERT_FALSE(outcome);
            EXPECT_TRUE(outcome.error().is_cancelled());
        }
    }
}

// Drops runtimes whose tasks `receive` from channels that two threads outside
// the runtime keep sending to while it goes.
template <class Receive>
void drop_while_other_threads_wake(Receive receive) {
    constexpr int kRounds = 20;
    constexpr int kTasks = 16;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<mpsc::Sender<int>> senders;
        std::atomic<bool> stop{false};
        std::vector<std::thread> wakers;
        {
            auto runtime = Runtime::multi_thread("doomed", 2);
            for (int i = 0; i < kTasks; ++i) {
                auto [tx, rx] = mpsc::channel<int>(1);
                senders.push_back(std::move(tx));
                // Each message ends one wait: its waiter goes, a new one parks.
                runtime.spawn([](mpsc::Receiver<int> rx, Receive receive) -> awaitable<void> {
                    while (co_await receive(rx)) {
                    }
                }(std::move(rx), receive));
            }
            for (int w = 0; w < 2; ++w) {
                wakers.emplace_back([&senders, &stop, w] {
                    while (!stop.load(std::memory_order_relaxed)) {
                        for (std::size_t i = static_cast<std::size_t>(w); i < senders.size(); i += 2) {
                            (void)senders[i].try_send(1);
                        }
                    }
                });
            }
            runtime.block_on(sleep(1ms));
        }
        stop = true;
        for (auto& waker : wakers) {
            waker.join();
        }
        for (const auto& sender : senders) {
            EXPECT_TRUE(sender.is_closed());
        }
    }
}

// A task resumed by a worker may end, and its waiter go, before the waking
// thread has given back the waiter's place, and shutdown must not touch the
// waiter through that place.
TEST(Runtime, DroppingItWhileOtherThreadsWakeItsTasksTouchesNoEndedWaiter) {
    drop_while_other_threads_wake([](mpsc::Receiver<int>& rx) { return rx.recv(); });
}

// The same waits as children of a select, which run on strands of their own:
// the waking thread's copy of a strand's executor may be the last one, and
// must go before shutdown, which destroys the strands' service, goes on.
TEST(Runtime, DroppingItWhileOtherThreadsWakeTasksOnStrandsReleasesNoStrandLate) {
    drop_while_other_threads_wake([](mpsc::Receiver<int>& rx) -> awaitable<std::optional<int>> {
        auto event = co_await select(rx.recv());
        co_return std::get<0>(std::move(event));
    });
}

// A blocking worker fed by tasks (the way the sound-effect worker is) ends
// when the runtime goes: the tasks, and the senders they hold, go first.
TEST(Runtime, DroppingItReleasesBlockingWorkersFedByItsTasks) {
    std::optional<JoinHandle<int>> worker;
    std::latch started(1);
    {
        auto runtime = Runtime::multi_thread("doomed", 2);
        auto [tx, rx] = mpsc::channel<int>(8);
        // A job that has not started when the runtime goes is dropped.
        worker = runtime.spawn_blocking([rx = std::move(rx), &started]() mutable {
            started.count_down();
            int played = 0;
            while (rx.blocking_recv()) {
                ++played;
            }
            return played;
        });
        EXPECT_TRUE(runtime.block_on(tx.send(1)));
        // A task that holds the last sender for ever.
        runtime.spawn([](mpsc::Sender<int>) -> awaitable<void> { co_await sleep(1h); }(std::move(tx)));
        started.wait();
    }
    EXPECT_EQ(worker->blocking_join().value(), 1);
}

// Work posted straight to the executor that throws is reported, and the
// worker goes on running tasks.
// What an I/O completion handler does around resuming its task: a task woken
// inside the scope runs on this thread before `resume_held` returns, not
// after the handler; a scope that closes without it leaves the task queued
// as any wake, never lost.
awaitable<void> wake_inside_a_resume_scope(bool resume_held) {
    auto [ready, is_ready] = mpsc::channel<int>(1);
    auto [values, received] = mpsc::channel<int>(1);
    std::atomic<bool> consumed{false};
    auto consumer = [](mpsc::Sender<int> ready, mpsc::Receiver<int> received,
                       std::atomic<bool>& consumed) -> awaitable<void> {
        (void)ready.try_send(0);
        co_await received.recv();
        consumed = true;
    };
    auto executor = co_await current_executor();
    auto task = spawn(executor, consumer(std::move(ready), std::move(received), consumed));
    // The consumer waits for its value from here on.
    co_await is_ready.recv();
    auto ran_before_return = std::make_shared<std::optional<bool>>();
    boost::asio::post(executor, [&values, resume_held, ran_before_return, &consumed] {
        detail::ResumeWokenAfter scope;
        (void)values.try_send(1);
        if (resume_held) {
            scope.resume_held();
        }
        *ran_before_return = consumed.load();
    });
    auto joined = co_await task.join();
    EXPECT_TRUE(joined);
    EXPECT_TRUE(consumed);
    CO_ASSERT(ran_before_return->has_value());
    EXPECT_EQ(**ran_before_return, resume_held);
}

TEST(Runtime, ATaskWokenInsideAResumeScopeRunsWhereTheScopeSays) {
    for (bool resume_held : {true, false}) {
        SCOPED_TRACE(resume_held ? "resumed by the scope" : "left to the queue");
        run(wake_inside_a_resume_scope(resume_held));
    }
}

TEST(Runtime, WorkerSurvivesAnExceptionFromPostedWork) {
    ReportedPanics reported;
    auto runtime = Runtime::multi_thread("worker", 1);
    boost::asio::post(runtime.executor(), [] { throw std::runtime_error("stray"); });
    EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 2; }()), 2);
    EXPECT_EQ(reported.messages(), std::vector<std::string>{"stray"});
}

TEST(Runtime, JoinAcrossRuntimesLearnsOfTheOtherRuntimesEnd) {
    auto observer = Runtime::multi_thread("observer", 1);
    std::optional<Runtime> doomed = Runtime::current_thread("doomed");
    auto parked = doomed->spawn(sleep(1h));
    auto joined = observer.spawn([](JoinHandle<void> parked) -> awaitable<bool> {
        co_return (co_await parked.join()).error().is_cancelled();
    }(std::move(parked)));
    doomed.reset();
    EXPECT_TRUE(joined.blocking_join().value());
}

TEST(SpawnBlocking, RunsOffTheRuntimeThreadsAndReportsFailures) {
    run_threaded([]() -> awaitable<void> {
        auto executor = co_await current_executor();
        const auto here = std::this_thread::get_id();
        auto job = spawn_blocking(executor, [here] {
            // Blocking calls are allowed here.
            auto [tx, rx] = mpsc::channel<int>(1);
            EXPECT_TRUE(tx.blocking_send(1));
            EXPECT_NE(std::this_thread::get_id(), here);
            return quorel_sys::current_thread_name();
        });
        EXPECT_EQ((co_await job.join()).value(), "async-test");
        auto failing = spawn_blocking(executor, [] { throw std::runtime_error("disk"); });
        EXPECT_EQ((co_await failing.join()).error().message(), "task ended abnormally: disk");
    }());
}

// Jobs that must run together: each waits (with a generous bound, so a
// failure ends) until all have started. A burst queued while the pool's one
// thread sits idle must not line up behind that thread.
TEST(SpawnBlocking, ABurstGetsAThreadPerJob) {
    auto runtime = Runtime::multi_thread("burst", 1);
    // One job first, so the pool has a thread that is waiting for work.
    ASSERT_TRUE(runtime.spawn_blocking([] { return 0; }).blocking_join());
    std::this_thread::sleep_for(20ms);

    constexpr std::size_t kJobs = 4;
    std::mutex mutex;
    std::condition_variable all_started;
    std::size_t started = 0;
    std::vector<JoinHandle<bool>> jobs;
    for (std::size_t i = 0; i < kJobs; ++i) {
        jobs.push_back(runtime.spawn_blocking([&] {
            std::unique_lock lock(mutex);
            if (++started == kJobs) {
                all_started.notify_all();
            }
            return all_started.wait_for(lock, 10s, [&] { return started == kJobs; });
        }));
    }
    for (auto& job : jobs) {
        EXPECT_TRUE(job.blocking_join().value());
    }
}

TEST(Runtime, BlockingOnARuntimeThreadIsAPanic) {
    ReportedPanics reported;
    run_threaded([]() -> awaitable<void> {
        auto executor = co_await current_executor();
        auto blocked = spawn(executor, []() -> awaitable<void> {
            auto [tx, rx] = mpsc::channel<int>(1);
            (void)rx.blocking_recv();
            co_return;
        }());
        auto nested = spawn(executor, []() -> awaitable<void> {
            auto inner = Runtime::current_thread("inner");
            inner.block_on(sleep(0ms));
            co_return;
        }());
        EXPECT_EQ((co_await blocked.join()).error().reason, "Cannot block a thread that drives an asynchronous runtime");
        EXPECT_EQ((co_await nested.join()).error().reason,
                  "block_on was called on a thread that drives an asynchronous runtime");
    }());
    EXPECT_EQ(reported.messages().size(), 2U);
}

}  // namespace
