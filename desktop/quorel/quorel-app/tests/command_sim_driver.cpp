/*
 * Drives the simulator process in batches: run() writes commands followed by a marker command,
 * waits for the marker's event and returns the lines printed since the batch began, without the
 * marker's own. Answers and shown dialogs travel through two files in the home directory, whose
 * paths the process gets in its environment. The destructor closes the input and checks the exit
 * status.
 */
#include "command_sim_driver.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

namespace quorel::testing {
namespace {

using namespace std::chrono_literals;

// An event the simulator prints once everything sent before it has been
// handled, so that it marks the end of a batch.
const std::string kMark = R"({"kind":{"kind":"request.event.track","name":"mark"}})";

std::map<std::string, std::string> sim_env(const std::filesystem::path& home,
                                           const std::map<std::string, std::string>& extra) {
    auto env = test_env(home);
    for (const auto& [name, value] : extra) {
        env[name] = value;
    }
    // Set after the extra variables, so a test cannot redirect these two away from the files that
    // answer() and dialogs() use.
    env["QUOREL_DIALOG_ANSWERS"] = (home / "answers").string();
    env["QUOREL_DIALOG_LOG"] = (home / "dialogs").string();
    std::ofstream(home / "answers").flush();
    return env;
}

}  // namespace

// home_ is declared before sim_, so its path is valid here and the directory outlives the process
// object.
CommandSim::CommandSim(std::vector<std::string> args, const std::map<std::string, std::string>& env)
    : sim_(std::string(QUOREL_BIN_DIR) + "/quorel-command-sim", args, sim_env(home_.path(), env)) {}

CommandSim::~CommandSim() {
    sim_.close_input();
    EXPECT_EQ(sim_.wait(30s), 0) << sim_.err();
}

std::vector<std::string> CommandSim::run(const std::string& commands) {
    // The output accumulates, so an earlier batch's marker must not count.
    const std::size_t from = sim_.out().size();
    sim_.write_input(commands + "\nwait\n" + kMark + "\nwait\n");
    EXPECT_TRUE(sim_.wait_for_output("event desktop.mark {}\n", 40s, from)) << commands << '\n' << sim_.err();
    std::vector<std::string> lines;
    const std::string text = sim_.out().substr(from);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find(R"("name":"mark")") == std::string::npos && line != "event desktop.mark {}") {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

void CommandSim::answer(const std::string& answer) {
    std::ofstream(home_.path() / "answers", std::ios::app) << answer << '\n';
}

std::string CommandSim::dialogs() const {
    std::ifstream file(home_.path() / "dialogs", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace quorel::testing
