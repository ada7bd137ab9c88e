#pragma once

// The resource server's queue, thread and serve loop.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/mpsc.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_window/resource.hpp"
#include "quorel_window/resource_handler.hpp"

namespace quorel_window::resource {

struct ProtocolMessage {
    HttpRequest request;
    Responder responder;
    std::shared_ptr<const std::filesystem::path> bundle_path;
};

struct RegisterHandlerMessage {
    std::shared_ptr<const ResourceHandler> handler;
};

using ResourceManagerRequest = std::variant<ProtocolMessage, RegisterHandlerMessage>;

struct ResourceManagerHandle::Queue {
    quorel_async::mpsc::Sender<ResourceManagerRequest> sender;
};

using HandlerList = std::vector<std::shared_ptr<const ResourceHandler>>;
using ServeResult = std::expected<HttpResponse, ResourceError>;

// Builds the thread's runtime; may throw when it cannot.
using RuntimeFactory = std::function<quorel_async::Runtime()>;

// `start` with the runtime built by `make_runtime`.
std::expected<ResourceManager, std::string> start_with_runtime(ResourceManagerOptions options,
                                                               RuntimeFactory make_runtime);

// Serves the queue one message at a time until every sender is gone and the
// queue is empty.
boost::asio::awaitable<void> serve_request(quorel_async::mpsc::Receiver<ResourceManagerRequest> requests, bool dev_ui,
                                           std::shared_ptr<const std::string> missing_ui_page = nullptr);

// Parses the URI and serves it by its mode: a file of the UI folder ("app")
// or a handler's answer ("resource"); whole files are read on the runtime's
// blocking worker. `missing_ui_page`, when given, answers for "index.html".
boost::asio::awaitable<ServeResult> handle_protocol_request(
    const std::string& uri, const std::shared_ptr<const std::filesystem::path>& bundle_path,
    const HandlerList& handlers, bool dev_ui, const std::shared_ptr<const std::string>& missing_ui_page = nullptr);

// The answer of the mode "app" from the file's bytes or the failure to read it.
ServeResult app_file_response(const std::string& path, std::expected<std::vector<std::uint8_t>, ResourceError> bytes,
                              bool dev_ui);

// The mode "resource": the request cut into tag and parts (the query
// dropped), and the first handler that can handle it.
struct RoutedResource {
    ResourceRequest request;
    std::shared_ptr<const ResourceHandler> handler;
};
std::expected<RoutedResource, ResourceError> route_resource(const std::string& path, const HandlerList& handlers);

// Status 200 with Content-Type, then Access-Control-Allow-Origin when
// `allow_origin` is given; fails on a content type that is no header value.
ServeResult success_response(std::string content_type, std::optional<std::string_view> allow_origin,
                             std::vector<std::uint8_t> body);

}  // namespace quorel_window::resource
