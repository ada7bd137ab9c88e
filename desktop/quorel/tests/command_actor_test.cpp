#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/stand_in.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_window/handle.hpp"
#include "run_process.hpp"

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace command = quorel::process::main::runtime::actors::command;
using namespace std::chrono_literals;

// --- The actor ---

class CommandActorTest : public ::testing::Test {
protected:
    void SetUp() override {
        quorel_log::testing::captured_log();
        store_ = quorel_store_core::StoreManager::create();
        // Subscribed before the actor starts, so that `patch_sequences` covers the first command
        // as well.
        updates_.emplace(store_->subscribe());
        auto [sender, receiver] =
            quorel_async::mpsc::channel<quorel_store::GenericCommand>(actors::kCommandChannelCapacity);
        sender_.emplace(sender);
        receiver_.emplace(std::move(receiver));
    }

    // Good for one call per test, since it moves the command receiver out of the fixture.
    command::CommandActorHandle start(command::Clock clock = {}) {
        const auto executor = runtime_.executor();
        auto window = actors::window::spawn_stand_in(
            executor, {quorel_window::handle::make_channels().handle, *sender_, store_});
        auto local_capture = actors::local_capture::spawn_stand_in(executor);
        // The receiving ends of playback and player stay with the fixture, and nothing drains them
        // while the actor runs. A test can so fill a channel to its capacity and read afterwards
        // what arrived.
        auto [playback, playback_requests] =
            quorel_async::mpsc::channel<actors::playback::PlaybackActorRequest>(actors::playback::kRequestCapacity);
        auto [player, player_requests] =
            quorel_async::mpsc::channel<actors::player::PlayerActorRequest>(actors::player::kRequestCapacity);
        playback_requests_.emplace(std::move(playback_requests));
        player_requests_.emplace(std::move(player_requests));
        command::EffectHandlerDeps deps{
            executor,
            *sender_,
            store_,
            actors::project::spawn(executor, *sender_, store_),
            actors::media::ProjectHandlerDeps{actors::media::spawn_stand_in(executor)},
            actors::exporting::make_stand_in(),
            actors::permission::spawn_stand_in(executor),
            actors::player::PlayerActorHandle(player, {}, {}),
            actors::playback::PlaybackActorHandle(playback),
            actors::recording::spawn_stand_in(executor),
            local_capture,
            actors::source_preview::spawn_stand_in(executor, {*sender_, local_capture, window}),
            window,
            actors::menu::spawn_stand_in(executor),
            actors::transcription::spawn_stand_in(executor),
            actors::deep_link::spawn_stand_in(executor),
            actors::account::spawn_stand_in(executor),
            actors::update::spawn_stand_in(executor),
            {},
        };
        // The first callback counts the commands taken from the channel, the second those done
        // with. They are called from the actor's side while the test thread waits, hence the lock
        // around each count.
        command::CommandObserver observer{
            [this](const quorel_store::GenericCommand&) {
                std::lock_guard lock(mutex_);
                ++taken_;
                changed_.notify_all();
            },
            [this] {
                std::lock_guard lock(mutex_);
                ++treated_;
                changed_.notify_all();
            },
        };
        return command::spawn(executor, {store_, std::move(*receiver_), deps, observer, std::move(clock)});
    }

    // Blocks the test thread while the command channel is full. A failed assertion leaves only
    // this helper; the calling test goes on.
    void send(const std::string& json) {
        auto parsed = quorel_store::from_json_text<quorel_store::GenericCommand>(json);
        ASSERT_TRUE(parsed.has_value()) << json;
        ASSERT_TRUE(sender_->blocking_send(std::move(*parsed)).has_value());
    }

    // Waits for at least `count`, as the actor may have gone past it before this thread wakes. The
    // ten seconds are a limit for a stuck actor, not a delay.
    void wait_taken(std::size_t count) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return taken_ >= count; }));
    }
    void wait_treated(std::size_t count) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return treated_ >= count; }));
    }

    // The patch sequences broadcast since the last call.
    std::vector<std::uint32_t> patch_sequences() {
        std::vector<std::uint32_t> sequences;
        // Takes what is waiting and doesn't block, so the list is complete only after the actor
        // has finished its applies. One update can hold several records, and updates without a
        // patch are skipped.
        while (auto update = updates_->try_recv()) {
            if (const auto* records = update->patch()) {
                for (const auto& record : *records) {
                    sequences.push_back(record.sequence);
                }
            }
        }
        return sequences;
    }

    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& line : quorel_log::testing::captured_log().take()) {
            if (line.level == quorel_log::Level::Warn) {
                out.push_back(line.message);
            }
        }
        return out;
    }

    quorel_async::Runtime runtime_ = quorel_async::Runtime::multi_thread("command-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store_;
    std::optional<quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate>> updates_;
    std::optional<actors::CommandSender> sender_;
    std::optional<actors::CommandReceiver> receiver_;
    std::optional<quorel_async::mpsc::Receiver<actors::playback::PlaybackActorRequest>> playback_requests_;
    std::optional<quorel_async::mpsc::Receiver<actors::player::PlayerActorRequest>> player_requests_;
    // Guards the two counters. Members are destroyed in reverse order, so this one goes before the
    // runtime; the actor must have stopped by then, because its observer locks it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t taken_ = 0;
    std::size_t treated_ = 0;
};

constexpr const char* kScreenCommand = R"({"kind":{"kind":"app.active_screen.update","screen":{"kind":"Settings"}}})";

// The clock answers the start of a dispatch with 0 and its end with the next
// duration of the list.
TEST_F(CommandActorTest, WarnsOnlyAboutDispatchesLongerThanTenMilliseconds) {
    // One entry per measure, five in all. Exactly 10ms gives no warning, while one nanosecond more
    // does and is still printed as 10ms, since the text drops the fraction; 1s + 5ms prints as
    // 1005ms.
    auto durations = std::make_shared<std::vector<std::chrono::nanoseconds>>(
        std::vector<std::chrono::nanoseconds>{10ms, 10ms + 1ns, 1s + 5ms, 3ms, 11ms});
    // Shared, so that copies of the clock go on with the same count.
    auto calls = std::make_shared<std::size_t>(0);
    const auto origin = std::chrono::steady_clock::time_point{};
    auto handle = start([durations, calls, origin] {
        const std::size_t call = (*calls)++;
        // Calls 0 and 1 are the start and end of the first measure, calls 2 and 3 of the second:
        // call 3 returns `origin` plus entry 3 / 2 = 1.
        return call % 2 == 0 ? origin : origin + durations->at(call / 2);
    });
    send(kScreenCommand);
    send(kScreenCommand);
    send(kScreenCommand);
    // Applied, then its post-store dispatch: two measures.
    send(R"({"kind":{"kind":"request.update"}})");
    // Four and not five: the last command is measured twice, 3ms and then 11ms, but counted as
    // treated once.
    wait_treated(4);
    runtime_.block_on(handle.shutdown());
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Effect handler for command 'app.active_screen.update' took 10ms to complete",
                              "Effect handler for command 'app.active_screen.update' took 1005ms to complete",
                              "Effect handler (post-store) for command 'request.update' took 11ms to complete",
                          }));
}

TEST_F(CommandActorTest, ShutdownDuringAnApplyFinishesItAndDropsTheQueuedCommands) {
    auto handle = start();
    // A reader of the store holds the apply of the first command.
    auto reading = store_->view()->try_read();
    ASSERT_TRUE(reading.has_value());
    send(kScreenCommand);
    // The first command must be out of the channel before the cancel, or the actor could stop
    // without having taken any.
    wait_taken(1);
    send(kScreenCommand);
    send(kScreenCommand);
    // Cancelled while the reader still holds the store, so the apply is under way and two commands
    // are queued when the actor learns of the shutdown. Letting the reader go first would give it
    // time to take the next one.
    handle.shutdown_token().cancel();
    reading.reset();
    runtime_.block_on(handle.shutdown());
    EXPECT_TRUE(handle.stopped_token().is_cancelled());
    // One patch, with sequence 1, from the command whose apply was held up; the two queued ones
    // left no trace in the store or the counters.
    EXPECT_EQ(patch_sequences(), std::vector<std::uint32_t>{1});
    std::lock_guard lock(mutex_);
    EXPECT_EQ(taken_, 1U);
    EXPECT_EQ(treated_, 1U);
}

TEST_F(CommandActorTest, RegistrationsQueueAtOnceAndAFullChannelFailsTheCommand) {
    auto handle = start();
    // The bound is inclusive, so this sends one registration more than the playback channel holds,
    // and the last one finds it full.
    for (std::size_t i = 0; i <= actors::playback::kRequestCapacity; ++i) {
        send(R"({"kind":{"kind":"request.playback.register"},"scope":{"kind":"Project","project_id":"p"}})");
    }
    // Sent after the failing registration and meant for the other channel: its arrival shows that
    // the failure neither stopped the actor nor blocked the player.
    send(R"({"kind":{"kind":"request.player.unregister","session_id":"s"}})");
    // The capacity, the one registration too many and the unregister; a command that fails counts
    // as treated too.
    wait_treated(actors::playback::kRequestCapacity + 2);
    runtime_.block_on(handle.shutdown());
    std::size_t queued = 0;
    // Exactly the capacity must come out, each request with the project id taken from its
    // command's scope.
    while (auto request = playback_requests_->try_recv()) {
        EXPECT_EQ(std::get<actors::playback::request::Register>(*request).project_id, "p");
        ++queued;
    }
    EXPECT_EQ(queued, actors::playback::kRequestCapacity);
    auto unregister = player_requests_->try_recv();
    ASSERT_TRUE(unregister.has_value());
    EXPECT_EQ(std::get<actors::player::request::Unregister>(*unregister).session_id, "s");
    std::vector<std::string> errors;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        if (line.level == quorel_log::Level::Error) {
            errors.push_back(line.message);
        }
    }
    // A single error for the one registration that didn't fit.
    EXPECT_EQ(errors, std::vector<std::string>{
                          "Failed to handle command: Failed to register playback actor, channel is full"});
    // Consumed: nothing reached the store.
    EXPECT_TRUE(patch_sequences().empty());
}

}  // namespace
