#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "quorel_analytics/analytics.hpp"
#include "quorel_log_testing/capture.hpp"

namespace {

using quorel_log::testing::captured_log;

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
// test: before `init`, `init`, a second `init`, events.
TEST(AnalyticsTest, EventsReachTheSinkOnceInitialised) {
    captured_log();
    quorel_analytics::send_event("app.started");
    quorel_analytics::flush();
    EXPECT_EQ(error_messages(),
              std::vector<std::string>{"Trying to send event before analytics was initialized: \"app.started\""});

    std::mutex mutex;
    std::vector<quorel_analytics::Event> events;
    auto sink = [&](quorel_analytics::Event event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };
    ASSERT_TRUE(quorel_analytics::init({}, sink).has_value());
    auto again = quorel_analytics::init({}, sink);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Analytics already initialized");

    quorel_analytics::send_event("feedback.dialog.open");
    quorel_analytics::send_event("custom", {{"b", "2"}, {"a", "1"}});
    quorel_analytics::flush();
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].name, "desktop.feedback.dialog.open");
    EXPECT_TRUE(events[0].properties.empty());
    EXPECT_EQ(events[1].name, "desktop.custom");
    EXPECT_EQ(events[1].properties, (quorel_analytics::Properties{{"b", "2"}, {"a", "1"}}));
    EXPECT_TRUE(error_messages().empty());
}

}  // namespace
