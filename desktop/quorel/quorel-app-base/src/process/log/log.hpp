#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorel::process::log {

struct LogArgs {
    std::optional<std::string> session;
    bool list = false;
    bool watch = false;
    std::optional<std::filesystem::path> override_log_path;
};

// The log viewer process kind.
void run(const LogArgs& args);

}  // namespace quorel::process::log
