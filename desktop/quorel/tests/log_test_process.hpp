#pragma once

// A child process the log tests talk to while it runs: its standard input is
// a pipe, its standard output and error are collected as they come.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quorel::testing {

class LiveProcess {
public:
    // `env`: variables to set on top of the test's environment (an empty
    // value unsets one).
    LiveProcess(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;
    // Kills the process if it still runs.
    ~LiveProcess();

    // Reads standard output until it contains `text` after `from`, or the
    // time runs out; true when found.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0);
    void write_input(const std::string& text);
    void close_input();
    // The exit status, or -1 when it did not end in time (then it is killed).
    int wait(std::chrono::milliseconds limit);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    // Moves whatever is ready on the pipes into out_ and err_, waiting at most `limit`.
    void pump(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// This test binary, for helper processes that run one of its tests.
std::string self_binary();

// The environment of a process under test: its own home and data folder, no
// inherited scope, session or crash reporting, no colours.
std::map<std::string, std::string> log_test_env(const std::filesystem::path& home);

// A helper process running LogWriterDriver.Run: it starts the process logging
// as `name` (the master when `master`) with the logs folder `logs`, prints
// "SESSION=<id>", then handles each line it reads: "debug <text>" logs a debug
// record, "mute <text>" an error under a muted target, "panic <text>" panics
// on a thread named "worker", anything else is logged as an info record.
std::unique_ptr<LiveProcess> start_log_writer(const std::filesystem::path& home, const std::filesystem::path& logs,
                                              const std::string& name, bool master, const std::string& session,
                                              std::map<std::string, std::string> extra_env = {});

// The id the writer printed.
std::string session_of(const LiveProcess& writer);

}  // namespace quorel::testing
