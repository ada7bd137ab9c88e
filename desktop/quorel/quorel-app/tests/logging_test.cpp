/*
 * Starts log writer processes and compares the files, output and session folders they leave with
 * what is expected. The first test feeds the same five input lines to a writer under each of three
 * execution scopes, and reads its file back through lines_of and records_of once the writer has
 * exited. The second starts a master among old session folders and waits until only five are left.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_test_process.hpp"
#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The "args" and "level" of each record line, as "level:args".
std::vector<std::string> records_of(const fs::path& path) {
    std::vector<std::string> records;
    const auto lines = lines_of(path);
    // Starts at 1 to pass over the header; an empty file gives no records.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const auto level = line.find("\"level\":");
        const auto args = line.find(",\"args\":\"");
        // 8 and 9 are the lengths of the two search texts, and 11 adds the closing quote and brace
        // to the 9, so args must be the last field. {"time":0,"level":3,"args":"hello"} gives
        // "3:hello".
        records.push_back(line.substr(level + 8, 1) + ":" + line.substr(args + 9, line.size() - args - 11));
    }
    return records;
}

TEST(Logging, ScopeLevelMutedTargetsAndPanicsInTheSessionFile) {
    struct Case {
        std::string scope;
        std::vector<std::string> records;
    };
    // Only "dev" keeps the debug record. The muted error is expected in no row.
    const Case cases[] = {
        {"", {"3:hello", "1:thread 'worker' panicked at 'boom'", "3:done"}},
        {"velsarin", {"3:hello", "1:thread 'worker' panicked at 'boom'", "3:done"}},
        {"dev", {"3:hello", "4:detail", "1:thread 'worker' panicked at 'boom'", "3:done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope);
        quorel::testing::TempDir home;
        const fs::path logs = home.path() / "logs";
        fs::create_directories(logs / "2000");
        auto writer = quorel::testing::start_log_writer(home.path(), logs, "task_worker", false, "2000",
                                                        {{"QUOREL_EXECUTION_SCOPE", c.scope}});
        const auto pid = writer->pid();
        // The lines are handled in order, so waiting for the last one covers all five.
        writer->write_input("hello\ndebug detail\nmute noisy\npanic boom\ndone\n");
        ASSERT_TRUE(writer->wait_for_output("] done\n", 20s)) << writer->out() << writer->err();
        writer->close_input();
        ASSERT_EQ(writer->wait(20s), 0) << writer->err();

        const fs::path file = logs / "2000" / fmt::format("{}-0.log", pid);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(lines_of(file)[0], fmt::format(R"({{"name":"task_worker","pid":{}}})", pid));
        EXPECT_EQ(records_of(file), c.records);
        EXPECT_NE(writer->err().find(fmt::format("[ERROR] [task_worker:{}] thread 'worker' panicked at 'boom'\n", pid)),
                  std::string::npos)
            << writer->err();
        EXPECT_EQ(writer->out().find("noisy"), std::string::npos);
        EXPECT_EQ(writer->err().find("noisy"), std::string::npos);
    }
}

TEST(Logging, MasterStartsASessionAndKeepsTheNewestFive) {
    quorel::testing::TempDir home;
    const fs::path logs = home.path() / "logs";
    for (int id : {1, 2, 3, 4, 5, 6, 7}) {
        fs::create_directories(logs / std::to_string(id));
    }
    // Session 7 exists and is handed down, yet a master must open one of its own.
    auto master = quorel::testing::start_log_writer(home.path(), logs, "main", true, "7");
    const std::string session = quorel::testing::session_of(*master);
    EXPECT_NE(session, "7") << "an inherited session id is replaced";
    ASSERT_TRUE(fs::is_directory(logs / session));

    // The collector runs on its own thread; the master waits for input meanwhile.
    std::vector<std::string> remaining;
    // At most 200 waits of 50 ms, about ten seconds.
    for (int attempt = 0; attempt < 200; ++attempt) {
        remaining.clear();
        for (const auto& entry : fs::directory_iterator(logs)) {
            remaining.push_back(entry.path().filename().string());
        }
        if (remaining.size() <= 5) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    // Sorted as text: the new id comes first as long as it begins with a digit below 4. With
    // sessions 4 to 7 it makes up the five.
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, (std::vector<std::string>{session, "4", "5", "6", "7"}));
    master->close_input();
    EXPECT_EQ(master->wait(20s), 0);
}

}  // namespace
