#include "quorel/process/main/runtime/actors/command/effect_handler.hpp"

#include <atomic>
#include <string_view>
#include <utility>

#include "quorel_log/log.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

constexpr std::string_view kEffectHandlerTarget = "quorel::process::main::runtime::actors::command";

std::atomic<std::size_t> g_running_handlers = 0;

// Counts a handler from its spawn until its task ends, or is destroyed with
// its runtime, started or not: a parameter of the handler's coroutine, it
// lives as long as the coroutine's frame.
class RunningHandler {
public:
    RunningHandler() { ++g_running_handlers; }
    RunningHandler(RunningHandler&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    RunningHandler& operator=(RunningHandler&&) = delete;
    ~RunningHandler() {
        if (counted_) {
            --g_running_handlers;
        }
    }

private:
    bool counted_ = true;
};

boost::asio::awaitable<void> run_effect_handler([[maybe_unused]] RunningHandler running,
                                                boost::asio::awaitable<HandlerResult> handler) {
    auto result = co_await std::move(handler);
    if (!result) {
        quorel_log::error(kEffectHandlerTarget, "Failed to dispatch command: {}", result.error());
    }
}

}  // namespace

void spawn_effect_handler(const quorel_async::Executor& executor, boost::asio::awaitable<HandlerResult> handler) {
    quorel_async::spawn(executor, run_effect_handler(RunningHandler(), std::move(handler)));
}

std::size_t running_effect_handlers() { return g_running_handlers.load(); }

}  // namespace quorel::process::main::runtime::actors::command
