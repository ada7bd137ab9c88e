#pragma once

// Product-analytics events. `init` starts the process's event thread once;
// `send_event` queues an event for it without waiting, and the thread hands
// each event, named with "desktop." in front, to the sink given at `init`
// (the analytics service's client, or a tool's printer). Only the main
// process initialises analytics: anywhere else events are logged and dropped.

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
    std::string version;
    bool is_dev = false;
};

struct Event {
    // With "desktop." in front.
    std::string name;
    // In the order they were given.
    Properties properties;
};

// Called on the event thread, one event at a time, in the order sent.
using EventSink = std::function<void(Event)>;

// Fails with "Analytics already initialized" on a second call, or "Failed to
// start event thread: " and the cause.
std::expected<void, std::string> init(AnalyticsConfig config, EventSink sink);

// Never fails and never waits: an event the queue refuses is logged ("Failed
// to forward event to daemon: "), as is one sent before `init` ("Trying to
// send event before analytics was initialized: ").
void send_event(std::string_view name, Properties properties = {});

// Waits until every event queued so far has left the sink; at once before
// `init`.
void flush();

}  // namespace quorel_analytics
