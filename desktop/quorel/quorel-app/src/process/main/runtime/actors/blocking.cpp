#include "process/main/runtime/actors/blocking.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors {

boost::asio::awaitable<std::expected<void, std::string>> run_blocking(
    std::move_only_function<std::expected<void, std::string>()> job) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto handle = quorel_async::spawn_blocking(executor, std::move(job));
    auto outcome = co_await handle.join();
    if (!outcome) {
        co_return std::unexpected(outcome.error().message());
    }
    co_return std::move(*outcome);
}

}  // namespace quorel::process::main::runtime::actors
