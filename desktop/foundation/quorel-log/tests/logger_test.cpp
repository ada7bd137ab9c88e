/*
 * Tests the logging front end from filters and breadcrumbs through terminal output to whole
 * processes that share a session. Pipes stand in for the terminal, so a test can stall a stream or
 * read back exactly what was written. Tests that need a fresh global logger run this binary again
 * as a child process, passing the role, folder and session id through the environment. The parent
 * then checks the child's output and the files it left.
 */
#include "quorel_log/logger.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "test_support.hpp"

namespace {

using quorel_log::Level;
using quorel_log::LevelFilter;
using quorel_log::logger::LoggerConfig;
using quorel_log::logger::terminal::ColorStream;
using quorel_log::test::TempDir;

// Accepts every record and keeps its message in a vector owned by the test, which must outlive the
// logger. Whatever is missing from the vector was therefore stopped by the logger in front of it.
class RecordingOutput final : public quorel_log::Logger {
public:
    explicit RecordingOutput(std::vector<std::string>& seen) : seen_(seen) {}
    bool enabled(const quorel_log::Metadata&) const override { return true; }
    void log(const quorel_log::Record& record) override { seen_.emplace_back(record.message); }
    void flush() override {}

private:
    std::vector<std::string>& seen_;
};

TEST(Logger, GlobalLevelAndMutedTargetPrefixes) {
    std::vector<std::string> seen;
    std::vector<std::unique_ptr<quorel_log::Logger>> outputs;
    outputs.push_back(std::make_unique<RecordingOutput>(seen));
    LoggerConfig config;
    config.level = LevelFilter::Info;
    // An entry works the other way round from a threshold: it mutes records from Error down to its
    // own level. Debug thus silences everything of noisy_lib that the global Info would let
    // through, while Warn leaves the info records of chatty alone.
    config.target_filters = {{LevelFilter::Debug, "noisy_lib"}, {LevelFilter::Warn, "chatty"}};
    quorel_log::logger::Logger logger(config, std::move(outputs));

    struct Case {
        Level level;
        std::string_view target;
        bool passes;
    };
    const Case cases[] = {
        {Level::Info, "quorel::app", true},     {Level::Debug, "quorel::app", false},
        {Level::Error, "noisy_lib", false},     {Level::Error, "noisy_lib::inner", false},
        {Level::Error, "noisy_library", false},  // a byte-wise prefix, not bounded at "::"
        {Level::Info, "chatty::x", true},        // the entry mutes warnings and errors only
        {Level::Warn, "chatty::x", false},      {Level::Error, "not_noisy_lib", true},
    };
    for (const Case& c : cases) {
        seen.clear();
        // log is called without asking enabled first, so log itself has to apply the filters.
        logger.log({{c.level, c.target}, "m"});
        EXPECT_EQ(seen.size(), c.passes ? 1u : 0u) << c.target << " " << static_cast<int>(c.level);
    }
}

TEST(Facade, LiteralsAndFormattedMessages) {
    auto& capture = quorel_log::test::Capture::install();
    capture.take();
    quorel_log::info("t", "plain literal");
    // Even without arguments the text is treated as a format string, so doubled braces shrink to
    // single ones.
    quorel_log::info("t", "escaped {{braces}}");
    // The {:?} form prints a string in quotes, as the expected text shows.
    quorel_log::warn("t", "{} and {:?}", 1, "two");
    std::vector<std::string> messages;
    for (const auto& record : capture.take()) {
        messages.push_back(record.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"plain literal", "escaped {braces}", "1 and \"two\""}));
}

TEST(BreadcrumbLogger, PassesInfoAndAboveToTheSink) {
    // A static can be used by the sink's lambda without a capture. It is cleared first because it
    // keeps its content when the test is repeated in one process.
    static std::vector<std::string> crumbs;
    crumbs.clear();
    quorel_log::logger::set_breadcrumb_sink([](std::string_view type, std::string_view message, Level level) {
        crumbs.push_back(fmt::format("{}|{}|{}", type, message, quorel_log::level_name(level)));
    });
    quorel_log::logger::BreadcrumbLogger logger;
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        // The level check sits in enabled here, so it is asked before each call to log; debug and
        // trace stop at this line.
        if (logger.enabled({level, "t"})) {
            logger.log({{level, "t"}, "m"});
        }
    }
    // Removes the sink so that later tests in this process do not add to the crumbs.
    quorel_log::logger::set_breadcrumb_sink(nullptr);
    EXPECT_EQ(crumbs, (std::vector<std::string>{"log|m|ERROR", "log|m|WARN", "log|m|INFO"}));
}

// Owns both ends of a pipe that takes the place of a terminal stream. It must outlive the loggers
// that write to it, which is why the tests declare it first.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    std::string drain() {
        // Reading reports the end only once no write end is open, so this must close before the
        // loop or the loop would wait forever. The -1 keeps the destructor from closing a
        // descriptor number that has since been reused.
        close(fds[1]);
        fds[1] = -1;
        std::string text;
        char buffer[1024];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Reads everything written while `writers` runs (the write end stays open
    // meanwhile), then what is left.
    template <class F>
    std::string drain_while_open(F writers) {
        std::string text;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buffer[4096];
            while (!done.load()) {
                // With the write end open, read would block on an empty pipe and never see done.
                // Waiting at most 10 milliseconds in poll lets the loop check the flag again.
                pollfd ready{fds[0], POLLIN, 0};
                if (poll(&ready, 1, 10) > 0) {
                    const ssize_t n = read(fds[0], buffer, sizeof buffer);
                    if (n > 0) {
                        text.append(buffer, static_cast<std::size_t>(n));
                    }
                }
            }
        });
        writers();
        done = true;
        // The text belongs to the reader thread until this join. Bytes that arrived after its last
        // poll are still in the pipe and are added by drain.
        reader.join();
        return text + drain();
    }
    int fds[2];
};

TEST(Terminal, LineLayoutWithAndWithoutColours) {
    Pipe plain_pipe;
    ColorStream plain(plain_pipe.fds[1], false);
    // A result that converts to false means that the line was written without an error.
    EXPECT_FALSE(quorel_log::logger::terminal::write_line(plain, "main", 512, Level::Info, "12:00:01", "hello"));
    EXPECT_FALSE(quorel_log::logger::terminal::write_line(plain, "log", 7, Level::Error, "00:00:00", ""));
    // Level names are padded to five characters to keep the columns aligned, and an empty message
    // still leaves the space before it.
    EXPECT_EQ(plain_pipe.drain(), "12:00:01 [INFO ] [main:512] hello\n00:00:00 [ERROR] [log:7] \n");

    Pipe coloured_pipe;
    ColorStream coloured(coloured_pipe.fds[1], true);
    EXPECT_FALSE(quorel_log::logger::terminal::write_line(coloured, "main", 512, Level::Warn, "12:00:01", "x"));
    // Yellow level, process 512 % 5 == 2 is cyan.
    EXPECT_EQ(coloured_pipe.drain(), "12:00:01\x1b[0m\x1b[33m [WARN ]\x1b[0m\x1b[0m\x1b[36m [main:512]\x1b[0m x\n");
}

TEST(Terminal, ErrorsGoToStandardErrorOthersToStandardOutput) {
    Pipe out_pipe;
    Pipe err_pipe;
    quorel_log::logger::terminal::TerminalLogger logger(LevelFilter::Debug, "svc", ColorStream(out_pipe.fds[1], false),
                                                        ColorStream(err_pipe.fds[1], false));
    // Trace is below the Debug filter and must appear in neither stream. log is called directly,
    // so the terminal logger has to drop it itself.
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        logger.log({{level, "t"}, quorel_log::level_name(level)});
    }
    // Lines are written by the terminal's own thread, so they must be flushed out before drain
    // closes the write ends.
    logger.flush();
    const std::string out = out_pipe.drain();
    const std::string err = err_pipe.drain();
    const std::string process = fmt::format("[svc:{}] ", getpid());
    // The search starts at the level because the time in front of it depends on the clock. The
    // newline count below then proves that nothing but the error reached this stream.
    EXPECT_NE(err.find("[ERROR] " + process + "ERROR\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_NE(out.find("[WARN ] " + process + "WARN\n"), std::string::npos);
    EXPECT_NE(out.find("[INFO ] " + process + "INFO\n"), std::string::npos);
    EXPECT_NE(out.find("[DEBUG] " + process + "DEBUG\n"), std::string::npos);
    EXPECT_EQ(out.find("TRACE"), std::string::npos);
}

// The installed logger is never destroyed, and the terminal's writes from a
// thread of its own: a tool that logs and returns from main at once must
// still hand its last lines to whoever reads its output, so ending the
// process flushes the logger.
TEST(Terminal, AProcessThatEndsNormallyFlushesTheLogger) {
    class FlushNoting final : public quorel_log::Logger {
    public:
        bool enabled(const quorel_log::Metadata&) const override { return true; }
        void log(const quorel_log::Record&) override {}
        // Writes the 8 bytes straight to standard error, because that is the stream the death test
        // compares with its expected text.
        void flush() override { static_cast<void>(::write(STDERR_FILENO, "flushed\n", 8)); }
    };
    // A fresh process: another test of this binary may have installed a logger.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process and exits with 0 without flushing anything itself, so
    // the text can only come from the exit handling.
    EXPECT_EXIT(
        {
            static_cast<void>(quorel_log::set_logger(std::make_unique<FlushNoting>()));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "flushed\n");
}

// A reader that stops reading must not block the threads that log: lines go
// out from the terminal's own thread, and what does not fit its queue is
// dropped, counted and reported once the stream moves again.
TEST(Terminal, AStalledStreamNeverBlocksTheLoggingThread) {
    Pipe out_pipe;
    Pipe err_pipe;
    quorel_log::logger::terminal::TerminalLogger logger(LevelFilter::Info, "svc", ColorStream(out_pipe.fds[1], false),
                                                        ColorStream(err_pipe.fds[1], false));
    constexpr std::size_t kLines = 5000;  // far more than the pipe and the queue hold together
    // Logging runs on another thread so that a blocked call shows up as a timeout after 20 seconds
    // instead of hanging the test here.
    auto logging = std::async(std::launch::async, [&] {
        for (std::size_t i = 0; i < kLines; ++i) {
            logger.log({{Level::Info, "t"}, std::string(100, 'x')});
        }
    });
    const bool returned = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "logging blocked on the stalled stream";
    // Let the stream move again (this also frees a logging thread that blocked).
    const std::string out = out_pipe.drain_while_open([&] { logging.wait(); logger.flush(); });
    const std::uint64_t dropped = logger.dropped();
    EXPECT_GT(dropped, 0u);
    // No line may vanish without being counted: those that reached the pipe and those dropped must
    // add up to 5000.
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(out.begin(), out.end(), '\n')) + dropped, kLines);
    logger.flush();
    // The report about dropped lines goes to the error stream, and the flush before this line
    // makes sure that it is there before the pipe is drained.
    EXPECT_NE(err_pipe.drain().find(" log lines were dropped: the terminal did not keep up\n"), std::string::npos);
}

TEST(Terminal, RecordTimeIsTheUtcTimeOfDay) {
    struct Case {
        std::int64_t millis;
        std::string_view text;
    };
    // Times round down to the second, also before 1970: -1 and -1000 both fall in second -1, but
    // -1001 falls in second -2. The 999 milliseconds in the fifth case are cut off. Values too far
    // out for a calendar date give a word instead of a time.
    const Case cases[] = {
        {0, "00:00:00"},
        {-1, "23:59:59"},
        {-1000, "23:59:59"},
        {-1001, "23:59:58"},
        {1'700'000'123'999, "22:15:23"},
        {std::numeric_limits<std::int64_t>::max(), "unknown"},
        {std::numeric_limits<std::int64_t>::min(), "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quorel_log::logger::terminal::format_record_time(c.millis), c.text) << c.millis;
    }
}

TEST(Logger, SessionIdMustBeADecimalNumber) {
    for (std::string_view id : {"0", "1700000000", "-5", "9223372036854775807", "-9223372036854775808"}) {
        EXPECT_TRUE(quorel_log::logger::is_valid_session_id(id)) << id;
    }
    // The check is stricter than parse_session_id, which accepts "+5". The id names a folder, so
    // "../x" and "12/.." must be refused, and 9223372036854775808 is one more than 64 bits can
    // hold.
    for (std::string_view id : {"", "-", "+5", "../x", "12/..", "1 ", "9223372036854775808", "abc"}) {
        EXPECT_FALSE(quorel_log::logger::is_valid_session_id(id)) << id;
    }
}

// Runs in a helper process: starts the logger described by the environment,
// logs one info and one debug record and prints the session id it ended with.
TEST(LoggerDriver, Run) {
    // In an ordinary run the variable is not set and the test skips itself; the tests below set
    // it, together with the folder, when they start the helper.
    const char* role = std::getenv("QUOREL_TEST_LOG_ROLE");
    if (role == nullptr) {
        GTEST_SKIP() << "helper process only";
    }
    LoggerConfig config;
    config.level = LevelFilter::Info;
    config.name = role;
    config.log_folder = std::getenv("QUOREL_TEST_LOG_FOLDER");
    // Only the role "main" starts a session of its own; other roles join the one named in the
    // environment.
    const bool master = std::string_view(role) == "main";
    auto started = master ? quorel_log::logger::init_master(config) : quorel_log::logger::init(config);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    quorel_log::info("quorel::test", "hello from {}", role);
    quorel_log::debug("quorel::test", "not written");
    // Read after the start, because a master replaces the session id in the environment with its
    // own. A child without a session prints an empty value.
    const char* session = std::getenv("QUOREL_LOG_SESSION_ID");
    fmt::print("SESSION={}\n", session ? session : "");
    std::fflush(stdout);
    // The collector runs once on a thread of its own; a master waits until it
    // has left no more sessions than it keeps (the process's end would cut it
    // short). The bound only ends a run that went wrong.
    if (master) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto sessions = [&] {
            // Counts all entries of the log folder, so the wait relies on it holding nothing but
            // sessions.
            const auto entries = std::filesystem::directory_iterator(*config.log_folder);
            return static_cast<unsigned>(std::distance(begin(entries), end(entries)));
        };
        while (sessions() > config.kept_sessions && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

std::vector<std::filesystem::path> log_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".log") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Cuts out the text between "SESSION=", which is 8 characters long, and the end of its line. For
// "SESSION=42\n" at position 0 the newline is at 10, so 10 - 0 - 8 = 2 characters are taken.
// Output without the marker gives an empty string.
std::string session_of(const std::string& out) {
    const auto at = out.find("SESSION=");
    return at == std::string::npos ? "" : out.substr(at + 8, out.find('\n', at) - at - 8);
}

TEST(Logger, MasterCreatesTheSessionAndChildrenJoinIt) {
    TempDir dir;
    const std::string folder = "QUOREL_TEST_LOG_FOLDER=" + dir.path().string();
    // Seven old sessions: the master's collector keeps five sessions, its own among them.
    for (int id : {100, 200, 300, 400, 500, 600, 700}) {
        std::filesystem::create_directory(dir.path() / std::to_string(id));
    }

    // The id passed here belongs to an existing session. A master must not join it but start a new
    // one, which the comparison with "700" checks.
    auto master = quorel_log::test::run_self("LoggerDriver.Run",
                                             {"QUOREL_TEST_LOG_ROLE=main", folder, "QUOREL_LOG_SESSION_ID=700"});
    ASSERT_EQ(master.status, 0) << master.out;
    const std::string session = session_of(master.out);
    ASSERT_TRUE(quorel_log::logger::is_valid_session_id(session));
    EXPECT_NE(session, "700") << "an inherited id is replaced";
    EXPECT_NE(master.out.find("[INFO ] [main:"), std::string::npos) << master.out;
    EXPECT_NE(master.out.find("] hello from main\n"), std::string::npos);

    // Hands the master's printed id to the child, as inheriting the environment would.
    auto child = quorel_log::test::run_self(
        "LoggerDriver.Run", {"QUOREL_TEST_LOG_ROLE=task_worker", folder, "QUOREL_LOG_SESSION_ID=" + session});
    ASSERT_EQ(child.status, 0) << child.out;
    EXPECT_EQ(session_of(child.out), session);

    const auto files = log_files(dir.path() / session);
    // Each process writes a file of its own, so two processes leave two files in the one session
    // folder.
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> names;
    for (const auto& file : files) {
        const auto lines = quorel_log::test::read_lines(file);
        ASSERT_EQ(lines.size(), 2u) << "header and the info record; debug is above the level";
        // Cuts the header at its first comma to drop the process id, which differs from run to
        // run.
        names.push_back(lines[0].substr(0, lines[0].find(',')));
        EXPECT_NE(lines[1].find(R"("level":3,"args":"hello from )"), std::string::npos);
    }
    // The files are ordered by process id, which says nothing about who came first, so the names
    // are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{R"({"name":"main")", R"({"name":"task_worker")"}));

    std::vector<std::string> sessions;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        sessions.push_back(entry.path().filename().string());
    }
    // Text order puts the new session in front of "400", since its id begins with a smaller digit,
    // although by number it is not among the three oldest.
    std::sort(sessions.begin(), sessions.end());
    // Eight candidates, five kept: the three smallest ids went.
    EXPECT_EQ(sessions, (std::vector<std::string>{session, "400", "500", "600", "700"}));
}

TEST(Logger, ChildWithoutAUsableSessionLogsToTheTerminalOnly) {
    TempDir dir;
    const std::string folder = "QUOREL_TEST_LOG_FOLDER=" + dir.path().string();
    struct Case {
        std::string session_env;
        std::string_view complaint;
    };
    // The first case gives no session id, which is normal and brings no complaint. The second is a
    // valid id whose folder does not exist, and the third is refused as an id before it can serve
    // as a path.
    const Case cases[] = {
        {"QUOREL_TEST_UNSET=1", ""},
        {"QUOREL_LOG_SESSION_ID=42", "Failed to initialize logger file output: Log directory does not exist\n"},
        {"QUOREL_LOG_SESSION_ID=../escape", "Ignoring QUOREL_LOG_SESSION_ID: \"../escape\" is not a session id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session_env);
        auto child = quorel_log::test::run_self("LoggerDriver.Run",
                                                {"QUOREL_TEST_LOG_ROLE=screen-picker", folder, c.session_env});
        // Trouble with the file output must not fail the start: the child still exits with 0 and
        // its greeting reaches the terminal.
        ASSERT_EQ(child.status, 0) << child.out;
        EXPECT_NE(child.out.find("] hello from screen-picker\n"), std::string::npos);
        if (c.complaint.empty()) {
            EXPECT_EQ(child.out.find("Failed to initialize"), std::string::npos);
        } else {
            EXPECT_NE(child.out.find(c.complaint), std::string::npos) << child.out;
        }
        // A child never creates a session folder, neither for the id 42 nor for a made-up one, so
        // the log folder stays empty in all three cases.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

}  // namespace
