/*
 * Runs the thumbnail task: run passes compute to run_body, and compute makes one blocking library
 * call and turns its outcome into a task result or a task error.
 */
#include "tasks/compute_thumbnail/compute_thumbnail.hpp"

#include <utility>

#include "quorel_thumbnail/thumbnail.hpp"
#include "quorel/tasks/body.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::tasks::compute_thumbnail {
namespace {

constexpr std::uint32_t kThumbnailBox = 200;

boost::asio::awaitable<BodyResult<ComputeThumbnailTask>> compute(const quorel_store::ComputeThumbnailTaskArgs& args,
                                                                 std::shared_ptr<quorel_task::TaskContext>) {
    // The same bound is given for width and height. There is no co_await here, so a cancel cannot
    // interrupt the decoding through this body.
    auto thumbnail = quorel_thumbnail::from_media({args.path.text, args.time, kThumbnailBox, kThumbnailBox});
    if (!thumbnail) {
        co_return std::unexpected(other_error(std::move(thumbnail.error().message)));
    }
    co_return quorel_store::ComputeThumbnailTaskResult{std::move(*thumbnail)};
}

}  // namespace

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    return run_body<ComputeThumbnailTask, &compute>(std::move(context), std::move(request));
}

}  // namespace quorel::tasks::compute_thumbnail
