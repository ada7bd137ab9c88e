// The event thread against a stand-in analytics service on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "batch_server.hpp"
#include "quorel_analytics/event_thread.hpp"
#include "quorel_log_testing/capture.hpp"

namespace {

using namespace std::chrono_literals;
using quorel_analytics::AnalyticsConfig;
using quorel_analytics::Event;
using quorel_analytics::EventThread;
using quorel_analytics::ServiceSettings;
using quorel_analytics::testing::BatchServer;
using quorel_analytics::testing::event_names;
using quorel_analytics::testing::property_keys;
using quorel_analytics::testing::text_of;
using quorel_log::testing::captured_log;

// An upper bound for waits that end as soon as the request arrives, so a passing test does not
// spend it.
constexpr auto kLimit = 30s;
// An interval that never passes within a test: the test ticks itself, so
// that what goes into a batch does not depend on how fast the machine runs.
constexpr auto kNoTicks = std::chrono::milliseconds(24h);

std::unique_ptr<EventThread> start(const BatchServer& server, std::chrono::milliseconds interval,
                                   std::chrono::milliseconds timeout = 10s, bool is_dev = false) {
    auto thread = EventThread::start(AnalyticsConfig{interval, "0.8.2", is_dev},
                                     ServiceSettings{server.url(), "phc_test", timeout});
    EXPECT_TRUE(thread.has_value());
    return std::move(*thread);
}

// Adds the "desktop." prefix itself, because it hands the event straight to the thread and not
// through `send_event`. A failed assertion here ends this helper, not the calling test.
void send(EventThread& thread, const std::string& name, quorel_analytics::Properties properties = {}) {
    ASSERT_TRUE(thread.send(Event{"desktop." + name, std::move(properties)}).has_value());
}

// Waits until the thread holds every event sent, then has it post them.
void post(EventThread& thread) {
    // The flush has to come first: a tick posts what the thread has already taken, so an event
    // still on its way would miss the batch.
    thread.flush();
    thread.tick();
}

// Takes the whole captured log, so lines logged before this call are gone for a second one. Tests
// that use it empty the log first, or a line left by an earlier test could satisfy them. Matching
// by prefix leaves room for an error text that varies.
bool logged(quorel_log::Level level, const std::string& prefix) {
    for (const auto& line : captured_log().take()) {
        if (line.level == level && line.target == "quorel_analytics" && line.message.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The assertions look at the second request. "first" travels alone and is waited for, so that the
// next batch holds just the two events under test.
TEST(EventThread, PostsEachEventWithTheBasePropertiesOfTheRun) {
    BatchServer server;
    auto thread = start(server, kNoTicks);
    send(*thread, "first");
    post(*thread);
    ASSERT_TRUE(server.wait_for_requests(1, kLimit));
    send(*thread, "app.started");
    send(*thread, "x.y", {{"k", "v"}, {"$os", "Other"}});
    post(*thread);
    ASSERT_TRUE(server.wait_for_requests(2, kLimit));

    const auto request = server.requests()[1];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/batch/");
    EXPECT_EQ(request.content_type, "application/json");
    // Compared as raw text, which also fixes that the key comes before the batch.
    EXPECT_TRUE(request.body.starts_with(R"({"api_key":"phc_test","batch":[)")) << request.body;
    ASSERT_EQ(event_names(request.body), (std::vector<std::string>{"desktop.app.started", "desktop.x.y"}));

    const std::vector<std::string> base{"$os", "$os_arch", "$os_version", "$timezone", "distinct_id",
                                        "quorel_version"};
    std::vector<std::string> own = base;
    // The keys are expected in sorted order, so "k" goes to index 5, between "distinct_id" and
    // "quorel_version". The event's own "$os" adds no key, because it replaces the base one.
    own.insert(own.begin() + 5, "k");
    EXPECT_EQ(property_keys(request.body), (std::vector<std::vector<std::string>>{base, own}));

    const auto body = quorel_analytics::testing::parse_body(request.body);
    // The pointers are followed unchecked here: the assertion on `event_names` has already shown
    // that the body parses and holds a batch of two objects.
    const auto& batch = *body.as_object()->find("batch")->as_array();
    const std::regex uuid_v4(quorel_analytics::testing::kUuidV4);
    const std::regex timestamp(quorel_analytics::testing::kTimestamp);
    for (const auto& event : batch) {
        const auto& properties = *event.as_object()->find("properties")->as_object();
        EXPECT_EQ(text_of(properties.find("quorel_version")), "0.8.2");
        EXPECT_TRUE(std::regex_match(text_of(properties.find("distinct_id")), uuid_v4));
        // Comparing with entry 0 shows that the events of a batch share one id, whatever its
        // random value is.
        EXPECT_EQ(text_of(properties.find("distinct_id")),
                  text_of(batch[0].as_object()->find("properties")->as_object()->find("distinct_id")));
        // These values depend on the machine, so the test asks only that each is present as a
        // string; `text_of` gives the marker for a missing member too.
        EXPECT_NE(text_of(properties.find("$os_version")), "<not a string>");
        EXPECT_NE(text_of(properties.find("$os_arch")), "<not a string>");
        EXPECT_NE(text_of(properties.find("$timezone")), "<not a string>");
        EXPECT_TRUE(std::regex_match(text_of(event.as_object()->find("timestamp")), timestamp));
    }
    const auto& first = *batch[0].as_object()->find("properties")->as_object();
    const auto& second = *batch[1].as_object()->find("properties")->as_object();
    // The first event shows the base value and the second its own, so a property of the event wins
    // over the base property of the same name.
    EXPECT_EQ(text_of(first.find("$os")), "Linux");
    EXPECT_EQ(text_of(second.find("$os")), "Other");
    EXPECT_EQ(text_of(second.find("k")), "v");
}

// Of 250 events the oldest 150 are dropped, which leaves numbers 150 to 249. The warning is
// expected to carry the count before trimming, 250.
TEST(EventThread, ABurstBetweenTwoTicksGoesAsTheNewestHundred) {
    captured_log().take();
    BatchServer server;
    auto thread = start(server, kNoTicks);
    send(*thread, "first");
    post(*thread);
    ASSERT_TRUE(server.wait_for_requests(1, kLimit));
    for (int i = 0; i < 250; ++i) {
        send(*thread, "burst." + std::to_string(i));
    }
    post(*thread);
    ASSERT_TRUE(server.wait_for_requests(2, kLimit));
    const auto names = event_names(server.requests()[1].body);
    ASSERT_EQ(names.size(), 100U);
    EXPECT_EQ(names.front(), "desktop.burst.150");
    EXPECT_EQ(names.back(), "desktop.burst.249");
    EXPECT_TRUE(logged(quorel_log::Level::Warn, "Buffer size exceeded max batch size, trimming events: 250"));
}

TEST(EventThread, ARequestWithoutAnswerGoesAgainWithTheNewerEvents) {
    captured_log().take();
    BatchServer server;
    // Set before the client starts, so that the request carrying "older" is the one left without
    // an answer.
    server.hold_next(1);
    // The service's own time-out is 10 s; a shorter one keeps the test short,
    // yet lets a busy machine deliver the held request before it runs out.
    auto thread = start(server, kNoTicks, 2s);
    send(*thread, "older");
    post(*thread);
    ASSERT_TRUE(server.wait_for_requests(1, kLimit));
    // Taken once the held request has run out.
    send(*thread, "newer");
    // The flush inside has to wait until the thread is done with the held request, up to its 2 s
    // time-out; the tick then posts the kept event together with the new one.
    post(*thread);
    ASSERT_TRUE(server.wait_for_requests(2, kLimit));
    const auto requests = server.requests();
    EXPECT_EQ(event_names(requests[0].body), std::vector<std::string>{"desktop.older"});
    // The kept event stands ahead of the newer one, so a resend does not change the order of
    // events.
    EXPECT_EQ(event_names(requests[1].body), (std::vector<std::string>{"desktop.older", "desktop.newer"}));
    EXPECT_TRUE(logged(quorel_log::Level::Warn, "Failed to send events: "));
}

// The second request lacks "first", so an answer with status 500 still clears the batch. Only a
// request that gets no answer at all is repeated, as the test before this one shows.
TEST(EventThread, AnErrorStatusCountsAsDelivered) {
    BatchServer server;
    server.answer_with(500);
    auto thread = start(server, kNoTicks);
    send(*thread, "first");
    post(*thread);
    ASSERT_TRUE(server.wait_for_requests(1, kLimit));
    send(*thread, "second");
    post(*thread);
    ASSERT_TRUE(server.wait_for_requests(2, kLimit));
    EXPECT_EQ(event_names(server.requests()[1].body), std::vector<std::string>{"desktop.second"});
}

TEST(EventThread, InDevelopmentEventsAreLoggedAndNeverSent) {
    captured_log().take();
    BatchServer server;
    // The short interval gives the development client many chances to post; the 10 s is the
    // request time-out.
    auto dev = start(server, 10ms, 10s, true);
    send(*dev, "app.started");
    dev->flush();
    EXPECT_TRUE(logged(quorel_log::Level::Debug, "Received event: 'desktop.app.started'"));
    // The marker: a production client's batch reaches the same service after
    // many ticks of the development one.
    auto prod = start(server, 200ms);
    send(*prod, "marker");
    ASSERT_TRUE(server.wait_for_requests(1, kLimit));
    // Both clients are destroyed before the requests are counted. A request from the development
    // client recorded by then would make the count 2 and fail the test.
    dev.reset();
    prod.reset();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(event_names(requests[0].body), std::vector<std::string>{"desktop.marker"});
}

TEST(EventThread, WithoutAHostNothingIsSentAndTheKeyIsNotLogged) {
    captured_log().take();
    auto thread = EventThread::start(AnalyticsConfig{10ms, "0.8.2", false}, ServiceSettings{"", "phc_secret", 10s});
    ASSERT_TRUE(thread.has_value());
    (*thread)->send(Event{"desktop.app.started", {}});
    (*thread)->flush();
    // Ended before the log is read, so that lines logged while the thread shuts down are searched
    // for the key as well.
    thread->reset();
    bool said_so = false;
    for (const auto& line : captured_log().take()) {
        // Accumulated with `|=` so that later lines cannot undo a match, while the loop goes on to
        // check every line for the key.
        said_so |= line.level == quorel_log::Level::Info &&
                   line.message == "Analytics host not configured, events are not sent";
        EXPECT_EQ(line.message.find("phc_secret"), std::string::npos) << line.message;
    }
    EXPECT_TRUE(said_so);
}

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms gives ".120" and not
// ".12", 5 us needs six digits and 1 ns needs nine.
TEST(EventThread, TimestampsCarryTheShortestExactFraction) {
    using namespace std::chrono;
    const sys_seconds second = sys_days{2024y / March / 5} + 7h + 8min + 9s;
    struct Case {
        nanoseconds fraction;
        std::string_view expected;
    };
    for (const Case& c : {Case{0ns, "2024-03-05T07:08:09"}, Case{120ms, "2024-03-05T07:08:09.120"},
                          Case{5us, "2024-03-05T07:08:09.000005"}, Case{1ns, "2024-03-05T07:08:09.000000001"},
                          Case{999999999ns, "2024-03-05T07:08:09.999999999"}}) {
        // Names the case in a failure message, since all cases share one assertion.
        SCOPED_TRACE(c.expected);
        // The sum is in nanoseconds, so this compiles only where the system clock counts that
        // finely, as it does in libstdc++.
        EXPECT_EQ(quorel_analytics::batch_timestamp(system_clock::time_point(second + c.fraction)), c.expected);
    }
}

}  // namespace
