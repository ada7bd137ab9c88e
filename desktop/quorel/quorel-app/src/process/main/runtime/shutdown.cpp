/*
 * Stops actors by cancelling one token and waiting for another, and runs many such stops at the
 * same time.
 */
#include "quorel/process/main/runtime/shutdown.hpp"

#include <optional>
#include <utility>

namespace quorel::process::main::runtime {

std::string RuntimeError::to_string() const {
    std::string out = message;
    // Message "a" with causes "b" and "c" gives "a: b: c".
    for (const std::string& cause : causes) {
        out += ": " + cause;
    }
    return out;
}

boost::asio::awaitable<void> shutdown_actor(quorel_async::CancellationToken stop,
                                            quorel_async::CancellationToken stopped) {
    stop.cancel();
    co_await stopped.cancelled();
}

boost::asio::awaitable<std::expected<void, RuntimeError>> stop_actors(quorel_async::Executor executor,
                                                                      std::vector<StopTask> tasks) {
    std::vector<std::pair<std::string_view, quorel_async::JoinHandle<void>>> running;
    running.reserve(tasks.size());
    for (StopTask& task : tasks) {
        auto stop = std::move(task.stop);
        // The callable is a parameter, not a capture, so the coroutine frame owns it after this
        // lambda is gone.
        auto body = [](std::move_only_function<boost::asio::awaitable<void>()> stop) -> boost::asio::awaitable<void> {
            co_await stop();
        };
        running.emplace_back(task.message, quorel_async::spawn(executor, body(std::move(stop))));
    }
    // Joined in list order: the error carries the message of the first failed task in the list,
    // even if a later one failed sooner.
    for (auto& [message, handle] : running) {
        auto ended = co_await handle.join();
        if (!ended) {
            co_return std::unexpected(RuntimeError{std::string(message), {ended.error().message()}});
        }
    }
    co_return std::expected<void, RuntimeError>();
}

}  // namespace quorel::process::main::runtime
