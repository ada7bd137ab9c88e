#pragma once

// The task-worker service: a process that runs the task requests the main
// process sends it, one body per request through the registered task kinds,
// and sends back each task's updates and its one result. A `CancelTask` for
// the request it started last cancels that request's token; the body's
// answer still comes back as the request's result.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/client.hpp"
#include "quorel/tasks/worker_context.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_json/value.hpp"
#include "quorel_task/context.hpp"

namespace quorel::process::task_worker {

// The context a body gets in this service; the bodies check for it.
using quorel::tasks::worker_context::TaskWorkerContext;
using quorel::tasks::worker_context::UpdateItem;

// The request the worker started last: the one a `CancelTask` reaches. A
// body that ends frees the slot only while it still holds its own request:
// the next request may have taken it meanwhile, and stays cancellable.
class CurrentTaskSlot {
public:
    void start(quorel_task::TaskId id, quorel_async::CancellationToken token);
    void finish(quorel_task::TaskId id);
    // Cancels the request when it is the one held; false otherwise.
    bool cancel(quorel_task::TaskId id);
    bool holds(quorel_task::TaskId id) const { return current_ && current_->first == id; }
    // Cancels the request held, if any; false when none is.
    bool cancel_current();

private:
    std::optional<std::pair<quorel_task::TaskId, quorel_async::CancellationToken>> current_;
};

// The service's start, for the service entry's handler lookup.
boost::asio::awaitable<std::expected<void, std::string>> start(std::string name, const ipc::IpcClient& client,
                                                               ipc::IpcClient::Incoming envelopes,
                                                               quorel_json::JsonValue args);

}  // namespace quorel::process::task_worker
