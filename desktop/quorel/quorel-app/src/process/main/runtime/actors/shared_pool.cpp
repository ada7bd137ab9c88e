#include "quorel/process/main/runtime/actors/shared_pool.hpp"

#include <boost/asio/this_coro.hpp>

#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"

namespace quorel::process::main::runtime::actors::shared_pool {

namespace {

constexpr std::string_view kSharedPoolActorTarget = "quorel::process::main::runtime::actors::shared_pool";

boost::asio::awaitable<void> collect(quorel_shared_pool::ConsumerPool pool) {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        co_await quorel_async::sleep(std::chrono::seconds(2));
        // Unmapping takes the cache lock and system calls: kept off the
        // runtime's workers.
        // Named, not a temporary of the awaited expression: g++ 12 destroys
        // such temporaries twice.
        auto job = quorel_async::spawn_blocking(executor, [pool] { return pool.gc(); });
        auto outcome = co_await job.join();
        if (!outcome) {
            quorel_log::error(kSharedPoolActorTarget, "Failed to run shared pool garbage collection: {}",
                              outcome.error().message());
        } else if (!*outcome) {
            quorel_log::error(kSharedPoolActorTarget, "Failed to run shared pool garbage collection: {}",
                              outcome->error().message);
        }
    }
}

}  // namespace

void spawn(const quorel_async::Runtime& runtime, quorel_shared_pool::ConsumerPool pool) {
    // The handle is dropped: the task runs detached until the runtime ends.
    runtime.spawn(collect(std::move(pool)));
}

}  // namespace quorel::process::main::runtime::actors::shared_pool
