/*
 * Starts and ends child processes for the test servers and probes Unix sockets to tell when a
 * server is ready. A caller spawns a server, polls `accepts` on its socket path until a connection
 * succeeds, and later hands the pid to `end_child`. Nothing is remembered between calls, so the
 * caller owns the pid.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace quorel_sound_test {

bool accepts(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // The terminating NUL must fit too: with Linux's 108 bytes a path of 107 characters passes and
    // one of 108 is refused.
    if (name.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A socket file nobody listens on refuses the connection, so this tells more than the file's
    // existence would.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, const std::filesystem::path& log) {
    std::vector<std::string> env_text(extra);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env_text.emplace_back(*entry);
    }
    std::vector<char*> env;
    // Pointers are taken only once `env_text` is complete, since its growth would move the
    // strings.
    for (auto& entry : env_text) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> arg_pointers;
    for (auto& arg : args) {
        arg_pointers.push_back(arg.data());
    }
    arg_pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Runs after descriptor 1 is opened, so both streams share the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Variables earlier in the list win: the extra ones come first.
    const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}


void end_child(pid_t pid) {
    // A failed spawn leaves -1, which `kill` would take as every process it may signal.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace quorel_sound_test
