/*
 * Panics unconditionally with a message about blocking a thread that drives asynchronous tasks, so
 * a caller must have detected that case first.
 */
#include "quorel_playback/channel.hpp"

#include "quorel_panic/panic.hpp"

namespace quorel_playback::channel::detail {

void refuse_blocking_on_runtime_thread() {
    quorel_panic::panic(
        "Cannot block the current thread from within a runtime. This happens because a function attempted to block "
        "the current thread while the thread is being used to drive asynchronous tasks.");
}

}  // namespace quorel_playback::channel::detail
