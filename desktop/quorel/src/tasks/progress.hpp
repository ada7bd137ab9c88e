#pragma once

// Blocking media work reports its progress as fractions on a bounded
// broadcast channel; the forwarder turns each value into a task update. It
// stops at the first failed receive: every sender is gone (the work ended),
// or it fell more than the channel's capacity behind.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/broadcast.hpp"
#include "quorel_task/context.hpp"

namespace quorel::tasks {

inline constexpr std::size_t kProgressCapacity = 128;

using ProgressReceiver = quorel_async::broadcast::Receiver<float>;
using MakeProgressUpdate = std::function<quorel_task::SharedUpdate(float)>;

// Each `send_update` is awaited before the next value is taken; its failure
// only costs that update.
boost::asio::awaitable<void> forward_progress(ProgressReceiver progress,
                                              std::shared_ptr<quorel_task::TaskContext> context,
                                              MakeProgressUpdate make_update);

}  // namespace quorel::tasks
