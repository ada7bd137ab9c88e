/*
 * Relays progress values from a broadcast channel to a task as updates, one per value received,
 * until the channel reports an error other than lag.
 */
#include "quorel/tasks/progress.hpp"

#include <utility>

namespace quorel::tasks {

boost::asio::awaitable<void> forward_progress(quorel_async::broadcast::Receiver<float> receiver,
                                              std::shared_ptr<quorel_task::TaskContext> context,
                                              ProgressUpdateMaker make_update) {
    for (;;) {
        auto received = co_await receiver.recv();
        if (!received) {
            // Lag means this receiver fell behind and missed values. Newer progress replaces
            // older, so the loop goes on with what comes next; any other error ends the forwarder.
            if (received.error().kind == quorel_async::broadcast::RecvError::Kind::Lagged) {
                continue;
            }
            co_return;
        }
        quorel_task::SharedUpdate update = make_update(*received);
        auto sent = co_await context->send_update(std::move(update));
        // A failed send is dropped and does not stop the loop.
        static_cast<void>(sent);
    }
}

void start_progress_forwarder(const quorel_async::Executor& executor,
                              quorel_async::broadcast::Receiver<float> receiver,
                              std::shared_ptr<quorel_task::TaskContext> context, ProgressUpdateMaker make_update) {
    // The handle is dropped at once: the forwarder runs detached.
    quorel_async::spawn(executor, forward_progress(std::move(receiver), std::move(context), std::move(make_update)));
}

}  // namespace quorel::tasks
