/*
 * Surrounds an actor under test with fakes on both of its outgoing sides. Tasks it requests pass
 * through the real task actor to a FakeSpawner, whose FakeWorker answers by task kind and path;
 * commands it sends enter the CommandPlayer's channel, where a coroutine records each one and
 * applies it to the store. The worker and player run on the runtime's threads while the test
 * thread reads, so the shared records sit behind mutexes. A test creates the project first, then
 * spawns the actor with the player's sender, and calls wait_for before it reads commands or store.
 */
#pragma once

// What the media tests share: a store that holds one project, a task actor
// whose worker answers in this process, and a command player that applies
// the commands an actor sends and keeps them.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_store_core/manager.hpp"

namespace quorel::media_test {

namespace task_actor = quorel::process::main::runtime::actors::task;

// Holds nothing: get finds no result and set discards what it is given, so a repeated task is not
// answered from an earlier run and reaches the worker again.
class NoTaskCache final : public quorel_task::TaskCache {
public:
    boost::asio::awaitable<quorel_task::SharedResult> get(std::string) override { co_return nullptr; }
    boost::asio::awaitable<void> set(std::string, quorel_task::SharedResult) override { co_return; }
    boost::asio::awaitable<void> remove(std::string) override { co_return; }
};

// What the fake worker was asked, and what holds its recoveries back.
struct FakeTasks {
    // Guards the list of requests, which workers append to from the runtime's threads.
    std::mutex mutex;
    std::vector<std::string> asked;  // "<kind> <path>[ @<time>]"
    // Recoveries of paths containing "slow" wait for it.
    quorel_async::CancellationToken release;

    // Returns a copy and leaves the list as it is, so a later call includes the earlier requests
    // again.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return asked;
    }
};

// recover_media: duration 12.5, or "cannot repair <path>" for a path with
// "bad", or 3.0 with a warning for a path with "short". compute_waveform: [0,255,12]. compute_thumbnail: the bytes
// "<path>@<time>", or an error for a path with "fail".
class FakeWorker final : public quorel_task::Worker {
public:
    explicit FakeWorker(std::shared_ptr<FakeTasks> tasks) : tasks_(std::move(tasks)) {}
    std::string name() const override { return "[Fake]"; }
    // Together with is_busy and has_ended below, this offers the worker for any request at any
    // time.
    bool matches(const quorel_task::TaskRequest&) const override { return true; }
    bool is_busy() const override { return false; }
    std::chrono::steady_clock::time_point last_activity() const override { return std::chrono::steady_clock::now(); }
    bool has_ended() const override { return false; }
    // Dispatches on the kind text. Anything other than the first two kinds is treated as a
    // thumbnail request, so its arguments must be of that type.
    boost::asio::awaitable<quorel_task::RunResult> execute(quorel_task::SharedRequest request) override {
        auto fail = [](std::string text) {
            return quorel_task::RunResult(
                std::unexpected(quorel_task::TaskError{quorel_task::TaskError::Kind::Other, std::move(text)}));
        };
        if (request->kind == "recover_media") {
            // The cast is unchecked; the kind compared above is all that vouches for the argument
            // type.
            const auto& args = *static_cast<const quorel_store::RecoverMediaTaskArgs*>(request->args->value());
            // Recorded before the wait below, so a test can see a recovery that is still held
            // back.
            note("recover_media " + args.path.text);
            // Only delays the answer: after the release, the path still goes through the checks
            // below, and "/m/slow.mp4" ends as a plain success of 12.5 s.
            if (args.path.text.find("slow") != std::string::npos) {
                co_await tasks_->release.cancelled();
            }
            // Checked ahead of "short", so a path with both words fails.
            if (args.path.text.find("bad") != std::string::npos) {
                co_return fail("cannot repair " + args.path.text);
            }
            quorel_store::RecoverMediaTaskResult result{12.5, std::nullopt};
            if (args.path.text.find("short") != std::string::npos) {
                result.duration = 3.0;
                result.warning = "Recovered 3.0 s of this recording";
            }
            co_return quorel_task::SharedResult(quorel_store::make_result(std::move(result)));
        }
        if (request->kind == "compute_waveform") {
            const auto& args = *static_cast<const quorel_store::ComputeWaveformTaskArgs*>(request->args->value());
            note("compute_waveform " + args.path.text);
            quorel_store::ComputeWaveformTaskResult result;
            result.waveform = {0, 255, 12};
            co_return quorel_task::SharedResult(quorel_store::make_result(std::move(result)));
        }
        const auto& args = *static_cast<const quorel_store::ComputeThumbnailTaskArgs*>(request->args->value());
        // The same text serves as the log entry and as the thumbnail's bytes, so a test can tell
        // from the bytes which path and time they belong to.
        std::string text = args.path.text + "@" + format_time(args.time);
        note("compute_thumbnail " + text);
        if (args.path.text.find("fail") != std::string::npos) {
            co_return fail("cannot decode " + args.path.text);
        }
        quorel_store::ComputeThumbnailTaskResult result;
        result.thumbnail.bytes.assign(text.begin(), text.end());
        co_return quorel_task::SharedResult(quorel_store::make_result(std::move(result)));
    }
    // Reports success without touching a running execute; a held recovery goes on waiting for the
    // release token.
    boost::asio::awaitable<std::expected<void, std::string>> cancel(quorel_task::TaskId) override {
        co_return std::expected<void, std::string>();
    }

private:
    // to_string writes six decimals, and the trailing zeros are cut: 1.5 gives "1.500000", then
    // "1.5". For 10 the cut stops at the point, leaving "10.", and the point is removed next, so
    // the zero of the whole number survives.
    static std::string format_time(double time) {
        std::string text = std::to_string(time);
        text.erase(text.find_last_not_of('0') + 1);
        if (text.ends_with('.')) {
            text.pop_back();
        }
        return text;
    }
    void note(std::string text) {
        std::lock_guard lock(tasks_->mutex);
        tasks_->asked.push_back(std::move(text));
    }
    std::shared_ptr<FakeTasks> tasks_;
};

// Each spawn makes a new worker, but all of them share one FakeTasks, so the requests end up in
// one list whichever worker ran them.
class FakeSpawner final : public quorel_task::WorkerSpawner {
public:
    explicit FakeSpawner(std::shared_ptr<FakeTasks> tasks) : tasks_(std::move(tasks)) {}
    boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn(
        quorel_task::SharedRequest) override {
        co_return std::make_shared<FakeWorker>(tasks_);
    }

private:
    std::shared_ptr<FakeTasks> tasks_;
};

// The lambda holds its own reference to the tasks, which keeps them alive for the task actor. It
// ignores the updates sender, so the fake workers report no progress.
inline task_actor::TaskActor fake_task_actor(const quorel_async::Executor& executor, std::shared_ptr<FakeTasks> tasks) {
    return task_actor::spawn(executor, std::make_shared<NoTaskCache>(), [tasks](task_actor::TaskUpdatesSender) {
        return std::make_shared<FakeSpawner>(tasks);
    });
}

// Plays the command actor: applies each command to the store and keeps its
// JSON text, in the order received.
class CommandPlayer {
public:
    // The coroutine gets its own references to the store and state and none to the player itself,
    // so it may still be running when the player is destroyed.
    CommandPlayer(const quorel_async::Executor& executor, std::shared_ptr<quorel_store_core::StoreManager> store)
        : store_(std::move(store)), state_(std::make_shared<State>()) {
        auto [sender, receiver] =
            quorel_async::mpsc::channel<quorel_store::GenericCommand>(process::main::runtime::actors::kCommandChannelCapacity);
        sender_.emplace(std::move(sender));
        quorel_async::spawn(executor, play(std::move(receiver), store_, state_));
    }

    // Hands out a copy of the sender. Must not be called after close, when the optional is empty.
    process::main::runtime::actors::CommandSender sender() const { return *sender_; }
    // Drops only the player's own sender. The channel stays open, and play keeps running, while an
    // actor still holds a copy.
    void close() { sender_.reset(); }

    // The commands' JSON texts received so far.
    std::vector<std::string> received() const {
        std::lock_guard lock(state_->mutex);
        return state_->commands;
    }
    // Waits until `count` commands have been applied.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        // Succeeds on `count` or more, so a test that needs an exact number has to check it
        // separately. The time is tested before the count: with a limit of zero it returns false
        // without looking.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock is confined to this block so that play can make progress during the
                // sleep.
                std::lock_guard lock(state_->mutex);
                if (state_->applied >= count) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    // Shared by the player and its coroutine. A command is listed before it is applied, so
    // `commands` can be one entry ahead of `applied`; waiting on `applied` is what guarantees that
    // the store has dealt with it.
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> commands;
        std::size_t applied = 0;
    };
    static boost::asio::awaitable<void> play(process::main::runtime::actors::CommandReceiver receiver,
                                             std::shared_ptr<quorel_store_core::StoreManager> store,
                                             std::shared_ptr<State> state) {
        for (;;) {
            auto command = co_await receiver.recv();
            // Nothing comes out once the last sender is gone, and the coroutine ends.
            if (!command) {
                co_return;
            }
            {
                // The text is taken before the command is moved into the store. The lock ends with
                // this block because the coroutine may resume on another thread after the
                // co_await, and a mutex must be unlocked by the thread that locked it.
                std::lock_guard lock(state->mutex);
                state->commands.push_back(quorel_store::to_json_text(*command));
            }
            (void)co_await store->apply_command(std::move(*command));
            std::lock_guard lock(state->mutex);
            // Counts the command whatever the store answered, since the result is discarded.
            // Commands for a project the store does not have, such as "p2" in the recovery tests,
            // therefore still satisfy wait_for.
            ++state->applied;
        }
    }

    std::shared_ptr<quorel_store_core::StoreManager> store_;
    std::optional<process::main::runtime::actors::CommandSender> sender_;
    std::shared_ptr<State> state_;
};

// Without a location the media has no file to work on, which tests use to make a job end early.
inline quorel_store::Media media(std::string id, quorel_store::MediaStatus status,
                                 std::optional<std::string> location = std::nullopt,
                                 std::optional<double> duration = std::nullopt) {
    quorel_store::Media media;
    media.id = std::move(id);
    media.status = std::move(status);
    media.location = std::move(location);
    media.duration = duration;
    return media;
}

// Puts the project into the store as the project actor's "project.create" does.
inline void create_project(quorel_async::Runtime& runtime, quorel_store_core::StoreManager& store,
                           quorel_store::Project project) {
    quorel_store::GenericCommand command;
    command.kind = quorel_store::CommandKind{quorel_store::CommandKind::ProjectCreate{std::move(project)}};
    // Blocks until the store has applied the command, so an actor spawned afterwards finds the
    // project there.
    auto applied = runtime.block_on(store.apply_command(std::move(command)));
    if (!applied) {
        // Marks the test as failed but does not stop it; the lines that follow then run against a
        // store without the project.
        ADD_FAILURE() << applied.error().message;
    }
}

}  // namespace quorel::media_test
