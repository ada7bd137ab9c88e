// The local-capture actor in `quorel-actor-sim --capture`, over real
// capture services: the display of the tests' X server and the sine source
// of a PulseAudio server of the test's own.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "first_display.hpp"
#include "gtk_test_support.hpp"
#include "run_process.hpp"
#include "sound_server.hpp"

namespace {

using quorel::testing::count_of;

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

// Whether the process is gone (reaped) within the limit.
bool gone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string sources_json(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (const auto& id : ids) {
        out += (out.size() > 1 ? "," : "") + std::string(R"({"configuration":null,"source":")") + id + "\"}";
    }
    return out + "]";
}

// The tool with the local-capture actor, and what it printed.
class CaptureSim {
public:
    // `timings`, when given, is the tool's QUOREL_TIMINGS; `more_env` adds
    // to its environment.
    explicit CaptureSim(const std::string& timings = "", const std::map<std::string, std::string>& more_env = {}) {
        auto env = quorel::testing::test_env(home.path());
        env.insert(more_env.begin(), more_env.end());
        env["PULSE_SERVER"] = sound.address();
        // A scope of its own: the capture pool is named after it.
        env["QUOREL_EXECUTION_SCOPE"] = "velsarin";
        if (!timings.empty()) {
            env["QUOREL_TIMINGS"] = timings;
        }
        sim.emplace(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", std::vector<std::string>{"--capture"}, env);
    }

    void request(const std::string& name, const std::string& rest = "") {
        sim->write_input(R"({"op":"local_capture","request":")" + name + "\"" + rest + "}\n");
    }
    void preview(const std::vector<std::string>& ids) { request("StartPreview", R"(,"sources":)" + sources_json(ids)); }

    // Output lines, searched from `from`.
    bool out(const std::string& text, std::size_t from = 0) { return sim->wait_for_output(text, kLimit, from); }
    // Log records, on standard error.
    bool err(const std::string& text, std::size_t from = 0) { return sim->wait_for_error(text, kLimit, from); }
    std::size_t out_size() const { return sim->out().size(); }
    std::size_t err_size() const { return sim->err().size(); }
    std::size_t spawns() const { return count_of(sim->err(), "Spawning service 'local_capture'"); }
    // The last service process that logged, from its records' "[local_capture:PID]".
    pid_t service_pid() const {
        const std::string head = "[local_capture:";
        const std::size_t at = sim->err().rfind(head);
        return at == std::string::npos ? -1 : std::stoi(sim->err().substr(at + head.size()));
    }
    std::string dump() const { return "--- out\n" + sim->out() + "--- err\n" + sim->err(); }
    // The end of input stops the actor and the tool.
    void finish() {
        sim->close_input();
        EXPECT_EQ(sim->wait(kLimit), 0) << dump();
    }

    quorel_sound_test::SoundServer sound;
    quorel::testing::TempDir home;
    std::optional<quorel::testing::LiveProcess> sim;
};

// Each test with an X server, the tool and a sound server of its own.
class LocalCaptureActorSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
        display = quorel::testing::first_display_id();
        ASSERT_NE(display, "");
    }

    // The tool, with `timings` as its QUOREL_TIMINGS when given.
    CaptureSim& start(const std::string& timings = "", const std::map<std::string, std::string>& more_env = {}) {
        sim_.emplace(timings, more_env);
        EXPECT_EQ(sim_->sound.error(), "");
        return *sim_;
    }

    std::string display;
    std::optional<CaptureSim> sim_;
};

const std::string kEvent = "local-capture-event ";
const std::string kFailed = "Failed to handle local capture preview actor request: ";

TEST_F(LocalCaptureActorSim, OneProcessIsKeptReplacedRestartedAndDropped) {
    CaptureSim& c = start();

    // The display: one process, its diagnostics cleared, then set ready.
    c.preview({display});
    ASSERT_TRUE(c.out("reply null\n")) << c.dump();
    const std::string clear = R"("kind":{"kind":"capture.diagnostics.clear","sources":[")" + display + "\"]}";
    const std::string ready = R"("kind":{"kind":"capture.diagnostics.ready","source":")" + display + "\"}";
    ASSERT_TRUE(c.out(ready)) << c.dump();
    EXPECT_LT(c.sim->out().find(clear), c.sim->out().find(ready)) << c.dump();
    ASSERT_TRUE(c.out(kEvent + "PreviewVideoPacket " + display + " ")) << c.dump();
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate \"Ready\"\n")) << c.dump();
    EXPECT_EQ(c.spawns(), 1u);
    const pid_t display_pid = c.service_pid();
    ASSERT_GT(display_pid, 0);

    // The same preview again starts nothing.
    std::size_t err_at = c.err_size();
    c.preview({display});
    ASSERT_TRUE(c.err("Existing local capture session is compatible, preserving the current one", err_at))
        << c.dump();
    EXPECT_EQ(c.spawns(), 1u);

    // The microphone replaces the display's process.
    std::size_t out_at = c.out_size();
    err_at = c.err_size();
    c.preview({"quorel_sine"});
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate null\n", out_at)) << c.dump();
    EXPECT_TRUE(gone(display_pid));
    ASSERT_TRUE(c.err(R"(Starting new local capture session (descriptor: SessionDescriptor { sources: )"
                      R"([LocalCaptureSourceSpecRequest { source: "quorel_sine", configuration: None }], )"
                      R"(previewed_sources: [], status: None }))",
                      err_at))
        << c.dump();
    ASSERT_TRUE(c.out(kEvent + "PreviewAudioPacket quorel_sine ", out_at)) << c.dump();
    EXPECT_EQ(c.spawns(), 2u);
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate \"Ready\"\n", c.out_size())) << c.dump();

    // A crash: reported, then a new process with the same sources and previews.
    const pid_t mic_pid = c.service_pid();
    ASSERT_GT(mic_pid, 0);
    ASSERT_NE(mic_pid, display_pid);
    out_at = c.out_size();
    err_at = c.err_size();
    ASSERT_EQ(::kill(mic_pid, SIGKILL), 0);
    ASSERT_TRUE(c.err("Local capture preview service crashed", err_at)) << c.dump();
    ASSERT_TRUE(c.out(kEvent + "ServiceCrashed\n", out_at)) << c.dump();
    const std::size_t crashed_at = c.sim->out().find(kEvent + "ServiceCrashed\n", out_at);
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate null\n", crashed_at)) << c.dump();
    ASSERT_TRUE(c.err(R"(previewed_sources: [LocalCaptureSourceSpecRequest { source: "quorel_sine", configuration: None }])",
                      err_at))
        << c.dump();
    EXPECT_EQ(c.spawns(), 3u);
    ASSERT_TRUE(c.out(R"("kind":{"kind":"capture.diagnostics.ready","source":"quorel_sine"})", crashed_at)) << c.dump();

    // The microphone goes away: its error event and its diagnostics (the tool
    // prints the two as they come, in either order).
    out_at = c.out_size();
    ASSERT_EQ(c.sound.pactl({"unload-module", "module-sine-source"}), 0);
    const std::string error_event = kEvent + R"(ErrorPacket quorel_sine Error getting buffer for microphone capture: )";
    ASSERT_TRUE(c.out(error_event, out_at)) << c.dump();
    const std::string diagnostics =
        R"("kind":{"error":"Error getting buffer for microphone capture: )";
    ASSERT_TRUE(c.out(diagnostics, out_at)) << c.dump();

    // Nothing previewed: dropped.
    out_at = c.out_size();
    err_at = c.err_size();
    c.request("StopPreview");
    ASSERT_TRUE(c.err("Dropping expired local capture session", err_at)) << c.dump();
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate null\n", out_at)) << c.dump();

    // Prepared for the recorder: kept with nothing previewed, through a
    // preview's stop, until the recorder releases it.
    out_at = c.out_size();
    c.request("PrepareSources", R"(,"sources":)" + sources_json({display}));
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate \"Ready\"\n", out_at)) << c.dump();
    EXPECT_EQ(c.spawns(), 4u);
    c.request("StopPreview");
    err_at = c.err_size();
    c.preview({display});
    ASSERT_TRUE(c.err("Existing local capture session is compatible, preserving the current one", err_at))
        << c.dump();
    c.request("StopPreview");
    c.request("ReleaseSources");
    ASSERT_TRUE(c.err("Dropping expired local capture session", err_at)) << c.dump();
    EXPECT_EQ(c.spawns(), 4u);
    err_at = c.err_size();
    c.request("StopRecording");
    ASSERT_TRUE(c.err("Requested to stop recording, but no session is running", err_at)) << c.dump();
    EXPECT_EQ(c.spawns(), 4u);
    EXPECT_EQ(c.sim->err().find(kFailed), std::string::npos) << c.dump();

    c.finish();
}

// A camera whose device is busy costs only itself: the main process hears
// why, the display and the microphone get ready in the same service process,
// and nothing starts the service again while it runs on.
TEST_F(LocalCaptureActorSim, ABusyCameraCostsOnlyItselfAndItsServiceIsNotStartedAgain) {
    CaptureSim& c = start("local_capture_status_period=250ms",
                          {{"QUOREL_TEST_CAMERAS",
                            R"([{"id":"busy-cam","name":"Busy Camera","types":[{"format":"NV12","width":320,)"
                            R"("height":240,"intervals":[[1,30]]}],"fault":"busy_at_open"}])"}});
    c.preview({display, "quorel_sine", "busy-cam"});
    ASSERT_TRUE(c.out(kEvent + R"x(ErrorPacket busy-cam Camera Busy Camera is busy)x")) << c.dump();
    for (const std::string& id : {display, std::string("quorel_sine")}) {
        ASSERT_TRUE(c.out(R"("kind":{"kind":"capture.diagnostics.ready","source":")" + id + "\"}")) << c.dump();
    }
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate \"Ready\"\n")) << c.dump();
    const pid_t service_pid = c.service_pid();
    ASSERT_GT(service_pid, 0);
    // Ticks of the running service: a dozen, three seconds of them.
    for (int tick = 0; tick < 12; ++tick) {
        ASSERT_TRUE(c.out(kEvent + "StatusUpdate \"Ready\"\n", c.out_size())) << c.dump();
    }
    EXPECT_EQ(c.spawns(), 1u) << c.dump();
    EXPECT_EQ(c.service_pid(), service_pid);
    EXPECT_EQ(c.sim->err().find("Local capture preview service crashed"), std::string::npos) << c.dump();
    EXPECT_EQ(count_of(c.sim->out(), kEvent + "ErrorPacket busy-cam "), 1u) << c.dump();
    c.finish();
}

// A take started with nothing previewed goes on until its stop: the
// session counts as busy from the start it was sent.
TEST_F(LocalCaptureActorSim, ATakeWithNothingPreviewedRecordsUntilItsStop) {
    CaptureSim& c = start();
    const auto file = c.home.path() / "m1.mp4";
    const std::string options = R"(,"options":{"context":{"project_id":"p","scene_id":"s","take_id":"t"},)"
                                R"("destination_ids":{")" + display + R"(":"m1"},"destination_paths":{"m1":")" +
                                file.string() + R"("},"preferred_video_encoder":{"kind":"Hardware"}})";

    c.request("StartRecording", R"(,"sources":)" + sources_json({display}) + options);
    ASSERT_TRUE(c.err("Local capture session is busy, not dropping")) << c.dump();
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate {\"Recording\"")) << c.dump();

    // A source the process does not capture, and a restart: both refused,
    // the take goes on.
    std::size_t err_at = c.err_size();
    c.request("StartRecording", R"(,"sources":)" + sources_json({"quorel_sine"}) + options);
    ASSERT_TRUE(c.err(kFailed + "Can't start recording, session does not have the required sources", err_at))
        << c.dump();
    c.request("Restart");
    ASSERT_TRUE(c.err(kFailed + "Can't terminate a busy session that is still going", err_at)) << c.dump();
    EXPECT_EQ(c.spawns(), 1u);
    const std::size_t out_at = c.out_size();
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate {\"Recording\"", out_at)) << c.dump();

    c.request("StopRecording");
    // Its offsets came at the start; the stop reports its duration.
    const std::string duration_of = R"("media_id":"m1","offset":null,"duration":)";
    ASSERT_TRUE(c.out(duration_of, out_at)) << c.dump();
    const std::string& out = c.sim->out();
    const std::size_t at = out.find(duration_of, out_at);
    const std::size_t line = out.rfind('\n', at) + 1;
    EXPECT_EQ(out.substr(line, out.find('\n', at) - line).find(
                  kEvent + R"(MediasFinalized {"project_id":"p","scene_id":"s","take_id":"t"} [)"),
              0u)
        << out.substr(line, at - line);
    EXPECT_GT(std::stod(out.substr(at + duration_of.size())), 0.0);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_GT(std::filesystem::file_size(file), 0u);

    c.finish();
}

// A service that does not end when asked is killed once the time for its end
// is out (2 s, here half a second); the session is replaced all the same.
TEST_F(LocalCaptureActorSim, AServiceThatDoesNotEndIsKilled) {
    CaptureSim& c = start("local_capture_terminate_timeout=500ms");
    c.preview({display});
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate \"Ready\"\n")) << c.dump();
    const pid_t pid = c.service_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    const std::size_t out_at = c.out_size();
    const std::size_t err_at = c.err_size();
    c.request("StopPreview");
    ASSERT_TRUE(c.err("service didn't terminate in time, killing it forcefully", err_at)) << c.dump();
    ASSERT_TRUE(c.out(kEvent + "StatusUpdate null\n", out_at)) << c.dump();
    EXPECT_TRUE(gone(pid));
    // Its end was asked for: no crash, no restart, no failed request.
    c.request("StopRecording");
    ASSERT_TRUE(c.err("Requested to stop recording, but no session is running", err_at)) << c.dump();
    EXPECT_EQ(c.sim->err().find("Local capture preview service crashed"), std::string::npos) << c.dump();
    EXPECT_EQ(c.sim->err().find(kFailed), std::string::npos) << c.dump();
    EXPECT_EQ(c.spawns(), 1u);

    c.finish();
}

}  // namespace
