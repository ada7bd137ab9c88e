// The export actor over a task actor whose worker answers in this process:
// the notification of each export from its start to its outcome, the
// progress of each kind, cancels and the analytics events of every stage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "quorel/process/main/runtime/actors/export/actor.hpp"
#include "quorel_analytics/analytics.hpp"
#include "quorel_log_testing/capture.hpp"
#include "support.hpp"
#include "quorel/tasks/tasks.hpp"

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace exporting = actors::exporting;
using quorel_store::Notification;

// Gives an empty string for a success, so comparing the outcome with an expected message also
// fails when the call wrongly succeeded.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
    return result ? std::string() : result.error();
}

// One sink for the process: analytics starts once.
struct Events {
    // Guards `names`, which the analytics callback appends to and `take` empties.
    std::mutex mutex;
    std::vector<std::string> names;

    // Both locals are static, so the first call starts analytics and later calls reuse the same
    // sink. The check on `started` runs at each call, so a failed start shows up in every test
    // that asks for the events, not just the first.
    static Events& get() {
        static Events events;
        static const bool started = [] {
            auto done = quorel_analytics::init({}, [](quorel_analytics::Event event) {
                std::lock_guard lock(events.mutex);
                events.names.push_back(std::move(event.name));
            });
            return done.has_value();
        }();
        EXPECT_TRUE(started);
        return events;
    }
    // Hands over the names gathered since the last call and leaves the list empty, so each
    // expectation covers only the events after the previous one.
    std::vector<std::string> take() {
        // The flush has to come before the lock: the callback locks the same mutex, so holding it
        // while waiting for events to be delivered could deadlock.
        quorel_analytics::flush();
        std::lock_guard lock(mutex);
        return std::exchange(names, {});
    }
};

// What the worker was asked, and what holds its exports back: each sends
// its updates, then waits for `release` (or its cancel, for an output with
// "hold"); an output with "fail" fails once released.
struct Exports {
    std::mutex mutex;
    std::vector<std::string> asked;  // "<kind> <request hash>"
    // Stays cancelled once a test cancels it: exports started later in that test run straight
    // through to their outcome.
    quorel_async::CancellationToken release;
    // One token for all runs, not one per task: a cancel ends every export held by "hold".
    quorel_async::CancellationToken cancelled;

    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return asked;
    }
};

// Stands in for the process that would do an export. It writes no file: the request's kind picks
// the updates and the result type, and words in the output path pick the outcome. What tests need
// to see or steer lives in the shared `Exports`.
class ExportWorker final : public quorel_task::Worker {
public:
    ExportWorker(std::shared_ptr<Exports> exports, actors::task::TaskUpdatesSender updates)
        : exports_(std::move(exports)), updates_(std::move(updates)) {}
    std::string name() const override { return "[FakeExport]"; }
    bool matches(const quorel_task::TaskRequest&) const override { return true; }
    bool is_busy() const override { return false; }
    std::chrono::steady_clock::time_point last_activity() const override { return std::chrono::steady_clock::now(); }
    bool has_ended() const override { return false; }

    // Notes the request, sends the updates for its kind, then blocks. The updates are therefore
    // out before any outcome, which lets a test look at a running export for as long as it needs.
    boost::asio::awaitable<quorel_task::RunResult> execute(quorel_task::SharedRequest request) override {
        {
            // The block ends the lock before the first co_await. A coroutine may resume on another
            // of the runtime's threads, and a std::mutex must be unlocked by the thread that
            // locked it.
            std::lock_guard lock(exports_->mutex);
            exports_->asked.push_back(request->kind + " " + request->hash);
        }
        std::string output;
        if (request->kind == "export_video") {
            // The cast is chosen by the kind string alone, so each kind must stay paired with its
            // own argument type. Any kind other than the two named here is read as a recordings
            // export.
            const auto& args = *static_cast<const quorel_store::ExportVideoTaskArgs*>(request->args->value());
            output = args.output_path.text;
            using Progress = quorel_store::ExportVideoTaskUpdate::Progress;
            // Four updates, of which two give a usable ratio: a total of 0 or NaN is not above 0
            // and yields no progress, then 1.0 of 2.0 gives 0.5 and 3.0 of 2.0 gives 1.5.
            for (Progress progress : {Progress{1.0, 0.0}, Progress{1.0, std::nan("")}, Progress{1.0, 2.0},
                                      Progress{3.0, 2.0}}) {
                co_await send(request->id, quorel_store::make_update(quorel_store::ExportVideoTaskUpdate{progress}));
            }
        } else if (request->kind == "export_timeline") {
            const auto& args = *static_cast<const quorel_store::ExportTimelineTaskArgs*>(request->args->value());
            output = args.output_dir.text;
            quorel_store::ExportTimelineTaskUpdate update{quorel_store::ExportTimelineTaskUpdate::Progress{0.5}};
            co_await send(request->id, quorel_store::make_update(std::move(update)));
        } else {
            const auto& args = *static_cast<const quorel_store::ExportRecordingsTaskArgs*>(request->args->value());
            output = args.output_dir.text;
            // Above 1 on purpose for the test: the value must arrive in the notification as 1.25,
            // not cut to 1.
            quorel_store::ExportRecordingsTaskUpdate update{quorel_store::ExportRecordingsTaskUpdate::Progress{1.25}};
            co_await send(request->id, quorel_store::make_update(std::move(update)));
        }
        // Tested before the wait on `release`, so a held export ends only through `cancel`, even
        // when `release` was cancelled long ago. The other exports never look at `cancelled` and
        // would not react to a cancel here.
        if (output.find("hold") != std::string::npos) {
            co_await exports_->cancelled.cancelled();
            co_return std::unexpected(quorel_task::TaskError{quorel_task::TaskError::Kind::Cancelled, {}});
        }
        co_await exports_->release.cancelled();
        // Carries no message, so the words the user reads for a crash must come from the error's
        // kind.
        if (output.find("crash") != std::string::npos) {
            co_return std::unexpected(quorel_task::TaskError{quorel_task::TaskError::Kind::Crashed, {}});
        }
        if (output.find("fail") != std::string::npos) {
            // Two lines, so that a test can tell the notification's text, which is the first line,
            // from the log's, which is both.
            co_return std::unexpected(quorel_task::TaskError{
                quorel_task::TaskError::Kind::Other, "No space left on device (/out/fail.mp4)\nencoder failed"});
        }
        if (request->kind == "export_video") {
            // A name with "taken" in it was taken while the export ran.
            const auto taken = output.find("taken.mp4");
            // For "/out/taken.mp4" the match is at 5, so the prefix "/out/" is kept and the result
            // is "/out/taken_2.mp4". Any other path is returned as it was asked for.
            const std::string used = taken == std::string::npos ? output : output.substr(0, taken) + "taken_2.mp4";
            co_return quorel_task::SharedResult(
                quorel_store::make_result(quorel_store::ExportVideoTaskResult{quorel_store::FilePath{used}}));
        }
        if (request->kind == "export_timeline") {
            // The result is a folder inside the requested one, "/out/Timeline" for "/out", so a
            // test can tell whether the action opens the result or merely repeats the request.
            co_return quorel_task::SharedResult(quorel_store::make_result(
                quorel_store::ExportTimelineTaskResult{quorel_store::FilePath{output + "/Timeline"}}));
        }
        co_return quorel_task::SharedResult(quorel_store::make_result(
            quorel_store::ExportRecordingsTaskResult{quorel_store::FilePath{output + "/Recordings"}}));
    }
    // The id is ignored, as the token is shared. It only wakes the held run; the Cancelled outcome
    // itself comes from `execute`.
    boost::asio::awaitable<std::expected<void, std::string>> cancel(quorel_task::TaskId) override {
        exports_->cancelled.cancel();
        co_return std::expected<void, std::string>();
    }

private:
    // The outcome of the send is dropped: an update that can't be delivered does not change how
    // the export ends.
    boost::asio::awaitable<void> send(quorel_task::TaskId id, quorel_task::SharedUpdate update) {
        (void)co_await updates_.send(actors::task::TaskUpdateItem{id, std::move(update)});
    }
    std::shared_ptr<Exports> exports_;
    actors::task::TaskUpdatesSender updates_;
};

// Each spawn makes a new worker over the same `Exports`, so what a test reads and releases does
// not depend on how many workers were started.
class ExportSpawner final : public quorel_task::WorkerSpawner {
public:
    ExportSpawner(std::shared_ptr<Exports> exports, actors::task::TaskUpdatesSender updates)
        : exports_(std::move(exports)), updates_(std::move(updates)) {}
    boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn(
        quorel_task::SharedRequest) override {
        // Both members are copied, not moved, because a later spawn needs them again.
        co_return std::make_shared<ExportWorker>(exports_, updates_);
    }

private:
    std::shared_ptr<Exports> exports_;
    actors::task::TaskUpdatesSender updates_;
};

// An export's commands go through `player`, which keeps their text and applies them to `store`.
// Tests count the received commands to know how far an export has come, then read the
// notifications as the store holds them.
class ExportActor : public ::testing::Test {
protected:
    ExportActor() {
        auto project = quorel_store_core::default_project();
        project.id = "p1";
        project.name = "Demo";
        // The two takes below throw away what creating the project, or an earlier test, left
        // behind: the event sink and the captured log belong to the process, not to the fixture.
        quorel::media_test::create_project(runtime, *store, std::move(project));
        (void)events.take();
        capture.take();
    }

    // A failed ASSERT leaves only this helper, so the test goes on after it.
    void started(const exporting::ExportResult& result) { ASSERT_TRUE(result.has_value()) << result.error(); }

    // Returns all the actor's lines since the fixture was built. Taking from the capture empties
    // it, so the lines are gathered in `logged`; otherwise a message seen by one call would be
    // missing for the next.
    std::vector<std::string> messages() {
        for (const auto& line : capture.take()) {
            if (line.target == "quorel::process::main::runtime::actors::export") {
                logged.push_back(line.message);
            }
        }
        return logged;
    }
    // Matches the whole message and counts over the whole test so far, so a line logged twice
    // fails as well.
    bool logged_once(const std::string& message) {
        auto all = messages();
        return std::count(all.begin(), all.end(), message) == 1;
    }

    // The notifications in the store, in the order of their creation commands.
    // A command is received a moment before it is applied: one not applied
    // yet is left out.
    std::vector<Notification> notifications() {
        // The commands give the order and the ids, the snapshot gives the present state: an entry
        // shows its latest title and progress, not those it was created with.
        const auto received = player.received();
        auto view = runtime.block_on(store->snapshot());
        std::vector<Notification> out;
        for (const auto& text : received) {
            auto command = quorel_store::from_json_text<quorel_store::GenericCommand>(text);
            const auto* created =
                command ? command->kind.get_if<quorel_store::CommandKind::NotificationCreate>() : nullptr;
            if (created == nullptr) {
                continue;
            }
            auto applied = view.root.app.notifications.find(created->notification.id);
            if (applied != view.root.app.notifications.end()) {
                out.push_back(applied->second);
            }
        }
        return out;
    }

    // Tries up to 1000 times with 10 ms between, so it gives up after some 10 seconds plus the
    // time of the checks. The check runs repeatedly and must bear that.
    template <typename Check>
    bool eventually(Check check) {
        for (int i = 0; i < 1000; ++i) {
            if (check()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The action must carry a command. The reference points into the action, so the vector of
    // notifications it came from has to outlive its use.
    static const quorel_store::GenericCommand& command_of(const quorel_store::NotificationAction& action) {
        return **action.command;
    }

    quorel_log::testing::CapturingLogger& capture = quorel_log::testing::captured_log();
    Events& events = Events::get();
    std::vector<std::string> logged;
    // Members are built in this order and destroyed in reverse: the runtime and the store come
    // before everything built on them, and are destroyed after it.
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("export-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store = quorel_store_core::StoreManager::create();
    std::shared_ptr<Exports> state = std::make_shared<Exports>();
    quorel::media_test::CommandPlayer player{runtime.executor(), store};
    // The actor hands its update sender to the factory, which passes it through the spawner to
    // each worker; this is how the worker's progress gets back. The lambda holds its own reference
    // to `state`.
    actors::task::TaskActor tasks =
        actors::task::spawn(runtime.executor(), std::make_shared<quorel::media_test::NoTaskCache>(),
                            [state = state](actors::task::TaskUpdatesSender updates) {
                                return std::make_shared<ExportSpawner>(state, std::move(updates));
                            });
    // No bundle is open: every media's location is the store's.
    exporting::ExportHandlerDeps exports = exporting::create(
        tasks, store, actors::project::spawn(runtime.executor(), player.sender(), store), player.sender());
};

TEST_F(ExportActor, AVideoExportShowsItsProgressAndEndsWithAnActionOpeningTheFile) {
    started(runtime.block_on(exports->export_video("p1", "/out/Demo.mp4")));
    // The creation, then the two updates whose total time is above 0.
    ASSERT_TRUE(player.wait_for(3));
    auto shown = notifications();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].title, "Exporting video...");
    EXPECT_EQ(shown[0].kind, quorel_store::NotificationKind::Info);
    EXPECT_EQ(shown[0].foreground, std::optional<bool>(true));
    EXPECT_EQ(shown[0].closeable, std::optional<bool>(true));
    // 3 s of 2: passed on as it comes.
    EXPECT_EQ(shown[0].progress, std::optional<double>(1.5));
    ASSERT_EQ(shown[0].actions.size(), 1U);
    EXPECT_EQ(shown[0].actions[0].label, "Cancel");
    // The fixture builds a new task actor for each test, so the first export's id is 1. The full
    // text is compared, null fields included.
    EXPECT_EQ(quorel_store::to_json_text(command_of(shown[0].actions[0])),
              R"({"kind":{"kind":"request.project.export_video.cancel","task_id":1},"scope":null,)"
              R"("transaction":null,"interaction":null,"source_window":null})");
    const auto received = player.received();
    // Index 0 is the creation and 1 the first accepted update. It is read from the command because
    // the store already shows the later 1.5.
    EXPECT_NE(received[1].find(R"("progress":0.5)"), std::string::npos) << received[1];
    auto all = messages();
    // One for the total of 0 and one for NaN.
    EXPECT_EQ(std::count(all.begin(), all.end(), "Received invalid total time for export video task update"), 2);
    EXPECT_TRUE(logged_once("Starting video export for project p1 in path /out/Demo.mp4"));

    // Lets the export finish; its outcome is the fourth command.
    state->release.cancel();
    ASSERT_TRUE(player.wait_for(4));
    shown = notifications();
    EXPECT_EQ(shown[0].title, "Export complete");
    EXPECT_EQ(shown[0].kind, quorel_store::NotificationKind::Success);
    EXPECT_EQ(shown[0].progress, std::nullopt);
    EXPECT_EQ(shown[0].description, std::nullopt);
    ASSERT_EQ(shown[0].actions.size(), 1U);
    EXPECT_EQ(shown[0].actions[0].label, "Open in Explorer");
    EXPECT_EQ(shown[0].actions[0].delete_, std::optional<bool>(true));
    EXPECT_EQ(shown[0].actions[0].close, std::nullopt);
    EXPECT_EQ(quorel_store::to_json_text(command_of(shown[0].actions[0]).kind),
              R"({"kind":"request.open_file_in_folder","path":"/out/Demo.mp4"})");
    EXPECT_EQ(events.take(), (std::vector<std::string>{"desktop.project.export_video.started",
                                                       "desktop.project.export_video.succeeded"}));
    // Polled, since nothing ties the moment of this line to the arrival of the last command.
    EXPECT_TRUE(eventually([&] { return logged_once("Export video task updates channel closed"); }));

    // The chosen name taken meanwhile: the notification names and opens the
    // file the export wrote.
    started(runtime.block_on(exports->export_video("p1", "/out/taken.mp4")));
    // The size is tested first, so index 1 is read only when it exists. No release is needed here,
    // as the token is still cancelled.
    ASSERT_TRUE(eventually([&] {
        auto now = notifications();
        return now.size() == 2 && now[1].title == "Export complete";
    }));
    shown = notifications();
    EXPECT_EQ(shown[1].description, std::optional<std::string>("Saved as /out/taken_2.mp4"));
    EXPECT_EQ(quorel_store::to_json_text(command_of(shown[1].actions[0]).kind),
              R"({"kind":"request.open_file_in_folder","path":"/out/taken_2.mp4"})");
}

TEST_F(ExportActor, TimelineAndRecordingsExportsOpenTheirFolderAndPassPercentagesOn) {
    // The two sets of options differ in both fields, which makes the later check meaningful that
    // they still share one task.
    quorel_store::ExportTimelineOptions fcp{quorel_store::ExportTimelineFormat::FinalCutProXML, true};
    quorel_store::ExportTimelineOptions davinci{quorel_store::ExportTimelineFormat::DaVinciXML, std::nullopt};
    started(runtime.block_on(exports->export_timeline("p1", "/out", fcp)));
    started(runtime.block_on(exports->export_timeline("p1", "/out", davinci)));
    started(runtime.block_on(exports->export_recordings("p1", "/rec", quorel_store::ExportRecordingsOptions{false})));
    // The second timeline export joins the first one's run: its progress
    // depends on when it joined, and only the others' is awaited.
    ASSERT_TRUE(eventually([&] {
        auto shown = notifications();
        return shown.size() == 3 && shown[0].progress == std::optional<double>(0.5) &&
               shown[2].progress == std::optional<double>(1.25);
    }));
    auto all = messages();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "Starting recordings export for project p1 in path /rec with options "
                        "ExportRecordingsOptions { merge_audio_and_video: Some(false) }"),
              all.end());
    // The options reach the log only: both timeline exports are one task.
    const auto asked = state->taken();
    // Three requests but two runs: one for both timeline exports and one for the recordings.
    ASSERT_EQ(asked.size(), 2U) << ::testing::PrintToString(asked);
    auto shown = notifications();
    ASSERT_EQ(shown.size(), 3U);
    EXPECT_EQ(shown[0].title, "Exporting timeline...");
    EXPECT_EQ(shown[2].title, "Exporting recordings...");
    // The joined export has an id of its own, 2, though it started no run, and so the recordings
    // export is 3.
    EXPECT_EQ(quorel_store::to_json_text(command_of(shown[1].actions[0]).kind),
              R"({"kind":"request.project.export_timeline.cancel","task_id":2})");
    EXPECT_EQ(quorel_store::to_json_text(command_of(shown[2].actions[0]).kind),
              R"({"kind":"request.project.export_recordings.cancel","task_id":3})");

    state->release.cancel();
    // `all_of` holds for an empty list too; the three notifications asserted above keep this from
    // passing on nothing.
    ASSERT_TRUE(eventually([&] {
        auto shown = notifications();
        return std::all_of(shown.begin(), shown.end(),
                           [](const Notification& n) { return n.title == "Export complete"; });
    }));
    shown = notifications();
    // The export that joined gets the shared run's result, so its action opens the same folder.
    EXPECT_EQ(quorel_store::to_json_text(command_of(shown[1].actions[0]).kind),
              R"({"kind":"request.open_folder","path":"/out/Timeline"})");
    EXPECT_EQ(quorel_store::to_json_text(command_of(shown[2].actions[0]).kind),
              R"({"kind":"request.open_folder","path":"/rec/Recordings"})");
    // Counted, not compared as a list, because the exports end side by side and their events may
    // interleave. Each request has its own events, also when two share a run.
    auto sent = events.take();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "desktop.project.export_timeline.started"), 2);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "desktop.project.export_timeline.succeeded"), 2);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "desktop.project.export_recordings.succeeded"), 1);
}

TEST_F(ExportActor, CancelledFailedAndRefusedExports) {
    started(runtime.block_on(exports->export_video("p1", "/out/hold.mp4")));
    // Waits for the creation and both updates, so the cancel meets a run that is under way.
    ASSERT_TRUE(player.wait_for(3));
    started(runtime.block_on(exports->cancel_export_video(1)));
    ASSERT_TRUE(player.wait_for(4));
    auto shown = notifications();
    EXPECT_EQ(shown[0].title, "Export cancelled");
    EXPECT_EQ(shown[0].kind, quorel_store::NotificationKind::Failure);
    EXPECT_EQ(shown[0].progress, std::nullopt);
    EXPECT_EQ(shown[0].description, std::nullopt);
    ASSERT_EQ(shown[0].actions.size(), 1U);
    EXPECT_EQ(shown[0].actions[0].label, "Cancel");
    EXPECT_TRUE(logged_once("Failed to run export video task: The task was cancelled"));
    auto sent = events.take();
    // Sorted because the order of the canceled and failed events is not what is tested. A
    // cancelled export reports both.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"desktop.project.export_video.canceled",
                                              "desktop.project.export_video.failed",
                                              "desktop.project.export_video.started"}));

    // The task has ended: the framework's answer, and no event.
    auto again = runtime.block_on(exports->cancel_export_video(1));
    // Must stop the test here if it fails: reading error() of an expected that holds a value is
    // undefined.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Task not found: 1");
    auto unknown = runtime.block_on(exports->cancel_export_recordings(99));
    EXPECT_EQ(error_of(unknown), "Task not found: 99");
    EXPECT_TRUE(events.take().empty());

    // The held export above did not need this; the ones below do, and now run through without
    // stopping.
    state->release.cancel();
    started(runtime.block_on(exports->export_video("p1", "/out/fail.mp4")));
    // Four commands from the cancelled export and four from this one: creation, two updates and
    // outcome.
    ASSERT_TRUE(player.wait_for(8));
    shown = notifications();
    EXPECT_EQ(shown[1].title, "Export failed");
    EXPECT_EQ(shown[1].kind, quorel_store::NotificationKind::Failure);
    // The reason is the message's first line; the log keeps the whole.
    EXPECT_EQ(shown[1].description, std::optional<std::string>("No space left on device (/out/fail.mp4)"));
    EXPECT_TRUE(logged_once("Failed to run export video task: No space left on device (/out/fail.mp4)\n"
                            "encoder failed"));
    EXPECT_EQ(events.take(), (std::vector<std::string>{"desktop.project.export_video.started",
                                                       "desktop.project.export_video.failed"}));
    // A worker that ended mid-task is told in words too, not left unsaid.
    const std::string crashed = "The task stopped: its worker process ended before it finished";
    started(runtime.block_on(exports->export_video("p1", "/out/crash.mp4")));
    ASSERT_TRUE(eventually([&] {
        auto now = notifications();
        return now.size() > 2 && now[2].title == "Export failed";
    }));
    EXPECT_EQ(notifications()[2].description, std::optional<std::string>(crashed));
    EXPECT_TRUE(logged_once("Failed to run export video task: " + crashed));
    EXPECT_EQ(events.take(), (std::vector<std::string>{"desktop.project.export_video.started",
                                                       "desktop.project.export_video.failed"}));

    // Asked for, then refused before any notification or task.
    const std::size_t commands = player.received().size();
    auto missing = runtime.block_on(exports->export_timeline(
        "zz", "/out", quorel_store::ExportTimelineOptions{quorel_store::ExportTimelineFormat::DaVinciXML, true}));
    EXPECT_EQ(error_of(missing), "Project not found for export timelinecommand");
    missing = runtime.block_on(exports->export_video("zz", "/out/a.mp4"));
    EXPECT_EQ(error_of(missing), "Project not found for export video command");
    missing = runtime.block_on(exports->export_recordings("zz", "/out", {}));
    EXPECT_EQ(error_of(missing), "Project not found for export recordings command");
    // The started event goes out even for a project that does not exist, and no failed event
    // follows it.
    EXPECT_EQ(events.take(),
              (std::vector<std::string>{"desktop.project.export_timeline.started", "desktop.project.export_video.started",
                                        "desktop.project.export_recordings.started"}));
    EXPECT_EQ(player.received().size(), commands);
    // The held, the failing and the crashing export; the refused ones never reached the worker.
    EXPECT_EQ(state->taken().size(), 3U);
}

// Task ids are unsigned but the command's field is a signed 32-bit number. 2147483647 is the last
// that fits; 2147483648 must give an error and not wrap round to a negative id, which would name
// no task.
TEST(ExportActorTaskIds, ACancelCommandCarriesIdsBelowTwoToThe31) {
    EXPECT_EQ(exporting::command_task_id(0), 0);
    EXPECT_EQ(exporting::command_task_id(2147483647U), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(error_of(exporting::command_task_id(2147483648U)), "out of range integral type conversion attempted");
}

}  // namespace
