/*
 * Runs programs as child processes for tests, with a controlled environment and piped standard
 * streams. LiveProcess owns the child's pid and the parent's three pipe ends; pump moves whatever
 * the child has written into out_ and err_, and the waiting methods call it in a loop, so output
 * is gathered only while a test waits. On top of that, apply_until keeps a child busy through its
 * input until a condition holds, and run_quorel covers a complete run. Further helpers prepare
 * isolated folders and environments and inspect children through /proc.
 */
#include "run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>

extern char** environ;

namespace quorel::testing {

std::filesystem::path quorel_binary() { return std::filesystem::path(QUOREL_BIN_DIR) / "quorel"; }

std::filesystem::path install_quorel_into(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    const fs::path built = quorel_binary();
    for (const fs::path& file :
         {built, built.parent_path() / "quorel-gui.so", built.parent_path() / "quorel-media.so"}) {
        std::error_code linked;
        // A hard link avoids copying the binaries but fails, for instance, across file systems;
        // the file is then copied instead.
        fs::create_hard_link(file, folder / file.filename(), linked);
        if (linked) {
            fs::copy_file(file, folder / file.filename(), fs::copy_options::overwrite_existing);
        }
    }
    return folder / built.filename();
}

LiveProcess::LiveProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::filesystem::path& folder) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // Only the first equals sign separates, so NAME=a=b gives the value a=b.
        const auto equals = text.find('=');
        environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    for (const auto& [name, value] : env) {
        // An empty value removes an inherited variable, so a test cannot use it to set one to an
        // empty string.
        if (value.empty()) {
            environment.erase(name);
        } else {
            environment[name] = value;
        }
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment) {
        env_text.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    // The pointers refer into the strings of env_text, so they are taken only once that vector is
    // complete: a later push_back could move the strings and leave them dangling. The same holds
    // for argv below.
    for (std::string& text : env_text) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec shuts all six original ends in the child, while the copies made by dup2 at 0,
    // 1 and 2 stay open. Otherwise the child would hold the write end of its own input and never
    // see it end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. While it held a write end itself, reading the output
    // would never reach the end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    in_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("spawn failed");
    }
}

LiveProcess::~LiveProcess() {
    if (pid_ > 0) {
        // SIGKILL cannot be ignored, so the blocking wait after it ends and leaves no zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_fd_, err_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void LiveProcess::pump(std::chrono::milliseconds limit) {
    // Reads on until neither pipe holds more (up to a bound, for a process
    // that never pauses): what a process wrote on one pipe before it wrote
    // on the other is then always here once the later text is.
    std::string* sinks[] = {&out_, &err_};
    int* descriptors[] = {&out_fd_, &err_fd_};
    // With 16384 bytes at most per read, 64 rounds limit one call to 1 MiB from each pipe.
    for (int round = 0; round < 64; ++round) {
        // poll skips negative descriptors, so a closed pipe can keep its place in the array, and
        // index i still matches its sink and descriptor.
        std::array<pollfd, 2> fds{pollfd{out_fd_, POLLIN, 0}, pollfd{err_fd_, POLLIN, 0}};
        // Only the first round waits, up to the limit; later ones take what is already there.
        if (poll(fds.data(), fds.size(), round == 0 ? static_cast<int>(limit.count()) : 0) <= 0) {
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A pipe whose writers are gone may report POLLHUP alone. The read then gives 0, and
            // the pipe is closed below.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buffer[16384];
            const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else {
                // The -1 tells wait_for and wait that nothing more will come from this pipe.
                close(*descriptors[i]);
                *descriptors[i] = -1;
            }
        }
    }
}

bool LiveProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t from) {
    return wait_for(out_, text, limit, from);
}

bool LiveProcess::wait_for_error(const std::string& text, std::chrono::milliseconds limit, std::size_t from) {
    return wait_for(err_, text, limit, from);
}

// The offset from counts bytes in the sink, so passing its present size finds only text that
// arrives later. Text that is already there is found without reading, even with a limit of zero.
bool LiveProcess::wait_for(const std::string& sink, const std::string& text, std::chrono::milliseconds limit,
                           std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sink.find(text, from) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // With both pipes closed the text can no longer arrive, so the rest of the limit is not
        // waited out.
        if (out_fd_ < 0 && err_fd_ < 0) {
            return false;
        }
        // Both pipes are read whichever one is searched, so the child does not block on the other
        // one when it fills up.
        pump(std::min(left, std::chrono::milliseconds(50)));
    }
    return true;
}

void LiveProcess::write_input(const std::string& text) {
    if (in_ >= 0) {
        static_cast<void>(::write(in_, text.data(), text.size()));
    }
}

// Lets the child see the end of its input. The -1 turns later calls and writes into no-ops and
// keeps the destructor from closing the descriptor again.
void LiveProcess::close_input() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// Gives the exit status, 128 plus the signal number for a killed process (137 for SIGKILL, which
// is 9), or -1 if the child has not been seen to end within the limit.
int LiveProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Once reaped, the pid may be given to another process, which the destructor must not
            // kill.
            pid_ = -1;
            // A child the process left behind may hold its pipes open: what
            // it wrote is read until they close, within the limit (and a few
            // seconds more for a process that ended at its edge).
            const auto drained_by = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
            while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < drained_by) {
                pump(std::chrono::milliseconds(100));
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Reading between the tests also keeps the child from blocking on a full pipe, which would
        // stop it from ever exiting.
        pump(std::chrono::milliseconds(20));
    }
    return -1;
}

// Writes one wait command at a time and sends the next only after the child has confirmed the
// last, so commands do not pile up in its input while done is still false.
bool apply_until(LiveProcess& sim, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const std::string waited = "waited apply-until\n";
    const auto deadline = Clock::now() + limit;
    // Where the output stood when the pending wait was written; npos when
    // none is pending.
    std::size_t pending_from = std::string::npos;
    while (!done()) {
        // The search starts where the output stood when this wait was written, so the confirmation
        // of an earlier one does not count.
        if (pending_from != std::string::npos && sim.out().find(waited, pending_from) != std::string::npos) {
            pending_from = std::string::npos;
        }
        if (pending_from == std::string::npos) {
            pending_from = sim.out().size();
            sim.write_input(R"({"op":"wait","seconds":0.2,"mark":"apply-until"})"
                            "\n");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || sim.outputs_closed()) {
            // The condition may depend on more than the output, so it is asked once more before
            // giving up.
            return done();
        }
        // Returns at the tool's next line, or when no line came.
        sim.wait_for_output("\n", std::min(left, std::chrono::milliseconds(200)), sim.out().size());
    }
    return true;
}

bool apply_until_output(LiveProcess& sim, const std::string& text, std::chrono::milliseconds limit,
                        std::size_t from) {
    return apply_until(sim, [&] { return sim.out().find(text, from) != std::string::npos; }, limit);
}

ProcessResult run_quorel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    LiveProcess process(quorel_binary().string(), args, env);
    // A program that reads its input meets the end at once instead of hanging. If it still runs
    // after two minutes, the status is -1 and the destructor kills it.
    process.close_input();
    ProcessResult result;
    result.status = process.wait(std::chrono::minutes(2));
    result.out = process.out();
    result.err = process.err();
    return result;
}

// The empty values make LiveProcess drop those variables, so settings of the surrounding session
// do not reach the child.
std::map<std::string, std::string> test_env(const std::filesystem::path& home) {
    return {{"HOME", home.string()},       {"XDG_DATA_HOME", (home / "data").string()}, {"QUOREL_EXECUTION_SCOPE", ""},
            {"QUOREL_LOG_SESSION_ID", ""}, {"QUOREL_CRASH_REPORT_ENDPOINT", ""},        {"NO_COLOR", "1"},
            // quorel-ipc's kill after the end of input: tests wait for the
            // service's own exit, which a busy machine can delay past 3 s.
            {"QUOREL_IPC_TERMINATE_MS", "20000"},
            // The update actor's check 4 s after start stays on this machine.
            {"QUOREL_WEB_BASE_URL", "http://127.0.0.1:1"}};
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, hence a mutable string, and creates the
    // folder for the owner only.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::map<std::string, std::string> headless_main_env(const std::filesystem::path& home, const std::string& scope) {
    std::filesystem::create_directories(home / "run");
    // XDG_RUNTIME_DIR is expected to be open to its owner alone, so the mode is set whatever the
    // umask gave.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    auto env = test_env(home);
    env["QUOREL_HEADLESS"] = "1";
    env["XDG_RUNTIME_DIR"] = (home / "run").string();
    env["QUOREL_EXECUTION_SCOPE"] = scope;
    return env;
}

// Lists the thread names of the direct children, one per line; grandchildren are not included.
std::string child_thread_names(pid_t parent) {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state, parent_pid;
        // The fourth field of stat is the parent's pid. Entries of /proc that are not processes
        // fail to parse and are skipped here.
        if (!(stat >> pid >> comm >> state >> parent_pid) || parent_pid != std::to_string(parent)) {
            continue;
        }
        // A child may exit during the scan; with the error code, a task folder that cannot be
        // opened is passed over instead of throwing.
        std::error_code gone;
        for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task", gone)) {
            std::ifstream name(task.path() / "comm");
            std::string line;
            std::getline(name, line);
            names += line + "\n";
        }
    }
    return names;
}

std::vector<std::pair<pid_t, std::vector<std::string>>> service_children(pid_t parent, const std::string& name) {
    std::vector<std::pair<pid_t, std::vector<std::string>>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state, parent_pid;
        if (!(stat >> pid >> comm >> state >> parent_pid) || parent_pid != std::to_string(parent)) {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        std::vector<std::string> args;
        // The arguments in cmdline end in null bytes, so that byte serves as the line delimiter.
        for (std::string arg; std::getline(cmdline, arg, '\0');) {
            args.push_back(arg);
        }
        // Matches a command line with "service" as its first argument and the name as its third.
        // The program's own path, args[0], is left out of the result.
        if (args.size() > 3 && args[1] == "service" && args[3] == name) {
            found.emplace_back(std::stoi(pid), std::vector<std::string>(args.begin() + 1, args.end()));
        }
    }
    return found;
}

// Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2, giving 2. The part must
// not be empty, or the search would never advance.
std::size_t count_of(const std::string& text, const std::string& part, std::size_t from) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// A final newline adds no empty line, so "a\nb\n" gives two lines, while an empty line in the
// middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        // Without a further newline, end is npos and the length exceeds what is left, so substr
        // takes the rest of the text.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

}  // namespace quorel::testing
