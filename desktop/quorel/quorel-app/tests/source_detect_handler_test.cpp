// The source-detect service: its loop over a fake source manager, and the
// service in its own process, started through `quorel-ipc spawn`, on an X
// server of the test's own with a display of 1281 x 721.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_async/mpsc.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_service_records.hpp"
#include "run_process.hpp"
#include "quorel/service/services/source_detect.hpp"
#include "test_source.hpp"
#include "xvfb_display.hpp"

namespace {

using namespace std::chrono_literals;
namespace detect = quorel::service::services::source_detect;
namespace source = quorel_capture::linux::source;

source::SourceEntry entry(const std::string& id, source::SourceStatus status = source::SourceStatus::Connected) {
    return source::SourceEntry{
        std::make_shared<quorel::testing::TestSource>(id, quorel_capture::linux::SourceKind::microphone()), status,
        true};
}

// A source manager whose updates the test publishes; `during_listing`, when
// set, is published while the list is read, as a device plugged in then.
class FakeRegistry final : public detect::SourceRegistry {
public:
    FakeRegistry() : sender_(quorel_async::broadcast::channel<source::SourceList>(source::kUpdateCapacity).first) {}

    source::SourceList sources() const override {
        if (during_listing) {
            publish(*during_listing);
        }
        return list;
    }
    source::UpdateReceiver subscribe() const override { return sender_->subscribe(); }

    void publish(source::SourceList update) const { ASSERT_TRUE(sender_->send(std::move(update)).has_value()); }
    void close() { sender_.reset(); }

    source::SourceList list;
    std::optional<source::SourceList> during_listing;

private:
    std::optional<quorel_async::broadcast::Sender<source::SourceList>> sender_;
};

// "id:Connected,id:Disconnected" for one SourcesUpdated.
std::string text_of(const quorel_store::SourceDetectServiceMessage& message) {
    std::string text;
    for (const auto& metadata : *message.get_if<std::vector<quorel_store::SourceMetadata>>()) {
        text += (text.empty() ? "" : ",") + metadata.id + ":" +
                (metadata.status == quorel_store::CaptureSourceStatus::Connected ? "Connected" : "Disconnected");
    }
    return text;
}

// What the loop sends goes to `seen`, as text; the send of message number
// `hold_at` (0 is the list) waits for `gate`, as one into a full queue does.
struct Outgoing {
    quorel_async::mpsc::UnboundedSender<std::string> seen;
    std::optional<quorel_async::mpsc::Receiver<int>> gate;
    std::size_t hold_at = SIZE_MAX;
    std::size_t count = 0;
    bool fail = false;
};

boost::asio::awaitable<std::expected<void, std::string>> send_to(std::shared_ptr<Outgoing> out,
                                                                 quorel_store::SourceDetectServiceMessage message) {
    if (out->fail) {
        co_return std::unexpected(std::string("channel closed"));
    }
    (void)out->seen.send(text_of(message));
    if (out->count++ == out->hold_at) {
        (void)co_await out->gate->recv();
    }
    co_return std::expected<void, std::string>();
}

class SourceDetectLoop : public ::testing::Test {
protected:
    SourceDetectLoop() {
        auto [seen_sender, seen_receiver] = quorel_async::mpsc::unbounded_channel<std::string>();
        outgoing = std::make_shared<Outgoing>(Outgoing{std::move(seen_sender)});
        seen.emplace(std::move(seen_receiver));
        log.take();
    }

    quorel_async::JoinHandle<std::expected<void, std::string>> start(const quorel_async::Executor& executor) {
        return start_on(executor, registry);
    }
    quorel_async::JoinHandle<std::expected<void, std::string>> start_on(const quorel_async::Executor& executor,
                                                                        const detect::SourceRegistry& which) {
        auto out = outgoing;
        detect::SendSources send = [out](quorel_store::SourceDetectServiceMessage message) {
            return send_to(out, std::move(message));
        };
        return quorel_async::spawn(executor, detect::forward_sources(which, std::move(send), termination));
    }

    bool logged(const std::string& message) {
        for (const auto& line : log.take()) {
            if (line.target == detect::kTarget && line.message == message) {
                return true;
            }
        }
        return false;
    }

    quorel_async::Runtime runtime = quorel_async::Runtime::current_thread("source-detect-test");
    quorel_log::testing::CapturingLogger& log = quorel_log::testing::captured_log();
    FakeRegistry registry;
    quorel_async::CancellationToken termination;
    std::shared_ptr<Outgoing> outgoing;
    std::optional<quorel_async::mpsc::Receiver<std::string>> seen;
};

TEST_F(SourceDetectLoop, AnEmptyListThenOneMessagePerUpdateInOrderUntilCancelled) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto handler = start(co_await boost::asio::this_coro::executor);
        EXPECT_EQ(co_await seen->recv(), std::optional<std::string>(""));
        registry.publish({entry("mic-1")});
        registry.publish({entry("mic-1", source::SourceStatus::Disconnected), entry("mic-2")});
        EXPECT_EQ(co_await seen->recv(), std::optional<std::string>("mic-1:Connected"));
        EXPECT_EQ(co_await seen->recv(), std::optional<std::string>("mic-1:Disconnected,mic-2:Connected"));
        termination.cancel();
        auto ended = co_await handler.join();
        EXPECT_TRUE(ended && *ended);
    }());
    EXPECT_TRUE(logged("Source detect handler cancelled"));
}

// The subscription comes before the list is read: a change made meanwhile
// follows the list, though the list may hold it already.
TEST_F(SourceDetectLoop, AChangeWhileTheListIsReadIsSentAfterIt) {
    registry.list = {entry("mic-1")};
    registry.during_listing = source::SourceList{entry("mic-2")};
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto handler = start(co_await boost::asio::this_coro::executor);
        EXPECT_EQ(co_await seen->recv(), std::optional<std::string>("mic-1:Connected"));
        EXPECT_EQ(co_await seen->recv(), std::optional<std::string>("mic-2:Connected"));
        termination.cancel();
        auto ended = co_await handler.join();
        EXPECT_TRUE(ended && *ended);
    }());
}

// `Exit` during the start: the list still goes out first.
TEST_F(SourceDetectLoop, CancelledBeforeItStartsItSendsTheListAndSucceeds) {
    registry.list = {entry("mic-1")};
    termination.cancel();
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto ended = co_await start(co_await boost::asio::this_coro::executor).join();
        EXPECT_TRUE(ended && *ended);
        EXPECT_EQ(seen->try_recv().value_or("none"), "mic-1:Connected");
    }());
}

// The first update's send waits on a full queue while more come: 32 are
// kept for the loop, one more and it has lost the oldest and ends.
TEST_F(SourceDetectLoop, FallingMoreThan32UpdatesBehindEndsTheLoop) {
    for (const int more : {32, 33}) {
        SCOPED_TRACE(more);
        auto [gate_sender, gate_receiver] = quorel_async::mpsc::channel<int>(1);
        outgoing->gate.emplace(std::move(gate_receiver));
        outgoing->hold_at = 1;
        outgoing->count = 0;
        termination = quorel_async::CancellationToken();
        runtime.block_on([&]() -> boost::asio::awaitable<void> {
            auto handler = start(co_await boost::asio::this_coro::executor);
            EXPECT_EQ(co_await seen->recv(), std::optional<std::string>(""));
            registry.publish({entry("u0")});
            EXPECT_EQ(co_await seen->recv(), std::optional<std::string>("u0:Connected"));
            for (int n = 1; n <= more; ++n) {
                registry.publish({entry("u" + std::to_string(n))});
            }
            (void)co_await gate_sender.send(0);
            if (more == 33) {
                auto ended = co_await handler.join();
                EXPECT_EQ(ended && !*ended ? ended->error() : "", "channel lagged by 1");
                co_return;
            }
            for (int n = 1; n <= more; ++n) {
                EXPECT_EQ(co_await seen->recv(), std::optional<std::string>("u" + std::to_string(n) + ":Connected"));
            }
            termination.cancel();
            auto ended = co_await handler.join();
            EXPECT_TRUE(ended && *ended);
        }());
    }
}

TEST_F(SourceDetectLoop, ItEndsWithTheErrorOfTheUpdateStreamOrOfASend) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto handler = start(co_await boost::asio::this_coro::executor);
        EXPECT_EQ(co_await seen->recv(), std::optional<std::string>(""));
        registry.close();
        auto closed = co_await handler.join();
        EXPECT_EQ(closed && !*closed ? closed->error() : "", "channel closed");
    }());
    FakeRegistry other;
    outgoing->fail = true;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto refused = co_await start_on(co_await boost::asio::this_coro::executor, other).join();
        EXPECT_EQ(refused && !*refused ? refused->error() : "", "channel closed");
    }());
}

// A display of 1281 x 721 and no sound server: the display alone, then a
// payload that this service has no message for, then the end of input.
TEST(SourceDetectService, ListsTheDisplayIgnoresPayloadsAndEndsOnExit) {
    quorel::testing::XvfbDisplay display("1281x721");
    ASSERT_NE(display.name, "") << display.server.err();
    const std::string id = display.display_id();
    ASSERT_NE(id, "");
    quorel::testing::TempDir home;
    auto env = quorel::testing::test_env(home.path());
    env["DISPLAY"] = display.name;
    env["PULSE_SERVER"] = "unix:" + (home.path() / "none").string();
    // Debug records too.
    env["QUOREL_EXECUTION_SCOPE"] = "dev";
    quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-ipc", {"spawn", "source_detect", "{}"},
                                      env);
    const std::string head = R"(message {"SourcesUpdated":[{"authorized":true,"id":")" + id +
                             R"(","kind":{"Screen":{"is_window":false}},"name":")";
    ASSERT_TRUE(tool.wait_for_output(head, 60s)) << tool.out() << tool.err();
    ASSERT_TRUE(tool.wait_for_output("\n", 30s, tool.out().find(head)));
    EXPECT_NE(tool.out().find("ready\n"), std::string::npos);
    EXPECT_LT(tool.out().find("ready\n"), tool.out().find(head));
    const std::size_t name = tool.out().find(head) + head.size();
    const std::string rest = tool.out().substr(name, tool.out().find('\n', name) - name);
    const std::string title = rest.substr(0, rest.find('"'));
    EXPECT_NE(title.find_first_not_of(" \t"), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(title.size()), R"(","status":"Connected","supported_configurations":[]}]})") << rest;

    tool.write_input("{\"Refresh\":null}\n");
    // Error records go to standard error.
    EXPECT_TRUE(tool.wait_for_error("Failed to deserialize incoming message: unknown variant `Refresh`", 30s))
        << tool.err();
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
    EXPECT_NE(tool.out().find("Source detect handler cancelled"), std::string::npos) << tool.out();
    // The payload changed nothing: the list stayed the only message.
    std::size_t messages = 0;
    for (std::size_t at = tool.out().find("message {"); at != std::string::npos;
         at = tool.out().find("message {", at + 1)) {
        ++messages;
    }
    EXPECT_EQ(messages, 1u) << tool.out();
}

}  // namespace
