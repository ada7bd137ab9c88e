/*
 * Runs the program's `log` command on session folders and checks what it prints, its exit status
 * and when it ends. Some folders are filled by hand with header and record lines, others by live
 * writer processes, which are this same binary running LogWriterDriver.Run. The fixture puts the
 * logs folder below a home of its own, and --override-log-path points the viewer there. Tests with
 * live writers wait for each expected text before the next step, then close the writer's input to
 * make it end.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_test_process.hpp"
#include "quorel/logging.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/log_line.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/thread.hpp"
#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
using quorel::testing::LiveProcess;
using quorel::testing::run_quorel;
using quorel::testing::TempDir;
using namespace std::chrono_literals;

// The first line of a log file, such as {"name":"main","pid":1}. The name is not escaped, so it
// must hold no quotes or backslashes.
std::string header(std::string_view name, std::uint32_t pid) {
    return fmt::format("{{\"name\":\"{}\",\"pid\":{}}}\n", name, pid);
}
// One record line. The time is in milliseconds since the epoch, and the levels run from 1 for an
// error through 2 (warning) and 3 (info) to 4 (debug).
std::string record(std::int64_t time, int level, std::string_view args) {
    return fmt::format("{{\"time\":{},\"level\":{},\"args\":\"{}\"}}\n", time, level, args);
}
// Makes the session folder too, so a single call is enough for a new session to appear. The stream
// is a temporary that closes at the end of its statement, so the text is in the file on return.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A sanitized `quorel` takes several seconds to start and read on a busy
// machine: the viewer's output is waited for up to a minute.
class LogViewer : public ::testing::Test {
protected:
    std::map<std::string, std::string> env() const { return quorel::testing::test_env(home_.path()); }
    std::vector<std::string> log_args(std::vector<std::string> extra) const {
        std::vector<std::string> args{"log", "--override-log-path", logs().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    fs::path logs() const { return home_.path() / "logs"; }
    std::unique_ptr<LiveProcess> start_writer(const std::string& name, bool master, const std::string& session) {
        return quorel::testing::start_log_writer(home_.path(), logs(), name, master, session);
    }

    // Processes that a test body holds as locals are destroyed before this member.
    TempDir home_;
};

// Runs in a helper process only (see start_log_writer).
TEST(LogWriterDriver, Run) {
    // Tells a helper process from an ordinary run of the suite. It is checked before the other
    // variables are read, because building a path from a null pointer is undefined.
    const char* role = std::getenv("QUOREL_TEST_LOG_WRITER");
    if (role == nullptr) {
        GTEST_SKIP() << "helper process only";
    }
    quorel::logging::init(quorel::logging::LoggingOptions{
        .name = std::getenv("QUOREL_TEST_LOG_NAME"),
        .log_folder = std::filesystem::path(std::getenv("QUOREL_TEST_LOG_FOLDER")),
        .master = std::string_view(role) == "master",
        .breadcrumbs = false,
    });
    // Read after init: the master is started with an empty id, and the tests expect the id of its
    // new session here.
    const char* session = std::getenv("QUOREL_LOG_SESSION_ID");
    const std::string announce = fmt::format("SESSION={}\n", session ? session : "");
    // Written straight to the descriptor, past any stream buffer, because the parent waits for
    // this text before it goes on.
    ASSERT_EQ(write(STDOUT_FILENO, announce.data(), announce.size()), static_cast<ssize_t>(announce.size()));
    // Ends when the parent closes the input; the test then passes and the process exits with 0,
    // which the parent checks.
    for (std::string line; std::getline(std::cin, line);) {
        if (line.starts_with("debug ")) {
            quorel_log::debug("quorel::test", "{}", line.substr(6));
        } else if (line.starts_with("mute ")) {
            quorel_log::error("ffmpeg::decoder", "{}", line.substr(5));
        } else if (line.starts_with("panic ")) {
            // Joined before the next line is read, so the panic's record comes before those of
            // later lines, and the process outlives the panic of its thread.
            quorel_sys::spawn_thread("worker", [text = line.substr(6)] { quorel_panic::panic(text); }).join();
        } else {
            quorel_log::info("quorel::test", "{}", line);
        }
    }
}

TEST_F(LogViewer, ListingsAndEndings) {
    fs::create_directories(logs());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err_contains;
    };
    // An empty logs folder, then one that is a file, then sessions.
    const std::vector<Case> empty = {
        {log_args({}), 0, "No sessions found\n", ""},
        {log_args({"--session", "5"}), 0, "No sessions found\n", ""},
        {log_args({"--list"}), 0, "No sessions found\n", ""},
        {{"log", "--override-log-path", (home_.path() / "absent").string()}, 0, "No sessions found\n", ""},
    };
    // The last row names a folder that does not exist, which must give the same answer as an empty
    // one.
    for (const Case& c : empty) {
        const auto result = run_quorel(c.args, env());
        EXPECT_EQ(result.status, c.status) << c.args.back() << result.err;
        EXPECT_EQ(result.out, c.out);
    }
    write_file(home_.path() / "file", "");
    const auto on_file = run_quorel({"log", "--override-log-path", (home_.path() / "file").string()}, env());
    EXPECT_EQ(on_file.status, 101);
    EXPECT_NE(on_file.err.find("Failed to list sessions: Not a directory"), std::string::npos) << on_file.err;

    // Session names are Unix times in seconds: 123 is 00:02:03 on the first day. They are made out
    // of order, while the listing must be ascending.
    fs::create_directories(logs() / "1700000000");
    fs::create_directories(logs() / "123");
    fs::create_directories(logs() / "123456789");
    // --list wins over the other two options, so the unknown id 1 is no error there. "0123" must
    // not be taken for 123, and without an id the newest session, 1700000000, is opened.
    const std::vector<Case> listed = {
        {log_args({"--list", "--session", "1", "--watch"}), 0,
         "Sessions:\n - 123 (1970-01-01 00:02:03 UTC)\n - 123456789 (1973-11-29 21:33:09 UTC)\n"
         " - 1700000000 (2023-11-14 22:13:20 UTC)\n",
         ""},
        {log_args({"--session", "0123"}), 101, "", "No session found with the given id"},
        // A session without log files prints nothing and ends.
        {log_args({"--session", "123"}), 0, "", ""},
        {log_args({}), 0, "", ""},
    };
    for (const Case& c : listed) {
        const auto result = run_quorel(c.args, env());
        EXPECT_EQ(result.status, c.status) << c.args.back() << result.err;
        EXPECT_EQ(result.out, c.out);
        // An empty err_contains is found at position 0, so rows that expect no message pass this
        // check.
        EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
    }
}

TEST_F(LogViewer, PrintsTheNewestSessionMergedByTimeInUtc) {
    write_file(logs() / "100" / "1-0.log", header("main", 1) + record(0, 3, "older session"));
    write_file(logs() / "200" / "10-0.log",
               header("main", 10) + record(0, 3, "epoch") + record(3'600'000, 1, "one hour later"));
    write_file(logs() / "200" / "11-0.log",
               header("player", 11) + record(-1, 2, "before the epoch") + record(60'000, 4, "a minute"));
    // No id is given, so session 200 is chosen; the exact comparison below also proves that
    // nothing of session 100 is printed. The time -1 is one millisecond before midnight and must
    // round down to 23:59:59, not up to 00:00:00.
    const auto result = run_quorel(log_args({}), env());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "23:59:59 [WARN ] [player:11] before the epoch\n"
              "00:00:00 [INFO ] [main:10] epoch\n"
              "00:01:00 [DEBUG] [player:11] a minute\n"
              "01:00:00 [ERROR] [main:10] one hour later\n");
}

TEST_F(LogViewer, MainAndTwoChildrenOfOneSessionAreMergedInTimeOrder) {
    auto main = start_writer("main", true, "");
    // The children join this session by its id, so the main writer has to announce it before they
    // start.
    const std::string session = quorel::testing::session_of(*main);
    ASSERT_FALSE(session.empty());
    auto capture = start_writer("local_capture", false, session);
    auto playback = start_writer("playback", false, session);
    LiveProcess* writers[] = {main.get(), capture.get(), playback.get()};
    for (int round = 0; round < 5; ++round) {
        for (std::size_t w = 0; w < 3; ++w) {
            // Each message is different because it serves as the key of `times` below.
            const std::string message = fmt::format("round {} writer {}", round, w);
            writers[w]->write_input(message + "\n");
            // The next writer gets its line only after this record came out, which sets the order
            // of records across the three processes.
            ASSERT_TRUE(writers[w]->wait_for_output("] " + message + "\n", 60s)) << writers[w]->out();
        }
    }
    for (LiveProcess* writer : writers) {
        writer->close_input();
        EXPECT_EQ(writer->wait(20s), 0) << writer->err();
    }

    // Each record's time as its file has it, to check the viewer's order.
    std::map<std::string, std::int64_t> times;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(logs() / session)) {
        if (entry.path().extension() != ".log") {
            continue;
        }
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        // Drops the header line, which is not a record.
        std::getline(in, line);
        while (std::getline(in, line)) {
            auto decoded = quorel_log::decode_log_record(line);
            ASSERT_TRUE(decoded.has_value()) << line;
            times[decoded->args] = decoded->time;
        }
    }
    EXPECT_EQ(files, 3u);

    const auto result = run_quorel(log_args({"--session", session}), env());
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::int64_t> printed;
    std::set<std::string> names;
    for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = result.out.substr(at, end - at);
        // The process part starts at 17: eight characters of time, a space, seven of "[INFO ]" and
        // a space. Searching from there skips the "] " that closes the level.
        const auto process_end = line.find("] ", 17);
        ASSERT_NE(process_end, std::string::npos) << line;
        const std::string message = line.substr(process_end + 2);
        // Keeps the opening bracket: "[main:10]" gives "[main", the form the expected set uses.
        names.insert(line.substr(17, line.find(':', 17) - 17));
        if (times.contains(message)) {
            printed.push_back(times[message]);
        }
    }
    // Five rounds of three writers; a lost or repeated line would change the count. Equal times
    // still count as sorted.
    EXPECT_EQ(printed.size(), 15u) << result.out;
    EXPECT_TRUE(std::is_sorted(printed.begin(), printed.end())) << result.out;
    EXPECT_EQ(names, (std::set<std::string>{"[main", "[local_capture", "[playback"}));
}

TEST_F(LogViewer, FollowsALiveWriterAndEndsWhenItEnds) {
    fs::create_directories(logs() / "1000");
    auto writer = start_writer("task_worker", false, "1000");
    writer->write_input("first\n");
    ASSERT_TRUE(writer->wait_for_output("] first\n", 60s));

    LiveProcess viewer(quorel::testing::quorel_binary().string(), log_args({"--session", "1000"}), env());
    // This record was in the file before the viewer started, so it shows that old content is
    // printed before new lines are followed.
    ASSERT_TRUE(viewer.wait_for_output("[task_worker:" + std::to_string(writer->pid()) + "] first\n", 60s))
        << viewer.out() << viewer.err();
    writer->write_input("appended while followed\n");
    EXPECT_TRUE(viewer.wait_for_output("] appended while followed\n", 60s)) << viewer.out();
    // wait gives -1 when the process is still running at the end of the time given.
    EXPECT_EQ(viewer.wait(500ms), -1) << "the viewer goes on while its writer runs";

    // The writer has to end first: without --watch, its end is what lets the viewer finish.
    writer->close_input();
    EXPECT_EQ(writer->wait(20s), 0);
    EXPECT_EQ(viewer.wait(60s), 0) << viewer.err();
}

TEST_F(LogViewer, WatchSwitchesOnlyToSessionsCreatedAfterItStarted) {
    write_file(logs() / "100" / "1-0.log", header("main", 1) + record(0, 3, "chosen session"));
    write_file(logs() / "150" / "1-0.log", header("main", 1) + record(0, 3, "existing newer session"));
    LiveProcess viewer(quorel::testing::quorel_binary().string(), log_args({"--session", "100", "--watch"}), env());
    ASSERT_TRUE(viewer.wait_for_output("] chosen session\n", 60s)) << viewer.err();
    // Leaves the viewer time to notice session 150, which is newer than the chosen one but was
    // there at the start and must not cause a switch.
    EXPECT_FALSE(viewer.wait_for_output("DETECTED", 1200ms));

    write_file(logs() / "200" / "7-0.log", header("main", 7) + record(0, 3, "new session"));
    ASSERT_TRUE(viewer.wait_for_output("[main:7] new session\n", 60s)) << viewer.out() << viewer.err();
    const std::string& out = viewer.out();
    const auto notice = out.find("\n\nDETECTED NEW SESSION: 200, SWITCHING TO IT\n\n\n");
    ASSERT_NE(notice, std::string::npos) << out;
    EXPECT_LT(notice, out.find("] new session\n"));
    EXPECT_EQ(out.find("existing newer session"), std::string::npos);
    EXPECT_EQ(viewer.wait(300ms), -1) << "with --watch the viewer does not end by itself";
}

// One bad line (text that is not UTF-8, or not a record) costs that line
// only, and a file whose header is not there yet costs nothing else: every
// other record is shown, and with --watch the viewer keeps switching.
TEST_F(LogViewer, ShowsEveryRecordPastBadLinesAndHeaderlessFiles) {
    write_file(logs() / "100" / "1-0.log", header("main", 1) + record(1, 3, "before") + "caf\xc3 \xff\n" +
                                               "not json\n" + record(4, 3, "after"));
    write_file(logs() / "100" / "2-0.log", "");
    const auto result = run_quorel(log_args({"--session", "100"}), env());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("] before\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("] after\n"), std::string::npos) << result.out << result.err;
    EXPECT_NE(result.out.find("Skipped line 3 of log file 1-0.log"), std::string::npos) << result.out;

    LiveProcess viewer(quorel::testing::quorel_binary().string(), log_args({"--session", "100", "--watch"}), env());
    ASSERT_TRUE(viewer.wait_for_output("] after\n", 60s)) << viewer.out() << viewer.err();
    // This file never gets a header during the test, and must not hold back the records of the
    // file beside it.
    write_file(logs() / "200" / "7-0.log", "");
    write_file(logs() / "200" / "8-0.log", header("main", 8) + record(5, 3, "new session"));
    EXPECT_TRUE(viewer.wait_for_output("[main:8] new session\n", 60s)) << viewer.out() << viewer.err();
    EXPECT_EQ(viewer.wait(300ms), -1) << "with --watch the viewer does not end by itself";
}

}  // namespace
