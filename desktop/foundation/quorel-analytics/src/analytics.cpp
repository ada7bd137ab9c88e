#include "quorel_analytics/analytics.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"

namespace quorel_analytics {
namespace {

constexpr std::string_view kAnalyticsTarget = "quorel_analytics";
// Events waiting for the thread; a burst beyond this is refused, not waited
// for, so that no caller ever blocks on analytics.
constexpr std::size_t kQueueCapacity = 1024;

struct Daemon {
    AnalyticsConfig config;
    EventSink sink;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<Event> queue;
    // Events taken by the thread, and those it has handed to the sink.
    std::uint64_t queued = 0;
    std::uint64_t delivered = 0;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !queue.empty(); });
            Event event = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            try {
                sink(std::move(event));
            } catch (const std::exception& error) {
                quorel_log::error(kAnalyticsTarget, "Failed to send event: {}", error.what());
            }
            lock.lock();
            ++delivered;
            drained.notify_all();
        }
    }
};

std::mutex g_init_mutex;
// Set once and never released: the thread runs until the process ends, so
// nothing may tear its state down under it at exit.
Daemon* g_daemon = nullptr;

Daemon* current_daemon() {
    std::lock_guard lock(g_init_mutex);
    return g_daemon;
}

}  // namespace

std::expected<void, std::string> init(AnalyticsConfig config, EventSink sink) {
    std::lock_guard lock(g_init_mutex);
    if (g_daemon != nullptr) {
        return std::unexpected(std::string("Analytics already initialized"));
    }
    auto* state = new Daemon{};
    state->config = std::move(config);
    state->sink = std::move(sink);
    try {
        std::thread([state] { state->run(); }).detach();
    } catch (const std::exception& error) {
        delete state;
        return std::unexpected("Failed to start event thread: " + std::string(error.what()));
    }
    g_daemon = state;
    return {};
}

void send_event(std::string_view name, Properties properties) {
    Daemon* state = current_daemon();
    if (state == nullptr) {
        std::string quoted;
        quorel_json::write_string(quoted, name);
        quorel_log::error(kAnalyticsTarget, "Trying to send event before analytics was initialized: {}", quoted);
        return;
    }
    {
        std::lock_guard lock(state->mutex);
        if (state->queue.size() >= kQueueCapacity) {
            quorel_log::error(kAnalyticsTarget, "Failed to forward event to daemon: {}", "queue is full");
            return;
        }
        state->queue.push_back(Event{"desktop." + std::string(name), std::move(properties)});
        ++state->queued;
    }
    state->wake.notify_one();
}

void flush() {
    Daemon* state = current_daemon();
    if (state == nullptr) {
        return;
    }
    std::unique_lock lock(state->mutex);
    const std::uint64_t target = state->queued;
    state->drained.wait(lock, [&] { return state->delivered >= target; });
}

}  // namespace quorel_analytics
