#pragma once

// The runner of the "export_video" task kind, for the media roles'
// installation: the body with the engine's renderer (export_video.hpp).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quorel_task/context.hpp"

namespace quorel::tasks::export_video {

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::export_video
