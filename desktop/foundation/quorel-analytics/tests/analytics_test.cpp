/*
 * Drives the process-wide analytics client through its public calls, with a sink standing in for
 * the network, and checks what reaches the sink and what is logged. The first test depends on its
 * order of steps, because each stage starts from the client state the one before left. A mutex, a
 * condition variable and a flag form a gate inside the sink, so the test can stall the consumer
 * and fill the channel on purpose. The second test needs no client: it changes environment
 * variables and reads the settings back.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "quorel_analytics/analytics.hpp"
#include "quorel_analytics/event_thread.hpp"
#include "quorel_log_testing/capture.hpp"

namespace {

using quorel_log::testing::captured_log;

// Each call sees the errors logged since the last take, which the later check for no errors relies
// on. Lines of other levels are dropped along the way.
std::vector<std::string> error_messages() {
    std::vector<std::string> messages;
    for (const auto& line : captured_log().take()) {
        if (line.level == quorel_log::Level::Error) {
            messages.push_back(line.message);
        }
    }
    return messages;
}

// One process holds one analytics client, so the life of that client is one
// test: before `init`, `init`, a second `init`, events, a full channel.
TEST(AnalyticsTest, EventsReachTheSinkOnceInitialised) {
    captured_log();
    quorel_analytics::send_event("app.started");
    quorel_analytics::flush();
    EXPECT_EQ(error_messages(),
              std::vector<std::string>{"Trying to send event before analytics was initialized: \"app.started\""});

    std::mutex mutex;
    std::condition_variable opened;
    bool gate_open = true;
    std::vector<quorel_analytics::Event> events;
    auto sink = [&](quorel_analytics::Event event) {
        std::unique_lock lock(mutex);
        // The wait releases the mutex while the gate is shut, so the test can still lock it to
        // open the gate.
        opened.wait(lock, [&] { return gate_open; });
        events.push_back(std::move(event));
    };
    ASSERT_TRUE(quorel_analytics::init({}, sink).has_value());
    auto again = quorel_analytics::init({}, quorel_analytics::ServiceSettings{});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Analytics already initialized");

    quorel_analytics::send_event("feedback.dialog.open");
    quorel_analytics::send_event("custom", {{"b", "2"}, {"a", "1"}});
    quorel_analytics::flush();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(events.size(), 2U);
        EXPECT_EQ(events[0].name, "desktop.feedback.dialog.open");
        EXPECT_TRUE(events[0].properties.empty());
        EXPECT_EQ(events[1].name, "desktop.custom");
        EXPECT_EQ(events[1].properties, (quorel_analytics::Properties{{"b", "2"}, {"a", "1"}}));
        EXPECT_TRUE(error_messages().empty());
        events.clear();
        gate_open = false;
    }

    // The thread holds one event in the closed sink; the channel takes 1000
    // more and refuses the next without waiting.
    quorel_analytics::send_event("held");
    // The bound is inclusive, so with "held" this makes 1002 sends for a capacity of 1000: either
    // 1001 arrive and one is refused, or 1000 arrive and two are.
    for (std::size_t i = 0; i <= quorel_analytics::kChannelCapacity; ++i) {
        quorel_analytics::send_event("queued");
    }
    const auto errors = error_messages();
    ASSERT_FALSE(errors.empty());
    for (const auto& error : errors) {
        EXPECT_EQ(error, "Failed to forward event to daemon: channel is full");
    }
    {
        std::lock_guard lock(mutex);
        gate_open = true;
    }
    opened.notify_all();
    // Must follow the opening of the gate, since the sink cannot take the queued events before.
    quorel_analytics::flush();
    std::lock_guard lock(mutex);
    // Either the thread had taken "held" before the burst, or one more was
    // refused.
    EXPECT_EQ(events.size() + errors.size(), 1U + quorel_analytics::kChannelCapacity + 1U);
}

TEST(AnalyticsTest, TheEnvironmentNamesTheService) {
    setenv("QUOREL_ANALYTICS_HOST", "http://127.0.0.1:9", 1);
    setenv("QUOREL_ANALYTICS_API_KEY", "phc_test", 1);
    auto settings = quorel_analytics::service_settings();
    EXPECT_EQ(settings.host, "http://127.0.0.1:9");
    EXPECT_EQ(settings.api_key, "phc_test");
    EXPECT_EQ(settings.request_timeout, std::chrono::seconds(10));
    unsetenv("QUOREL_ANALYTICS_HOST");
    unsetenv("QUOREL_ANALYTICS_API_KEY");
    // This build was configured without either.
    settings = quorel_analytics::service_settings();
    EXPECT_EQ(settings.host, "");
    EXPECT_EQ(settings.api_key, "");
}

}  // namespace
