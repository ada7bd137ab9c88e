/*
 * Drives the main process's runtime from start-up to stop inside a single test binary: the
 * parallel stop phase, the bounded wait for shutdown, a start-up that is cancelled or fails, and
 * the order of the start-up commands. The runtime tests share a fixture that points the home and
 * data folders at a temporary one and runs a headless window manager's loop on a thread of its
 * own, while the runtime under test works on its own pool. What happens on those threads reaches
 * the assertions through captured log lines, atomics, a joined thread or a locked list. The
 * environment and the captured log belong to the whole process, so these tests cannot run side by
 * side in it.
 */
#include "quorel/process/main/runtime/runtime.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/process/main/headless.hpp"
#include "quorel/process/main/main.hpp"
#include "quorel/process/main/secondary.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_store/commands.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "run_process.hpp"

namespace {

// The runtime under test starts its services from the running executable,
// which is this test binary: started so, it is no service, and must not run
// every test again beside the suite (their servers and processes outlived it
// when the runtime killed its services).
[[maybe_unused]] const bool kStartedAsAService = [] {
    // Linux separates the arguments in this file with NUL bytes, hence the '\0' delimiter: the
    // first read yields the program, the second its first argument. With no argument the second
    // string stays empty and the tests run as usual.
    std::ifstream command_line("/proc/self/cmdline");
    std::string program;
    std::string subcommand;
    std::getline(command_line, program, '\0');
    std::getline(command_line, subcommand, '\0');
    if (subcommand == "service") {
        // This runs while the namespace's variables are initialised, before any test starts. _Exit
        // leaves at once, without static destructors or exit handlers, so a half-initialised test
        // binary tears nothing down.
        std::_Exit(1);
    }
    return false;
}();

namespace fs = std::filesystem;
namespace runtime = quorel::process::main::runtime;
namespace headless = quorel::process::main::headless;
using namespace std::chrono_literals;
using quorel_async::CancellationToken;

// Counts exact matches only: a line with anything before or after the text does not count.
std::size_t count_messages(const std::vector<quorel_log::testing::CapturedLine>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : lines) {
        count += line.message == text ? 1 : 0;
    }
    return count;
}

// The stop of an actor that waits, up to a generous limit, until all four
// actors of the phase have been asked to stop: stops asked for one at a time
// keep the first one waiting.
struct FourStops {
    static constexpr int kActors = 4;
    // Raised once by each actor and never lowered, so an actor that reads 4 knows that all the
    // stops were asked for while it was still running.
    std::atomic<int> asked = 0;
    // Those that saw every stop asked for, and those that stopped.
    std::atomic<int> together = 0;
    // Raised before the actor cancels its `stopped` token. That order lets the test read the full
    // count as soon as the phase has returned.
    std::atomic<int> stopped = 0;
};

// Counts itself in, then polls until all four are in or 30 seconds have gone. Were the stops asked
// for one after another, the first actor would see 1 until its limit, the second 2, the third 3,
// and only the last would see 4: `together` would end at 1 instead of 4.
boost::asio::awaitable<void> stop_with_the_others(CancellationToken stop, CancellationToken stopped,
                                                  std::shared_ptr<FourStops> stops) {
    co_await stop.cancelled();
    ++stops->asked;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (stops->asked < FourStops::kActors && std::chrono::steady_clock::now() < limit) {
        co_await quorel_async::sleep(5ms);
    }
    // Checked again because the loop also ends at the time limit, and then this actor must not
    // count as stopped together with the others.
    if (stops->asked == FourStops::kActors) {
        ++stops->together;
    }
    ++stops->stopped;
    stopped.cancel();
}

TEST(StopPhase, ActorsStopInParallelAndTheFirstAbnormalEndFailsThePhase) {
    auto rt = quorel_async::Runtime::multi_thread("stop-test", 2);
    const auto executor = rt.executor();

    // Responsive actors that stop together: the phase asks them all at once
    // and lasts until the last has stopped.
    auto stops = std::make_shared<FourStops>();
    std::vector<runtime::StopTask> tasks;
    const std::vector<std::string_view> messages{runtime::kWindowStopFailed, runtime::kCommandStopFailed,
                                                 runtime::kLocalCaptureStopFailed, runtime::kPlayerStopFailed};
    for (int i = 0; i < FourStops::kActors; ++i) {
        // Each task pairs the message reported on failure with a function that makes the
        // awaitable. The lambda is not itself a coroutine, so its captures are needed only while
        // it is called; stop_with_the_others takes the tokens and the shared counters by value
        // into its own frame.
        tasks.push_back({messages[i], [executor, stops]() -> boost::asio::awaitable<void> {
                             CancellationToken stop;
                             CancellationToken stopped;
                             quorel_async::spawn(executor, stop_with_the_others(stop, stopped, stops));
                             return runtime::shutdown_actor(stop, stopped);
                         }});
    }
    auto stopped = rt.block_on(runtime::stop_actors(executor, std::move(tasks)));
    EXPECT_TRUE(stopped.has_value());
    // This count shows that the stops overlapped; the next one shows that the phase returned only
    // after the last actor had stopped.
    EXPECT_EQ(stops->together, FourStops::kActors);
    EXPECT_EQ(stops->stopped, FourStops::kActors);

    // An actor already stopped ends its task at once.
    CancellationToken done;
    // Nobody listens to the fresh stop token passed below, so the phase can end only because this
    // one is cancelled beforehand.
    done.cancel();
    std::vector<runtime::StopTask> already;
    already.push_back({runtime::kWindowStopFailed, [done] { return runtime::shutdown_actor(CancellationToken(), done); }});
    EXPECT_TRUE(rt.block_on(runtime::stop_actors(executor, std::move(already))).has_value());

    // The window's stop fails: the others, one never ending, are not waited for.
    std::vector<runtime::StopTask> failing;
    // The short sleep lets the phase get under way before the failure, so the error arrives while
    // the second task is already waiting.
    failing.push_back({runtime::kWindowStopFailed, []() -> boost::asio::awaitable<void> {
                           co_await quorel_async::sleep(10ms);
                           throw std::runtime_error("window actor gone");
                       }});
    // Neither token is ever cancelled, so this task cannot finish by itself. If the phase waited
    // for all its tasks after an error, block_on would never return.
    failing.push_back({runtime::kCommandStopFailed,
                       [] { return runtime::shutdown_actor(CancellationToken(), CancellationToken()); }});
    auto failed = rt.block_on(runtime::stop_actors(executor, std::move(failing)));
    ASSERT_FALSE(failed.has_value());
    // The error's own message names the actor whose stop failed; the text of the thrown exception
    // is looked for in the full chain from to_string.
    EXPECT_EQ(failed.error().message, runtime::kWindowStopFailed);
    const std::string text = failed.error().to_string();
    EXPECT_NE(text.find("window actor gone"), std::string::npos) << text;
}

TEST(MainProcessWait, GivesUpOnARuntimeThatNeverStopsAfterFiveSeconds) {
    namespace main_process = quorel::process::main;
    // The log is shared by the tests of this binary and taking its lines empties it. The discarded
    // take keeps lines of earlier tests out of the exact count of 50 below.
    auto& log = quorel_log::testing::captured_log();
    (void)log.take();
    // The test's clock moves by each pause, exactly: how many pauses fit does
    // not depend on how late a busy machine wakes a sleeper.
    const std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point now = start;
    std::vector<std::chrono::milliseconds> pauses;
    // Both functions capture locals by reference: a pause moves `now` forward and returns at once.
    // With a limit of 5000 ms and a poll of 100 ms the wait fits exactly 50 pauses, and the five
    // seconds cost no real time.
    const main_process::WaitClock clock{[&] { return now; },
                                        [&](std::chrono::milliseconds pause) {
                                            pauses.push_back(pause);
                                            now += pause;
                                        }};
    EXPECT_FALSE(main_process::wait_for_runtime([] { return false; }, main_process::kRuntimeShutdownLimit,
                                                main_process::kRuntimeShutdownPoll, clock));
    EXPECT_EQ(now - start, 5000ms);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(50, 100ms));
    EXPECT_EQ(count_messages(log.take(), "Waiting for runtime to shutdown..."), 50U);

    // The steady clock's pauses are real ones.
    const auto real_start = std::chrono::steady_clock::now();
    // On the real clock only lower bounds hold: a late wake-up makes the wait longer and may leave
    // fewer than three rounds, so at least one log line is asked for, not three.
    EXPECT_FALSE(main_process::wait_for_runtime([] { return false; }, 300ms, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - real_start, 300ms);
    EXPECT_GE(count_messages(log.take(), "Waiting for runtime to shutdown..."), 1U);

    // A runtime that has stopped is not waited for.
    EXPECT_TRUE(quorel::process::main::wait_for_runtime([] { return true; }));
    // The predicate is asked before the first pause, so nothing is logged when it is true from the
    // start.
    EXPECT_EQ(count_messages(log.take(), "Waiting for runtime to shutdown..."), 0U);
}

// The runtime over a headless window manager under a temporary home.
class RuntimeTest : public ::testing::Test {
protected:
    // The variables are set before the manager is created, so that whatever looks up its folders
    // from here on finds the temporary home.
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
        auto manager = headless::HeadlessWindowManager::create(false);
        ASSERT_TRUE(manager.has_value()) << manager.error();
        manager_.emplace(std::move(*manager));
        // Handles are taken before the loop starts, because run() is called on the moved manager
        // and consumes it on the other thread.
        handle_.emplace(manager_->handle());
        resources_.emplace(manager_->resource_manager());
        loop_ = std::thread([this] { std::move(*manager_).run(); });
    }
    void TearDown() override {
        // The loop must be told to exit before the join; otherwise the join would wait for a loop
        // that has no reason to end.
        handle().exit();
        loop_.join();
        unsetenv("XDG_CACHE_HOME");
        unsetenv("XDG_DATA_HOME");
    }

    const quorel_window::handle::WindowManagerHandle& handle() const { return handle_.value(); }

    runtime::RuntimeArgs args(CancellationToken shutdown) {
        // Every call makes a new channel and a new store, while the window manager and resource
        // handles are copies of the fixture's. Hooks, project path, tool and deep link keep their
        // defaults until a test fills them in.
        auto [sender, receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(16);
        runtime::RuntimeArgs out{
            .window_manager = *handle_,
            .store = quorel_store_core::StoreManager::create(),
            .resources = *resources_,
            .command_sender = sender,
            .command_receiver = std::move(receiver),
            .shutdown = std::move(shutdown),
        };
        return out;
    }

    // Declared first and therefore destroyed last, so the folder outlives the manager and the
    // handles that work under it.
    quorel::testing::TempDir home_;
    // Filled in SetUp, since creation can fail, and moved from once the loop thread runs: tests go
    // through the handles instead.
    std::optional<headless::HeadlessWindowManager> manager_;
    std::optional<quorel_window::handle::WindowManagerHandle> handle_;
    std::optional<quorel_window::resource::ResourceManagerHandle> resources_;
    std::thread loop_;
};

TEST_F(RuntimeTest, ATokenCancelledDuringStartUpStopsTheRuntimeOnceStartUpEnds) {
    CancellationToken shutdown;
    // Cancelled before run() is even called, which is the earliest a stop can come. The socket
    // file checked at the end shows that start-up still went through to opening its listener.
    shutdown.cancel();
    auto rt = quorel_async::Runtime::multi_thread("runtime-test", 2);
    const auto start = std::chrono::steady_clock::now();
    auto ran = rt.block_on(runtime::run(rt, args(shutdown)));
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(ran.has_value()) << ran.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(fs::exists(home_.path() / "data" / "quorel" / "ipc" / "prod-quorel_main.sock"));
}

TEST_F(RuntimeTest, AFailingConstructorEndsTheRuntimeThreadWithItsMessage) {
    CancellationToken shutdown;
    auto failing = args(shutdown);
    std::vector<std::string> constructed;
    failing.hooks.before_actor = [&constructed](std::string_view actor) -> std::expected<void, std::string> {
        // The name is noted before the failure is decided, so "recording" itself is the last entry
        // of the expected list.
        constructed.emplace_back(actor);
        if (actor == "recording") {
            return std::unexpected(std::string("no capture devices"));
        }
        return {};
    };
    std::string panic;
    // The panic is caught inside the thread because an exception that leaves a thread's function
    // terminates the process. The join orders the write of `panic` before the test reads it.
    std::thread thread([&] {
        auto rt = quorel_async::Runtime::multi_thread("runtime-test", 2);
        try {
            runtime::start(rt, std::move(failing));
        } catch (const quorel_panic::Panic& error) {
            panic = error.message();
        }
    });
    thread.join();
    // The message is built from the outside in: the runtime's prefix, then the actor's, then the
    // hook's own text, which is looked for at the end.
    EXPECT_TRUE(panic.starts_with("unable to initialize runtime: ")) << panic;
    EXPECT_NE(panic.find("unable to initialize recording actor: no capture devices"), std::string::npos) << panic;
    // The order up to the failing constructor; nothing after it was made.
    const std::vector<std::string> expected{"project", "shared_pool", "window",   "cache",   "source_detect",
                                            "local_capture", "source_preview", "task", "recovery", "recording"};
    EXPECT_EQ(constructed, expected);
}

// What the stand-ins and the command actor see, for the test to wait on.
class Seen {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    // Waits until `count` lines hold `part`; returns every line so far.
    std::vector<std::string> wait_for(const std::string& part, std::size_t count, std::chrono::milliseconds limit) {
        // The whole list is counted again on each wake, so lines added before the wait began count
        // too and a spurious wake does no harm. On a timeout the lines so far are returned, and
        // the caller's assertions fail instead of the test hanging.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] {
            std::size_t found = 0;
            for (const auto& line : lines_) {
                found += line.find(part) != std::string::npos ? 1 : 0;
            }
            return found >= count;
        });
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

TEST_F(RuntimeTest, StartUpCommandsGoOutInOrderAndTheActorsFollowUp) {
    auto& log = quorel_log::testing::captured_log();
    // Shared with the observer, which goes into the runtime's arguments: the list lives as long as
    // either side needs it.
    auto seen = std::make_shared<Seen>();
    CancellationToken shutdown;
    auto started = args(shutdown);
    started.project_path = (home_.path() / "Demo.qxprojbundle").string();
    started.template_ = "empty";
    started.deep_link = "quorel://open";
    started.tool = "record";
    started.hooks.command_observer.taken = [seen](const quorel_store::GenericCommand& command) {
        seen->add("command " + std::string(quorel_store::facts(command.kind).tag));
    };
    auto rt = quorel_async::Runtime::multi_thread("runtime-test", 2);
    auto running = rt.spawn(runtime::run(rt, std::move(started)));

    // The tool update is the last of the three start-up commands, so once it is seen the other two
    // should be in the list as well.
    auto lines = seen->wait_for("command request.project.active_tool.update", 1, 20s);
    std::vector<std::string> commands;
    for (const auto& line : lines) {
        // The handlers' own commands may come between them.
        if (line.starts_with("command request.")) {
            commands.push_back(line);
        }
    }
    // An assertion that ends the test, since the range of three below would otherwise run past the
    // end of a shorter list.
    ASSERT_GE(commands.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 3),
              (std::vector<std::string>{"command request.project.open", "command request.deep_link.open",
                                        "command request.project.active_tool.update"}));

    // A second instance reaches the external-command actor, which opens what
    // it hands over.
    auto handed = quorel::process::main::secondary::send_control_requests("/tmp/Other.qxprojbundle",
                                                                          "quorel://x");
    EXPECT_TRUE(handed.has_value()) << handed.error();
    // Two are asked for because the start-up's own deep link is already in the list. The new pair
    // then sits at positions 3 and 4, behind the three start-up commands.
    lines = seen->wait_for("command request.deep_link.open", 2, 20s);
    commands.clear();
    for (const auto& line : lines) {
        if (line.starts_with("command request.")) {
            commands.push_back(line);
        }
    }
    ASSERT_GE(commands.size(), 5U);
    EXPECT_EQ(std::vector<std::string>(commands.begin() + 3, commands.begin() + 5),
              (std::vector<std::string>{"command request.project.open", "command request.deep_link.open"}));

    // The small whisper model is asked for about five seconds after start-up.
    bool preloaded = false;
    std::size_t links_refused = 0;
    // At most 200 rounds of 100 ms, about 20 seconds, left early once both things were seen. Each
    // take empties the log, so the flag and the count have to carry over from round to round.
    for (int i = 0; i < 200 && (!preloaded || links_refused < 2); ++i) {
        std::this_thread::sleep_for(100ms);
        for (const auto& line : log.take()) {
            preloaded = preloaded || line.message == "initializing module: WhisperModelGgmlSmallQ5";
            // Neither host is one the program serves: both are redacted.
            links_refused += line.message == "Failed to handle deep link request: Invalid deep link URL: quorel://<redacted>";
        }
    }
    EXPECT_TRUE(preloaded);
    EXPECT_EQ(links_refused, 2U);

    shutdown.cancel();
    // There are two results: the outer one tells whether the task itself ended normally, the inner
    // one is what run() returned.
    auto ended = running.blocking_join();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
}

TEST(StartUpTool, OnlyTheExactNamesSelectATool) {
    EXPECT_EQ(runtime::parse_tool("script"), quorel_store::ActiveProjectTool::Script);
    EXPECT_EQ(runtime::parse_tool("record"), quorel_store::ActiveProjectTool::Record);
    EXPECT_EQ(runtime::parse_tool("edit"), quorel_store::ActiveProjectTool::Edit);
    // These rule out case folding, trimming, an empty default and a match on a mere prefix.
    for (const char* text : {"Edit", "EDIT", "edit ", "", "scripts"}) {
        EXPECT_FALSE(runtime::parse_tool(text)) << text;
    }
}

}  // namespace
