#pragma once

// Product-analytics events. `init` starts the process's event thread once;
// `send_event` queues an event for it without waiting. The thread either
// buffers the events, named with "desktop." in front, and posts them in
// batches to the analytics service once per flush interval, or hands each to
// a tool's own sink. Only the main process initialises analytics: anywhere
// else events are logged and dropped.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel_analytics {

using Properties = std::vector<std::pair<std::string, std::string>>;

struct AnalyticsConfig {
    std::chrono::milliseconds flush_interval{10000};
    // Sent with every event as "quorel_version".
    std::string version;
    // Events are written to the debug log and never sent.
    bool is_dev = false;
};

struct Event {
    // With "desktop." in front.
    std::string name;
    // In the order they were given.
    Properties properties;
};

// Where the batches go. The project key travels in the request body only and
// is never logged.
struct ServiceSettings {
    // Base address of the service, "/batch/" appended; empty: nothing is sent.
    std::string host;
    std::string api_key;
    // Longest wait for one request, answer included.
    std::chrono::milliseconds request_timeout{10000};
};

// The host and key the build was configured with, each replaced by
// QUOREL_ANALYTICS_HOST or QUOREL_ANALYTICS_API_KEY when set.
ServiceSettings service_settings();

// A tool's own destination, called on the event thread for each event as it
// arrives, in the order sent.
using EventSink = std::function<void(Event)>;

// Starts the event thread posting to the service. Fails with "Analytics
// already initialized" on a second call (of either form), or "Failed to start
// event thread: " and the cause.
std::expected<void, std::string> init(AnalyticsConfig config, ServiceSettings service);

// The same, handing every event to `sink` instead.
std::expected<void, std::string> init(AnalyticsConfig config, EventSink sink);

// Never fails and never waits: an event the channel refuses is logged
// ("Failed to forward event to daemon: "), as is one sent before `init`
// ("Trying to send event before analytics was initialized: ").
void send_event(std::string_view name, Properties properties = {});

// Waits until the event thread has taken every event queued so far (handed it
// to the sink, or into its buffer); at once before `init`.
void flush();

}  // namespace quorel_analytics
