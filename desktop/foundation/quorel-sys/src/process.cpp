/*
 * Starts child processes through `posix_spawn` and waits for them. `spawn` turns its options into
 * descriptor actions, a signal mask and null-terminated arrays of arguments and variables. The
 * arrays only borrow their texts, so the owners of those must live until the start call returns.
 * The caller hands the pid it gets to `wait_child`, which reaps the child.
 */
#include "quorel_sys/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace quorel_sys {

namespace {

// Owns the list of descriptor changes made in the child, in the order they were added, before the
// program runs. It can't be copied: two owners would destroy the same list.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

    // Gives the child `fd` as `target`, or `/dev/null` for input when there
    // is none.
    int stream(int fd, int target) {
        if (fd >= 0) {
            return ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
        }
        if (target == STDIN_FILENO) {
            return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDONLY, 0);
        }
        // No action for output or error: the child inherits this process's own stream.
        return 0;
    }
    int close_from(int first) { return ::posix_spawn_file_actions_addclosefrom_np(&actions_, first); }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A child starts with no signal blocked, whichever thread starts it (the
// program's own threads block the exit signals).
class Attributes {
public:
    Attributes() {
        ::posix_spawnattr_init(&attributes_);
        // The empty set counts only together with the POSIX_SPAWN_SETSIGMASK flag; without that
        // the child would inherit the calling thread's mask.
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { ::posix_spawnattr_destroy(&attributes_); }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// This process's environment with `extra` in place of variables of the same
// names. The texts live in `storage`.
std::vector<char*> child_environment(const std::vector<std::pair<std::string, std::string>>& extra,
                                     std::vector<std::string>& storage) {
    std::vector<char*> pointers;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // For an entry without '=', `find` gives npos and the whole entry is the name.
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [extra_name, value] : extra) {
            replaced = replaced || extra_name == name;
        }
        if (!replaced) {
            pointers.push_back(*entry);
        }
    }
    // Reserved up front because `pointers` keeps addresses into these strings: growing the vector
    // would move them and leave earlier pointers dangling.
    storage.reserve(extra.size());
    for (const auto& [name, value] : extra) {
        storage.push_back(name + "=" + value);
        pointers.push_back(storage.back().data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::expected<pid_t, std::error_code> spawn(const std::string& program, const std::vector<std::string>& argv,
                                            const SpawnOptions& options) {
    FileActions actions;
    // The streams are set before the rest is closed: a pipe end handed over
    // may sit at any number.
    for (const int code : {actions.stream(options.input, STDIN_FILENO), actions.stream(options.output, STDOUT_FILENO),
                           actions.stream(options.error, STDERR_FILENO), actions.close_from(STDERR_FILENO + 1)}) {
        // The braced list is evaluated left to right, which keeps the order of the actions. Each
        // call returns its error number directly, not through `errno`.
        if (code != 0) {
            return std::unexpected(std::error_code(code, std::system_category()));
        }
    }
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    // The child finds the end of its arguments by this null.
    pointers.push_back(nullptr);
    // Declared out here so the texts `environment` points to outlive the start call.
    std::vector<std::string> storage;
    std::vector<char*> environment;
    if (!options.environment.empty()) {
        environment = child_environment(options.environment, storage);
    }
    pid_t pid = 0;
    const auto start = options.search_path ? ::posix_spawnp : ::posix_spawn;
    char** envp = options.environment.empty() ? environ : environment.data();
    const Attributes attributes;
    if (const int code = start(&pid, program.c_str(), actions.get(), attributes.get(), pointers.data(), envp);
        code != 0) {
        // A program that can't be executed is reported here too, such as ENOENT for a missing one.
        return std::unexpected(std::error_code(code, std::system_category()));
    }
    return pid;
}

// Returns the raw status, to be read with WIFEXITED and WEXITSTATUS. Success reaps the child, so a
// pid is waited for once.
std::expected<int, std::error_code> wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
    }
    return status;
}

}  // namespace quorel_sys
