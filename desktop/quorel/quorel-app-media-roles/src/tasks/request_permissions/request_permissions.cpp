/*
 * Answers a permission request task with a fixed grant; the body looks at neither its arguments
 * nor its context.
 */
#include "tasks/request_permissions/request_permissions.hpp"

#include <utility>

#include "quorel/tasks/body.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::tasks::request_permissions {
namespace {

boost::asio::awaitable<BodyResult<RequestPermissionsTask>> grant(const quorel_store::RequestPermissionsTaskArgs&,
                                                                   std::shared_ptr<quorel_task::TaskContext>) {
    co_return quorel_store::RequestPermissionsTaskResult{.granted = true};
}

}  // namespace

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    // The body is passed as a template argument, and its coroutine is returned as it is, so this
    // function is itself no coroutine.
    return run_body<RequestPermissionsTask, &grant>(std::move(context), std::move(request));
}

}  // namespace quorel::tasks::request_permissions
