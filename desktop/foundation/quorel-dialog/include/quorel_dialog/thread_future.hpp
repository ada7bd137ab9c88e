#pragma once

// The answer of one dialog, awaited without blocking the awaiting thread.
//
// Dialogs are shown by the thread that runs the GTK main loop; the job that
// shows one holds the sending end of a one-shot and answers through it when
// the user responds. A dialog that never got shown, or that was closed
// because the loop ended, drops its sending end unanswered: the future then
// yields the dialog's "nothing answered" value (`Cancel`, or nothing chosen).
// Dropping the future does not close its dialog.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/oneshot.hpp"

namespace quorel_dialog::thread_future {

template <class T>
class ThreadFuture {
public:
    ThreadFuture(quorel_async::oneshot::Receiver<T> answer, T unanswered)
        : answer_(std::move(answer)), unanswered_(std::move(unanswered)) {}
    ThreadFuture(ThreadFuture&&) noexcept = default;
    ThreadFuture& operator=(ThreadFuture&&) noexcept = default;

    // Suspends the awaiting task until the dialog is answered. The awaitable
    // owns the future, so it may be started after this expression has ended.
    boost::asio::awaitable<T> wait() && { return wait_for(std::move(*this)); }

private:
    static boost::asio::awaitable<T> wait_for(ThreadFuture future) {
        auto answer = co_await future.answer_.recv();
        if (!answer) {
            co_return std::move(future.unanswered_);
        }
        co_return std::move(*answer);
    }

    quorel_async::oneshot::Receiver<T> answer_;
    T unanswered_;
};

}  // namespace quorel_dialog::thread_future
