#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorel::logging {

struct LoggingOptions {
    std::string name;
    std::optional<std::filesystem::path> log_folder;
    bool master = false;
    bool breadcrumbs = false;
    bool terminal_on_stderr = false;
};

// Installs the process-wide logger and the panic hook; stops the process when
// the logger cannot start.
void init(const LoggingOptions& options);

}  // namespace quorel::logging
