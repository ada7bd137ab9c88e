/*
 * Shared helpers for the log tests: temporary folders, whole-file reading and writing, a logger
 * that records what is logged, and a way to run one test in a process of its own.
 * Capture::install() sets a process-wide logger that passes each record to the single Capture, and
 * take() hands the records over and empties it. Since that logger stays for the life of the
 * process, run_self() gives a test that needs a fresh process or other environment variables a new
 * run of the same binary.
 */
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "quorel_log/log.hpp"

// Declared outside the namespace so that it names the C library's own variable.
extern char** environ;

namespace quorel_log::test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorel-log-test-XXXXXX").string();
        // mkdtemp replaces the six X in place, so it needs a writable buffer rather than a
        // literal.
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing, which would end the
        // program in a destructor. A folder that cannot be removed is left behind silently.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A last line without a line feed counts, and a final line feed adds no empty line: "a\nb" and
// "a\nb\n" both give two lines.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Replaces existing content. The temporary stream closes at the end of the statement, so the bytes
// are written out before the function returns.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Owns its strings, so it can be read after the log call that produced it has returned.
struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
    friend bool operator==(const CapturedRecord&, const CapturedRecord&) = default;
};

// Collects every record logged through the facade in this process. Installed
// on first use, so helper processes of the same binary keep their own logger.
class Capture {
public:
    static Capture& install();

    std::vector<CapturedRecord> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }
    // Runs on whichever thread logs, hence the lock shared with take().
    void add(CapturedRecord record) {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }

private:
    std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

inline Capture& Capture::install() {
    static Capture* capture = [] {
        // Never deleted, so code that logs while the process exits still finds it.
        auto* created = new Capture();
        class Forwarder final : public Logger {
        public:
            explicit Forwarder(Capture& capture) : capture_(capture) {}
            bool enabled(const Metadata&) const override { return true; }
            void log(const Record& record) override {
                capture_.add({record.metadata.level, std::string(record.metadata.target), std::string(record.message)});
            }
            void flush() override {}

        private:
            Capture& capture_;
        };
        set_max_level(LevelFilter::Trace);
        // The result is dropped: if another logger was installed first, this one receives nothing
        // and take() stays empty.
        static_cast<void>(set_logger(std::make_unique<Forwarder>(*created)));
        return created;
    }();
    return *capture;
}

// The status stays -1 when the pipe or the spawn fails, or when a signal ended the process.
struct ProcessResult {
    int status = -1;
    std::string out;
};

// Runs this test binary again with only `test_name` selected and `environment`
// added, waits for it and returns its exit status and its standard output
// and standard error together.
inline ProcessResult run_self(const std::string& test_name, const std::vector<std::string>& environment) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {};
    }
    // The added variables come before the inherited ones, because glibc's getenv returns the first
    // match for a name.
    std::vector<std::string> env_strings = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env_strings.emplace_back(*entry);
    }
    // Pointers are taken only once env_strings is complete, since growing it could move the
    // strings.
    std::vector<char*> env;
    for (auto& entry : env_strings) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test_name;
    std::vector<char*> argv{program.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its copy of the write end, or the read loop would never see the end of
    // the output.
    close(pipe_fds[1]);
    ProcessResult result;
    char buffer[4096];
    // Output is read before waiting for the child; the other way round, a child that filled the
    // pipe would block and never exit.
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    if (spawned == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

}  // namespace quorel_log::test
