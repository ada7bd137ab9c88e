// Channel throughput and latency across threads, against a plain queue behind
// a mutex and condition variables and Asio's concurrent channel on the same
// runtime, what operations that never wait cost, and broadcast fan-out.
// Compare rows of one run, best with --benchmark_enable_random_interleaving
// and repetitions. The CPU column is the whole process's: what the wake-ups
// cost besides waiting.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorel_async/async.hpp"
#include "quorel_bench/ratio.hpp"

namespace {

using boost::asio::awaitable;
using namespace quorel_async;

// Messages per benchmark iteration. The condvar and Asio consumers stop by counting to this
// number, so their producers must send exactly as many.
constexpr std::int64_t kMessages = 100000;

// The baseline: a bounded queue of plain threads.
template <class T>
class CondvarQueue {
public:
    // The capacity must be at least 1: with 0 the condition in push() could never hold and the
    // first push would block for good.
    explicit CondvarQueue(std::size_t capacity) : capacity_(capacity) {}

    void push(T value) {
        std::unique_lock lock(mutex_);
        // The predicate is checked again after every wake-up, so spurious wake-ups cannot overfill
        // the queue.
        not_full_.wait(lock, [this] { return items_.size() < capacity_; });
        items_.push_back(std::move(value));
        not_empty_.notify_one();
    }

    // Blocks while the queue is empty. There is no way to close the queue, so a caller must pop no
    // more values than are pushed, or it waits forever.
    T pop() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [this] { return !items_.empty(); });
        // The value is moved out first because pop_front() destroys the element that front()
        // refers to.
        T value = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return value;
    }

private:
    // Guards items_; capacity_ is set once in the constructor and then only read.
    std::mutex mutex_;
    // Producers and consumers wait on separate conditions, so that notify_one() after a push wakes
    // a consumer, and after a pop a producer.
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<T> items_;
    std::size_t capacity_;
};

void BM_Throughput_Condvar(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        CondvarQueue<std::int64_t> queue(capacity);
        // The thread is declared after the queue it refers to, so it is destroyed, and thereby
        // joined, before the queue goes away. It is started anew in every iteration, so its start
        // and join are part of the measured time.
        std::jthread producer([&] {
            for (std::int64_t i = 0; i < kMessages; ++i) {
                queue.push(i);
            }
        });
        std::int64_t sum = 0;
        for (std::int64_t i = 0; i < kMessages; ++i) {
            sum += queue.pop();
        }
        benchmark::DoNotOptimize(sum);
    }
    // Makes the reported rate one of messages per second: each iteration counts as 100,000 items.
    state.SetItemsProcessed(state.iterations() * kMessages);
}
// Process-wide CPU time includes the producer thread, which the benchmark thread's own CPU time
// would miss. Wall time decides how many iterations run, because the benchmark thread spends part
// of the work asleep.
BENCHMARK(BM_Throughput_Condvar)->Arg(16)->Arg(1024)->MeasureProcessCPUTime()->UseRealTime();

// The coroutine owns the sender. Its destruction when the loop is done closes the channel, and
// that is what ends the receiving loops.
awaitable<void> produce(mpsc::Sender<std::int64_t> tx) {
    for (std::int64_t i = 0; i < kMessages; ++i) {
        (void)co_await tx.send(i);
    }
}

awaitable<std::int64_t> consume(mpsc::Receiver<std::int64_t> rx) {
    std::int64_t sum = 0;
    // The condition tests whether a value arrived, not the value itself, so message 0, the first
    // one sent, does not end the loop. It ends when the channel is closed and drained.
    while (auto value = co_await rx.recv()) {
        sum += *value;
    }
    co_return sum;
}

// A hot consumer takes what is queued in one go, at most a channel's worth.
awaitable<std::int64_t> consume_batches(mpsc::Receiver<std::int64_t> rx, std::size_t capacity) {
    std::int64_t sum = 0;
    std::vector<std::int64_t> batch;
    // One receive takes at most `capacity` values, so this single allocation is enough for the
    // whole run.
    batch.reserve(capacity);
    // A count of zero marks the end of the channel, not a moment when it happens to be empty.
    while (co_await rx.recv_many(batch, capacity) != 0) {
        for (const std::int64_t value : batch) {
            sum += value;
        }
        // The loop above sums the whole batch, so it must hold only the values of one receive.
        // clear() keeps the reserved memory.
        batch.clear();
    }
    co_return sum;
}

// Producer and consumer are tasks of a runtime with two workers.
template <class Consume>
void run_throughput(benchmark::State& state, Consume consume) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    // Built once outside the loop, so the start of the workers is not timed, unlike the producer
    // thread of the condvar baseline.
    auto runtime = Runtime::multi_thread("bench", 2);
    for (auto _ : state) {
        auto [tx, rx] = mpsc::channel<std::int64_t>(capacity);
        // The producer's handle is dropped. Joining the consumer is enough, since it returns only
        // after the producer's sender is gone.
        runtime.spawn(produce(std::move(tx)));
        auto consumer = runtime.spawn(consume(std::move(rx), capacity));
        // The benchmark thread is not a worker of the runtime, so blocking it here leaves both
        // workers to the two tasks.
        benchmark::DoNotOptimize(consumer.blocking_join());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_Throughput_Mpsc(benchmark::State& state) { run_throughput(state, consume_batches); }
BENCHMARK(BM_Throughput_Mpsc)->Arg(16)->Arg(1024)->MeasureProcessCPUTime()->UseRealTime();

// The same with a consumer that receives one value at a time.
void BM_Throughput_MpscOneByOne(benchmark::State& state) {
    // Adapts consume(), which needs no capacity, to the two arguments run_throughput() passes. The
    // lambda is no coroutine itself; it moves the receiver on into the frame of consume().
    run_throughput(state, [](mpsc::Receiver<std::int64_t> rx, std::size_t) { return consume(std::move(rx)); });
}
BENCHMARK(BM_Throughput_MpscOneByOne)->Arg(16)->Arg(1024)->MeasureProcessCPUTime()->UseRealTime();

// A plain thread feeds a task: the bridge device threads use.
void BM_Throughput_MpscFromThread(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    // One worker is enough, because the consumer is the only task; the benchmark thread itself is
    // the producer.
    auto runtime = Runtime::multi_thread("bench", 1);
    for (auto _ : state) {
        auto [tx, rx] = mpsc::channel<std::int64_t>(capacity);
        auto consumer = runtime.spawn(consume(std::move(rx)));
        {
            // Moved into the inner scope so that the sender is destroyed before the join below. If
            // it lived on to the end of the iteration, the consumer would keep waiting for values
            // and the join would never return.
            auto sender = std::move(tx);
            for (std::int64_t i = 0; i < kMessages; ++i) {
                (void)sender.blocking_send(i);
            }
        }
        benchmark::DoNotOptimize(consumer.blocking_join());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Throughput_MpscFromThread)->Arg(16)->Arg(1024)->MeasureProcessCPUTime()->UseRealTime();

using AsioChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::int64_t)>;

// Each coroutine holds its own shared pointer, so the channel lives until the last of them is
// done, whichever that is.
awaitable<void> asio_produce(std::shared_ptr<AsioChannel> channel) {
    for (std::int64_t i = 0; i < kMessages; ++i) {
        // The error code is the first part of the message; a default one means success. With
        // use_awaitable, a failed operation arrives as an exception, so there is no result to
        // check.
        co_await channel->async_send(boost::system::error_code{}, i, boost::asio::use_awaitable);
    }
}

awaitable<std::int64_t> asio_consume(std::shared_ptr<AsioChannel> channel) {
    std::int64_t sum = 0;
    // Nobody closes this channel, so the loop counts its messages instead of waiting for an end.
    for (std::int64_t i = 0; i < kMessages; ++i) {
        sum += co_await channel->async_receive(boost::asio::use_awaitable);
    }
    co_return sum;
}

// Asio's channel between two tasks of the same runtime.
void BM_Throughput_AsioChannel(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    auto runtime = Runtime::multi_thread("bench", 2);
    for (auto _ : state) {
        // The channel is new in each iteration while the runtime is shared, the same split as in
        // run_throughput(), which keeps the rows comparable.
        auto channel = std::make_shared<AsioChannel>(runtime.executor(), capacity);
        spawn(runtime.executor(), asio_produce(channel));
        auto consumer = spawn(runtime.executor(), asio_consume(channel));
        benchmark::DoNotOptimize(consumer.blocking_join());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Throughput_AsioChannel)->Arg(16)->Arg(1024)->MeasureProcessCPUTime()->UseRealTime();
// The names must match the registered ones in full: the argument 1024 and the suffixes that
// MeasureProcessCPUTime() and UseRealTime() add are part of them.
QUOREL_BENCHMARK_RATIO("BM_Throughput_Mpsc/1024/process_time/real_time",
                       "BM_Throughput_Condvar/1024/process_time/real_time");
QUOREL_BENCHMARK_RATIO("BM_Throughput_Mpsc/1024/process_time/real_time",
                       "BM_Throughput_AsioChannel/1024/process_time/real_time");
QUOREL_BENCHMARK_RATIO("BM_Throughput_MpscOneByOne/1024/process_time/real_time",
                       "BM_Throughput_Condvar/1024/process_time/real_time");
QUOREL_BENCHMARK_RATIO("BM_Throughput_MpscOneByOne/1024/process_time/real_time",
                       "BM_Throughput_AsioChannel/1024/process_time/real_time");

// 100 rounds of 1000 values make 100,000 pairs of a send and a receive per iteration.
constexpr std::int64_t kReadyRounds = 100;
// Must not exceed the 1024 slots of the channels below. One thread fills and then empties them, so
// a send that had to wait for room would have nobody to make it.
constexpr std::int64_t kReadyBatch = 1000;

// What a send and a receive cost when neither waits: one task fills a channel
// and empties it again, against the same on the plain queue in one thread.
void BM_ReadyPath_Condvar(benchmark::State& state) {
    for (auto _ : state) {
        CondvarQueue<std::int64_t> queue(1024);
        std::int64_t sum = 0;
        for (std::int64_t round = 0; round < kReadyRounds; ++round) {
            for (std::int64_t i = 0; i < kReadyBatch; ++i) {
                queue.push(i);
            }
            for (std::int64_t i = 0; i < kReadyBatch; ++i) {
                sum += queue.pop();
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kReadyRounds * kReadyBatch);
}
BENCHMARK(BM_ReadyPath_Condvar);

void BM_ReadyPath_Mpsc(benchmark::State& state) {
    auto runtime = Runtime::current_thread("bench");
    for (auto _ : state) {
        // The lambda captures nothing, and its coroutine holds both ends of the channel in its own
        // frame, so the channel stays open through all rounds.
        auto sum = runtime.block_on([]() -> awaitable<std::int64_t> {
            auto [tx, rx] = mpsc::channel<std::int64_t>(1024);
            std::int64_t sum = 0;
            for (std::int64_t round = 0; round < kReadyRounds; ++round) {
                for (std::int64_t i = 0; i < kReadyBatch; ++i) {
                    (void)co_await tx.send(i);
                }
                for (std::int64_t i = 0; i < kReadyBatch; ++i) {
                    // Dereferenced without a check: the sender is still alive and exactly this
                    // many values were just sent, so a value is there.
                    sum += *co_await rx.recv();
                }
            }
            co_return sum;
        }());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kReadyRounds * kReadyBatch);
}
BENCHMARK(BM_ReadyPath_Mpsc);

// Returns an optional so that the caller unwraps it in the same way as the result of a receive.
awaitable<std::optional<std::int64_t>> ready_value(std::int64_t value) { co_return value; }

// The floor under any operation that returns an Asio awaitable: the same
// number of co_awaits of a coroutine that only returns its value.
void BM_ReadyPath_BareAwait(benchmark::State& state) {
    auto runtime = Runtime::current_thread("bench");
    for (auto _ : state) {
        auto sum = runtime.block_on([]() -> awaitable<std::int64_t> {
            std::int64_t sum = 0;
            for (std::int64_t round = 0; round < kReadyRounds; ++round) {
                // Twice the batch, one await for each send and one for each receive: 100 rounds of
                // 2000 make 200,000 awaits.
                for (std::int64_t i = 0; i < 2 * kReadyBatch; ++i) {
                    sum += *co_await ready_value(i);
                }
            }
            co_return sum;
        }());
        benchmark::DoNotOptimize(sum);
    }
    // Counts pairs, not awaits, so that the time per item can be set beside that of a send plus a
    // receive.
    state.SetItemsProcessed(state.iterations() * kReadyRounds * kReadyBatch);
}
BENCHMARK(BM_ReadyPath_BareAwait);
// These benchmarks are registered without arguments or timing options, so their names carry no
// suffix.
QUOREL_BENCHMARK_RATIO("BM_ReadyPath_Mpsc", "BM_ReadyPath_Condvar");
QUOREL_BENCHMARK_RATIO("BM_ReadyPath_Mpsc", "BM_ReadyPath_BareAwait");

constexpr std::int64_t kRoundTrips = 20000;

// Latency: one message there and one back, between two threads.
void BM_RoundTrip_Condvar(benchmark::State& state) {
    for (auto _ : state) {
        // Capacity 1 is enough, since the next value is sent only after the answer to the last has
        // come back.
        CondvarQueue<std::int64_t> ping(1);
        CondvarQueue<std::int64_t> pong(1);
        // Both sides run exactly kRoundTrips times, so the thread has finished its loop once the
        // last answer is read and the implicit join does not hang.
        std::jthread echo([&] {
            for (std::int64_t i = 0; i < kRoundTrips; ++i) {
                pong.push(ping.pop());
            }
        });
        for (std::int64_t i = 0; i < kRoundTrips; ++i) {
            ping.push(i);
            benchmark::DoNotOptimize(pong.pop());
        }
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_RoundTrip_Condvar)->MeasureProcessCPUTime()->UseRealTime();

// Ends when the asking side drops its sender, and then drops its own sender of answers in turn.
awaitable<void> echo(mpsc::Receiver<std::int64_t> ping, mpsc::Sender<std::int64_t> pong) {
    while (auto value = co_await ping.recv()) {
        (void)co_await pong.send(*value);
    }
}

awaitable<void> ask(mpsc::Sender<std::int64_t> ping, mpsc::Receiver<std::int64_t> pong) {
    for (std::int64_t i = 0; i < kRoundTrips; ++i) {
        (void)co_await ping.send(i);
        // Waiting for the answer before the next send keeps a single message under way, so the
        // time per item is a latency and not a throughput.
        benchmark::DoNotOptimize(co_await pong.recv());
    }
}

void BM_RoundTrip_Mpsc(benchmark::State& state) {
    auto runtime = Runtime::multi_thread("bench", 2);
    for (auto _ : state) {
        auto [ping_tx, ping_rx] = mpsc::channel<std::int64_t>(1);
        auto [pong_tx, pong_rx] = mpsc::channel<std::int64_t>(1);
        // The echo task is not joined; it stops by itself once ask() returns and its end of the
        // ping channel is destroyed.
        runtime.spawn(echo(std::move(ping_rx), std::move(pong_tx)));
        (void)runtime.spawn(ask(std::move(ping_tx), std::move(pong_rx))).blocking_join();
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_RoundTrip_Mpsc)->MeasureProcessCPUTime()->UseRealTime();

awaitable<void> asio_echo(std::shared_ptr<AsioChannel> ping, std::shared_ptr<AsioChannel> pong) {
    // Counts the same number of rounds as asio_ask(), because no closing of the channel would end
    // the loop.
    for (std::int64_t i = 0; i < kRoundTrips; ++i) {
        const std::int64_t value = co_await ping->async_receive(boost::asio::use_awaitable);
        co_await pong->async_send(boost::system::error_code{}, value, boost::asio::use_awaitable);
    }
}

awaitable<void> asio_ask(std::shared_ptr<AsioChannel> ping, std::shared_ptr<AsioChannel> pong) {
    for (std::int64_t i = 0; i < kRoundTrips; ++i) {
        co_await ping->async_send(boost::system::error_code{}, i, boost::asio::use_awaitable);
        benchmark::DoNotOptimize(co_await pong->async_receive(boost::asio::use_awaitable));
    }
}

void BM_RoundTrip_AsioChannel(benchmark::State& state) {
    auto runtime = Runtime::multi_thread("bench", 2);
    for (auto _ : state) {
        auto ping = std::make_shared<AsioChannel>(runtime.executor(), 1);
        auto pong = std::make_shared<AsioChannel>(runtime.executor(), 1);
        // The pointers are copied into both coroutines, so a channel outlives this iteration's own
        // pointers if the echo task is the last to finish.
        spawn(runtime.executor(), asio_echo(ping, pong));
        (void)spawn(runtime.executor(), asio_ask(ping, pong)).blocking_join();
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_RoundTrip_AsioChannel)->MeasureProcessCPUTime()->UseRealTime();

// The same two tasks on a current-thread runtime: every message is a send to
// a receiver parked on the same thread, which is resumed and parks again.
void BM_RoundTrip_MpscCurrentThread(benchmark::State& state) {
    auto runtime = Runtime::current_thread("bench");
    for (auto _ : state) {
        auto [ping_tx, ping_rx] = mpsc::channel<std::int64_t>(32);
        auto [pong_tx, pong_rx] = mpsc::channel<std::int64_t>(32);
        runtime.spawn(echo(std::move(ping_rx), std::move(pong_tx)));
        // Runs ask() on the calling thread, which is also the one that has to resume the echo task
        // between a send and its answer.
        runtime.block_on(ask(std::move(ping_tx), std::move(pong_rx)));
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_RoundTrip_MpscCurrentThread)->MeasureProcessCPUTime()->UseRealTime();

void BM_RoundTrip_AsioChannelCurrentThread(benchmark::State& state) {
    auto runtime = Runtime::current_thread("bench");
    for (auto _ : state) {
        // The same capacity of 32 as in the mpsc version, so that the ratio below compares
        // channels of equal size.
        auto ping = std::make_shared<AsioChannel>(runtime.executor(), 32);
        auto pong = std::make_shared<AsioChannel>(runtime.executor(), 32);
        spawn(runtime.executor(), asio_echo(ping, pong));
        runtime.block_on(asio_ask(ping, pong));
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_RoundTrip_AsioChannelCurrentThread)->MeasureProcessCPUTime()->UseRealTime();
QUOREL_BENCHMARK_RATIO("BM_RoundTrip_MpscCurrentThread/process_time/real_time",
                       "BM_RoundTrip_AsioChannelCurrentThread/process_time/real_time");
QUOREL_BENCHMARK_RATIO("BM_RoundTrip_Mpsc/process_time/real_time", "BM_RoundTrip_AsioChannel/process_time/real_time");

// A request with a one-shot reply, the way actors are called.
void BM_RoundTrip_RequestReply(benchmark::State& state) {
    using Request = oneshot::Sender<std::int64_t>;
    auto runtime = Runtime::multi_thread("bench", 2);
    for (auto _ : state) {
        auto [tx, rx] = mpsc::channel<Request>(32);
        // The receiver is passed as a parameter and not captured: parameters move into the
        // coroutine's frame, while the lambda object is destroyed at the end of this statement,
        // with the task possibly still running.
        runtime.spawn([](mpsc::Receiver<Request> rx) -> awaitable<void> {
            std::int64_t answer = 0;
            while (auto reply = co_await rx.recv()) {
                (void)std::move(*reply).send(++answer);
            }
        }(std::move(rx)));
        (void)runtime
            .spawn([](mpsc::Sender<Request> tx) -> awaitable<void> {
                for (std::int64_t i = 0; i < kRoundTrips; ++i) {
                    // Each request makes a new one-shot channel, so the measured round trip
                    // includes the cost of creating and destroying it.
                    auto [reply, answer] = oneshot::channel<std::int64_t>();
                    (void)co_await tx.send(std::move(reply));
                    // One request is outstanding at a time, so the 32 slots of the request channel
                    // never fill up.
                    benchmark::DoNotOptimize(co_await answer.recv());
                }
            }(std::move(tx)))
            .blocking_join();
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_RoundTrip_RequestReply)->MeasureProcessCPUTime()->UseRealTime();

constexpr int kSubscribers = 8;
constexpr std::int64_t kBroadcasts = 20000;

// Counts the values one subscriber really receives.
awaitable<std::int64_t> follow(broadcast::Receiver<std::int64_t> rx) {
    std::int64_t received = 0;
    for (;;) {
        auto value = co_await rx.recv();
        if (value) {
            ++received;
        } else if (value.error().kind == broadcast::RecvError::Kind::Closed) {
            co_return received;
        }
    }
}

// One sender, eight subscribers on a runtime with one worker per processor,
// with the store's capacity (10000, kept as 16384). The sender yields every
// 512 values; `delivered_per_value` shows whether any subscriber lagged.
void BM_BroadcastFanOut(benchmark::State& state) {
    auto runtime = Runtime::multi_thread("bench");
    // Accumulates over all iterations, which is why the counter at the end divides by the
    // iteration count as well.
    std::int64_t delivered = 0;
    for (auto _ : state) {
        auto [tx, first] = broadcast::channel<std::int64_t>(10000);
        std::vector<JoinHandle<std::int64_t>> followers;
        for (int i = 0; i < kSubscribers; ++i) {
            // Subscribing happens here on the benchmark thread, before the first send, so no
            // follower misses early values because its task started late.
            followers.push_back(runtime.spawn(follow(tx.subscribe())));
        }
        { auto unused = std::move(first); }
        // The sender moves into the coroutine and is destroyed with it. That closes the channel,
        // without which the followers would never return and the joins below would hang.
        runtime
            .block_on([](broadcast::Sender<std::int64_t> tx) -> awaitable<void> {
                for (std::int64_t i = 0; i < kBroadcasts; ++i) {
                    (void)tx.send(i);
                    // True for i = 511, 1023 and so on up to 19,967, which makes 39 pauses in
                    // 20,000 sends.
                    if (i % 512 == 511) {
                        co_await sleep(std::chrono::microseconds(0));
                    }
                }
            }(std::move(tx)));
        for (auto& follower : followers) {
            // A follower whose join fails adds nothing, so it lowers the counter just as lagging
            // does.
            delivered += follower.blocking_join().value_or(0);
        }
    }
    // Items are values sent, not deliveries: one value that reaches all eight subscribers counts
    // once.
    state.SetItemsProcessed(state.iterations() * kBroadcasts);
    // With full delivery each iteration adds 8 × 20,000 = 160,000 receipts for 20,000 values,
    // which gives 8. Anything below that means values were missed.
    state.counters["delivered_per_value"] =
        static_cast<double>(delivered) / static_cast<double>(state.iterations() * kBroadcasts);
}
BENCHMARK(BM_BroadcastFanOut)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
