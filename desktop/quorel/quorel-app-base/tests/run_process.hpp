#pragma once

// Child processes for tests: the real quorel executable, or this test binary
// run again as a driver.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace quorel::testing {

struct ProcessResult {
    int status = -1;  // exit status; 128 + signal when killed by a signal
    std::string out;
    std::string err;
};

// A child process the tests talk to while it runs: its standard input is a
// pipe, its standard output and error are collected as they come.
class LiveProcess {
public:
    // `env`: variables to set on top of the test's environment (an empty
    // value unsets one); `folder`, when given, is its working folder.
    LiveProcess(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::filesystem::path& folder = {});
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;
    // Kills the process if it still runs.
    ~LiveProcess();

    // Reads standard output until it contains `text` after `from`, or the
    // time runs out; true when found.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0);
    // The same on standard error.
    bool wait_for_error(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0);
    void write_input(const std::string& text);
    void close_input();
    // The exit status, or -1 when it did not end in time (then it is killed).
    int wait(std::chrono::milliseconds limit);

    // True once both output pipes have closed (the process and its children ended).
    bool outputs_closed() const { return out_fd_ < 0 && err_fd_ < 0; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    // Moves whatever is ready on the pipes into out_ and err_, waiting at most `limit`.
    void pump(std::chrono::milliseconds limit);
    bool wait_for(const std::string& sink, const std::string& text, std::chrono::milliseconds limit, std::size_t from);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// Lets a `quorel-actor-sim` apply the actors' commands (its "wait" op, a
// fifth of a second at a time) until `done` holds, checked whenever the tool
// prints a line and at least every fifth of a second, or `limit` passes;
// true when it holds. A wait is written once the one before has ended, so a
// line the test writes next waits for one wait at most.
bool apply_until(LiveProcess& sim, const std::function<bool()>& done, std::chrono::milliseconds limit);
// The same until the tool's output holds `text` after `from`.
bool apply_until_output(LiveProcess& sim, const std::string& text, std::chrono::milliseconds limit,
                        std::size_t from = 0);

// Runs `quorel` with `args` and waits for it to end. The environment is the test's own, with each of
// `env` set (an empty value unsets the variable).
ProcessResult run_quorel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

std::filesystem::path quorel_binary();

// Places the built `quorel` and its window and media modules, which the main
// process, the media services and the task workers load from beside it, in
// `folder` (hard links where the file system allows);
// returns the executable's path there.
std::filesystem::path install_quorel_into(const std::filesystem::path& folder);

// The names of the threads of `parent`'s children (a tool's service
// process), one a line.
std::string child_thread_names(pid_t parent);

// The process ids and arguments (after the program's name) of `parent`'s
// children that run the service `name` ("service --service <name> ...").
std::vector<std::pair<pid_t, std::vector<std::string>>> service_children(pid_t parent, const std::string& name);

// The lines of a process's output, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// How many times `part` stands in `text` from `from` on, without overlaps.
std::size_t count_of(const std::string& text, const std::string& part, std::size_t from = 0);

// The environment of a process under test: its own home and data folder, no
// inherited scope, session or crash reporting, no colours.
std::map<std::string, std::string> test_env(const std::filesystem::path& home);

// The environment of a headless main process under `home`, with a lock
// folder of its own there; an empty `scope` is the default one.
std::map<std::string, std::string> headless_main_env(const std::filesystem::path& home, const std::string& scope = "");

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A small file system of the test's own (a tmpfs of `size`, "3m"), mounted
// at `where` and gone with it. Mounting needs root, which CI has.
struct SmallFileSystem {
    SmallFileSystem(const std::filesystem::path& where, const std::string& size) : path(where) {
        std::filesystem::create_directories(path);
        const std::string command = "mount -t tmpfs -o size=" + size + " tmpfs '" + path.string() + "'";
        mounted = std::system(command.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) {
            static_cast<void>(std::system(("umount '" + path.string() + "'").c_str()));
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    std::filesystem::path path;
    bool mounted = false;
};

}  // namespace quorel::testing
