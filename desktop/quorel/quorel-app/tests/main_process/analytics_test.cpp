// Usage events of a headless main process reach a stand-in analytics service
// on loopback, named by the environment.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch_server.hpp"
#include "run_process.hpp"
#include "text_match.hpp"

// Named: the test sources share units.
namespace main_process_analytics {
namespace {

using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;
using quorel_analytics::testing::BatchServer;
using quorel_analytics::testing::text_of;

constexpr auto kLimit = 60s;
constexpr const char* kListening = "Service IPC listener started on: ";
constexpr const char* kExit = "{\"kind\":{\"kind\":\"request.exit\"}}\n";

LiveProcess start_main(const TempDir& home, const BatchServer& server, const std::string& scope) {
    auto env = quorel::testing::headless_main_env(home.path(), scope);
    env["QUOREL_ANALYTICS_HOST"] = server.url();
    env["QUOREL_ANALYTICS_API_KEY"] = "phc_test";
    // Each batch goes out soon after its event instead of within a second.
    env["QUOREL_TIMINGS"] = "analytics_tick=50ms";
    return LiveProcess(quorel::testing::quorel_binary().string(), {"main"}, env);
}

// Waits until a request holding the event has come; its index.
std::optional<std::size_t> wait_for_event(const BatchServer& server, const std::string& name) {
    for (std::size_t seen = 0; server.wait_for_requests(seen + 1, kLimit); ++seen) {
        const auto names = quorel_analytics::testing::event_names(server.requests()[seen].body);
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            return seen;
        }
    }
    return std::nullopt;
}

TEST(MainProcessAnalytics, EventsGoToTheServiceOnceEach) {
    TempDir home;
    BatchServer server;
    // Any answer counts as delivered.
    server.answer_with(500);
    LiveProcess main = start_main(home, server, "");
    const auto started = wait_for_event(server, "desktop.app.started");
    ASSERT_TRUE(started.has_value()) << main.out() << main.err();
    ASSERT_TRUE(main.wait_for_output(kListening, kLimit)) << main.out() << main.err();
    main.write_input(R"({"kind":{"kind":"request.event.track","name":"x.y","params":{"k":"v","$os":"Other"}}})"
                     "\n");
    const auto tracked = wait_for_event(server, "desktop.x.y");
    ASSERT_TRUE(tracked.has_value()) << main.out() << main.err();
    main.write_input(kExit);
    EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
    EXPECT_EQ(main.out().find("phc_test"), std::string::npos) << main.out();

    const std::vector<std::string> base{"$os", "$os_arch", "$os_version", "$timezone", "distinct_id",
                                        "quorel_version"};
    std::set<std::string> distinct_ids;
    std::map<std::string, int> times_sent;
    for (const auto& request : server.requests()) {
        SCOPED_TRACE(request.body);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/batch/");
        EXPECT_EQ(request.content_type, "application/json");
        EXPECT_TRUE(request.body.starts_with(R"({"api_key":"phc_test","batch":[)"));
        const auto body = quorel_analytics::testing::parse_body(request.body);
        const auto keys = quorel_analytics::testing::property_keys(request.body);
        const auto& batch = *body.as_object()->find("batch")->as_array();
        ASSERT_EQ(keys.size(), batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& event = *batch[i].as_object();
            const std::string name = text_of(event.find("event"));
            ++times_sent[name];
            const auto& properties = *event.find("properties")->as_object();
            EXPECT_TRUE(quorel::testing::match_whole(text_of(event.find("timestamp")),
                                                     quorel_analytics::testing::kTimestamp));
            EXPECT_TRUE(quorel::testing::match_whole(text_of(properties.find("distinct_id")),
                                                     quorel_analytics::testing::kUuidV4));
            distinct_ids.insert(text_of(properties.find("distinct_id")));
            EXPECT_EQ(text_of(properties.find("quorel_version")), "0.8.2");
            for (const char* key : {"$os_arch", "$os_version", "$timezone"}) {
                EXPECT_NE(text_of(properties.find(key)), "<not a string>") << key;
            }
            if (name == "desktop.x.y") {
                std::vector<std::string> own = base;
                own.insert(own.begin() + 5, "k");
                EXPECT_EQ(keys[i], own);
                EXPECT_EQ(text_of(properties.find("$os")), "Other");
                EXPECT_EQ(text_of(properties.find("k")), "v");
            } else {
                EXPECT_EQ(keys[i], base);
                EXPECT_EQ(text_of(properties.find("$os")), "Linux");
            }
        }
    }
    EXPECT_EQ(distinct_ids.size(), 1U);
    EXPECT_EQ(times_sent["desktop.app.started"], 1);
    EXPECT_EQ(times_sent["desktop.x.y"], 1);
}

TEST(MainProcessAnalytics, ADevelopmentScopeOnlyLogsTheEvents) {
    TempDir home;
    BatchServer server;
    LiveProcess main = start_main(home, server, "dev");
    ASSERT_TRUE(main.wait_for_output("Received event: 'desktop.app.started'", kLimit)) << main.out() << main.err();
    main.write_input(kExit);
    EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
    // The process has run to its end: nothing was ever posted.
    EXPECT_TRUE(server.requests().empty());
    const auto line = main.out().find("Received event: 'desktop.app.started'");
    const auto line_start = main.out().rfind('\n', line);
    EXPECT_NE(main.out().substr(line_start, line - line_start).find("DEBUG"), std::string::npos) << main.out();
}

}  // namespace
}  // namespace main_process_analytics
