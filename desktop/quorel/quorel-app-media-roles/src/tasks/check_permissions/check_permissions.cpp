/*
 * Answers the permissions task with a fixed result: run hands check to run_body, and check reads
 * neither its arguments nor the context.
 */
#include "tasks/check_permissions/check_permissions.hpp"

#include <utility>

#include "quorel/tasks/body.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::tasks::check_permissions {
namespace {

boost::asio::awaitable<BodyResult<CheckPermissionsTask>> check(const quorel_store::CheckPermissionsTaskArgs&,
                                                               std::shared_ptr<quorel_task::TaskContext>) {
    // The body has no failing path and awaits nothing, so it completes with all four flags true as
    // soon as it is run.
    co_return quorel_store::CheckPermissionsTaskResult{
        .camera = true, .microphone = true, .screen = true, .accessibility = true};
}

}  // namespace

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    return run_body<CheckPermissionsTask, &check>(std::move(context), std::move(request));
}

}  // namespace quorel::tasks::check_permissions
