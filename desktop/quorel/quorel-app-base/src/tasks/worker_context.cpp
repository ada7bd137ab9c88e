/*
 * Tags an update with its request's id and awaits the channel's send; a failed send comes back as
 * the error "channel closed".
 */
#include "quorel/tasks/worker_context.hpp"

namespace quorel::tasks::worker_context {

boost::asio::awaitable<std::expected<void, std::string>> TaskWorkerContext::send_update(quorel_task::SharedUpdate update) {
    UpdateItem item{request_id_, std::move(update)};
    auto sent = co_await updates_.send(std::move(item));
    if (!sent) {
        co_return std::unexpected(std::string("channel closed"));
    }
    co_return std::expected<void, std::string>();
}

}  // namespace quorel::tasks::worker_context
