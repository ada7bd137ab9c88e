#pragma once

// The ends of the worker threads a service starts and never joins (a
// player's decoders, the playback service's renderers). Each thread marks
// its end as the last of its work, and the service's handler waits for them
// all before it returns: the process ends after the handler, and a worker
// still running then met the static destructors (a panic's hooks, the
// logger) freeing what it used.

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/time.hpp"

namespace quorel::service::thread_ends {

// Held by a thread's body: cancels the token as the body ends, also when a
// panic of the thread unwinds it.
class EndMark {
public:
    explicit EndMark(quorel_async::CancellationToken ended) : ended_(std::move(ended)) {}
    EndMark(const EndMark&) = delete;
    EndMark& operator=(const EndMark&) = delete;
    ~EndMark() { ended_.cancel(); }

private:
    quorel_async::CancellationToken ended_;
};

// Waits for every end, `limit` at most in all; false when a thread was still
// running then. It is left running, as a kill of the service would leave it.
inline boost::asio::awaitable<bool> wait_all(const std::vector<quorel_async::CancellationToken>& ends,
                                             quorel_async::Clock::duration limit) {
    const auto deadline = quorel_async::Clock::now() + limit;
    for (const auto& ended : ends) {
        auto in_time = co_await quorel_async::timeout(deadline - quorel_async::Clock::now(), ended.cancelled_op());
        if (!in_time) {
            co_return false;
        }
    }
    co_return true;
}

}  // namespace quorel::service::thread_ends
