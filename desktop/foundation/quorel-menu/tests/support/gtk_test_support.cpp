#include "gtk_test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtk/gtk.h>
#include <sys/wait.h>

#include "quorel_log_testing/capture.hpp"

extern char** environ;

namespace quorel_gtk_test {
namespace {

pid_t g_server = -1;

void stop_server() {
    if (g_server > 0) {
        kill(g_server, SIGTERM);
        waitpid(g_server, nullptr, 0);
        g_server = -1;
    }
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
    char arg0[] = "Xvfb", arg1[] = "-displayfd", arg2[] = "3", arg3[] = "-nolisten", arg4[] = "tcp", arg5[] = "-screen",
         arg6[] = "0", arg7[] = "1280x800x24";
    char* argv[] = {arg0, arg1, arg2, arg3, arg4, arg5, arg6, arg7, nullptr};
    const int spawned = posix_spawnp(&g_server, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        g_server = -1;
        return "cannot start Xvfb (install the xvfb package)";
    }
    std::atexit(stop_server);
    std::string display;
    char c = 0;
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
    std::ofstream(folder / "script.jsonl") << script;
    const std::string line =
        command + " < " + (folder / "script.jsonl").string() + " 2> " + (folder / "errors").string();
    ToolRun run;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.out.append(buffer, read);
    }
    const int status = pclose(pipe);
    if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    std::ifstream errors(folder / "errors", std::ios::binary);
    run.err.assign(std::istreambuf_iterator<char>(errors), {});
    return run;
}

}  // namespace quorel_gtk_test

// GTK's libraries keep caches for the life of the process (fonts, the session
// bus, type data), which the leak checker reports when the tests end.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\n";
}
