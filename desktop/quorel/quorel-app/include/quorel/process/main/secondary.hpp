#pragma once

// What a second instance of the main process does: hand its project path
// and deep link to the main process that runs, over the main listener.

#include <expected>
#include <optional>
#include <string>

namespace quorel::process::main::secondary {

// Connects as an external client, sends the open-project request, then the
// open-deep-link request (each only when given), and waits one second for
// them to leave.
std::expected<void, std::string> send_control_requests(std::optional<std::string> project_path,
                                                       std::optional<std::string> deep_link);

}  // namespace quorel::process::main::secondary
