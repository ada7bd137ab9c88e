#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quorel/ipc/manager.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "run_process.hpp"
#include "quorel/service/handle.hpp"
#include "quorel/service/services/debug_echo.hpp"
#include "quorel/process/task_worker/task_worker.hpp"
#include "quorel/service/typed.hpp"
#include "quorel/service/types.hpp"
#include "text_match.hpp"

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
        // A closed channel ends the handler too: the main process is gone.
        EXPECT_TRUE(termination.is_cancelled());
        auto first = receiver.try_recv();
        auto second = receiver.try_recv();
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(first->get_if<PlayerMainMessage::Play>() != nullptr);
        EXPECT_TRUE(second->get_if<PlayerMainMessage::Pause>() != nullptr);
        EXPECT_EQ(receiver.try_recv().error(), quorel_async::TryRecvError::Closed);
    }
}


using quorel::service::handle::ServiceHandle;
using quorel::service::handle::ServiceStatus;

// The arguments that the wrapper of `wrapped_binary` wrote, one a line. A
// failing child may end, and lose its /proc entry, before a test could read it.
std::vector<std::string> recorded_arguments(const std::filesystem::path& file) {
    std::ifstream text(file);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(text, arg)) {
        args.push_back(arg);
    }
    return args;
}

// A script that records its own path and arguments in `args_file`, then runs
// the real binary with the same arguments.
std::filesystem::path wrapped_binary(const std::filesystem::path& folder, const std::filesystem::path& args_file) {
    const auto script = folder / "recording-quorel";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << args_file.string() << "'\nexec '"
                          << quorel::testing::quorel_binary().string() << "' \"$@\"\n";
    ::chmod(script.c_str(), 0700);
    return script;
}

boost::asio::awaitable<ServiceStatus> exited_status(const ServiceHandle& handle) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        auto status = co_await handle.state();
        if (status.kind == ServiceStatus::Kind::Exited) {
            co_return status;
        }
        co_await quorel_async::sleep(std::chrono::milliseconds(50));
    }
    co_return co_await handle.state();
}

boost::asio::awaitable<void> failing_service(IpcName name, std::string program, std::filesystem::path args_file) {
    auto manager = co_await IpcManager::create(name);
    EXPECT_TRUE(manager);
    for (bool gpu : {false, true}) {
        quorel::service::handle::SpawnOptions options{gpu, program};
        auto handle = co_await ServiceHandle::spawn(*manager, "nosuch", quorel_json::JsonValue(), {}, options);
        EXPECT_TRUE(handle) << handle.error();
        if (!handle) {
            co_return;
        }
        std::vector<std::string> expected{program, "service", "--service", "nosuch", "--ipc",
                                          "F:::" + name.name + ":::" + std::to_string(handle->channel_id())};
        if (gpu) {
            expected.emplace_back("--enable-gpu");
        }
        auto receiver = co_await handle->take_receiver();
        auto again = co_await handle->take_receiver();
        EXPECT_TRUE(receiver);
        EXPECT_EQ(again ? std::string() : again.error(),
                  "service_handle: [name=nosuch, pid=" + std::to_string(handle->pid()) +
                      "] service receiver is not available");
        auto status = co_await exited_status(*handle);
        EXPECT_EQ(status.kind, ServiceStatus::Kind::Exited);
        EXPECT_EQ(status.exit_code, 1);
        EXPECT_FALSE(status.success || status.requested);
        EXPECT_EQ(recorded_arguments(args_file), expected);
        auto late = co_await handle->send(quorel_json::JsonValue(1));
        EXPECT_EQ(late ? std::string() : late.error(),
                  "service_handle: [name=nosuch, pid=" + std::to_string(handle->pid()) +
                      "] service is already terminated");
        auto end = co_await receiver->recv();
        EXPECT_FALSE(end.has_value());
    }
}

boost::asio::awaitable<void> deaf_service(IpcName name, std::string program) {
    auto manager = co_await IpcManager::create(name);
    quorel::service::handle::SpawnOptions options{false, program};
    auto handle = co_await ServiceHandle::spawn(*manager, "player", quorel_json::JsonValue(), {}, options);
    EXPECT_TRUE(handle);
    if (!handle) {
        co_return;
    }
    // The handle that was moved from has nothing left to end.
    ServiceHandle owner(std::move(*handle));
    co_await handle->terminate(std::chrono::milliseconds(300));
    co_await owner.terminate(std::chrono::milliseconds(300));
    auto status = co_await exited_status(owner);
    EXPECT_EQ(status.kind, ServiceStatus::Kind::Exited);
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_TRUE(status.requested);
    EXPECT_FALSE(status.success);
    EXPECT_EQ(quorel::service::handle::describe_exit(status), "signal: SIGKILL");
}

// A child with a service name nobody handles fails after its arguments came.
// A task worker's cancel reaches the request it started last. The end of the
// request before it, noted after the next one started, leaves that one's slot
// alone: the next request stays cancellable, and no other token is touched.
TEST(TaskWorkerSlot, AnEndedRequestLeavesTheNextOneCancellable) {
    quorel::process::task_worker::CurrentTaskSlot slot;
    const quorel_async::CancellationToken first;
    const quorel_async::CancellationToken second;
    slot.start(1, first);
    slot.start(2, second);
    slot.finish(1);
    EXPECT_TRUE(slot.cancel(2));
    EXPECT_TRUE(second.is_cancelled());
    EXPECT_FALSE(first.is_cancelled());
    // An ended request, or one the slot never held, is not cancelled.
    EXPECT_FALSE(slot.cancel(1));
    EXPECT_FALSE(slot.cancel(7));
    slot.finish(2);
    EXPECT_FALSE(slot.cancel(2));
    EXPECT_FALSE(first.is_cancelled());
}

TEST(ServiceHandleTest, ChildCommandLineAndCrashStatus) {
    quorel::testing::TempDir home;
    const auto args_file = home.path() / "args";
    const auto program = wrapped_binary(home.path(), args_file);
    auto runtime = quorel_async::Runtime::multi_thread("service-test", 2);
    runtime.block_on(
        failing_service(IpcName{IpcName::Kind::Path, (home.path() / "main.sock").string()}, program.string(), args_file));
}

// A child that never reads its channel is killed once the time-out is over.
TEST(ServiceHandleTest, ServiceIgnoringExitIsKilled) {
    quorel::testing::TempDir home;
    const auto script = home.path() / "deaf-service";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(script.c_str(), 0700);
    auto runtime = quorel_async::Runtime::multi_thread("service-test", 2);
    runtime.block_on(deaf_service(IpcName{IpcName::Kind::Path, (home.path() / "main.sock").string()}, script.string()));
}

// The child's own lines, and the tool's: its service handle logs the exit.
TEST(ServiceHandleTest, SpawnToolShowsAnUnknownServiceFailing) {
    quorel::testing::TempDir home;
    quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-ipc", {"spawn", "nosuch", "{}"},
                                      quorel::testing::test_env(home.path()));
    EXPECT_TRUE(tool.wait_for_output("exit 1\n", std::chrono::seconds(30))) << tool.out() << tool.err();
    ASSERT_TRUE(tool.wait_for_error("service exited with status: exit code: 1\n", std::chrono::seconds(30)))
        << tool.err();
    const auto child = quorel::testing::search_first(
        tool.err(), R"(\[nosuch:(\d+)\] Service 'nosuch' failed with error: Unknown service: nosuch\n)");
    ASSERT_TRUE(child) << tool.err();
    EXPECT_TRUE(quorel::testing::search_first(
        tool.err(), "\nERROR quorel::service::handle: service_handle: \\[name=nosuch, pid=" + (*child)[1] +
                        "\\] service exited with status: exit code: 1\n"))
        << tool.err();
    tool.close_input();
    EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 0);
}

using EchoHandle = quorel::service::handle::TypedServiceHandle<quorel::service::services::debug_echo::DebugEchoService>;
using quorel::service::services::debug_echo::DebugEchoMessage;

// The child connects only a second after spawning has returned; the owner
// has queued its messages by then, and still `Args` is the child's first
// frame, the messages follow in order, and `Exit` ends it with success.
boost::asio::awaitable<void> echo_service(IpcName name, std::string program) {
    auto manager = co_await IpcManager::create(name);
    EXPECT_TRUE(manager);
    quorel::service::handle::SpawnOptions options{false, program};
    const quorel::service::services::debug_echo::DebugEchoServiceArgs args{"echo: "};
    auto handle = co_await EchoHandle::spawn(*manager, args, options);
    EXPECT_TRUE(handle) << handle.error();
    if (!handle) {
        co_return;
    }
    auto receiver = co_await handle->take_receiver();
    EXPECT_TRUE(receiver);
    for (const char* text : {"one", "two", "three"}) {
        const DebugEchoMessage message{text};
        EXPECT_TRUE(co_await handle->send(message));
    }
    EXPECT_EQ((co_await handle->state()).kind, ServiceStatus::Kind::Starting);
    for (const char* text : {"echo: one", "echo: two", "echo: three"}) {
        auto answer = co_await receiver->recv();
        EXPECT_EQ(answer ? answer->text : "(end)", text);
    }
    EXPECT_EQ((co_await handle->state()).kind, ServiceStatus::Kind::Ready);
    co_await handle->terminate(std::chrono::seconds(10));
    auto status = co_await exited_status(handle->untyped());
    EXPECT_EQ(status.kind, ServiceStatus::Kind::Exited);
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_TRUE(status.success);
    EXPECT_TRUE(status.requested);
    EXPECT_FALSE((co_await receiver->recv()).has_value());
    // A handle's receiver is of the type it was spawned with only.
    auto json = co_await handle->untyped().take_receiver();
    EXPECT_FALSE(json);
}

TEST(ServiceHandleTest, SlowEchoServiceAnswersInOrderAndEndsOnExit) {
    quorel::testing::TempDir home;
    const auto script = home.path() / "slow-quorel";
    std::ofstream(script) << "#!/bin/sh\nsleep 1\nexec '" << quorel::testing::quorel_binary().string() << "' \"$@\"\n";
    ::chmod(script.c_str(), 0700);
    auto runtime = quorel_async::Runtime::multi_thread("service-test", 2);
    runtime.block_on(echo_service(IpcName{IpcName::Kind::Path, (home.path() / "main.sock").string()}, script.string()));
}

// An owner that never reads its queue leaves the pump waiting for room; a
// termination that runs out of time still gets through and the end is
// recorded.
boost::asio::awaitable<void> unread_echo_service(IpcName name) {
    auto manager = co_await IpcManager::create(name);
    EXPECT_TRUE(manager);
    quorel::service::handle::SpawnOptions options{false, quorel::testing::quorel_binary().string()};
    const quorel::service::services::debug_echo::DebugEchoServiceArgs args{""};
    auto handle = co_await EchoHandle::spawn(*manager, args, options);
    EXPECT_TRUE(handle) << handle.error();
    if (!handle) {
        co_return;
    }
    for (int index = 0; index < 40; ++index) {
        const DebugEchoMessage message{std::to_string(index)};
        EXPECT_TRUE(co_await handle->send(message));
    }
    while ((co_await handle->state()).kind == ServiceStatus::Kind::Starting) {
        co_await quorel_async::sleep(std::chrono::milliseconds(20));
    }
    co_await handle->terminate(std::chrono::milliseconds(500));
    auto status = co_await exited_status(handle->untyped());
    EXPECT_EQ(status.kind, ServiceStatus::Kind::Exited);
    EXPECT_TRUE(status.requested);
}

TEST(ServiceHandleTest, TerminationGetsPastAFullOwnerQueue) {
    quorel::testing::TempDir home;
    auto runtime = quorel_async::Runtime::multi_thread("service-test", 2);
    runtime.block_on(unread_echo_service(IpcName{IpcName::Kind::Path, (home.path() / "main.sock").string()}));
}

// Arguments that are not the service's record end it before `Ready`, with
// the exit code that tells its owner not to start it again with them; the
// service says why once, and the handle says it will not be started again.
TEST(ServiceHandleTest, EchoServiceRefusesForeignArgumentsOnceAndIsNotACrash) {
    struct Case {
        const char* args;
        const char* why;
    };
    for (const Case& c : {Case{"{}", "missing field `prefix`"},
                          Case{R"({"prefix":5})", "invalid type: integer `5`, expected a string"}}) {
        SCOPED_TRACE(c.args);
        quorel::testing::TempDir home;
        quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-ipc", {"spawn", "debug_echo", c.args},
                                          quorel::testing::test_env(home.path()));
        EXPECT_TRUE(tool.wait_for_output("exit 65\n", std::chrono::seconds(30))) << tool.out() << tool.err();
        EXPECT_EQ(tool.out().find("ready"), std::string::npos) << tool.out();
        const std::string failed =
            std::string("Service 'debug_echo' failed with error: Failed to read the service's arguments: ") + c.why;
        const std::size_t at = tool.err().find(failed);
        EXPECT_NE(at, std::string::npos) << tool.err();
        EXPECT_EQ(tool.err().find(failed, at + 1), std::string::npos) << tool.err();
        EXPECT_NE(tool.err().find("service could not read its arguments; it is not started again with them"),
                  std::string::npos)
            << tool.err();
        EXPECT_EQ(tool.err().find("service exited with status"), std::string::npos) << tool.err();
        tool.close_input();
        EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 0);
    }
    using quorel::service::handle::ServiceStatus;
    const ServiceStatus refused{.kind = ServiceStatus::Kind::Exited, .exit_code = 65};
    EXPECT_TRUE(refused.refused_arguments());
    EXPECT_FALSE(refused.crashed());
    const ServiceStatus failed{.kind = ServiceStatus::Kind::Exited, .exit_code = 1};
    EXPECT_FALSE(failed.refused_arguments());
    EXPECT_TRUE(failed.crashed());
}

// A message written right before a channel's end reaches the peer before
// the end does, both ways and however the two sides' tasks are scheduled:
// the main side sends one and ends the service at once (its input closes
// before the service is even ready); the service takes it before its
// termination and answers, and the answer comes before the service's exit.
// Repeated: the order used to depend on which ready event was looked at
// first.
TEST(ServiceHandleTest, AMessageSentRightBeforeTheEndArrivesBeforeIt) {
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        quorel::testing::TempDir home;
        quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-ipc",
                                          {"spawn", "debug_echo", R"({"prefix":"> "})"},
                                          quorel::testing::test_env(home.path()));
        tool.write_input("{\"text\":\"last\"}\n");
        tool.close_input();
        ASSERT_TRUE(tool.wait_for_output("exit ", std::chrono::seconds(60))) << tool.out() << tool.err();
        EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 0);
        // The tool's own "ready" line may come between the two.
        const std::size_t answer = tool.out().find("message {\"text\":\"> last\"}\n");
        const std::size_t exit = tool.out().find("exit 0\n");
        EXPECT_NE(answer, std::string::npos) << tool.out() << tool.err();
        EXPECT_NE(exit, std::string::npos) << tool.out() << tool.err();
        EXPECT_LT(answer, exit) << tool.out() << tool.err();
    }
}

// The children of every thread of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream list(task.path() / "children");
        pid_t child = 0;
        while (list >> child) {
            children.push_back(child);
        }
    }
    return children;
}

// A service whose main process is killed outright learns it from its closed
// pipe and ends by itself. This process takes in the orphan to see its end.
TEST(ServiceHandleTest, ServiceEndsWhenItsMainProcessIsKilled) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    quorel::testing::TempDir home;
    quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-ipc",
                                      {"spawn", "debug_echo", R"({"prefix":"> "})"},
                                      quorel::testing::test_env(home.path()));
    ASSERT_TRUE(tool.wait_for_output("ready\n", std::chrono::seconds(30))) << tool.out() << tool.err();
    tool.write_input("{\"text\":\"a\"}\n");
    ASSERT_TRUE(tool.wait_for_output("message {\"text\":\"> a\"}\n", std::chrono::seconds(30))) << tool.out();
    auto children = children_of(tool.pid());
    ASSERT_EQ(children.size(), 1u);
    ::kill(tool.pid(), SIGKILL);
    // Its orphan is ours once it has died; it is reaped later, by `wait`.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(tool.pid()), &info, WEXITED | WNOWAIT), 0);
    int status = -1;
    pid_t ended = 0;
    for (int attempt = 0; attempt < 300 && ended == 0; ++attempt) {
        ended = ::waitpid(children[0], &status, WNOHANG);
        if (ended == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (ended == 0) {
        ::kill(children[0], SIGKILL);
        ::waitpid(children[0], &status, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(ended, children[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The orphan kept the tool's output open until its end.
    EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 128 + SIGKILL);
    EXPECT_NE(tool.err().find("Incoming IPC channel closed"), std::string::npos) << tool.err();
}

}  // namespace
