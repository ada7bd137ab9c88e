/*
 * Answers resource requests for source thumbnails by running a thumbnail task and returning its
 * data as a PNG response. The handler claims requests by tag and hands them to a coroutine, which
 * checks them, creates the task request and then runs it. Bad input and task failures come back as
 * resource errors.
 */
#include "quorel/process/main/runtime/actors/source_thumbnail.hpp"

#include <string>
#include <utility>

#include "quorel_store/model.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::process::main::runtime::actors::source_thumbnail {
namespace {

using quorel::tasks::source_thumbnail::SourceThumbnailTask;
using quorel_window::resource::ResourceBody;
using quorel_window::resource::ResourceError;
using quorel_window::resource::ResourceRequest;
using quorel_window::resource::ResourceResponse;
using quorel_window::resource::ResourceResult;

constexpr std::string_view kSourceThumbnailTag = "source_thumbnail";

std::string task_error_text(const quorel_task::TaskError& error) {
    return error.text();
}

}  // namespace

bool SourceThumbnailResourceHandler::can_handle(const ResourceRequest& request) const {
    return request.tag == kSourceThumbnailTag;
}

// Not a coroutine itself: the task actor and the request are copied into the called coroutine's
// parameters, so the returned awaitable does not depend on the caller's reference.
boost::asio::awaitable<ResourceResult> SourceThumbnailResourceHandler::handle(const ResourceRequest& request) const {
    return serve_source_thumbnail(tasks_, request);
}

boost::asio::awaitable<ResourceResult> serve_source_thumbnail(task::TaskActor tasks, ResourceRequest request) {
    // Checked again because this function can be called without can_handle.
    if (request.tag != kSourceThumbnailTag) {
        co_return std::unexpected(ResourceError::bad_request("Unhandled service request: " + request.tag));
    }
    if (request.parts.empty()) {
        co_return std::unexpected(ResourceError::bad_request("Missing 'source_id' parameter"));
    }
    // Built outside the co_await expressions (g++ 12).
    quorel_store::SourceThumbnailTaskArgs args;
    // The check above ensures that there is a first part. Further parts are ignored.
    args.source_id = std::move(request.parts.front());
    auto created = co_await tasks.create_request<SourceThumbnailTask>(std::move(args), quorel_task::TaskPriority::Normal);
    if (!created) {
        co_return std::unexpected(ResourceError::other(std::move(created.error())));
    }
    auto result = co_await tasks.run<SourceThumbnailTask>(std::move(*created));
    if (!result) {
        co_return std::unexpected(ResourceError::other(task_error_text(result.error())));
    }
    ResourceResponse response{"image/png", ResourceBody{ResourceBody::Bytes{std::move(result->data)}}};
    co_return response;
}

}  // namespace quorel::process::main::runtime::actors::source_thumbnail
