#pragma once

// Blocking file work of the actors, run on the runtime's pool for blocking
// work and awaited, so that no task thread waits on the disk.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors {

// Runs `job` on the blocking pool of the awaiting task's runtime and waits for
// its end: the job's own outcome, or the join error's text when the runtime
// dropped the job or it threw. A job hands its result back through state it shares (a
// `shared_ptr`), never through the awaiting frame, which the runtime's
// shutdown may destroy while the job still runs.
boost::asio::awaitable<std::expected<void, std::string>> run_blocking(
    std::move_only_function<std::expected<void, std::string>()> job);

// `run_blocking` for a job with a value: the value comes back through shared
// state, never through the awaiting frame.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> run_blocking_value(
    std::move_only_function<std::expected<T, std::string>()> job) {
    auto result = std::make_shared<std::optional<std::expected<T, std::string>>>();
    std::move_only_function<std::expected<void, std::string>()> wrapped =
        [job = std::move(job), result]() mutable -> std::expected<void, std::string> {
        result->emplace(job());
        return {};
    };
    CO_TRY(co_await run_blocking(std::move(wrapped)));
    co_return std::move(**result);
}

}  // namespace quorel::process::main::runtime::actors
