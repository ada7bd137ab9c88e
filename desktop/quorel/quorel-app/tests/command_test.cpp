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

#include "quorel/process/main/runtime/actors/command/dispatch.hpp"
#include "quorel/process/main/runtime/actors/command/recorder_handlers.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_stand_in/actors.hpp"
#include "quorel_stand_in/stand_in.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_window/handle.hpp"
#include "run_process.hpp"
#include "quorel/util/wait.hpp"

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace command = quorel::process::main::runtime::actors::command;
using namespace std::chrono_literals;

// --- The polling wait ---

TEST(WaitForCondition, YieldsTheFirstValueOrErrorOrTimesOut) {
    auto runtime = quorel_async::Runtime::current_thread("wait-test");
    int checks = 0;
    // The lambda is called at once, and the coroutine reaches the captures through the closure.
    // That is sound because the closure lives to the end of this full expression, and block_on
    // returns only when the coroutine has finished.
    auto value = runtime.block_on([&]() -> boost::asio::awaitable<std::expected<int, std::string>> {
        co_return co_await quorel::util::wait::wait_for_condition<int>(
            3s, [&]() -> boost::asio::awaitable<std::expected<std::optional<int>, std::string>> {
                ++checks;
                // An empty optional means "not yet" and a value ends the wait. With a check at
                // once and then every 100 ms, the third comes after about 200 ms, well inside the
                // 3 seconds.
                co_return checks == 3 ? std::optional<int>(42) : std::nullopt;
            });
    }());
    EXPECT_EQ(value, 42);
    EXPECT_EQ(checks, 3);

    checks = 0;
    auto failed = runtime.block_on(quorel::util::wait::wait_until(
        3s, [&]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
            ++checks;
            // An error is final, unlike a false: the wait hands it on unchanged after this one
            // check instead of trying again until the time-out.
            co_return std::unexpected(std::string("Requested to start recording without an active target"));
        }));
    EXPECT_EQ(failed.error(), "Requested to start recording without an active target");
    EXPECT_EQ(checks, 1);

    checks = 0;
    auto timed_out = runtime.block_on(
        quorel::util::wait::wait_until(250ms, [&]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
            ++checks;
            co_return false;
        }));
    EXPECT_EQ(timed_out.error(), "Unable to wait for condition, timed out");
    // At once, then every 100 ms while the time-out has not passed.
    EXPECT_GE(checks, 1);
    // Checks fall at about 0, 100 and 200 ms, and a fourth at 300 ms would be past the 250 ms
    // allowed. A slow machine may manage fewer, which is why the count is a range.
    EXPECT_LE(checks, 3);

    // A stop ends the wait before the next check, long before its time-out.
    checks = 0;
    quorel_async::CancellationToken stop;
    auto stopped = runtime.block_on(quorel::util::wait::wait_until(
        60s,
        [&]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
            // The stop comes from inside the second check, which still answers false. A count of
            // exactly 2 then shows that no third check ran, and the different error text tells a
            // stop from a time-out.
            if (++checks == 2) {
                stop.cancel();
            }
            co_return false;
        },
        stop));
    EXPECT_EQ(stopped.error(), "Unable to wait for condition, stopped");
    EXPECT_EQ(checks, 2);
}

// --- The registrations ---

template <class Handle, class Request>
struct Channel {
    std::optional<quorel_async::mpsc::Receiver<Request>> receiver;
    std::optional<Handle> handle;
};

// A registration must report a full or closed channel as an error rather than wait for room. The
// name of a case is also part of the message expected, so "register player" has to yield "Failed
// to register player actor, channel is full".
TEST(Registrations, FailAtOnceWhenTheChannelIsFullOrClosed) {
    const std::vector<quorel_store::SourceSpec> specs;
    const std::vector<std::string> ids;
    struct Case {
        std::string name;
        std::function<command::RegistrationResult(std::size_t capacity, bool close)> call;
    };
    // Turns an operation on a handle into the call of a case: a new channel is made, the operation
    // runs once to take a slot, the receiver is closed if asked, and the result of a second run is
    // returned. The two adapters below do the same for their own request and handle types.
    auto playback = [](auto call) {
        return [call](std::size_t capacity, bool close) {
            // The receiver stays a local of this lambda until the second call has returned. Were
            // it dropped earlier, the channel could look closed in the cases that expect it to be
            // full or open.
            auto [sender, receiver] = quorel_async::mpsc::channel<actors::playback::PlaybackActorRequest>(capacity);
            actors::playback::PlaybackActorHandle handle(sender);
            (void)call(handle);
            if (close) {
                receiver.close();
            }
            return call(handle);
        };
    };
    auto player = [](auto call) {
        return [call](std::size_t capacity, bool close) {
            auto [sender, receiver] = quorel_async::mpsc::channel<actors::player::PlayerActorRequest>(capacity);
            actors::player::PlayerActorHandle handle(sender, {}, {});
            (void)call(handle);
            if (close) {
                receiver.close();
            }
            return call(handle);
        };
    };
    auto preview = [](auto call) {
        return [call](std::size_t capacity, bool close) {
            auto [sender, receiver] =
                quorel_async::mpsc::channel<actors::source_preview::SourcePreviewActorRequest>(capacity);
            actors::source_preview::SourcePreviewActorHandle handle(sender);
            (void)call(handle);
            if (close) {
                receiver.close();
            }
            return call(handle);
        };
    };
    const std::vector<Case> cases{
        {"register playback", playback([](auto& h) { return command::register_playback(h, "p"); })},
        {"unregister playback", playback([](auto& h) { return command::unregister_playback(h, "p"); })},
        {"register player", player([](auto& h) { return command::register_player(h, "p", "s", {}, true); })},
        {"unregister player", player([](auto& h) { return command::unregister_player(h, "s"); })},
        {"register source preview",
         preview([&](auto& h) { return command::register_source_preview(h, specs, {"tag", 3}); })},
        {"unregister source preview",
         preview([&](auto& h) { return command::unregister_source_preview(h, ids, {"tag", 3}); })},
    };
    for (const auto& item : cases) {
        // The first request takes the one slot; the second finds it full.
        auto full = item.call(1, false);
        ASSERT_FALSE(full.has_value()) << item.name;
        EXPECT_EQ(full.error(), "Failed to " + item.name + " actor, channel is full");
        // With 8 slots there is room for the second request, so this error can only come from the
        // closing.
        auto closed = item.call(8, true);
        ASSERT_FALSE(closed.has_value()) << item.name;
        EXPECT_EQ(closed.error(), "Failed to " + item.name + " actor, channel is closed");
        // The counterpart of the two failures: the same repeated request, with room and an open
        // receiver, is accepted. Repeating a registration is therefore not what made the others
        // fail.
        EXPECT_TRUE(item.call(8, false).has_value()) << item.name;
    }
}

// --- The stand-ins ---

// The window stand-in answers what awaits a reply with the plainest success,
// and ends the event loop on `exit`.
TEST(StandIns, WindowAnswersRepliesAndEndsTheEventLoopOnExit) {
    // The observer may be called on the runtime's threads while the test reads the list on its
    // own, so both sides take this mutex.
    std::mutex mutex;
    std::vector<std::string> seen;
    actors::stand_in::set_observer([&](std::string_view actor, std::string_view request, const std::string& fields) {
        std::lock_guard lock(mutex);
        // One line for each request: actor, request and, if there are any, the fields as JSON.
        // Opening the recorder window gives window open_recorder_window {"floating":true}, and a
        // request without fields ends after its name.
        seen.push_back(std::string(actor) + ' ' + std::string(request) + (fields.empty() ? "" : ' ' + fields));
    });
    auto runtime = quorel_async::Runtime::multi_thread("stand-in-test", 2);
    auto [commands, command_receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(8);
    auto window_manager = quorel_window::handle::make_channels();
    auto window = actors::window::spawn_stand_in(runtime.executor(), {window_manager.handle, commands, nullptr});
    auto first = runtime.block_on(window.open_recorder_window(true));
    auto second = runtime.block_on(window.open_teleprompter_window());
    ASSERT_TRUE(first.has_value() && second.has_value());
    // The replies carry window ids, and the later window must get the higher one.
    EXPECT_LT(*first, *second);
    {
        // The block exists for its end: leaving it destroys the lock, and that is what sends the
        // release request.
        auto lock = runtime.block_on(window.acquire_main_window_invisibility_lock());
        ASSERT_TRUE(lock.has_value());
    }
    // The release is sent from a task of its own.
    auto seen_count = [&] {
        std::lock_guard lock(mutex);
        return seen.size();
    };
    // Waits up to 6000 times 10 ms, a minute, for the fourth line, which is the release. Without
    // this the transparency request below could overtake it, and the order compared at the end
    // would vary from run to run.
    for (int i = 0; i < 6000 && seen_count() < 4; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(runtime.block_on(window.set_teleprompter_transparency(0.5)).has_value());
    ASSERT_TRUE(runtime.block_on(window.exit()).has_value());
    std::optional<quorel_window::handle::WindowManagerPacket> posted;
    // The packet may arrive after exit() has returned, so the queue is polled. The loop ends at
    // the first packet it finds, so the check for "Exit" also shows that none of the earlier
    // requests posted one before it.
    for (int i = 0; i < 6000 && !(posted = window_manager.queue->try_pop()); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(quorel_window::handle::name(posted->request), "Exit");
    // Cancelling only asks the actor to stop; the next line waits until it reports that it has.
    window.stop_token().cancel();
    runtime.block_on(window.stopped_token().cancelled());
    // The observer holds references to the mutex and the list, both locals of this test, so it has
    // to be removed before they go out of scope.
    actors::stand_in::set_observer({});
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(window open_recorder_window {"floating":true})",
                        "window open_teleprompter_window",
                        "window acquire_main_window_invisibility_lock",
                        "window release_main_window_invisibility_lock",
                        R"(window set_teleprompter_transparency {"transparency":0.5})",
                        "window exit",
                    }));
    // Stopped: once the actor's task has let go of its receiver (just after it
    // reports being stopped), a send finds the channel closed.
    auto sent = runtime.block_on(window.open_devtools());
    for (int i = 0; i < 6000 && sent.has_value(); ++i) {
        std::this_thread::sleep_for(10ms);
        sent = runtime.block_on(window.open_devtools());
    }
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "channel closed");
}

// --- The recorder's start ---

// A take whose recording cannot be requested must not stay active: nothing
// would ever record it or end it.
TEST(RecorderStart, AFailedRecordingRequestLeavesNoActiveTake) {
    // HOME is changed before the store and the project actor are created, so that what they look
    // up under it is found in the temporary directory.
    quorel::testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    auto runtime = quorel_async::Runtime::multi_thread("recorder-start-test", 2);
    auto store = quorel_store_core::StoreManager::create();
    auto [commands, received] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(64);
    auto projects = actors::project::spawn(runtime.executor(), commands, store);
    auto created = runtime.block_on(projects.create(std::nullopt));
    ASSERT_TRUE(created.has_value()) << created.error();
    // The store learns of the project from the project actor's own commands.
    std::vector<quorel_store::GenericCommand> setup;
    // Takes what is already queued without waiting, so it relies on the project actor having sent
    // its commands by the time create() replied. It also empties the channel, which leaves only
    // the handler's own commands to be found there later.
    while (auto next = received.try_recv()) {
        setup.push_back(std::move(*next));
    }
    using Kind = quorel_store::CommandKind;
    // A ready recorder and an active target are put in place so that the start gets as far as the
    // recording request. They follow the project's commands in the list, so the target names a
    // project that the store already knows by then.
    setup.emplace_back().kind =
        Kind{Kind::RecorderStatusUpdate{quorel_store::RecorderStatus{quorel_store::RecorderStatus::Ready{}}}};
    setup.emplace_back().kind = Kind{Kind::RecorderActiveTargetUpdate{{created->id, "s", {}}}};
    for (quorel_store::GenericCommand& command : setup) {
        ASSERT_TRUE(runtime.block_on(store->apply_command(std::move(command))).has_value());
    }

    // The recording actor is replaced by a channel whose receiver is closed, so the request to
    // record fails with "channel closed" while the store and the project actor keep working.
    auto [requests, gone] = quorel_async::mpsc::channel<actors::recording::RecordingActorRequest>(1);
    gone.close();
    auto started = runtime.block_on(command::handle_request_recorder_start_recording(
        store, commands, actors::recording::RecordingActorHandle(requests), projects));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "channel closed");

    std::vector<quorel_store::GenericCommand> sent;
    while (auto next = received.try_recv()) {
        sent.push_back(std::move(*next));
    }
    // The take is created, made active and, once the request has failed, made inactive again.
    // Nothing applies these commands here: the test reads them from the channel, so their order is
    // the order in which they were sent.
    ASSERT_EQ(sent.size(), 3U);
    const auto* create = sent[0].kind.get_if<Kind::TakeCreate>();
    ASSERT_NE(create, nullptr);
    const auto* activate = sent[1].kind.get_if<Kind::RecorderActiveTakeUpdate>();
    ASSERT_NE(activate, nullptr);
    EXPECT_EQ(activate->take, create->take.id);
    const auto* reset = sent[2].kind.get_if<Kind::RecorderActiveTakeUpdate>();
    ASSERT_NE(reset, nullptr);
    // An update without a take is what clears the active one. If it were not sent, the take
    // activated just before would stay active.
    EXPECT_EQ(reset->take, std::nullopt);
}

// --- The simulator ---

std::string sim_program() { return std::string(QUOREL_BIN_DIR) + "/quorel-command-sim"; }

// The pieces join into a single line, as the simulator takes one command per line. The later
// commands address this project by its id "p", so it has to be sent first.
const std::string kProject =
    R"({"kind":{"kind":"project.create","project":{"id":"p","name":"Demo","scenes":{},"sources":{},"medias":{},)"
    R"("playback":{"time":0,"duration":0,"status":{"kind":"Paused"}},"render_target":{"template":"youtube",)"
    R"("width":1920,"height":1080},"active_tool":{"kind":"Script"},"is_transcript_panel_active":true,)"
    R"("storage_status":{"kind":"New"},"active_scene":null,"timeline_selection":[],"take_preview_dialog":null,)"
    R"("timeline_tool":{"kind":"Selection"},"advices":{},"closing":false}}})";

struct SimBlocks {
    // The output of each input line, split at its `wait`.
    std::vector<std::vector<std::string>> blocks;
    // The error output of the whole run, read after the process has ended and not split by
    // command.
    std::string err;
};

// Runs the simulator with each command followed by `wait`.
SimBlocks run_sim(const std::vector<std::string>& commands) {
    quorel::testing::TempDir home;
    quorel::testing::LiveProcess sim(sim_program(), {}, quorel::testing::test_env(home.path()));
    SimBlocks result;
    for (const auto& line : commands) {
        // Remembering the length confines both the wait and the split to new output; otherwise the
        // mark of the first command would satisfy the wait of every later one.
        const std::size_t from = sim.out().size();
        // The first wait lets the handlers of the command finish before the mark is sent, so what
        // they print falls into this block and not the next.
        sim.write_input(line + "\nwait\n" + R"({"kind":{"kind":"request.event.track","name":"mark"}})" + "\nwait\n");
        EXPECT_TRUE(sim.wait_for_output("event desktop.mark {}\n", 40s, from)) << line << '\n' << sim.err();
        std::vector<std::string> block;
        std::string text = sim.out().substr(from);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            std::string out_line = text.substr(start, end - start);
            start = end + 1;
            // The mark leaves two lines, the echo of its command and its event, and neither
            // belongs to the command under test.
            if (out_line.find(R"("name":"mark")") != std::string::npos || out_line == "event desktop.mark {}") {
                continue;
            }
            block.push_back(out_line);
        }
        result.blocks.push_back(block);
    }
    sim.close_input();
    EXPECT_EQ(sim.wait(30s), 0);
    result.err = sim.err();
    return result;
}

bool starts(const std::string& line, const std::string& prefix) { return line.starts_with(prefix); }

// The blocks are numbered like the commands, from 0 for the project to 14 for the line that is not
// JSON. A command added in the middle shifts the indexes used below.
TEST(CommandSim, AppliesDispatchesAndReportsAsTheWindowsWouldSeeIt) {
    const auto run = run_sim({
        kProject,
        R"({"kind":{"kind":"project.name.update","name":"x"},"scope":{"kind":"Project","project_id":"p"},"interaction":7})",
        R"({"kind":{"kind":"project.name.update","name":"y"},"scope":{"kind":"Project","project_id":"p"}})",
        R"({"kind":{"kind":"request.undo"},"scope":{"kind":"App"}})",
        R"({"kind":{"kind":"request.playback.register"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s"}})",
        R"({"kind":{"kind":"request.menu.show"},"scope":{"kind":"Project","project_id":"p"}})",
        R"({"kind":{"kind":"request.project.export_video"}})",
        R"({"kind":{"kind":"request.event.track","name":"tool.used","params":{"b":"2","a":"1"}}})",
        R"({"kind":{"kind":"project.source.binding.update","source":"screen-1"},"scope":{"kind":"Source","source_id":"screen-1"}})",
        R"({"kind":{"kind":"request.playback.register"},"scope":{"kind":"Project","project_id":"p"}})",
        R"({"kind":{"kind":"request.sources.preview.unregister","sources":["cam"],"tag":"t"},"source_window":4})",
        R"({"kind":{"kind":"feedback_reporting.status.update","status":{"kind":"Pending","progress":0.5}}})",
        R"({"kind":{"kind":"feedback_reporting.status.update","status":{"kind":"Failure","error":"x"}}})",
        R"({"kind":{"kind":"request.project.open","project_path":"/nowhere","template":null,"create_if_not_exist":false}})",
        "not json",
    });
    ASSERT_EQ(run.blocks.size(), 15U);
    // The last block is left out because its line never becomes a command; it is checked on its
    // own further down.
    for (std::size_t i = 0; i + 1 < run.blocks.size(); ++i) {
        ASSERT_FALSE(run.blocks[i].empty()) << i;
        EXPECT_TRUE(starts(run.blocks[i][0], "command ")) << run.blocks[i][0];
    }
    // Recorded for undo: its history update goes out before its patch.
    EXPECT_EQ(std::vector<std::string>(run.blocks[1].begin() + 1, run.blocks[1].end()),
              (std::vector<std::string>{
                  R"(history {"project_id":"p","redo":0,"undo":1})",
                  R"(patch {"patch":{"kind":{"__patch_kind":"Project","name":"x"},"scope":{"kind":"Project","project_id":"p"}},"sequence":3})",
              }));
    // Without an interaction: applied, not recorded.
    ASSERT_EQ(run.blocks[2].size(), 2U);
    EXPECT_TRUE(starts(run.blocks[2][1], "patch ")) << run.blocks[2][1];
    // Rejected by the dispatch, or consumed: nothing but the command itself.
    for (std::size_t i : {3, 4, 5}) {
        EXPECT_EQ(run.blocks[i].size(), 1U) << i;
    }
    // Counted even though the dispatch rejects it.
    EXPECT_EQ(run.blocks[6][1], "event desktop.project.export_video.requested {}");
    EXPECT_EQ(run.blocks[6].size(), 2U);
    // The parameters were sent with b first and come out sorted by name.
    EXPECT_EQ(std::vector<std::string>(run.blocks[7].begin() + 1, run.blocks[7].end()),
              std::vector<std::string>{R"(event desktop.tool.used {"a":"1","b":"2"})"});
    // Applied (the store finds no such project source), then nothing started.
    EXPECT_EQ(run.blocks[8].size(), 1U);
    EXPECT_EQ(run.blocks[9][1], R"(request playback register {"project_id":"p"})");
    // The window_id is taken from the command's source_window, 4, and not from a field of its
    // kind.
    EXPECT_EQ(run.blocks[10][1], R"(request source_preview unregister {"tag":"t","window_id":4,"sources":["cam"]})");
    // Progress is not counted as an event; the failure in the next block is.
    EXPECT_TRUE(std::none_of(run.blocks[11].begin(), run.blocks[11].end(),
                             [](const std::string& line) { return starts(line, "event "); }));
    EXPECT_TRUE(std::count(run.blocks[12].begin(), run.blocks[12].end(), "event desktop.feedback.send.failed {}"));
    // Handed to the project actor, which reports the failed loading.
    EXPECT_TRUE(std::any_of(run.blocks[13].begin(), run.blocks[13].end(), [](const std::string& line) {
        return line.find(R"("kind":"project_loading_session.status.update")") != std::string::npos;
    }));
    ASSERT_EQ(run.blocks[14].size(), 1U);
    EXPECT_TRUE(starts(run.blocks[14][0], "error ")) << run.blocks[14][0];

    // These are searched for anywhere in the error output, so their order is not checked.
    for (const char* logged : {
             "ERROR quorel::process::main::runtime::actors::command: Failed to handle command: No project scope in "
             "undo command",
             "Failed to handle command: Invalid scope for playback register command, expected Project scope",
             "Failed to handle command: No window scope in menu show command",
             "Failed to handle command: No scope for project export video command",
             "ERROR quorel::process::main::runtime::actors::command: No project scope in project source binding "
             "update command",
             "Failed to dispatch command: Failed to open project: Project does not exist in path: /nowhere",
         }) {
        EXPECT_NE(run.err.find(logged), std::string::npos) << logged << '\n' << run.err;
    }
    // The binding update logs its missing scope directly, without the prefix that a rejected
    // command gets, which fits its being applied first. The list above requires the plain message,
    // and this line rules out the prefixed one.
    EXPECT_EQ(run.err.find("Failed to handle command: No project scope in project source binding"), std::string::npos);
}

}  // namespace
