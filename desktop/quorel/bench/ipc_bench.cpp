// Round trips and throughput over the IPC socket: the main process's channel
// on one end, a service's client on the other, both on one current-thread
// runtime so that the figures are the socket path's alone.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ipc/client.hpp"
#include "ipc/manager.hpp"
#include "quorel_async/runtime.hpp"

namespace {

using quorel::ipc::IpcChannel;
using quorel::ipc::IpcClient;
using quorel::ipc::IpcManager;
using quorel::ipc::IpcName;
using quorel::ipc::IpcPort;
using quorel_store::MainIpcMessage;
using quorel_store::ServiceIpcMessage;

struct Ends {
    IpcManager manager;
    IpcChannel channel;
    IpcClient client;
    IpcClient::Incoming incoming;
};

boost::asio::awaitable<Ends> connect_ends(IpcName name) {
    auto manager = co_await IpcManager::create(name);
    if (!manager) {
        throw std::runtime_error(manager.error());
    }
    auto channel = co_await manager->create_channel();
    channel->set_process_id(::getpid());
    IpcPort port{name, channel->id};
    auto connected = co_await IpcClient::connect(port);
    if (!connected) {
        throw std::runtime_error(connected.error());
    }
    ServiceIpcMessage registration{ServiceIpcMessage::Register{channel->id}};
    auto registered = co_await connected->first.send(std::move(registration));
    if (!registered) {
        throw std::runtime_error(registered.error());
    }
    Ends ends{std::move(*manager), std::move(*channel), std::move(connected->first), std::move(connected->second)};
    co_return ends;
}

class Socket {
public:
    Socket() {
        char pattern[] = "/tmp/quorel-ipc-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~Socket() { std::filesystem::remove_all(folder_); }
    IpcName name() const { return IpcName{IpcName::Kind::Path, folder_ + "/main.sock"}; }

private:
    std::string folder_;
};

// The main process sends a small payload, the service answers with one.
boost::asio::awaitable<void> round_trips(benchmark::State& state, Ends& ends) {
    const auto payload = *quorel_json::parse_text("{\"Seek\":{\"position_ms\":1234}}");
    for (auto _ : state) {
        MainIpcMessage request{MainIpcMessage::Payload{payload}};
        auto sent = co_await ends.channel.send(std::move(request));
        auto received = co_await ends.incoming.recv();
        ServiceIpcMessage answer{ServiceIpcMessage::Payload{payload}};
        auto answered = co_await ends.client.send(std::move(answer));
        auto back = co_await ends.channel.incoming.recv();
        if (!sent || !received || !answered || !back) {
            state.SkipWithError("the connection ended");
            break;
        }
    }
}

// The service sends 1 MiB payloads (a JSON string) to the main process.
boost::asio::awaitable<void> large_payloads(benchmark::State& state, Ends& ends) {
    const quorel_json::JsonValue payload(std::string(1024 * 1024 - 2, 'x'));
    for (auto _ : state) {
        ServiceIpcMessage message{ServiceIpcMessage::Payload{payload}};
        auto sent = co_await ends.client.send(std::move(message));
        auto received = co_await ends.channel.incoming.recv();
        if (!sent || !received) {
            state.SkipWithError("the connection ended");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * 1024 * 1024);
}

void BM_IpcRoundTrip(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::current_thread("ipc-bench");
    auto ends = runtime.block_on(connect_ends(socket.name()));
    runtime.block_on(round_trips(state, ends));
}
BENCHMARK(BM_IpcRoundTrip);

void BM_IpcOneMebibytePayload(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::current_thread("ipc-bench");
    auto ends = runtime.block_on(connect_ends(socket.name()));
    runtime.block_on(large_payloads(state, ends));
}
BENCHMARK(BM_IpcOneMebibytePayload);

}  // namespace
