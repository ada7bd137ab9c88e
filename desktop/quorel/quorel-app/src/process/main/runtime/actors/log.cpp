/*
 * Answers two kinds of log request with JSON text: the list of log sessions, and the entries of
 * one session. serve_log_resource picks the path by tag; listing and opening sessions go through
 * blocking(), so that file work runs on the blocking pool, and its result is checked before the
 * answer is built. Entries are then read in the coroutine itself, which sleeps while the session
 * has none ready. Failures travel up as ResourceError, and nothing is kept between requests.
 */
#include "quorel/process/main/runtime/actors/log.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "process/main/runtime/actors/blocking.hpp"
#include "quorel_async/time.hpp"
#include "quorel_json/write.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::log {
namespace {

using quorel_log::reader::session::Session;
using quorel_log::reader::session::SessionInfo;
using quorel_window::resource::ResourceBody;
using quorel_window::resource::ResourceError;
using quorel_window::resource::ResourceRequest;
using quorel_window::resource::ResourceResponse;
using quorel_window::resource::ResourceResult;

using Sessions = std::expected<std::vector<SessionInfo>, ResourceError>;
using OpenedSession = std::expected<std::unique_ptr<Session>, ResourceError>;

// Past this much reading, a session is answered with the entries at hand as
// soon as none is buffered.
constexpr auto kReadingLimit = std::chrono::seconds(1);
// Pause between two looks at a session that has nothing buffered; sleeping lets other coroutines
// on the executor run instead of spinning on next().
constexpr auto kLogPollPause = std::chrono::milliseconds(5);

Sessions list_log_sessions() {
    auto folder = util::directory::log_dir();
    if (!folder) {
        return std::unexpected(ResourceError::other(folder.error().to_string()));
    }
    auto sessions = quorel_log::reader::session::list_sessions(*folder);
    if (!sessions) {
        return std::unexpected(ResourceError::other(sessions.error().message));
    }
    return std::move(*sessions);
}

// Only listed sessions are opened: the id is compared, never joined to a path.
OpenedSession open_listed_session(const std::string& id) {
    auto sessions = TRY(list_log_sessions());
    for (SessionInfo& info : sessions) {
        if (info.id == id) {
            // Moving the element out of the list does no harm, since both paths below leave the
            // function and the loop never meets it again.
            auto session = Session::open(std::move(info));
            if (!session) {
                return std::unexpected(ResourceError::other(session.error().message));
            }
            return std::move(*session);
        }
    }
    return std::unexpected(ResourceError::not_found("Session not found: " + id));
}

// Runs `job` on the blocking pool; its outcome comes back through shared state.
template <class T, class F>
boost::asio::awaitable<std::expected<T, ResourceError>> blocking(F job) {
    // Owned by both the coroutine and the closure, so the job still has a place to write if the
    // coroutine is destroyed first. It starts as an error and is overwritten once the job has run.
    auto outcome = std::make_shared<std::expected<T, ResourceError>>(std::unexpected(ResourceError::other("")));
    // The closure is built apart from the co_await: g++ 12 relocates a
    // temporary argument of a co_await expression bitwise.
    std::move_only_function<std::expected<void, std::string>()> run =
        [outcome, job = std::move(job)]() mutable -> std::expected<void, std::string> {
        *outcome = job();
        // Success here means only that the job ran. Its own failure sits in outcome, so the caller
        // sees the two kinds of error apart.
        return {};
    };
    auto ran = co_await run_blocking(std::move(run));
    if (!ran) {
        co_return std::unexpected(ResourceError::other(ran.error()));
    }
    co_return std::move(*outcome);
}

ResourceResponse json_response(std::string text) {
    return ResourceResponse{"application/json", ResourceBody{ResourceBody::Text{std::move(text)}}};
}

boost::asio::awaitable<ResourceResult> serve_log_sessions() {
    auto sessions = co_await blocking<std::vector<SessionInfo>>(&list_log_sessions);
    if (!sessions) {
        co_return std::unexpected(std::move(sessions.error()));
    }
    auto text = write_log_sessions(*sessions);
    if (!text) {
        co_return std::unexpected(ResourceError::other("Failed to serialize log sessions: " + text.error()));
    }
    co_return json_response(std::move(*text));
}

boost::asio::awaitable<ResourceResult> serve_session_logs(std::string id) {
    // The closure holds its own copy of the id, so the pool does not reach into this coroutine's
    // frame.
    std::move_only_function<OpenedSession()> open = [id] { return open_listed_session(id); };
    auto opened = co_await blocking<std::unique_ptr<Session>>(std::move(open));
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    Session& session = **opened;
    std::string text = "[";
    bool first = true;
    const auto started = std::chrono::steady_clock::now();
    // The clock is looked at only when next() gives neither an entry nor Finished. With 300
    // entries buffered at 1.2 s, all 300 are still added, and the first empty look after them ends
    // the loop; an empty look at 0.4 s sleeps and tries again. Either way the array is closed, so
    // a partial answer is still valid JSON.
    for (;;) {
        auto next = session.next();
        if (auto* entry = std::get_if<quorel_log::reader::input::LogEntry>(&next)) {
            if (!first) {
                text += ',';
            }
            first = false;
            entry->serialize(text);
        } else if (std::holds_alternative<quorel_log::reader::session::Finished>(next)) {
            break;
        } else if (std::chrono::steady_clock::now() - started > kReadingLimit) {
            break;
        } else {
            co_await quorel_async::sleep(kLogPollPause);
        }
    }
    text += ']';
    co_return json_response(std::move(text));
}

}  // namespace

bool LogResourceHandler::can_handle(const ResourceRequest& request) const {
    return request.tag == "get_logs" || request.tag == "list_log_sessions";
}

boost::asio::awaitable<ResourceResult> LogResourceHandler::handle(const ResourceRequest& request) const {
    return serve_log_resource(request);
}

// The request is taken by value because handle() returns the awaitable without awaiting it: the
// copy lives in the coroutine frame, whatever becomes of the caller's object.
boost::asio::awaitable<ResourceResult> serve_log_resource(ResourceRequest request) {
    if (request.tag == "list_log_sessions") {
        co_return co_await serve_log_sessions();
    }
    if (request.tag == "get_logs") {
        if (request.parts.empty()) {
            co_return std::unexpected(ResourceError::bad_request("Missing 'session_id' parameter"));
        }
        co_return co_await serve_session_logs(std::move(request.parts.front()));
    }
    co_return std::unexpected(ResourceError::bad_request("Unhandled service request: " + request.tag));
}

// One path that is not valid UTF-8 fails the whole list, as JSON text could not carry it
// unchanged. An empty list gives []; a session with id a, start count 5 and path /x gives
// [{"id":"a","timestamp":5,"path":"/x"}]. The timestamp is the raw tick count of start_time, in
// that clock's own unit.
std::expected<std::string, std::string> write_log_sessions(const std::vector<SessionInfo>& sessions) {
    std::string text = "[";
    for (const SessionInfo& session : sessions) {
        if (!quorel_sys::is_valid_utf8(session.path.native())) {
            return std::unexpected(std::string("path contains invalid UTF-8 characters"));
        }
        if (text.size() > 1) {
            text += ',';
        }
        text += "{\"id\":";
        quorel_json::write_string(text, session.id);
        text += ",\"timestamp\":";
        quorel_json::write_i64(text, session.start_time.time_since_epoch().count());
        text += ",\"path\":";
        quorel_json::write_string(text, session.path.native());
        text += '}';
    }
    text += ']';
    return text;
}

}  // namespace quorel::process::main::runtime::actors::log
