#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ipc/manager.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "run_process.hpp"
#include "service/types.hpp"

namespace {

using quorel::ipc::IpcChannel;
using quorel::ipc::IpcManager;
using quorel::ipc::IpcName;
using quorel_store::MainIpcMessage;

boost::asio::awaitable<std::pair<IpcManager, IpcChannel>> service_channel(IpcName name) {
    auto manager = co_await IpcManager::create(name);
    if (!manager) {
        throw std::runtime_error(manager.error());
    }
    auto channel = co_await manager->create_channel();
    co_return std::pair<IpcManager, IpcChannel>(std::move(*manager), std::move(*channel));
}

// A child that is started before it has a process id on record, connects,
// registers, receives its arguments and then fails for its name.
TEST(ServiceProcess, UnknownServiceFailsAfterItsArguments) {
    quorel::testing::TempDir home;
    const IpcName name{IpcName::Kind::Path, (home.path() / "main.sock").string()};
    auto runtime = quorel_async::Runtime::multi_thread("service-test", 2);
    auto [manager, channel] = runtime.block_on(service_channel(name));
    MainIpcMessage args{MainIpcMessage::Args{*quorel_json::parse_text("{}")}};
    ASSERT_TRUE(runtime.block_on(channel.send(std::move(args))));

    auto env = quorel::testing::test_env(home.path());
    quorel::testing::LiveProcess child(quorel::testing::quorel_binary().string(),
                                       {"service", "--service", "nosuch", "--ipc", "F:::" + name.name + ":::1"}, env);
    channel.set_process_id(child.pid());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 1) << child.err();
    // The failure is reported, then the process gives its last messages time
    // to leave before it ends.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_NE((child.out() + child.err()).find("Service 'nosuch' failed with error: Unknown service: nosuch"),
              std::string::npos)
        << child.out() << child.err();
    // Only its registration came, which the manager keeps to itself.
    EXPECT_FALSE(channel.incoming.try_recv().has_value());
}


// Envelopes reach the handler typed and in order; `Exit` ends the loop and
// cancels the token, the end of the pipe only ends the loop.
TEST(ServiceProcess, IncomingLoopForwardsTypedMessagesUntilExit) {
    using quorel_store::PlayerMainMessage;
    auto runtime = quorel_async::Runtime::current_thread("service-test");
    for (bool with_exit : {true, false}) {
        auto [envelope_sender, envelopes] = quorel_async::mpsc::channel<MainIpcMessage>(16);
        for (const char* payload : {"\"Play\"", "{\"Nope\":1}", "\"Pause\""}) {
            MainIpcMessage message{MainIpcMessage::Payload{*quorel_json::parse_text(payload)}};
            ASSERT_TRUE(envelope_sender.try_send(std::move(message)));
        }
        MainIpcMessage args{MainIpcMessage::Args{*quorel_json::parse_text("{}")}};
        ASSERT_TRUE(envelope_sender.try_send(std::move(args)));
        if (with_exit) {
            MainIpcMessage exit{MainIpcMessage::Exit{}};
            ASSERT_TRUE(envelope_sender.try_send(std::move(exit)));
            MainIpcMessage late{MainIpcMessage::Payload{*quorel_json::parse_text("\"Play\"")}};
            ASSERT_TRUE(envelope_sender.try_send(std::move(late)));
        } else {
            auto gone = std::move(envelope_sender);
        }
        auto [sender, receiver] = quorel_async::mpsc::channel<PlayerMainMessage>(32);
        quorel_async::CancellationToken termination;
        runtime.block_on(quorel::service::types::incoming_loop<PlayerMainMessage>(std::move(envelopes), std::move(sender),
                                                                                  termination));
        EXPECT_EQ(termination.is_cancelled(), with_exit);
        auto first = receiver.try_recv();
        auto second = receiver.try_recv();
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(first->get_if<PlayerMainMessage::Play>() != nullptr);
        EXPECT_TRUE(second->get_if<PlayerMainMessage::Pause>() != nullptr);
        EXPECT_EQ(receiver.try_recv().error(), quorel_async::TryRecvError::Closed);
    }
}

}  // namespace
