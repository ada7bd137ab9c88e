/*
 * Repeats an asynchronous check until it gives true, fails, runs out of time or is stopped. Both
 * overloads of wait_until hand over to poll: one supplies the real steady clock with a sleep that
 * a stop ends early, the other takes the caller's clock and has no stop.
 */
#include "quorel/util/wait.hpp"

#include "quorel_async/time.hpp"

namespace quorel::util::wait {
namespace {

boost::asio::awaitable<std::expected<void, std::string>> poll(const Clock& clock,
                                                              std::chrono::steady_clock::duration timeout, Check check,
                                                              const quorel_async::CancellationToken* stop) {
    const auto start = clock.now();
    for (;;) {
        // Stop and timeout are tested before each check, so a timeout of zero fails without a
        // single check. A check that has begun is not cut off, and its result counts even if it
        // ends past the limit.
        if (stop != nullptr && stop->is_cancelled()) {
            co_return std::unexpected(std::string(kStopped));
        }
        if (clock.now() - start >= timeout) {
            co_return std::unexpected(std::string(kTimedOut));
        }
        auto outcome = co_await check();
        // An error ends the wait at once; only false leads to another try.
        if (!outcome) {
            co_return std::unexpected(std::move(outcome.error()));
        }
        if (*outcome) {
            co_return std::expected<void, std::string>();
        }
        co_await clock.sleep(kCheckInterval);
    }
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> wait_until(std::chrono::steady_clock::duration timeout,
                                                                    Check check,
                                                                    quorel_async::CancellationToken stop) {
    // A stop cuts the sleep short.
    const Clock clock{[] { return std::chrono::steady_clock::now(); },
                      [&stop](std::chrono::steady_clock::duration interval) -> boost::asio::awaitable<void> {
                          co_await quorel_async::select(quorel_async::sleep_op(interval), stop.cancelled_op());
                      }};
    // Awaited here rather than returned, because the clock and the stop token it refers to live in
    // this coroutine's frame and must last until poll ends.
    co_return co_await poll(clock, timeout, std::move(check), &stop);
}

boost::asio::awaitable<std::expected<void, std::string>> wait_until(const Clock& clock,
                                                                    std::chrono::steady_clock::duration timeout,
                                                                    Check check) {
    co_return co_await poll(clock, timeout, std::move(check), nullptr);
}

}  // namespace quorel::util::wait
