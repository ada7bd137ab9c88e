#pragma once

// The main process's end of the IPC: the one listener, a channel per
// service, and the requests of external clients (second instances of the
// program) handed to whoever subscribed.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/channel.hpp"
#include "quorel/ipc/port.hpp"
#include "quorel_async/broadcast.hpp"

namespace quorel_store {
struct IpcExternalMessage;
}

namespace quorel::ipc {

class ReadHalf;
class WriteHalf;

using ExternalMessage = std::shared_ptr<const quorel_store::IpcExternalMessage>;

// What happens on the listener, for a developer watching it: a connection
// registered, a connection ended, or the text of an error the manager logs.
struct IpcEvent {
    enum class Kind { Connected, Closed, Refused };
    Kind kind;
    std::uint32_t channel_id = 0;
    std::string text;
};
using IpcObserver = std::function<void(const IpcEvent&)>;

struct ManagerShared;

class IpcManager {
public:
    // Listens on the current execution scope's main listener.
    static boost::asio::awaitable<std::expected<IpcManager, std::string>> create(IpcObserver observer = {});
    static boost::asio::awaitable<std::expected<IpcManager, std::string>> create(IpcName name,
                                                                                 IpcObserver observer = {});

    const IpcName& name() const { return name_; }

    // A channel with the next id, or "IPC channel with ID <id> already exists".
    boost::asio::awaitable<std::expected<IpcChannel, std::string>> create_channel() const;

    // Every external-client message published after this call.
    boost::asio::awaitable<quorel_async::broadcast::Receiver<ExternalMessage>> subscribe_external() const;

private:
    IpcManager(IpcName name, std::shared_ptr<ManagerShared> shared) : name_(std::move(name)), shared_(std::move(shared)) {}

    IpcName name_;
    std::shared_ptr<ManagerShared> shared_;
};

namespace manager {

// One frame from a connecting process, or why the connection is over.
boost::asio::awaitable<std::expected<quorel_store::ServiceIpcMessage, std::string>> read_message(ReadHalf& read);
boost::asio::awaitable<std::expected<void, std::string>> write_message(WriteHalf& write,
                                                                       const quorel_store::MainIpcMessage& message);

}  // namespace manager

}  // namespace quorel::ipc
