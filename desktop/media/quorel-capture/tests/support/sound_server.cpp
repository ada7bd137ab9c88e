#include "sound_server.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "spawn.hpp"

namespace quorel_sound_test {

using namespace std::chrono_literals;

SoundServer::SoundServer(Priority priority) : priority_(priority) {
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
    std::vector<std::string> argv{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                  "--use-pid-file=no", "--disable-shm=yes"};
    if (priority_ == Priority::High) {
        argv.insert(argv.end(), {"--high-priority=yes", "--realtime=yes"});
    }
    argv.insert(argv.end(), {"-L", "module-null-sink sink_name=quorel_test", "-L",
                             "module-sine-source source_name=quorel_sine", "-L",
                             "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
                             "--log-target=stderr"});
    pid_ = spawn(argv,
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
    end_child(pid_);
    pid_ = -1;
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
