/*
 * Gives tests a virtual X server of their own and a way to drive a command-line tool by script.
 * The server starts on first request and its outcome is kept in a function-local static, so later
 * calls get the same answer, a failure included; GTK is initialised only after that, because it
 * reads the DISPLAY the start sets. Running a tool connects a socket and two pipes to a shell,
 * alternates between sending script lines and waiting for output, then collects the rest and the
 * exit status.
 */
#include "gtk_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtk/gtk.h>

#include "quorel_log_testing/capture.hpp"

extern char** environ;

namespace quorel_gtk_test {
namespace {

pid_t g_server = -1;

// At the end of the run. A server that does not end on its terminate
// within a while is killed: waiting on it for good would keep the test
// binary from exiting after its tests passed.
void stop_server() {
    // Zero and negative values must not reach `kill`: 0 would signal the test's own process group
    // and -1 every process it may signal.
    if (g_server <= 0) {
        return;
    }
    kill(g_server, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // `waitpid` gives 0 only while the server still runs; the pid (now reaped) or -1 (nothing to
    // wait for) both end the loop.
    while (waitpid(g_server, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(g_server, SIGKILL);
            waitpid(g_server, nullptr, 0);
            break;
        }
        poll(nullptr, 0, 10);
    }
    g_server = -1;
}

std::string start_server() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return "cannot create a pipe for Xvfb";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb writes the display number it chose to descriptor 3.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Without -noreset the server resets whenever its last client leaves,
    // and a test that connects just then is turned away.
    char arg0[] = "Xvfb", arg1[] = "-displayfd", arg2[] = "3", arg3[] = "-nolisten", arg4[] = "tcp", arg5[] = "-screen",
         arg6[] = "0", arg7[] = "1280x800x24", arg8[] = "-noreset";
    char* argv[] = {arg0, arg1, arg2, arg3, arg4, arg5, arg6, arg7, arg8, nullptr};
    const int spawned = posix_spawnp(&g_server, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, a server that dies before reporting gives
    // end of file below instead of a read that never returns.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        g_server = -1;
        return "cannot start Xvfb (install the xvfb package)";
    }
    // Registered only after a successful spawn and before the display is read, so a server that
    // starts but reports nothing is stopped too.
    std::atexit(stop_server);
    std::string display;
    char c = 0;
    // One byte at a time up to the newline: a server answering "99" and a newline leaves "99"
    // here, and DISPLAY becomes ":99".
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
        display += c;
    }
    close(fds[0]);
    if (display.empty()) {
        return "Xvfb did not report a display";
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    return {};
}

}  // namespace

std::string ensure_server() {
    static const std::string result = start_server();
    return result;
}

std::string ensure_display() {
    static const std::string result = [] {
        std::string error = ensure_server();
        if (!error.empty()) {
            return error;
        }
        if (!gtk_init_check(nullptr, nullptr)) {
            return std::string("GTK cannot open the display ") + std::getenv("DISPLAY");
        }
        return std::string();
    }();
    quorel_log::testing::captured_log();
    return result;
}

void drain_events() {
    while (gtk_events_pending()) {
        gtk_main_iteration_do(FALSE);
    }
}

std::vector<std::string> take_logs() {
    std::vector<std::string> lines;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        lines.push_back(std::string(quorel_log::level_name(line.level)) + " " + line.target + ": " + line.message);
    }
    return lines;
}

ToolRun run_tool(const std::string& command, const std::string& script, const std::filesystem::path& folder) {
    // The temporary stream is closed at the end of this statement, so the script file is written
    // out before the command starts.
    std::ofstream(folder / "script.jsonl") << script;
    ToolRun run;
    // Standard input is a socket: a tool that ended early makes a write fail
    // instead of raising SIGPIPE in the test.
    int input[2];
    int output[2];
    int errors[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
        return run;
    }
    if (pipe2(output, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The originals are close-on-exec while the duplicates on 0, 1 and 2 are not, so the shell
    // keeps just its three standard streams.
    posix_spawn_file_actions_adddup2(&actions, input[1], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    char arg0[] = "sh", arg1[] = "-c";
    std::string line = command;
    char* argv[] = {arg0, arg1, line.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here: a write end left open in this process would keep the
    // reads below from ever seeing end of file, and an open `input[1]` would hide that the tool
    // has gone.
    close(input[1]);
    close(output[1]);
    close(errors[1]);
    struct Stream {
        int fd;
        std::string* text;
    };
    Stream streams[] = {{output[0], &run.out}, {errors[0], &run.err}};
    // Reads what is there, waiting `timeout_ms` at most for something.
    const auto pump = [&streams](int timeout_ms) {
        // A finished stream has descriptor -1, which `poll` ignores and reports with `revents` 0,
        // so one stream can close while the other is still read.
        pollfd fds[2] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) <= 0) {
            return;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].revents == 0 || streams[i].fd < 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t read = ::read(streams[i].fd, buffer, sizeof buffer);
            if (read > 0) {
                streams[i].text->append(buffer, static_cast<std::size_t>(read));
            } else if (read == 0 || errno != EINTR) {
                close(streams[i].fd);
                streams[i].fd = -1;
            }
        }
    };
    const auto open = [&streams] { return streams[0].fd >= 0 || streams[1].fd >= 0; };
    if (spawned == 0) {
        // Where in each output the next wait starts searching. In the script "a", "wait-out
        // ready", "b", "wait-out ready", sending "b" moves the mark to the end of what was read so
        // far, so the first "ready" cannot satisfy the second wait. Waits in a row share the same
        // marks.
        std::size_t marks[2] = {0, 0};
        bool waited = false;
        std::istringstream lines(script);
        for (std::string next; std::getline(lines, next);) {
            const bool wait_out = next.starts_with("wait-out ");
            if (wait_out || next.starts_with("wait-err ")) {
                const Stream& stream = streams[wait_out ? 0 : 1];
                // Both prefixes are 9 characters long, the trailing space included.
                const std::string text = next.substr(9);
                const std::size_t mark = marks[wait_out ? 0 : 1];
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                // Pumping in steps of at most 100 ms lets the deadline be checked even when the
                // tool prints nothing. Both streams are read whichever one is awaited, so the
                // other pipe does not fill up and block the tool.
                while (stream.text->find(text, mark) == std::string::npos && stream.fd >= 0 &&
                       std::chrono::steady_clock::now() < deadline) {
                    pump(100);
                }
                // The loop also ends when the stream closes or time runs out, so the text is
                // looked for once more; a miss is recorded and the script goes on.
                if (stream.text->find(text, mark) == std::string::npos) {
                    run.missed.push_back(next);
                }
                waited = true;
                continue;
            }
            if (waited) {
                pump(0);
                marks[0] = run.out.size();
                marks[1] = run.err.size();
                waited = false;
            }
            next += '\n';
            for (std::size_t sent = 0; sent < next.size();) {
                const ssize_t wrote = send(input[0], next.data() + sent, next.size() - sent, MSG_NOSIGNAL);
                if (wrote < 0 && errno == EINTR) {
                    continue;
                }
                if (wrote <= 0) {
                    // The tool no longer reads: the rest of this line is dropped, but later wait
                    // lines are still checked against the output.
                    break;
                }
                sent += static_cast<std::size_t>(wrote);
            }
        }
    }
    // Closing the socket gives the tool end of file on its input. The output is then read to its
    // end before `waitpid`, since a tool blocked on a full pipe would never exit.
    close(input[0]);
    while (open()) {
        pump(-1);
    }
    int status = 0;
    // A tool ended by a signal fails `WIFEXITED`, so its exit code stays at -1.
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    return run;
}

}  // namespace quorel_gtk_test

// GTK's libraries keep caches for the life of the process (fonts, the session
// bus, type data), which the leak checker reports when the tests end.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\n";
}
