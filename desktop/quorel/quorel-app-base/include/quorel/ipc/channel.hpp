#pragma once

// One service's channel on the main process's IPC manager: what the main
// process sends to the service and what the service sent back, 32 messages
// each way.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/message_channels.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_store/service_messages.hpp"

namespace quorel::ipc {

inline constexpr std::size_t kChannelCapacity = 32;

// The write half of the connection that serves a channel, shared by the
// channel and its connection task.
struct ChannelWriter;

class IpcChannel {
public:
    IpcChannel(std::uint32_t id, quorel_async::mpsc::Sender<quorel_store::MainIpcMessage> outgoing,
               quorel_async::mpsc::Receiver<quorel_store::ServiceIpcMessage> incoming,
               std::shared_ptr<std::atomic<pid_t>> process, std::shared_ptr<ChannelWriter> writer)
        : id(id),
          outgoing(std::move(outgoing)),
          incoming(std::move(incoming)),
          process_(std::move(process)),
          writer_(std::move(writer)) {}

    // Queues one message; waits while 32 are queued. Fails with "Failed to
    // send IPC message: channel closed" once the channel's connection ended.
    // With nothing queued or being written, what the socket takes at once is
    // written here, without a hop to the connection's task.
    boost::asio::awaitable<std::expected<void, std::string>> send(quorel_store::MainIpcMessage message) const;

    // The process started for this channel: only it may register on it.
    // Until it is set nobody may.
    void set_process_id(pid_t pid) const { process_->store(pid, std::memory_order_release); }

    std::uint32_t id;
    quorel_async::mpsc::Sender<quorel_store::MainIpcMessage> outgoing;
    // Every envelope the service sent after its `Register`, in order.
    quorel_async::mpsc::Receiver<quorel_store::ServiceIpcMessage> incoming;

private:
    std::shared_ptr<std::atomic<pid_t>> process_;
    std::shared_ptr<ChannelWriter> writer_;
};

}  // namespace quorel::ipc
