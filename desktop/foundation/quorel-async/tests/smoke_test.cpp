/*
 * One task sends 0 to 9 through a channel of capacity one while the main coroutine adds them up,
 * all on a current-thread runtime.
 */
#include <gtest/gtest.h>

#include "quorel_async/async.hpp"

namespace qa = quorel_async;

TEST(Smoke, ChannelRoundTrip) {
    auto runtime = qa::Runtime::current_thread("test");
    int got = runtime.block_on([]() -> boost::asio::awaitable<int> {
        auto [tx, rx] = qa::mpsc::channel<int>(1);
        auto ex = co_await boost::asio::this_coro::executor;
        auto producer = qa::spawn(ex, [](qa::mpsc::Sender<int> tx) -> boost::asio::awaitable<void> {
            for (int i = 0; i < 10; ++i) {
                (void)co_await tx.send(i);
            }
        }(std::move(tx)));
        int sum = 0;
        // An empty result ends the loop; it arrives once the producer has finished and its sender
        // is gone.
        while (auto v = co_await rx.recv()) {
            sum += *v;
        }
        co_return sum;
    }());
    EXPECT_EQ(got, 45);
}
