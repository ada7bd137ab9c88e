#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorel/process/main/runtime/actors/command/actor.hpp"
#include "quorel/process/main/runtime/actors/command/dispatch.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_stand_in/actors.hpp"
#include "quorel_store/commands.hpp"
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
        // Subscribed before an actor exists, so that no patch it causes can be broadcast ahead of
        // this receiver.
        updates_.emplace(store_->subscribe());
        auto [sender, receiver] =
            quorel_async::mpsc::channel<quorel_store::GenericCommand>(actors::kCommandChannelCapacity);
        sender_.emplace(sender);
        receiver_.emplace(std::move(receiver));
    }

    // Call it once per test: it moves the command receiver into the actor. The callbacks capture
    // the fixture, and `runtime_`, declared first, is destroyed after the mutex and the counters,
    // so a test has to complete the handle's shutdown before it returns.
    command::CommandActorHandle start(command::Clock clock = {}) {
        const auto executor = runtime_.executor();
        auto [deps, playback_requests, player_requests] =
            actors::stand_in::effect_handler_deps(executor, *sender_, store_);
        // Held by the fixture so that both channels stay open with their requests queued until a
        // test reads them.
        playback_requests_.emplace(std::move(playback_requests));
        player_requests_.emplace(std::move(player_requests));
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

    void send(const std::string& json) {
        auto parsed = quorel_store::from_json_text<quorel_store::GenericCommand>(json);
        ASSERT_TRUE(parsed.has_value()) << json;
        ASSERT_TRUE(sender_->blocking_send(std::move(*parsed)).has_value());
    }

    // The count is a total since the start of the test, not the number still to come. The
    // predicate also covers a command taken before the wait begins, whose notification would
    // otherwise be missed; the ten seconds only bound a hang.
    void wait_taken(std::size_t count) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return taken_ >= count; }));
    }
    // A command counts as taken when the actor picks it up and as treated when it is done with it,
    // whether it succeeded or failed. The shutdown test depends on the gap between the two.
    void wait_treated(std::size_t count) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return treated_ >= count; }));
    }

    // The patch sequences broadcast since the last call.
    std::vector<std::uint32_t> patch_sequences() {
        std::vector<std::uint32_t> sequences;
        // Drains what has arrived without waiting, so a call made before the actor has finished
        // could miss a patch.
        while (auto update = updates_->try_recv()) {
            // The pointer is null for an update of another kind, which is skipped.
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
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both counters are written by the observer and read by the test, under `mutex_`.
    std::size_t taken_ = 0;
    std::size_t treated_ = 0;
};

// A command that changes the store: the shutdown test expects it to broadcast the patch with
// sequence 1.
constexpr const char* kScreenCommand = R"({"kind":{"kind":"app.active_screen.update","screen":{"kind":"Settings"}}})";

// The clock answers the start of a dispatch with 0 and its end with the next
// duration of the list.
TEST_F(CommandActorTest, WarnsOnlyAboutDispatchesLongerThanTenMilliseconds) {
    // One entry for each measured dispatch. Exactly 10ms gives no warning; one nanosecond more
    // does, though the message cuts it down to "10ms"; 1s + 5ms reads as 1005ms. The last two
    // belong to `request.update`: 3ms passes silently and the 11ms after the store warns.
    auto durations = std::make_shared<std::vector<std::chrono::nanoseconds>>(
        std::vector<std::chrono::nanoseconds>{10ms, 10ms + 1ns, 1s + 5ms, 3ms, 11ms});
    // Shared pointers let copies of the clock callable go on with the same count and list.
    auto calls = std::make_shared<std::size_t>(0);
    const auto origin = std::chrono::steady_clock::time_point{};
    auto handle = start([durations, calls, origin] {
        const std::size_t call = (*calls)++;
        // Even calls are starts and odd calls are ends: call 3 ends the second dispatch and reads
        // `durations[1]`, 10ms + 1ns. A sixth measure would make `at` throw instead of passing
        // unnoticed.
        return call % 2 == 0 ? origin : origin + durations->at(call / 2);
    });
    send(kScreenCommand);
    send(kScreenCommand);
    send(kScreenCommand);
    // Applied, then its post-store dispatch: two measures.
    send(R"({"kind":{"kind":"request.update"}})");
    // Four commands, although there are five measures: the last command is measured twice but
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
    // The first command must be in the actor's hands before the shutdown is asked for; otherwise
    // it could be dropped along with the queued ones.
    wait_taken(1);
    send(kScreenCommand);
    send(kScreenCommand);
    // Cancelled while the reader still blocks the apply. If the reader were released first, the
    // actor could finish and take the second command before it saw the shutdown.
    handle.shutdown_token().cancel();
    reading.reset();
    runtime_.block_on(handle.shutdown());
    EXPECT_TRUE(handle.stopped_token().is_cancelled());
    // One patch shows that the interrupted apply was completed and that neither queued command
    // reached the store.
    EXPECT_EQ(patch_sequences(), std::vector<std::uint32_t>{1});
    std::lock_guard lock(mutex_);
    EXPECT_EQ(taken_, 1U);
    EXPECT_EQ(treated_, 1U);
}

TEST_F(CommandActorTest, RegistrationsQueueAtOnceAndAFullChannelFailsTheCommand) {
    auto handle = start();
    // The bound is inclusive, so one registration more than the channel holds is sent. Nothing
    // reads the playback requests until the actor has stopped, so the last one finds the channel
    // full.
    for (std::size_t i = 0; i <= actors::playback::kRequestCapacity; ++i) {
        send(R"({"kind":{"kind":"request.playback.register"},"scope":{"kind":"Project","project_id":"p"}})");
    }
    // Goes to the player channel, which has room. Its arrival shows that the actor carries on
    // after a failed command.
    send(R"({"kind":{"kind":"request.player.unregister","session_id":"s"}})");
    // Capacity + 1 registrations and the unregister; the failed one counts as treated too.
    wait_treated(actors::playback::kRequestCapacity + 2);
    runtime_.block_on(handle.shutdown());
    std::size_t queued = 0;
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
    EXPECT_EQ(errors, std::vector<std::string>{
                          "Failed to handle command: Failed to register playback actor, channel is full"});
    // Consumed: nothing reached the store.
    EXPECT_TRUE(patch_sequences().empty());
}

// --- The dispatch ---

// Every command of the store's table of commands (its first form, with the
// required fields only), by tag, in an envelope that meets its need.
std::vector<std::pair<std::string, quorel_store::GenericCommand>> every_command() {
    // The path comes from a macro. If the file can't be opened the loop adds nothing, and the
    // caller's comparison with the number of command facts reports it.
    std::ifstream in(QUOREL_STORE_COMMAND_TABLE);
    std::vector<std::pair<std::string, quorel_store::GenericCommand>> commands;
    bool first_form = false;
    for (std::string line; std::getline(in, line);) {
        // A "command " line opens an entry and arms the flag; the first "< " line after it is
        // parsed and disarms it, so further forms of the same command are passed over.
        if (line.starts_with("command ")) {
            first_form = true;
        } else if (line.starts_with("< ") && first_form) {
            first_form = false;
            auto kind = quorel_store::from_json_text<quorel_store::CommandKind>(line.substr(2));
            EXPECT_TRUE(kind.has_value()) << line;
            if (!kind) {
                continue;
            }
            // Looked up before the next statement moves the kind into the command.
            const quorel_store::CommandFacts& facts = quorel_store::facts(*kind);
            quorel_store::GenericCommand command{.kind = std::move(*kind), .source_window = 1};
            // The scope follows the need of the command: project and source, project and scene, or
            // the project alone for the rest. The check below confirms that the envelope leaves no
            // need unmet.
            command.scope = facts.need == quorel_store::CommandNeed::ProjectSource
                                ? quorel_store::Scope{quorel_store::ProjectSourceScope{"p", "ps"}}
                            : facts.need == quorel_store::CommandNeed::ProjectAndScene
                                ? quorel_store::Scope{quorel_store::SceneScope{"p", "s"}}
                                : quorel_store::Scope{quorel_store::ProjectScope{"p"}};
            EXPECT_EQ(quorel_store::unmet_need(command), std::nullopt) << facts.tag;
            commands.emplace_back(facts.tag, std::move(command));
        }
    }
    return commands;
}

// A kind the schema routes to an effect before or after the store that no
// branch of the dispatch takes would go unanswered. The handlers start on a
// runtime that never runs them (one opens a URL, another a folder), and end
// with it unstarted.
TEST(CommandDispatch, EveryKindRoutedToAnEffectHasABranch) {
    const auto commands = every_command();
    // Without this, a command absent from the table would escape the loop below and the test would
    // still pass.
    ASSERT_EQ(commands.size(), quorel_store::command_facts().size());
    // Taken as a baseline and compared again after the inner block, where the runtime and the
    // handlers queued on it have been destroyed. An equal count shows that handlers which never
    // ran were released as well.
    const std::size_t running = command::running_effect_handlers();
    {
        auto runtime = quorel_async::Runtime::current_thread("dispatch-test");
        auto store = quorel_store_core::StoreManager::create();
        auto [sender, receiver] =
            quorel_async::mpsc::channel<quorel_store::GenericCommand>(actors::kCommandChannelCapacity);
        const auto stand_ins = actors::stand_in::effect_handler_deps(runtime.executor(), sender, store);
        for (const auto& [tag, command] : commands) {
            const quorel_store::CommandFacts& facts = quorel_store::facts(command.kind);
            // Two separate checks, not a choice, so a kind routed both before and after the store
            // has both of its branches tested.
            if (facts.handled_before_store()) {
                EXPECT_TRUE(command::start_pre_store_effect(stand_ins.deps, command).has_value()) << tag;
            }
            if (facts.effect_after_store()) {
                EXPECT_TRUE(command::start_post_store_effect(stand_ins.deps, command)) << tag;
            }
        }
    }
    EXPECT_EQ(command::running_effect_handlers(), running);
}

}  // namespace
