// Round trips and throughput over the IPC socket. A round trip is the main
// process's channel sending a small payload and a service's client in a child
// process answering with one, on current-thread runtimes, and on runtimes of
// two workers at both ends; beside it a bare Unix-socket echo of the same
// frame between two processes, the baseline the round trips are measured
// against, the same echo with both ends waiting in epoll, and the echo
// between two threads of one process.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "quorel/ipc/client.hpp"
#include "quorel/ipc/frame.hpp"
#include "quorel/ipc/manager.hpp"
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

enum class Workers { CurrentThread, Two };

quorel_async::Runtime make_runtime(Workers workers, std::string name) {
    return workers == Workers::Two ? quorel_async::Runtime::multi_thread(std::move(name), 2)
                                   : quorel_async::Runtime::current_thread(std::move(name));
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

// A descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

private:
    int fd_;
};

// A copy of this process that runs `body` and leaves with its result, never
// returning into the benchmark library. It is forked before the measurement
// starts a thread, so the copy is of a process of one thread. The owner ends
// whatever the child waits on before the child is waited for.
class ChildProcess {
public:
    template <class Body>
    explicit ChildProcess(Body body) : pid_(::fork()) {
        if (pid_ == 0) {
            ::_exit(body());
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        int status = 0;
        if (pid_ > 0) {
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

MainIpcMessage request_message() {
    return MainIpcMessage{MainIpcMessage::Payload{*quorel_json::parse_text("{\"Seek\":{\"position_ms\":1234}}")}};
}

// The service's end: registers on its channel and answers every payload
// with the same payload, until the main process closes the connection.
boost::asio::awaitable<int> answer_payloads(IpcPort port) {
    auto connected = co_await IpcClient::connect(port);
    if (!connected) {
        co_return 1;
    }
    auto& [client, incoming] = *connected;
    if (!co_await client.send(ServiceIpcMessage{ServiceIpcMessage::Register{port.channel_id}})) {
        co_return 1;
    }
    for (;;) {
        auto message = co_await incoming.recv();
        if (!message) {
            co_return 0;
        }
        auto* payload = std::get_if<MainIpcMessage::Payload>(&message->value);
        if (payload == nullptr) {
            co_return 0;
        }
        ServiceIpcMessage answer{ServiceIpcMessage::Payload{std::move(payload->content)}};
        if (!co_await client.send(std::move(answer))) {
            co_return 1;
        }
    }
}

// In the child: the channel id comes through `ids` once the main process has
// made the channel for this process.
int serve_service(IpcName name, int ids, Workers workers) {
    std::uint32_t id = 0;
    if (::read(ids, &id, sizeof id) != sizeof id) {
        return 1;
    }
    auto runtime = make_runtime(workers, "ipc-service");
    return runtime.block_on(answer_payloads(IpcPort{std::move(name), id}));
}

boost::asio::awaitable<void> round_trips(benchmark::State& state, IpcName name, pid_t service, Fd ids) {
    auto manager = co_await IpcManager::create(name);
    if (!manager) {
        state.SkipWithError(manager.error().c_str());
        co_return;
    }
    auto channel = co_await manager->create_channel();
    if (!channel) {
        state.SkipWithError(channel.error().c_str());
        co_return;
    }
    channel->set_process_id(service);
    if (::write(ids.get(), &channel->id, sizeof channel->id) != sizeof channel->id) {
        state.SkipWithError("the service did not take its channel id");
        co_return;
    }
    const MainIpcMessage request = request_message();
    for (auto _ : state) {
        auto sent = co_await channel->send(request);
        auto back = co_await channel->incoming.recv();
        if (!sent || !back) {
            state.SkipWithError("the connection ended");
            break;
        }
    }
    // The service ends when the runtime closes the connection.
}

void ipc_round_trips(benchmark::State& state, Workers workers) {
    Socket socket;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    Fd ids_read(pipe_ends[0]);
    Fd ids_write(pipe_ends[1]);
    ChildProcess service([&] {
        ids_write.reset();
        return serve_service(socket.name(), ids_read.get(), workers);
    });
    ids_read.reset();
    if (service.pid() < 0) {
        state.SkipWithError("no child process");
        return;
    }
    auto runtime = make_runtime(workers, "ipc-bench");
    runtime.block_on(round_trips(state, socket.name(), service.pid(), std::move(ids_write)));
}

void BM_IpcRoundTrip(benchmark::State& state) { ipc_round_trips(state, Workers::CurrentThread); }
BENCHMARK(BM_IpcRoundTrip);

void BM_IpcRoundTripTwoWorkers(benchmark::State& state) { ipc_round_trips(state, Workers::Two); }
BENCHMARK(BM_IpcRoundTripTwoWorkers);

// Waits, as an event loop does, for `fd` to have bytes: true once it has.
bool wait_readable(int epoll, int fd) {
    epoll_event event{};
    for (;;) {
        const int ready = ::epoll_wait(epoll, &event, 1, -1);
        if (ready == 1) {
            return event.data.fd == fd;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// A non-blocking socket read only after its epoll said so: the wake an event
// loop waits with, without a runtime or a message around it.
class EpollReads {
public:
    explicit EpollReads(int fd) : fd_(fd), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        event.data.fd = fd;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
    }
    ssize_t read(char* buffer, std::size_t size) {
        for (;;) {
            const auto count = ::read(fd_, buffer, size);
            if (count >= 0 || errno != EAGAIN || !wait_readable(epoll_.get(), fd_)) {
                return count;
            }
        }
    }

private:
    int fd_;
    Fd epoll_;
};

// Writes back what it reads until the other end closes.
template <class Read>
void echo_bytes(int fd, Read read) {
    char buffer[64 * 1024];
    for (;;) {
        const auto count = read(buffer, sizeof buffer);
        if (count <= 0 || ::write(fd, buffer, static_cast<std::size_t>(count)) != count) {
            return;
        }
    }
}

// The round trip's frame over a socket pair: one write and one read each
// way, the other end echoing; `read` as the side reads.
template <class Read>
void bare_echoes(benchmark::State& state, int fd, Read read) {
    const std::string frame = *quorel::ipc::encode_frame(request_message());
    char buffer[64 * 1024];
    for (auto _ : state) {
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            state.SkipWithError("the write failed");
            break;
        }
        std::size_t received = 0;
        while (received < frame.size()) {
            const auto count = read(buffer, sizeof buffer);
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
    ::shutdown(fd, SHUT_RDWR);
}

// Both ends of a socket pair: ours, then the echoing one's.
std::optional<std::pair<Fd, Fd>> socket_pair(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return std::nullopt;
    }
    return std::pair<Fd, Fd>(Fd(pair[0]), Fd(pair[1]));
}

// A blocking read, or one through epoll as an event loop reads.
auto blocking_reads(int fd) {
    return [fd](char* buffer, std::size_t size) { return ::read(fd, buffer, size); };
}
auto epoll_reads(int fd) {
    return [reads = std::make_shared<EpollReads>(fd)](char* buffer, std::size_t size) {
        return reads->read(buffer, size);
    };
}

template <class MakeReads>
void echoes_between_processes(benchmark::State& state, MakeReads make_reads) {
    auto ends = socket_pair(state);
    if (!ends) {
        return;
    }
    auto& [ours, theirs] = *ends;
    ChildProcess echo([&] {
        ours.reset();
        echo_bytes(theirs.get(), make_reads(theirs.get()));
        return 0;
    });
    theirs.reset();
    if (echo.pid() < 0) {
        state.SkipWithError("no child process");
        return;
    }
    bare_echoes(state, ours.get(), make_reads(ours.get()));
}

void BM_BareSocketEchoTwoProcesses(benchmark::State& state) {
    echoes_between_processes(state, [](int fd) { return blocking_reads(fd); });
}
BENCHMARK(BM_BareSocketEchoTwoProcesses);

// Both ends wait in epoll before they read: how much of a round trip on a
// runtime is the event loop's wake itself.
void BM_BareEpollEchoTwoProcesses(benchmark::State& state) {
    echoes_between_processes(state, [](int fd) { return epoll_reads(fd); });
}
BENCHMARK(BM_BareEpollEchoTwoProcesses);
QUOREL_BENCHMARK_RATIO("BM_BareEpollEchoTwoProcesses", "BM_BareSocketEchoTwoProcesses");
QUOREL_BENCHMARK_RATIO("BM_IpcRoundTrip", "BM_BareEpollEchoTwoProcesses");
QUOREL_BENCHMARK_RATIO("BM_IpcRoundTrip", "BM_BareSocketEchoTwoProcesses");
QUOREL_BENCHMARK_RATIO("BM_IpcRoundTripTwoWorkers", "BM_BareSocketEchoTwoProcesses");

void BM_BareSocketEchoTwoThreads(benchmark::State& state) {
    auto ends = socket_pair(state);
    if (!ends) {
        return;
    }
    std::jthread echo([fd = ends->second.get()] { echo_bytes(fd, blocking_reads(fd)); });
    bare_echoes(state, ends->first.get(), blocking_reads(ends->first.get()));
}
BENCHMARK(BM_BareSocketEchoTwoThreads);

// The service sends 1 MiB payloads (a JSON string) to the main process, both
// ends in this process on one current-thread runtime.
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

void BM_IpcOneMebibytePayload(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::current_thread("ipc-bench");
    auto ends = runtime.block_on(connect_ends(socket.name()));
    runtime.block_on(large_payloads(state, ends));
}
BENCHMARK(BM_IpcOneMebibytePayload);

}  // namespace
