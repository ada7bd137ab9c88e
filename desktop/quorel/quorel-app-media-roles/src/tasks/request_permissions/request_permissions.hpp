#pragma once

// The body of the "request_permissions" task kind: granted for every kind of
// access, without asking the system (X11 asks no consent).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quorel_task/context.hpp"

namespace quorel::tasks::request_permissions {

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::request_permissions
