#pragma once

// Polling until a condition holds, for code that has no notification of the
// moment it waits for (a project appearing in the store, the recorder
// becoming ready). The check runs at once and then every 100 ms; it is never
// started once the time-out has passed, and a check under way when it passes
// still counts. A wait given a stop token ends with `kStopped` once the token
// is cancelled, so a shutdown never waits out the time-out.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"

namespace quorel::util::wait {

inline constexpr std::string_view kTimedOut = "Unable to wait for condition, timed out";
inline constexpr std::string_view kStopped = "Unable to wait for condition, stopped";
inline constexpr std::chrono::milliseconds kCheckInterval{100};

// A check says: done (true), not yet (false), or the error that ends the wait.
using Check = std::move_only_function<boost::asio::awaitable<std::expected<bool, std::string>>()>;

boost::asio::awaitable<std::expected<void, std::string>> wait_until(std::chrono::steady_clock::duration timeout,
                                                                    Check check,
                                                                    quorel_async::CancellationToken stop = {});

// The time a wait reads and the sleep between its checks, for callers whose
// tests move time on themselves.
struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

boost::asio::awaitable<std::expected<void, std::string>> wait_until(const Clock& clock,
                                                                    std::chrono::steady_clock::duration timeout,
                                                                    Check check);

// The first value `check` yields (an `std::optional<T>` that is set), the
// first error it yields, `kTimedOut` or `kStopped`. `check` is called as
// `co_await check()` and returns `std::expected<std::optional<T>, std::string>`.
template <class T, class F>
boost::asio::awaitable<std::expected<T, std::string>> wait_for_condition(std::chrono::steady_clock::duration timeout,
                                                                         F check,
                                                                         quorel_async::CancellationToken stop = {}) {
    std::optional<T> value;
    auto waited = co_await wait_until(
        timeout, [&value, &check]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
            auto outcome = co_await check();
            if (!outcome) {
                co_return std::unexpected(std::move(outcome.error()));
            }
            if (!outcome->has_value()) {
                co_return false;
            }
            value.emplace(std::move(**outcome));
            co_return true;
        },
        std::move(stop));
    if (!waited) {
        co_return std::unexpected(std::move(waited.error()));
    }
    co_return std::move(*value);
}

}  // namespace quorel::util::wait
