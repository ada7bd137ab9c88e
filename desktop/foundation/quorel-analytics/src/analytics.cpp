#include "quorel_analytics/analytics.hpp"

#include <cstdlib>
#include <mutex>

#include "batch_client.hpp"
#include "quorel_analytics/event_thread.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_analytics {
namespace {

// Guards `g_event_thread`: `init` may race a `track` on any thread, which
// reads the pointer under it and then uses the thread's own channel.
std::mutex g_init_mutex;
// Set once and never released: the thread runs until the process ends, so
// nothing may tear its state down under it at exit.
EventThread* g_event_thread = nullptr;

EventThread* current_event_thread() {
    std::lock_guard lock(g_init_mutex);
    return g_event_thread;
}

std::expected<void, std::string> init_with(AnalyticsConfig config, Destination destination) {
    std::lock_guard lock(g_init_mutex);
    if (g_event_thread != nullptr) {
        return std::unexpected(std::string("Analytics already initialized"));
    }
    auto thread = TRY(EventThread::start(std::move(config), std::move(destination)));
    g_event_thread = thread.release();
    return {};
}

}  // namespace

std::expected<void, std::string> init(AnalyticsConfig config, ServiceSettings service) {
    return init_with(std::move(config), std::move(service));
}

std::expected<void, std::string> init(AnalyticsConfig config, EventSink sink) {
    return init_with(std::move(config), std::move(sink));
}

ServiceSettings service_settings() {
    ServiceSettings settings{QUOREL_ANALYTICS_HOST, QUOREL_ANALYTICS_API_KEY};
    if (const char* host = std::getenv("QUOREL_ANALYTICS_HOST"); host != nullptr) {
        settings.host = host;
    }
    if (const char* key = std::getenv("QUOREL_ANALYTICS_API_KEY"); key != nullptr) {
        settings.api_key = key;
    }
    return settings;
}

void send_event(std::string_view name, Properties properties) {
    EventThread* thread = current_event_thread();
    if (thread == nullptr) {
        std::string quoted;
        quorel_json::write_string(quoted, name);
        quorel_log::error(kAnalyticsTarget, "Trying to send event before analytics was initialized: {}", quoted);
        return;
    }
    if (auto sent = thread->send(Event{"desktop." + std::string(name), std::move(properties)}); !sent) {
        quorel_log::error(kAnalyticsTarget, "Failed to forward event to daemon: {}", sent.error());
    }
}

void flush() {
    if (EventThread* thread = current_event_thread()) {
        thread->flush();
    }
}

}  // namespace quorel_analytics
