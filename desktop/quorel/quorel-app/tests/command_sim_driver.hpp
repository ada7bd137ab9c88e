#pragma once

// quorel-command-sim under a home of its own, driven one batch of commands at
// a time and answering dialogs from a file that the test fills as it goes.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run_process.hpp"

namespace quorel::testing {

class CommandSim {
public:
    // `env`: variables set on top of the simulator's test environment.
    explicit CommandSim(std::vector<std::string> args = {}, const std::map<std::string, std::string>& env = {});
    // Ends the simulator's input and expects it to exit cleanly.
    ~CommandSim();
    CommandSim(const CommandSim&) = delete;
    CommandSim& operator=(const CommandSim&) = delete;

    // Sends the commands (one per line) and returns what the simulator printed,
    // up to the moment every handler they started has ended.
    std::vector<std::string> run(const std::string& commands);

    // Queues the answer to a later dialog.
    void answer(const std::string& answer);
    // The dialogs shown so far, one JSON line each.
    std::string dialogs() const;
    const std::string& out() const { return sim_.out(); }
    const std::string& err() const { return sim_.err(); }
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path projects() const { return home_.path() / "Quorel Projects"; }

private:
    TempDir home_;
    LiveProcess sim_;
};

}  // namespace quorel::testing
