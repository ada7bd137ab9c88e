#pragma once

// Writer processes for the log tests: this test binary run again as a driver.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "run_process.hpp"

namespace quorel::testing {

// This test binary, for helper processes that run one of its tests.
std::string self_binary();

// A helper process running LogWriterDriver.Run: it starts the process logging
// as `name` (the master when `master`) with the logs folder `logs`, prints
// "SESSION=<id>", then handles each line it reads: "debug <text>" logs a debug
// record, "mute <text>" an error under a muted target, "panic <text>" panics
// on a thread named "worker", anything else is logged as an info record.
std::unique_ptr<LiveProcess> start_log_writer(const std::filesystem::path& home, const std::filesystem::path& logs,
                                              const std::string& name, bool master, const std::string& session,
                                              std::map<std::string, std::string> extra_env = {});

// The id the writer printed.
std::string session_of(const LiveProcess& writer);

}  // namespace quorel::testing
