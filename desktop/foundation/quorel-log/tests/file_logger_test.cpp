/*
 * Checks the session lock, the log file writer and the JSON line decoder against real files in
 * temporary folders. A file logger takes a free name built from the process id, writes a header
 * line and keeps a shared lock on the session folder while it lives. An exclusive lock attempt is
 * therefore the probe for whether a session is in use. Lines are compared as text, so the tests
 * pin down the format on disk as well as the behaviour.
 */
#include <unistd.h>

#include <initializer_list>
#include <latch>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorel_log/log_line.hpp"
#include "quorel_log/logger/file.hpp"
#include "quorel_log/reader/session_lock.hpp"
#include "test_support.hpp"

namespace {

using quorel_log::Level;
using quorel_log::LevelFilter;
using quorel_log::logger::file::create_log_file;
using quorel_log::reader::input::lock_session_shared;
using quorel_log::reader::input::try_lock_session_exclusive;
using quorel_log::test::read_lines;
using quorel_log::test::TempDir;

std::string own_pid() { return std::to_string(getpid()); }

// Two shared locks coexist, and an exclusive attempt fails while they are held. The inner scope
// ends both, after which the same attempt succeeds.
TEST(SessionLock, ExclusiveTestFailsWhileAnyWriterHoldsTheSessionEvenInThisProcess) {
    TempDir dir;
    {
        auto writer = lock_session_shared(dir.path());
        ASSERT_TRUE(writer.has_value()) << writer.error().message;
        auto second_writer = lock_session_shared(dir.path());
        ASSERT_TRUE(second_writer.has_value());

        auto test = try_lock_session_exclusive(dir.path());
        ASSERT_FALSE(test.has_value());
        // would_block tells a held lock apart from an I/O failure, which the next test covers with
        // a folder that does not exist.
        EXPECT_TRUE(test.error().would_block());
    }
    auto test = try_lock_session_exclusive(dir.path());
    ASSERT_TRUE(test.has_value());
    // The lock file stays in the folder and stays empty: only the lock on it carries meaning, not
    // its content.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "lock"), 0u);
}

TEST(SessionLock, MissingFolderIsAnIoErrorNotWouldBlock) {
    TempDir dir;
    auto test = try_lock_session_exclusive(dir.path() / "absent");
    ASSERT_FALSE(test.has_value());
    EXPECT_FALSE(test.error().would_block());
    EXPECT_EQ(test.error().message, "No such file or directory");
}

TEST(FileLogger, WritesHeaderThenOneLinePerRecordWithEscapes) {
    TempDir dir;
    auto logger = create_log_file(LevelFilter::Info, "main", dir.path());
    ASSERT_TRUE(logger.has_value()) << logger.error().message;
    EXPECT_EQ((*logger)->path(), dir.path() / (own_pid() + "-0.log"));

    struct Case {
        std::string_view message;
        std::string_view args_json;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"line\nfeed\ttab \"quote\" back\\slash", R"("line\nfeed\ttab \"quote\" back\\slash")"},
        {std::string_view("\x01\x08\x0c\r\x1f\x7f/", 7), "\"\\u0001\\b\\f\\r\\u001f\x7f/\""},
        {"grüße ✓", "\"grüße ✓\""},
        {"", "\"\""},
        // A window title or path that is not UTF-8 must not make the line unreadable.
        {"title \xff\xfe caf\xc3", "\"title \xef\xbf\xbd\xef\xbf\xbd caf\xef\xbf\xbd\""},
    };
    for (const Case& c : cases) {
        (*logger)->log({{Level::Info, "quorel::test"}, c.message});
    }
    (*logger)->log({{Level::Debug, "quorel::test"}, "above the file's level"});

    const auto lines = read_lines((*logger)->path());
    // One header plus one line per case. The debug record adds none, because the file was opened
    // at Info, and the escaped line feed in the second case must not split its record in two.
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    // Doubled braces are how fmt writes a literal brace, so the expected text has single ones.
    EXPECT_EQ(lines[0], fmt::format(R"({{"name":"main","pid":{}}})", getpid()));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].message);
        const std::string& line = lines[i + 1];
        ASSERT_TRUE(line.starts_with(R"({"time":)"));
        const std::size_t level_at = line.find(R"(,"level":3,"args":)");
        ASSERT_NE(level_at, std::string::npos);
        // A count of milliseconds since 1970 has thirteen digits from 2001 until 2286, so the
        // level must start exactly thirteen characters after the time key.
        EXPECT_EQ(level_at, std::string_view(R"({"time":)").size() + 13) << "a thirteen-digit time";
        EXPECT_EQ(line.substr(level_at + std::string_view(R"(,"level":3,"args":)").size()),
                  std::string(cases[i].args_json) + "}");
    }
}

TEST(LogLine, ReadsHeadersAndRecordsByTheRecordRules) {
    struct HeaderCase {
        std::string_view line;
        std::string_view name;
        std::uint32_t pid;
    };
    // Fields may come in any order, unknown ones are skipped, and an array is read by position.
    // 4294967295 is the largest process id that fits.
    for (const HeaderCase& c : std::initializer_list<HeaderCase>{
             {R"({"name":"main","pid":812})", "main", 812},
             {R"({"pid":4294967295,"extra":[1,{}],"name":"player"})", "player", 4294967295u},
             {R"(["log",0])", "log", 0},
         }) {
        SCOPED_TRACE(c.line);
        auto header = quorel_log::decode_log_header(c.line);
        ASSERT_TRUE(header.has_value()) << header.error().message;
        EXPECT_EQ(header->name, c.name);
        EXPECT_EQ(header->pid, c.pid);
    }
    struct RecordCase {
        std::string_view line;
        std::int64_t time;
        std::uint64_t level;
        std::string_view args;
    };
    // The decoder hands the level back as a plain number, so 0 and 9 come through unchanged.
    // Blanks after the closing brace are allowed, unlike the second object among the failures
    // below.
    for (const RecordCase& c : std::initializer_list<RecordCase>{
             {R"({"time":1734267512345,"level":3,"args":"Exiting the main process"})", 1734267512345, 3,
              "Exiting the main process"},
             {R"({"time":-5,"level":0,"args":"a\nb\t\"c\" \u0001 grüße"})", -5, 0, "a\nb\t\"c\" \x01 grüße"},
             {R"({"args":"","level":9,"time":0} )", 0, 9, ""},
             {R"([1,5,"x"])", 1, 5, "x"},
         }) {
        SCOPED_TRACE(c.line);
        auto record = quorel_log::decode_log_record(c.line);
        ASSERT_TRUE(record.has_value()) << record.error().message;
        EXPECT_EQ(record->time, c.time);
        EXPECT_EQ(record->level, c.level);
        EXPECT_EQ(record->args, c.args);
        // Written back, the line reads the same.
        std::string again;
        quorel_log::append_record_json(again, record->time, record->level, record->args);
        auto reread = quorel_log::decode_log_record(again);
        ASSERT_TRUE(reread.has_value()) << again;
        EXPECT_EQ(reread->args, c.args);
    }
    struct FailureCase {
        std::string_view line;
        std::string_view message;
        bool header;
    };
    // 4294967296 is one more than 32 bits can hold. The first case fixes the position as well: its
    // line is 15 characters long, and the missing field is noticed at the closing brace, column
    // 15.
    for (const FailureCase& c : std::initializer_list<FailureCase>{
             {R"({"name":"main"})", "missing field `pid` at line 1 column 15", true},
             {R"({"name":"main","pid":4294967296})", "invalid value: integer `4294967296`, expected u32", true},
             {R"({"name":"main","pid":-1})", "invalid value: integer `-1`, expected u32", true},
             {R"({"name":"main","pid":1.0})", "invalid type: floating point `1.0`, expected u32", true},
             {R"({"time":1,"level":3})", "missing field `args`", false},
             {R"({"time":1.5,"level":3,"args":""})", "invalid type: floating point `1.5`, expected i64", false},
             {R"({"time":1,"level":-1,"args":""})", "invalid value: integer `-1`, expected u64", false},
             {R"({"time":1,"time":2,"level":3,"args":""})", "duplicate field `time`", false},
             {R"({"time":1,"level":3,"args":""}{})", "trailing characters", false},
             {R"({"time":1,"level":3,"args":"x)", "EOF while parsing a string", false},
         }) {
        SCOPED_TRACE(c.line);
        const auto message = c.header ? quorel_log::decode_log_header(c.line).error().message
                                      : quorel_log::decode_log_record(c.line).error().message;
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    }
}

TEST(FileLogger, NumbersFilesPerProcessIdUpToOneHundred) {
    TempDir dir;
    // A folder with a candidate's name takes that name too.
    std::filesystem::create_directory(dir.path() / (own_pid() + "-1.log"));
    std::vector<std::unique_ptr<quorel_log::logger::file::FileLogger>> loggers;
    // Numbers 0 to 99 give one hundred names, and the folder made above occupies one of them,
    // which leaves 99 files to create.
    for (int i = 0; i < 99; ++i) {
        auto logger = create_log_file(LevelFilter::Info, "main", dir.path());
        ASSERT_TRUE(logger.has_value()) << logger.error().message;
        loggers.push_back(std::move(*logger));
    }
    EXPECT_EQ(loggers[0]->path().filename(), own_pid() + "-0.log");
    // The second logger skips the occupied number 1, so from here on the number is one ahead of
    // the index, up to 99 at index 98.
    EXPECT_EQ(loggers[1]->path().filename(), own_pid() + "-2.log");
    EXPECT_EQ(loggers[98]->path().filename(), own_pid() + "-99.log");

    auto too_many = create_log_file(LevelFilter::Info, "main", dir.path());
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().message, "Failed to find a unique log file name");
}

// Names are taken by creating the file exclusively: a link planted under a
// candidate name is never followed (its target keeps its content), and
// loggers started at the same moment in one process never share a file.
TEST(FileLogger, CandidateNamesAreTakenExclusively) {
    TempDir dir;
    quorel_log::test::write_file(dir.path() / "target", "keep me");
    std::filesystem::create_symlink(dir.path() / "target", dir.path() / (own_pid() + "-0.log"));
    // This link's target does not exist. Creating without exclusivity would follow the link and
    // make "nowhere"; exclusive creation fails on any link, so the logger moves on to number 2.
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / (own_pid() + "-1.log"));
    auto logger = create_log_file(LevelFilter::Info, "main", dir.path());
    ASSERT_TRUE(logger.has_value()) << logger.error().message;
    EXPECT_EQ((*logger)->path().filename(), own_pid() + "-2.log");
    EXPECT_EQ(quorel_log::test::read_file(dir.path() / "target"), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
    // Resets the pointer inside the expected, which destroys the logger before the rounds below
    // begin.
    logger->reset();

    constexpr int kRounds = 20;
    constexpr int kLoggers = 6;
    for (int round = 0; round < kRounds; ++round) {
        TempDir session;
        std::vector<std::unique_ptr<quorel_log::logger::file::FileLogger>> loggers(kLoggers);
        // The latch holds each thread until all six have arrived, so that they compete for the
        // same candidate names at nearly the same moment.
        std::latch start(kLoggers);
        std::vector<std::thread> threads;
        for (auto& slot : loggers) {
            // Capturing slot by reference binds to the vector element itself, so each thread fills
            // its own place. The vector was sized beforehand and never grows, which keeps those
            // references valid.
            threads.emplace_back([&] {
                start.arrive_and_wait();
                auto created = create_log_file(LevelFilter::Info, "main", session.path());
                if (created) {
                    slot = std::move(*created);
                }
            });
        }
        // The results may be read only after the joins, which make the threads' writes visible
        // here.
        for (auto& thread : threads) {
            thread.join();
        }
        std::set<std::filesystem::path> paths;
        for (const auto& created : loggers) {
            ASSERT_TRUE(created);
            paths.insert(created->path());
            // Two loggers sharing a file would leave two headers in it; the set of paths below
            // catches the same mistake by its size.
            EXPECT_EQ(read_lines(created->path()).size(), 1u) << "exactly one header in " << created->path();
        }
        ASSERT_EQ(paths.size(), static_cast<std::size_t>(kLoggers)) << "round " << round;
    }
}

TEST(FileLogger, MissingSessionFolderIsNeverCreated) {
    TempDir dir;
    // The logger expects an existing session folder, and a failed attempt must not leave one
    // behind.
    auto logger = create_log_file(LevelFilter::Info, "main", dir.path() / "123");
    ASSERT_FALSE(logger.has_value());
    EXPECT_EQ(logger.error().message, "Log directory does not exist");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "123"));
}

TEST(FileLogger, HoldsTheSessionSharedForItsLifetime) {
    TempDir dir;
    auto logger = create_log_file(LevelFilter::Info, "main", dir.path());
    ASSERT_TRUE(logger.has_value());
    EXPECT_TRUE(try_lock_session_exclusive(dir.path()).error().would_block());
    // Destroying the logger is what releases the shared lock, so the same exclusive attempt now
    // succeeds.
    logger->reset();
    EXPECT_TRUE(try_lock_session_exclusive(dir.path()).has_value());
}

}  // namespace
