// The developer tool `quorel-store-sim`, run as a process over the command
// scripts in tests/data/sim: each `<name>.commands` must print
// `<name>.expected`. New ids count up (`--sequential-ids`); creation times
// read the wall clock and are written as "<now>".

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace quorel_store_core {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string run_sim(const std::string& script) {
    const std::string command = std::string(QUOREL_BIN_DIR) + "/quorel-store-sim --sequential-ids < " + script;
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, read);
    }
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return output;
}

std::string normalized(const std::string& output) {
    static const std::regex kWallClock("\"created_at\":[0-9]{9,}(\\.[0-9]+)?");
    return std::regex_replace(output, kWallClock, "\"created_at\":\"<now>\"");
}

TEST(StoreSim, CommandScripts) {
    for (const char* name : {"asymmetric", "errors", "timeline"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string(QUOREL_TEST_DATA_DIR) + "/sim/" + name;
        const std::string expected = read_file(base + ".expected");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(normalized(run_sim(base + ".commands")), expected);
    }
}

}  // namespace
}  // namespace quorel_store_core
