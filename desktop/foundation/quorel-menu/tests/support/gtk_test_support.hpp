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

// What a developer tool printed, how it ended (-1 when it did not exit), and
// the wait lines of its script whose text never came.
struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::vector<std::string> missed;
};

// Runs the shell command line `command` (the test's own text) and feeds it
// `script` (also written to `folder`/script.jsonl) line by line. A line
// "wait-out TEXT" or "wait-err TEXT" is not sent: the next lines wait until
// TEXT shows on the tool's standard output or error, for a minute at most,
// among what it printed since the first line sent after the previous wait.
// Waiting for what proves a state, rather than sleeping, keeps a script
// right however slow the machine.
ToolRun run_tool(const std::string& command, const std::string& script, const std::filesystem::path& folder);

}  // namespace quorel_gtk_test
