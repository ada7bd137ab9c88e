#pragma once

// The collector of old log sessions: keeps the newest sessions of a logs
// folder and removes the older ones that no running process writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorel_log::logger::gc {

inline constexpr std::string_view kTarget = "quorel_log::logger::gc";

// Runs `collect` once on a detached thread named "log-gc".
void spawn(std::filesystem::path log_folder, unsigned kept_sessions);

// One collection run. Of the entries whose names read as session ids, all
// but the `kept_sessions` newest are removed, each only while its exclusive
// session lock is held; a session in use is reported and stays.
void collect(const std::filesystem::path& log_folder, unsigned kept_sessions);

}  // namespace quorel_log::logger::gc
