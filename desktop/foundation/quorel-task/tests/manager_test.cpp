/*
 * Tests the task manager against a fake executor and cache, and the scoped worker executor against
 * in-process workers. Each run stops at a gate named by its request id until the test opens it,
 * which lets a test arrange overlapping runs and then look at the logs kept by the fakes. A test
 * body is a coroutine that polls with eventually() for things that happen on their own time. Each
 * test gets a new fixture, so request ids and worker numbers start at 1, and the expected texts
 * such as "run 4" or "3 on 1" depend on how many were made before.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_task/executor/scoped_worker.hpp"
#include "quorel_task/manager.hpp"

namespace {

using quorel_task::RunResult;
using quorel_task::SharedRequest;
using quorel_task::SharedResult;
using quorel_task::TaskError;
using quorel_task::TaskId;
using quorel_task::TaskPriority;
using Awaitable = boost::asio::awaitable<void>;
using namespace std::chrono_literals;

// Arguments naming the scope their worker belongs to.
struct ScopeArgs {
    std::string scope;
};

// Requests with the same scope write the same JSON and therefore get the same hash from the
// manager, which is how the tests make duplicates.
class ScopeArgsPayload final : public quorel_task::TaskArgs {
public:
    explicit ScopeArgsPayload(std::string scope) : value_{std::move(scope)} {}
    void write(quorel_json::Writer& writer) const override {
        writer.begin_object(1);
        writer.key("scope");
        writer.string(value_.scope);
        writer.end_object();
    }
    const std::type_info& type() const override { return typeid(ScopeArgs); }
    std::string_view type_name() const override { return "ScopeTaskArgs"; }
    void write_debug(std::string& out) const override { out += value_.scope; }
    const void* value() const override { return &value_; }
    // FakeWorker::matches compares this map as a whole, and the spawner takes the scope for a new
    // worker out of it.
    quorel_task::Affinity affinity() const override { return {{"scope", value_.scope}}; }

private:
    ScopeArgs value_;
};

struct Echo {
    std::string text;
};
// A second result type, used where a result of an unexpected type is needed.
struct Other {};

// The written form and the type name are the same for every T, so only type() tells an Echo from
// an Other.
template <typename T>
class TestResult final : public quorel_task::TaskResult {
public:
    explicit TestResult(T value) : value_(std::move(value)) {}
    void write(quorel_json::Writer& writer) const override { writer.null(); }
    const std::type_info& type() const override { return typeid(T); }
    std::string_view type_name() const override { return "TestResult"; }
    void write_debug(std::string&) const override {}
    const void* value() const override { return &value_; }

private:
    T value_;
};

SharedResult echo(std::string text) { return std::make_shared<TestResult<Echo>>(Echo{std::move(text)}); }

// Makes results and errors comparable as text: an error of kind Other reads "error other ..."
// followed by its message. The cast is unchecked, so a successful outcome must hold an Echo.
std::string text_of(const RunResult& outcome) {
    if (!outcome) {
        return "error " + outcome.error().to_string();
    }
    return static_cast<const Echo*>((*outcome)->value())->text;
}

// Builds a request without the manager, for the executor tests, which choose their own ids. The
// hash is just a text made from the scope.
SharedRequest make_request(TaskId id, std::string scope, TaskPriority priority = TaskPriority::Normal,
                           std::size_t max_concurrency = 2, bool poisonous = false) {
    auto request = std::make_shared<quorel_task::TaskRequest>();
    request->id = id;
    request->kind = "echo";
    // Uses scope before the next line moves it away.
    request->hash = "hash-" + scope;
    request->args = std::make_unique<ScopeArgsPayload>(std::move(scope));
    request->priority = priority;
    request->max_concurrency = max_concurrency;
    request->poisonous = poisonous;
    return request;
}

// Holds each request until the test lets it go.
class Gates {
public:
    // Creates the gate on first use, so either side may come first: a gate opened before the run
    // starts lets the run pass straight through. It relies on copies of a token sharing one
    // cancelled state.
    quorel_async::CancellationToken of(TaskId id) {
        std::lock_guard lock(mutex_);
        return gates_[id];
    }
    // Cancelling the token serves as the signal to go on. A gate cannot be closed again.
    void open(TaskId id) { of(id).cancel(); }

private:
    std::mutex mutex_;
    std::map<TaskId, quorel_async::CancellationToken> gates_;
};

// Polls up to 3000 times with 10 ms between, so it gives up after about 30 seconds. Sleeping in a
// coroutine leaves the single runtime thread free for the work being waited for.
boost::asio::awaitable<bool> eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) {
            co_return true;
        }
        co_await quorel_async::sleep(10ms);
    }
    // One more look after the last sleep, so that a change during it still counts.
    co_return condition();
}

class ManagerTest : public ::testing::Test {
protected:
    class Executor final : public quorel_task::TaskExecutor {
    public:
        explicit Executor(ManagerTest& test) : test_(test) {}
        // Only the kind "refused" is turned down, which lets a test reach the case where no
        // executor takes a request.
        bool accepts(const quorel_task::TaskRequest& request) const override { return request.kind != "refused"; }
        boost::asio::awaitable<RunResult> execute(SharedRequest request) override {
            // Recorded before the gate, so a test can wait for a run to have started while it is
            // still held.
            test_.executed.push_back(request->id);
            co_await test_.gates.of(request->id).cancelled();
            // Looked up only after the gate has opened, since cancel() opens it as well. A
            // cancelled run therefore fails even if wrong_type is set.
            if (test_.cancelled.count(request->id) != 0) {
                co_return std::unexpected(TaskError{TaskError::Kind::Cancelled, {}});
            }
            if (test_.wrong_type) {
                co_return std::make_shared<TestResult<Other>>(Other{});
            }
            co_return echo("run " + std::to_string(request->id));
        }
        boost::asio::awaitable<std::expected<void, TaskError>> update_priority(TaskId id,
                                                                               TaskPriority priority) override {
            test_.raised.emplace_back(id, priority);
            co_return std::expected<void, TaskError>();
        }
        boost::asio::awaitable<std::expected<void, std::string>> cancel(TaskId id) override {
            // Marked before the gate opens, so that execute finds the mark when it wakes up and
            // does not report a normal result.
            test_.cancelled[id] = true;
            test_.gates.open(id);
            co_return std::expected<void, std::string>();
        }

    private:
        ManagerTest& test_;
    };

    class Cache final : public quorel_task::TaskCache {
    public:
        // A null pointer stands for a miss.
        boost::asio::awaitable<SharedResult> get(std::string hash) override {
            auto found = entries.find(hash);
            co_return found == entries.end() ? nullptr : found->second;
        }
        boost::asio::awaitable<void> set(std::string hash, SharedResult result) override {
            entries[hash] = std::move(result);
            co_return;
        }
        boost::asio::awaitable<void> remove(std::string hash) override {
            entries.erase(hash);
            // Logged even if nothing was stored under the hash; the tests check which removals the
            // manager asked for.
            removed.push_back(hash);
            co_return;
        }
        std::map<std::string, SharedResult> entries;
        std::vector<std::string> removed;
    };

    // The runtime has one thread, so the fakes need no locks.
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("manager-test", 1);
    std::shared_ptr<Cache> cache = std::make_shared<Cache>();
    // The cache is declared first because this initializer uses it. The executor merely stores a
    // reference to the fixture here; the gates and logs below are used once a run starts.
    quorel_task::TaskManager manager{cache, {std::make_shared<Executor>(*this)}};
    Gates gates;
    std::vector<TaskId> executed;
    std::vector<std::pair<TaskId, TaskPriority>> raised;
    std::map<TaskId, bool> cancelled;
    bool wrong_type = false;

    // The name goes into the manager's error messages, the type is what a result must have, and
    // the flag decides whether results are kept and looked up by hash.
    static constexpr quorel_task::RunOptions kCached{"echo", &typeid(Echo), true};
    static constexpr quorel_task::RunOptions kUncached{"echo", &typeid(Echo), false};

    boost::asio::awaitable<SharedRequest> create(std::string scope, TaskPriority priority = TaskPriority::Normal) {
        auto request = co_await manager.create_request("echo", std::make_unique<ScopeArgsPayload>(std::move(scope)),
                                                       priority, false, 1);
        // Dereferenced without a check, since these arguments can be written and the request is
        // expected to be made.
        co_return *request;
    }

    // Joins the run that the test starts meanwhile.
    boost::asio::awaitable<RunResult> run_later(SharedRequest request) {
        // The delay lets the run started by the test come first, so this one joins it as a
        // duplicate.
        co_await quorel_async::sleep(30ms);
        co_return co_await manager.run(std::move(request), kCached);
    }

    quorel_async::JoinHandle<RunResult> start(SharedRequest request, quorel_task::RunOptions options = kCached) {
        return runtime.spawn(manager.run(std::move(request), options));
    }
};

TEST_F(ManagerTest, IdenticalRequestsShareOneRunAndLaterOnesComeFromTheCache) {
    runtime.block_on([&]() -> Awaitable {
        auto first = co_await create("a");
        // Less urgent than the first request, so joining must not raise the running one; raised is
        // checked to be empty below.
        auto second = co_await create("a", TaskPriority::Background);
        EXPECT_EQ(first->id, 1u);
        EXPECT_EQ(second->id, 2u);
        EXPECT_EQ(first->hash, second->hash);
        auto one = start(first);
        auto two = start(second);
        EXPECT_TRUE(co_await eventually([&] { return executed.size() == 1; }));
        // One execution may have been logged before the second request has joined, so this gives
        // it time to do so while the gate is still shut.
        co_await quorel_async::sleep(20ms);
        gates.open(1);
        auto a = co_await one.join();
        auto b = co_await two.join();
        EXPECT_EQ(text_of(*a), "run 1");
        EXPECT_EQ(text_of(*b), "run 1");
        // Compares the shared pointers and not the texts: both callers must get the very same
        // result object.
        EXPECT_EQ(a->value(), b->value());
        EXPECT_TRUE(raised.empty());

        auto third = co_await create("a");
        auto c = co_await manager.run(third, kCached);
        // The request has id 3, so a text naming run 1 shows that it was answered from the cache
        // without reaching the executor.
        EXPECT_EQ(text_of(c), "run 1");
        EXPECT_EQ(executed, std::vector<TaskId>{1});
        // A request answered from the cache is not in the running table, so there is nothing to
        // cancel under its id.
        auto cancel = co_await manager.cancel(third->id);
        EXPECT_EQ(cancel.error(), "Task not found: 3");

        // A kind whose result is not kept runs every time.
        auto fourth = co_await create("a");
        // Opened beforehand, because the test itself waits for the run below and could not open
        // the gate meanwhile.
        gates.open(fourth->id);
        auto d = co_await manager.run(fourth, kUncached);
        EXPECT_EQ(text_of(d), "run 4");
    }());
}

TEST_F(ManagerTest, MoreUrgentDuplicatesRaiseTheRunningRequest) {
    runtime.block_on([&]() -> Awaitable {
        auto low = co_await create("p", TaskPriority::Low);
        auto run = start(low);
        EXPECT_TRUE(co_await eventually([&] { return executed.size() == 1; }));
        std::vector<quorel_async::JoinHandle<RunResult>> duplicates;
        for (auto priority : {TaskPriority::High, TaskPriority::Normal, TaskPriority::Low, TaskPriority::Background}) {
            // The duplicates get the ids 2 to 5, which is why the request made after them is
            // expected to be run 6.
            duplicates.push_back(start(co_await create("p", priority)));
            // Lets each duplicate join before the next is made, so that the raises are logged in a
            // known order.
            co_await quorel_async::sleep(10ms);
        }
        // Urgency is measured against the Low that the run started with. Normal is therefore
        // passed on even though High came before it, while Low and Background cause nothing.
        EXPECT_EQ(raised, (std::vector<std::pair<TaskId, TaskPriority>>{{1, TaskPriority::High},
                                                                       {1, TaskPriority::Normal}}));
        // Only the starting id can be cancelled.
        auto by_duplicate = co_await manager.cancel(2);
        EXPECT_EQ(by_duplicate.error(), "Task not found: 2");
        auto cancel = co_await manager.cancel(1);
        EXPECT_TRUE(cancel.has_value());
        auto outcome = co_await run.join();
        EXPECT_EQ(outcome->error(), (TaskError{TaskError::Kind::Cancelled, {}}));
        for (auto& duplicate : duplicates) {
            auto waited = co_await duplicate.join();
            // The waiting duplicates do not receive the cancellation itself but an error of kind
            // Other saying that the shared run failed.
            EXPECT_EQ(text_of(*waited), "error other Deduplicated task result failed echo");
        }
        // Nothing was kept, and the next identical request runs anew.
        EXPECT_TRUE(cache->entries.empty());
        auto again = co_await create("p");
        gates.open(again->id);
        auto fresh = co_await manager.run(again, kCached);
        EXPECT_EQ(text_of(fresh), "run 6");
    }());
}

TEST_F(ManagerTest, RefusalsAndResultsOfTheWrongType) {
    runtime.block_on([&]() -> Awaitable {
        auto refused = co_await manager.create_request("refused", std::make_unique<ScopeArgsPayload>("r"),
                                                       TaskPriority::Normal, false, 1);
        auto outcome = co_await manager.run(*refused, kCached);
        // The request's kind is "refused", yet the message says echo: the name comes from the run
        // options.
        EXPECT_EQ(text_of(outcome), "error other No executor found for task echo");

        // A stored result of another type is dropped, and the run's result
        // takes its place.
        auto request = co_await create("w");
        // Planted under the hash the run will look up. It does not match the Echo type asked for
        // in kCached, so the manager has to remove it and execute request 2.
        cache->entries[request->hash] = std::make_shared<TestResult<Other>>(Other{});
        gates.open(request->id);
        auto run = co_await manager.run(request, kCached);
        EXPECT_EQ(text_of(run), "run 2");
        EXPECT_EQ(cache->removed, std::vector<std::string>{request->hash});
        EXPECT_EQ(cache->entries[request->hash]->type(), typeid(Echo));

        wrong_type = true;
        auto odd = co_await create("x");
        gates.open(odd->id);
        auto wrong = co_await manager.run(odd, kCached);
        EXPECT_EQ(text_of(wrong), "error other Executor returned a result of unexpected type for task echo");
        // A result of the wrong type is reported as an error and must not reach the cache.
        EXPECT_EQ(cache->entries.count(odd->hash), 0u);
    }());
}

// The run of request 1 is dropped by its timeout while request 2 waits for it. Were its entry to
// stay in the running table, later identical requests would join a run that no longer exists.
TEST_F(ManagerTest, ARunWhoseCallerStopsWaitingLeavesTheRunningTable) {
    runtime.block_on([&]() -> Awaitable {
        auto first = co_await create("gone");
        auto waiter = runtime.spawn(run_later(co_await create("gone")));
        // Gate 1 is never opened, so the timeout is certain. Its 100 ms leave room for the waiter,
        // which joins after 30 ms.
        auto abandoned = co_await quorel_async::timeout(100ms, manager.run(first, kCached));
        EXPECT_FALSE(abandoned.has_value());
        auto left = co_await waiter.join();
        // The waiter is released with an error instead of waiting forever or taking over the run.
        EXPECT_EQ(text_of(*left), "error other Deduplicated task result failed echo");
        auto again = co_await create("gone");
        gates.open(again->id);
        auto fresh = co_await manager.run(again, kCached);
        EXPECT_EQ(text_of(fresh), "run 3");
        // Request 2 never reached the executor, and request 3 started a run of its own.
        EXPECT_EQ(executed, (std::vector<TaskId>{1, 3}));
    }());
}

// As long as the executor keeps an idle worker.
constexpr auto kIdlePeriod = 1s;

// An in-process worker: runs a request until its gate opens.
class FakeWorker final : public quorel_task::Worker {
public:
    FakeWorker(std::string scope, Gates& gates, std::vector<std::string>& log)
        : scope_(std::move(scope)), gates_(gates), log_(log) {}
    std::string name() const override { return "[Fake " + scope_ + "]"; }
    bool matches(const quorel_task::TaskRequest& request) const override {
        // A worker takes only requests of exactly its own scope.
        return request.args->affinity() == quorel_task::Affinity{{"scope", scope_}};
    }
    // The scheduler asks every worker on each pass, scheduling and collecting
    // alike: the tests count the passes that have seen a worker.
    bool is_busy() const override {
        ++busy_queries;
        // Since last_ is not touched while a request runs, this also counts for a busy worker,
        // once its run is older than the idle period.
        if (std::chrono::steady_clock::now() - last_ > kIdlePeriod) {
            ++idle_period_queries;
        }
        return busy_;
    }
    std::chrono::steady_clock::time_point last_activity() const override { return last_; }
    bool has_ended() const override { return ended; }
    boost::asio::awaitable<RunResult> execute(SharedRequest request) override {
        busy_ = true;
        log_.push_back("run " + std::to_string(request->id) + " on " + std::to_string(number));
        co_await gates_.of(request->id).cancelled();
        busy_ = false;
        // The idle time counts from the end of a run and not from its start.
        last_ = std::chrono::steady_clock::now();
        co_return echo(std::to_string(request->id) + " on " + std::to_string(number));
    }
    // Only logs. The gate stays shut, so a cancelled request keeps running until the test opens
    // it.
    boost::asio::awaitable<std::expected<void, std::string>> cancel(TaskId id) override {
        log_.push_back("cancel " + std::to_string(id));
        co_return std::expected<void, std::string>();
    }
    // Set by the spawner right after construction and starting at 1, so the worker at workers[2]
    // is number 3.
    int number = 0;
    std::atomic<bool> ended = false;
    mutable std::atomic<int> busy_queries = 0;
    // Passes later than an idle worker would have stayed in the pool.
    mutable std::atomic<int> idle_period_queries = 0;

private:
    std::string scope_;
    Gates& gates_;
    std::vector<std::string>& log_;
    std::atomic<bool> busy_ = false;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

class ExecutorTest : public ::testing::Test {
protected:
    class Spawner final : public quorel_task::WorkerSpawner {
    public:
        explicit Spawner(ExecutorTest& test) : test_(test) {}
        boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn(
            SharedRequest request) override {
            // Refusals are counted but not logged, so the log stays empty until a worker is really
            // made.
            if (test_.refuse_spawns) {
                ++test_.refused_spawns;
                co_return std::unexpected(std::string("no workers today"));
            }
            auto worker = std::make_shared<FakeWorker>(request->args->affinity().at("scope"), test_.gates, test_.log);
            // Has to be computed before the worker is added to the list.
            worker->number = static_cast<int>(test_.workers.size()) + 1;
            test_.workers.push_back(worker);
            test_.log.push_back("spawn " + std::to_string(worker->number));
            co_return worker;
        }

    private:
        ExecutorTest& test_;
    };

    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("executor-test", 1);
    Gates gates;
    std::vector<std::string> log;
    // Weak pointers, so this list does not keep a worker alive. One that has expired has been let
    // go by the executor.
    std::vector<std::weak_ptr<FakeWorker>> workers;
    bool refuse_spawns = false;
    std::atomic<int> refused_spawns = 0;
    // Declared last and so destroyed first, while the gates and logs that its spawner and workers
    // refer to still exist.
    std::unique_ptr<quorel_task::ScopedWorkerExecutor> executor = std::make_unique<quorel_task::ScopedWorkerExecutor>(
        runtime.executor(), std::make_shared<Spawner>(*this), [](std::string_view kind) { return kind == "echo"; });

    quorel_async::JoinHandle<RunResult> submit(SharedRequest request) {
        return runtime.spawn(executor->execute(std::move(request)));
    }
    // Scheduling and collection passes alternate once a second when no
    // request comes in, so two passes that saw the worker include one of each.
    boost::asio::awaitable<bool> passes_seen_by(std::size_t worker, int passes) {
        // The worker has to stay alive during the whole wait, as the locked pointer is used
        // without a check.
        const auto seen = workers[worker].lock()->busy_queries.load();
        co_return co_await eventually([&] { return workers[worker].lock()->busy_queries >= seen + passes; });
    }
    std::size_t live_workers() const {
        return static_cast<std::size_t>(
            std::count_if(workers.begin(), workers.end(), [](const auto& worker) { return !worker.expired(); }));
    }
};

TEST_F(ExecutorTest, AScopeGetsAtMostItsConcurrencyAndUrgentRequestsGoFirst) {
    runtime.block_on([&]() -> Awaitable {
        auto one = submit(make_request(1, "m", TaskPriority::Background));
        auto two = submit(make_request(2, "m", TaskPriority::Background));
        // Two lines for each of the two requests, a spawn and a run. Both workers that the limit
        // of 2 allows are then busy, and the next three requests have to queue.
        EXPECT_TRUE(co_await eventually([&] { return log.size() == 4; }));
        auto three = submit(make_request(3, "m", TaskPriority::Background));
        auto four = submit(make_request(4, "m", TaskPriority::Low));
        auto five = submit(make_request(5, "m", TaskPriority::Background));
        // Each request's arrival starts a scheduling pass.
        EXPECT_TRUE(co_await passes_seen_by(0, 3));
        auto raised = co_await executor->update_priority(5, TaskPriority::Critical);
        EXPECT_TRUE(raised.has_value());
        // Lowering is accepted, but the final log shows that request 4 still runs before request
        // 3, which has been Background from the start.
        auto lowered = co_await executor->update_priority(4, TaskPriority::Background);
        EXPECT_TRUE(lowered.has_value());
        EXPECT_TRUE(co_await passes_seen_by(0, 2));
        // Several passes have gone by and nothing new was started, so the concurrency limit holds
        // even for the request raised to Critical.
        EXPECT_EQ(log.size(), 4u);
        gates.open(2);
        auto second = co_await two.join();
        EXPECT_EQ(text_of(*second), "2 on 2");
        EXPECT_TRUE(co_await eventually([&] { return log.size() == 5; }));
        gates.open(5);
        EXPECT_TRUE(co_await eventually([&] { return log.size() == 6; }));
        // Worker 2 is held by request 4 at this point. Opening gate 1 first frees worker 1, which
        // is why request 3 is expected there.
        gates.open(1);
        gates.open(4);
        gates.open(3);
        for (auto* handle : {&one, &three, &four, &five}) {
            auto outcome = co_await handle->join();
            EXPECT_TRUE(outcome->has_value());
        }
        EXPECT_EQ(log, (std::vector<std::string>{"spawn 1", "run 1 on 1", "spawn 2", "run 2 on 2", "run 5 on 2",
                                                 "run 4 on 2", "run 3 on 1"}));
    }());
}

TEST_F(ExecutorTest, PoisonousRequestsGetNewWorkersAndIdleOrEndedWorkersLeave) {
    runtime.block_on([&]() -> Awaitable {
        gates.open(1);
        auto first = co_await executor->execute(make_request(1, "p", TaskPriority::Normal, 4));
        EXPECT_EQ(text_of(first), "1 on 1");
        gates.open(2);
        auto poisonous = co_await executor->execute(make_request(2, "p", TaskPriority::Normal, 4, true));
        // Worker 1 is idle and has the right scope, yet the poisonous request gets a new one.
        EXPECT_EQ(text_of(poisonous), "2 on 2");
        gates.open(3);
        auto reused = co_await executor->execute(make_request(3, "p", TaskPriority::Normal, 4));
        // The next ordinary request goes back to worker 1 and not to the one that ran the
        // poisonous request.
        EXPECT_EQ(text_of(reused), "3 on 1");
        // Both leave the pool between one and two seconds after their last
        // request; a busy worker stays however long it runs.
        auto busy = submit(make_request(4, "q"));
        // Three workers have been made by then; the one left is number 3, which is still running
        // request 4.
        EXPECT_TRUE(co_await eventually([&] { return live_workers() == 1; }));
        // Two queries later than the idle period show that the passes did look at the busy worker
        // when an idle one would have been dropped.
        EXPECT_TRUE(co_await eventually([&] { return workers[2].lock()->idle_period_queries >= 2; }));
        EXPECT_EQ(live_workers(), 1u);
        gates.open(4);
        co_await busy.join();

        // A worker whose process has gone is replaced at the next request.
        gates.open(5);
        auto before = co_await executor->execute(make_request(5, "q"));
        EXPECT_EQ(text_of(before), "5 on 3");
        workers[2].lock()->ended = true;
        gates.open(6);
        // With a limit of 1 a new worker can start only if the ended one no longer counts for its
        // scope.
        auto after = co_await executor->execute(make_request(6, "q", TaskPriority::Normal, 1));
        EXPECT_EQ(text_of(after), "6 on 4");
        EXPECT_TRUE(workers[2].expired());
    }());
}

TEST_F(ExecutorTest, CancellingAndSpawnFailures) {
    runtime.block_on([&]() -> Awaitable {
        auto nobody = co_await executor->cancel(99);
        // Cancelling an id that the executor does not know counts as success.
        EXPECT_TRUE(nobody.has_value());
        refuse_spawns = true;
        auto queued = submit(make_request(1, "c", TaskPriority::Normal, 1));
        // Refused on its arrival and again at the next scheduling pass.
        EXPECT_TRUE(co_await eventually([&] { return refused_spawns >= 2; }));
        EXPECT_TRUE(log.empty());
        // A queued request cancelled before it runs is still dispatched, and
        // its worker is told at once.
        auto cancelled = co_await executor->cancel(1);
        EXPECT_TRUE(cancelled.has_value());
        refuse_spawns = false;
        EXPECT_TRUE(co_await eventually([&] { return log.size() == 3; }));
        // The order shows that the worker got the request first and the cancellation after it,
        // although the cancellation was asked for while no worker existed.
        EXPECT_EQ(log, (std::vector<std::string>{"spawn 1", "run 1 on 1", "cancel 1"}));
        gates.open(1);
        co_await queued.join();
        // The idle worker of the first scope must be gone first, or the pool's
        // size would change under the check below when it leaves.
        EXPECT_TRUE(co_await eventually([&] { return live_workers() == 0; }));

        // Eight workers at most: the ninth scope waits for one to leave.
        std::vector<quorel_async::JoinHandle<RunResult>> running;
        // Nine requests with ids 10 to 18, each in a scope of its own, so none can share a worker
        // with another. The short sleep keeps their arrival in order.
        for (TaskId id = 10; id < 19; ++id) {
            running.push_back(submit(make_request(id, "s" + std::to_string(id))));
            co_await quorel_async::sleep(5ms);
        }
        EXPECT_TRUE(co_await eventually([&] { return live_workers() == 8; }));
        // Index 7 is worker 8, which holds request 16 and stays busy throughout, so it is there to
        // be asked.
        EXPECT_TRUE(co_await passes_seen_by(7, 2));
        EXPECT_EQ(live_workers(), 8u);
        // Request 10 ends, but its worker cannot serve scope s18. Request 18 has to wait until
        // that worker leaves the pool.
        gates.open(10);
        // Worker 1 served the scope "c" and workers 2 to 9 the requests 10 to 17, so the ninth
        // scope gets number 10.
        EXPECT_TRUE(co_await eventually([&] { return log.back() == "run 18 on 10"; }));
        for (TaskId id = 11; id < 19; ++id) {
            gates.open(id);
        }
        // All runs are finished before the fixture goes away, since they use its gates and log.
        for (auto& handle : running) {
            co_await handle.join();
        }
    }());
}

}  // namespace
