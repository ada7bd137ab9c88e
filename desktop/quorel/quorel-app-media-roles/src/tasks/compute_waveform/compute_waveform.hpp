#pragma once

// The body of the "compute_waveform" task kind: the media's waveform at 100
// buckets a second, a (min, max) byte pair each. It decodes on the task's own
// thread and sends no update.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quorel_task/context.hpp"

namespace quorel::tasks::compute_waveform {

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::compute_waveform
