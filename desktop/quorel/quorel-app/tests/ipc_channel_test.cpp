#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorel/ipc/client.hpp"
#include "quorel/ipc/manager.hpp"
#include "quorel/ipc/stream.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "run_process.hpp"

namespace {

using quorel::ipc::IpcClient;
using quorel::ipc::IpcManager;
using quorel::ipc::IpcName;
using quorel::ipc::IpcPort;
using quorel_store::MainIpcMessage;
using quorel_store::ServiceIpcMessage;

quorel_json::JsonValue json_of(const std::string& text) { return *quorel_json::parse_text(text); }

// Probes the channel until its connection is gone and its sends fail.
boost::asio::awaitable<std::expected<void, std::string>> send_until_closed(const quorel::ipc::IpcChannel& channel) {
    std::expected<void, std::string> sent;
    for (int attempt = 0; attempt < 500 && sent; ++attempt) {
        co_await quorel_async::sleep(std::chrono::milliseconds(10));
        MainIpcMessage probe{MainIpcMessage::Exit{}};
        sent = co_await channel.send(std::move(probe));
    }
    co_return sent;
}

// The log's lines until a client's reader and writer have both ended.
boost::asio::awaitable<std::vector<std::string>> lines_until_the_client_ended() {
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 500 && std::ranges::count(lines, "IPC client terminated") < 2; ++attempt) {
        for (auto& line : quorel_log::testing::captured_log().take()) {
            lines.push_back(std::move(line.message));
        }
        co_await quorel_async::sleep(std::chrono::milliseconds(10));
    }
    co_return lines;
}

boost::asio::awaitable<void> service_conversation(IpcName name) {
    auto manager = co_await IpcManager::create(name);
    EXPECT_TRUE(manager) << manager.error();
    if (!manager) {
        co_return;
    }
    auto channel = co_await manager->create_channel();
    auto next = co_await manager->create_channel();
    EXPECT_EQ(channel->id, 1u);
    EXPECT_EQ(next->id, 2u);
    channel->set_process_id(::getpid());

    // Thirty-two messages queue before the service connects; the next waits.
    MainIpcMessage args{MainIpcMessage::Args{json_of("{\"name\":\"player\"}")}};
    auto done_1 = co_await channel->send(std::move(args));
    EXPECT_TRUE(done_1);
    for (int n = 1; n < 32; ++n) {
        MainIpcMessage payload{MainIpcMessage::Payload{quorel_json::JsonValue(n)}};
        auto done_2 = co_await channel->send(std::move(payload));
        EXPECT_TRUE(done_2);
    }
    MainIpcMessage last{MainIpcMessage::Exit{}};
    auto waiting = quorel_async::spawn(co_await boost::asio::this_coro::executor, channel->send(std::move(last)));
    co_await quorel_async::sleep(std::chrono::milliseconds(50));
    EXPECT_FALSE(waiting.is_finished());

    IpcPort port{name, channel->id};
    auto connected = co_await IpcClient::connect(port);
    EXPECT_TRUE(connected) << connected.error();
    auto& [client, incoming] = *connected;
    ServiceIpcMessage registration{ServiceIpcMessage::Register{1}};
    auto done_3 = co_await client.send(std::move(registration));
    EXPECT_TRUE(done_3);
    auto first = co_await incoming.recv();
    EXPECT_TRUE(first && std::holds_alternative<MainIpcMessage::Args>(first->value));
    for (int n = 1; n < 32; ++n) {
        auto message = co_await incoming.recv();
        EXPECT_TRUE(message && std::get<MainIpcMessage::Payload>(message->value).content ==
                                   quorel_json::JsonValue(n));
    }
    auto exit = co_await incoming.recv();
    EXPECT_TRUE(exit && std::holds_alternative<MainIpcMessage::Exit>(exit->value));
    auto done_4 = co_await waiting.join();
    EXPECT_TRUE(done_4);

    ServiceIpcMessage ready{ServiceIpcMessage::Ready{}};
    ServiceIpcMessage payload{ServiceIpcMessage::Payload{json_of("[1,\"x\"]")}};
    EXPECT_TRUE(client.try_send(std::move(ready)).value_or(false));
    auto done_5 = co_await client.send(std::move(payload));
    EXPECT_TRUE(done_5);
    auto got_ready = co_await channel->incoming.recv();
    auto got_payload = co_await channel->incoming.recv();
    EXPECT_TRUE(got_ready && std::holds_alternative<ServiceIpcMessage::Ready>(got_ready->value));
    EXPECT_TRUE(got_payload && std::get<ServiceIpcMessage::Payload>(got_payload->value).content == json_of("[1,\"x\"]"));

    // The service goes: the channel's connection ends and sending fails.
    quorel_log::testing::captured_log().take();
    { auto gone = std::move(connected); }
    auto sent = co_await send_until_closed(*channel);
    EXPECT_EQ(sent ? std::string() : sent.error(), "Failed to send IPC message: channel closed");
    // The client's own end cut its read short: its reader and writer end
    // quietly, with no failure to read logged.
    const std::vector<std::string> lines = co_await lines_until_the_client_ended();
    EXPECT_EQ(std::ranges::count(lines, "IPC client terminated"), 2);
    for (const std::string& line : lines) {
        EXPECT_FALSE(line.starts_with("Failed to read IPC message")) << line;
    }
}

boost::asio::awaitable<void> external_requests(IpcName name) {
    auto manager = co_await IpcManager::create(name);
    EXPECT_TRUE(manager) << manager.error();
    if (!manager) {
        co_return;
    }
    auto external = co_await manager->subscribe_external();
    IpcPort port{name, 0};
    auto sent = co_await quorel::ipc::send_control_requests(port, "/p/a.quorel", "quorel://x");
    EXPECT_TRUE(sent) << sent.error();
    auto project = co_await external.recv();
    auto link = co_await external.recv();
    EXPECT_TRUE(project && (**project).get_if<quorel_store::IpcExternalMessage::RequestOpenProject>()->project_path.text == "/p/a.quorel");
    EXPECT_TRUE(link && (**link).get_if<quorel_store::IpcExternalMessage::RequestOpenDeepLink>()->deep_link == "quorel://x");
    IpcPort absent{IpcName{IpcName::Kind::Path, name.name + ".none"}, 0};
    auto nobody = co_await quorel::ipc::send_control_requests(absent, std::nullopt, std::nullopt);
    EXPECT_FALSE(nobody);
}

// A manager with one channel, and a service's client of this process
// registered on it.
struct RegisteredService {
    IpcManager manager;
    quorel::ipc::IpcChannel channel;
    IpcClient client;
    IpcClient::Incoming incoming;
};

boost::asio::awaitable<std::optional<RegisteredService>> register_service(IpcName name) {
    auto manager = co_await IpcManager::create(name);
    EXPECT_TRUE(manager) << manager.error();
    if (!manager) {
        co_return std::nullopt;
    }
    auto channel = co_await manager->create_channel();
    channel->set_process_id(::getpid());
    // Named, not braced in the co_await: GCC 12 destroys such a temporary twice.
    IpcPort port{name, channel->id};
    auto connected = co_await IpcClient::connect(port);
    EXPECT_TRUE(connected) << connected.error();
    if (!connected) {
        co_return std::nullopt;
    }
    ServiceIpcMessage registration{ServiceIpcMessage::Register{channel->id}};
    auto registered = co_await connected->first.send(std::move(registration));
    EXPECT_TRUE(registered);
    RegisteredService service{std::move(*manager), std::move(*channel), std::move(connected->first),
                              std::move(connected->second)};
    co_return std::optional<RegisteredService>(std::move(service));
}

// A client dropped while its receiver lags: the reader, held by the full
// queue, still ends, and the main process sees the connection go.
boost::asio::awaitable<void> client_dropped_behind_a_full_queue(IpcName name) {
    auto service = co_await register_service(name);
    if (!service) {
        co_return;
    }
    for (std::size_t n = 0; n < quorel::ipc::kClientCapacity + 16; ++n) {
        MainIpcMessage payload{MainIpcMessage::Payload{quorel_json::JsonValue(static_cast<std::int64_t>(n))}};
        auto sent = co_await service->channel.send(std::move(payload));
        EXPECT_TRUE(sent);
    }
    // Time for the reader to fill the queue; if it has not, its next read
    // ends it instead, which the checks below take as well.
    co_await quorel_async::sleep(std::chrono::milliseconds(100));
    quorel_log::testing::captured_log().take();
    { auto gone = std::move(service->client); }
    auto sent = co_await send_until_closed(service->channel);
    EXPECT_EQ(sent ? std::string() : sent.error(), "Failed to send IPC message: channel closed");
    const std::vector<std::string> lines = co_await lines_until_the_client_ended();
    EXPECT_EQ(std::ranges::count(lines, "IPC client terminated"), 2);
    auto first = co_await service->incoming.recv();
    EXPECT_TRUE(first && std::get<MainIpcMessage::Payload>(first->value).content == quorel_json::JsonValue(0));
}

// Small payloads among frames far larger than the socket's buffer.
constexpr int kMixedMessages = 16;
quorel_json::JsonValue mixed_content(int n) {
    return n % 3 == 1 ? quorel_json::JsonValue(std::string(1024 * 1024, static_cast<char>('a' + n)))
                      : quorel_json::JsonValue(n);
}

// A service's send writes the frame itself when nothing is queued, hands the
// writer what the socket did not take, and queues behind whatever is still
// queued: the mixed frames, some through `try_send`, reach the main process
// whole and in the order sent.
boost::asio::awaitable<void> mixed_sends(IpcName name) {
    auto service = co_await register_service(name);
    if (!service) {
        co_return;
    }
    for (int n = 0; n < kMixedMessages; ++n) {
        ServiceIpcMessage message{ServiceIpcMessage::Payload{mixed_content(n)}};
        if (n % 4 == 3) {
            EXPECT_TRUE(service->client.try_send(std::move(message)).value_or(false)) << n;
        } else {
            auto sent = co_await service->client.send(std::move(message));
            EXPECT_TRUE(sent) << n;
        }
    }
    for (int n = 0; n < kMixedMessages; ++n) {
        auto message = co_await service->channel.incoming.recv();
        auto* payload = message ? std::get_if<ServiceIpcMessage::Payload>(&message->value) : nullptr;
        EXPECT_TRUE(payload != nullptr && payload->content == mixed_content(n)) << "message " << n;
    }
}

TEST(IpcChannels, ServiceSendsArriveInOrderWhicheverWayTheyAreWritten) {
    quorel::testing::TempDir folder;
    auto runtime = quorel_async::Runtime::multi_thread("ipc-test", 2);
    runtime.block_on(mixed_sends(IpcName{IpcName::Kind::Path, (folder.path() / "main.sock").string()}));
}

// The main process's send writes the frame itself when nothing is queued or
// being written, and queues behind whatever is: the mixed frames, some put
// straight into the channel's queue as the service handle does, reach the
// service whole and in the order sent; the first may still find the
// connection unserved.
boost::asio::awaitable<void> main_mixed_sends(IpcName name) {
    auto service = co_await register_service(name);
    if (!service) {
        co_return;
    }
    for (int n = 0; n < kMixedMessages; ++n) {
        MainIpcMessage message{MainIpcMessage::Payload{mixed_content(n)}};
        if (n % 4 == 3) {
            auto queued = co_await service->channel.outgoing.send(std::move(message));
            EXPECT_TRUE(queued) << n;
        } else {
            auto sent = co_await service->channel.send(std::move(message));
            EXPECT_TRUE(sent) << n;
        }
    }
    for (int n = 0; n < kMixedMessages; ++n) {
        auto message = co_await service->incoming.recv();
        auto* payload = message ? std::get_if<MainIpcMessage::Payload>(&message->value) : nullptr;
        EXPECT_TRUE(payload != nullptr && payload->content == mixed_content(n)) << "message " << n;
    }
}

TEST(IpcChannels, MainSendsArriveInOrderWhicheverWayTheyAreWritten) {
    for (std::size_t workers : {0, 2}) {
        SCOPED_TRACE(workers == 0 ? "current thread" : "two workers");
        quorel::testing::TempDir folder;
        auto runtime = workers == 0 ? quorel_async::Runtime::current_thread("ipc-test")
                                    : quorel_async::Runtime::multi_thread("ipc-test", workers);
        runtime.block_on(main_mixed_sends(IpcName{IpcName::Kind::Path, (folder.path() / "main.sock").string()}));
    }
}

// The main process goes: the service's next writes fail on the socket, its
// writer ends and from then on a send says "channel closed".
boost::asio::awaitable<void> sends_after_the_peer_went(IpcName name) {
    auto listener = quorel::ipc::Listener::bind(co_await boost::asio::this_coro::executor, name.name);
    EXPECT_TRUE(listener) << listener.error();
    if (!listener) {
        co_return;
    }
    IpcPort port{name, 1};
    auto connected = co_await IpcClient::connect(port);
    EXPECT_TRUE(connected) << connected.error();
    {
        auto accepted = co_await listener->accept();
        EXPECT_TRUE(accepted);
    }
    std::expected<void, std::string> sent;
    for (int attempt = 0; attempt < 500 && sent; ++attempt) {
        ServiceIpcMessage payload{ServiceIpcMessage::Payload{json_of("[1]")}};
        sent = co_await connected->first.send(std::move(payload));
        if (sent) {
            co_await quorel_async::sleep(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(sent ? std::string() : sent.error(), "channel closed");
}

TEST(IpcChannels, ServiceSendsFailOnceTheMainProcessWent) {
    quorel::testing::TempDir folder;
    auto runtime = quorel_async::Runtime::multi_thread("ipc-test", 2);
    runtime.block_on(sends_after_the_peer_went(IpcName{IpcName::Kind::Path, (folder.path() / "main.sock").string()}));
}

TEST(IpcChannels, ServiceConversationInOrder) {
    quorel::testing::TempDir folder;
    auto runtime = quorel_async::Runtime::current_thread("ipc-test");
    runtime.block_on(service_conversation(IpcName{IpcName::Kind::Path, (folder.path() / "main.sock").string()}));
}

TEST(IpcChannels, AClientDroppedBehindAFullQueueStillEnds) {
    quorel::testing::TempDir folder;
    auto runtime = quorel_async::Runtime::current_thread("ipc-test");
    runtime.block_on(client_dropped_behind_a_full_queue(
        IpcName{IpcName::Kind::Path, (folder.path() / "main.sock").string()}));
}

TEST(IpcChannels, ExternalRequestsReachTheSubscriber) {
    quorel::testing::TempDir folder;
    auto runtime = quorel_async::Runtime::current_thread("ipc-test");
    runtime.block_on(external_requests(IpcName{IpcName::Kind::Path, (folder.path() / "main.sock").string()}));
}

}  // namespace
