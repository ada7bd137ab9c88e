#pragma once

// Child processes of the test servers: started with the test's environment
// plus some variables, their output and errors in a log file.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quorel_sound_test {

// Starts `argv` with the test's environment plus `extra` ("NAME=value",
// winning over the test's), stdin from /dev/null, output and errors
// appended to `log`; -1 when it could not start.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, const std::filesystem::path& log);

// Whether a server listens on the Unix socket at `path`.
bool accepts(const std::filesystem::path& path);

// Ends a child started by `spawn` and waits for it.
void end_child(pid_t pid);

}  // namespace quorel_sound_test
