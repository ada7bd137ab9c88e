/*
 * Answers requests on one dedicated thread, fed by a bounded queue. ResourceManagerHandle::submit
 * puts a request with its responder into the queue or refuses it at once; serve_request takes the
 * messages out in order, adds handlers to its own list and passes requests to
 * handle_protocol_request. File reads go to a blocking worker, but the loop waits for each answer
 * before it takes the next message. The thread ends when the last sender is gone, so its lifetime
 * hangs on the handles still held.
 */
#include "resource/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quorel_log/log.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_sys/thread.hpp"

namespace quorel_window::resource {
namespace {

namespace fs = std::filesystem;

// Bodies of the refusals that submit gives itself: this one goes with 429, kNotRunning with 503. A
// response stores them as views, which works because literals last for the whole program.
constexpr std::string_view kAtCapacity = "resource manager is at capacity";
constexpr std::string_view kNotRunning = "resource manager is not running";
constexpr std::string_view kFileNotFound = "invalid protocol request. file not found";

using Bytes = std::vector<std::uint8_t>;
using ReadResult = std::expected<Bytes, ResourceError>;

// The response keeps the view, not a copy, so `body` must outlive the response.
HttpResponse fixed_response(std::uint16_t status, std::string_view body) {
    HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

// What a header value may hold: visible characters, spaces and tabs.
bool is_header_value(std::string_view text) {
    for (const char c : text) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed and fail
        // the test against 0x20. Line breaks (0x0d, 0x0a) are refused, so a value cannot start
        // another header line.
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte == 0x7f)) {
            return false;
        }
    }
    return true;
}

// Gives the whole content or an error text, without partial results. An empty file gives an empty
// vector. Blocks, so callers run it through read_on_worker.
std::expected<Bytes, std::string> read_whole_file(const fs::path& path) {
    quorel_sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(std::system_category().message(errno));
    }
    Bytes bytes;
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            // A signal interrupted the read before any data came; the same read is tried again.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(std::system_category().message(errno));
        }
        if (n == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

// The reason goes to the log, while the returned error carries a general text, since
// build_response sends the message to the client.
ResourceError read_failure(std::string_view reason) {
    quorel_log::error(kTarget, "failed to read file: {}", reason);
    return ResourceError::other("failed to read file");
}

// Runs `job` on the blocking worker while the loop waits for it.
boost::asio::awaitable<ReadResult> read_on_worker(std::move_only_function<ReadResult()> job) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto handle = quorel_async::spawn_blocking(executor, std::move(job));
    auto outcome = co_await handle.join();
    // Here the job itself gave no result; a file that could not be read arrives inside a valid
    // outcome instead. Both end up as an error for the request, and the serve loop goes on.
    if (!outcome) {
        co_return std::unexpected(read_failure("background task failed"));
    }
    co_return std::move(*outcome);
}

// A request path may only name something below the folder: no absolute path,
// no parent step.
bool stays_below(std::string_view path) {
    // Joining a folder with an absolute path drops the folder, so `bundle / path` would name the
    // absolute path itself.
    if (path.starts_with('/')) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        // Compares whole pieces: "a/../b" is refused even though it would stay inside, "a..b"
        // passes. For the last piece `end` is npos and the count is cut to what is left of the
        // string.
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

// Compares path components, not characters: for the folder "/ui", "/ui/a.js" is inside and
// "/ui-old/a.js" is not. The folder itself is not inside either, as nothing of `inner` remains.
// Both paths must already be canonical, or links and parent steps would mislead it.
bool is_inside(const fs::path& inner, const fs::path& folder) {
    auto [folder_end, inner_end] = std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end());
    return folder_end == folder.end() && inner_end != inner.end();
}

// The file's bytes when the request path names a regular file whose real path
// (links resolved) lies inside the real path of the folder.
ReadResult read_app_file(const fs::path& bundle, const std::string& path) {
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) {
        return std::unexpected(ResourceError::not_found("invalid protocol request. bundle path is not a directory"));
    }
    // A check of the text alone, made before the requested path is looked up on disk. An empty
    // path passes here and is turned down by is_inside.
    if (!stays_below(path)) {
        return std::unexpected(ResourceError::not_found(std::string(kFileNotFound)));
    }
    const fs::path real_bundle = fs::canonical(bundle, ec);
    if (ec) {
        return std::unexpected(ResourceError::not_found("invalid protocol request. bundle path is not a directory"));
    }
    // Resolving needs the file to exist, so a missing file ends in `ec`. Resolving also follows
    // links, which the text check cannot see: a link in the folder that leads elsewhere gives a
    // real path outside `real_bundle`.
    const fs::path real_file = fs::canonical(bundle / path, ec);
    if (ec || !is_inside(real_file, real_bundle) || !fs::is_regular_file(real_file, ec)) {
        return std::unexpected(ResourceError::not_found(std::string(kFileNotFound)));
    }
    // Reads the resolved path, the one that was checked. A failure from here on is a 500, not a
    // 404.
    auto bytes = read_whole_file(real_file);
    if (!bytes) {
        return std::unexpected(read_failure(bytes.error()));
    }
    return std::move(*bytes);
}

// What the new thread needs from start_with_runtime. The thread's closure shares ownership, so the
// state stays alive after the starting call has returned.
struct ThreadState {
    quorel_async::mpsc::Receiver<ResourceManagerRequest> requests;
    bool dev_ui = false;
    CriticalErrorSink on_critical_error;
    RuntimeFactory make_runtime;
    std::shared_ptr<const std::string> missing_ui_page;
};

// Body of the server thread: builds the runtime here, on the thread that will use it, then blocks
// until serve_request ends.
void run_server_thread(ThreadState& state) {
    // Taken out of the shared state so that the receiver goes away when this function returns, not
    // when the last owner of the state does.
    auto requests = std::move(state.requests);
    std::optional<quorel_async::Runtime> runtime;
    try {
        runtime.emplace(state.make_runtime());
    } catch (const std::exception& error) {
        quorel_log::error(kTarget, "unable to create resource runtime: {}", error.what());
        // The sink is optional and is called on the server thread, after start has possibly
        // already reported success.
        if (state.on_critical_error) {
            state.on_critical_error("unable to create resource runtime");
        }
        return;  // dropping the receiver closes the queue
    }
    runtime->block_on(serve_request(std::move(requests), state.dev_ui, state.missing_ui_page));
}

}  // namespace

// Does not wait for the answer or for room in the queue. On a refusal the responder runs right
// here on the caller's thread; otherwise the server thread calls it later.
void ResourceManagerHandle::submit(std::shared_ptr<const fs::path> bundle_path, HttpRequest request,
                                   Responder responder) const {
    if (!queue_) {
        quorel_log::error(kTarget, "unable to handle resource manager request: channel is closed");
        responder(fixed_response(503, kNotRunning));
        return;
    }
    auto queued = queue_->sender.try_send(
        ResourceManagerRequest(ProtocolMessage{std::move(request), std::move(responder), std::move(bundle_path)}));
    if (queued) {
        return;
    }
    // The request and responder were moved into the message, so the responder has to be fetched
    // back from the message that the failed send returns.
    Responder& refused = std::get<ProtocolMessage>(queued.error().value).responder;
    if (queued.error().is_full()) {
        quorel_log::error(kTarget, "unable to handle resource manager request: channel is full");
        refused(fixed_response(429, kAtCapacity));
    } else {
        quorel_log::error(kTarget, "unable to handle resource manager request: channel is closed");
        refused(fixed_response(503, kNotRunning));
    }
}

std::expected<ResourceManager, std::string> ResourceManager::start(ResourceManagerOptions options) {
    return start_with_runtime(std::move(options),
                              [] { return quorel_async::Runtime::current_thread("resource-manager"); });
}

ResourceManager::~ResourceManager() {
    // Without `shut_down_and_join` the thread is left to end by itself: it
    // ends only when every handle is gone, and the web views' handles may
    // outlive this object, so a join here could wait forever.
    if (thread_.joinable()) {
        thread_.detach();
    }
}

// Returns once the serve loop has ended. That takes the release of the other handles too and the
// answering of what is still queued, so a caller that itself holds a handle would block here.
void ResourceManager::shut_down_and_join() {
    // Must come before the join: this object's own handle holds a sender, and the loop runs as
    // long as one exists.
    handle_ = ResourceManagerHandle(nullptr);
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Success means that the thread was started, not that the runtime was built; that failure comes
// later through on_critical_error and closes the queue.
std::expected<ResourceManager, std::string> start_with_runtime(ResourceManagerOptions options,
                                                               RuntimeFactory make_runtime) {
    auto [sender, receiver] = quorel_async::mpsc::channel<ResourceManagerRequest>(kQueueCapacity);
    auto state = std::make_shared<ThreadState>(ThreadState{std::move(receiver), options.dev_ui,
                                                           std::move(options.on_critical_error),
                                                           std::move(make_runtime),
                                                           std::move(options.missing_ui_page)});
    std::thread thread;
    try {
        thread = std::thread([state] {
            quorel_sys::run_thread_body("resource-manager", [&state] { run_server_thread(*state); });
        });
    } catch (const std::system_error& error) {
        // No thread was started, so the channel and the state are simply dropped on return.
        return std::unexpected(std::string(error.what()));
    }
    auto queue = std::make_shared<ResourceManagerHandle::Queue>(ResourceManagerHandle::Queue{std::move(sender)});
    return ResourceManager(ResourceManagerHandle(std::move(queue)), std::move(thread));
}

// Success means that the message is queued. Since messages are taken in order, requests queued
// after it will find the handler in the list. Unlike submit, it awaits the send instead of trying
// once.
boost::asio::awaitable<std::expected<void, std::string>> register_handler(ResourceManagerHandle manager,
                                                                           std::shared_ptr<const ResourceHandler> handler) {
    if (!manager.queue()) {
        co_return std::unexpected(std::string("failed to send resource manager request"));
    }
    ResourceManagerRequest message(RegisterHandlerMessage{std::move(handler)});
    auto sent = co_await manager.queue()->sender.send(std::move(message));
    if (!sent) {
        co_return std::unexpected(std::string("failed to send resource manager request"));
    }
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> serve_request(quorel_async::mpsc::Receiver<ResourceManagerRequest> requests,
                                           bool dev_ui, std::shared_ptr<const std::string> missing_ui_page) {
    // Belongs to this coroutine alone and changes between requests, so it needs no lock.
    HandlerList handlers;
    for (;;) {
        auto message = co_await requests.recv();
        if (!message) {
            co_return;
        }
        if (auto* registration = std::get_if<RegisterHandlerMessage>(&*message)) {
            handlers.push_back(std::move(registration->handler));
            continue;
        }
        // A reference into `message`, which lives until the end of this round. The call below
        // takes its arguments by reference and is awaited in place, so they stay valid throughout.
        auto& protocol = std::get<ProtocolMessage>(*message);
        ServeResult result =
            co_await handle_protocol_request(protocol.request.uri, protocol.bundle_path, handlers, dev_ui,
                                             missing_ui_page);
        if (result) {
            protocol.responder(std::move(*result));
        } else {
            quorel_log::error(kTarget, "resource manager error: {}", result.error().debug());
            protocol.responder(build_response(std::move(result.error())));
        }
    }
}

// Errors are returned, not answered: serve_request turns them into a response. The mode is
// compared exactly, and one other than "app" or "resource" is a bad request.
boost::asio::awaitable<ServeResult> handle_protocol_request(const std::string& uri,
                                                            const std::shared_ptr<const fs::path>& bundle_path,
                                                            const HandlerList& handlers, bool dev_ui,
                                                            const std::shared_ptr<const std::string>& missing_ui_page) {
    auto parsed = parse_protocol_request(uri);
    if (!parsed) {
        co_return std::unexpected(std::move(parsed.error()));
    }
    if (parsed->mode == "app") {
        if (!bundle_path) {
            co_return std::unexpected(ResourceError::not_found("invalid protocol request. missing bundle path"));
        }
        // Replaces the page without touching the disk, even when the folder has an index.html of
        // its own. A bundle path is still required by the check above.
        if (missing_ui_page && parsed->path == "index.html") {
            co_return app_file_response(parsed->path, Bytes(missing_ui_page->begin(), missing_ui_page->end()), dev_ui);
        }
        // Built apart from the co_await: g++ 12 relocates a temporary argument
        // of a co_await expression bitwise, and a closure holding strings breaks.
        std::move_only_function<ReadResult()> job = [bundle = *bundle_path, path = parsed->path] {
            return read_app_file(bundle, path);
        };
        auto bytes = co_await read_on_worker(std::move(job));
        co_return app_file_response(parsed->path, std::move(bytes), dev_ui);
    }
    if (parsed->mode != "resource") {
        co_return std::unexpected(ResourceError::bad_request("invalid protocol request. invalid mode"));
    }
    auto routed = route_resource(parsed->path, handlers);
    if (!routed) {
        co_return std::unexpected(std::move(routed.error()));
    }
    // `routed` stays in the coroutine frame during the wait and keeps both the request and the
    // handler alive.
    ResourceResult handled = co_await routed->handler->handle(routed->request);
    if (!handled) {
        co_return std::unexpected(std::move(handled.error()));
    }
    Bytes body;
    // A handler may name a file, give text or give bytes. The file is read on the worker; the
    // other two are already in memory and are copied or moved.
    if (auto* file = std::get_if<ResourceBody::File>(&handled->body.value)) {
        std::move_only_function<ReadResult()> job = [path = file->path]() -> ReadResult {
            auto bytes = read_whole_file(path);
            if (!bytes) {
                return std::unexpected(read_failure(bytes.error()));
            }
            return std::move(*bytes);
        };
        auto read = co_await read_on_worker(std::move(job));
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        body = std::move(*read);
    } else if (auto* text = std::get_if<ResourceBody::Text>(&handled->body.value)) {
        body.assign(text->text.begin(), text->text.end());
    } else {
        body = std::move(std::get<ResourceBody::Bytes>(handled->body.value).bytes);
    }
    // In this mode an origin is sent in either case: "*" with dev_ui, otherwise kUiOrigin. The
    // mode "app" sends one with dev_ui only.
    co_return success_response(std::move(handled->mime_type), dev_ui ? "*" : kUiOrigin, std::move(body));
}

ServeResult app_file_response(const std::string& path, ReadResult bytes, bool dev_ui) {
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    // Cuts the folders off first: for "css/main.css" the slash is at 3 and the name starts at 4.
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path. The
    // cut lets "a/.html" count as a name without extension.
    const std::string_view guessed = guess_mime_type(std::string_view(path).substr(path.rfind('/') + 1));
    std::string content_type =
        guessed.empty() ? std::string("application/octet-stream") : normalize_mime_type(std::string(guessed));
    return success_response(std::move(content_type), dev_ui ? std::optional<std::string_view>("*") : std::nullopt,
                            std::move(*bytes));
}

// "tag/a/b?x=1" becomes tag "tag" with parts "a" and "b". Empty pieces are kept: "tag/" has one
// empty part, and an empty path gives an empty tag with no parts.
std::expected<RoutedResource, ResourceError> route_resource(const std::string& path, const HandlerList& handlers) {
    const std::string_view resource_path = std::string_view(path).substr(0, path.find('?'));
    RoutedResource routed;
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const std::size_t end = resource_path.find('/', start);
        std::string piece(resource_path.substr(start, end - start));
        if (first) {
            routed.request.tag = std::move(piece);
        } else {
            routed.request.parts.push_back(std::move(piece));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    for (const auto& handler : handlers) {
        // Handlers are asked in the order of their registration, so the earlier one wins when two
        // could serve the request.
        if (handler->can_handle(routed.request)) {
            routed.handler = handler;
            return routed;
        }
    }
    return std::unexpected(ResourceError::not_found("no handler found"));
}

// The content type may come from a handler, so it is checked before it becomes a header. A refusal
// is a ResourceError of kind Other, answered with 500.
ServeResult success_response(std::string content_type, std::optional<std::string_view> allow_origin, Bytes body) {
    if (!is_header_value(content_type)) {
        return std::unexpected(ResourceError::other("failed to build response: failed to parse header value"));
    }
    HttpResponse response;
    response.headers.emplace_back("Content-Type", std::move(content_type));
    if (allow_origin) {
        response.headers.emplace_back("Access-Control-Allow-Origin", std::string(*allow_origin));
    }
    response.body = std::move(body);
    return response;
}

}  // namespace quorel_window::resource
