// Values that own memory keep exactly one owner on every path through the
// channels: nothing is duplicated, lost or left behind.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "test_support.hpp"

namespace {

using namespace quorel_async;
using namespace quorel_async::testing;
using namespace std::chrono_literals;

// Number of Payload objects in existence, moved-from ones included. It is atomic because payloads
// are created and destroyed on several worker threads.
std::atomic<int> live = 0;

class Payload {
public:
    explicit Payload(int id) : text_(std::make_unique<std::string>("payload number " + std::to_string(id))) {
        ++live;
    }
    Payload(const Payload& other) : text_(std::make_unique<std::string>(*other.text_)) { ++live; }
    // The source keeps its place in the count, since its destructor still runs, but its text_ is
    // now null and text() must not be called on it.
    Payload(Payload&& other) noexcept : text_(std::move(other.text_)) { ++live; }
    // Taking the argument by value serves copy and move alike; the old string leaves with other.
    Payload& operator=(Payload other) noexcept {
        std::swap(text_, other.text_);
        return *this;
    }
    ~Payload() { --live; }

    const std::string& text() const { return *text_; }

private:
    std::unique_ptr<std::string> text_;
};

awaitable<int> exercise_channels() {
    auto executor = co_await current_executor();
    int checked = 0;

    auto [tx, rx] = mpsc::channel<Payload>(2);
    auto producer = spawn(executor, [](mpsc::Sender<Payload> tx) -> awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            Payload payload(i);
            (void)co_await tx.send(std::move(payload));
        }
    }(std::move(tx)));
    // Never cancelled, and the sleep lasts an hour, so the receive at index 1 wins every round.
    CancellationToken never;
    for (int i = 0; i < 200; ++i) {
        auto event = co_await select(never.cancelled_op(), rx.recv_op(), sleep_op(1h));
        EXPECT_EQ(std::get<1>(event)->text(), "payload number " + std::to_string(i));
        ++checked;
    }
    co_await producer.join();

    auto [updates, first] = broadcast::channel<Payload>(4);
    // Never reads, so its unread payloads must be released along with the channel.
    auto second = updates.subscribe();
    for (int i = 0; i < 10; ++i) {
        Payload payload(i);
        (void)updates.send(std::move(payload));
    }
    // Ten sends into a capacity of four leave 6 to 9. The receiver first reports the lag, then
    // resumes at 6.
    EXPECT_EQ(first.try_recv().error().kind, broadcast::TryRecvError::Kind::Lagged);
    EXPECT_EQ((co_await first.recv())->text(), "payload number 6");
    checked += 1;

    auto [reply, answer] = oneshot::channel<Payload>();
    spawn(executor, [](oneshot::Sender<Payload> reply) -> awaitable<void> {
        Payload payload(7);
        (void)std::move(reply).send(std::move(payload));
        // Makes this lambda a coroutine, as its body awaits nothing.
        co_return;
    }(std::move(reply)));
    EXPECT_EQ((co_await answer.recv())->text(), "payload number 7");

    auto returned = spawn(executor, []() -> awaitable<Payload> { co_return Payload(8); }());
    EXPECT_EQ((co_await returned.join())->text(), "payload number 8");

    // Left queued in every kind of channel when the ends are dropped.
    auto [queued_tx, queued_rx] = mpsc::channel<Payload>(4);
    (void)queued_tx.try_send(Payload(9));
    auto [unsent, unread] = oneshot::channel<Payload>();
    (void)std::move(unsent).send(Payload(10));
    // 200 from the first loop, one for the broadcast and one here: 202.
    co_return checked + 1;
}

TEST(Values, EveryPathKeepsOneOwnerAndReleasesIt) {
    EXPECT_EQ(run_threaded(exercise_channels()), 202);
    EXPECT_EQ(live, 0);
}

}  // namespace
