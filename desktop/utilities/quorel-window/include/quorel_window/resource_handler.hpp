#pragma once

// Generated resources of the mode "resource": "quorel://resource/<tag>/<part>/...".
// The parts that own the data register handlers; the server asks them in
// registration order and the first that can handle a request answers it.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel_window/resource.hpp"

namespace quorel_window::resource {

using ResourceResult = std::expected<ResourceResponse, ResourceError>;

// Created anywhere, used on the server's thread: implementations must be safe
// to share between threads.
class ResourceHandler {
public:
    virtual ~ResourceHandler() = default;
    // Must not wait: the server asks every handler in turn for each request.
    virtual bool can_handle(const ResourceRequest& request) const = 0;
    // Runs on the server's single-threaded runtime, which keeps the handler
    // and the request alive and serves nothing else until it completes.
    virtual boost::asio::awaitable<ResourceResult> handle(const ResourceRequest& request) const = 0;
};

// Queues the handler's registration, waiting for room in the queue; it joins
// the end of the list when the server takes it, so requests queued before it
// are served without it. Fails with "failed to send resource manager request"
// once the server has ended.
boost::asio::awaitable<std::expected<void, std::string>> register_handler(ResourceManagerHandle manager,
                                                                           std::shared_ptr<const ResourceHandler> handler);

}  // namespace quorel_window::resource
