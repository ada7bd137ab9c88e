#include "process/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quorel_log/logger/terminal.hpp"
#include "quorel_log/reader/session.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel/util/directory.hpp"

// The viewer runs on plain threads: the calling thread drives the reading
// loop, one more thread watches for new sessions, and each open log file has
// the reader's own thread.
namespace quorel::process::log {
namespace {

using quorel_log::reader::input::LogEntry;
using quorel_log::reader::session::Session;
using quorel_log::reader::session::SessionInfo;

constexpr auto kWaitingPause = std::chrono::milliseconds(50);
constexpr auto kWatchInterval = std::chrono::milliseconds(500);

// A mutex that hands the lock over in the order it was asked for, so a
// watcher that waits gets the current session before the reading loop takes
// it again. Locked from the reading loop's thread and the watcher's thread;
// its own `mutex_` guards only the two ticket counters.
class FairMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

struct KnownSessions {
    FairMutex mutex;
    std::vector<SessionInfo> sessions;
};

struct CurrentSession {
    FairMutex mutex;
    std::unique_ptr<Session> session;
};

// Listings and notices go to standard output in one write each, so they never
// split an entry line.
void write_stdout(std::string_view text) { static_cast<void>(quorel_sys::write_all(STDOUT_FILENO, text)); }

std::vector<SessionInfo> read_session_list(const std::filesystem::path& folder) {
    auto sessions = quorel_log::reader::session::list_sessions(folder);
    if (!sessions) {
        quorel_panic::panic("Failed to list sessions: {}", sessions.error().message);
    }
    return std::move(*sessions);
}

std::unique_ptr<Session> open_session(const SessionInfo& info) {
    auto session = Session::open(info);
    if (!session) {
        quorel_panic::panic("Failed to open session: {}", session.error().message);
    }
    return std::move(*session);
}

quorel_log::Level level_of(std::uint64_t number) {
    // Stored levels are 1 to 5; anything else is shown as the least severe.
    if (number >= 1 && number <= 5) {
        return static_cast<quorel_log::Level>(number);
    }
    return quorel_log::Level::Trace;
}

void print_record(quorel_log::logger::terminal::ColorStream& stream, const LogEntry& entry) {
    static_cast<void>(quorel_log::logger::terminal::write_line(
        stream, entry.name ? *entry.name : std::string(), entry.pid, level_of(entry.level),
        quorel_log::logger::terminal::format_record_time(entry.time), entry.args));
}

void list(const std::filesystem::path& folder) {
    const auto sessions = read_session_list(folder);
    if (sessions.empty()) {
        write_stdout("No sessions found\n");
        return;
    }
    std::string text = "Sessions:\n";
    for (const SessionInfo& info : sessions) {
        text += fmt::format(" - {} ({})\n", info.id, quorel_log::reader::session::format_start_time(info));
    }
    write_stdout(text);
}

void watch_sessions(const std::filesystem::path& folder, const std::shared_ptr<KnownSessions>& known,
                    const std::shared_ptr<CurrentSession>& current) {
    while (true) {
        std::this_thread::sleep_for(kWatchInterval);
        std::vector<SessionInfo> sessions = read_session_list(folder);
        if (sessions.empty()) {
            continue;
        }
        // The list is ascending and stable, so the last is the newest, and
        // the later in listing order among equal start times.
        const std::string newest = sessions.back().id;
        std::lock_guard known_lock(known->mutex);
        const bool seen = std::any_of(known->sessions.begin(), known->sessions.end(),
                                      [&](const SessionInfo& info) { return info.id == newest; });
        if (seen) {
            continue;
        }
        known->sessions = sessions;
        write_stdout(fmt::format("\n\nDETECTED NEW SESSION: {}, SWITCHING TO IT\n\n\n", newest));
        std::unique_ptr<Session> opened = open_session(sessions.back());
        std::unique_ptr<Session> replaced;
        {
            std::lock_guard current_lock(current->mutex);
            replaced = std::exchange(current->session, std::move(opened));
        }
    }
}

void view(const std::filesystem::path& folder, const std::optional<std::string>& wanted, bool watch) {
    std::vector<SessionInfo> sessions = read_session_list(folder);
    if (sessions.empty()) {
        write_stdout("No sessions found\n");
        return;
    }
    const std::string id = wanted ? *wanted : sessions.back().id;
    const auto found =
        std::find_if(sessions.begin(), sessions.end(), [&](const SessionInfo& info) { return info.id == id; });
    if (found == sessions.end()) {
        quorel_panic::panic("No session found with the given id");
    }
    auto current = std::make_shared<CurrentSession>();
    current->session = open_session(*found);
    auto known = std::make_shared<KnownSessions>();
    known->sessions = std::move(sessions);

    if (watch) {
        // Nothing waits for the watcher: it ends with the process, or alone
        // when it fails. The viewer it feeds ends only with the process (the
        // user's interrupt), so there is no point at which to join it.
        quorel_sys::spawn_thread("log-watch", [folder, known, current] {
            watch_sessions(folder, known, current);
        }).detach();
    }

    auto stream = quorel_log::logger::terminal::stdout_stream();
    while (true) {
        std::unique_lock lock(current->mutex);
        auto next = current->session->next();
        if (const LogEntry* entry = std::get_if<LogEntry>(&next)) {
            print_record(stream, *entry);
        } else if (watch || std::holds_alternative<quorel_log::reader::session::Waiting>(next)) {
            // A finished session under --watch pauses too: asking again at
            // once would keep a processor busy until the next session comes.
            std::this_thread::sleep_for(kWaitingPause);
        } else {
            return;
        }
    }
}

}  // namespace

void run(const LogArgs& args) {
    std::filesystem::path folder;
    if (args.override_log_path) {
        folder = *args.override_log_path;
    } else {
        auto log_dir = util::directory::log_dir();
        if (!log_dir) {
            quorel_panic::panic("Failed to obtain log directory: {}", log_dir.error().to_string());
        }
        folder = std::move(*log_dir);
    }
    if (args.list) {
        list(folder);
        return;
    }
    view(folder, args.session, args.watch);
}

}  // namespace quorel::process::log
