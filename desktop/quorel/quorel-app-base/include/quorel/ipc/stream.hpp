#pragma once

// Unix-domain stream sockets for IPC on the async runtime. A connection is
// split into a read half and a write half, each over its own descriptor of
// the one socket, so one task may read while another writes and the socket
// closes only when both halves are gone.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/frame.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::ipc {

struct SocketState;

// Ends a read half's reads from outside its reader, from any thread: the
// read that waits, and every later one, ends as at the end of the stream.
// It does nothing once the read half is gone.
class ReadStop {
public:
    void operator()() const;

private:
    friend class ReadHalf;
    explicit ReadStop(std::weak_ptr<SocketState> socket) : socket_(std::move(socket)) {}
    std::weak_ptr<SocketState> socket_;
};

class ReadHalf {
public:
    explicit ReadHalf(std::shared_ptr<SocketState> socket) : socket_(std::move(socket)) {}
    // One whole frame's body; an error when the stream ends, the length field
    // is invalid or the socket fails. Nothing more may be read after an error.
    boost::asio::awaitable<std::expected<std::string, std::string>> read_frame(FrameSide side);
    // The same without a copy: the body stays where it was read and the view
    // holds until the next read of this half.
    boost::asio::awaitable<std::expected<std::string_view, std::string>> read_frame_view(FrameSide side);
    ReadStop stopper() const { return ReadStop(socket_); }

private:
    std::shared_ptr<SocketState> socket_;
};

class WriteHalf {
public:
    explicit WriteHalf(std::shared_ptr<SocketState> socket) : socket_(std::move(socket)) {}
    // Writes every byte, or fails.
    boost::asio::awaitable<std::expected<void, std::string>> write(std::string bytes);
    // What the socket takes without waiting: how many of the bytes it took
    // (none when it is full), or why it failed.
    std::expected<std::size_t, std::string> write_now(std::string_view bytes);

private:
    std::shared_ptr<SocketState> socket_;
};

// The process and user at the other end, as the kernel saw them connect.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
};

struct Connection {
    ReadHalf read;
    WriteHalf write;
    PeerCredentials peer;
};

struct ListenerState;

class Listener {
public:
    // Listens on `path`. A socket file left behind by a process that has
    // gone is replaced; one that a live listener answers on is not.
    static std::expected<Listener, std::string> bind(const quorel_async::Executor& executor, const std::string& path);
    boost::asio::awaitable<std::expected<Connection, std::string>> accept();

private:
    explicit Listener(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
    std::shared_ptr<ListenerState> state_;
};

boost::asio::awaitable<std::expected<Connection, std::string>> connect_socket(std::string path);

}  // namespace quorel::ipc
