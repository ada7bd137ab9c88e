#include "quorel_log/reader/session.hpp"

#include <algorithm>

#include "quorel_log/log.hpp"
#include "quorel_log/session_id.hpp"
#include "quorel_log/utc_time.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_log::reader::session {

std::string format_start_time(const SessionInfo& info) {
    // Every listed session has a calendar form: list_sessions skips the others.
    const auto value = utc_from_unix_seconds(info.start_time.time_since_epoch().count());
    return value ? format_utc_date_time(*value) : "unknown";
}

std::expected<std::vector<SessionInfo>, Error> list_sessions(const std::filesystem::path& log_folder) {
    std::error_code error;
    static_cast<void>(std::filesystem::status(log_folder, error));
    if (error) {
        return std::vector<SessionInfo>{};
    }
    std::filesystem::directory_iterator it(log_folder, error);
    std::vector<SessionInfo> sessions;
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::string name = quorel_sys::file_name_text(it->path());
        auto seconds = parse_session_id(name);
        if (!seconds) {
            quorel_log::warn(kTarget, "Failed to parse timestamp from session id: {}, {}", name,
                             describe(seconds.error()));
            continue;
        }
        if (!utc_from_unix_seconds(*seconds)) {
            quorel_log::warn(kTarget, "Failed to parse timestamp from session id: {}", name);
            continue;
        }
        sessions.push_back({std::move(name), it->path(), std::chrono::sys_seconds(std::chrono::seconds(*seconds))});
    }
    if (error) {
        return std::unexpected(Error::io(error));
    }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const SessionInfo& a, const SessionInfo& b) { return a.start_time < b.start_time; });
    return sessions;
}

std::expected<std::unique_ptr<Session>, Error> Session::open(SessionInfo info) {
    // Any failure of the test, not only a writer's lock, counts as live: a
    // session whose state cannot be known is followed rather than cut short.
    const bool live = !input::try_lock_session_exclusive(info.path).has_value();
    std::unique_ptr<Session> session(new Session(std::move(info), live));
    auto files = TRY(input::list_log_files(session->info_.path));
    std::lock_guard lock(session->mutex_);
    for (const input::LogFile& file : files) {
        const bool known = std::any_of(session->inputs_.begin(), session->inputs_.end(),
                                       [&](const auto& input) { return input->key() == file.name; });
        if (known) {
            continue;
        }
        auto opened = TRY(input::LogInput::open(file, live));
        session->inputs_.push_back(std::move(opened));
    }
    return session;
}

NextEntry Session::next() {
    std::lock_guard lock(mutex_);
    // Refill: at most one new entry from each input that has none pending.
    std::erase_if(inputs_, [&](const std::unique_ptr<input::LogInput>& input) {
        const bool has_pending =
            std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.key == input->key(); });
        if (has_pending) {
            return false;
        }
        input::LogEntry entry;
        switch (input->try_receive(entry)) {
            case input::LogInput::Receive::Entry: pending_.push_back({input->key(), std::move(entry)}); return false;
            case input::LogInput::Receive::Empty: return false;
            case input::LogInput::Receive::Finished: return true;
        }
        return false;
    });
    // A session nobody writes any more is merged exactly: an input whose next
    // entry is still on its way could hold an older one, so wait for it. A
    // live session goes on with the entries at hand, as a quiet file must not
    // hold back the others.
    if (!live_ && pending_.size() < inputs_.size()) {
        return Waiting{};
    }
    // Hand out the oldest pending entry; among equal times the first met.
    const auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
        return a.entry.time < b.entry.time;
    });
    if (oldest != pending_.end()) {
        input::LogEntry entry = std::move(oldest->entry);
        pending_.erase(oldest);
        return entry;
    }
    if (inputs_.empty()) {
        return Finished{};
    }
    return Waiting{};
}

}  // namespace quorel_log::reader::session
