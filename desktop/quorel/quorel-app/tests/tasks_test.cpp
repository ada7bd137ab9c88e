/*
 * Exercises the task system from the inside out: the registered kinds and their runners, the
 * result cache on disk, the task actor, the quorel-tasks tool as a live process, and a single
 * process worker. Most tests drive the echo kind, whose arguments set a text, a delay in
 * milliseconds, a number of updates and whether to crash, so a test can decide how long a run
 * lasts and how it ends. The in-process tests run coroutines through block_on and gate them with
 * cancellation tokens. The tool tests write request lines to standard input and match answer lines
 * on standard output, waiting for one answer before sending the next wherever the order matters.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/cache.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel/process/main/runtime/actors/task/executor/worker/process.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_json/read.hpp"
#include "quorel_task/request.hpp"
#include "run_process.hpp"
#include "quorel/tasks/debug_echo.hpp"
#include "quorel/tasks/tasks.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = quorel::process::main::runtime::actors::cache;
namespace echo = quorel::tasks::debug_echo;
using namespace std::chrono_literals;
using quorel_task::RunResult;

// A context like the task worker's, keeping what the body publishes.
class RecordingContext final : public quorel_task::TaskContext {
public:
    // The same id that echo_request gives its requests.
    quorel_task::TaskId request_id() const override { return 1; }
    // Hands out a copy; copies share one state, so cancelling the member reaches a body that holds
    // the copy.
    quorel_async::CancellationToken cancellation_token() const override { return token; }
    // Keeps the updates in the order sent and reports success each time. The vector has no lock,
    // so a context serves one body at a time.
    boost::asio::awaitable<std::expected<void, std::string>> send_update(quorel_task::SharedUpdate update) override {
        updates.push_back(std::move(update));
        co_return std::expected<void, std::string>();
    }
    const std::type_info& type() const override { return typeid(RecordingContext); }
    quorel_async::CancellationToken token;
    std::vector<quorel_task::SharedUpdate> updates;
};

// Fills in only the id, the kind and the arguments. The kind is not compared with the arguments,
// which lets a test pair echo arguments with a name that does not belong to them.
quorel_task::SharedRequest echo_request(std::string kind, echo::DebugEchoTaskArgs args) {
    auto request = std::make_shared<quorel_task::TaskRequest>();
    request->id = 1;
    request->kind = std::move(kind);
    request->args = echo::make_args(std::move(args));
    return request;
}

// Folds both endings into one string to compare: the error's text, such as "cancelled", or the
// result's JSON. The first dereference takes the result pointer out of the outcome and the second
// follows it, so a successful outcome must hold a result that is not null.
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

TEST_F(TaskKinds, RegisteredKindsAndTheirRunners) {
    std::vector<std::string_view> kinds;
    for (const auto& task : quorel::tasks::registered_tasks()) {
        kinds.push_back(task.kind);
    }
    // Compares the whole list in registration order, so adding, dropping or moving a kind means
    // changing this list as well.
    EXPECT_EQ(kinds, (std::vector<std::string_view>{"export_video", "check_permissions", "request_permissions",
                                                    "compute_waveform", "compute_thumbnail", "recover_media",
                                                    "export_timeline", "export_recordings", "source_thumbnail",
                                                    "transcribe_media", "debug_echo"}));
    // Names match exactly: another case or an empty name finds nothing and gives null.
    EXPECT_EQ(quorel::tasks::find_task("COMPUTE_THUMBNAIL"), nullptr);
    EXPECT_EQ(quorel::tasks::find_task(""), nullptr);

    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto context = std::make_shared<RecordingContext>();
        // Arguments of another kind never reach a body.
        // Requests are built outside the co_await expressions (g++ 12).
        auto foreign = echo_request("x", echo::DebugEchoTaskArgs());
        // The request calls itself "x" but the error names compute_waveform: the runner reports
        // its own kind and turns the request down for the type of its arguments.
        auto waveform = co_await quorel::tasks::find_task("compute_waveform")->run(context, foreign);
        EXPECT_EQ(outcome_text(waveform), "other Invalid task arguments for task 'compute_waveform'");
        // Text "hi", no delay, two updates, no crash.
        auto hi = echo_request("debug_echo", echo::DebugEchoTaskArgs{"hi", 0, 2, false});
        auto mine = co_await quorel::tasks::find_task("debug_echo")->run(context, hi);
        EXPECT_EQ(outcome_text(mine), R"({"type":"DebugEchoTaskResult","text":"hi"})");
        EXPECT_EQ(context->updates.size(), 2u);
        // The size check above does not stop the test when it fails, so this guard keeps the index
        // in range. The ASSERT macros cannot stand here, as they use a plain return, which a
        // coroutine does not allow. Steps count from 1, so index 1 holds step 2.
        if (context->updates.size() == 2) {
            EXPECT_EQ(quorel::tasks::downcast_update<echo::DebugEchoTask>(context->updates[1])->step, 2u);
        }
        // An update of another type must come back as an error and not as a pointer to the wrong
        // type.
        quorel_task::SharedUpdate other = quorel_task::make_void_update();
        EXPECT_EQ(quorel::tasks::downcast_update<echo::DebugEchoTask>(other).error(),
                  "update is not of type quorel::tasks::debug_echo::DebugEchoTask::Update");
        // Cancelled before the body starts, so the run ends as "cancelled" instead of returning
        // its text after the 10,000 ms delay. The token stays cancelled, which makes this the last
        // use of the context.
        context->token.cancel();
        auto late = echo_request("debug_echo", echo::DebugEchoTaskArgs{"late", 10000, 0, false});
        auto cancelled = co_await echo::run(context, late);
        EXPECT_EQ(outcome_text(cancelled), "cancelled");
    }());
}

class TaskCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart. Clearing the folder first
        // matters because an earlier process with the same id may have left files behind, and the
        // tests below compare exact folder contents.
        base = fs::temp_directory_path() / ("quorel-task-cache-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base);
    }
    void TearDown() override { fs::remove_all(base); }

    // The name of the folder the running version uses, built as version, three underscores, scope:
    // version 0.8.1 in scope dev gives 0.8.1___dev. It has to match what the cache itself creates.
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
        // The folder is not known as soon as spawn returns. This polls for up to 500 pauses of 10
        // ms, about five seconds; if it runs out, the comparison below reports the failure.
        for (int i = 0; i < 500 && !handle->folder(); ++i) {
            co_await quorel_async::sleep(10ms);
        }
        EXPECT_EQ(handle->folder(), base / version_name());
        const fs::path tasks = base / version_name() / "tasks";
        // The key is used unchanged as the entry's file name, as the directory listing further
        // down checks.
        const std::string key(64, 'a');
        EXPECT_EQ(co_await handle->get(key), nullptr);

        auto context = std::make_shared<RecordingContext>();
        // Both results go under the same key, so the second has to replace the first. A run
        // without a crash or a cancelled token yields a result, which is why it is dereferenced
        // unchecked.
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
        // The braces are well-formed JSON but no task result, so the cache has to answer null here
        // just as it does for a key it has never seen.
        EXPECT_EQ(co_await handle->get(key), nullptr);
        EXPECT_TRUE(fs::exists(tasks / key));
        co_await handle->remove(key);
        EXPECT_FALSE(fs::exists(tasks / key));
        // The file is already gone; removing a missing entry has to finish quietly.
        co_await handle->remove(key);
    }());
}

TEST_F(TaskCache, CollectionKeepsTheNewestWithinTheLimits) {
    const fs::path tasks = base / "v" / "tasks";
    fs::create_directories(tasks);
    // Writes a file of the given size and then sets its access and modification times, so the age
    // order does not depend on how fast the test runs. The stream is a temporary that closes at
    // the end of its statement; a later flush would overwrite the time just set. A failed ASSERT
    // leaves only this lambda, not the test.
    auto entry = [&](const std::string& name, std::size_t size, std::time_t seconds) {
        std::ofstream(tasks / name) << std::string(size, 'x');
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tasks / name).c_str(), times, 0), 0);
    };
    entry("old", 1, 1000);
    entry("mid", 1, 2000);
    entry("new", 1, 3000);
    // The call takes the version folder and works on its "tasks" folder. It returns how many
    // entries it removed: three entries under a count limit of 3 lose none, and under a limit of 2
    // they lose one, the oldest.
    EXPECT_EQ(cache::collect_entries(base / "v", 1, 3).value(), 0u);
    EXPECT_EQ(cache::collect_entries(base / "v", 1, 2).value(), 1u);
    EXPECT_FALSE(fs::exists(tasks / "old"));
    // One entry above the size limit goes even when it is the newest.
    entry("huge", (1 << 20) + 1, 4000);
    // The count limit of 10 is not reached, so only size decides. The three entries hold 1,048,579
    // bytes; dropping "mid" and "new" leaves 1,048,577, still over the limit, so "huge" goes too
    // and the count is 3.
    EXPECT_EQ(cache::collect_entries(base / "v", 1, 10).value(), 3u);
    EXPECT_TRUE(fs::is_empty(tasks));
    // A folder among the entries cannot be removed and ends the pass.
    fs::create_directories(tasks / "folder");
    // The earliest time puts the folder first in line for removal. With two entries and a limit of
    // 1 one has to go, the attempt fails on the folder, and the newer file is left untouched. The
    // time is set after the folder is created, since creation stamps it with the current time.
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
    // Any scope other than the current one will do: prod when running as dev, otherwise dev.
    const std::string other_scope = scope == "dev" ? "prod" : "dev";
    // Three of these should be found: the same scope with another version, the same with a further
    // part after the scope, and the one with an empty version. The other scope, the current
    // version's own folder and the names without a separator have to be left out.
    for (const std::string& name : std::vector<std::string>{"0.8.1___" + scope, "0.8.1___" + other_scope, version_name(), "logs", "ipc",
                                   "0.8.1___" + scope + "___old", "___" + scope}) {
        fs::create_directories(base / name);
    }
    // A plain file whose name would match; only folders may be reported.
    std::ofstream(base / ("0.7.0___" + scope)) << "";
    auto found = quorel::process::main::runtime::actors::path::get_other_version_cache_folders(base);
    ASSERT_TRUE(found.has_value());
    std::vector<std::string> names;
    for (const auto& folder : *found) {
        names.push_back(folder.filename().string());
    }
    // Directory order is unspecified, so the names are sorted before comparing. Digits sort before
    // the underscore, which puts the name with the empty version last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0.8.1___" + scope, "0.8.1___" + scope + "___old", "___" + scope}));
}

}  // namespace

namespace {

namespace task_actor = quorel::process::main::runtime::actors::task;

// Misses on every lookup and keeps nothing, so a result in the actor test cannot come from the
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
    // Accepts any request, so the choice of worker never depends on the kind.
    bool matches(const quorel_task::TaskRequest&) const override { return true; }
    bool is_busy() const override { return busy_; }
    // Reports activity at the moment of asking, so the worker never looks idle however long it is
    // held.
    std::chrono::steady_clock::time_point last_activity() const override { return std::chrono::steady_clock::now(); }
    bool has_ended() const override { return false; }
    // Runs the body to its end, then forwards the recorded updates in order, and only then waits
    // for the release. Subscribers can therefore read all updates while the run still counts as
    // unfinished. The id sent along is the request's own, not the fixed one of the recording
    // context.
    boost::asio::awaitable<RunResult> execute(quorel_task::SharedRequest request) override {
        busy_ = true;
        // The cast is unchecked: this worker may only be given requests that carry echo arguments.
        const auto& args = *static_cast<const echo::DebugEchoTaskArgs*>(request->args->value());
        auto context = std::make_shared<RecordingContext>();
        auto outcome = co_await echo::run(context, request);
        for (auto& update : context->updates) {
            auto sent = co_await updates_.send(task_actor::TaskUpdateItem{request->id, std::move(update)});
            EXPECT_TRUE(sent.has_value());
        }
        // Moving an update out leaves its slot in the vector, so the size still tells how many the
        // body published.
        EXPECT_EQ(context->updates.size(), args.updates);
        // The outcome is ready but held here. The worker stays busy until the test cancels the
        // token.
        co_await release_.cancelled();
        busy_ = false;
        co_return outcome;
    }
    // Accepts the call without stopping anything; only the release token lets a run finish.
    boost::asio::awaitable<std::expected<void, std::string>> cancel(quorel_task::TaskId) override {
        co_return std::expected<void, std::string>();
    }

private:
    task_actor::TaskUpdatesSender updates_;
    quorel_async::CancellationToken release_;
    // Atomic because is_busy may be called from another thread of the runtime while execute is
    // suspended.
    std::atomic<bool> busy_ = false;
};

// Makes a new worker for each spawn. All of them get copies of the same sender and token, so one
// cancel releases every worker.
class GatedSpawner final : public quorel_task::WorkerSpawner {
public:
    GatedSpawner(task_actor::TaskUpdatesSender updates, quorel_async::CancellationToken release)
        : updates_(std::move(updates)), release_(std::move(release)) {}
    boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn(
        quorel_task::SharedRequest) override {
        co_return std::make_shared<GatedWorker>(updates_, release_);
    }

private:
    task_actor::TaskUpdatesSender updates_;
    quorel_async::CancellationToken release_;
};

// Unwraps a received update to its step number. A receive error is recorded as a failure and gives
// 0, which no caller expects because steps start at 1.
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
    // Declared outside the coroutine and captured by reference; the worker holds a copy that
    // shares its state, so cancelling it below opens the gate.
    quorel_async::CancellationToken release;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto actor = task_actor::spawn(runtime.executor(), std::make_shared<NoTaskCache>(),
                                       [&](task_actor::TaskUpdatesSender updates) {
                                           return std::make_shared<GatedSpawner>(std::move(updates), release);
                                       });
        // Arguments are built outside the co_await expressions (g++ 12).
        echo::DebugEchoTaskArgs args{"hi", 0, 3, false};
        auto request = co_await actor.create_request<echo::DebugEchoTask>(args, quorel_task::TaskPriority::Normal);
        EXPECT_TRUE(request.has_value());
        const quorel_task::TaskId id = (*request)->id;
        // Ids count up from 1, so 99 further down belongs to no request.
        EXPECT_EQ(id, 1u);
        // Two subscriptions share the request's one channel.
        auto first = co_await actor.subscribe_updates(id);
        auto second = co_await actor.subscribe_updates(id);
        // Started only after both subscriptions exist, so neither can miss the first update. It
        // runs as a separate task because the worker holds the result back: awaiting it here would
        // never reach the release below.
        auto run = quorel_async::spawn(runtime.executor(), actor.run<echo::DebugEchoTask>(*request));
        for (std::uint32_t step = 1; step <= 3; ++step) {
            // Each receiver has to see steps 1, 2 and 3 for itself; reading from one takes nothing
            // away from the other.
            EXPECT_EQ(update_step(co_await first.recv()), step);
            EXPECT_EQ(update_step(co_await second.recv()), step);
        }
        // Not running under its own id: a duplicate joins the first run.
        auto duplicate = co_await actor.create_request<echo::DebugEchoTask>(args, quorel_task::TaskPriority::Normal);
        auto joined = quorel_async::spawn(runtime.executor(), actor.run<echo::DebugEchoTask>(*duplicate));
        const std::string not_found = "Task not found: " + std::to_string((*duplicate)->id);
        auto cancelled = co_await actor.cancel((*duplicate)->id);
        EXPECT_EQ(cancelled.error(), not_found);
        EXPECT_EQ((co_await actor.cancel(99)).error(), "Task not found: 99");
        // Everything above relies on the first run still being held. Releasing it earlier could
        // end the run and close the channel before the duplicate is checked.
        release.cancel();
        auto result = co_await run.join();
        // The outer value is how the spawned task ended, the inner one is the outcome of the run
        // itself.
        EXPECT_EQ(result.value().value().text, "hi");
        EXPECT_EQ((co_await joined.join()).value().value().text, "hi");
        // The run took the subscription with it.
        for (auto* receiver : {&first, &second}) {
            auto end = co_await receiver->recv();
            // The next thing after step 3 is the closed channel, which also shows that no fourth
            // update was sent.
            EXPECT_TRUE(!end && end.error().kind == quorel_async::broadcast::RecvError::Kind::Closed);
        }
        // The id no longer has a channel, so this opens a new one. It is empty rather than closed,
        // and replays nothing from the finished run.
        auto fresh = co_await actor.subscribe_updates(id);
        EXPECT_EQ(fresh.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
    }());
}

namespace {

using quorel::testing::LiveProcess;
using quorel::testing::TempDir;

// Upper bound for each wait on the tool. The 600,000 ms delays used below are ten times as long,
// so a wait cannot succeed just because such a run came to its natural end.
constexpr auto kToolWait = std::chrono::seconds(60);

// Builds one request line: the kind, its arguments as JSON and, if given, a priority. Text "low"
// with priority "Low" ends in "crash":false} Low. The text is inserted as it is, so it must hold
// no character that JSON would escape.
std::string echo_line(const std::string& text, int delay_ms, int updates, bool crash, const std::string& priority = "") {
    std::string line = R"(debug_echo {"type":"DebugEchoTaskArgs","text":")" + text + R"(","delay_ms":)" +
                       std::to_string(delay_ms) + R"(,"updates":)" + std::to_string(updates) +
                       R"(,"crash":)" + (crash ? "true" : "false") + "}";
    return priority.empty() ? line + "\n" : line + " " + priority + "\n";
}

// The complete answer line including its line break, so a match proves that the whole line has
// arrived.
std::string echo_result(int id, const std::string& text) {
    return "result " + std::to_string(id) + R"( {"type":"DebugEchoTaskResult","text":")" + text + "\"}\n";
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// A file of /proc, or nothing when its process has gone meanwhile (reading
// it then fails, which a stream would report by throwing).
std::string read_proc_file(const fs::path& path) {
    std::string text;
    try {
        std::ifstream file(path);
        // Reads to the end of the stream rather than by file size, since files in /proc commonly
        // report a size of 0. A file that does not open gives empty text.
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        text.clear();
    }
    return text;
}

// The live task-worker processes the tool started.
std::vector<pid_t> worker_children(pid_t tool) {
    std::vector<pid_t> children;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        // Only the folders in /proc whose names are all digits belong to processes.
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = read_proc_file(it->path() / "stat");
        // The line reads: id, name in parentheses, state, parent id. The name may itself contain
        // spaces and parentheses, so the last closing one marks its end. In "42 (a b) S 7" it is
        // at index 7, the state at 9 and the parent id from 11 on.
        const auto close = stat.rfind(')');
        // Covers the empty text of a process that has just gone, and keeps both offsets below
        // inside the string.
        if (close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        const char state = stat[close + 2];
        const long parent = std::atol(stat.c_str() + close + 4);
        const std::string cmdline = read_proc_file(it->path() / "cmdline");
        // A process in state Z has ended and only waits to be collected by its parent, so it does
        // not count as live. The arguments in cmdline are separated by zero bytes, which the
        // string search passes over.
        if (parent == tool && state != 'Z' && cmdline.find("task_worker") != std::string::npos) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

class TaskTool : public ::testing::Test {
protected:
    // Each call starts a new process on the same home folder, so a second call within one test
    // sees what the first left on disk.
    LiveProcess start_tool() {
        return LiveProcess(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    }
    TempDir home;
};

}  // namespace

TEST_F(TaskTool, DuplicatesShareOneRunAndPrioritiesOrderTheQueue) {
    auto tool = start_tool();
    // Two identical requests while the first runs; then, once a request
    // holds the kind's only worker, three of mixed urgency queue behind it.
    tool.write_input(echo_line("same", 1500, 2, false) + echo_line("same", 1500, 2, false));
    // Waiting for the second answer also fixes the ids: the next request is number 3.
    ASSERT_TRUE(tool.wait_for_output(echo_result(2, "same"), kToolWait)) << tool.out() << tool.err();
    tool.write_input(echo_line("holder", 3000, 1, false, "Critical"));
    // The update shows that request 3 is running. Its 3,000 ms delay is the time in which the next
    // three requests have to queue up behind it.
    ASSERT_TRUE(tool.wait_for_output("update 3 ", kToolWait)) << tool.out() << tool.err();
    tool.write_input(echo_line("low", 0, 0, false, "Low") + echo_line("high", 0, 0, false, "High") +
                     echo_line("normal", 0, 0, false, "Normal"));
    // The worker logs each request it takes; a worker that is slow to end
    // at the end of input is killed with what its log writer still held, so
    // the last of those lines is awaited while it runs.
    const std::string last_taken = "Received task request: [kind=debug_echo, id=4,";
    EXPECT_TRUE(tool.wait_for_error(last_taken, kToolWait)) << tool.out() << tool.err();
    tool.close_input();
    EXPECT_EQ(tool.wait(kToolWait), 0);
    const std::string& out = tool.out();
    EXPECT_NE(out.find(echo_result(1, "same")), std::string::npos) << out;
    // One body ran (each run sends two updates), under the id of whichever
    // request came first; the other shared its result and the updates sent
    // after it joined.
    const auto first = count_of(out, "update 1 ");
    const auto second = count_of(out, "update 2 ");
    // A request that joins before the first update counts 2 like the other; one that joins between
    // the two counts 1.
    EXPECT_TRUE(std::max(first, second) == 2u && std::min(first, second) >= 1u) << out;
    for (const auto& [id, text] :
         std::initializer_list<std::pair<int, const char*>>{{3, "holder"}, {4, "low"}, {5, "high"}, {6, "normal"}}) {
        EXPECT_NE(out.find(echo_result(id, text)), std::string::npos) << out;
    }
    // Standard output holds nothing but answers, whatever the workers log.
    for (const auto& line : quorel::testing::lines_of(out)) {
        EXPECT_TRUE(line.starts_with("spawn ") || line.starts_with("update ") || line.starts_with("result ") ||
                    line.starts_with("error "))
            << line;
    }
    // Each answer is printed by a task of its own, so answers that come
    // close together may print in either order: the order the worker took
    // the requests in is in its log, on standard error.
    const std::string& log = tool.err();
    // Position in the log at which the worker took the request, or npos if it never did.
    const auto taken = [&](int id) {
        return log.find("Received task request: [kind=debug_echo, id=" + std::to_string(id) + ",");
    };
    const auto holder = taken(3);
    const auto high = taken(5);
    const auto normal = taken(6);
    const auto low = taken(4);
    // npos is the largest possible position, so a missing entry on the left of a comparison fails
    // it. Only the last one, "low", needs a check of its own. The ids follow the order of input,
    // while the expected positions follow urgency: 5, 6, 4.
    EXPECT_TRUE(holder < high && high < normal && normal < low && low != std::string::npos) << log;
}

TEST_F(TaskTool, EveryUpdateComesBeforeItsResultAlsoForAJoinedRequest) {
    auto tool = start_tool();
    // Without a delay the last update leaves the worker right before the
    // result: each of these runs is a chance for it to be overtaken.
    constexpr int kQuick = 8;
    std::string input;
    // Ids follow the order of the lines: the quick runs get 1 to 8 and the two shared requests 9
    // and 10.
    for (int index = 1; index <= kQuick; ++index) {
        input += echo_line("quick" + std::to_string(index), 0, 3, false);
    }
    input += echo_line("shared", 2000, 4, false) + echo_line("shared", 2000, 4, false);
    tool.write_input(input);
    // Input ends before any answer is awaited, so the tool has to finish everything it has read
    // before it exits with 0.
    tool.close_input();
    ASSERT_EQ(tool.wait(kToolWait), 0) << tool.err();
    const std::string& out = tool.out();
    const auto update_line = [](int id, int step) {
        return "update " + std::to_string(id) + R"( {"type":"DebugEchoTaskUpdate","step":)" + std::to_string(step) +
               "}\n";
    };
    for (int id = 1; id <= kQuick; ++id) {
        const auto result = out.find(echo_result(id, "quick" + std::to_string(id)));
        ASSERT_NE(result, std::string::npos) << out;
        for (int step = 1; step <= 3; ++step) {
            // A missing update gives npos, which is below no position, so this catches a lost
            // update as well as a late one.
            EXPECT_LT(out.find(update_line(id, step)), result) << id << " " << step << "\n" << out;
        }
    }
    // The request that joined the running one follows its progress too; the
    // run's last update reaches both before their results.
    for (const int id : {kQuick + 1, kQuick + 2}) {
        const auto result = out.find(echo_result(id, "shared"));
        ASSERT_NE(result, std::string::npos) << out;
        // Only step 4, the last, is required: the request that joined may have missed earlier
        // ones.
        EXPECT_LT(out.find(update_line(id, 4)), result) << id << "\n" << out;
    }
}

TEST_F(TaskTool, CrashedAndKilledWorkersAnswerCrashedAndIdleWorkersEnd) {
    auto tool = start_tool();
    tool.write_input(echo_line("boom", 0, 0, true));
    ASSERT_TRUE(tool.wait_for_output("error 1 \"Crashed\"\n", kToolWait)) << tool.out() << tool.err();
    tool.write_input(echo_line("after", 0, 0, false));
    ASSERT_TRUE(tool.wait_for_output(echo_result(2, "after"), kToolWait)) << tool.out() << tool.err();
    // The crashed worker cannot be used again, so the second request needed a second spawn.
    EXPECT_EQ(count_of(tool.out(), "spawn {\"debug_echo\":\"true\"}\n"), 2u) << tool.out();

    // The delay keeps this worker alive until it is killed; its single update tells that the body
    // has started.
    tool.write_input(echo_line("victim", 600000, 1, false));
    ASSERT_TRUE(tool.wait_for_output("update 3 ", kToolWait)) << tool.out() << tool.err();
    // The crashed worker may still be on its way out.
    auto workers = worker_children(tool.pid());
    for (int i = 0; i < 600 && workers.size() != 1; ++i) {
        std::this_thread::sleep_for(100ms);
        workers = worker_children(tool.pid());
    }
    // Exactly one has to remain, otherwise the signal below could hit the crashed worker on its
    // way out instead of the one running the request.
    ASSERT_EQ(workers.size(), 1u);
    ::kill(workers.front(), SIGKILL);
    ASSERT_TRUE(tool.wait_for_output("error 3 \"Crashed\"\n", kToolWait)) << tool.out() << tool.err();
    EXPECT_TRUE(
        tool.wait_for_error("Process task worker crashed, affinity [Process ({\"debug_echo\": \"true\"})]", kToolWait))
        << tool.err();

    tool.write_input(echo_line("last", 0, 0, false));
    ASSERT_TRUE(tool.wait_for_output(echo_result(4, "last"), kToolWait)) << tool.out() << tool.err();
    // The idle worker leaves the pool and its process ends, while the tool
    // still waits for input.
    bool ended = false;
    // Up to 600 pauses of 100 ms, about a minute. Input stays open meanwhile, so the worker's end
    // cannot be a result of the tool shutting down.
    for (int i = 0; i < 600 && !ended; ++i) {
        ended = worker_children(tool.pid()).empty();
        if (!ended) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(ended);
    tool.close_input();
    EXPECT_EQ(tool.wait(kToolWait), 0);
}

// A task worker is the executable in a role that draws no window: none of
// the GUI libraries, nor the main process's module, is in its memory; and a
// worker of a kind that needs no media library maps neither the media module
// nor FFmpeg, the render engine or the transcription's libraries.
TEST_F(TaskTool, AWorkerMapsNoGuiLibrary) {
    auto tool = start_tool();
    // The 3,000 ms delay keeps the worker alive while its memory map is read.
    tool.write_input(echo_line("mapped", 3000, 1, false));
    ASSERT_TRUE(tool.wait_for_output("update 1 ", kToolWait)) << tool.out() << tool.err();
    const auto workers = worker_children(tool.pid());
    ASSERT_EQ(workers.size(), 1u);
    const std::string maps = read_proc_file(fs::path("/proc") / std::to_string(workers.front()) / "maps");
    // Proves that the map was really read. If the process had gone, the text would be empty and
    // every check for an absent library below would pass without meaning anything.
    EXPECT_NE(maps.find("libc.so"), std::string::npos) << maps;
    for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "quorel-gui.so",
                                "libquorel-window", "libquorel-dialog", "libquorel-menu", "quorel-media.so",
                                "libquorel-app-media-roles", "libavcodec", "libavformat", "libavfilter", "libavutil",
                                "libswscale", "libquorel-render", "libquorel-capture", "libopenblas", "libpulse"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
    }
    tool.close_input();
    EXPECT_EQ(tool.wait(kToolWait), 0);
    EXPECT_NE(tool.out().find(echo_result(1, "mapped")), std::string::npos) << tool.out();
}

// A worker of a media kind runs from the media module beside the executable.
// Its waveform reads a named pipe, so the body waits, and the worker lives,
// until the test opens the pipe's other end.
TEST_F(TaskTool, AWorkerOfAMediaKindRunsFromTheMediaModule) {
    const fs::path pipe = home.path() / "sound.wav";
    // The pipe has to exist before the request is sent, as the worker opens this path.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto tool = start_tool();
    tool.write_input(R"(compute_waveform {"type":"ComputeWaveformTaskArgs","path":")" + pipe.string() + "\"}\n");
    // The pipe opens once the body reads it: by then the module and the
    // libraries it needs are loaded (the loader maps the module before them).
    int writer = -1;
    for (int i = 0; i < 600 && writer < 0; ++i) {
        // Opening a pipe for writing without blocking fails as long as nobody has it open for
        // reading, so success means the body has reached its input. The loop allows about a minute
        // for that.
        writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_GE(writer, 0) << tool.err();
    const auto workers = worker_children(tool.pid());
    ASSERT_EQ(workers.size(), 1u) << tool.err();
    // Read while the writing end is still open: the body waits for data until then, so the worker
    // cannot finish in between.
    const std::string maps = read_proc_file(fs::path("/proc") / std::to_string(workers.front()) / "maps");
    EXPECT_NE(maps.find("/quorel-media.so"), std::string::npos) << maps << tool.err();
    EXPECT_NE(maps.find("libavformat"), std::string::npos) << maps;
    // Closed at once, the pipe holds no sound.
    ::close(writer);
    ASSERT_TRUE(tool.wait_for_output("error 1 ", kToolWait)) << tool.out() << tool.err();
    tool.close_input();
    EXPECT_EQ(tool.wait(kToolWait), 0);
    // The error has to come from the empty sound, not from a worker that could not find its
    // module.
    EXPECT_EQ(tool.out().find("needs the media module"), std::string::npos) << tool.out();
}

TEST_F(TaskTool, CachedKindsAnswerFromTheCacheAcrossARestart) {
    // The same text goes to the tool and into the hash computed below; the stored entry is found
    // only if both describe the same arguments.
    const std::string thumbnail_args = R"({"type":"SourceThumbnailTaskArgs","source_id":"screen-1"})";
    {
        // The first tool runs in a scope of its own and has exited before the entry is written. It
        // is also what creates the cache folder that the search below looks for.
        auto tool = start_tool();
        tool.write_input("source_thumbnail " + thumbnail_args + "\n" + echo_line("again", 0, 0, false));
        tool.close_input();
        EXPECT_EQ(tool.wait(kToolWait), 0);
        EXPECT_NE(tool.out().find(R"(error 1 {"Other":"Source not found"})"), std::string::npos)
            << tool.out() << tool.err();
        EXPECT_NE(tool.out().find(echo_result(2, "again")), std::string::npos) << tool.out();
    }
    // No source has that id and a failure is not kept, so the entry a
    // finished thumbnail would leave is stored here, where the tool's cache
    // keeps its entries.
    fs::path tasks;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        // Looks for a "tasks" folder directly inside one whose name starts with the running
        // version and the separator. If there is none, the path stays empty and the ASSERT after
        // the loop stops the test.
        if (entry.is_directory() && entry.path().filename() == "tasks" &&
            entry.path().parent_path().filename().string().starts_with(QUOREL_VERSION "___")) {
            tasks = entry.path();
        }
    }
    ASSERT_FALSE(tasks.empty());
    std::unique_ptr<quorel_task::TaskArgs> args;
    ASSERT_TRUE(quorel_json::read_text(thumbnail_args, [&](quorel_json::Source& source) {
                    return quorel_task::read_payload(source, args);
                }).has_value());
    // Building the request computes its hash, which is the file name under which the cache looks
    // for the result.
    auto request = quorel_task::make_request(1, "source_thumbnail", std::move(args), quorel_task::TaskPriority::Normal,
                                             false, 1);
    ASSERT_TRUE(request.has_value());
    std::ofstream(tasks / request->hash) << R"({"type":"SourceThumbnailTaskResult","data":[1,2,3]})";

    auto tool = start_tool();
    tool.write_input("source_thumbnail " + thumbnail_args + "\n");
    // The thumbnail has to be answered before the echo is sent, so its answer cannot depend on any
    // worker the echo starts.
    ASSERT_TRUE(tool.wait_for_output("result 1 ", kToolWait)) << tool.out() << tool.err();
    tool.write_input(echo_line("again", 0, 0, false));
    tool.close_input();
    EXPECT_EQ(tool.wait(kToolWait), 0);
    EXPECT_NE(tool.out().find(R"(result 1 {"type":"SourceThumbnailTaskResult","data":[1,2,3]})"), std::string::npos)
        << tool.out();
    // The cached answer needed no worker; the echo ran again.
    EXPECT_EQ(count_of(tool.out(), "spawn {\"source_thumbnail\":\"true\"}"), 0u) << tool.out();
    EXPECT_NE(tool.out().find(echo_result(2, "again")), std::string::npos) << tool.out();
    // The same echo already succeeded in the first tool, yet it still needs a worker: its result
    // was not served from the cache.
    EXPECT_EQ(count_of(tool.out(), "spawn {\"debug_echo\":\"true\"}"), 1u) << tool.out();
}

TEST(ProcessWorker, ACrashAnswersTheLiveCallerPastAnAbandonedOne) {
    namespace process = task_actor::executor::worker::process;
    TempDir home;
    auto runtime = quorel_async::Runtime::multi_thread("process-worker-test", 2);
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        // Values are built outside the co_await expressions and without
        // bindings (g++ 12).
        const quorel::ipc::IpcName name{quorel::ipc::IpcName::Kind::Path, (home.path() / "main.sock").string()};
        auto manager = co_await quorel::ipc::IpcManager::create(name);
        EXPECT_TRUE(manager.has_value());
        // The receiving half stays in the pair, unread, until the end. All three requests ask for
        // no updates, so nothing piles up in the channel.
        auto channel = quorel_async::mpsc::channel<task_actor::TaskUpdateItem>(task_actor::kTaskUpdatesCapacity);
        process::ProcessWorkerContext context{*manager, channel.first, {}};
        context.executable = quorel::testing::quorel_binary().string();
        // Unlike echo_request, this takes the id from the caller: the worker has two requests open
        // at once, and they need different ids.
        auto request = [](quorel_task::TaskId id, echo::DebugEchoTaskArgs args) {
            auto made = std::make_shared<quorel_task::TaskRequest>();
            made->id = id;
            made->kind = "debug_echo";
            made->args = echo::make_args(std::move(args));
            return quorel_task::SharedRequest(std::move(made));
        };
        auto slow = request(1, echo::DebugEchoTaskArgs{"slow", 600000, 0, false});
        auto spawned = co_await process::spawn_process_worker(slow, context);
        EXPECT_TRUE(spawned.has_value());
        // A failed EXPECT does not stop the coroutine, so this leaves before the missing worker is
        // used.
        if (!spawned) {
            co_return;
        }
        auto worker = *spawned;
        EXPECT_EQ(worker->name(), R"([Process ({"debug_echo": "true"})])");
        EXPECT_TRUE(worker->matches(*slow));
        // The caller of the first request stops waiting; its entry stays.
        auto abandoned = co_await quorel_async::select(worker->execute(slow), quorel_async::sleep_op(300ms));
        // Index 1 is the sleep: 300 ms pass long before the 600,000 ms of the request. Giving up
        // the call also has to clear the busy state, although the process never answered.
        EXPECT_EQ(abandoned.index(), 1u);
        EXPECT_FALSE(worker->is_busy());
        auto crash = request(2, echo::DebugEchoTaskArgs{"crash", 0, 0, true});
        // The process now ends with two requests unanswered, one of which has no caller left. The
        // crash still has to reach this one.
        auto crashed = co_await worker->execute(crash);
        EXPECT_EQ(outcome_text(crashed), "crashed");
        EXPECT_TRUE(worker->has_ended());
        auto late = request(3, echo::DebugEchoTaskArgs{"late", 0, 0, false});
        auto refused = co_await worker->execute(late);
        // A worker that has ended refuses at once instead of waiting for an answer. Only the end
        // of the message is compared, as the text before it is not fixed here.
        EXPECT_TRUE(outcome_text(refused).ends_with("] service is already terminated")) << outcome_text(refused);
    }());
}
