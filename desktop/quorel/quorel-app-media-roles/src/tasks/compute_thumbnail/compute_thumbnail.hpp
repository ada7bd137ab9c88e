#pragma once

// The body of the "compute_thumbnail" task kind: a JPEG of the media's frame
// at the given time, fitted into 200 x 200. It decodes on the task's own
// thread and sends no update.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quorel_task/context.hpp"

namespace quorel::tasks::compute_thumbnail {

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::compute_thumbnail
