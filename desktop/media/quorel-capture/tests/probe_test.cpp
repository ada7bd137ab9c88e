// quorel-capture-probe against the test's own servers: its list, its watch
// while a source goes, and its refusal of a bad command line.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "machine.hpp"

namespace {

using quorel_capture_test::Machine;

TEST_F(Machine, TheProbeListsAndWatchesTheSources) {
    windows_.create({.net_wm_name = "Probed"});
    const std::string probe = std::string(QUOREL_BIN_DIR) + "/quorel-capture-probe";
    const auto folder = std::filesystem::temp_directory_path() / ("quorel-probe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto listed = quorel_gtk_test::run_tool(probe + " list", "", folder);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out.find(
                  R"(source {"authorized":true,"id":"quorel_sine","kind":"Microphone","name":"Sine source at 440 Hz",)"
                  R"("status":"Connected","supported_configurations":[]})"
                  "\n"),
              0u)
        << listed.out;
    EXPECT_NE(listed.out.find(R"("kind":{"Screen":{"is_window":true}},"name":"Probed")"), std::string::npos) << listed.out;

    // The sine source goes once the probe has listed it.
    const std::string out = (folder / "watch.out").string();
    const auto watched = quorel_gtk_test::run_tool(
        probe + " watch 6 > " + out + " & for i in $(seq 600); do grep -q quorel_sine " + out + " && break; sleep 0.1; done; pactl unload-module " +
            "module-sine-source; wait; cat " + out,
        "", folder);
    EXPECT_EQ(watched.exit_code, 0) << watched.err;
    EXPECT_NE(watched.out.find(R"(update [{"authorized":true,"id":"quorel_sine","kind":"Microphone",)"
                               R"("name":"Sine source at 440 Hz","status":"Disconnected","supported_configurations":[]}])"),
              std::string::npos)
        << watched.out;

    const auto refused = quorel_gtk_test::run_tool(probe + " watch soon", "", folder);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "error usage: quorel-capture-probe watch SECONDS\n");
    std::filesystem::remove_all(folder);
}

}  // namespace
