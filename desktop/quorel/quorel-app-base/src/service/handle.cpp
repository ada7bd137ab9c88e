/*
 * Starts a service as a child process and manages its life, from the first arguments to the
 * recorded exit status. spawn_with creates the IPC channel, starts the child, sends the arguments
 * and hands everything to run_pump, which relays the owner's messages and waits for the end. Two
 * coroutines run beside the pump: watch_child waits for the process, and forward_frames carries
 * the service's messages to the owner. They work with ServiceHandleState, whose fields sit behind
 * an async mutex. Termination uses two tokens: exit_requested asks for a polite Exit, and
 * cancel_token makes the pump kill the child.
 */
#include "quorel/service/handle.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorel_async/mutex.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/process.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::service::handle {

namespace {

constexpr std::string_view kHandleTarget = "quorel::service::handle";
constexpr std::chrono::milliseconds kTerminatePoll{50};

using quorel_json::JsonValue;
using quorel_store::MainIpcMessage;
using quorel_store::ServiceIpcMessage;

// A started child. Dropped while the child still runs, it kills and reaps
// it, so that no child outlives its handle's pump and none stays a zombie.
class ChildProcess {
public:
    // Spawns the program with its own path as argv[0] and opens a pidfd for it. Once the
    // ChildProcess exists, an early error return drops the last reference, and the destructor
    // kills and reaps the child.
    static std::expected<std::shared_ptr<ChildProcess>, std::string> start(
        const std::string& program, const std::vector<std::string>& args,
        std::vector<std::pair<std::string, std::string>> environment) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        auto pid = quorel_sys::spawn(program, argv, {.environment = std::move(environment)});
        if (!pid) {
            return std::unexpected(pid.error().message());
        }
        auto child = std::make_shared<ChildProcess>(*pid);
        child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
        if (child->pidfd_ < 0) {
            return std::unexpected(quorel_sys::errno_text(errno));
        }
        ::fcntl(child->pidfd_, F_SETFD, FD_CLOEXEC);
        return child;
    }

    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // The plain pid still names this child, because an unreaped process keeps its pid; once
    // reaped_ is set the number may belong to another process and is left alone. waitpid is
    // repeated when a signal interrupts it.
    ~ChildProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }

    pid_t pid() const { return pid_; }

    // Signals through the pidfd, so a reused pid cannot be hit. ESRCH means that the child has
    // already ended, which counts as success here. It does not reap: wait still has to.
    std::expected<void, std::string> kill() const {
        if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
            return std::unexpected(quorel_sys::errno_text(errno));
        }
        return {};
    }

    // Waits for the child's end and reaps it.
    boost::asio::awaitable<std::expected<int, std::string>> wait() {
        // The stream_descriptor closes the descriptor it is given, so it gets a duplicate and
        // pidfd_ stays usable for kill.
        int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            co_return std::unexpected(quorel_sys::errno_text(errno));
        }
        boost::asio::posix::stream_descriptor descriptor(co_await boost::asio::this_coro::executor, fd);
        // A pidfd becomes readable when its process ends, so the coroutine is suspended rather
        // than blocked, and the waitpid below finds a status ready.
        auto [error] = co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) {
            co_return std::unexpected(error.message());
        }
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (reaped != pid_) {
            co_return std::unexpected(std::string("unable to wait for child exit status"));
        }
        reaped_ = true;
        co_return status;
    }

private:
    pid_t pid_;
    int pidfd_ = -1;
    bool reaped_ = false;
};

}  // namespace

struct HandleFields {
    std::optional<quorel_async::mpsc::Sender<JsonValue>> outgoing_sender;
    // Until the owner takes it; of the type the handle was spawned with.
    std::shared_ptr<void> incoming_receiver;
    const std::type_info* receiver_type = nullptr;
    ServiceStatus status;
    // Set by terminate_service and copied into the final status as requested, which tells an
    // asked-for end from an unexpected one.
    bool termination_requested = false;
};

// Shared by the handle, the pump, the forwarder and a running termination, so it can outlive the
// handle. name and pid are const and read without a lock; fields is reached through its mutex.
struct ServiceHandleState {
    ServiceHandleState(std::string name, pid_t pid, HandleFields fields)
        : name(std::move(name)), pid(pid), fields(std::move(fields)) {}
    const std::string name;
    const pid_t pid;
    quorel_async::Mutex<HandleFields> fields;
    // Cancelled by a termination: the pump then sends `Exit` behind every
    // message the owner queued before it, so that none is overtaken.
    quorel_async::CancellationToken exit_requested;

    // For the name player and pid 42, the piece "service is ready" gives "service_handle:
    // [name=player, pid=42] service is ready".
    std::string text(std::string_view piece) const {
        return "service_handle: [name=" + name + ", pid=" + std::to_string(pid) + "] " + std::string(piece);
    }
};

namespace {

using Shared = std::shared_ptr<ServiceHandleState>;

// What run_pump works with, moved into its coroutine in one piece. It shares cancel_token with the
// handle and holds a reference to the child.
struct Pump {
    std::shared_ptr<ChildProcess> child;
    quorel_async::CancellationToken cancel_token;
    quorel_async::mpsc::Receiver<ServiceIpcMessage> channel_incoming;
    quorel_async::mpsc::Receiver<JsonValue> outgoing;
    Shared shared;
    std::unique_ptr<IncomingQueue> incoming;
    quorel_async::mpsc::Sender<MainIpcMessage> channel;
};

// The owner's queue of a handle that moves JSON values; `check` tells the
// service's messages from what is dropped.
class JsonIncoming final : public IncomingQueue {
public:
    JsonIncoming(quorel_async::mpsc::Sender<JsonValue> sender, IncomingCheck check)
        : sender_(std::move(sender)), check_(std::move(check)) {}

    // An empty check lets every payload through. Invalid drops the one message, while Cancelled
    // and Closed tell take_frame that nothing more can be delivered.
    boost::asio::awaitable<Forwarded> forward(JsonValue payload, const quorel_async::CancellationToken& cancel) override {
        if (check_) {
            if (auto valid = check_(payload); !valid) {
                co_return Forwarded{Outcome::Invalid, std::move(valid.error())};
            }
        }
        // Selecting against the token ends a wait for room when the owner does not read its queue.
        auto sent = co_await quorel_async::select(cancel.cancelled_op(), sender_.send_op(std::move(payload)));
        if (sent.index() == 0) {
            co_return Forwarded{Outcome::Cancelled, {}};
        }
        co_return Forwarded{std::get<1>(sent) ? Outcome::Queued : Outcome::Closed, {}};
    }

private:
    quorel_async::mpsc::Sender<JsonValue> sender_;
    IncomingCheck check_;
};

// Marks `exited` once the child has ended and keeps its wait status.
boost::asio::awaitable<void> watch_child(std::shared_ptr<ChildProcess> child, quorel_async::CancellationToken exited,
                                         std::shared_ptr<std::expected<int, std::string>> status) {
    *status = co_await child->wait();
    // The status is stored first, because run_pump reads it once exited is cancelled. A failed
    // wait is signalled the same way, with the error as the status.
    exited.cancel();
}

// Used when cancel_token has been cancelled. It only sends the signal: watch_child still reaps the
// child, and a failure to signal is logged and not returned.
void kill_child(const Pump& pump) {
    quorel_log::warn(kHandleTarget, "{}", pump.shared->text("termination timed out"));
    if (auto killed = pump.child->kill(); !killed) {
        quorel_log::error(kHandleTarget, "{}", pump.shared->text("failed to kill service: " + killed.error()));
    }
}

// How long the pump of a service that has ended still takes what it sent
// before: everything it wrote comes before the end of its connection, which
// closes the channel; one that never connected closes none.
constexpr std::chrono::seconds kDrainAfterExit{2};

// The service's side of a pump: its envelopes to the owner, on a task of
// their own, so that an owner slow to take them holds up neither what goes
// to the service nor its termination.
struct Forwarder {
    quorel_async::mpsc::Receiver<ServiceIpcMessage> frames;
    Shared shared;
    std::unique_ptr<IncomingQueue> incoming;
    // Stops it, also while it waits for room in the owner's queue.
    quorel_async::CancellationToken stop;
    // Cancelled once it has ended.
    quorel_async::CancellationToken done;
};

// Hands one envelope of the service to the owner; false when nothing more
// can be handed.
boost::asio::awaitable<bool> take_frame(Forwarder& forwarder, ServiceIpcMessage& frame) {
    if (std::holds_alternative<ServiceIpcMessage::Register>(frame.value)) {
        quorel_log::warn(kHandleTarget, "{}", forwarder.shared->text("unexpected message: Register"));
        co_return true;
    }
    // Ready is kept in the status and not passed to the owner's queue.
    if (std::holds_alternative<ServiceIpcMessage::Ready>(frame.value)) {
        auto fields = co_await forwarder.shared->fields.lock();
        fields->status.kind = ServiceStatus::Kind::Ready;
        quorel_log::debug(kHandleTarget, "{}", forwarder.shared->text("service is ready"));
        co_return true;
    }
    auto& content = std::get<ServiceIpcMessage::Payload>(frame.value).content;
    auto forwarded = co_await forwarder.incoming->forward(std::move(content), forwarder.stop);
    switch (forwarded.outcome) {
        case IncomingQueue::Outcome::Invalid:
            quorel_log::error(kHandleTarget, "{}",
                              forwarder.shared->text("failed to deserialize incoming ipc message: " + forwarded.error));
            co_return true;
        case IncomingQueue::Outcome::Cancelled: co_return false;
        case IncomingQueue::Outcome::Closed:
            quorel_log::error(kHandleTarget, "{}",
                              forwarder.shared->text("failed to send incoming message to service: SendError { .. }"));
            co_return false;
        default: co_return true;
    }
}

boost::asio::awaitable<void> forward_frames(std::shared_ptr<Forwarder> forwarder) {
    for (bool going = true; going;) {
        auto event = co_await quorel_async::select(forwarder->stop.cancelled_op(), forwarder->frames.recv_op());
        if (event.index() == 0) {
            break;
        }
        auto frame = std::get<1>(std::move(event));
        if (!frame) {
            // The service closed its connection, after its last frame.
            quorel_log::debug(kHandleTarget, "{}", forwarder->shared->text("incoming IPC channel closed"));
            break;
        }
        going = co_await take_frame(*forwarder, *frame);
    }
    forwarder->frames.close();
    // Cancelled last: run_pump takes done as the sign that this coroutine touches neither the
    // status nor the owner's queue any more.
    forwarder->done.cancel();
}

// Puts one main message on the service's channel; false when the pump must
// stop (`cancelled` tells a termination that ran out of time).
boost::asio::awaitable<bool> relay(Pump& pump, MainIpcMessage& message, std::string_view failure, bool& cancelled) {
    auto sent = co_await quorel_async::select(pump.cancel_token.cancelled_op(), pump.channel.send_op(std::move(message)));
    if (sent.index() == 0) {
        cancelled = true;
        co_return false;
    }
    if (!std::get<1>(sent)) {
        quorel_log::error(kHandleTarget, "{}", pump.shared->text(std::string(failure)));
        co_return false;
    }
    co_return true;
}

constexpr std::string_view kRelayFailed =
    "failed to send outgoing message to service: Failed to send IPC message: channel closed";

// `Exit`, behind what the owner sent before the termination; false when the
// pump must stop.
boost::asio::awaitable<bool> send_exit(Pump& pump, bool& cancelled) {
    for (;;) {
        // With three messages queued, all three are relayed and Exit goes fourth. try_recv does
        // not wait, so an empty queue leads straight to Exit.
        auto queued = pump.outgoing.try_recv();
        if (!queued) {
            break;
        }
        MainIpcMessage payload{MainIpcMessage::Payload{std::move(*queued)}};
        const bool relayed = co_await relay(pump, payload, kRelayFailed, cancelled);
        if (!relayed) {
            co_return false;
        }
    }
    MainIpcMessage exit{MainIpcMessage::Exit{}};
    const bool sent = co_await relay(
        pump, exit, "failed to send Exit message to service: Failed to send IPC message: channel closed", cancelled);
    co_return sent;
}

// Works in phases: relay until the child ends, the channel fails or cancel_token fires; drain what
// an ended child still sent; kill if cancelled; wait for the real end; stop the forwarder; record
// the status. cancelled remembers that a kill is due, wherever the pump was waiting when the token
// fired.
boost::asio::awaitable<void> run_pump(Pump pump) {
    quorel_async::CancellationToken exited;
    auto wait_status = std::make_shared<std::expected<int, std::string>>(std::unexpected(std::string()));
    const auto executor = co_await boost::asio::this_coro::executor;
    quorel_async::spawn(executor, watch_child(pump.child, exited, wait_status));
    // Shared with forward_frames and kept in this frame too, so the owner's queue is not destroyed
    // before the pump returns.
    auto forwarder = std::make_shared<Forwarder>(
        Forwarder{std::move(pump.channel_incoming), pump.shared, std::move(pump.incoming), {}, {}});
    quorel_async::spawn(executor, forward_frames(forwarder));
    bool killed = false;
    bool cancelled = false;
    // Once `Exit` has gone, a token never cancelled stands in for the
    // request, which stays cancelled.
    const quorel_async::CancellationToken never;
    bool exit_sent = false;
    bool child_ended = false;
    for (bool running = true; running && !cancelled;) {
        // Named, not chosen inside the awaited call: g++ 12 frees what a
        // conditional expression there makes twice.
        const auto& exit_request = exit_sent ? never : pump.shared->exit_requested;
        auto event = co_await quorel_async::select(exited.cancelled_op(), pump.cancel_token.cancelled_op(),
                                                   pump.outgoing.recv_op(), exit_request.cancelled_op());
        // In the order of the arguments above: 0 is the child's end, 1 the order to kill, 2 a
        // message of the owner, 3 the request for Exit.
        switch (event.index()) {
        case 0:
            child_ended = true;
            running = false;
            break;
        case 1: cancelled = true; break;
        case 2: {
            auto message = std::get<2>(std::move(event));
            if (!message) {
                quorel_log::error(kHandleTarget, "{}", pump.shared->text("outgoing IPC channel closed"));
                running = false;
                break;
            }
            MainIpcMessage payload{MainIpcMessage::Payload{std::move(*message)}};
            // A relay that fails on a closed channel leaves cancelled false, so the pump stops
            // relaying without a kill and waits for the child below.
            running = co_await relay(pump, payload, kRelayFailed, cancelled);
            break;
        }
        default:
            // After Exit the loop goes on, since the child still has to end and the time-out may
            // still fire.
            exit_sent = true;
            running = co_await send_exit(pump, cancelled);
            break;
        }
    }
    // Ended: what it sent before its end still reaches the owner, up to the
    // end of its connection.
    if (child_ended && !cancelled) {
        auto drained = co_await quorel_async::select(forwarder->done.cancelled_op(), pump.cancel_token.cancelled_op(),
                                                     quorel_async::sleep_op(kDrainAfterExit));
        // Only index 1 leads to the kill; a closed connection (0) and the two-second limit (2)
        // both go on to record the exit.
        cancelled = drained.index() == 1;
    }
    if (cancelled) {
        kill_child(pump);
        killed = true;
    }
    // The pump reads no more from here on; closing tells senders so, instead of leaving them
    // waiting for room.
    pump.outgoing.close();
    // A child that dropped its connection but runs on is still killed when
    // a termination runs out of time.
    if (!killed) {
        // A child that has already ended does not hold this up; otherwise it waits, with no limit
        // of its own, until the child ends or a termination runs out of time.
        auto ended = co_await quorel_async::select(exited.cancelled_op(), pump.cancel_token.cancelled_op());
        if (ended.index() == 1) {
            kill_child(pump);
        }
    }
    // After a kill, too, the end comes through watch_child, so wait_status has been filled before
    // it is read below.
    co_await exited.cancelled();
    // The owner's queue closes with the forwarder, after the end is recorded.
    forwarder->stop.cancel();
    // With the forwarder finished, no late Ready can overwrite the Exited status written below.
    co_await forwarder->done.cancelled();
    if (!*wait_status) {
        quorel_log::error(kHandleTarget, "{}", pump.shared->text(wait_status->error()));
        co_return;
    }
    ServiceStatus status{ServiceStatus::Kind::Exited};
    int raw = **wait_status;
    // A child that exits with 3 has the raw value 768, so exit_code is 3; one killed by SIGKILL
    // has signal 9 and no exit_code. An empty optional does not equal 0, so success is false for a
    // death by signal.
    if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    } else {
        status.exit_code = WEXITSTATUS(raw);
    }
    status.success = status.exit_code == 0;
    if (status.refused_arguments()) {
        quorel_log::error(kHandleTarget, "{}",
                          pump.shared->text("service could not read its arguments; it is not started again with them"));
    } else if (!status.success) {
        quorel_log::error(kHandleTarget, "{}", pump.shared->text("service exited with status: " + describe_exit(status)));
    }
    // The whole status is replaced in one step under the lock, so readers see either the running
    // state or the complete end.
    auto fields = co_await pump.shared->fields.lock();
    status.requested = fields->termination_requested;
    fields->status = status;
}

// Asks for Exit, then polls until the status is Exited or the timeout has passed. A timeout of 0
// fires cancel_token on the first pass. The exit is recorded only after the pump's drain, so up to
// two seconds of draining count against the timeout.
boost::asio::awaitable<void> terminate_service(Shared shared, quorel_async::CancellationToken cancel_token,
                                               std::chrono::milliseconds timeout) {
    {
        auto fields = co_await shared->fields.lock();
        // Already ended (a handle dropped after its termination): there is
        // nobody to send `Exit` to.
        if (fields->status.kind == ServiceStatus::Kind::Exited) {
            co_return;
        }
        fields->termination_requested = true;
    }
    // The pump sends `Exit` behind what the owner queued; the time-out also
    // bounds that: a service that never reads its channel is still killed in
    // time.
    const auto started = quorel_async::Clock::now();
    shared->exit_requested.cancel();
    for (;;) {
        if (quorel_async::Clock::now() - started >= timeout) {
            quorel_log::error(kHandleTarget, "{}", shared->text("service didn't terminate in time, killing it forcefully"));
            // The pump carries out the kill; this returns without waiting for the exit to be
            // recorded.
            cancel_token.cancel();
            co_return;
        }
        co_await quorel_async::sleep(kTerminatePoll);
        auto fields = co_await shared->fields.lock();
        if (fields->status.kind == ServiceStatus::Kind::Exited) {
            co_return;
        }
    }
}

// On Linux /proc/self/exe links to the running program, so when the options name no executable the
// service is started from this same binary.
std::expected<std::string, std::string> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(error.message());
    }
    return path.string();
}

}  // namespace

std::string describe_exit(const ServiceStatus& status) {
    if (status.signal) {
        // sigabbrev_np gives the name without its prefix, or null for an unknown number: 9 becomes
        // "signal: SIGKILL".
        const char* name = ::sigabbrev_np(*status.signal);
        return "signal: " + (name != nullptr ? "SIG" + std::string(name) : std::to_string(*status.signal));
    }
    int code = status.exit_code.value_or(0);
    // A negative code is printed as its unsigned bits, -1 as 0xffffffff. That is at most ten
    // characters and the terminator, which fits the 16 bytes.
    if (code < 0) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(code));
        return "exit code: " + std::string(text);
    }
    return "exit code: " + std::to_string(code);
}

ServiceHandle::ServiceHandle(std::shared_ptr<ServiceHandleState> shared,
                             quorel_async::mpsc::Sender<MainIpcMessage> channel, std::uint32_t channel_id,
                             quorel_async::CancellationToken cancel_token, pid_t pid, quorel_async::Executor executor)
    : shared_(std::move(shared)),
      channel_(std::move(channel)),
      channel_id_(channel_id),
      cancel_token_(std::move(cancel_token)),
      pid_(pid),
      executor_(std::move(executor)) {}

// Moving from a std::optional leaves it engaged, hence the exchange with nullopt. The emptied
// members tell the destructor and terminate that the old handle owns no service.
ServiceHandle::ServiceHandle(ServiceHandle&& other) noexcept
    : shared_(std::move(other.shared_)),
      channel_(std::exchange(other.channel_, std::nullopt)),
      channel_id_(other.channel_id_),
      cancel_token_(other.cancel_token_),
      pid_(other.pid_),
      executor_(std::exchange(other.executor_, std::nullopt)) {}

// A destructor cannot co_await, so the termination is spawned and lives on with its own copy of
// the shared state. The executor must still be running for the service to be ended this way.
ServiceHandle::~ServiceHandle() {
    if (shared_ && channel_ && executor_) {
        quorel_async::spawn(*executor_, terminate_service(shared_, cancel_token_, kDropTerminateTimeout));
    }
}

boost::asio::awaitable<std::expected<ServiceHandle, std::string>> ServiceHandle::spawn(const ipc::IpcManager& manager,
                                                                                       std::string name,
                                                                                       JsonValue args,
                                                                                       IncomingCheck check,
                                                                                       SpawnOptions options) {
    auto [incoming_sender, incoming_receiver] = quorel_async::mpsc::channel<JsonValue>(kHandleCapacity);
    Incoming incoming{std::make_unique<JsonIncoming>(std::move(incoming_sender), std::move(check)),
                      std::make_shared<quorel_async::mpsc::Receiver<JsonValue>>(std::move(incoming_receiver)),
                      &typeid(quorel_async::mpsc::Receiver<JsonValue>)};
    co_return co_await spawn_with(manager, std::move(name), std::move(args), std::move(incoming), std::move(options));
}

boost::asio::awaitable<std::expected<ServiceHandle, std::string>> ServiceHandle::spawn_with(
    const ipc::IpcManager& manager, std::string name, JsonValue args, Incoming incoming, SpawnOptions options) {
    // The channel comes first because its id is part of the child's command line.
    auto channel = co_await manager.create_channel();
    if (!channel) {
        co_return std::unexpected(std::move(channel.error()));
    }
    auto [outgoing_sender, outgoing_receiver] = quorel_async::mpsc::channel<JsonValue>(kHandleCapacity);
    quorel_async::CancellationToken cancel_token;
    std::string program = options.executable;
    if (program.empty()) {
        auto executable = running_executable();
        if (!executable) {
            co_return std::unexpected(std::move(executable.error()));
        }
        program = std::move(*executable);
    }
    quorel_log::debug(kHandleTarget, "Spawning service '{}' with IPC channel {}", name, channel->id);
    // The service process parses the port text back with IpcPort::from_str before it connects.
    std::vector<std::string> arguments{"service", "--service", name, "--ipc",
                                       ipc::IpcPort{manager.name(), channel->id}.fmt()};
    if (options.enable_gpu) {
        arguments.emplace_back("--enable-gpu");
    }
    auto child = ChildProcess::start(program, arguments, std::move(options.environment));
    if (!child) {
        co_return std::unexpected(std::move(child.error()));
    }
    pid_t pid = (*child)->pid();
    channel->set_process_id(pid);
    auto shared = std::make_shared<ServiceHandleState>(
        name, pid,
        HandleFields{std::move(outgoing_sender), std::move(incoming.receiver), incoming.receiver_type, ServiceStatus{},
                     false});
    // The service takes its first message as its arguments and fails on another kind. Sending them
    // before the pump is spawned keeps the owner's messages behind them.
    MainIpcMessage start{MainIpcMessage::Args{std::move(args)}};
    // If this fails, the return drops the last reference to the child, which kills and reaps it.
    CO_TRY(co_await channel->send(std::move(start)));
    auto executor = co_await boost::asio::this_coro::executor;
    quorel_async::mpsc::Sender<MainIpcMessage> channel_sender = channel->outgoing;
    Pump pump{std::move(*child), cancel_token,           std::move(channel->incoming), std::move(outgoing_receiver),
              shared,            std::move(incoming.queue), channel->outgoing};
    quorel_async::spawn(executor, run_pump(std::move(pump)));
    co_return ServiceHandle(std::move(shared), std::move(channel_sender), channel->id, std::move(cancel_token), pid,
                            executor);
}

// Success means that the message is queued for the pump, not that the service has received it. It
// needs a handle that has not been moved from, as shared_ is empty after a move.
boost::asio::awaitable<std::expected<void, std::string>> ServiceHandle::send(JsonValue message) const {
    std::optional<quorel_async::mpsc::Sender<JsonValue>> sender;
    {
        auto fields = co_await shared_->fields.lock();
        if (fields->status.kind == ServiceStatus::Kind::Exited) {
            co_return std::unexpected(shared_->text("service is already terminated"));
        }
        sender = fields->outgoing_sender;
    }
    // Waiting for room happens without the lock, which the pump needs to
    // record the service's state.
    auto queued = co_await sender->send(std::move(message));
    if (!queued) {
        co_return std::unexpected(shared_->text("failed to send message to service: SendError { .. }"));
    }
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<quorel_async::mpsc::Receiver<JsonValue>, std::string>>
ServiceHandle::take_receiver() const {
    return take_receiver_as<JsonValue>();
}

boost::asio::awaitable<std::expected<std::shared_ptr<void>, std::string>> ServiceHandle::take_erased_receiver(
    const std::type_info& type) const {
    auto fields = co_await shared_->fields.lock();
    if (fields->status.kind == ServiceStatus::Kind::Exited) {
        co_return std::unexpected(shared_->text("service is already terminated"));
    }
    // A receiver asked for in another type than it has is refused, not
    // reinterpreted.
    if (!fields->incoming_receiver || fields->receiver_type == nullptr || *fields->receiver_type != type) {
        co_return std::unexpected(shared_->text("service receiver is not available"));
    }
    // The receiver can be taken once; the null left behind makes a second call fail as not
    // available.
    co_return std::exchange(fields->incoming_receiver, nullptr);
}

const std::string& ServiceHandle::name() const { return shared_->name; }

std::string ServiceHandle::describe(std::string_view piece) const { return shared_->text(piece); }

// Returns a copy, a snapshot that may be out of date once the lock is released.
boost::asio::awaitable<ServiceStatus> ServiceHandle::state() const {
    auto fields = co_await shared_->fields.lock();
    co_return fields->status;
}

boost::asio::awaitable<void> ServiceHandle::terminate(std::chrono::milliseconds timeout) const {
    // A moved-from handle has no service left to end.
    if (!shared_ || !channel_) {
        co_return;
    }
    co_await terminate_service(shared_, cancel_token_, timeout);
}

}  // namespace quorel::service::handle
