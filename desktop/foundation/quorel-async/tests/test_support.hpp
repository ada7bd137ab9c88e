#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "quorel_async/async.hpp"

// ASSERT_* returns, which a coroutine cannot; this one ends a coroutine that
// returns nothing.
#define CO_ASSERT(condition)                         \
    do {                                             \
        if (!(condition)) {                          \
            ADD_FAILURE() << "failed: " #condition; \
            co_return;                               \
        }                                            \
    } while (false)

namespace quorel_async::testing {

using boost::asio::awaitable;

// Runs a test body to its end on a fresh current-thread runtime.
template <class T>
T run(awaitable<T> body) {
    auto runtime = Runtime::current_thread("async-test");
    return runtime.block_on(std::move(body));
}

// Runs a test body on a fresh multi-threaded runtime.
template <class T>
T run_threaded(awaitable<T> body, std::size_t workers = 4) {
    auto runtime = Runtime::multi_thread("async-test", workers);
    return runtime.block_on(std::move(body));
}

inline awaitable<Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

// Lets every other ready task of a current-thread runtime run once.
inline awaitable<void> yield_now() { co_await sleep(std::chrono::milliseconds(0)); }

}  // namespace quorel_async::testing
