// Round trips and throughput over the IPC socket: the main process's channel
// on one end, a service's client on the other, both on one current-thread
// runtime so that the figures are the socket path's alone, and on one runtime
// of two workers as in the program; beside a bare Unix-socket echo of the
// same frame between two threads.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "ipc/client.hpp"
#include "ipc/frame.hpp"
#include "ipc/manager.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_bench/ratio.hpp"

namespace {

using quorel::ipc::IpcChannel;
using quorel::ipc::IpcClient;
using quorel::ipc::IpcManager;
using quorel::ipc::IpcName;
using quorel::ipc::IpcPort;
using quorel_store::MainIpcMessage;
using quorel_store::ServiceIpcMessage;

// Times messages between a channel and a client that both live in this process, and sets them
// against a plain socket echo. `connect_ends` builds the connected pair in the order registration
// demands, and the IPC benchmarks then hand it to a coroutine that runs the timed loop. Runtime,
// socket folder and connection are made before that loop, so their cost stays out of the figures.
struct Ends {
    IpcManager manager;
    IpcChannel channel;
    IpcClient client;
    IpcClient::Incoming incoming;
};

// The order matters: the manager listens before the client connects, and the channel must exist
// before its id can go into the port. Any reported failure is thrown, so a benchmark doesn't start
// on a half-made connection.
boost::asio::awaitable<Ends> connect_ends(IpcName name) {
    auto manager = co_await IpcManager::create(name);
    if (!manager) {
        throw std::runtime_error(manager.error());
    }
    auto channel = co_await manager->create_channel();
    // A channel accepts a registration only from the process set on it. Both ends run here, so
    // that is our own pid, set before the client sends its `Register`.
    channel->set_process_id(::getpid());
    IpcPort port{name, channel->id};
    auto connected = co_await IpcClient::connect(port);
    if (!connected) {
        throw std::runtime_error(connected.error());
    }
    // Must be the client's first message: the channel's `incoming` carries only what follows it.
    ServiceIpcMessage registration{ServiceIpcMessage::Register{channel->id}};
    auto registered = co_await connected->first.send(std::move(registration));
    if (!registered) {
        throw std::runtime_error(registered.error());
    }
    Ends ends{std::move(*manager), std::move(*channel), std::move(connected->first), std::move(connected->second)};
    co_return ends;
}

// Gives each benchmark a socket path in a fresh temporary folder and removes the folder with its
// contents at the end. The benchmarks declare it first, so it is destroyed last, after the ends
// and the runtime.
class Socket {
public:
    Socket() {
        // A writable array, because `mkdtemp` replaces the X's in place; the result is then copied
        // into `folder_`.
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
    // Parsed once, outside the timed loop. Each iteration still copies it into two new messages,
    // since `send` consumes its argument.
    const auto payload = *quorel_json::parse_text("{\"Seek\":{\"position_ms\":1234}}");
    for (auto _ : state) {
        MainIpcMessage request{MainIpcMessage::Payload{payload}};
        auto sent = co_await ends.channel.send(std::move(request));
        auto received = co_await ends.incoming.recv();
        ServiceIpcMessage answer{ServiceIpcMessage::Payload{payload}};
        auto answered = co_await ends.client.send(std::move(answer));
        auto back = co_await ends.channel.incoming.recv();
        // One check for all four steps, so a broken connection ends the run with an error instead
        // of counting as a fast round trip.
        if (!sent || !received || !answered || !back) {
            state.SkipWithError("the connection ended");
            break;
        }
    }
}

// The service sends 1 MiB payloads (a JSON string) to the main process.
boost::asio::awaitable<void> large_payloads(benchmark::State& state, Ends& ends) {
    // The two quotes of the JSON string bring 1,048,574 characters to exactly 1 MiB; 'x' needs no
    // escaping, so nothing else is added to the string.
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
    // Counts the payload string only, not the envelope around it or the length field.
    state.SetBytesProcessed(state.iterations() * 1024 * 1024);
}

void BM_IpcRoundTrip(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::current_thread("ipc-bench");
    auto ends = runtime.block_on(connect_ends(socket.name()));
    // The whole loop runs inside one `block_on`, so entering the runtime isn't part of an
    // iteration.
    runtime.block_on(round_trips(state, ends));
}
BENCHMARK(BM_IpcRoundTrip);

void BM_IpcRoundTripTwoWorkers(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::multi_thread("ipc-bench", 2);
    auto ends = runtime.block_on(connect_ends(socket.name()));
    runtime.block_on(round_trips(state, ends));
}
BENCHMARK(BM_IpcRoundTripTwoWorkers);

// The round trip's frame over a socket pair: one write and one read each
// way, the other end a thread that writes back what it reads.
void BM_BareSocketEcho(benchmark::State& state) {
    const auto payload = *quorel_json::parse_text("{\"Seek\":{\"position_ms\":1234}}");
    // Encoded once before the loop, so the echo measures the socket and the thread switch without
    // any JSON work.
    const std::string frame = *quorel::ipc::encode_frame(MainIpcMessage{MainIpcMessage::Payload{payload}});
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    // Takes its descriptor by value. The thread ends when a read returns 0 or fails, or when a
    // write doesn't take everything.
    std::jthread echo([fd = pair[1]] {
        char buffer[64 * 1024];
        for (;;) {
            const auto count = ::read(fd, buffer, sizeof buffer);
            if (count <= 0 || ::write(fd, buffer, static_cast<std::size_t>(count)) != count) {
                return;
            }
        }
    });
    char buffer[64 * 1024];
    for (auto _ : state) {
        if (::write(pair[0], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            state.SkipWithError("the write failed");
            break;
        }
        std::size_t received = 0;
        // A stream socket may deliver the echo in pieces, so reads are added up until the whole
        // frame is back.
        while (received < frame.size()) {
            const auto count = ::read(pair[0], buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            received += static_cast<std::size_t>(count);
        }
        if (received != frame.size()) {
            state.SkipWithError("the echo ended");
            break;
        }
    }
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    ::shutdown(pair[0], SHUT_RDWR);
    // The shutdown above makes the thread's blocking read return, so the join can finish. Closing
    // comes after it, so that the thread never uses a closed descriptor.
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
}
BENCHMARK(BM_BareSocketEcho);
// The benchmarks are named by strings here, so renaming one of the functions means changing these
// lines as well.
QUOREL_BENCHMARK_RATIO("BM_IpcRoundTrip", "BM_BareSocketEcho");
QUOREL_BENCHMARK_RATIO("BM_IpcRoundTripTwoWorkers", "BM_BareSocketEcho");

void BM_IpcOneMebibytePayload(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::current_thread("ipc-bench");
    auto ends = runtime.block_on(connect_ends(socket.name()));
    runtime.block_on(large_payloads(state, ends));
}
BENCHMARK(BM_IpcOneMebibytePayload);

}  // namespace
