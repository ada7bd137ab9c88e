// "request.exit" and the menu requests through quorel-command-sim.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.hpp"

namespace {

using namespace std::chrono_literals;

using quorel::testing::lines_of;

// One simulator takes all the commands, with a "wait" after each step, and its output and log are
// read once it has ended.
TEST(ExitAndMenuHandlers, MenusReachTheMenuActorAndExitClosesProjectsFirst) {
    quorel::testing::TempDir home;
    quorel::testing::LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-command-sim", {},
                                     quorel::testing::test_env(home.path()));
    // The window a command comes from becomes the request's window_id, 7 and 9 here. The third
    // command names no window, so it must end as an error in the log.
    sim.write_input(R"({"kind":{"kind":"request.menu.show"},"source_window":7})"
                    "\n"
                    R"({"kind":{"kind":"request.context_menu.show","menu":{"items":[]}},"source_window":9})"
                    "\n"
                    R"({"kind":{"kind":"request.menu.show"}})"
                    "\nwait\n");
    const std::string create =
        R"({"kind":{"kind":"request.project.create","template":"empty","intent":{"kind":"QuickRecording"}}})";
    // Each creation is finished before the next command is read, so two projects are open when the
    // exit arrives.
    sim.write_input(create + "\nwait\n" + create + "\nwait\n");
    sim.write_input(R"({"kind":{"kind":"request.exit"}})"
                    "\nwait\n");
    sim.close_input();
    ASSERT_EQ(sim.wait(60s), 0) << sim.err();

    const auto lines = lines_of(sim.out());
    std::vector<std::string> menus;
    for (const auto& line : lines) {
        if (line.starts_with("request menu ")) {
            menus.push_back(line);
        }
    }
    // Stops the test before menus[0] and menus[1] are read. Three commands and two lines: the one
    // without a window did not reach the menu actor.
    ASSERT_EQ(menus.size(), 2U) << sim.out();
    EXPECT_EQ(menus[0], R"(request menu show_menu {"window_id":7})");
    EXPECT_TRUE(menus[1].starts_with(R"(request menu show_context_menu {"window_id":9,"menu":)")) << menus[1];
    EXPECT_NE(sim.err().find("No window scope in menu show command"), std::string::npos) << sim.err();

    // Both projects close and the window actor is asked to exit. The project
    // actor answers a close once its "project.close" is queued, so the
    // command's line may print after the window actor's request: only the
    // closes' log lines are known to come first.
    std::size_t exit_command = lines.size();
    // lines.size() stands for "not found", since no index can reach it; the ASSERT_LT checks below
    // rely on that.
    std::size_t window_exit = lines.size();
    std::vector<std::size_t> closes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("command ") && lines[i].find(R"("request.exit")") != std::string::npos) {
            exit_command = i;
        } else if (lines[i].starts_with("command ") && lines[i].find(R"("project.close")") != std::string::npos) {
            closes.push_back(i);
        } else if (lines[i] == "request window exit") {
            window_exit = i;
        }
    }
    ASSERT_LT(exit_command, lines.size()) << sim.out();
    ASSERT_LT(window_exit, lines.size()) << sim.out();
    ASSERT_EQ(closes.size(), 2U) << sim.out();
    // The indexes were collected in rising order, so comparing the first close covers the second
    // too.
    EXPECT_LT(exit_command, closes[0]);
    const std::size_t first = sim.err().find("Closing project... (");
    ASSERT_NE(first, std::string::npos) << sim.err();
    // Starts one past the first match, so the same log line cannot count twice.
    EXPECT_NE(sim.err().find("Closing project... (", first + 1), std::string::npos) << sim.err();
}

// A project the store no longer holds cannot be saved: its close fails, the
// failure is logged, and the application does not end unless the user
// chooses to (here the user answers Cancel).
TEST(ExitAndMenuHandlers, AFailedCloseIsLoggedAndKeepsTheApplicationOpen) {
    quorel::testing::TempDir home;
    auto env = quorel::testing::test_env(home.path());
    // The simulator takes its dialog answers from this file, so the question asked on a failed
    // close is answered without a user.
    env["QUOREL_DIALOG_ANSWERS"] = (home.path() / "answers").string();
    std::ofstream(home.path() / "answers") << "Cancel\n";
    quorel::testing::LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-command-sim", {}, env);
    sim.write_input(
        R"({"kind":{"kind":"request.project.create","template":"empty","intent":{"kind":"QuickRecording"}}})"
        "\nwait\n");
    // The project's id is not known beforehand and has to be read from the output, so the input
    // stays open until this line is there.
    ASSERT_TRUE(sim.wait_for_output("select.active_project_tool", 60s)) << sim.err();
    const std::string& out = sim.out();
    // The search starts at the awaited text, so an id printed earlier is not taken. 14 is the
    // length of `"project_id":"`, which puts `at` on the id's first character; the id runs to the
    // next quote.
    const std::size_t at = out.find(R"("project_id":")", out.find("select.active_project_tool")) + 14;
    const std::string id = out.substr(at, out.find('"', at) - at);
    // 32 hex digits and 4 hyphens; another length means that something else was cut out.
    ASSERT_EQ(id.size(), 36U) << out;
    // Closing the project directly takes it out of the store. The "wait" lets that finish, so the
    // exit then tries to close a project that can no longer be found.
    sim.write_input(R"({"kind":{"kind":"project.close"},"scope":{"kind":"Project","project_id":")" + id +
                    "\"}}\nwait\n" + R"({"kind":{"kind":"request.exit"}})" + "\nwait\n");
    sim.close_input();
    ASSERT_EQ(sim.wait(60s), 0) << sim.err();
    EXPECT_NE(sim.err().find("Failed to close all projects: "), std::string::npos) << sim.err();
    EXPECT_NE(sim.err().find(": Failed to close project: Project not found: " + id), std::string::npos) << sim.err();
    EXPECT_NE(sim.err().find("Exit cancelled: projects that could not be saved stay open"), std::string::npos)
        << sim.err();
    // The line breaks on both sides make this match the whole line and not a part of a longer one.
    EXPECT_EQ(sim.out().find("\nrequest window exit\n"), std::string::npos) << sim.out();
}

}  // namespace
