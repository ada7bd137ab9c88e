#pragma once

// The benchmarks' X server: Xvfb at 1920 x 1080 on a free display.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace quorel_capture_bench {

// Starts Xvfb and points DISPLAY at it; its process id, or -1 when it did
// not start. The caller ends it.
inline pid_t start_xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "Xvfb", arg1[] = "-displayfd", arg2[] = "3", arg3[] = "-nolisten", arg4[] = "tcp",
         arg5[] = "-screen", arg6[] = "0", arg7[] = "1920x1080x24", arg8[] = "-noreset";
    char* argv[] = {arg0, arg1, arg2, arg3, arg4, arg5, arg6, arg7, arg8, nullptr};
    pid_t server = -1;
    const bool spawned = posix_spawnp(&server, "Xvfb", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string display;
    char c = 0;
    while (spawned && read(fds[0], &c, 1) == 1 && c != '\n') {
        display += c;
    }
    close(fds[0]);
    if (display.empty()) {
        return -1;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    return server;
}

}  // namespace quorel_capture_bench
