#pragma once

// What a task body gets from the process that runs it: the request's id, a
// token that fires when the request is cancelled, and a way to publish
// progress. The host decides what else its context carries; a body that
// needs a particular host tests the context's type.

#include <expected>
#include <memory>
#include <string>
#include <typeinfo>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_task/manager.hpp"

namespace quorel_task {

class TaskContext {
public:
    virtual ~TaskContext() = default;
    virtual TaskId request_id() const = 0;
    virtual quorel_async::CancellationToken cancellation_token() const = 0;
    // Fails with "channel closed" once nobody takes updates any more.
    virtual boost::asio::awaitable<std::expected<void, std::string>> send_update(SharedUpdate update) = 0;
    // The concrete context.
    virtual const std::type_info& type() const = 0;
};

// Runs one request of a kind to its outcome.
using TaskRunner = boost::asio::awaitable<RunResult> (*)(std::shared_ptr<TaskContext> context,
                                                         SharedRequest request);

}  // namespace quorel_task
