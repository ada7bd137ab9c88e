// The source actors in `quorel-actor-sim --capture`, over real services:
// the display of the tests' X server, the sine source of a PulseAudio server
// of the test's own, and the permission checks as task-worker processes.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "first_display.hpp"
#include "gtk_test_support.hpp"
#include "run_process.hpp"
#include "sound_server.hpp"

namespace {

using quorel::testing::count_of;

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

// Where the first two consecutive "AudioStats 5" lines after `from` end.
std::size_t after_two_levels_of_five(const std::string& text, std::size_t from) {
    const std::string five = "window-actor AudioStats 5 ";
    bool previous = false;
    for (std::size_t begin = text.find('\n', from); begin != std::string::npos;) {
        ++begin;
        const std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            return std::string::npos;
        }
        const bool is_five = text.compare(begin, five.size(), five) == 0;
        if (is_five && previous) {
            return end;
        }
        if (text.compare(begin, 20, "window-actor AudioSt") == 0) {
            previous = is_five;
        }
        begin = end;
    }
    return std::string::npos;
}

class SourceActorsSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
        display = quorel::testing::first_display_id();
        ASSERT_NE(display, "");
        ASSERT_EQ(sound.error(), "");
        auto env = quorel::testing::test_env(home.path());
        env["PULSE_SERVER"] = sound.address();
        env["QUOREL_EXECUTION_SCOPE"] = "velsarin";
        // The source manager lists the sources again every 200 ms instead of
        // every 2 s: a removed microphone is reported sooner.
        env["QUOREL_TIMINGS"] = "source_refresh_interval=200ms";
        sim.emplace(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", std::vector<std::string>{"--capture"}, env);
    }
    void TearDown() override {
        if (sim) {
            sim->close_input();
            EXPECT_EQ(sim->wait(kLimit), 0) << dump();
        }
    }

    void line(const std::string& text) { sim->write_input(text + "\n"); }
    bool out(const std::string& text, std::size_t from = 0) { return sim->wait_for_output(text, kLimit, from); }
    bool err(const std::string& text, std::size_t from = 0) { return sim->wait_for_error(text, kLimit, from); }
    // The next "sources.update" command line after `from`.
    std::string next_update(std::size_t& from) {
        if (!out(R"("kind":"sources.update")", from)) {
            return {};
        }
        const auto& text = sim->out();
        const auto at = text.find(R"("kind":"sources.update")", from);
        const auto begin = text.rfind('\n', at) + 1;
        const auto end = text.find('\n', at);
        from = end;
        return text.substr(begin, end - begin);
    }
    std::string dump() const { return "--- out\n" + sim->out() + "--- err\n" + sim->err(); }

    std::string display;
    quorel_sound_test::SoundServer sound;
    quorel::testing::TempDir home;
    std::optional<quorel::testing::LiveProcess> sim;
};

TEST_F(SourceActorsSim, TheStoreFollowsTheReportsAndAHardRefreshStartsAgain) {
    std::size_t at = 0;
    const auto first = next_update(at);
    EXPECT_NE(first.find(R"("hard_refresh":true)"), std::string::npos) << dump();
    EXPECT_NE(first.find(R"("id":")" + display + '"'), std::string::npos) << first;
    EXPECT_NE(first.find(R"("id":"quorel_sine")"), std::string::npos) << first;
    EXPECT_TRUE(err("Sources updated:")) << dump();

    // The microphone's module unloaded: it comes back disconnected.
    ASSERT_EQ(sound.pactl({"unload-module", "module-sine-source"}), 0);
    std::string gone;
    while ((gone = next_update(at)).find("quorel_sine") == std::string::npos && !gone.empty()) {
    }
    EXPECT_NE(gone.find(R"("hard_refresh":false)"), std::string::npos) << gone;
    EXPECT_NE(gone.find(R"("kind":"Disconnected")"), std::string::npos) << gone;

    line(R"({"op":"hard_refresh"})");
    ASSERT_TRUE(out("reply null", at)) << dump();
    EXPECT_TRUE(err("Hard-refreshing source detect service")) << dump();
    const auto again = next_update(at);
    EXPECT_NE(again.find(R"("hard_refresh":true)"), std::string::npos) << dump();
}

TEST_F(SourceActorsSim, PermissionsReachTheStoreOnceAndRequestsAreGranted) {
    ASSERT_TRUE(out(R"("kind":"app.permissions.update")")) << dump();
    line(R"({"op":"permissions_refresh"})");
    line(R"({"op":"permission_request","permission":"Microphone"})");
    ASSERT_TRUE(out("reply true")) << dump();
    line(R"({"op":"permission_request","permission":"Nose"})");
    ASSERT_TRUE(out("error permission must be")) << dump();
    // The start's two checks and the refresh's have run.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (count_of(sim->err(), "Received task request: [kind=check_permissions") < 3 &&
           std::chrono::steady_clock::now() < deadline) {
        sim->wait_for_output("\x01", 100ms, sim->out().size());
    }
    ASSERT_GE(count_of(sim->err(), "Received task request: [kind=check_permissions"), 3U) << dump();
    const std::string update = R"("kind":"app.permissions.update","update":{"has_accessibility_permission":true,)"
                               R"("has_camera_permission":true,"has_microphone_permission":true,)"
                               R"("has_screen_capture_permission":true,"loaded":true})";
    EXPECT_EQ(count_of(sim->out(), update), 1U) << dump();
    EXPECT_EQ(count_of(sim->out(), R"("kind":"app.permissions.update")"), 1U) << dump();
    EXPECT_EQ(count_of(sim->err(), "Permissions changed: "), 1U) << dump();
}

TEST_F(SourceActorsSim, PreviewsReachTheirWindowsUntilTheyCloseOrUnregister) {
    line(R"({"op":"preview_register","window":3,"tag":"a","sources":[{"source":")" + display +
         R"(","configuration":null}]})");
    ASSERT_TRUE(out("window-actor PushFrames " + display + ' ')) << dump();
    for (const std::string target : {R"("window":3,"tag":"a")", R"("window":3,"tag":"b")", R"("window":5,"tag":"a")"}) {
        line(R"({"op":"preview_register",)" + target +
             R"(,"sources":[{"source":"quorel_sine","configuration":null}]})");
    }
    // One block: three levels, window 3's twice.
    ASSERT_TRUE(out("window-actor AudioStats 3 quorel_sine ")) << dump();
    ASSERT_TRUE(out("window-actor AudioStats 5 quorel_sine ")) << dump();

    line(R"({"op":"window_closed","window":3})");
    // Two of window 5's levels in a row: the clean-up has been applied.
    const std::size_t closed = sim->out().size();
    std::size_t settled = std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (settled == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        sim->wait_for_output("\x01", 100ms, sim->out().size());
        settled = after_two_levels_of_five(sim->out(), closed);
    }
    ASSERT_NE(settled, std::string::npos) << dump();
    ASSERT_TRUE(out("window-actor AudioStats 5 quorel_sine ", settled)) << dump();
    EXPECT_EQ(sim->out().find("window-actor AudioStats 3", settled), std::string::npos) << dump();

    line(R"({"op":"preview_unregister","window":5,"tag":"a","sources":["quorel_sine"]})");
    ASSERT_TRUE(err("Dropping expired local capture session")) << dump();
}

}  // namespace
