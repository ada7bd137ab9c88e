#pragma once

// The connecting end of the IPC in service processes and second instances:
// a reader and a writer task on the process's runtime, 4096 envelopes
// queued each way.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/message_channels.hpp"
#include "quorel/ipc/port.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_store/service_messages.hpp"

namespace quorel::ipc {

class ReadHalf;
class WriteHalf;
struct ClientOutbox;

inline constexpr std::size_t kClientCapacity = 4096;
// How long a client that ends waits for what it queued to be written.
inline constexpr std::chrono::milliseconds kFlushLimit{3000};

class IpcClient {
public:
    using Incoming = quorel_async::mpsc::Receiver<quorel_store::MainIpcMessage>;

    // Connects and starts the reader and writer; sends nothing (the caller
    // sends its `Register` first).
    static boost::asio::awaitable<std::expected<std::pair<IpcClient, Incoming>, std::string>> connect(IpcPort port);
    // Without a reader: for a process that only hands messages over.
    static boost::asio::awaitable<std::expected<IpcClient, std::string>> connect_write_only(IpcPort port);

    IpcClient(IpcClient&& other) noexcept
        : outbox_(std::move(other.outbox_)), token_(std::exchange(other.token_, std::nullopt)) {}
    IpcClient& operator=(IpcClient&&) = delete;
    // Stops the reader and writer; queued messages may be lost: `flush`
    // first keeps them.
    ~IpcClient();

    // Waits until every message queued so far is on the socket, at most
    // `limit` (a peer that reads nothing, or a writer that failed).
    boost::asio::awaitable<void> flush(std::chrono::milliseconds limit) const;

    // Queues one message, waiting while 4096 are queued; "channel closed"
    // once the writer has stopped. With nothing queued, what the socket
    // takes at once is written here, without the writer.
    boost::asio::awaitable<std::expected<void, std::string>> send(quorel_store::ServiceIpcMessage message) const;
    // Never waits: false (the message dropped) when the queue is full;
    // "Service IPC channel closed" once the writer has stopped.
    std::expected<bool, std::string> try_send(quorel_store::ServiceIpcMessage message) const;

private:
    IpcClient(std::shared_ptr<ClientOutbox> outbox, quorel_async::CancellationToken token)
        : outbox_(std::move(outbox)), token_(std::move(token)) {}

    std::shared_ptr<ClientOutbox> outbox_;
    std::optional<quorel_async::CancellationToken> token_;
};

namespace client {

boost::asio::awaitable<std::expected<void, std::string>> write_message(WriteHalf& write,
                                                                       const quorel_store::ServiceIpcMessage& message);

}  // namespace client

// A second instance hands its command-line target to the running one:
// `Register` with the port's channel id (0), a `Payload` per request given,
// then a second for the writer to put them on the socket.
boost::asio::awaitable<std::expected<void, std::string>> send_control_requests(IpcPort port,
                                                                               std::optional<std::string> project_path,
                                                                               std::optional<std::string> deep_link);

}  // namespace quorel::ipc
