#pragma once

// Blocking file work of the actors, run on the runtime's pool for blocking
// work and awaited, so that no task thread waits on the disk.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors {

// `function` returns a `std::expected<T, std::string>`; a job the runtime
// dropped or that threw fails with the join error's text.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(F function) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto job = quorel_async::spawn_blocking(executor, std::move(function));
    auto outcome = co_await job.join();
    if (!outcome) {
        co_return std::unexpected(outcome.error().message());
    }
    co_return std::move(*outcome);
}

}  // namespace quorel::process::main::runtime::actors
