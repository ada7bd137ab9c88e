// quorel-ipc: drives the IPC pieces from a shell.
//   quorel-ipc serve          runs an IPC manager for the current execution
//                             scope; prints "listening <socket path>", then
//                             one line per event: "client <channel id>",
//                             "message <channel id> <payload JSON>",
//                             "ready <channel id>", "closed <channel id>",
//                             "refused <logged error>". Standard input lines:
//                             "channel <pid>" makes a channel only that
//                             process may register on (prints "channel <id>");
//                             "<channel id> <payload JSON>" sends a Payload.
//   quorel-ipc connect [<channel id>]
//                             registers (channel 0, an external client, unless
//                             given), sends each standard-input line as a
//                             Payload and prints each payload received.
//   quorel-ipc spawn <service name> [<args JSON>]
//                             starts the quorel executable beside this tool as
//                             that service through a service handle; prints
//                             "ready", "message <payload JSON>" per message and
//                             "exit <exit code or signal>" at the end. Each
//                             standard-input line is sent as a Payload; the end
//                             of input terminates the service (Exit, then a
//                             kill after 3 s, or QUOREL_IPC_TERMINATE_MS).
//   quorel-ipc lock <name>    takes the named lock, prints "acquired" and holds
//                             it until standard input closes; prints
//                             "would-block" and exits 1 when it is held.

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/ipc/client.hpp"
#include "quorel/ipc/manager.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_named_lock/named_lock.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/service_messages.hpp"
#include "quorel/service/handle.hpp"
#include "stderr_logger.hpp"

#include "tools.hpp"

namespace quorel::tool::ipc {

namespace {

using quorel_store::MainIpcMessage;
using quorel_store::ServiceIpcMessage;

std::mutex output_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

std::optional<std::uint32_t> parse_number(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

boost::asio::awaitable<void> print_external(quorel_async::broadcast::Receiver<quorel::ipc::ExternalMessage> receiver) {
    for (;;) {
        auto message = co_await receiver.recv();
        if (!message) {
            if (message.error().kind == quorel_async::broadcast::RecvError::Kind::Closed) {
                co_return;
            }
            continue;
        }
        auto tree = quorel_store::to_message_tree(**message);
        print_line("message 0 " + (tree ? quorel_json::write_text(*tree) : "<" + tree.error() + ">"));
    }
}

boost::asio::awaitable<void> print_incoming(std::uint32_t id,
                                            quorel_async::mpsc::Receiver<ServiceIpcMessage> incoming) {
    for (;;) {
        auto message = co_await incoming.recv();
        if (!message) {
            co_return;
        }
        if (auto* payload = std::get_if<ServiceIpcMessage::Payload>(&message->value)) {
            print_line("message " + std::to_string(id) + " " + quorel_json::write_text(payload->content));
        } else {
            print_line(std::holds_alternative<ServiceIpcMessage::Ready>(message->value) ? "ready " + std::to_string(id)
                                                                                        : "register " + std::to_string(id));
        }
    }
}

int run_serve() {
    auto runtime = quorel_async::Runtime::multi_thread("quorel-ipc", 2);
    quorel::ipc::IpcObserver observer = [](const quorel::ipc::IpcEvent& event) {
        switch (event.kind) {
        case quorel::ipc::IpcEvent::Kind::Connected: print_line("client " + std::to_string(event.channel_id)); break;
        case quorel::ipc::IpcEvent::Kind::Closed: print_line("closed " + std::to_string(event.channel_id)); break;
        case quorel::ipc::IpcEvent::Kind::Refused: print_line("refused " + event.text); break;
        }
    };
    auto manager = runtime.block_on(quorel::ipc::IpcManager::create(observer));
    if (!manager) {
        std::cerr << manager.error() << '\n';
        return 2;
    }
    auto external = runtime.block_on(manager->subscribe_external());
    runtime.spawn(print_external(std::move(external)));
    print_line("listening " + manager->name().to_name().value_or(manager->name().fmt()));
    std::map<std::uint32_t, quorel_async::mpsc::Sender<MainIpcMessage>> channels;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto space = line.find(' ');
        std::string_view head = std::string_view(line).substr(0, space);
        std::string_view rest = space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
        if (head == "channel") {
            auto pid = parse_number(rest);
            if (!pid || *pid == 0) {
                std::cerr << "usage: channel <pid>\n";
                continue;
            }
            auto channel = runtime.block_on(manager->create_channel());
            if (!channel) {
                std::cerr << channel.error() << '\n';
                continue;
            }
            channel->set_process_id(static_cast<pid_t>(*pid));
            runtime.spawn(print_incoming(channel->id, std::move(channel->incoming)));
            channels.emplace(channel->id, channel->outgoing);
            print_line("channel " + std::to_string(channel->id));
            continue;
        }
        auto id = parse_number(head);
        auto payload = quorel_json::parse_text(rest);
        if (!id || !payload) {
            std::cerr << (id ? payload.error().to_string() : "usage: <channel id> <payload JSON>") << '\n';
            continue;
        }
        auto channel = channels.find(*id);
        if (channel == channels.end()) {
            std::cerr << (*id == 0 ? "nothing is sent to external clients" : "no channel " + std::string(head))
                      << '\n';
            continue;
        }
        MainIpcMessage message{MainIpcMessage::Payload{std::move(*payload)}};
        if (!runtime.block_on(channel->second.send(std::move(message)))) {
            std::cerr << "Failed to send IPC message: channel closed\n";
        }
    }
    return 0;
}

// `connect` ends in one place: on its main thread once the input has ended,
// or on the runtime thread that sees the connection close (with _exit, as
// the main thread may still wait on its input). The reader's _exit while the
// main thread joined the runtime's threads ended the process with a thread
// that had ended but was not joined yet.
std::mutex connect_end_mutex;
bool connect_ending = false;  // Guarded by connect_end_mutex.

boost::asio::awaitable<void> print_received(quorel::ipc::IpcClient::Incoming incoming) {
    for (;;) {
        auto message = co_await incoming.recv();
        if (!message) {
            break;
        }
        if (auto* payload = std::get_if<MainIpcMessage::Payload>(&message->value)) {
            print_line(quorel_json::write_text(payload->content));
        } else if (auto* args = std::get_if<MainIpcMessage::Args>(&message->value)) {
            print_line("args " + quorel_json::write_text(args->content));
        } else {
            print_line("exit");
        }
    }
    // The main process has gone or ended the connection: nothing more can
    // arrive, so the tool ends instead of waiting on its input, unless the
    // input has ended and the main thread is ending the tool already.
    const std::lock_guard lock(connect_end_mutex);
    if (connect_ending) {
        co_return;
    }
    print_line("closed");
    std::fflush(nullptr);
    ::_exit(0);
}

// Claims the end of `connect` for the main thread on each of its returns,
// before the runtime's threads are joined.
struct ConnectEndClaim {
    ConnectEndClaim() = default;
    ConnectEndClaim(const ConnectEndClaim&) = delete;
    ConnectEndClaim& operator=(const ConnectEndClaim&) = delete;
    ~ConnectEndClaim() {
        const std::lock_guard lock(connect_end_mutex);
        connect_ending = true;
    }
};

int run_connect(std::uint32_t channel_id) {
    auto runtime = quorel_async::Runtime::multi_thread("quorel-ipc", 2);
    quorel::ipc::IpcPort port{quorel::process::main::ipc_server_name(), channel_id};
    auto connected = runtime.block_on(quorel::ipc::IpcClient::connect(port));
    if (!connected) {
        std::cerr << connected.error() << '\n';
        return 2;
    }
    auto& client = connected->first;
    // Destroyed first: before the client goes and the runtime's threads are joined.
    const ConnectEndClaim end_claim;
    runtime.spawn(print_received(std::move(connected->second)));
    ServiceIpcMessage registration{ServiceIpcMessage::Register{channel_id}};
    if (!runtime.block_on(client.send(std::move(registration)))) {
        std::cerr << "channel closed\n";
        return 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        auto payload = quorel_json::parse_text(line);
        if (!payload) {
            std::cerr << payload.error().to_string() << '\n';
            continue;
        }
        ServiceIpcMessage message{ServiceIpcMessage::Payload{std::move(*payload)}};
        if (!runtime.block_on(client.send(std::move(message)))) {
            std::cerr << "channel closed\n";
            return 2;
        }
    }
    // Dropping the client stops its writer: what is queued goes on the
    // socket first.
    runtime.block_on(client.flush(quorel::ipc::kFlushLimit));
    return 0;
}

// "ready" is printed once, by whichever task sees the service ready first: a
// message can only come after it.
boost::asio::awaitable<void> print_service(quorel_async::mpsc::Receiver<quorel_json::JsonValue> messages,
                                           std::shared_ptr<std::atomic<bool>> ready) {
    for (;;) {
        auto message = co_await messages.recv();
        if (!message) {
            co_return;
        }
        if (!ready->exchange(true)) {
            print_line("ready");
        }
        print_line("message " + quorel_json::write_text(*message));
    }
}

boost::asio::awaitable<void> report_service(const quorel::service::handle::ServiceHandle& handle,
                                            std::optional<quorel_async::JoinHandle<void>> printer,
                                            std::shared_ptr<std::atomic<bool>> ready) {
    using Kind = quorel::service::handle::ServiceStatus::Kind;
    for (;;) {
        auto status = co_await handle.state();
        if (status.kind == Kind::Ready && !ready->exchange(true)) {
            print_line("ready");
        }
        if (status.kind == Kind::Exited) {
            // The service's queue ends after its end is recorded: its last
            // messages are printed before the exit line.
            if (printer) {
                co_await printer->join();
            }
            print_line("exit " + (status.signal ? quorel::service::handle::describe_exit(status).substr(8)
                                                : std::to_string(status.exit_code.value_or(0))));
            co_return;
        }
        co_await quorel_async::sleep(std::chrono::milliseconds(20));
    }
}

std::chrono::milliseconds terminate_timeout() {
    const char* text = std::getenv("QUOREL_IPC_TERMINATE_MS");
    std::uint32_t ms = 0;
    if (text == nullptr || *text == '\0') {
        return quorel::service::handle::kDropTerminateTimeout;
    }
    const std::string_view view(text);
    if (auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), ms);
        error != std::errc() || end != view.data() + view.size()) {
        std::cerr << "QUOREL_IPC_TERMINATE_MS is not a number of milliseconds: " << view << '\n';
        return quorel::service::handle::kDropTerminateTimeout;
    }
    return std::chrono::milliseconds(ms);
}

int run_spawn(const std::string& service, std::string_view args_text) {
    auto args = quorel_json::parse_text(args_text);
    if (!args) {
        std::cerr << args.error().to_string() << '\n';
        return 2;
    }
    auto runtime = quorel_async::Runtime::multi_thread("quorel-ipc", 2);
    auto manager = runtime.block_on(quorel::ipc::IpcManager::create());
    if (!manager) {
        std::cerr << manager.error() << '\n';
        return 2;
    }
    quorel::service::handle::SpawnOptions options;
    options.executable = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quorel").string();
    auto handle = runtime.block_on(
        quorel::service::handle::ServiceHandle::spawn(*manager, service, std::move(*args), {}, options));
    if (!handle) {
        std::cerr << handle.error() << '\n';
        return 2;
    }
    auto receiver = runtime.block_on(handle->take_receiver());
    auto ready = std::make_shared<std::atomic<bool>>(false);
    std::optional<quorel_async::JoinHandle<void>> printer;
    if (receiver) {
        printer = runtime.spawn(print_service(std::move(*receiver), ready));
    }
    auto reporter = runtime.spawn(report_service(*handle, std::move(printer), ready));
    std::string line;
    while (std::getline(std::cin, line)) {
        auto payload = quorel_json::parse_text(line);
        if (!payload) {
            std::cerr << payload.error().to_string() << '\n';
            continue;
        }
        if (auto sent = runtime.block_on(handle->send(std::move(*payload))); !sent) {
            std::cerr << sent.error() << '\n';
        }
    }
    // The end of input terminates the service as dropping its handle does:
    // `Exit`, then a kill after 3 s. Tests that check a service's own exit
    // allow more: a sanitized process on a busy machine can take longer to end.
    runtime.block_on(handle->terminate(terminate_timeout()));
    runtime.block_on(reporter.join());
    return 0;
}

int run_lock(std::string_view name) {
    auto lock = quorel_named_lock::NamedLock::create(name, false);
    if (!lock) {
        std::cerr << lock.error().message() << '\n';
        return 2;
    }
    auto guard = lock->try_lock();
    if (!guard) {
        if (guard.error() == quorel_named_lock::NamedLockError::Kind::WouldBlock) {
            std::cout << "would-block" << std::endl;
            return 1;
        }
        std::cerr << guard.error().message() << '\n';
        return 2;
    }
    std::cout << "acquired" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    (void)quorel_log::set_logger(std::make_unique<quorel::tool::StderrLogger>());
    // The service handle's own records (a service's exit status, a forced
    // kill) are this process's.
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);
    std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 3 && command == "lock") {
        return run_lock(argv[2]);
    }
    if (argc == 2 && command == "serve") {
        return run_serve();
    }
    if ((argc == 3 || argc == 4) && command == "spawn") {
        return run_spawn(argv[2], argc == 4 ? argv[3] : "{}");
    }
    if ((argc == 2 || argc == 3) && command == "connect") {
        auto channel_id = argc == 3 ? parse_number(argv[2]) : std::optional<std::uint32_t>(0);
        if (channel_id) {
            return run_connect(*channel_id);
        }
    }
    std::cerr << "usage: quorel-ipc serve | connect [<channel id>] | spawn <service name> [<args JSON>] | lock <name>\n";
    return 2;
}

}  // namespace quorel::tool::ipc
