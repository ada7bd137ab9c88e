// Copies of the main process's IPC manager, as the actors hold them.

#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorel/ipc/client.hpp"
#include "quorel/ipc/manager.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "run_process.hpp"

namespace {

using quorel::ipc::IpcClient;
using quorel::ipc::IpcManager;
using quorel::ipc::IpcName;
using quorel::ipc::IpcPort;
using quorel_store::MainIpcMessage;
using quorel_store::ServiceIpcMessage;

// Actors hold copies of the manager, and the first may be the first to go.
boost::asio::awaitable<void> copy_outlives_original(IpcName name) {
    // Gtest's ASSERT macros return with a plain return, which a coroutine may not contain, so each
    // fatal check here is an EXPECT followed by an explicit co_return.
    auto created = co_await IpcManager::create(name);
    EXPECT_TRUE(created) << created.error();
    if (!created) {
        co_return;
    }
    // The optional lets the test end the original's lifetime at a chosen point, with reset(),
    // while the coroutine runs on.
    std::optional<IpcManager> original(std::move(*created));
    auto first = co_await original->create_channel();
    EXPECT_TRUE(first && first->id == 1u);
    const IpcManager copy = *original;
    original.reset();

    EXPECT_EQ(copy.name().name, name.name);
    // The ids and the listener are the ones the original had.
    auto channel = co_await copy.create_channel();
    // The original handed out 1, so 2 shows that the numbering is shared; a copy counting for
    // itself would start again at 1.
    EXPECT_TRUE(channel && channel->id == 2u);
    if (!channel) {
        co_return;
    }
    channel->set_process_id(::getpid());
    MainIpcMessage args{MainIpcMessage::Args{quorel_json::JsonValue()}};
    // No client is connected yet, so this send has to complete by queueing the message.
    auto queued = co_await channel->send(std::move(args));
    EXPECT_TRUE(queued);
    // Built outside the co_await expression (g++ 12).
    IpcPort port{name, channel->id};
    auto connected = co_await IpcClient::connect(port);
    EXPECT_TRUE(connected) << connected.error();
    if (!connected) {
        co_return;
    }
    auto& [client, incoming] = *connected;
    // Registration comes first: it ties this connection to channel 2, and the queued Args can then
    // be delivered.
    ServiceIpcMessage registration{ServiceIpcMessage::Register{channel->id}};
    auto registered = co_await client.send(std::move(registration));
    EXPECT_TRUE(registered);
    // Args arriving shows that the listener still accepts and serves connections with the original
    // manager gone; the Ready below checks the opposite direction.
    auto got_args = co_await incoming.recv();
    EXPECT_TRUE(got_args && std::holds_alternative<MainIpcMessage::Args>(got_args->value));
    ServiceIpcMessage ready{ServiceIpcMessage::Ready{}};
    auto sent = co_await client.send(std::move(ready));
    EXPECT_TRUE(sent);
    auto got_ready = co_await channel->incoming.recv();
    EXPECT_TRUE(got_ready && std::holds_alternative<ServiceIpcMessage::Ready>(got_ready->value));
}

TEST(IpcManagerCopy, OutlivesTheOriginal) {
    quorel::testing::TempDir folder;
    auto runtime = quorel_async::Runtime::current_thread("ipc-test");
    runtime.block_on(copy_outlives_original(IpcName{IpcName::Kind::Path, (folder.path() / "main.sock").string()}));
}

}  // namespace
