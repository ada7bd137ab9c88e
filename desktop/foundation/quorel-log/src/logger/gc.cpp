#include "quorel_log/logger/gc.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorel_log/log.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_log/reader/session_lock.hpp"
#include "quorel_log/session_id.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/thread.hpp"

namespace quorel_log::logger::gc {
namespace {

struct Candidate {
    std::filesystem::path path;
    std::int64_t id;
};

}  // namespace

void spawn(std::filesystem::path log_folder, unsigned kept_sessions) {
    try {
        // No owner joins it: it only removes the folders of sessions that
        // have ended, and the process may end in the middle of that (the
        // next start collects the rest); a join would hold every exit for a
        // slow disk.
        quorel_sys::spawn_thread("log-gc", [log_folder = std::move(log_folder), kept_sessions] {
            collect(log_folder, kept_sessions);
        }).detach();
    } catch (const std::system_error& error) {
        quorel_log::error(kTarget, "Failed to spawn log GC thread: {}", error.code().message());
    }
}

void collect(const std::filesystem::path& log_folder, unsigned kept_sessions) {
    std::error_code error;
    static_cast<void>(std::filesystem::status(log_folder, error));
    if (error) {
        return;
    }
    std::filesystem::directory_iterator it(log_folder, error);
    if (error) {
        quorel_panic::panic("Failed to read log directory: {}", error.message());
    }
    std::vector<Candidate> candidates;
    const std::filesystem::directory_iterator end;
    while (it != end) {
        const std::string name = quorel_sys::file_name_text(it->path());
        if (auto id = parse_session_id(name)) {
            candidates.push_back({it->path(), *id});
        } else {
            quorel_log::warn(kTarget, "Skipping invalid session directory GC: {:?}", name);
        }
        it.increment(error);
        if (error) {
            // The listing cannot go on past a failed entry.
            quorel_log::error(kTarget, "Failed to read log directory entry for GC: {}", error.message());
            break;
        }
    }
    if (candidates.size() <= kept_sessions) {
        return;
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    const std::size_t excess = candidates.size() - kept_sessions;
    for (std::size_t i = 0; i < excess; ++i) {
        const std::filesystem::path& folder = candidates[i].path;
        auto lock = reader::input::try_lock_session_exclusive(folder);
        if (!lock) {
            quorel_log::error(kTarget, "Failed to acquire lock for log session directory GC: {}", lock.error().message);
            continue;
        }
        std::filesystem::remove_all(folder, error);
        if (error) {
            quorel_log::error(kTarget, "Failed to remove old log session directory GC: {}", error.message());
        }
        // The lock file was inside the folder; the guard only unlocks and closes.
    }
}

}  // namespace quorel_log::logger::gc
