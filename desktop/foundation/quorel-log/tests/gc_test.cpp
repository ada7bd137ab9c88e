/*
 * Runs the session collector on temporary folders and compares what remains on disk and what was
 * logged. Names that parse as numbers are candidates, the smallest numbers count as the oldest,
 * and those beyond the number to keep are removed unless their lock cannot be taken. The fixture
 * supplies the folder and a log capture that outlives the single test.
 */
#include "quorel_log/logger/gc.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "quorel_log/reader/session_lock.hpp"
#include "test_support.hpp"

namespace {

using quorel_log::Level;
using quorel_log::logger::gc::collect;
using quorel_log::test::Capture;
using quorel_log::test::CapturedRecord;
using quorel_log::test::TempDir;

class Gc : public testing::Test {
protected:
    // The capture is shared between tests, so taking its records here drops whatever earlier tests
    // left behind.
    Gc() : capture_(Capture::install()) { capture_.take(); }

    void make_sessions(std::initializer_list<std::string_view> names) {
        for (std::string_view name : names) {
            std::filesystem::create_directory(dir_.path() / name);
        }
    }
    // Directory iteration has no fixed order, so names are sorted as text, which puts "1000"
    // before "999" in the expectations.
    std::vector<std::string> remaining() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
    Capture& capture_;
};

constexpr std::string_view kTarget = "quorel_log::logger::gc";

TEST_F(Gc, FiveOrFewerSessionsStayAndNothingIsLogged) {
    make_sessions({"1", "2", "3", "4", "5"});
    collect(dir_.path(), 5);
    EXPECT_EQ(remaining(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_TRUE(capture_.take().empty());
}

TEST_F(Gc, RemovesTheOldestByNumberAndSkipsNamesThatAreNotIds) {
    // 999 is older than 1000 although it sorts after it as text; +5, -5 and
    // 0005 read as 5, -5 and 5.
    make_sessions({"999", "1000", "1001", "1002", "+5", "-5", "0005", "abc", "12abc", "99999999999999999999"});
    std::filesystem::create_directory(dir_.path() / "1000" / "nested");
    quorel_log::test::write_file(dir_.path() / "1000" / "nested" / "1-0.log", "x");
    collect(dir_.path(), 5);
    // Seven names parse, so two go to leave five: -5, and of the two that read as 5 the one
    // written +5. Twenty nines do not fit 64 bits, so that name is skipped like the ones with
    // letters.
    EXPECT_EQ(remaining(), (std::vector<std::string>{"0005", "1000", "1001", "1002", "12abc", "999",
                                                     "99999999999999999999", "abc"}));
    auto records = capture_.take();
    // The warnings may arrive in any directory order; sorting by message makes the comparison
    // stable.
    std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.message < b.message; });
    EXPECT_EQ(
        records,
        (std::vector<CapturedRecord>{
            {Level::Warn, std::string(kTarget), "Skipping invalid session directory GC: \"12abc\""},
            {Level::Warn, std::string(kTarget), "Skipping invalid session directory GC: \"99999999999999999999\""},
            {Level::Warn, std::string(kTarget), "Skipping invalid session directory GC: \"abc\""},
        }));
}

TEST_F(Gc, ASessionInUseOrAFileStaysAndIsNotReplacedByAYoungerOne) {
    make_sessions({"1", "3", "4", "5", "6", "7"});
    quorel_log::test::write_file(dir_.path() / "2", "");  // a plain file counts as a candidate
    // Holds session 1 as a running logger would. With the plain file there are seven candidates
    // and four to keep, so exactly three are tried.
    auto writer = quorel_log::reader::input::lock_session_shared(dir_.path() / "1");
    ASSERT_TRUE(writer.has_value());

    collect(dir_.path(), 4);
    // 1 (in use), 2 (a file) and 3 were the three oldest: only 3 went.
    EXPECT_EQ(remaining(), (std::vector<std::string>{"1", "2", "4", "5", "6", "7"}));
    const auto records = capture_.take();
    // The records follow the ids: first the held session 1, then the file 2, where no lock file
    // can be opened because it is not a folder. Neither failure stops the removal of 3.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].message,
              "Failed to acquire lock for log session directory GC: "
              "the session lock is held by another process");
    EXPECT_EQ(records[1].message, "Failed to acquire lock for log session directory GC: Not a directory");
}

TEST_F(Gc, MissingFolderEndsQuietly) {
    // A log folder that does not exist yet is not an error, so not even a warning may appear.
    collect(dir_.path() / "absent", 5);
    EXPECT_TRUE(capture_.take().empty());
}

}  // namespace
