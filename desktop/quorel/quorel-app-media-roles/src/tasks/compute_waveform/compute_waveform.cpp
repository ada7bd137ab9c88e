/*
 * Runs the waveform task: run passes compute to run_body, which gets back either the finished
 * waveform or the library's message wrapped as a task error.
 */
#include "tasks/compute_waveform/compute_waveform.hpp"

#include <utility>

#include "quorel_waveform/waveform.hpp"
#include "quorel/tasks/body.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::tasks::compute_waveform {
namespace {

// One bucket covers 10 ms, so 3 seconds of media come to about 300 buckets.
constexpr std::uint64_t kBucketsPerSecond = 100;

boost::asio::awaitable<BodyResult<ComputeWaveformTask>> compute(const quorel_store::ComputeWaveformTaskArgs& args,
                                                                std::shared_ptr<quorel_task::TaskContext>) {
    // The call blocks until the whole waveform is there, and the context is unused, so no cancel
    // is looked at meanwhile.
    auto waveform = quorel_waveform::compute({args.path.text, kBucketsPerSecond});
    if (!waveform) {
        co_return std::unexpected(other_error(std::move(waveform.error().message)));
    }
    co_return quorel_store::ComputeWaveformTaskResult{std::move(*waveform)};
}

}  // namespace

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    return run_body<ComputeWaveformTask, &compute>(std::move(context), std::move(request));
}

}  // namespace quorel::tasks::compute_waveform
