#pragma once

// The main process's side of one service process: spawning it as a child
// of the executable with the `service` subcommand, the message pump between
// its IPC channel and the owner, sending, the service's status and its
// termination. The handle itself moves JSON values; service/typed.hpp
// puts one service's message types over it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/manager.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_json/value.hpp"
#include "quorel/service/exit_codes.hpp"

namespace quorel::service::handle {

inline constexpr std::size_t kHandleCapacity = 32;
inline constexpr std::chrono::milliseconds kDropTerminateTimeout{3000};

struct ServiceStatus {
    enum class Kind { Starting, Ready, Exited };
    Kind kind = Kind::Starting;
    // For `Exited`: the exit code was 0, and whether a termination had been
    // asked for when the end was recorded.
    bool success = false;
    bool requested = false;
    // How the child ended: its exit code, or the signal that ended it.
    std::optional<int> exit_code;
    std::optional<int> signal;

    // Ended because it could not read its arguments: started again with the
    // same ones, it would only end the same way.
    bool refused_arguments() const { return kind == Kind::Exited && exit_code == kArgumentsRefusedExitCode; }
    // Ended on its own and not well: what the owning actor restarts.
    bool crashed() const { return kind == Kind::Exited && !success && !requested && !refused_arguments(); }
};

// Checks that a payload from the service is one of its messages; the pump
// drops (and logs) what it refuses.
using IncomingCheck = std::function<std::expected<void, std::string>(const quorel_json::JsonValue&)>;

// The owner's end of the service's messages. The pump hands every payload
// to `forward`, which turns it into the owner's message type and queues it,
// so that each payload is converted once.
class IncomingQueue {
public:
    enum class Outcome { Queued, Invalid, Closed, Cancelled };
    struct Forwarded {
        Outcome outcome = Outcome::Queued;
        // For `Invalid`: why the payload is none of the service's messages.
        std::string error;
    };
    virtual ~IncomingQueue() = default;
    // Converts `payload` and waits for room in the owner's queue, unless
    // `cancel` is cancelled first.
    virtual boost::asio::awaitable<Forwarded> forward(quorel_json::JsonValue payload,
                                                      const quorel_async::CancellationToken& cancel) = 0;
};

// A queue for the pump and its receiving end, which the owner takes once
// with `take_receiver_as<T>` (T being the queue's message type).
struct Incoming {
    std::unique_ptr<IncomingQueue> queue;
    std::shared_ptr<void> receiver;
    const std::type_info* receiver_type = nullptr;
};

struct SpawnOptions {
    bool enable_gpu = false;
    // The program to start; empty means the running executable.
    std::string executable;
    // Variables the child gets besides this process's environment.
    std::vector<std::pair<std::string, std::string>> environment;
};

struct ServiceHandleState;

class ServiceHandle {
public:
    static boost::asio::awaitable<std::expected<ServiceHandle, std::string>> spawn(const ipc::IpcManager& manager,
                                                                                   std::string name,
                                                                                   quorel_json::JsonValue args,
                                                                                   IncomingCheck check,
                                                                                   SpawnOptions options = {});
    // The same with the owner's own incoming queue (service/typed.hpp).
    static boost::asio::awaitable<std::expected<ServiceHandle, std::string>> spawn_with(const ipc::IpcManager& manager,
                                                                                        std::string name,
                                                                                        quorel_json::JsonValue args,
                                                                                        Incoming incoming,
                                                                                        SpawnOptions options = {});

    ServiceHandle(ServiceHandle&&) noexcept;
    ServiceHandle& operator=(ServiceHandle&&) = delete;
    // Starts a termination with a 3 s time-out on the runtime and returns.
    ~ServiceHandle();

    // Queues one main message for the service; waits for room without
    // keeping the handle's state locked.
    boost::asio::awaitable<std::expected<void, std::string>> send(quorel_json::JsonValue message) const;
    // The service's messages, once per handle (of a handle spawned with
    // JSON values).
    boost::asio::awaitable<std::expected<quorel_async::mpsc::Receiver<quorel_json::JsonValue>, std::string>>
    take_receiver() const;
    // The same for the message type of the handle's `Incoming`.
    template <class T>
    boost::asio::awaitable<std::expected<quorel_async::mpsc::Receiver<T>, std::string>> take_receiver_as() const {
        auto taken = co_await take_erased_receiver(typeid(quorel_async::mpsc::Receiver<T>));
        if (!taken) {
            co_return std::unexpected(std::move(taken.error()));
        }
        co_return std::move(*std::static_pointer_cast<quorel_async::mpsc::Receiver<T>>(*taken));
    }
    boost::asio::awaitable<ServiceStatus> state() const;
    // Sends `Exit`, then waits for the service's end, polling every 50 ms;
    // after `timeout` the pump kills it.
    boost::asio::awaitable<void> terminate(std::chrono::milliseconds timeout) const;

    pid_t pid() const { return pid_; }
    std::uint32_t channel_id() const { return channel_id_; }
    const std::string& name() const;
    // "service_handle: [name=<name>, pid=<pid>] " followed by `piece`.
    std::string describe(std::string_view piece) const;

private:
    boost::asio::awaitable<std::expected<std::shared_ptr<void>, std::string>> take_erased_receiver(
        const std::type_info& type) const;

    ServiceHandle(std::shared_ptr<ServiceHandleState> shared,
                  quorel_async::mpsc::Sender<quorel_store::MainIpcMessage> channel, std::uint32_t channel_id,
                  quorel_async::CancellationToken cancel_token, pid_t pid, quorel_async::Executor executor);

    std::shared_ptr<ServiceHandleState> shared_;
    std::optional<quorel_async::mpsc::Sender<quorel_store::MainIpcMessage>> channel_;
    std::uint32_t channel_id_;
    quorel_async::CancellationToken cancel_token_;
    pid_t pid_;
    std::optional<quorel_async::Executor> executor_;
};

// "exit code: 1", "exit code: 0x80000003" (top bit set) or "signal: SIGKILL".
std::string describe_exit(const ServiceStatus& status);

}  // namespace quorel::service::handle
