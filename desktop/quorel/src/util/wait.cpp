/*
 * Polls `check` until it gives true or fails, the timeout passes or `stop` is cancelled.
 */
#include "util/wait.hpp"

#include "quorel_async/time.hpp"

namespace quorel::util::wait {

boost::asio::awaitable<std::expected<void, std::string>> wait_until(std::chrono::steady_clock::duration timeout,
                                                                    Check check,
                                                                    quorel_async::CancellationToken stop) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Tested first, so a cancel wins over a timeout.
        if (stop.is_cancelled()) {
            co_return std::unexpected(std::string(kStopped));
        }
        // Tested only between checks: a slow check can overrun the timeout, and a zero timeout
        // ends the wait before the first check.
        if (std::chrono::steady_clock::now() - start >= timeout) {
            co_return std::unexpected(std::string(kTimedOut));
        }
        auto outcome = co_await check();
        if (!outcome) {
            co_return std::unexpected(std::move(outcome.error()));
        }
        if (*outcome) {
            co_return std::expected<void, std::string>();
        }
        // A cancel cuts the sleep short, and the top of the loop reports it.
        co_await quorel_async::select(quorel_async::sleep_op(kCheckInterval), stop.cancelled_op());
    }
}

}  // namespace quorel::util::wait
