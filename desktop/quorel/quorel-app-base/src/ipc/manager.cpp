/*
 * Runs the main process's end of the IPC: it listens on a socket, accepts peers and ties each to a
 * channel or to the external broadcast. A peer's first message must register a channel id; 0 marks
 * an external client, whose requests go to all subscribers, and any other id must have been made
 * by create_channel and be claimed by the process started for it. Each channel has a queue per
 * direction, whose far ends wait in the registry until the connection takes them. Outgoing
 * messages skip their queue when it is empty and the socket is free, with ChannelWriter's lock
 * keeping frames whole and in order.
 */
#include "quorel/ipc/manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "quorel/ipc/stream.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/mutex.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_support_impl.hpp"

namespace quorel::ipc {

namespace {

constexpr std::string_view kManagerTarget = "quorel::ipc::manager";
// Room in the broadcast that carries external requests to subscribers.
constexpr std::size_t kExternalCapacity = 32;
// A failing accept (out of descriptors, say) fails again at once; waiting
// keeps the loop from spinning a core until it clears.
constexpr std::chrono::milliseconds kFirstAcceptPause{10};
// The pause doubles up to this limit: 10, 20, 40 and so on to 640, then 1000 ms.
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
// How long a registering service is kept waiting for its process id to be stored.
constexpr std::chrono::milliseconds kProcessIdWait{2000};

using quorel_store::MainIpcMessage;
using quorel_store::ServiceIpcMessage;

}  // namespace

// What IpcChannel::send and the connection's task must agree on before either writes to the
// socket; read and changed only under ChannelWriter's lock.
struct ChannelWriteState {
    // While a connection serves the channel.
    std::optional<WriteHalf> write;
    // How many messages the connection took from the channel's queue: while
    // as many have entered it, none waits to be written before a new one.
    std::size_t taken = 0;
};

struct ChannelWriter {
    // Held by whoever writes a frame, until all of it is written.
    quorel_async::Mutex<ChannelWriteState> state;
};

// The channels by id, and the ends of their queues that no connection has claimed yet. A
// connection moves its two ends out and erases their entries, so a channel can be served once; the
// entries in processes and writers stay. ManagerShared fills this struct by position, so the order
// of the fields matters.
struct IpcRegistry {
    // Carries what the service sends; the receiving end is with the IpcChannel.
    std::map<std::uint32_t, quorel_async::mpsc::Sender<ServiceIpcMessage>> incoming_senders;
    // Gives the connection what the owner sends. A missing entry means the id is unknown or
    // already claimed.
    std::map<std::uint32_t, quorel_async::mpsc::Receiver<MainIpcMessage>> outgoing_receivers;
    quorel_async::broadcast::Sender<ExternalMessage> external_sender;
    // Starts at 1 because a peer registering with 0 is treated as an external client.
    std::uint32_t next_channel_id = 1;
    // The process started for each channel; 0 until one is.
    std::map<std::uint32_t, std::shared_ptr<std::atomic<pid_t>>> processes;
    // The same objects the IpcChannels hold, so both sides lock one mutex per channel.
    std::map<std::uint32_t, std::shared_ptr<ChannelWriter>> writers;
};

// State shared by the manager, the accept loop and the connection tasks through a shared_ptr,
// which keeps it alive for as long as one of them runs.
struct ManagerShared {
    ManagerShared(quorel_async::broadcast::Sender<ExternalMessage> external, IpcObserver observer)
        : registry(IpcRegistry{{}, {}, std::move(external), 1, {}, {}}), observer(std::move(observer)) {}

    quorel_async::Mutex<IpcRegistry> registry;
    const IpcObserver observer;

    // Calls the observer directly on the calling task, so a slow observer holds up that connection
    // or the accept loop. An empty observer is skipped.
    void notify(IpcEvent::Kind kind, std::uint32_t channel_id, std::string text = {}) const {
        if (observer) {
            observer(IpcEvent{kind, channel_id, std::move(text)});
        }
    }
    // Logs a failure and reports it as Refused with channel id 0, whichever channel it concerned;
    // the text carries the details.
    void error(std::string text) const {
        quorel_log::error(kManagerTarget, "{}", text);
        notify(IpcEvent::Kind::Refused, 0, std::move(text));
    }
};

namespace {

using Shared = std::shared_ptr<ManagerShared>;

// A connection's read loop ends at its first failed read: the peer is gone.
void log_read_end(const std::string& error) {
    quorel_log::debug(kManagerTarget, "Failed to read incoming IPC message, service is probably closed. Terminating: {}",
                      error);
}

// Reads requests from an external client until a read fails or the broadcast refuses one.
// Connected and Closed are reported with id 0 and come in pairs, as both ways out of the loop
// reach the end.
boost::asio::awaitable<void> serve_external(Shared shared, ReadHalf read) {
    quorel_log::debug(kManagerTarget, "External client connected");
    shared->notify(IpcEvent::Kind::Connected, 0);
    // Takes a copy, so the registry is locked for this statement only and not for the life of the
    // client.
    auto external = (co_await shared->registry.lock())->external_sender;
    for (;;) {
        auto message = co_await manager::read_message(read);
        if (!message) {
            log_read_end(message.error());
            break;
        }
        // Messages other than payloads are passed over without ending the connection.
        auto* payload = std::get_if<ServiceIpcMessage::Payload>(&message->value);
        if (payload == nullptr) {
            continue;
        }
        // A payload that does not parse is reported, and the client may go on sending.
        auto request = quorel_store::from_json_tree<quorel_store::IpcExternalMessage>(payload->content);
        if (!request) {
            shared->error("Failed to parse external message: " + request.error().to_string());
            continue;
        }
        // Wrapped in a shared_ptr to const, so subscribers can share one request without copying
        // it.
        if (!external.send(std::make_shared<const quorel_store::IpcExternalMessage>(std::move(*request)))) {
            shared->error("Failed to send IPC message from external client: channel closed");
            break;
        }
    }
    shared->notify(IpcEvent::Kind::Closed, 0);
}

// Moves a service's frames into the channel's queue. It owns the sending end, which goes away when
// this task finishes, and it cancels the signal on both ways out so that serve_service stops as
// well.
boost::asio::awaitable<void> forward_service_messages(ReadHalf read,
                                                      quorel_async::mpsc::Sender<ServiceIpcMessage> incoming,
                                                      quorel_async::CancellationToken signal, Shared shared) {
    for (;;) {
        // The body is a view into the reader's storage, so it is parsed into a message before the
        // next read.
        auto body = co_await read.read_frame_view(FrameSide::Main);
        auto message = body ? parse_service_body(*body) : std::unexpected(std::move(body.error()));
        if (!message) {
            log_read_end(message.error());
            break;
        }
        // Waits while the queue is full, and the socket is not read meanwhile: an owner that lags
        // slows its service down instead of losing messages.
        auto queued = co_await incoming.send(std::move(*message));
        if (!queued) {
            shared->error("Failed to send IPC message from service: channel closed");
            break;
        }
    }
    signal.cancel();
}

// Serves one service for the life of its connection. The order matters: the process is checked
// before anything is taken from the registry, so a refused peer leaves the channel intact, and the
// write half is published only once both queue ends are claimed. After that this task writes
// queued messages while forward_service_messages reads.
boost::asio::awaitable<std::expected<void, std::string>> serve_service(Shared shared, Connection connection,
                                                                       std::uint32_t id) {
    quorel_log::debug(kManagerTarget, "Service connected with IPC channel ID {}", id);
    auto missing = [id] { return "IPC channel with ID " + std::to_string(id) + " does not exist"; };
    std::shared_ptr<std::atomic<pid_t>> process;
    std::shared_ptr<ChannelWriter> writer;
    {
        // Copies the pointers and lets the lock go at the end of the block, since the wait below
        // may last two seconds and would otherwise block the whole registry.
        auto registry = co_await shared->registry.lock();
        auto entry = registry->processes.find(id);
        auto writer_entry = registry->writers.find(id);
        if (!registry->outgoing_receivers.contains(id) || entry == registry->processes.end() ||
            writer_entry == registry->writers.end()) {
            co_return std::unexpected(missing());
        }
        process = entry->second;
        writer = writer_entry->second;
    }
    // The owner learns the process id only once the process runs, so a quick
    // service may register a moment before its id is known.
    auto waited_since = std::chrono::steady_clock::now();
    // Polls every 10 ms and stops early once the id is stored. If it is still 0 at the limit, the
    // comparison below refuses the peer.
    while (process->load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() - waited_since < kProcessIdWait) {
        co_await quorel_async::sleep(std::chrono::milliseconds(10));
    }
    // Only the process started for the channel may take it; anyone else is
    // turned away without spoiling the channel for that process.
    pid_t expected = process->load(std::memory_order_acquire);
    if (expected != connection.peer.pid) {
        co_return std::unexpected("IPC channel with ID " + std::to_string(id) + " refused process " +
                                  std::to_string(connection.peer.pid) +
                                  (expected == 0 ? ": no process was started for it"
                                                 : ": it belongs to process " + std::to_string(expected)));
    }
    std::optional<quorel_async::mpsc::Receiver<MainIpcMessage>> outgoing;
    {
        auto registry = co_await shared->registry.lock();
        // Looked up again because the lock was free during the wait: another connection of the
        // same process may have claimed the channel by now.
        auto entry = registry->outgoing_receivers.find(id);
        if (entry == registry->outgoing_receivers.end()) {
            co_return std::unexpected(missing());
        }
        outgoing.emplace(std::move(entry->second));
        registry->outgoing_receivers.erase(entry);
    }
    std::optional<quorel_async::mpsc::Sender<ServiceIpcMessage>> incoming;
    {
        auto registry = co_await shared->registry.lock();
        auto entry = registry->incoming_senders.find(id);
        if (entry == registry->incoming_senders.end()) {
            co_return std::unexpected("unable to obtain incoming IPC channel with ID " + std::to_string(id));
        }
        // The connection's alone, as the outgoing end is: the channel's
        // owner sees its end once the service's last frame has been read.
        incoming.emplace(std::move(entry->second));
        registry->incoming_senders.erase(entry);
    }
    {
        // From here on IpcChannel::send may write directly, but only once the backlog is gone.
        // With 3 messages queued before the service connected, taken is 0 against 3 sent, so new
        // ones join the queue until all 3 are taken.
        auto state = co_await writer->state.lock();
        state->write.emplace(std::move(connection.write));
    }
    shared->notify(IpcEvent::Kind::Connected, id);
    quorel_async::CancellationToken signal;
    quorel_async::spawn(co_await boost::asio::this_coro::executor,
                        forward_service_messages(std::move(connection.read), std::move(*incoming), signal, shared));
    std::expected<void, std::string> outcome;
    for (;;) {
        // Wakes for whichever comes first, the reader's end or a message to write.
        auto event = co_await quorel_async::select(signal.cancelled_op(), outgoing->recv_op());
        if (event.index() == 0) {
            quorel_log::info(kManagerTarget, "IPC connection closed for channel {}", id);
            break;
        }
        auto message = std::get<1>(std::move(event));
        // No message means the channel's owner has let go of its sending side; this is an orderly
        // end, and outcome stays a success.
        if (!message) {
            break;
        }
        auto state = co_await writer->state.lock();
        // Counted under the lock that is held until the write is done. A sender that sees the
        // counts match therefore also knows this message is fully written and cannot overtake it.
        ++state->taken;
        // The write half is present here: only this function sets it, and it clears it after the
        // loop.
        auto written = co_await manager::write_message(*state->write, *message);
        if (!written) {
            outcome = std::unexpected("Failed to send IPC message to service: " + written.error());
            break;
        }
    }
    {
        // The socket closes with the connection, as the write half goes.
        auto state = co_await writer->state.lock();
        // Done under the lock, so a direct write in progress finishes first. Later sends find no
        // write half and turn to the queue.
        state->write.reset();
    }
    shared->notify(IpcEvent::Kind::Closed, id);
    co_return outcome;
}

// Decides what a new peer is from its first message and serves it until it ends. Errors are
// returned to handle_connection, which reports them.
boost::asio::awaitable<std::expected<void, std::string>> run_connection(Shared shared, Connection connection) {
    // The socket folder is the user's alone, but a peer of another user
    // (root, or a shared folder by mistake) is still not ours to serve.
    if (connection.peer.uid != ::geteuid()) {
        co_return std::unexpected("IPC peer of user id " + std::to_string(connection.peer.uid) + " refused");
    }
    // Read here and not by the serving functions, which therefore see only what follows the
    // registration.
    auto first = co_await manager::read_message(connection.read);
    if (!first) {
        co_return std::unexpected(first.error());
    }
    auto* registration = std::get_if<ServiceIpcMessage::Register>(&first->value);
    if (registration == nullptr) {
        co_return std::unexpected("Expected a connect message, got " + std::string(quorel_store::display_name(*first)));
    }
    if (registration->channel_id == 0) {
        // Nothing is ever written to an external client.
        { auto dropped = std::move(connection.write); }
        co_await serve_external(shared, std::move(connection.read));
        co_return std::expected<void, std::string>();
    }
    co_return co_await serve_service(shared, std::move(connection), registration->channel_id);
}

// The top of each connection's task. Nobody awaits its result, so a failure is reported here and
// touches no other connection.
boost::asio::awaitable<void> handle_connection(Shared shared, Connection connection) {
    auto outcome = co_await run_connection(shared, std::move(connection));
    if (!outcome) {
        shared->error("There was an error with an IPC connection: " + outcome.error());
    }
}

// Accepts peers without end. Each gets a task of its own, so one that is slow to register does not
// hold up the next.
boost::asio::awaitable<void> accept_loop(Shared shared, Listener listener) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto pause = kFirstAcceptPause;
    for (;;) {
        auto connection = co_await listener.accept();
        if (connection) {
            // One success ends the run of failures, so the next failure starts again at the
            // shortest pause.
            pause = kFirstAcceptPause;
            quorel_async::spawn(executor, handle_connection(shared, std::move(*connection)));
            continue;
        }
        shared->error("There was an error with an incoming IPC connection: " + connection.error());
        co_await quorel_async::sleep(pause);
        pause = std::min(pause * 2, kLongestAcceptPause);
    }
}

}  // namespace

// Sends a message to the service, directly if nothing is ahead of it and through the queue
// otherwise. Success means it was handed over, not that the service has read it.
boost::asio::awaitable<std::expected<void, std::string>> IpcChannel::send(MainIpcMessage message) const {
    // Does not wait for the lock: if it is taken, a frame is being written and the queue is the
    // right place. Messages sent before a service connects are queued too. The lock is held to the
    // end of this if statement and released before the queued send below, which may wait for room
    // that the connection's task can make only by taking this lock.
    if (auto state = writer_->state.try_lock(); state && (*state)->write && outgoing.sent_count() == (*state)->taken) {
        // A message that does not encode, or a socket that takes nothing or
        // failed, goes to the queue: the connection's task then meets the
        // same, as it did before.
        auto frame = encode_frame(message);
        // An encoding failure counts as 0 bytes taken, which leads to the queue; the message
        // itself has not been moved from yet.
        auto taken = frame ? (*state)->write->write_now(*frame) : std::expected<std::size_t, std::string>(0);
        if (taken && *taken > 0 && *taken == frame->size()) {
            co_return std::expected<void, std::string>();
        }
        // Part of the frame is already on the socket, so queueing the whole message would repeat
        // those bytes and break the framing. If 60 of 100 bytes were taken, the other 40 are
        // written here, still under the lock.
        if (taken && *taken > 0) {
            // The rest of the frame goes before any other; a failure ends
            // the connection, whose read then fails too.
            auto rest = co_await (*state)->write->write(frame->substr(*taken));
            if (!rest) {
                quorel_log::debug(kManagerTarget, "Failed to send IPC message to service: {}", rest.error());
            }
            co_return std::expected<void, std::string>();
        }
    }
    // Waits while the queue is full, and fails when its receiving end is gone.
    auto queued = co_await outgoing.send(std::move(message));
    if (!queued) {
        co_return std::unexpected(std::string("Failed to send IPC message: channel closed"));
    }
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<IpcManager, std::string>> IpcManager::create(IpcObserver observer) {
    co_return co_await create(quorel::process::main::ipc_server_name(), std::move(observer));
}

// Binds the socket before anything is started, so a bad name or a failed bind returns an error and
// leaves no task behind. The accept loop runs on the caller's executor.
boost::asio::awaitable<std::expected<IpcManager, std::string>> IpcManager::create(IpcName name,
                                                                                  IpcObserver observer) {
    auto path = name.to_name();
    if (!path) {
        co_return std::unexpected("Failed to obtain the IPC server address name.: " + path.error());
    }
    quorel_log::info(kManagerTarget, "Starting IPC listener on: {}", name.fmt());
    auto executor = co_await boost::asio::this_coro::executor;
    auto listener = Listener::bind(executor, *path);
    if (!listener) {
        co_return std::unexpected("Failed to create the IPC listener.: " + listener.error());
    }
    quorel_log::info(kManagerTarget, "Service IPC listener started on: {}", name.fmt());
    // The first receiver is not needed, as subscribers get theirs from subscribe_external.
    auto [external, unused] = quorel_async::broadcast::channel<ExternalMessage>(kExternalCapacity);
    { auto dropped = std::move(unused); }
    auto shared = std::make_shared<ManagerShared>(std::move(external), std::move(observer));
    // The loop holds its own reference to the shared state, so it does not depend on the
    // IpcManager object staying alive.
    quorel_async::spawn(executor, accept_loop(shared, std::move(*listener)));
    co_return IpcManager(std::move(name), std::move(shared));
}

// Makes a channel and registers the far ends of its queues, so a service can claim it from the
// moment this returns. The returned IpcChannel keeps the near ends.
boost::asio::awaitable<std::expected<IpcChannel, std::string>> IpcManager::create_channel() const {
    std::uint32_t id = 0;
    {
        // The id is reserved under a short lock of its own, so calls running at once get different
        // ids; the queues are then built without the lock.
        auto registry = co_await shared_->registry.lock();
        id = registry->next_channel_id++;
    }
    auto [outgoing_sender, outgoing_receiver] = quorel_async::mpsc::channel<MainIpcMessage>(kChannelCapacity);
    auto [incoming_sender, incoming_receiver] = quorel_async::mpsc::channel<ServiceIpcMessage>(kChannelCapacity);
    // Shared with the registry: serve_service refuses every peer until the started process's id
    // replaces the 0.
    auto process = std::make_shared<std::atomic<pid_t>>(0);
    auto writer = std::make_shared<ChannelWriter>();
    {
        auto registry = co_await shared_->registry.lock();
        // Both maps are checked before the first insertion, so a clash leaves the existing channel
        // untouched.
        if (registry->incoming_senders.contains(id) || registry->outgoing_receivers.contains(id)) {
            co_return std::unexpected("IPC channel with ID " + std::to_string(id) + " already exists");
        }
        registry->incoming_senders.emplace(id, std::move(incoming_sender));
        registry->outgoing_receivers.emplace(id, std::move(outgoing_receiver));
        registry->processes.insert_or_assign(id, process);
        registry->writers.insert_or_assign(id, writer);
    }
    co_return IpcChannel(id, std::move(outgoing_sender), std::move(incoming_receiver), std::move(process),
                         std::move(writer));
}

boost::asio::awaitable<quorel_async::broadcast::Receiver<ExternalMessage>> IpcManager::subscribe_external() const {
    auto registry = co_await shared_->registry.lock();
    co_return registry->external_sender.subscribe();
}

namespace manager {

// Unlike the view used in forward_service_messages, this reads the body through read_frame and
// keeps it for the length of the parse.
boost::asio::awaitable<std::expected<ServiceIpcMessage, std::string>> read_message(ReadHalf& read) {
    auto body = co_await read.read_frame(FrameSide::Main);
    if (!body) {
        co_return std::unexpected(std::move(body.error()));
    }
    co_return parse_service_body(*body);
}

// A message that does not encode fails before any byte is written, so the stream stays at a frame
// boundary. The caller must hold the channel's write lock.
boost::asio::awaitable<std::expected<void, std::string>> write_message(WriteHalf& write,
                                                                       const MainIpcMessage& message) {
    auto frame = encode_frame(message);
    if (!frame) {
        co_return std::unexpected(std::move(frame.error()));
    }
    co_return co_await write.write(std::move(*frame));
}

}  // namespace manager

}  // namespace quorel::ipc

// The envelopes' channels, declared in message_channels.hpp.
QUOREL_MPSC_INSTANTIATE(quorel_store::MainIpcMessage);
QUOREL_MPSC_INSTANTIATE(quorel_store::ServiceIpcMessage);
