#pragma once

// Log sessions of a logs folder: listing them, and handing out the entries of
// one session merged across its log files by time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "quorel_log/error.hpp"
#include "quorel_log/reader/input.hpp"

namespace quorel_log::reader::session {

inline constexpr std::string_view kTarget = "quorel_log::reader::session";

struct SessionInfo {
    std::string id;  // the folder's name as found ("+7" and "0007" stay as they are)
    std::filesystem::path path;
    std::chrono::sys_seconds start_time;
};

// "%Y-%m-%d %H:%M:%S UTC" of the session's start time.
std::string format_start_time(const SessionInfo& info);

// The sessions in ascending order of start time (equal times keep the listing
// order). A missing folder lists as empty; a folder that cannot be listed is
// an error. Names that are not session ids are skipped with a warning.
std::expected<std::vector<SessionInfo>, Error> list_sessions(const std::filesystem::path& log_folder);

struct Waiting {};
struct Finished {};
using NextEntry = std::variant<input::LogEntry, Waiting, Finished>;

class Session {
public:
    // Reads the log files present now; `live` when some writer holds the session.
    static std::expected<std::unique_ptr<Session>, Error> open(SessionInfo info);

    // The oldest entry at hand across the files, without waiting for any file.
    // Safe to call from several threads.
    NextEntry next();

    const SessionInfo& info() const { return info_; }
    bool live() const { return live_; }

private:
    Session(SessionInfo info, bool live) : info_(std::move(info)), live_(live) {}

    struct Pending {
        std::string key;
        input::LogEntry entry;
    };

    SessionInfo info_;
    bool live_;
    // Inputs and the one entry taken from each and not yet handed out; inputs
    // are only ever removed, and only while nothing of theirs is pending.
    // `next` from any thread holds it for the whole step.
    std::mutex mutex_;
    std::vector<std::unique_ptr<input::LogInput>> inputs_;
    std::vector<Pending> pending_;
};

}  // namespace quorel_log::reader::session
