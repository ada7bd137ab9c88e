#pragma once

// The thread behind `init`, for a caller that owns it: the process's client
// lives until the process ends, a test's ends with its handle.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "quorel_analytics/analytics.hpp"

namespace quorel_analytics {

// Events waiting for the thread; a burst beyond this is refused, not waited
// for, so that no caller ever blocks on analytics.
inline constexpr std::size_t kChannelCapacity = 1000;
// Events in one request: a longer buffer loses its oldest events.
inline constexpr std::size_t kMaxBatchSize = 100;

using Destination = std::variant<ServiceSettings, EventSink>;

class EventThread {
public:
    // Starts "event-thread"; fails with "Failed to start event thread: " and
    // the cause.
    static std::expected<std::unique_ptr<EventThread>, std::string> start(AnalyticsConfig config,
                                                                          Destination destination);

    // Closes the channel and waits for the thread, which drops what it has
    // not sent.
    ~EventThread();
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    // Hands the event over without waiting, or says why it could not:
    // "channel is full", "channel is closed".
    std::expected<void, std::string> send(Event event);

    // Waits until the thread has taken every event sent so far.
    void flush();

    // Has the thread tick once more, soon, as if its interval had passed,
    // leaving the ticks of the interval where they are: a test drives the
    // batches with it instead of racing the clock.
    void tick();

    struct State;

private:
    EventThread(std::shared_ptr<State> state, std::jthread thread)
        : state_(std::move(state)), thread_(std::move(thread)) {}
    std::shared_ptr<State> state_;
    // Declared last: joined once the channel is closed.
    std::jthread thread_;
};

// The time stamp of a batch entry: UTC, no zone designator, the fraction of
// a second in 3, 6 or 9 digits (the fewest that are exact), none when zero.
std::string batch_timestamp(std::chrono::system_clock::time_point time);

}  // namespace quorel_analytics
