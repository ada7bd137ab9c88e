// The sample lanes between sources and the session.

#include "quorel_playback/channel.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_panic/panic.hpp"
#include "test_support.hpp"

namespace {

using namespace quorel_playback::channel;
using namespace quorel_playback::testing;

// Exercises the bounded sample channel from a sender and receiver pair: order, peeking, discarding
// by seek id, draining, disconnection and sends that wait. Receive results have two layers: the
// outer one fails once the channel is disconnected, while the inner one is merely empty when
// nothing is queued yet. Tests that use only the non-blocking calls drive both ends from one
// thread, so their outcome doesn't depend on timing. The waiting and blocking sends need a second
// task or thread, and there the lifetime of each end decides how the test finishes.
double time_of(const VideoSourceItem& item) {
    const auto& frame = std::get<VideoSourceItem::Frame>(item.value);
    return static_cast<double>(frame.sample->time().value) / frame.sample->time().timescale;
}

TEST(SampleChannel, PeekKeepsTheHeadForTheNextReceive) {
    auto [tx, rx] = channel<VideoSourceItem>(4);
    ASSERT_TRUE(tx.try_send(video_frame(0, 0.0)));
    ASSERT_TRUE(tx.try_send(video_frame(0, 1.0)));
    auto first = rx.peek();
    auto second = rx.peek();
    ASSERT_TRUE(first && *first && second && *second);
    // Two clones of one item: the frame is shared, not copied.
    EXPECT_EQ(std::get<VideoSourceItem::Frame>((*first)->value).sample,
              std::get<VideoSourceItem::Frame>((*second)->value).sample);
    EXPECT_EQ(rx.len(), 2u);
    EXPECT_EQ(time_of(**rx.try_recv()), 0.0);
    EXPECT_EQ(time_of(**rx.try_recv()), 1.0);
    auto empty = rx.try_recv();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
}

// Peeking takes the head out of the bounded queue and keeps it with the receiver, so a channel of
// capacity 2 can hold three items for a while.
TEST(SampleChannel, APeekedItemFreesItsSlot) {
    auto [tx, rx] = channel<VideoSamplePtr>(2);
    EXPECT_TRUE(tx.try_send(frame_at(0.0)));
    EXPECT_TRUE(tx.try_send(frame_at(0.1)));
    EXPECT_EQ(tx.capacity(), 0u);
    auto full = tx.try_send(frame_at(0.2));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "failed to send value on channel: no available capacity");
    ASSERT_TRUE(rx.peek());
    EXPECT_EQ(tx.capacity(), 1u);
    EXPECT_TRUE(tx.try_send(frame_at(0.2)));
    // Two items fill the queue again and the peeked one still counts: 2 + 1 = 3.
    EXPECT_EQ(rx.len(), 3u);
}

TEST(SampleChannel, DiscardUntilDropsEarlierSeeksUpToTheGivenOne) {
    struct Case {
        const char* name;
        std::vector<VideoSourceItem> queued;
        // Items expected to remain, counting the first one with seek id 5. For 4, 4, 5, 6 both 4s
        // go and 5 and 6 stay, so 2.
        std::size_t left;
    };
    const std::vector<Case> cases = {
        {"4, 4, 5, 6", {video_frame(4, 0), video_frame(4, 1), video_frame(5, 2), video_frame(6, 3)}, 2},
        {"only 4s", {video_frame(4, 0), video_frame(4, 1)}, 0},
        {"empty", {}, 0},
        {"an old End", {VideoSourceItem::end(4), video_frame(5, 2)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = channel<VideoSourceItem>(8);
        for (const VideoSourceItem& item : c.queued) {
            ASSERT_TRUE(tx.try_send(item));
        }
        // Running out of items is still a success; the call fails once the sender has gone, as the
        // disconnection test checks.
        EXPECT_TRUE(rx.discard_until(5));
        EXPECT_EQ(rx.len(), c.left);
        if (c.left > 0) {
            auto head = rx.peek();
            EXPECT_EQ((*head)->seek_id(), 5u);
            // In both cases that leave something, the item with seek id 5 carries time 2, so this
            // shows that the match itself was not consumed.
            EXPECT_EQ(time_of(**head), 2.0);
        }
    }
}

TEST(SampleChannel, ReceiversSeeTheQueueThenTheDisconnection) {
    auto [tx, rx] = channel<AudioSourceItem>(4);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tx.try_send(audio_sample(1, i)));
    }
    { auto dropped = std::move(tx); }
    // Items sent before the sender went are still delivered; the error appears only when the queue
    // is empty.
    for (int i = 0; i < 3; ++i) {
        auto item = rx.try_recv();
        ASSERT_TRUE(item && *item);
    }
    // Asked twice because the disconnection must persist rather than be reported once.
    for (int i = 0; i < 2; ++i) {
        auto item = rx.try_recv();
        ASSERT_FALSE(item);
        EXPECT_EQ(item.error().message(), "channel disconnected");
    }
    EXPECT_FALSE(rx.peek());
    EXPECT_FALSE(rx.discard_until(1));
}

TEST(SampleChannel, DrainTakesEverythingOrFailsOnDisconnection) {
    auto [tx, rx] = channel<VideoSamplePtr>(2);
    auto empty = rx.drain();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    ASSERT_TRUE(tx.try_send(frame_at(0.0)));
    // Moves the frame at 0.0 out of the queue, which leaves room for both later sends and makes
    // drain join the peeked item and the queued ones in order.
    ASSERT_TRUE(rx.peek());
    ASSERT_TRUE(tx.try_send(frame_at(0.1)));
    ASSERT_TRUE(tx.try_send(frame_at(0.2)));
    auto all = rx.drain();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0]->time(), micros(0.0));
    EXPECT_EQ((*all)[2]->time(), micros(0.2));

    // Items queued when the last sender went are dropped with the error.
    std::weak_ptr<const quorel_sample::VideoSample> left = [&] {
        auto frame = frame_at(0.3);
        EXPECT_TRUE(tx.try_send(frame));
        // The returned pointer turns into a weak one, so after this lambda the channel alone keeps
        // the frame alive. That lets the expiry check below prove that drain released it.
        return frame;
    }();
    { auto dropped = std::move(tx); }
    auto disconnected = rx.drain();
    ASSERT_FALSE(disconnected);
    EXPECT_EQ(disconnected.error().message(), "channel disconnected");
    EXPECT_TRUE(left.expired());
}

TEST(SampleChannel, AWaitingSendFailsWhenTheReceiverGoes) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = channel<VideoSourceItem>(1);
        // Held in an optional so that the receiver can be destroyed in the middle of the test.
        std::optional<Receiver<VideoSourceItem>> receiver(std::move(rx));
        // Takes the only slot, so the send in the spawned task has to wait.
        auto full = tx.try_send(video_frame(0, 0.0));
        CO_ASSERT(full);
        auto sender =
            quorel_async::spawn(co_await current_executor(), [](Sender<VideoSourceItem> tx) -> awaitable<std::string> {
                auto sent = co_await tx.send(video_frame(0, 1.0));
                co_return sent ? "sent" : sent.error().message();
            }(tx));
        // Gives the spawned task a turn to reach its waiting send; without it the receiver could
        // go before the send had begun.
        co_await yield_now();
        EXPECT_FALSE(sender.is_finished());
        receiver.reset();
        EXPECT_EQ((co_await sender.join()).value(), "failed to send value on channel: channel closed");
        // Once the receiver is gone the reason is a closed channel, not the missing capacity that
        // a full channel with a live receiver reports.
        auto closed = tx.try_send(video_frame(0, 2.0));
        CO_ASSERT(!closed);
        EXPECT_EQ(closed.error().message(), "failed to send value on channel: channel closed");
    }());
}

TEST(SampleChannel, BlockingSendsWaitForRoomAndArriveInOrder) {
    auto [tx, rx] = channel<AudioSourceItem>(2);
    // The thread owns the sender, so its end disconnects the channel after 50 items, and that is
    // what ends the receiving loop below. Capacity 2 makes the producer wait for the receiver
    // along the way.
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(tx.send_blocking(audio_sample(0, i)));
        }
    });
    std::vector<double> times;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto item = rx.try_recv();
        if (!item) {
            break;
        }
        // An empty inner value means the producer is still alive but has nothing queued; only then
        // is the deadline checked.
        if (*item) {
            EXPECT_LE(rx.len(), 2u);
            const auto& sample = std::get<AudioSourceItem::Sample>((*item)->value).sample;
            times.push_back(static_cast<double>(sample->time().value) / sample->time().timescale);
        } else if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out";
            break;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    ASSERT_EQ(times.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(times[i], i);
    }
}

TEST(SampleChannel, ABlockingSendOnARuntimeThreadIsFatal) {
    quorel_panic::clear_hooks();
    std::string reported;
    // The hook writes to a local by reference, so it has to be cleared before the test returns.
    quorel_panic::add_hook([&](std::string_view message) { reported = message; });
    auto [tx, rx] = channel<AudioSourceItem>(2);
    // On the main thread a panic ends the process; elsewhere it throws.
    std::thread([tx = std::move(tx)] {
        run([](Sender<AudioSourceItem> tx) -> awaitable<void> {
            EXPECT_THROW(static_cast<void>(tx.send_blocking(audio_sample(0, 0.0))), quorel_panic::Panic);
            co_return;
        }(tx));
    }).join();
    quorel_panic::clear_hooks();
    EXPECT_EQ(reported,
              "Cannot block the current thread from within a runtime. This happens because a function attempted to "
              "block the current thread while the thread is being used to drive asynchronous tasks.");
    // The panic comes before the sample is queued, so nothing reaches the receiver.
    EXPECT_EQ(rx.len(), 0u);
}

}  // namespace
