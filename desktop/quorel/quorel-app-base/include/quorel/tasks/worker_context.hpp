#pragma once

// The context a task body gets in a task-worker process: its request, its
// cancellation and the channel its updates go to. Bodies that only run there
// (the video export) check for it.

#include <expected>
#include <string>
#include <typeinfo>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_task/context.hpp"

namespace quorel::tasks::worker_context {

using UpdateItem = std::pair<quorel_task::TaskId, quorel_task::SharedUpdate>;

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

}  // namespace quorel::tasks::worker_context
