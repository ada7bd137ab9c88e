// The sample lane's throughput against a plain bounded queue behind a mutex
// and condition variable, both between a producer thread and a consumer that
// polls without waiting, as the session does; and the session's tick jitter
// at 30 fps with three lanes kept busy by producer threads, against a bare
// timer on the same kind of runtime. The jitter rows report the mean and the
// largest distance of a tick's interval from the 33 ms period (counters
// jitter_mean_ms and jitter_max_ms); their time ratio only shows that the
// session keeps the timer's pace.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/this_coro.hpp>

#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_bench/ratio.hpp"
#include "quorel_playback/session.hpp"
#include "test_support.hpp"

namespace {

using boost::asio::awaitable;
using namespace quorel_playback::channel;
using namespace quorel_playback::session;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kItems = 100000;
// Shared by the baseline queue and the lane, so both producers run out of room at the same depth.
constexpr std::size_t kCapacity = 30;

using quorel_playback::testing::block_at;
using quorel_playback::testing::frame_at;

// The baseline: a bounded queue of plain threads.
template <class T>
class CondvarQueue {
public:
    void push(T value) {
        // Waits without a way to give up, so the consumer has to take every item pushed; otherwise
        // the producer would never finish and joining it would hang.
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [this] { return items_.size() < kCapacity; });
        items_.push_back(std::move(value));
    }

    std::size_t free_slots() {
        // A snapshot, but with a single producer the number can only grow until that producer
        // pushes. Having seen 2 free slots, it can push without waiting.
        std::lock_guard lock(mutex_);
        return kCapacity - items_.size();
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        // One wake-up is enough: a pop frees one slot and there is one producer to wait for it.
        not_full_.notify_one();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable not_full_;
    std::deque<T> items_;
};

// With argument 1 the producer sends only while 2 slots are free and yields
// otherwise, as the player's decoder does; with 0 it sends and waits for room.
void BM_QueueThroughput(benchmark::State& state) {
    // One frame serves every item, so the loop measures handing over a shared pointer and not the
    // making of pictures.
    const VideoSamplePtr frame = frame_at(0.0);
    const bool polled = state.range(0) == 1;
    for (auto _ : state) {
        // Declared before the producer, so the thread is joined before the queue it uses is
        // destroyed.
        CondvarQueue<VideoSourceItem> queue;
        std::jthread producer([&] {
            for (std::int64_t i = 0; i < kItems; ++i) {
                // With a capacity of 30 the producer holds off once 29 items are queued, leaving
                // one slot unused.
                while (polled && queue.free_slots() < 2) {
                    std::this_thread::yield();
                }
                queue.push(VideoSourceItem::frame(1, frame));
            }
        });
        std::int64_t taken = 0;
        while (taken < kItems) {
            if (auto item = queue.try_pop()) {
                // Each item carries seek id 1, so the sum counts the items and also makes the
                // consumer read them. With id 0 the loop would not end.
                taken += item->seek_id();
            } else {
                std::this_thread::yield();
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_QueueThroughput)->Arg(0)->Arg(1)->UseRealTime();

void BM_LaneThroughput(benchmark::State& state) {
    const VideoSamplePtr frame = frame_at(0.0);
    const bool polled = state.range(0) == 1;
    for (auto _ : state) {
        auto [tx, rx] = channel<VideoSourceItem>(kCapacity);
        // The sender moves into the thread's closure and goes away with it, while `rx` stays
        // outside and outlives the thread. A send therefore cannot fail for want of a receiver,
        // and its result is dropped.
        std::jthread producer([&, tx = std::move(tx)] {
            for (std::int64_t i = 0; i < kItems; ++i) {
                while (polled && tx.capacity() < 2) {
                    std::this_thread::yield();
                }
                static_cast<void>(tx.send_blocking(VideoSourceItem::frame(1, frame)));
            }
        });
        std::int64_t taken = 0;
        while (taken < kItems) {
            auto item = rx.try_recv();
            // Two checks, as the outer value tells a disconnected lane from a live one and the
            // inner optional tells an empty queue from an item.
            if (item && *item) {
                taken += (*item)->seek_id();
            } else {
                std::this_thread::yield();
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_LaneThroughput)->Arg(0)->Arg(1)->UseRealTime();
// The names must match what the library prints, argument and `real_time` suffix included; a change
// to the registrations above has to be repeated here.
QUOREL_BENCHMARK_RATIO("BM_LaneThroughput/0/real_time", "BM_QueueThroughput/0/real_time");
QUOREL_BENCHMARK_RATIO("BM_LaneThroughput/1/real_time", "BM_QueueThroughput/1/real_time");

// A source whose thread fills its lane whenever the session asks, with items
// that follow the clock from 0: a decoder that always keeps up.
class BusySource final : public VideoPlaybackSource, public AudioPlaybackSource {
public:
    BusySource(std::string id, double step) : id_(std::move(id)), step_(step) {}
    ~BusySource() override {
        {
            // The flag is set under the mutex so that the thread cannot miss it between testing
            // its condition and going to sleep. The join follows when `thread_` is destroyed.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
    }

    std::string id() const override { return id_; }
    // A seek changes nothing: the item counter runs on and items keep seek id 0.
    SourceResult seek(PlaybackLane, quorel_time::Ticks, std::uint32_t) override {
        co_return std::expected<void, quorel_playback::Error>();
    }
    SourceResult request(PlaybackLane, quorel_time::Ticks) override {
        {
            std::lock_guard lock(mutex_);
            // A flag and not a count: requests made before the thread looks merge into one, which
            // fills the lane anyway. One made before the thread exists is kept for it.
            requested_ = true;
        }
        wake_.notify_one();
        co_return std::expected<void, quorel_playback::Error>();
    }
    SourceResult register_sender(Sender<VideoSourceItem> sender) override {
        // Call one of the two overloads, once per source. Both store into `thread_`, and assigning
        // over a running thread joins it, though `run` leaves only on `stopping_`.
        thread_ = std::jthread([this, sender = std::move(sender)] {
            run([&](std::uint64_t n) {
                // Two free slots mean the send need not wait, as long as nobody else sends on this
                // lane. Once the receiver is gone the send fails, which ends the fill loop. With a
                // step of 1/30, item 45 is made for 1.5.
                return sender.capacity() >= 2 &&
                       sender.send_blocking(VideoSourceItem::frame(0, frame_at(n * step_))).has_value();
            });
        });
        co_return std::expected<void, quorel_playback::Error>();
    }
    SourceResult register_sender(Sender<AudioSourceItem> sender) override {
        thread_ = std::jthread([this, sender = std::move(sender)] {
            run([&](std::uint64_t n) {
                return sender.capacity() >= 2 &&
                       sender.send_blocking(AudioSourceItem::sample(0, block_at(n * step_))).has_value();
            });
        });
        co_return std::expected<void, quorel_playback::Error>();
    }

private:
    template <class Produce>
    void run(Produce produce) {
        std::uint64_t next = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return requested_ || stopping_; });
                if (stopping_) {
                    return;
                }
                // Cleared before the filling starts, so a request arriving meanwhile causes
                // another round. The lock is released first, which keeps `request` from waiting on
                // the production of items.
                requested_ = false;
            }
            // `next` moves on only after a successful send, so an item that found no room is made
            // again at the next request.
            while (produce(next)) {
                ++next;
            }
        }
    }

    std::string id_;
    double step_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool stopping_ = false;
    // Declared last, so it is destroyed and joined first, while the mutex, the condition and the
    // flags it uses still exist.
    std::jthread thread_;
};

constexpr int kTicks = 60;
constexpr double kPeriodMs = 33;

// Early and late ticks count alike. Ticks at 0, 34 and 64 ms are 1 and 3 ms off the period, giving
// a mean of 2 and a maximum of 3. Needs at least two ticks, since it divides by the number of
// intervals.
void report_jitter(benchmark::State& state, const std::vector<Clock::time_point>& ticks) {
    double sum = 0;
    double largest = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        const double off =
            std::abs(std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1]).count() - kPeriodMs);
        sum += off;
        largest = std::max(largest, off);
    }
    state.counters["jitter_mean_ms"] = sum / static_cast<double>(ticks.size() - 1);
    state.counters["jitter_max_ms"] = largest;
}

void BM_TimerTicks(benchmark::State& state) {
    std::vector<Clock::time_point> ticks;
    for (auto _ : state) {
        // Cleared in each iteration, so the counters describe the last one.
        ticks.clear();
        auto runtime = quorel_async::Runtime::current_thread("bench");
        runtime.block_on([](std::vector<Clock::time_point>& ticks) -> awaitable<void> {
            auto next = Clock::now();
            for (int i = 0; i < kTicks; ++i) {
                co_await quorel_async::sleep_until(next);
                ticks.push_back(Clock::now());
                // Deadlines advance from the previous deadline, not from the wake-up, so lateness
                // does not add up: a wake at 36 ms is still followed by the deadline at 66.
                next += std::chrono::milliseconds(static_cast<int>(kPeriodMs));
            }
        }(ticks));
    }
    report_jitter(state, ticks);
}
// The fixed count keeps the run short, as 60 ticks span 59 periods, about 1.95 s. It also becomes
// part of the benchmark's name, which the ratio below spells out.
BENCHMARK(BM_TimerTicks)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionTicks(benchmark::State& state) {
    std::vector<Clock::time_point> ticks;
    for (auto _ : state) {
        ticks.clear();
        auto runtime = quorel_async::Runtime::current_thread("bench");
        runtime.block_on([](std::vector<Clock::time_point>& ticks) -> awaitable<void> {
            auto screen = std::make_shared<BusySource>("screen", 1.0 / 30);
            auto camera = std::make_shared<BusySource>("camera", 1.0 / 30);
            // One block of 1024 samples at 48 kHz, about 21.3 ms, so this lane needs items more
            // often than the video lanes do.
            auto microphone = std::make_shared<BusySource>("microphone", 1024.0 / 48000);
            std::vector<std::shared_ptr<VideoPlaybackSource>> video{screen, camera};
            std::vector<std::shared_ptr<AudioPlaybackSource>> audio{microphone};
            auto session = co_await PlaybackSession::start(std::move(video), std::move(audio), {}, 30);
            // The event receiver is taken before `play`, so it is in hand when the first tick is
            // reported.
            auto events = std::move(*session->take_events());
            session->play();
            std::size_t samples = 0;
            while (ticks.size() < kTicks) {
                auto event = co_await events.recv();
                if (!event) {
                    break;
                }
                // A time update marks a tick, stamped when it is received here. The other events
                // are counted as well, because they have to be taken off the same channel to reach
                // the next update.
                if (std::holds_alternative<PlaybackSessionEvent::TimeUpdate>(event->value)) {
                    ticks.push_back(Clock::now());
                } else {
                    ++samples;
                }
            }
            benchmark::DoNotOptimize(samples);
        }(ticks));
    }
    report_jitter(state, ticks);
}
BENCHMARK(BM_SessionTicks)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
QUOREL_BENCHMARK_RATIO("BM_SessionTicks/iterations:3/real_time", "BM_TimerTicks/iterations:3/real_time");

}  // namespace
