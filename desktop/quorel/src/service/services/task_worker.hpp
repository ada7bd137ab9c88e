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

#include "ipc/client.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_json/value.hpp"
#include "quorel_task/context.hpp"

namespace quorel::service::services::task_worker {

using UpdateItem = std::pair<quorel_task::TaskId, quorel_task::SharedUpdate>;

// The context a body gets in this service.
class TaskWorkerContext final : public quorel_task::TaskContext {
public:
    TaskWorkerContext(quorel_async::CancellationToken token, quorel_async::mpsc::Sender<UpdateItem> updates,
                      quorel_task::TaskId request_id)
        : token_(std::move(token)), updates_(std::move(updates)), request_id_(request_id) {}

    quorel_task::TaskId request_id() const override { return request_id_; }
    quorel_async::CancellationToken cancellation_token() const override { return token_; }
    boost::asio::awaitable<std::expected<void, std::string>> send_update(quorel_task::SharedUpdate update) override;
    const std::type_info& type() const override { return typeid(TaskWorkerContext); }

private:
    quorel_async::CancellationToken token_;
    quorel_async::mpsc::Sender<UpdateItem> updates_;
    quorel_task::TaskId request_id_;
};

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

}  // namespace quorel::service::services::task_worker
