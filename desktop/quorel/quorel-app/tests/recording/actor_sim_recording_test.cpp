// The recording actor in `quorel-actor-sim --capture`: the countdown on the
// real clock, the local-capture events the tool publishes, the error dialog
// through QUOREL_DIALOG_ANSWERS, a crashed take handed to the real recovery
// actor, and one take of the display recorded by a real capture service
// under the tests' own X and PulseAudio servers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "first_display.hpp"
#include "made_id.hpp"
#include "gtk_test_support.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_persistence/project_database.hpp"
#include "run_process.hpp"
#include "sound_server.hpp"

namespace {

using quorel::testing::count_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;
// The countdown's ticks and the wait for a ready recorder, 1 s and 3 s in the
// product, shortened: still long enough for a request to come between two
// ticks on a busy machine.
constexpr auto kTick = 500ms;
const std::string kTimings = "countdown_tick_interval=500ms,countdown_ready_timeout=500ms";

std::string status_line(const std::string& status) {
    return R"({"kind":{"kind":"recorder.status.update","status":)" + status + "}}\n";
}

const std::string kCountdown = R"("kind":{"countdown":)";
const std::string kHidden = R"("kind":{"countdown":null,"kind":"recorder.countdown.update"})";
const std::string kStart = R"("kind":{"kind":"request.recorder.start_recording"})";
const std::string kStop = R"("kind":{"close_recorder":true,"kind":"request.recorder.stop_recording","show_preview":true})";

// The tool with the recording actor, and what it printed.
class RecordingSim {
public:
    explicit RecordingSim(bool with_sound) {
        auto env = quorel::testing::test_env(home.path());
        if (with_sound) {
            sound.emplace();
            env["PULSE_SERVER"] = sound->address();
        } else {
            env["PULSE_SERVER"] = "unix:" + (home.path() / "no-sound-server").string();
        }
        env["QUOREL_EXECUTION_SCOPE"] = "velsarin";
        env["QUOREL_DIALOG_ANSWERS"] = (home.path() / "answers").string();
        env["QUOREL_DIALOG_LOG"] = (home.path() / "dialogs").string();
        env["QUOREL_TIMINGS"] = kTimings;
        sim.emplace(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", std::vector<std::string>{"--capture"}, env);
    }

    void line(const std::string& text) { sim->write_input(text + "\n"); }
    void recording(const std::string& request, const std::string& rest = "") {
        line(R"({"op":"recording","request":")" + request + "\"" + rest + "}");
    }
    void event(const std::string& event) { line(R"({"op":"local_capture_event","event":)" + event + "}"); }

    bool out(const std::string& text, std::size_t from = 0) { return sim->wait_for_output(text, kLimit, from); }
    bool err(const std::string& text, std::size_t from = 0) { return sim->wait_for_error(text, kLimit, from); }
    // A request whose warning shows that the actor handled the requests
    // before it; only while no countdown token is kept.
    void settle_requests() {
        const std::string warning = "Countdown cancellation requested but no cancellation token found";
        const std::size_t seen = count_of(sim->err(), warning);
        recording("CancelCountdown");
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (count_of(sim->err(), warning) == seen && std::chrono::steady_clock::now() < deadline) {
            sim->wait_for_output("\x01", 100ms, sim->out().size());
        }
        ASSERT_GT(count_of(sim->err(), warning), seen) << dump();
    }
    // A status event whose command shows that the events before it were
    // handled.
    void settle_events(const std::string& status) {
        const std::size_t from = out_size();
        event(R"({"StatusUpdate":{"status":)" + status + "}}");
        ASSERT_TRUE(out(R"("kind":{"kind":"recorder.status.update")", from)) << dump();
    }
    std::size_t out_size() const { return sim->out().size(); }
    std::size_t err_size() const { return sim->err().size(); }
    std::size_t count(const std::string& part, std::size_t from = 0) const { return count_of(sim->out(), part, from); }
    std::string dialogs() const {
        std::ifstream in(home.path() / "dialogs");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dump() const { return "--- out\n" + sim->out() + "--- err\n" + sim->err(); }
    void finish() {
        sim->close_input();
        EXPECT_EQ(sim->wait(kLimit), 0) << dump();
    }

    std::optional<quorel_sound_test::SoundServer> sound;
    quorel::testing::TempDir home;
    std::optional<quorel::testing::LiveProcess> sim;
};

TEST(RecordingActorSim, TheCountdownCountsOnceAfterTheRecorderIsReadyAndCanBeCancelledOrSkipped) {
    RecordingSim r(false);
    r.line(status_line(R"({"kind":"Ready"})"));
    // A second request during the countdown: a warning and one sequence.
    const auto asked = std::chrono::steady_clock::now();
    r.recording("StartCountdown");
    r.recording("StartCountdown");
    ASSERT_TRUE(r.out(kStart)) << r.dump();
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3 * kTick);
    const std::string& out = r.sim->out();
    std::size_t at = 0;
    for (const std::string& part : {std::string(kCountdown + "3,"), std::string(kCountdown + "2,"),
                                    std::string(kCountdown + "1,"), kHidden, kStart}) {
        const std::size_t found = out.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << '\n' << r.dump();
        at = found + part.size();
    }
    EXPECT_EQ(count_of(r.sim->err(), "Countdown already in progress, skipping"), 1u) << r.dump();

    // Cancelled after its first number: an empty countdown, and no start.
    std::size_t from = r.out_size();
    r.recording("StartCountdown");
    ASSERT_TRUE(r.out(kCountdown + "3,", from)) << r.dump();
    r.recording("CancelCountdown");
    ASSERT_TRUE(r.err("Countdown cancelled, skipping")) << r.dump();
    r.settle_requests();
    EXPECT_EQ(r.count(kStart, from), 0u) << r.dump();
    EXPECT_EQ(r.count(kHidden, from), 2u) << r.dump();

    // Skipped: started at once, and only once.
    from = r.out_size();
    std::size_t err_from = r.err_size();
    r.recording("StartCountdown");
    ASSERT_TRUE(r.out(kCountdown + "3,", from)) << r.dump();
    r.recording("SkipCountdown");
    ASSERT_TRUE(r.out(kStart, from)) << r.dump();
    ASSERT_TRUE(r.err("Countdown cancelled, skipping", err_from)) << r.dump();
    r.settle_requests();
    EXPECT_EQ(r.count(kStart, from), 1u) << r.dump();

    // Nothing to skip.
    from = r.out_size();
    r.recording("SkipCountdown");
    ASSERT_TRUE(r.err("Skip countdown requested but no cancellation token found")) << r.dump();
    r.settle_requests();
    // No countdown and no start; other commands (a late permissions update of
    // the start-up) may come at any time.
    EXPECT_EQ(r.count(kCountdown, from), 0u) << r.dump();
    EXPECT_EQ(r.count(kStart, from), 0u) << r.dump();

    // Not ready: after the readiness wait an error and no countdown.
    r.line(status_line(R"({"kind":"Initializing"})"));
    from = r.out_size();
    r.recording("StartCountdown");
    ASSERT_TRUE(r.err("Recorder not ready, cannot start countdown")) << r.dump();
    EXPECT_EQ(r.count(kCountdown, from), 0u) << r.dump();
    r.finish();
}

// A project "p1" whose scene "s1" holds take "t1" of two clips over the
// recordings made_id("m1") and made_id("m2"), whose files are no recordings.
fs::path write_bundle(const fs::path& folder) {
    const fs::path bundle = folder / "Take.qxprojbundle";
    fs::create_directories(bundle / "medias");
    auto project = quorel_store_core::default_project();
    project.id = "p1";
    project.name = "Take";
    quorel_store::Scene scene = project.scenes.empty() ? quorel_store::Scene{} : project.scenes.begin()->second;
    project.scenes.clear();
    scene.id = "s1";
    quorel_store::Take take;
    take.id = "t1";
    for (const std::string& id : {quorel::testing::made_id("m1"), quorel::testing::made_id("m2")}) {
        std::ofstream(bundle / "medias" / (id + ".wav")) << "cut short";
        quorel_store::Media media;
        media.id = id;
        media.kind = quorel_store::MediaKind::Audio;
        media.status = quorel_store::MediaStatus{quorel_store::MediaStatus::Ready{}};
        project.medias.emplace(id, media);
        quorel_store::Clip clip;
        clip.id = "c" + id;
        clip.media = id;
        take.clips.emplace(clip.id, clip);
    }
    scene.takes.emplace(take.id, take);
    project.scenes.emplace(scene.id, scene);
    auto database = quorel_store_persistence::project::open_database((bundle / "project.qxproj").string());
    EXPECT_TRUE(database.has_value());
    if (database) {
        auto saved = quorel_store_persistence::project::save_project(*database, project);
        EXPECT_TRUE(saved.has_value()) << saved.error().message;
    }
    return bundle;
}

TEST(RecordingActorSim, ReportsBecomeCommandsAnErrorAsksOnceAndACrashRecoversTheTake) {
    RecordingSim r(false);
    std::ofstream(r.home.path() / "answers") << "Yes\n";
    // Statuses and finished medias.
    r.event(R"({"StatusUpdate":{"status":null}})");
    ASSERT_TRUE(r.out(R"("kind":{"kind":"recorder.status.update","status":{"kind":"Initializing"}})")) << r.dump();
    const std::string finalized =
        R"({"MediasFinalized":{"context":{"project_id":"p1","scene_id":"s1","take_id":"t1"},"updates":[)"
        R"({"source_id":"mic","media_id":"m1","offset":0.25,"duration":2.5}]}})";
    for (const bool synchronised : {true, false}) {
        r.line(std::string(R"({"kind":{"kind":"settings.use_source_timestamps_synchronization.update",)") +
               R"("use_source_timestamps_synchronization":)" + (synchronised ? "true" : "false") + "}}");
        const std::size_t from = r.out_size();
        r.event(finalized);
        ASSERT_TRUE(r.out(R"("kind":{"duration":2.5,"kind":"media.duration.update"})", from)) << r.dump();
        const std::size_t ready = r.sim->out().find(R"("kind":{"kind":"media.status.update","status":{"kind":"Ready"}})", from);
        const std::size_t offset = r.sim->out().find(
            R"("kind":{"kind":"clip.start_offset.update_all_for_media","media_id":"m1","start_offset":0.25},)"
            R"("scope":{"kind":"Project","project_id":"p1"})",
            from);
        EXPECT_NE(ready, std::string::npos) << r.dump();
        if (synchronised) {
            EXPECT_LT(offset, ready) << r.dump();
        } else {
            EXPECT_EQ(offset, std::string::npos) << r.dump();
            EXPECT_TRUE(r.err("Not using source timestamp offset for sync as it's disabled in settings")) << r.dump();
        }
    }

    // Two errors while recording: one dialog, one event; Yes stops.
    const fs::path bundle = write_bundle(r.home.path());
    r.line(R"({"op":"open","project_path":")" + bundle.string() + R"(","template":null,"create_if_not_exist":false})");
    // Commands apply as they come: the project is in the store once its
    // loading session has closed.
    ASSERT_TRUE(r.out(R"("kind":{"kind":"project_loading_session.close"})")) << r.dump();
    r.line(R"({"op":"resolve_medias","id":"p1","path":")" + bundle.string() + R"(","name":"Take"})");
    ASSERT_TRUE(r.out(quorel::testing::made_id("m2") + ".wav")) << r.dump();
    r.line(R"({"kind":{"kind":"sources.update","sources":[{"id":"mic","name":"Desk microphone","kind":{"kind":"Microphone"},)"
           R"("status":{"kind":"Connected"},"authorized":true,"supported_configurations":[]}],"removals":[],"hard_refresh":false}})");
    r.line(R"({"kind":{"kind":"recorder.active_target.update","target":{"project_id":"p1","scene_id":"s1","sources":[]}}})");
    r.line(R"({"kind":{"kind":"recorder.active_take.update","take":"t1"}})");
    r.line(status_line(R"({"kind":"Recording","time":1.0})"));
    std::size_t from = r.out_size();
    r.event(R"({"ErrorPacket":{"source":"mic","error":"SourceNotFound"}})");
    r.event(R"({"ErrorPacket":{"source":"mic","error":{"Other":"late"}}})");
    ASSERT_TRUE(r.out(kStop, from)) << r.dump();
    // Events print from the analytics thread, apart from the commands.
    ASSERT_TRUE(r.out("event desktop.recording.local_capture.error {}\n", from)) << r.dump();
    r.settle_events(R"({"Recording":{"time":1.0}})");
    EXPECT_EQ(r.count("event desktop.recording.local_capture.error {}\n", from), 1u) << r.dump();
    EXPECT_EQ(r.dialogs(),
              R"({"dialog":"message","title":"Quorel recording error","description":"An error occurred while recording )"
              R"('Desk microphone'. We recommend stopping the recording to avoid data loss. Do you want to stop the )"
              R"(recording?","level":"Error","buttons":"YesNo","system_modal":false})"
              "\n");

    // Paused, the take's files are as unfinished as while recording: it is
    // stopped, and both medias go to recovery, which fails on their files and
    // marks them `Error`.
    r.line(status_line(R"({"kind":"Paused","time":2.0})"));
    from = r.out_size();
    r.event(R"("ServiceCrashed")");
    ASSERT_TRUE(r.out("event desktop.recording.local_capture.crashed {}\n", from)) << r.dump();
    ASSERT_TRUE(r.out(kStop, from)) << r.dump();
    for (const std::string& media : {quorel::testing::made_id("m1"), quorel::testing::made_id("m2")}) {
        ASSERT_TRUE(r.out(R"("kind":{"kind":"project.recovery_dialog.medias.add","medias":[")" + media + "\"]}", from))
            << r.dump();
    }
    // Each recovery runs in a task worker, a sanitized process that starts
    // slowly on a loaded machine: a generous limit, while the tool applies
    // the actors' commands.
    const auto recovered_by = std::chrono::steady_clock::now() + 3 * kLimit;
    while (r.count(R"("status":{"error":)", from) < 2 && std::chrono::steady_clock::now() < recovered_by) {
        r.line(R"({"op":"wait","seconds":1})");
        r.sim->wait_for_output("\n", 1500ms, r.out_size());
    }
    EXPECT_EQ(r.count(R"("status":{"error":)", from), 2u) << r.dump();
    r.finish();
}

TEST(RecordingActorSim, ATakeOfTheDisplayStartsStopsAndReportsItsMedia) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    const std::string display = quorel::testing::first_display_id();
    ASSERT_NE(display, "");
    RecordingSim r(true);
    ASSERT_EQ(r.sound->error(), "");
    const fs::path file = r.home.path() / "m1.mp4";
    const std::string sources = R"([{"source":")" + display + R"(","configuration":null}])";
    r.recording("StartRecording", R"(,"sources":)" + sources +
                                      R"(,"project_id":"p","scene_id":"s","take_id":"t","media_ids":{")" + display +
                                      R"(":"m1"},"media_paths":{"m1":")" + file.string() +
                                      R"("},"video_encoder":{"kind":"Hardware"})");
    ASSERT_TRUE(r.out("event desktop.recording.started {}\n")) << r.dump();
    // Stopped once the take has run a second, when every encoder has had
    // its first samples.
    const std::string recording = R"("kind":{"kind":"recorder.status.update","status":{"kind":"Recording","time":)";
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (std::size_t at = 0;;) {
        ASSERT_TRUE(r.out(recording, at)) << r.dump();
        at = r.sim->out().find(recording, at) + recording.size();
        if (std::stod(r.sim->out().substr(at)) >= 1.0) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << r.dump();
    }
    const std::size_t from = r.out_size();
    r.recording("StopRecording");
    ASSERT_TRUE(r.out("event desktop.recording.stopped {}\n", from)) << r.dump();
    const std::string scope = R"("scope":{"kind":"Media","media_id":"m1","project_id":"p"})";
    ASSERT_TRUE(r.out(R"("kind":{"kind":"media.status.update","status":{"kind":"Ready"}},)" + scope, from)) << r.dump();
    ASSERT_TRUE(r.out(R"("kind":{"duration":)", from)) << r.dump();
    const std::string& out = r.sim->out();
    const std::size_t duration = out.find(R"("kind":{"duration":)", from);
    EXPECT_GT(std::stod(out.substr(duration + std::string(R"("kind":{"duration":)").size())), 0.0) << r.dump();
    EXPECT_GT(fs::file_size(file), 0u);
    r.finish();
}

}  // namespace
