#include "quorel_analytics/event_thread.hpp"

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "batch_client.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/thread.hpp"

namespace quorel_analytics {
// The channel between the senders and the thread: the only state they share.
// Any thread sends (pushes under `mutex`, never waits); the event thread alone
// takes the queue, under the same lock, and signals `drained`. Every member
// below is read and written under `mutex`.
struct EventThread::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<Event> queue;
    bool closed = false;
    // A tick asked for by `EventThread::tick`.
    bool tick_asked = false;
    // Events sent, and those the thread has taken.
    std::uint64_t sent = 0;
    std::uint64_t taken = 0;

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
            queue.clear();
            taken = sent;
        }
        wake.notify_all();
        drained.notify_all();
    }
};

namespace {

// What the thread does with an event it takes, and on each flush tick.
class Delivery {
public:
    virtual ~Delivery() = default;
    virtual void receive(Event event) = 0;
    virtual void tick() = 0;
};

class SinkDelivery final : public Delivery {
public:
    explicit SinkDelivery(EventSink sink) : sink_(std::move(sink)) {}
    void receive(Event event) override {
        try {
            sink_(std::move(event));
        } catch (const std::exception& error) {
            quorel_log::error(kAnalyticsTarget, "Failed to send event: {}", error.what());
        }
    }
    void tick() override {}

private:
    EventSink sink_;
};

class ServiceDelivery final : public Delivery {
public:
    explicit ServiceDelivery(BatchClient client) : client_(std::move(client)) {}
    void receive(Event event) override { client_.add(std::move(event)); }
    void tick() override { client_.flush(); }

private:
    BatchClient client_;
};

std::unique_ptr<Delivery> make_delivery(const AnalyticsConfig& config, Destination destination) {
    if (auto* sink = std::get_if<EventSink>(&destination)) {
        return std::make_unique<SinkDelivery>(std::move(*sink));
    }
    ServiceSettings service = std::get<ServiceSettings>(std::move(destination));
    if (service.host.empty() && !config.is_dev) {
        quorel_log::info(kAnalyticsTarget, "Analytics host not configured, events are not sent");
    }
    auto client = BatchClient::create(std::move(service), base_properties(config.version));
    if (!client) {
        quorel_log::error(kAnalyticsTarget, "{}", client.error());
        return nullptr;
    }
    return std::make_unique<ServiceDelivery>(std::move(*client));
}

void run(EventThread::State& state, const AnalyticsConfig& config, Delivery& delivery) {
    using Clock = std::chrono::steady_clock;
    // The first tick comes at once.
    Clock::time_point next_tick = Clock::now();
    std::unique_lock lock(state.mutex);
    for (;;) {
        // Events still in the buffer go with the thread: no last flush.
        if (state.closed) {
            return;
        }
        const bool due = Clock::now() >= next_tick;
        if (due || state.tick_asked) {
            state.tick_asked = false;
            // Events wait in the channel while a request is out.
            lock.unlock();
            if (!config.is_dev) {
                delivery.tick();
            }
            lock.lock();
            if (due) {
                next_tick += config.flush_interval;
                // After a long request the ticks go on from now rather than
                // catch up one after another.
                if (const auto now = Clock::now(); next_tick <= now) {
                    next_tick = now + config.flush_interval;
                }
            }
            continue;
        }
        if (state.queue.empty()) {
            state.wake.wait_until(lock, next_tick,
                                  [&] { return !state.queue.empty() || state.closed || state.tick_asked; });
            continue;
        }
        Event event = std::move(state.queue.front());
        state.queue.pop_front();
        lock.unlock();
        if (config.is_dev) {
            quorel_log::debug(kAnalyticsTarget, "Received event: '{}'", event.name);
        } else {
            delivery.receive(std::move(event));
        }
        lock.lock();
        ++state.taken;
        state.drained.notify_all();
    }
}

}  // namespace

std::expected<std::unique_ptr<EventThread>, std::string> EventThread::start(AnalyticsConfig config,
                                                                             Destination destination) {
    auto state = std::make_shared<State>();
    std::jthread thread;
    try {
        thread = quorel_sys::spawn_thread(
            "event-thread", [state, config = std::move(config), destination = std::move(destination)]() mutable {
                std::unique_ptr<Delivery> delivery = make_delivery(config, std::move(destination));
                if (delivery) {
                    run(*state, config, *delivery);
                }
                // Later events are refused as sent to a closed channel.
                state->close();
            });
    } catch (const std::exception& error) {
        return std::unexpected("Failed to start event thread: " + std::string(error.what()));
    }
    return std::unique_ptr<EventThread>(new EventThread(std::move(state), std::move(thread)));
}

EventThread::~EventThread() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        // What the thread has not taken yet is dropped with it.
        state_->queue.clear();
    }
    state_->wake.notify_all();
}

std::expected<void, std::string> EventThread::send(Event event) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            return std::unexpected(std::string("channel is closed"));
        }
        if (state_->queue.size() >= kChannelCapacity) {
            return std::unexpected(std::string("channel is full"));
        }
        state_->queue.push_back(std::move(event));
        ++state_->sent;
    }
    state_->wake.notify_one();
    return {};
}

void EventThread::flush() {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t target = state_->sent;
    state_->drained.wait(lock, [&] { return state_->taken >= target; });
}

void EventThread::tick() {
    {
        std::lock_guard lock(state_->mutex);
        state_->tick_asked = true;
    }
    state_->wake.notify_one();
}

std::string batch_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
    auto seconds_part = floor<seconds>(since_epoch);
    const auto nanos = (since_epoch - seconds_part).count();
    const std::time_t whole = seconds_part.count();
    std::tm utc{};
    gmtime_r(&whole, &utc);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (nanos == 0) {
        return out;
    }
    if (nanos % 1000000 == 0) {
        return out + fmt::format(".{:03}", nanos / 1000000);
    }
    if (nanos % 1000 == 0) {
        return out + fmt::format(".{:06}", nanos / 1000);
    }
    return out + fmt::format(".{:09}", nanos);
}

}  // namespace quorel_analytics
