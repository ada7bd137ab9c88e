// The source-detect service in its own process, started through
// `quorel-ipc spawn`, on an X server and a PulseAudio server of the test's own.

#include <gtest/gtest.h>

#include <chrono>

#include "gtk_test_support.hpp"
#include "run_process.hpp"
#include "sound_server.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SourceDetectService, SendsTheListThenWhatChangesUntilExit) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    quorel::testing::TempDir home;
    auto env = quorel::testing::test_env(home.path());
    env["PULSE_SERVER"] = sound.address();
    // The change is found at the next refresh.
    env["QUOREL_TIMINGS"] = "source_refresh_interval=200ms";
    quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-ipc", {"spawn", "source_detect", "{}"}, env);
    const std::string sine =
        R"({"authorized":true,"id":"quorel_sine","kind":"Microphone","name":"Sine source at 440 Hz",)"
        R"("status":"Connected","supported_configurations":[]})";
    ASSERT_TRUE(tool.wait_for_output("message {\"SourcesUpdated\":[" + sine, 60s)) << tool.out() << tool.err();
    // The X server's display comes after the microphone.
    EXPECT_NE(tool.out().find(R"("kind":{"Screen":{"is_window":false}})"), std::string::npos) << tool.out();
    const std::size_t first = tool.out().size();

    ASSERT_EQ(sound.pactl({"unload-module", "module-sine-source"}), 0);
    const std::string gone =
        R"(message {"SourcesUpdated":[{"authorized":true,"id":"quorel_sine","kind":"Microphone",)"
        R"("name":"Sine source at 440 Hz","status":"Disconnected","supported_configurations":[]}]})";
    EXPECT_TRUE(tool.wait_for_output(gone, 60s, first)) << tool.out() << tool.err();

    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
    // The service's log records reach the tool's standard output.
    EXPECT_NE(tool.out().find("Initializing source manager..."), std::string::npos) << tool.out();
    EXPECT_NE(tool.out().find("Loading connected sources..."), std::string::npos) << tool.out();
}

// Without a display or a sound server nothing can be captured, which is no
// failure: the list is sent, empty.
TEST(SourceDetectService, WithoutServersSendsAnEmptyList) {
    quorel::testing::TempDir home;
    auto env = quorel::testing::test_env(home.path());
    env["DISPLAY"] = "";
    env["PULSE_SERVER"] = "unix:" + (home.path() / "none").string();
    quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-ipc", {"spawn", "source_detect", "{}"}, env);
    EXPECT_TRUE(tool.wait_for_output("message {\"SourcesUpdated\":[]}\n", 60s)) << tool.out() << tool.err();
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
    // The service's log records reach the tool's standard output.
    EXPECT_NE(tool.out().find("No X display reachable, no displays and windows are listed"), std::string::npos)
        << tool.out();
    EXPECT_NE(tool.out().find("No PulseAudio server reachable, no microphones are listed"), std::string::npos)
        << tool.out();
}

}  // namespace
