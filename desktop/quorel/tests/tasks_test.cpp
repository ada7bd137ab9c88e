/*
 * Tests the path of a task from its registered kind to its result, with the debug echo task as the
 * body that really runs. The bodies are first called directly with a context that records their
 * updates, then the result cache is driven on a real folder, with its pruning by age, size and
 * count. Last, the task actor runs on a worker whose result waits behind a cancellation token, so
 * the test decides when a run ends. That gate lets it subscribe, add a duplicate and try to cancel
 * while the first run is surely still open.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/main/runtime/actors/cache.hpp"
#include "process/main/runtime/actors/task/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_execution_scope/execution_scope.hpp"
#include "tasks/debug_echo.hpp"
#include "tasks/tasks.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = quorel::process::main::runtime::actors::cache;
namespace echo = quorel::tasks::debug_echo;
using namespace std::chrono_literals;
using quorel_task::RunResult;

// A context like the task worker's, keeping what the body publishes.
class RecordingContext final : public quorel_task::TaskContext {
public:
    quorel_task::TaskId request_id() const override { return 1; }
    quorel_async::CancellationToken cancellation_token() const override { return token; }
    boost::asio::awaitable<std::expected<void, std::string>> send_update(quorel_task::SharedUpdate update) override {
        updates.push_back(std::move(update));
        co_return std::expected<void, std::string>();
    }
    const std::type_info& type() const override { return typeid(RecordingContext); }
    // cancellation_token() hands out a copy of this, and cancelling it here is seen through such
    // copies: a test cancels the member and the body reports "cancelled".
    quorel_async::CancellationToken token;
    std::vector<quorel_task::SharedUpdate> updates;
};

// The arguments are always those of the echo task, whatever kind is given. That lets a test send
// them to a runner of another kind and see them refused.
quorel_task::SharedRequest echo_request(std::string kind, echo::DebugEchoTaskArgs args) {
    auto request = std::make_shared<quorel_task::TaskRequest>();
    request->id = 1;
    request->kind = std::move(kind);
    request->args = echo::make_args(std::move(args));
    return request;
}

// Flattens success and failure into one string, so a test compares a single value: an error
// becomes its own text, such as "cancelled", and a result becomes its JSON text.
std::string outcome_text(const RunResult& outcome) {
    if (!outcome) {
        return outcome.error().to_string();
    }
    return quorel_task::payload_text(**outcome).value();
}

class TaskKinds : public ::testing::Test {
protected:
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("kinds-test", 1);
};

// The vectors are compared element by element, so a new, removed or moved registration fails here
// until the list is brought in line.
TEST_F(TaskKinds, RegisteredKindsAndTheirRunners) {
    std::vector<std::string_view> kinds;
    for (const auto& task : quorel::tasks::registered_tasks()) {
        kinds.push_back(task.kind);
    }
    EXPECT_EQ(kinds, (std::vector<std::string_view>{"export_video", "check_permissions", "request_permissions",
                                                    "compute_waveform", "compute_thumbnail", "recover_media",
                                                    "export_timeline", "export_recordings", "source_thumbnail",
                                                    "transcribe_media", "debug_echo"}));
    // Lookup is case-sensitive, and a name that matches nothing gives a null pointer instead of an
    // error.
    EXPECT_EQ(quorel::tasks::find_task("COMPUTE_THUMBNAIL"), nullptr);
    EXPECT_EQ(quorel::tasks::find_task(""), nullptr);

    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto context = std::make_shared<RecordingContext>();
        // Arguments of another kind never reach a body.
        // Requests are built outside the co_await expressions (g++ 12).
        auto foreign = echo_request("x", echo::DebugEchoTaskArgs());
        // The message names the task that was looked up, not the request's kind "x": the refusal
        // comes from the type of the arguments.
        auto waveform = co_await quorel::tasks::find_task("compute_waveform")->run(context, foreign);
        EXPECT_EQ(outcome_text(waveform), "other Invalid task arguments for task 'compute_waveform'");
        auto hi = echo_request("debug_echo", echo::DebugEchoTaskArgs{"hi", 0, 2, false});
        auto mine = co_await quorel::tasks::find_task("debug_echo")->run(context, hi);
        EXPECT_EQ(outcome_text(mine), R"({"type":"DebugEchoTaskResult","text":"hi"})");
        // ASSERT_EQ can't be used in a coroutine because it expands to a plain return. The size is
        // therefore checked again with an if before indexing. Two updates are asked for and steps
        // count from 1, so index 1 holds step 2.
        EXPECT_EQ(context->updates.size(), 2u);
        if (context->updates.size() == 2) {
            EXPECT_EQ(quorel::tasks::downcast_update<echo::DebugEchoTask>(context->updates[1])->step, 2u);
        }
        quorel_task::SharedUpdate other = quorel_task::make_void_update();
        EXPECT_EQ(quorel::tasks::downcast_update<echo::DebugEchoTask>(other).error(),
                  "update is not of type quorel::tasks::debug_echo::DebugEchoTask::Update");
        // This comes last because the runs above use the same context. The token is already
        // cancelled when the body starts.
        context->token.cancel();
        auto late = echo_request("debug_echo", echo::DebugEchoTaskArgs{"late", 10000, 0, false});
        auto cancelled = co_await echo::run(context, late);
        EXPECT_EQ(outcome_text(cancelled), "cancelled");
    }());
}

class TaskCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. A folder left by an
        // earlier process with the same id is cleared before use.
        base = fs::temp_directory_path() / ("quorel-task-cache-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base);
    }
    void TearDown() override { fs::remove_all(base); }

    // The folder name joins version and scope with three underscores, as in "0.8.1___dev". The
    // tests rebuild it here to find where the cache writes.
    std::string version_name() const {
        return std::string(QUOREL_VERSION) + "___" +
               std::string(quorel_execution_scope::ExecutionScope::current().as_str());
    }

    fs::path base;
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("cache-test", 2);
};

TEST_F(TaskCache, StoresReplacesAndReadsResultsByHash) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto handle = cache::spawn(runtime.executor(), base);
        // The folder is not there as soon as spawn returns, so it is polled for up to 500 times 10
        // ms, about 5 seconds. If it never appears, the next check fails instead of the test
        // hanging.
        for (int i = 0; i < 500 && !handle->folder(); ++i) {
            co_await quorel_async::sleep(10ms);
        }
        EXPECT_EQ(handle->folder(), base / version_name());
        const fs::path tasks = base / version_name() / "tasks";
        const std::string key(64, 'a');
        // A key without an entry is a plain miss, a null result.
        EXPECT_EQ(co_await handle->get(key), nullptr);

        auto context = std::make_shared<RecordingContext>();
        // Both results go under one key, so the second must replace the first. The listing below
        // then has to show exactly one file, named after the key.
        for (const char* text : {"first", "second"}) {
            auto request = echo_request("debug_echo", echo::DebugEchoTaskArgs{text, 0, 0, false});
            auto result = co_await echo::run(context, request);
            co_await handle->set(key, *result);
        }
        auto stored = co_await handle->get(key);
        EXPECT_NE(stored, nullptr);
        if (stored) {
            EXPECT_EQ(quorel_task::payload_text(*stored).value(), R"({"type":"DebugEchoTaskResult","text":"second"})");
        }
        // Only the entry: every write went through a name of its own.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tasks)) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{key});

        // What cannot be read is a miss, and stays until it is replaced.
        std::ofstream(tasks / key) << "{}";
        // The stream above is a temporary, closed at the end of its statement, so the broken
        // content is on disk before this read.
        EXPECT_EQ(co_await handle->get(key), nullptr);
        EXPECT_TRUE(fs::exists(tasks / key));
        co_await handle->remove(key);
        EXPECT_FALSE(fs::exists(tasks / key));
        // The entry is already gone; removing it again must still finish without an exception.
        co_await handle->remove(key);
    }());
}

TEST_F(TaskCache, CollectionKeepsTheNewestWithinTheLimits) {
    const fs::path tasks = base / "v" / "tasks";
    fs::create_directories(tasks);
    // Sets explicit times so that age doesn't depend on how fast the files are written. The stream
    // is closed before utimensat, otherwise the late write would renew the modification time.
    auto entry = [&](const std::string& name, std::size_t size, std::time_t seconds) {
        std::ofstream(tasks / name) << std::string(size, 'x');
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tasks / name).c_str(), times, 0), 0);
    };
    entry("old", 1, 1000);
    entry("mid", 1, 2000);
    entry("new", 1, 3000);
    // The last argument limits the number of entries, and the value returned is how many were
    // removed. Three entries at a limit of 3 all stay; at a limit of 2 only "old", with time 1000,
    // goes.
    EXPECT_EQ(cache::collect_entries(base / "v", 1, 3).value(), 0u);
    EXPECT_EQ(cache::collect_entries(base / "v", 1, 2).value(), 1u);
    EXPECT_FALSE(fs::exists(tasks / "old"));
    // One entry above the size limit goes even when it is the newest.
    entry("huge", (1 << 20) + 1, 4000);
    // The count limit of 10 is not reached, so size alone decides. "huge" is newest and already
    // passes the limit, and the two older one-byte entries go with it although they would fit by
    // themselves: 3 removed.
    EXPECT_EQ(cache::collect_entries(base / "v", 1, 10).value(), 3u);
    EXPECT_TRUE(fs::is_empty(tasks));
    // A folder among the entries cannot be removed and ends the pass.
    fs::create_directories(tasks / "folder");
    // Time 500 makes the folder older than "file" at 4000. With room for one entry, the file is
    // kept and the folder is the one to remove, which fails and becomes the error of the whole
    // call.
    const struct timespec early[2] = {{500, 0}, {500, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tasks / "folder").c_str(), early, 0), 0);
    entry("file", 1, 4000);
    auto failed = cache::collect_entries(base / "v", 1, 1);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(tasks / "file"));
}

TEST_F(TaskCache, OtherVersionsOfTheScopeAreFound) {
    const std::string scope(quorel_execution_scope::ExecutionScope::current().as_str());
    const std::string other_scope = scope == "dev" ? "prod" : "dev";
    // Names count when "___" and the current scope follow the version, even if the version is
    // empty or more text comes after. The other scope, the running version's own folder and names
    // without the separator are left out.
    for (const std::string& name : std::vector<std::string>{"0.8.1___" + scope, "0.8.1___" + other_scope, version_name(), "logs", "ipc",
                                   "0.8.1___" + scope + "___old", "___" + scope}) {
        fs::create_directories(base / name);
    }
    // A plain file with a fitting name must not be reported, only folders.
    std::ofstream(base / ("0.7.0___" + scope)) << "";
    auto found = quorel::process::main::runtime::actors::path::get_other_version_cache_folders(base);
    ASSERT_TRUE(found.has_value());
    std::vector<std::string> names;
    for (const auto& folder : *found) {
        names.push_back(folder.filename().string());
    }
    // Directory order is unspecified, so the names are sorted before comparing. Digits sort before
    // '_', which puts "___" plus scope last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0.8.1___" + scope, "0.8.1___" + scope + "___old", "___" + scope}));
}

}  // namespace

namespace {

namespace task_actor = quorel::process::main::runtime::actors::task;

// Every lookup misses and nothing is kept, so no run in the actor test can be answered from a
// cache.
class NoTaskCache final : public quorel_task::TaskCache {
public:
    boost::asio::awaitable<quorel_task::SharedResult> get(std::string) override { co_return nullptr; }
    boost::asio::awaitable<void> set(std::string, quorel_task::SharedResult) override { co_return; }
    boost::asio::awaitable<void> remove(std::string) override { co_return; }
};

// Runs the echo body in this process and publishes its updates as a process
// worker does; holds the result back until `release` is cancelled.
class GatedWorker final : public quorel_task::Worker {
public:
    GatedWorker(task_actor::TaskUpdatesSender updates, quorel_async::CancellationToken release)
        : updates_(std::move(updates)), release_(std::move(release)) {}
    std::string name() const override { return "[Gated]"; }
    bool matches(const quorel_task::TaskRequest&) const override { return true; }
    bool is_busy() const override { return busy_; }
    std::chrono::steady_clock::time_point last_activity() const override { return std::chrono::steady_clock::now(); }
    bool has_ended() const override { return false; }
    boost::asio::awaitable<RunResult> execute(quorel_task::SharedRequest request) override {
        busy_ = true;
        // The cast is unchecked: this worker accepts every request, so tests may only send it echo
        // arguments. The reference stays valid across the awaits because the coroutine holds the
        // request.
        const auto& args = *static_cast<const echo::DebugEchoTaskArgs*>(request->args->value());
        auto context = std::make_shared<RecordingContext>();
        auto outcome = co_await echo::run(context, request);
        // Updates are recorded first and sent once the body has ended, yet before the gate below.
        // Subscribers can thus receive all of them while the run is still open.
        for (auto& update : context->updates) {
            auto sent = co_await updates_.send(task_actor::TaskUpdateItem{request->id, std::move(update)});
            EXPECT_TRUE(sent.has_value());
        }
        EXPECT_EQ(context->updates.size(), args.updates);
        // busy_ stays true during this wait, so the worker counts as occupied until the test
        // releases it.
        co_await release_.cancelled();
        busy_ = false;
        co_return outcome;
    }
    boost::asio::awaitable<std::expected<void, std::string>> cancel(quorel_task::TaskId) override {
        co_return std::expected<void, std::string>();
    }

private:
    task_actor::TaskUpdatesSender updates_;
    quorel_async::CancellationToken release_;
    std::atomic<bool> busy_ = false;
};

class GatedSpawner final : public quorel_task::WorkerSpawner {
public:
    GatedSpawner(task_actor::TaskUpdatesSender updates, quorel_async::CancellationToken release)
        : updates_(std::move(updates)), release_(std::move(release)) {}
    boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn(
        quorel_task::SharedRequest) override {
        // Both members are copied, not moved, so spawn can be called again. Workers made here
        // share one release token, and a single cancel opens the gate for them all.
        co_return std::make_shared<GatedWorker>(updates_, release_);
    }

private:
    task_actor::TaskUpdatesSender updates_;
    quorel_async::CancellationToken release_;
};

// A failed receive is recorded as a test failure and returned as 0, which matches no expected step
// because steps start at 1.
std::uint32_t update_step(const std::expected<quorel_task::SharedUpdate, quorel_async::broadcast::RecvError>& item) {
    if (!item) {
        ADD_FAILURE() << item.error().message();
        return 0;
    }
    return quorel::tasks::downcast_update<echo::DebugEchoTask>(*item).value().step;
}

}  // namespace

TEST(TaskActor, SubscribersFollowARunUntilItReturns) {
    auto runtime = quorel_async::Runtime::multi_thread("task-actor-test", 2);
    quorel_async::CancellationToken release;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        // The actor supplies the sender for updates and the factory passes it on to the spawner.
        // This is how what the worker publishes gets back to the subscribers.
        auto actor = task_actor::spawn(runtime.executor(), std::make_shared<NoTaskCache>(),
                                       [&](task_actor::TaskUpdatesSender updates) {
                                           return std::make_shared<GatedSpawner>(std::move(updates), release);
                                       });
        // Arguments are built outside the co_await expressions (g++ 12).
        echo::DebugEchoTaskArgs args{"hi", 0, 3, false};
        auto request = co_await actor.create_request<echo::DebugEchoTask>(args, quorel_task::TaskPriority::Normal);
        EXPECT_TRUE(request.has_value());
        const quorel_task::TaskId id = (*request)->id;
        EXPECT_EQ(id, 1u);
        // Two subscriptions share the request's one channel.
        auto first = co_await actor.subscribe_updates(id);
        auto second = co_await actor.subscribe_updates(id);
        auto run = quorel_async::spawn(runtime.executor(), actor.run<echo::DebugEchoTask>(*request));
        // Once step 3 has arrived, the first run is known to have started and to be held at the
        // gate, so the duplicate below finds it running.
        for (std::uint32_t step = 1; step <= 3; ++step) {
            EXPECT_EQ(update_step(co_await first.recv()), step);
            EXPECT_EQ(update_step(co_await second.recv()), step);
        }
        // Not running under its own id: a duplicate joins the first run.
        auto duplicate = co_await actor.create_request<echo::DebugEchoTask>(args, quorel_task::TaskPriority::Normal);
        // The duplicate has equal arguments but its own id. Cancelling by that id is therefore
        // refused, and the run it joined goes on.
        auto joined = quorel_async::spawn(runtime.executor(), actor.run<echo::DebugEchoTask>(*duplicate));
        const std::string not_found = "Task not found: " + std::to_string((*duplicate)->id);
        auto cancelled = co_await actor.cancel((*duplicate)->id);
        EXPECT_EQ(cancelled.error(), not_found);
        EXPECT_EQ((co_await actor.cancel(99)).error(), "Task not found: 99");
        // The gate has to open before the joins, or both would wait forever.
        release.cancel();
        auto result = co_await run.join();
        // The outer value() unwraps the joined coroutine, the inner one the task's own outcome.
        EXPECT_EQ(result.value().value().text, "hi");
        EXPECT_EQ((co_await joined.join()).value().value().text, "hi");
        // The run took the subscription with it.
        for (auto* receiver : {&first, &second}) {
            // Closed must be the very next item, which also shows that neither subscriber was sent
            // a fourth update.
            auto end = co_await receiver->recv();
            EXPECT_TRUE(!end && end.error().kind == quorel_async::broadcast::RecvError::Kind::Closed);
        }
        // Subscribing to the finished id again opens a new channel, which is empty and not closed.
        auto fresh = co_await actor.subscribe_updates(id);
        EXPECT_EQ(fresh.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
    }());
}
