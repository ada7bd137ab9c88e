#include "quorel/ipc/client.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "quorel/ipc/stream.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::ipc {

namespace {

constexpr std::string_view kClientTarget = "quorel::ipc::client";

using quorel_store::MainIpcMessage;
using quorel_store::ServiceIpcMessage;

// Hands a message to the client's receiver. A full queue is waited on
// together with the client's end, so a client dropped while its receiver
// lags does not keep its reader.
boost::asio::awaitable<bool> queue_incoming(quorel_async::mpsc::Sender<MainIpcMessage>& incoming,
                                            MainIpcMessage message, const quorel_async::CancellationToken& token) {
    namespace qd = quorel_async::detail;
    // As a send that finds room: a consumer this reader woke before goes on
    // elsewhere, since the reader keeps running.
    const std::uint64_t held = qd::held_wake();
    auto sent = incoming.try_send(std::move(message));
    if (sent) {
        qd::release_held_wake_if(held);
        co_return true;
    }
    if (!sent.error().is_full()) {
        qd::release_held_wake_if(held);
        co_return false;
    }
    auto event = co_await quorel_async::select(token.cancelled_op(), incoming.send_op(std::move(sent.error().value)));
    co_return event.index() == 1 && std::get<1>(event).has_value();
}

// Ends at the first failed read, once nobody receives any more, or when the
// client ends: its handle stops the reads (`ReadStop`) instead of a select
// around the loop, which ran every frame on a strand of its own.
boost::asio::awaitable<void> client_reader(ReadHalf read, quorel_async::mpsc::Sender<MainIpcMessage> incoming,
                                           quorel_async::CancellationToken token) {
    for (;;) {
        auto body = co_await read.read_frame_view(FrameSide::Client);
        if (token.is_cancelled()) {
            quorel_log::trace(kClientTarget, "IPC client terminated");
            co_return;
        }
        auto message = body ? parse_main_body(*body) : std::unexpected(std::move(body.error()));
        if (!message) {
            quorel_log::error(kClientTarget, "Failed to read IPC message: {}", message.error());
            co_return;
        }
        const bool queued = co_await queue_incoming(incoming, std::move(*message), token);
        if (token.is_cancelled()) {
            quorel_log::trace(kClientTarget, "IPC client terminated");
            co_return;
        }
        if (!queued) {
            quorel_log::error(kClientTarget, "Unable to send IPC message: SendError {{ .. }}");
            co_return;
        }
    }
}

// What the writer puts on the socket: a message, or the rest of a frame a
// sender began to write.
using Outgoing = std::variant<ServiceIpcMessage, std::string>;

}  // namespace

// The client's write side, shared by its handle and its writer task. A send
// writes the frame itself when nothing is queued or being written, so the
// socket takes it without a hop to the writer; otherwise, and for whatever
// of the frame the socket did not take at once, the writer does, in order.
struct ClientOutbox {
    ClientOutbox(WriteHalf write, quorel_async::mpsc::Sender<Outgoing> outgoing)
        : write(std::move(write)), outgoing(std::move(outgoing)) {}

    std::mutex mutex;
    // Handed to the writer and not yet written; the writer never lowers it
    // for a write that failed, so from then on every send goes to the writer
    // and fails as it did before.
    std::size_t queued = 0;
    WriteHalf write;
    const quorel_async::mpsc::Sender<Outgoing> outgoing;
    // Ends the reader when the client ends; none for a client without one.
    std::optional<ReadStop> stop_reading;
    // Cancelled by the writer once nothing is queued, for a `flush` waiting.
    std::optional<quorel_async::CancellationToken> drained;
};

namespace {

boost::asio::awaitable<void> client_writer(std::shared_ptr<ClientOutbox> outbox,
                                           quorel_async::mpsc::Receiver<Outgoing> outgoing,
                                           quorel_async::CancellationToken token) {
    for (;;) {
        auto event = co_await quorel_async::select(token.cancelled_op(), outgoing.recv_op());
        if (event.index() == 0) {
            quorel_log::trace(kClientTarget, "IPC client terminated");
            co_return;
        }
        auto item = std::get<1>(std::move(event));
        if (!item) {
            quorel_log::debug(kClientTarget, "Service IPC channel closed");
            co_return;
        }
        // Nothing else writes while this item is counted as queued. Each
        // co_await is a statement of its own: g++ 12 frees the result of one
        // inside a conditional expression twice.
        std::expected<void, std::string> written;
        if (auto* rest = std::get_if<std::string>(&*item)) {
            written = co_await outbox->write.write(std::move(*rest));
        } else {
            written = co_await client::write_message(outbox->write, std::get<ServiceIpcMessage>(*item));
        }
        if (!written) {
            quorel_log::error(kClientTarget, "Failed to send IPC message: {}", written.error());
            co_return;
        }
        std::lock_guard lock(outbox->mutex);
        if (--outbox->queued == 0 && outbox->drained) {
            outbox->drained->cancel();
        }
    }
}

// Writes the frame now when nothing is queued; whatever the socket did not
// take goes to the writer before the lock is let go. False when the writer
// must take the whole message (something is queued, or the message does not
// encode or the socket failed: the writer then meets the same error).
bool send_now(ClientOutbox& outbox, const ServiceIpcMessage& message) {
    std::lock_guard lock(outbox.mutex);
    if (outbox.queued != 0) {
        return false;
    }
    auto frame = encode_frame(message);
    if (!frame) {
        return false;
    }
    auto taken = outbox.write.write_now(*frame);
    if (!taken) {
        return false;
    }
    if (*taken < frame->size()) {
        // Nothing is queued, so there is room.
        if (!outbox.outgoing.try_send(Outgoing(frame->substr(*taken)))) {
            return false;
        }
        ++outbox.queued;
    }
    return true;
}

std::shared_ptr<ClientOutbox> start_writer(const quorel_async::Executor& executor, WriteHalf write,
                                           const quorel_async::CancellationToken& token) {
    auto [sender, receiver] = quorel_async::mpsc::channel<Outgoing>(kClientCapacity);
    auto outbox = std::make_shared<ClientOutbox>(std::move(write), std::move(sender));
    quorel_async::spawn(executor, client_writer(outbox, std::move(receiver), token));
    return outbox;
}

boost::asio::awaitable<std::expected<Connection, std::string>> connect_port(const IpcPort& port) {
    auto path = port.name.to_name();
    if (!path) {
        co_return std::unexpected(std::move(path.error()));
    }
    co_return co_await connect_socket(std::move(*path));
}

std::expected<quorel_json::JsonValue, std::string> external_tree(const quorel_store::IpcExternalMessage& message) {
    return quorel_store::to_message_tree(message);
}

}  // namespace

boost::asio::awaitable<std::expected<std::pair<IpcClient, IpcClient::Incoming>, std::string>> IpcClient::connect(
    IpcPort port) {
    auto connection = co_await connect_port(port);
    if (!connection) {
        co_return std::unexpected(std::move(connection.error()));
    }
    auto [incoming_sender, incoming_receiver] = quorel_async::mpsc::channel<MainIpcMessage>(kClientCapacity);
    quorel_async::CancellationToken token;
    auto executor = co_await boost::asio::this_coro::executor;
    ReadStop stop_reading = connection->read.stopper();
    quorel_async::spawn(executor, client_reader(std::move(connection->read), std::move(incoming_sender), token));
    auto outbox = start_writer(executor, std::move(connection->write), token);
    outbox->stop_reading.emplace(std::move(stop_reading));
    co_return std::pair<IpcClient, Incoming>(IpcClient(std::move(outbox), std::move(token)),
                                             std::move(incoming_receiver));
}

boost::asio::awaitable<std::expected<IpcClient, std::string>> IpcClient::connect_write_only(IpcPort port) {
    auto connection = co_await connect_port(port);
    if (!connection) {
        co_return std::unexpected(std::move(connection.error()));
    }
    { auto dropped = std::move(connection->read); }
    quorel_async::CancellationToken token;
    auto outbox = start_writer(co_await boost::asio::this_coro::executor, std::move(connection->write), token);
    co_return IpcClient(std::move(outbox), std::move(token));
}

IpcClient::~IpcClient() {
    if (token_) {
        token_->cancel();
        if (outbox_->stop_reading) {
            (*outbox_->stop_reading)();
        }
    }
}

boost::asio::awaitable<void> IpcClient::flush(std::chrono::milliseconds limit) const {
    quorel_async::CancellationToken drained;
    {
        std::lock_guard lock(outbox_->mutex);
        if (outbox_->queued == 0) {
            co_return;
        }
        outbox_->drained = drained;
    }
    (void)co_await quorel_async::select(drained.cancelled_op(), quorel_async::sleep_op(limit));
}

boost::asio::awaitable<std::expected<void, std::string>> IpcClient::send(ServiceIpcMessage message) const {
    if (send_now(*outbox_, message)) {
        co_return std::expected<void, std::string>();
    }
    {
        std::lock_guard lock(outbox_->mutex);
        ++outbox_->queued;
    }
    auto queued = co_await outbox_->outgoing.send(Outgoing(std::move(message)));
    if (!queued) {
        std::lock_guard lock(outbox_->mutex);
        --outbox_->queued;
        co_return std::unexpected(std::string("channel closed"));
    }
    co_return std::expected<void, std::string>();
}

std::expected<bool, std::string> IpcClient::try_send(ServiceIpcMessage message) const {
    std::lock_guard lock(outbox_->mutex);
    auto sent = outbox_->outgoing.try_send(Outgoing(std::move(message)));
    if (sent) {
        ++outbox_->queued;
        return true;
    }
    if (sent.error().is_full()) {
        return false;
    }
    return std::unexpected("Service IPC channel closed");
}

namespace client {

boost::asio::awaitable<std::expected<void, std::string>> write_message(WriteHalf& write,
                                                                       const ServiceIpcMessage& message) {
    auto frame = encode_frame(message);
    if (!frame) {
        co_return std::unexpected(std::move(frame.error()));
    }
    co_return co_await write.write(std::move(*frame));
}

}  // namespace client

boost::asio::awaitable<std::expected<void, std::string>> send_control_requests(IpcPort port,
                                                                               std::optional<std::string> project_path,
                                                                               std::optional<std::string> deep_link) {
    auto client = co_await IpcClient::connect_write_only(port);
    if (!client) {
        co_return std::unexpected(std::move(client.error()));
    }
    ServiceIpcMessage registration{ServiceIpcMessage::Register{port.channel_id}};
    CO_TRY(co_await client->send(std::move(registration)));
    std::vector<quorel_store::IpcExternalMessage> requests;
    if (project_path) {
        requests.emplace_back(quorel_store::IpcExternalMessage::RequestOpenProject{{std::move(*project_path)}});
    }
    if (deep_link) {
        requests.emplace_back(quorel_store::IpcExternalMessage::RequestOpenDeepLink{std::move(*deep_link)});
    }
    for (const auto& request : requests) {
        auto tree = external_tree(request);
        if (!tree) {
            co_return std::unexpected(std::move(tree.error()));
        }
        ServiceIpcMessage payload{ServiceIpcMessage::Payload{std::move(*tree)}};
        CO_TRY(co_await client->send(std::move(payload)));
    }
    co_await quorel_async::sleep(std::chrono::seconds(1));
    // A busy machine may not have written them yet: they are not dropped.
    co_await client->flush(kFlushLimit);
    co_return std::expected<void, std::string>();
}

}  // namespace quorel::ipc
