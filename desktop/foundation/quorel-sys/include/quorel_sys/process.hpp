#pragma once

// Starting child processes. Every child the program starts goes through
// `spawn`, so that none of them inherits a descriptor the program holds (a
// half-written download, a socket, a lock) or reads from its terminal.

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorel_sys {

struct SpawnOptions {
    // Look `program` up on PATH when it holds no slash.
    bool search_path = false;
    // Descriptors the child gets as its standard streams; -1 gives
    // `/dev/null` for input and this process's own streams for output.
    int input = -1;
    int output = -1;
    int error = -1;
    // Variables the child gets besides this process's environment, or in
    // place of a variable of the same name there.
    std::vector<std::pair<std::string, std::string>> environment;
};

// Starts `program` with `argv` (its first entry is the child's name) and this
// process's environment with `options.environment`. The child holds
// descriptors 0-2 only.
std::expected<pid_t, std::error_code> spawn(const std::string& program, const std::vector<std::string>& argv,
                                            const SpawnOptions& options = {});

// Waits for `pid`'s end, going on after interruptions: its wait status.
std::expected<int, std::error_code> wait_child(pid_t pid);

}  // namespace quorel_sys
