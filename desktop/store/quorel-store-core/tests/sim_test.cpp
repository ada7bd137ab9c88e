// The developer tool `quorel-store-sim`, run as a process over the command
// scripts in tests/data/sim: each `<name>.commands` must print
// `<name>.expected`. New ids count up (`--sequential-ids`); creation times
// read the wall clock and are written as "<now>".

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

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

// Creation times (at least nine digits, a fraction allowed) read "<now>".
std::string normalized(const std::string& output) {
    constexpr std::string_view kKey = "\"created_at\":";
    const auto digits_from = [&output](std::size_t at) {
        std::size_t end = at;
        while (end < output.size() && output[end] >= '0' && output[end] <= '9') {
            ++end;
        }
        return end;
    };
    std::string result;
    std::size_t copied = 0;
    for (std::size_t at = output.find(kKey); at != std::string::npos; at = output.find(kKey, at + 1)) {
        const std::size_t number = at + kKey.size();
        std::size_t end = digits_from(number);
        if (end - number < 9) {
            continue;
        }
        if (end < output.size() && output[end] == '.' && digits_from(end + 1) > end + 1) {
            end = digits_from(end + 1);
        }
        result.append(output, copied, at - copied).append(kKey).append("\"<now>\"");
        copied = end;
    }
    return result.append(output, copied);
}

TEST(StoreSim, CommandScripts) {
    for (const char* name :
         {"app", "asymmetric", "editor", "errors", "objects", "scene_split", "scenes", "takes", "timeline"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string(QUOREL_TEST_DATA_DIR) + "/sim/" + name;
        const std::string expected = read_file(base + ".expected");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(normalized(run_sim(base + ".commands")), expected);
    }
}

}  // namespace
}  // namespace quorel_store_core
