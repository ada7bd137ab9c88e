/*
 * Loops over the receiver, wraps each fraction with `make_update` and sends it through the shared
 * context, which the coroutine's own pointer keeps alive until the loop ends.
 */
#include "tasks/progress.hpp"

#include <utility>

namespace quorel::tasks {

boost::asio::awaitable<void> forward_progress(ProgressReceiver progress,
                                              std::shared_ptr<quorel_task::TaskContext> context,
                                              MakeProgressUpdate make_update) {
    for (;;) {
        auto value = co_await progress.recv();
        if (!value) {
            co_return;
        }
        quorel_task::SharedUpdate update = make_update(*value);
        (void)co_await context->send_update(std::move(update));
    }
}

}  // namespace quorel::tasks
