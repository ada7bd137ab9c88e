#include "sound_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorel_sound_test {

namespace {

using namespace std::chrono_literals;

// Whether a server listens on the Unix socket at `path`.
bool accepts(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (name.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Starts `argv` with the test's environment plus `extra`, its output and
// errors appended to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, const std::filesystem::path& log) {
    std::vector<std::string> env_text(extra);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env_text.emplace_back(*entry);
    }
    std::vector<char*> env;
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
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Variables earlier in the list win: the extra ones come first.
    const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

}  // namespace

SoundServer::SoundServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorel-sound-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = "cannot create a folder for the PulseAudio server";
        return;
    }
    folder_ = pattern;
    launch();
}

void SoundServer::launch() {
    error_.clear();
    const auto socket = folder_ / "native";
    pid_ = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                  "--disable-shm=yes", "-L", "module-null-sink sink_name=quorel_test", "-L",
                  "module-sine-source source_name=quorel_sine", "-L",
                  "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(), "--log-target=stderr"},
                 {"HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + folder_.string(),
                  "PULSE_RUNTIME_PATH=" + (folder_ / "pulse").string()},
                 folder_ / "server.log");
    if (pid_ < 0) {
        error_ = "cannot start pulseaudio (install the pulseaudio package)";
        return;
    }
    // The socket file appears before the server listens on it; a loaded
    // machine can take seconds to get there.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!accepts(socket) && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (!accepts(socket)) {
        std::ostringstream log;
        log << std::ifstream(folder_ / "server.log").rdbuf();
        error_ = "the PulseAudio server did not start: " + log.str();
    }
}

void SoundServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

bool SoundServer::restart() {
    stop();
    launch();
    return error_.empty();
}

SoundServer::~SoundServer() {
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string SoundServer::address() const { return "unix:" + (folder_ / "native").string(); }

int SoundServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, {"PULSE_SERVER=" + address()}, folder_ / "pactl.log");
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace quorel_sound_test

// libpulse hands its packets and memory blocks from one connection to the
// next through lock-free lists of its own, which ThreadSanitizer cannot see
// (the library is not instrumented): two sound threads one after the other
// then look like a race inside it.
extern "C" const char* __tsan_default_suppressions() { return "race:libpulsecommon\n"; }
