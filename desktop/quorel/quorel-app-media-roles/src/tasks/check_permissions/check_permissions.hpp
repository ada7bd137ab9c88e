#pragma once

// The body of the "check_permissions" task kind. X11 asks no consent for
// capturing screens, cameras and microphones or for sending input: every
// permission counts as granted, and the system is not asked.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quorel_task/context.hpp"

namespace quorel::tasks::check_permissions {

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::check_permissions
