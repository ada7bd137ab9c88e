#pragma once

// For tests of GTK code: an X server of the test process's own (CI has no
// display), started once with GTK initialised on it, and the log records the
// code under test writes.

#include <filesystem>
#include <string>
#include <vector>

namespace quorel_gtk_test {

// Starts Xvfb on a free display once and points DISPLAY at it, for tests
// that run GTK in a child process. An empty result means ready; otherwise it
// says why not.
std::string ensure_server();

// Starts Xvfb on a free display, points DISPLAY at it and initialises GTK.
// An empty result means ready; otherwise it says why not, and the caller
// fails: a test that needs a display never passes without one.
std::string ensure_display();

// Runs the GTK main loop until nothing is pending.
void drain_events();

// "LEVEL target: message" of every record logged since the last `take`.
std::vector<std::string> take_logs();

// What a developer tool printed, and how it ended (-1 when it did not exit).
struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the shell command line `command` (the test's own text) with `script`
// as its standard input, written to `folder`/script.jsonl.
ToolRun run_tool(const std::string& command, const std::string& script, const std::filesystem::path& folder);

}  // namespace quorel_gtk_test
