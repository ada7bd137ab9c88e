// The transcription actor over a task actor whose worker answers in this
// process and a module actor played by the test; the transcribe media task's
// body over fake transcribers, a fake decoder and real media files.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "run_process.hpp"
#include "audio_block.hpp"
#include "quorel/process/main/runtime/actors/transcription/actor.hpp"
#include "quorel_log_testing/capture.hpp"
#include "support.hpp"
#include "quorel/tasks/tasks.hpp"
#include "quorel/tasks/transcribe_media.hpp"

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace transcription = actors::transcription;
namespace body = quorel::tasks::transcribe_media;
using quorel_store::TranscriptionStatus;

// transcribe_media: a path with "ok" reports 0.42 and, once released, answers
// one token; "fail" fails; "hold" waits for its cancel.
struct FakeTranscriptions {
    std::mutex mutex;
    std::vector<std::string> asked;  // media paths
    std::vector<std::optional<std::string>> digests;  // the whisper model's, per task
    // Used as a one-shot gate rather than to stop work: firing it lets waiting "ok" tasks answer.
    // It stays fired, so an "ok" task submitted later in the same test passes straight through.
    quorel_async::CancellationToken release;
    // Fired by the worker's cancel() and awaited by "hold" tasks. It lives in the shared state, so
    // a cancel through one worker reaches a wait begun in another.
    quorel_async::CancellationToken cancelled;

    // Copies under the lock, because workers append from the runtime's threads while the test
    // thread reads.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return asked;
    }
};

// Stands in for the real transcription process. What a task does depends on its media path alone,
// so a test picks the outcome by picking the media.
class TranscribeWorker final : public quorel_task::Worker {
public:
    TranscribeWorker(std::shared_ptr<FakeTranscriptions> state, actors::task::TaskUpdatesSender updates)
        : state_(std::move(state)), updates_(std::move(updates)) {}
    std::string name() const override { return "[FakeTranscribe]"; }
    bool matches(const quorel_task::TaskRequest&) const override { return true; }
    bool is_busy() const override { return false; }
    std::chrono::steady_clock::time_point last_activity() const override { return std::chrono::steady_clock::now(); }
    bool has_ended() const override { return false; }
    boost::asio::awaitable<quorel_task::RunResult> execute(quorel_task::SharedRequest request) override {
        // The arguments are type-erased and the cast is unchecked. It holds because the tests in
        // this fixture submit transcription tasks and no other kind.
        const auto& args = *static_cast<const quorel_store::TranscribeMediaTaskArgs*>(request->args->value());
        {
            // The inner scope releases the mutex before the first co_await, so no lock is held
            // while the coroutine is suspended. Recording comes before the branches below, so
            // failing and held tasks are counted too.
            std::lock_guard lock(state_->mutex);
            state_->asked.push_back(args.media_path.text);
            state_->digests.push_back(args.whisper_model_sha256);
        }
        const std::string path = args.media_path.text;
        // Fails before any progress is sent, so a "fail" media yields exactly two status commands:
        // Pending, then Failed.
        if (path.find("fail") != std::string::npos) {
            co_return std::unexpected(
                quorel_task::TaskError{quorel_task::TaskError::Kind::Other, "cannot decode " + path});
        }
        // Sends no progress either. The task stays active until cancel() fires the token, which
        // gives tests a running transcription for as long as they need one.
        if (path.find("hold") != std::string::npos) {
            co_await state_->cancelled.cancelled();
            co_return std::unexpected(quorel_task::TaskError{quorel_task::TaskError::Kind::Cancelled, {}});
        }
        quorel_store::TranscribeMediaTaskUpdate progress{quorel_store::TranscribeMediaTaskUpdate::Progress{0.42F}};
        // The update carries the request's id, which is how the receiving side can tell whose
        // progress it is.
        actors::task::TaskUpdateItem item{request->id, quorel_store::make_update(std::move(progress))};
        (void)co_await updates_.send(std::move(item));
        // Holding the answer back until the test fires the token lets the test see the progress
        // command before the Success one.
        co_await state_->release.cancelled();
        quorel_store::TranscribeMediaTaskResult result;
        // One segment holding one token; the JSON expected for Success in the first actor test
        // spells out these same values.
        result.transcription.segments.push_back(
            quorel_store::TranscriptionSegment{{quorel_store::TranscriptionToken{"hello", 0.5, 0.9}}});
        co_return quorel_task::SharedResult(quorel_store::make_result(std::move(result)));
    }
    // The task id is ignored: any cancel wakes whatever "hold" task waits on the shared token.
    // Tests therefore keep at most one such task running.
    boost::asio::awaitable<std::expected<void, std::string>> cancel(quorel_task::TaskId) override {
        state_->cancelled.cancel();
        co_return std::expected<void, std::string>();
    }

private:
    std::shared_ptr<FakeTranscriptions> state_;
    actors::task::TaskUpdatesSender updates_;
};

class TranscribeSpawner final : public quorel_task::WorkerSpawner {
public:
    TranscribeSpawner(std::shared_ptr<FakeTranscriptions> state, actors::task::TaskUpdatesSender updates)
        : state_(std::move(state)), updates_(std::move(updates)) {}
    boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn(
        quorel_task::SharedRequest) override {
        // A new worker for each spawn, all with the same state and update channel, so what they
        // record ends up in one place.
        co_return std::make_shared<TranscribeWorker>(state_, updates_);
    }

private:
    std::shared_ptr<FakeTranscriptions> state_;
    actors::task::TaskUpdatesSender updates_;
};

// Answers every model request with one path.
boost::asio::awaitable<void> play_modules(quorel_async::mpsc::Receiver<actors::module::ModuleActorRequest> requests) {
    for (;;) {
        auto request = co_await requests.recv();
        // An empty receive means the channel is closed, which ends the coroutine.
        if (!request) {
            co_return;
        }
        // Requests of other kinds are dropped without an answer. The reply is moved out because
        // sending consumes it. The "ab" sent here is the digest that the first actor test expects
        // to find in the tasks' arguments.
        if (auto* get = std::get_if<actors::module::request::GetModulePath>(&*request); get && get->reply) {
            (void)std::move(*get->reply).send(actors::module::ModuleFile{"/models/whisper-model-ggml-small-q5_1.bin", "ab"});
        }
    }
}

// The receiving end moves into the coroutine and the sending end into the handle, so the two share
// nothing but the channel.
actors::module::ModuleActorHandle fake_modules(const quorel_async::Executor& executor) {
    auto channel = quorel_async::mpsc::channel<actors::module::ModuleActorRequest>(16);
    quorel_async::spawn(executor, play_modules(std::move(channel.second)));
    return actors::module::ModuleActorHandle(std::move(channel.first));
}

// Builds the exact text of a status command, key order and null fields included, since the tests
// compare received commands as strings. The status is spliced in as raw JSON and must already be
// valid.
std::string status_command(const std::string& media_id, const std::string& status_json) {
    return R"({"kind":{"kind":"media.transcription_status.update","status":)" + status_json +
           R"(},"scope":{"kind":"Media","project_id":"p1","media_id":")" + media_id +
           R"("},"transaction":null,"interaction":null,"source_window":null})";
}
const std::string kPending = R"({"kind":"Pending","progress":null})";
// The worker reports the float 0.42F. The nearest float is slightly below 0.42, and widening it to
// a double for the JSON shows the difference.
const std::string kProgress = R"({"kind":"Pending","progress":0.41999998688697815})";

// Runs a real transcription actor, task actor and store against a fake worker and fake modules.
// Commands go to the player and take effect in the store, so a test can check both the text sent
// and the status stored.
class TranscriptionActor : public ::testing::Test {
protected:
    TranscriptionActor() {
        auto project = quorel_store_core::default_project();
        project.id = "p1";
        project.scenes.clear();
        quorel_store::Scene scene;
        scene.id = "s1";
        quorel_store::Take take;
        take.id = "t1";
        using quorel::media_test::media;
        // Each media gets a clip "c_" plus its id in the take. The fourth has no path, which makes
        // it the case of a media that cannot be submitted.
        for (auto m : {media("ok", quorel_store::MediaStatus::Ready{}, "/m/ok.wav"),
                       media("fail", quorel_store::MediaStatus::Ready{}, "/m/fail.wav"),
                       media("hold", quorel_store::MediaStatus::Ready{}, "/m/hold.wav"),
                       media("nowhere", quorel_store::MediaStatus::Ready{})}) {
            project.medias.emplace(m.id, m);
            quorel_store::Clip clip;
            clip.id = "c_" + m.id;
            clip.media = m.id;
            take.clips.emplace(clip.id, clip);
        }
        scene.takes.emplace(take.id, take);
        // Two microphone segments of one clip: its media comes twice.
        for (std::string id : {"seg1", "seg2"}) {
            quorel_store::SceneTimelineSegment record;
            record.id = id;
            // Only "c_hold" is placed on the timeline, so a request for the pending medias of the
            // project finds "hold" and none of the others.
            record.kind = quorel_store::SceneTimelineSegmentKind::AudioClip{
                "s1",
                "t1",
                "c_hold",
                0,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::optional(quorel_store::AudioContentKind::Microphone)};
            scene.timeline.segments.emplace(record.id, record);
        }
        project.scenes.emplace(scene.id, scene);
        // The project goes in last because it is moved from here; scenes and medias must be
        // complete by now.
        quorel::media_test::create_project(runtime, *store, std::move(project));
        // The log is shared by the whole process. Draining it here drops lines left by setup or by
        // earlier tests, so messages() starts from nothing.
        capture.take();
    }

    // ASSERT_TRUE leaves this helper, not the calling test, so a failed send is recorded and the
    // test goes on to its next step.
    void sent(const actors::SendResult& result) { ASSERT_TRUE(result.has_value()) << result.error(); }

    // Taking from the capture empties it, so matching lines are gathered in "logged" and the whole
    // list so far is returned. Calling this again therefore loses nothing, while lines of other
    // targets are discarded.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : capture.take()) {
            if (line.target == "quorel::process::main::runtime::actors::transcription") {
                logged.push_back(line.message);
            }
        }
        return logged;
    }
    // Waits for a log line of the actor.
    bool logs(const std::string& message) {
        // The actor logs from another thread, so this polls: 500 rounds of 10 ms, about five
        // seconds, before giving up.
        for (int i = 0; i < 500; ++i) {
            auto all = messages();
            if (std::find(all.begin(), all.end(), message) != all.end()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The media must exist in project p1, as the lookup's result is used unchecked. The status is
    // returned by value, so it outlives the snapshot.
    std::optional<TranscriptionStatus> status_of(const std::string& media_id) {
        auto view = runtime.block_on(store->snapshot());
        return quorel_store_core::find_media(view.root, "p1", media_id)->transcription_status;
    }

    quorel_log::testing::CapturingLogger& capture = quorel_log::testing::captured_log();
    std::vector<std::string> logged;
    // Members are built in the order declared and destroyed in reverse. The runtime must come
    // before the player, task actor and handle, whose initialisers use its executor, and it
    // outlives them at the end.
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("transcribe-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store = quorel_store_core::StoreManager::create();
    std::shared_ptr<FakeTranscriptions> state = std::make_shared<FakeTranscriptions>();
    quorel::media_test::CommandPlayer player{runtime.executor(), store};
    // The spawner is made by a callback because the sender for updates comes from the task actor.
    // The callback captures a copy of the shared state pointer, not the fixture.
    actors::task::TaskActor tasks =
        actors::task::spawn(runtime.executor(), std::make_shared<quorel::media_test::NoTaskCache>(),
                            [state = state](actors::task::TaskUpdatesSender updates) {
                                return std::make_shared<TranscribeSpawner>(state, std::move(updates));
                            });
    // Relies on store, tasks and player above being ready, so it has to stay last among the
    // members.
    transcription::TranscriptionActorHandle handle =
        transcription::spawn(runtime.executor(), store, fake_modules(runtime.executor()), tasks, player.sender());
};

TEST_F(TranscriptionActor, StatusesFollowEachTaskToSuccessFailureOrCancel) {
    sent(runtime.block_on(handle.transcribe_medias("p1", {"ok"})));
    // The counts passed to wait_for are running totals: 2 here, 3 with Success, 5 after "fail"
    // adds Pending and Failed, 6 with the Pending of "hold" and 7 with its Cancelled. Waiting
    // between requests also fixes the order compared below.
    ASSERT_TRUE(player.wait_for(2));  // Pending, then its progress
    state->release.cancel();
    ASSERT_TRUE(player.wait_for(3));
    sent(runtime.block_on(handle.transcribe_medias("p1", {"fail"})));
    ASSERT_TRUE(player.wait_for(5));
    sent(runtime.block_on(handle.transcribe_medias("p1", {"hold"})));
    ASSERT_TRUE(player.wait_for(6));
    // "ok" has already succeeded, so naming it here must have no effect: no further command for it
    // and no cancel line in the log.
    sent(runtime.block_on(handle.cancel_transcriptions("p1", {"hold", "ok"})));
    ASSERT_TRUE(player.wait_for(7)) << ::testing::PrintToString(messages());
    const std::string success =
        R"({"kind":"Success","transcription":{"segments":[{"tokens":[{"text":"hello","start":0.5,"end":0.9}]}]}})";
    EXPECT_EQ(player.received(),
              (std::vector<std::string>{
                  status_command("ok", kPending), status_command("ok", kProgress), status_command("ok", success),
                  status_command("fail", kPending),
                  status_command("fail", R"({"kind":"Failed","error":"cannot decode /m/fail.wav"})"),
                  status_command("hold", kPending), status_command("hold", R"({"kind":"Cancelled"})")}));
    EXPECT_TRUE(status_of("ok")->holds<TranscriptionStatus::Success>());
    EXPECT_EQ(status_of("hold"), TranscriptionStatus{TranscriptionStatus::Cancelled{}});
    EXPECT_EQ(state->taken(), (std::vector<std::string>{"/m/ok.wav", "/m/fail.wav", "/m/hold.wav"}));
    // The task checks the model it loads against the digest it was verified by.
    EXPECT_EQ(state->digests, (std::vector<std::optional<std::string>>(3, "ab")));
    auto all = messages();
    EXPECT_NE(std::find(all.begin(), all.end(), "Cancelling transcription tasks for project p1"), all.end());
    // The space after "task" matters: it keeps the line for the whole project, "Cancelling
    // transcription tasks for...", out of the count.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& m) { return m.starts_with("Cancelling transcription task "); }),
              1);

    // A new transcription of a media that succeeded starts over from Pending.
    sent(runtime.block_on(handle.transcribe_medias("p1", {"ok"})));
    // The gate is already open, so this run may go on to progress and Success at once. Checking
    // index 7, the eighth command, holds however many follow it.
    ASSERT_TRUE(player.wait_for(8));
    EXPECT_EQ(player.received()[7], status_command("ok", kPending));
}

TEST_F(TranscriptionActor, AMediaIsSubmittedOnceWhileItsTranscriptionRuns) {
    // "hold" is on two microphone segments.
    sent(runtime.block_on(handle.transcribe_pending_medias("p1")));
    ASSERT_TRUE(player.wait_for(1));
    sent(runtime.block_on(handle.transcribe_medias("p1", {"hold", "nowhere", "m9"})));
    // An unknown project still counts as a successful send; the problem shows in the log alone.
    sent(runtime.block_on(handle.transcribe_medias("zz", {"ok"})));
    // This was the last request sent, so its line serves as the mark that the ones before it have
    // been handled and the counts below can be read.
    ASSERT_TRUE(logs("Project zz not found"));
    auto all = messages();
    // One line comes from the second microphone segment in the first request, the other from
    // naming "hold" again in the second request. The scheduling line stays at one.
    EXPECT_EQ(std::count(all.begin(), all.end(), "Media hold is already queued or being transcribed"), 2);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Scheduling transcription for media 'hold'..."), 1);
    EXPECT_NE(std::find(all.begin(), all.end(), "Media m9 not found in project for transcription"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "Unable to transcribe media, nowhere has no location"), all.end());
    EXPECT_EQ(state->taken(), (std::vector<std::string>{"/m/hold.wav"}));
    EXPECT_EQ(player.received(), (std::vector<std::string>{status_command("hold", kPending)}));
    // Ends the held task, which adds the second command.
    sent(runtime.block_on(handle.cancel_all_transcriptions()));
    ASSERT_TRUE(player.wait_for(2));
    EXPECT_TRUE(logs("Cancelling all transcription tasks..."));
}

TEST_F(TranscriptionActor, LateProgressAndUnknownTasksAreWarnedAndDropped) {
    sent(runtime.block_on(handle.transcribe_medias("p1", {"fail"})));
    ASSERT_TRUE(player.wait_for(2));
    // One task was submitted, so the number of recorded paths is also its id: 1.
    const std::uint64_t task_id = state->taken().size();  // ids count from 1
    sent(runtime.block_on(handle.report_task_status(task_id, transcription::status::Progress{0.5})));
    sent(runtime.block_on(handle.report_task_status(999, transcription::status::Progress{0.5})));
    // The report for 999 is sent after the late one, so once this line appears the other should be
    // there too.
    ASSERT_TRUE(logs("Transcription task 999 not found"));
    EXPECT_TRUE(
        logs("Transcription task " + std::to_string(task_id) + " is already completed, skipping progress update"));
    // Still the Pending and Failed from the start: neither report produced a command.
    EXPECT_EQ(player.received().size(), 2U);
}

// A cancel that fails (the task has ended) does not keep the later entries
// running; the request reports that failure.
TEST_F(TranscriptionActor, ACancelGoesOnPastAFailedOne) {
    sent(runtime.block_on(handle.transcribe_medias("p1", {"fail"})));
    ASSERT_TRUE(player.wait_for(2));
    // Active again, with no task behind it.
    sent(runtime.block_on(handle.report_task_status(1, transcription::status::Queued{})));
    ASSERT_TRUE(player.wait_for(3));
    sent(runtime.block_on(handle.transcribe_medias("p1", {"hold"})));
    ASSERT_TRUE(player.wait_for(4));
    // "fail" is named first so that its error comes before "hold" is reached. The send itself
    // succeeds, because a failure in handling the request is only logged.
    sent(runtime.block_on(handle.cancel_transcriptions("p1", {"fail", "hold"})));
    ASSERT_TRUE(player.wait_for(5));
    // The fifth command is the Cancelled of "hold"; the entry whose cancel failed gives none.
    EXPECT_EQ(player.received()[4], status_command("hold", R"({"kind":"Cancelled"})"));
    EXPECT_TRUE(logs("Failed to handle transcription actor request: Task not found: 1"));
}

// Without a speech model nothing is submitted: each media says why, and one
// notification tells the user, whatever the number of medias.
TEST_F(TranscriptionActor, WithoutAModelEachMediaFailsWithTheReasonAndTheUserIsToldOnce) {
    quorel::testing::TempDir folder;
    // A real module actor with no digest configured, so asking it for the model path gives an
    // error, unlike fake_modules.
    actors::module::ModuleSettings settings;
    settings.modules_folder = folder.path() / "modules";
    auto modules = actors::module::spawn(runtime.executor(), settings);
    // A second transcription actor over the fixture's store, task actor and player. The fixture's
    // own handle gets no request in this test.
    auto without = transcription::spawn(runtime.executor(), store, modules, tasks, player.sender());
    // Four names give three commands: a Failed each for "ok" and "fail", then one notification.
    // "nowhere" has no location and the repeated "ok" adds nothing.
    sent(runtime.block_on(without.transcribe_medias("p1", {"ok", "fail", "nowhere", "ok"})));
    ASSERT_TRUE(player.wait_for(3)) << ::testing::PrintToString(player.received());
    const std::string reason = "no digest configured for module: WhisperModelGgmlSmallQ5";
    const std::string failed = R"({"kind":"Failed","error":")" + reason + R"("})";
    auto received = player.received();
    ASSERT_EQ(received.size(), 3U);
    EXPECT_EQ(received[0], status_command("ok", failed));
    EXPECT_EQ(received[1], status_command("fail", failed));
    // Parsed instead of compared as text, since the test fixes just the title and kind of the
    // notification.
    auto notification = quorel_store::from_json_text<quorel_store::GenericCommand>(received[2]);
    ASSERT_TRUE(notification.has_value()) << received[2];
    const auto* create = notification->kind.get_if<quorel_store::CommandKind::NotificationCreate>();
    ASSERT_NE(create, nullptr) << received[2];
    EXPECT_EQ(create->notification.title, "Transcription needs a speech model: " + reason);
    EXPECT_EQ(create->notification.kind, quorel_store::NotificationKind::Failure);
    EXPECT_EQ(status_of("ok"), TranscriptionStatus{TranscriptionStatus::Failed{reason}});
    EXPECT_TRUE(state->taken().empty());
    // A later request is told again, as at once.
    sent(runtime.block_on(without.transcribe_medias("p1", {"hold"})));
    // Three commands so far plus two: the Failed of "hold" and a new notification, so telling the
    // user once applies per request.
    ASSERT_TRUE(player.wait_for(5));
    EXPECT_EQ(player.received()[3], status_command("hold", failed));
}

// --- The task's body ---

class FakeContext final : public quorel_task::TaskContext {
public:
    quorel_task::TaskId request_id() const override { return 1; }
    quorel_async::CancellationToken cancellation_token() const override { return token; }
    boost::asio::awaitable<std::expected<void, std::string>> send_update(quorel_task::SharedUpdate update) override {
        // An update of another type downcasts to null and is left out of the list.
        auto progress = quorel::tasks::downcast_update<quorel::tasks::transcribe_media::TranscribeMediaTask>(update);
        std::lock_guard lock(mutex);
        if (progress) {
            // Takes any transcription update to be a Progress; another alternative would make
            // get_if return null here.
            updates.push_back(progress->get_if<quorel_store::TranscribeMediaTaskUpdate::Progress>()->percentage);
        }
        co_return std::expected<void, std::string>();
    }
    const std::type_info& type() const override { return typeid(FakeContext); }

    std::vector<float> sent() {
        std::lock_guard lock(mutex);
        return updates;
    }

    // Tests cancel through this member, and the body sees it through cancellation_token().
    quorel_async::CancellationToken token;
    std::mutex mutex;
    std::vector<float> updates;
};

// Needs an ffmpeg command on the search path. The third argument may hold output options as well
// as inputs, since it stands before "-t 1" and the output path. The output is cut to one second,
// which the sample counts below depend on. The path is single-quoted for the shell, so it must not
// contain a single quote.
std::filesystem::path make_media(const std::filesystem::path& folder, const std::string& name,
                                 const std::string& lavfi_inputs) {
    auto path = folder / name;
    const std::string command = "ffmpeg -v error -y " + lavfi_inputs + " -t 1 '" + path.string() + "'";
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
}

// The model paths point nowhere, which is harmless with a fake transcriber that does not open
// them. No digest is set, so the real transcriber goes straight to loading the model.
quorel_store::TranscribeMediaTaskArgs args_for(const std::filesystem::path& media) {
    return quorel_store::TranscribeMediaTaskArgs{quorel_store::FilePath{media.string()},
                                                 quorel_store::FilePath{"/nonexistent/whisper.bin"},
                                                 quorel_store::FilePath{"/nonexistent/silero.onnx"}};
}

// Reads like the transcriber, counting the samples, then reports progress
// and waits for the abort answer unless told to return at once.
struct CountingTranscriber {
    // Held by shared pointer because function() copies the whole struct into its lambda: the
    // copy's count still reaches the test's object.
    std::shared_ptr<std::atomic<std::size_t>> read = std::make_shared<std::atomic<std::size_t>>(0);
    // A plain value, so it must be set before function() is called; a later change would not reach
    // the copy.
    bool wait_for_abort = false;
    std::shared_ptr<quorel_async::CancellationToken> reading_done = std::make_shared<quorel_async::CancellationToken>();

    body::Transcribe function() const {
        return [*this](const quorel_store::TranscribeMediaTaskArgs&, quorel_transcribe::TranscribeOptions options)
                   -> std::expected<std::vector<quorel_transcribe::TranscriptSegment>, std::string> {
            auto samples = quorel_transcribe::detail::read_all_samples(options.reader);
            if (!samples) {
                return std::unexpected("Failed to process: " + samples.error().message);
            }
            read->store(samples->size());
            options.progress(0.5F);
            // Fired after the reading and the progress report, so a test that waits for it cancels
            // a transcriber that has nothing left to do but watch for the abort.
            reading_done->cancel();
            // Loops until the body's abort callback says yes, so a cancel that failed to reach it
            // would hang the test rather than fail it.
            while (wait_for_abort && !options.abort()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (wait_for_abort) {
                // An ordinary error text with no mark of a cancel; telling the two apart is left
                // to the body.
                return std::unexpected(std::string("Failed to process: aborted"));
            }
            return std::vector<quorel_transcribe::TranscriptSegment>{{"hi", {{"hi", 0.25, 0.5}}}};
        };
    }
};

class TranscribeMediaBody : public ::testing::Test {
protected:
    quorel_task::RunResult run(quorel_store::TranscribeMediaTaskArgs args, body::Transcribe transcribe) {
        return runtime.block_on(body::run_with(context, std::move(args), std::move(transcribe)));
    }
    quorel::testing::TempDir folder;
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("body-test", 2);
    std::shared_ptr<FakeContext> context = std::make_shared<FakeContext>();
};

TEST_F(TranscribeMediaBody, VideoIsSkippedAndTheAudioReachesTheTranscriberAt16kHzMono) {
    auto media = make_media(folder.path(), "av.mp4",
                            "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=sample_rate=48000 -ac 2");
    CountingTranscriber transcriber;
    auto result = run(args_for(media), transcriber.function());
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    const auto& typed = *static_cast<const quorel_store::TranscribeMediaTaskResult*>((*result)->value());
    EXPECT_EQ(typed.transcription.segments.size(), 1U);
    EXPECT_EQ(typed.transcription.segments[0].tokens[0], (quorel_store::TranscriptionToken{"hi", 0.25, 0.5}));
    // One second at 16 kHz mono is 16000 samples, give or take a tenth. Audio left at 48 kHz would
    // give about 48000, and two channels left interleaved about 32000.
    EXPECT_NEAR(static_cast<double>(*transcriber.read), 16000.0, 1600.0);
    // The progress update may reach the context after the result is back, so this waits up to
    // about five seconds for it.
    for (int i = 0; i < 500 && context->sent().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(context->sent(), std::vector<float>{0.5F});
}

// Going down to 16 kHz, the resampler may hold a whole first block back; a
// subtitle track's packets come between the audio's.
TEST_F(TranscribeMediaBody, Mp3AndSubtitledMediaReachTheTranscriberWhole) {
    {
        // The inner scope closes the stream, so the subtitles are on disk before ffmpeg reads
        // them.
        std::ofstream srt(folder.path() / "subs.srt");
        srt << "1\n00:00:00,000 --> 00:00:00,900\nhello\n";
    }
    // Both inputs are mapped explicitly so that the output carries the tone and the subtitles;
    // mov_text is the subtitle codec MP4 takes.
    const std::string subtitles = " -i '" + (folder.path() / "subs.srt").string() + "' -map 0 -map 1 -c:s mov_text";
    struct Case {
        const char* name;
        std::string inputs;
    } cases[] = {
        {"tone32.mp3", "-f lavfi -i sine=sample_rate=32000 -c:a libmp3lame"},
        {"tone44.mp3", "-f lavfi -i sine=sample_rate=44100 -c:a libmp3lame"},
        {"tone48.mp3", "-f lavfi -i sine=sample_rate=48000 -c:a libmp3lame"},
        {"subtitled.mp4", "-f lavfi -i sine=sample_rate=48000" + subtitles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto media = make_media(folder.path(), c.name, c.inputs);
        CountingTranscriber transcriber;
        auto result = run(args_for(media), transcriber.function());
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        // One second, less what the resampler keeps at the end.
        EXPECT_NEAR(static_cast<double>(*transcriber.read), 16000.0, 800.0);
    }
}

TEST_F(TranscribeMediaBody, ACancelSetsTheAbortFlagAndTheTaskEndsCancelled) {
    auto media = make_media(folder.path(), "tone.wav", "-f lavfi -i sine=sample_rate=16000");
    CountingTranscriber transcriber;
    transcriber.wait_for_abort = true;
    auto done = transcriber.reading_done;
    // The cancel needs its own thread because run() blocks this one until the task has ended.
    std::thread canceller([&] {
        quorel_async::detail::wait_blocking(done->cancelled_op());
        context->token.cancel();
    });
    auto result = run(args_for(media), transcriber.function());
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(result.has_value());
    // The transcriber returned a plain error, so it is the cancelled token that turns the outcome
    // into Cancelled instead of Other.
    EXPECT_EQ(result.error().kind, quorel_task::TaskError::Kind::Cancelled);
}

TEST_F(TranscribeMediaBody, AResultIsKeptWhenTheCancelComesAfterIt) {
    auto media = make_media(folder.path(), "tone.wav", "-f lavfi -i sine=sample_rate=16000");
    CountingTranscriber transcriber;
    auto inner = transcriber.function();
    auto result = run(args_for(media), [&](const quorel_store::TranscribeMediaTaskArgs& args,
                                           quorel_transcribe::TranscribeOptions options) {
        auto segments = inner(args, std::move(options));
        // Cancels in the narrow gap where the segments exist but the body has not yet received
        // them. Finished work must win over the late cancel.
        context->token.cancel();
        return segments;
    });
    EXPECT_TRUE(result.has_value());
}

TEST_F(TranscribeMediaBody, MissingFilesAndAForeignModelFailAsOther) {
    auto media = make_media(folder.path(), "tone.wav", "-f lavfi -i sine=sample_rate=16000");
    const auto model = folder.path() / "whisper.bin";
    // The temporary stream closes at the end of this statement, so the ten bytes are written
    // before anything hashes the file.
    std::ofstream(model) << "tiny model";
    // SHA-256 of "tiny model".
    const std::string digest = "c767f1f0735e8eb2aa635ac2b0b3f5f570deb6014a932ac34a8a71f64a9dd70c";
    // Builds arguments that do carry a digest, which turns on the check that the plain args_for
    // cases skip.
    auto checked = [&](const std::filesystem::path& path, const std::string& expected) {
        auto args = args_for(media);
        args.whisper_model_path = quorel_store::FilePath{path.string()};
        args.whisper_model_sha256 = expected;
        return args;
    };
    // The first case lacks both the media and the model yet expects the decoder's message, so the
    // media is opened before the model is looked at.
    struct Case {
        quorel_store::TranscribeMediaTaskArgs args;
        std::string starts_with;
    } cases[] = {
        {args_for("/nonexistent/media.wav"), "Transcription failed: Failed to create decoder: "},
        {args_for(media), "Transcription failed: Failed to create transcriber: "},
        // The file the digest vouches for reaches the loader (which refuses
        // what is no model); another file does not.
        {checked(model, digest), "Transcription failed: Failed to create transcriber: "},
        {checked(model, std::string(64, '0')), "Transcription failed: Failed to check the whisper model: expected " +
                                                   std::string(64, '0') + ", got " + digest},
        {checked(folder.path() / "gone.bin", digest),
         "Transcription failed: Failed to check the whisper model: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starts_with);
        // Uses the real transcriber, since the model check and the loading are what is tested
        // here.
        auto result = run(c.args, &body::whisper_transcribe);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, quorel_task::TaskError::Kind::Other);
        // Compared by prefix because the rest of a message can come from the libraries underneath.
        EXPECT_TRUE(result.error().message.starts_with(c.starts_with)) << result.error().message;
    }
}

// Hands out video frames and audio blocks as listed, then the end.
class ListDecoder final : public quorel_decode::Decoder {
public:
    // A number is the length of an audio block, with 0 for an empty one, and nullopt is a video
    // frame.
    explicit ListDecoder(std::vector<std::optional<std::size_t>> items) : items_(std::move(items)) {}
    std::expected<void, quorel_decode::DecodeError> seek(quorel_time::Ticks) override { return {}; }
    std::expected<std::optional<quorel_decode::DecodedSample>, quorel_decode::DecodeError> next() override {
        // The position does not move past the end, so further calls keep reporting the end of the
        // stream.
        if (next_ == items_.size()) {
            return std::nullopt;
        }
        const auto item = items_[next_++];
        if (!item) {
            // The video sample is a null pointer, so a reader that looked into a frame instead of
            // skipping it would crash.
            return quorel_decode::DecodedSample{std::shared_ptr<const quorel_sample::VideoSample>()};
        }
        // The blocks are already 16 kHz mono, so sample counts pass through unchanged and the test
        // can expect exact numbers.
        std::vector<float> values(*item, 0.25F);
        return quorel_decode::DecodedSample{
            std::shared_ptr<const quorel_sample::AudioSample>(std::make_shared<quorel_media_tool::BlockAudioSample>(
                quorel_sample::AudioSampleChannelLayout::mono(), 16000, *item, quorel_time::Time{},
                std::move(values)))};
    }
    std::expected<quorel_time::Ticks, quorel_decode::DecodeError> duration() override { return quorel_time::Ticks{}; }
    void diagnostics() override {}

private:
    std::vector<std::optional<std::size_t>> items_;
    std::size_t next_ = 0;
};

TEST(TranscribeMediaReader, ReadsBlocksAcrossCallsAndSkipsVideoAndEmptyBlocks) {
    // Video frames are nullopt. A resampler going down to 16 kHz may give an
    // empty first block; the samples after it are still the media's.
    body::SampleReader reader(std::make_unique<ListDecoder>(
        std::vector<std::optional<std::size_t>>{0, std::nullopt, 300000, std::nullopt, 300000, 0, 0, 5}));
    std::vector<float> buffer(quorel_transcribe::kReadBlockSamples);
    auto first = reader.read_samples(buffer);
    ASSERT_TRUE(first.has_value());
    // The buffer is filled completely: the 300000 samples of the first full block and 180000 of
    // the second. The empty block and the video frames neither add samples nor end the read.
    EXPECT_EQ(*first, 480000U);
    // 120000 left of the second block and the 5 after the empty ones.
    EXPECT_EQ(reader.read_samples(buffer).value_or(99), 120005U);
    // Zero samples is the reader's sign for the end. The fallback 99 matches none of the expected
    // counts, so a read error fails the comparison instead of passing for an end.
    EXPECT_EQ(reader.read_samples(buffer).value_or(99), 0U);
}

}  // namespace
