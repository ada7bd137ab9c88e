#pragma once

// The server of the program's own URL scheme, "quorel". Every request of a
// page is put on a bounded queue without waiting and answered in queue order
// by the thread "resource-manager": the mode "app" serves a file of the
// window's UI folder, the mode "resource" asks the registered handlers by tag
// (quorel_window/resource_handler.hpp). Requests the queue cannot take are
// answered at once.
//
// A URL is "quorel://" + mode + "/" + path. The path is never decoded: "%20",
// "?" and dot segments are part of the names they stand in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace quorel_window::resource {

inline constexpr std::string_view kTarget = "quorel_window::resource";

// The origin the webview gives the pages it loads from the "app" mode. Answers
// of the "resource" mode name it as the origin allowed to read them, unless the
// pages come from the development server ("*").
inline constexpr std::string_view kUiOrigin = "quorel://app";

inline constexpr std::size_t kQueueCapacity = 10000;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    // The whole URI as the webview delivered it.
    std::string uri;
    std::string version = "HTTP/1.1";
    HttpHeaders headers;
    std::vector<std::uint8_t> body;
};

struct HttpResponse {
    std::uint16_t status = 200;
    std::string version = "HTTP/1.1";
    HttpHeaders headers;
    // Static text (the fixed answers of the intake) or owned bytes.
    std::variant<std::string_view, std::vector<std::uint8_t>> body;

    std::span<const std::uint8_t> body_bytes() const;
    // The value of the first header of that name (compared without case).
    const std::string* header(std::string_view name) const;
};

// Takes the one answer of a request; may be called from any thread, once.
using Responder = std::move_only_function<void(HttpResponse)>;

// What failed, as the page sees it: the kind gives the status, the message
// the body.
struct ResourceError {
    enum class Kind : std::uint8_t { BadRequest, NotFound, Other };
    Kind kind = Kind::Other;
    std::string message;
    // What led to an `Other` error, outermost first; logged, never sent.
    std::vector<std::string> causes;

    static ResourceError bad_request(std::string message) { return {Kind::BadRequest, std::move(message), {}}; }
    static ResourceError not_found(std::string message) { return {Kind::NotFound, std::move(message), {}}; }
    static ResourceError other(std::string message, std::vector<std::string> causes = {}) {
        return {Kind::Other, std::move(message), std::move(causes)};
    }

    // 400, 404 or 500.
    std::uint16_t status() const;
    // `BadRequest("text")`, `NotFound("text")`, `Other(text: cause: cause)`.
    std::string debug() const;
};

struct ProtocolRequest {
    std::string mode;
    std::string path;  // everything after the "/" that ends the mode, undecoded
};

// "invalid protocol request. bad protocol" when the text does not begin with
// "quorel://" exactly, "invalid protocol request. missing path" when no "/"
// follows.
std::expected<ProtocolRequest, ResourceError> parse_protocol_request(std::string_view uri);

// The error's status with its display text as the body, and no headers.
HttpResponse build_response(ResourceError error);

// JavaScript types get "; charset=utf-8"; every other type is unchanged.
std::string normalize_mime_type(std::string mime_type);

// The media type of a file name's extension (ignoring case), or empty when the
// name has no extension or the table does not know it.
std::string_view guess_mime_type(std::string_view file_name);

// What a handler is asked: the first segment of the resource path and the
// segments after it, as they stand in the URL.
struct ResourceRequest {
    std::string tag;
    std::vector<std::string> parts;
};

struct ResourceBody {
    struct File {
        std::filesystem::path path;  // read whole by the server
    };
    struct Text {
        std::string text;
    };
    struct Bytes {
        std::vector<std::uint8_t> bytes;
    };
    std::variant<File, Text, Bytes> value;
};

struct ResourceResponse {
    std::string mime_type;  // sent as Content-Type as it is
    ResourceBody body;
};

class ResourceHandler;

// The sending end of the queue; cheap to copy. The queue closes, and the
// server ends once it has served what is queued, when every copy is gone.
class ResourceManagerHandle {
public:
    struct Queue;
    explicit ResourceManagerHandle(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

    // Never waits. The request is queued, or answered at once: 429 "resource
    // manager is at capacity" when the queue is full, 503 "resource manager
    // is not running" when the server has ended. `bundle_path` is the
    // window's UI folder; null for pages of the development server.
    void submit(std::shared_ptr<const std::filesystem::path> bundle_path, HttpRequest request,
                Responder responder) const;

    const std::shared_ptr<Queue>& queue() const { return queue_; }

private:
    std::shared_ptr<Queue> queue_;
};

// Told once, from the server's thread, when it cannot run at all.
using CriticalErrorSink = std::function<void(std::string message)>;

struct ResourceManagerOptions {
    // The pages come from the development server (any origin may read).
    bool dev_ui = false;
    CriticalErrorSink on_critical_error;
    // When set, the page every window gets for "index.html" of its UI folder,
    // from memory: the program found no UI at start and says so there.
    std::shared_ptr<const std::string> missing_ui_page;
};

class ResourceManager {
public:
    // Starts the thread "resource-manager"; fails only when the thread cannot
    // be created.
    static std::expected<ResourceManager, std::string> start(ResourceManagerOptions options);

    ResourceManager(ResourceManager&&) noexcept = default;
    ResourceManager& operator=(ResourceManager&&) noexcept = default;
    // Leaves the thread running on its own; it ends with its queue.
    ~ResourceManager();

    const ResourceManagerHandle& handle() const { return handle_; }

    void submit(std::shared_ptr<const std::filesystem::path> bundle_path, HttpRequest request,
                Responder responder) const {
        handle_.submit(std::move(bundle_path), std::move(request), std::move(responder));
    }

    // Gives up this sending end and waits for the thread: it ends once every
    // other handle is gone too and the queue is served.
    void shut_down_and_join();

    ResourceManager(ResourceManagerHandle handle, std::thread thread)
        : handle_(std::move(handle)), thread_(std::move(thread)) {}

private:
    ResourceManagerHandle handle_;
    std::thread thread_;
};

}  // namespace quorel_window::resource
