/*
 * Tests the log reader against session folders written by hand. Most tests build a TempDir of
 * JSON-line files, each a header line followed by records, open it through Session and poll
 * next(), which yields a LogEntry, Waiting while a writer may still add lines, or Finished. Live
 * sessions are staged by holding the folder's shared lock and putting a running process's id in
 * the header. Tests that check warnings share the process-wide Capture, so they empty it before
 * the step under test. The remaining tests cover session listing, process liveness, the JSON form
 * of an entry and calendar conversion.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "quorel_log/reader/session.hpp"
#include "quorel_log/utc_time.hpp"
#include "test_support.hpp"

namespace {

using quorel_log::reader::input::LogEntry;
using quorel_log::reader::session::Finished;
using quorel_log::reader::session::list_sessions;
using quorel_log::reader::session::NextEntry;
using quorel_log::reader::session::Session;
using quorel_log::reader::session::SessionInfo;
using quorel_log::reader::session::Waiting;
using quorel_log::test::Capture;
using quorel_log::test::TempDir;
using quorel_log::test::write_file;

// The name goes in unescaped, so it must not hold quotes, backslashes or control characters; a
// test that wants a broken header writes the text out itself.
std::string header(std::string_view name, std::uint32_t pid) {
    return fmt::format("{{\"name\":\"{}\",\"pid\":{}}}\n", name, pid);
}
// The line ends in a line feed, which the reader needs before it takes a record from a live file.
// As in header(), args is not escaped: record(1, 3, "a1") gives {"time":1,"level":3,"args":"a1"}.
std::string record(std::int64_t time, int level, std::string_view args) {
    return fmt::format("{{\"time\":{},\"level\":{},\"args\":\"{}\"}}\n", time, level, args);
}

// Without O_CREAT the file must already exist. The text goes out in one write, so a test decides
// exactly which bytes a following reader can find. A failed ASSERT leaves only this helper, not
// the calling test.
void append(const std::filesystem::path& path, std::string_view text) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Returns null when the open fails, so callers assert on the pointer before using it. EXPECT is
// used because ASSERT cannot return from a function that has a value to return.
std::unique_ptr<Session> open_session(const std::filesystem::path& folder) {
    auto session = Session::open(SessionInfo{folder.filename().string(), folder, {}});
    // The streamed part is evaluated only when the expectation fails, so error() is never asked of
    // a session that opened.
    EXPECT_TRUE(session.has_value()) << session.error().message;
    return session ? std::move(*session) : nullptr;
}

// Drains the session until it finishes, as "time:name:args" lines.
std::vector<std::string> drain(Session& session) {
    std::vector<std::string> seen;
    // The time limit turns a session that keeps answering Waiting into a test failure instead of
    // an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        NextEntry next = session.next();
        if (auto* entry = std::get_if<LogEntry>(&next)) {
            seen.push_back(fmt::format("{}:{}:{}", entry->time, *entry->name, entry->args));
        } else if (std::holds_alternative<Finished>(next)) {
            return seen;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // This failure does not stop the test: the entries read so far are still returned, and the
    // caller's comparison shows how far the session got.
    ADD_FAILURE() << "the session did not finish";
    return seen;
}

// Ten names go in; six parse to a start time and are listed in numeric order, and four are left
// out with one warning each. Sorting by name would give another order, since "+7" comes before
// "-5" as text.
TEST(ListSessions, NamesTimesAndOrder) {
    Capture& capture = Capture::install();
    // Drops records left by earlier tests in this process, so that the warnings read below belong
    // to this listing alone.
    capture.take();
    TempDir dir;
    for (std::string_view name : {"1700000000", "abc", "-5", "+7", "0007", "99999999999999999999",
                                  "-99999999999999999999", "00000000000000000001", "9223372036854775807"}) {
        std::filesystem::create_directory(dir.path() / name);
    }
    write_file(dir.path() / "12", "");  // a plain file with a numeric name is listed too

    auto sessions = list_sessions(dir.path());
    ASSERT_TRUE(sessions.has_value());
    std::vector<std::string> listed;
    for (const SessionInfo& info : *sessions) {
        listed.push_back(info.id + " " + quorel_log::reader::session::format_start_time(info));
        // The id is the name as found on disk: "0007" is not shortened to "7", or the path would
        // point nowhere.
        EXPECT_EQ(info.path, dir.path() / info.id);
    }
    // +7 and 0007 have the same start time and keep the listing order, which the
    // file system decides: compare them as a pair.
    ASSERT_EQ(listed.size(), 6u);
    // A negative id counts back from the epoch: -5 is five seconds before midnight on 1 January
    // 1970.
    EXPECT_EQ(listed[0], "-5 1969-12-31 23:59:55 UTC");
    EXPECT_EQ(listed[1], "00000000000000000001 1970-01-01 00:00:01 UTC");
    EXPECT_TRUE((listed[2] == "+7 1970-01-01 00:00:07 UTC" && listed[3] == "0007 1970-01-01 00:00:07 UTC") ||
                (listed[3] == "+7 1970-01-01 00:00:07 UTC" && listed[2] == "0007 1970-01-01 00:00:07 UTC"));
    EXPECT_EQ(listed[4], "12 1970-01-01 00:00:12 UTC");
    EXPECT_EQ(listed[5], "1700000000 2023-11-14 22:13:20 UTC");

    std::vector<std::string> warnings;
    for (const auto& captured : capture.take()) {
        EXPECT_EQ(captured.level, quorel_log::Level::Warn);
        EXPECT_EQ(captured.target, "quorel_log::reader::session");
        warnings.push_back(captured.message);
    }
    // Warnings come in the order the file system lists the names, which is not fixed, so they are
    // sorted before comparing.
    std::sort(warnings.begin(), warnings.end());
    // 9223372036854775807 fits a 64-bit integer but lies beyond the calendar range, so its warning
    // carries no parsing reason, unlike the other three.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Failed to parse timestamp from session id: -99999999999999999999, number too small "
                            "to fit in target type",
                            "Failed to parse timestamp from session id: 9223372036854775807",
                            "Failed to parse timestamp from session id: 99999999999999999999, number too large "
                            "to fit in target type",
                            "Failed to parse timestamp from session id: abc, invalid digit found in string",
                        }));
}

// A folder that does not exist counts as having no sessions, while a path that exists but is no
// folder is reported as an error.
TEST(ListSessions, MissingFolderIsEmptyAndAFileIsAnError) {
    TempDir dir;
    auto missing = list_sessions(dir.path() / "absent");
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());
    write_file(dir.path() / "file", "");
    auto file = list_sessions(dir.path() / "file");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message, "Not a directory");
}

// Times 1, 4, 5 in one file and 2, 3, 6 in the other must come out as 1 to 6, each entry with the
// name from its own file's header.
TEST(Session, FinishedSessionIsMergedByTimeAcrossFiles) {
    TempDir dir;
    write_file(dir.path() / "10-0.log",
               header("main", 10) + record(1, 3, "a1") + record(4, 3, "a4") + record(5, 1, "a5"));
    // A carriage return before the header's line feed is accepted, and a last
    // line without a line feed is still read in a file nobody writes.
    write_file(dir.path() / "11-0.log", "{\"name\":\"player\",\"pid\":11}\r\n" + record(2, 4, "b2") +
                                            record(3, 3, "b3") + R"({"time":6,"level":2,"args":"b6"})");
    // A file with only a header, and the two empty files after it, add no entries and do not keep
    // the session from finishing.
    write_file(dir.path() / "12-0.log", header("empty", 12));
    write_file(dir.path() / "a.LOG", "");
    write_file(dir.path() / "lock", "");

    auto session = open_session(dir.path());
    ASSERT_TRUE(session);
    // Nobody holds the session lock here, unlike in the tests of live sessions below.
    EXPECT_FALSE(session->live());
    EXPECT_EQ(drain(*session), (std::vector<std::string>{"1:main:a1", "2:player:b2", "3:player:b3", "4:main:a4",
                                                         "5:main:a5", "6:player:b6"}));
    // Finished is a lasting state: asking again after the end gives the same answer.
    EXPECT_TRUE(std::holds_alternative<Finished>(session->next()));
}

TEST(Session, NoLogFilesFinishesAtOnce) {
    TempDir dir;
    auto session = open_session(dir.path());
    ASSERT_TRUE(session);
    EXPECT_TRUE(std::holds_alternative<Finished>(session->next()));
}

// A file whose header cannot be read (not written yet, or not a header) is
// reported once and adds nothing; the session's other files are read. Only a
// session folder that is not there fails the open.
TEST(Session, FilesWithoutAReadableHeaderAreSkipped) {
    auto& capture = Capture::install();
    // In order: no header at all, a line that is not JSON, a header without a pid, and a name
    // whose byte 0xFF is not valid UTF-8.
    const std::string_view contents[] = {"", "not json\n", "{\"name\":\"main\"}\n", "{\"name\":\"\xff\",\"pid\":1}\n"};
    for (std::string_view content : contents) {
        SCOPED_TRACE(testing::PrintToString(content));
        TempDir dir;
        write_file(dir.path() / "1-0.log", content);
        write_file(dir.path() / "2-0.log", header("svc", 2) + record(2, 3, "other"));
        // Clears what the previous round logged; otherwise the count of exactly one report would
        // fail from the second round on.
        capture.take();
        auto session = open_session(dir.path());
        ASSERT_TRUE(session);
        EXPECT_EQ(drain(*session), (std::vector<std::string>{"2:svc:other"}));
        const auto reports = capture.take();
        // Must stop the test on failure, because the next lines index the first report.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, quorel_log::Level::Warn);
        EXPECT_EQ(reports[0].target, "quorel_log::reader::input");
        EXPECT_TRUE(reports[0].message.starts_with("Skipped log file 1-0.log: ")) << reports[0].message;
    }
    // The temporary TempDir lives until the end of this statement, so its folder exists during the
    // open and only "absent" does not.
    auto missing = Session::open(SessionInfo{"x", TempDir().path() / "absent", {}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Log path does not exist");
}

// Text that is not UTF-8, lines that are not records and lines past the
// length bound are each reported once and skipped; every record after them
// still comes out.
TEST(Session, MalformedLinesAreReportedAndSkipped) {
    auto& capture = Capture::install();
    TempDir dir;
    // The args alone are as long as the bound, so the JSON around them takes the line past it.
    const std::string too_long = record(2, 3, std::string(quorel_log::reader::input::LineReader::kMaxLineLength, 'x'));
    write_file(dir.path() / "1-0.log", header("main", 1) + record(1, 3, "kept") + "not json\n" + too_long +
                                           record(3, 3, "caf\xc3") + "{\"time\":4,\"level\":3}\n" +
                                           record(5, 3, "after") + std::string(70'000, 'y'));
    write_file(dir.path() / "2-0.log", header("svc", 2) + record(2, 3, "other") + record(6, 3, "other-end"));
    capture.take();
    auto session = open_session(dir.path());
    ASSERT_TRUE(session);
    EXPECT_EQ(drain(*session), (std::vector<std::string>{"1:main:kept", "2:svc:other", "5:main:after",
                                                         "6:svc:other-end"}));
    std::vector<std::string> reports;
    for (const auto& captured : capture.take()) {
        // Keeps the part before the first colon, which names the line and file, so the test does
        // not depend on the wording of the reason.
        reports.push_back(captured.message.substr(0, captured.message.find(':')));
    }
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "Skipped line 3 of log file 1-0.log",
                           "Skipped line 4 of log file 1-0.log",
                           "Skipped line 5 of log file 1-0.log",
                           "Skipped line 6 of log file 1-0.log",
                           "Skipped line 8 of log file 1-0.log",
                       }));
}

// A stand-in writer process: its id goes into the header, and it runs until killed.
class Sleeper {
public:
    Sleeper() {
        std::string program = "/bin/sleep";
        // Should the destructor never run, the process still ends by itself after a minute; a test
        // must be done with it before then.
        std::string seconds = "60";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
    }
    ~Sleeper() { stop(); }
    // Can be called repeatedly: the id is zeroed once the process is reaped, so the destructor
    // does nothing after an explicit stop. The check matters because kill with id 0 would signal
    // the test's whole process group. Waiting here means the process is fully gone on return.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = 0;
};

// Returns the first answer other than Waiting, or Waiting itself once the limit has passed. Tests
// use it both ways: with a long limit to wait for an entry, and with a short one to show that none
// comes. At least one next() is made whatever the limit.
NextEntry next_non_waiting(Session& session, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    NextEntry next = session.next();
    while (std::holds_alternative<Waiting>(next) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        next = session.next();
    }
    return next;
}

TEST(Session, LiveSessionFollowsItsFileUntilTheWriterEnds) {
    TempDir dir;
    Sleeper writer;
    // Held until the test ends, beyond writer.stop(), so it is the end of the process and not the
    // release of the lock that lets the session finish.
    auto held = quorel_log::reader::input::lock_session_shared(dir.path());
    ASSERT_TRUE(held.has_value());
    const auto file = dir.path() / fmt::format("{}-0.log", writer.pid());
    write_file(file, header("main", writer.pid()) + record(1, 3, "first"));

    auto session = open_session(dir.path());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->live());
    auto first = next_non_waiting(*session, std::chrono::seconds(5));
    ASSERT_TRUE(std::holds_alternative<LogEntry>(first));
    EXPECT_EQ(std::get<LogEntry>(first).args, "first");
    EXPECT_TRUE(std::holds_alternative<Waiting>(next_non_waiting(*session, std::chrono::milliseconds(300))));

    // Half a record is held back until its line feed arrives.
    const std::string second = record(2, 3, "second");
    // The first 20 bytes are {"time":2,"level":3, and so end just before the args key.
    append(file, second.substr(0, 20));
    EXPECT_TRUE(std::holds_alternative<Waiting>(next_non_waiting(*session, std::chrono::milliseconds(300))));
    append(file, second.substr(20));
    auto appended = next_non_waiting(*session, std::chrono::seconds(5));
    ASSERT_TRUE(std::holds_alternative<LogEntry>(appended));
    EXPECT_EQ(std::get<LogEntry>(appended).args, "second");

    // Once the writer has gone, what it left is read, and the session finishes.
    append(file, record(3, 3, "last"));
    writer.stop();
    EXPECT_EQ(drain(*session), (std::vector<std::string>{"3:main:last"}));
}

// A writer may have created its file without having written its header yet:
// the session opens, and the file is read once the header is there.
TEST(Session, LiveFileWithoutItsHeaderYetIsFollowed) {
    TempDir dir;
    Sleeper writer;
    auto held = quorel_log::reader::input::lock_session_shared(dir.path());
    ASSERT_TRUE(held.has_value());
    const auto file = dir.path() / fmt::format("{}-0.log", writer.pid());
    // In a session without a live writer an empty file is skipped with a warning; here it has to
    // stay followed.
    write_file(file, "");
    auto session = open_session(dir.path());
    ASSERT_TRUE(session);
    EXPECT_TRUE(std::holds_alternative<Waiting>(next_non_waiting(*session, std::chrono::milliseconds(300))));
    append(file, header("main", writer.pid()) + record(1, 3, "first"));
    auto first = next_non_waiting(*session, std::chrono::seconds(5));
    ASSERT_TRUE(std::holds_alternative<LogEntry>(first));
    EXPECT_EQ(std::get<LogEntry>(first).args, "first");
    writer.stop();
    EXPECT_TRUE(drain(*session).empty());
}

TEST(Session, DroppingAFollowedSessionEndsItsReadersPromptly) {
    TempDir dir;
    auto held = quorel_log::reader::input::lock_session_shared(dir.path());
    // The header carries this test's own process id, so the file's writer counts as running for
    // the whole test.
    write_file(dir.path() / "1-0.log", header("main", static_cast<std::uint32_t>(getpid())));
    auto session = open_session(dir.path());
    ASSERT_TRUE(session);
    EXPECT_TRUE(std::holds_alternative<Waiting>(session->next()));
    // The writer (this process) never ends: a reader that waited for it would
    // hang here until the test's time-out.
    session.reset();
    EXPECT_FALSE(session);
}

TEST(IsProcessAlive, RunningEndedAndUnreapedProcesses) {
    using quorel_log::reader::input::is_process_alive;
    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(getpid())));
    EXPECT_TRUE(is_process_alive(1));  // another user's process counts too
    // For kill, 0 means the caller's process group, and 0xFFFFFFFF becomes -1 as a pid_t, meaning
    // every process it may signal. Neither names a single process, so both must count as not
    // alive.
    EXPECT_FALSE(is_process_alive(0));
    EXPECT_FALSE(is_process_alive(0xFFFFFFFF));

    const pid_t child = fork();
    if (child == 0) {
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent,
        // which could print test output twice.
        _exit(0);
    }
    // Ended but not yet reaped: it writes nothing any more.
    for (int attempt = 0; attempt < 500 && is_process_alive(static_cast<std::uint32_t>(child)); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(child)));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(child)));
}

TEST(LogEntry, JsonForm) {
    // The quote in the name shows that serialize() escapes it.
    auto name = std::make_shared<const std::string>("ma\"in");
    EXPECT_EQ((LogEntry{"", name, -1, 3, 512}.serialize()),
              R"({"name":"ma\"in","pid":512,"time":-1,"level":3,"args":""})");
    // The args hold a real line feed, while the raw string expects a backslash and an n, which
    // keeps an entry on one line.
    EXPECT_EQ((LogEntry{"a\nb", name, 1700000000000, 1, 0}.serialize()),
              R"({"name":"ma\"in","pid":0,"time":1700000000000,"level":1,"args":"a\nb"})");
}

TEST(UtcTime, CalendarRange) {
    EXPECT_EQ(quorel_log::format_utc_date_time(*quorel_log::utc_from_unix_seconds(123456789)),
              "1973-11-29 21:33:09 UTC");
    // 2000 is a leap year although divisible by 100, because it is also divisible by 400.
    EXPECT_EQ(quorel_log::format_utc_date_time(*quorel_log::utc_from_unix_seconds(951782400)),
              "2000-02-29 00:00:00 UTC");
    EXPECT_FALSE(quorel_log::utc_from_unix_seconds(std::numeric_limits<std::int64_t>::max()).has_value());
    // This is 922337203685 seconds, about 29,000 years after 1970, so years of more than four
    // digits are in range.
    EXPECT_TRUE(quorel_log::utc_from_unix_seconds(std::numeric_limits<std::int64_t>::max() / 1000 / 10000).has_value());
}

}  // namespace
