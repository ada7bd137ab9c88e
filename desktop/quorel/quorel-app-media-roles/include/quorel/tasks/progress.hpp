#pragma once

// Progress of work that cannot await (a muxer, a recovery, a transcriber):
// the work sends fractions into a broadcast channel from its own thread, and
// a forwarder on the task's runtime turns each one into a task update.
//
//     auto [sender, receiver] = quorel_async::broadcast::channel<float>(8);
//     quorel::tasks::start_progress_forwarder(executor, std::move(receiver), context, [](float value) {
//         return quorel_store::make_update(quorel_store::RecoverMediaTaskUpdate{value});
//     });
//     run_the_work(std::move(sender));  // the forwarder ends once the sender is gone

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/broadcast.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_task/context.hpp"

namespace quorel::tasks {

// Builds the update sent for one value received.
using ProgressUpdateMaker = std::move_only_function<quorel_task::SharedUpdate(float)>;

// Sends one update per value received, each send awaited; a failed send is
// dropped and the loop goes on. Ends once the channel is closed and drained.
// A forwarder that fell behind skips the values it lost and goes on: ending
// would drop the only receiver, and the work's next send would then fail it.
boost::asio::awaitable<void> forward_progress(quorel_async::broadcast::Receiver<float> receiver,
                                              std::shared_ptr<quorel_task::TaskContext> context,
                                              ProgressUpdateMaker make_update);

// `forward_progress` as a task of its own on `executor`, which nobody awaits:
// its updates may still arrive after the body has moved on or ended.
void start_progress_forwarder(const quorel_async::Executor& executor,
                              quorel_async::broadcast::Receiver<float> receiver,
                              std::shared_ptr<quorel_task::TaskContext> context, ProgressUpdateMaker make_update);

}  // namespace quorel::tasks
