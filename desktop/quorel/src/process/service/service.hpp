#pragma once

#include <string>

namespace quorel::process::service {

// Runs the named service until it ends; true when it finished successfully.
bool run(const std::string& service, const std::string& ipc, bool enable_gpu);

}  // namespace quorel::process::service
