#include "quorel/ipc/stream.hpp"

#include "ipc/socket_address.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/try.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorel::ipc {

using LocalSocket = boost::asio::local::stream_protocol::socket;
constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct SocketState {
    explicit SocketState(LocalSocket socket) : socket(std::move(socket)) {}
    LocalSocket socket;
    std::array<char, 64 * 1024> buffer;
    // The read half's bytes read ahead of the frames taken so far:
    // buffer[start, end).
    std::size_t start = 0;
    std::size_t end = 0;
    // The last read filled the buffer: the socket likely holds more.
    bool filled = false;
    // The frame being read, and the body of the last one when it had to be
    // gathered from several reads.
    std::optional<FrameReader> frame;
    std::string body;
};

struct ListenerState {
    explicit ListenerState(boost::asio::local::stream_protocol::acceptor acceptor) : acceptor(std::move(acceptor)) {}
    boost::asio::local::stream_protocol::acceptor acceptor;
};

namespace {

// Reads what the socket holds into `buffer`. The coroutine resumes inside a
// scope that keeps the task it wakes (the frame's consumer) on this thread
// and resumes it as soon as the reader waits again, instead of queuing it
// behind the reactor's next poll.
auto read_some_then_resume_woken(LocalSocket& socket, boost::asio::mutable_buffer buffer) {
    return boost::asio::async_initiate<decltype(kAsTuple), void(boost::system::error_code, std::size_t)>(
        [&socket, buffer](auto handler) {
            auto executor = boost::asio::get_associated_executor(handler, socket.get_executor());
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            socket.async_read_some(
                buffer, boost::asio::bind_cancellation_slot(
                            slot, boost::asio::bind_executor(
                                      executor, [handler = std::move(handler)](boost::system::error_code error,
                                                                               std::size_t count) mutable {
                                          quorel_async::detail::ResumeWokenAfter woken;
                                          std::move(handler)(error, count);
                                          woken.resume_held();
                                      })));
        },
        kAsTuple);
}

using quorel_sys::errno_text;

// Both halves own a descriptor of their own, so that dropping one leaves
// the other working and the socket closes with the last of them.
std::expected<Connection, std::string> split(LocalSocket socket) {
    int fd = socket.native_handle();
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::unexpected(errno_text(errno));
    }
    int write_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (write_fd < 0) {
        return std::unexpected(errno_text(errno));
    }
    auto executor = socket.get_executor();
    boost::system::error_code error;
    LocalSocket writer(executor);
    writer.assign(boost::asio::local::stream_protocol(), write_fd, error);
    if (error) {
        ::close(write_fd);
        return std::unexpected(error.message());
    }
    // Synchronous reads and writes are only tried: they report a socket
    // that is empty or full instead of waiting for it.
    socket.non_blocking(true, error);
    if (!error) {
        writer.non_blocking(true, error);
    }
    if (error) {
        return std::unexpected(error.message());
    }
    return Connection{ReadHalf(std::make_shared<SocketState>(std::move(socket))),
                      WriteHalf(std::make_shared<SocketState>(std::move(writer))),
                      PeerCredentials{credentials.pid, credentials.uid}};
}

// A socket file nobody listens on any more is left over from a process that
// has gone; anything else at the path is not ours to remove.
std::expected<void, std::string> remove_stale_socket(const std::string& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? std::expected<void, std::string>() : std::unexpected(errno_text(errno));
    }
    if (!S_ISSOCK(status.st_mode)) {
        return std::unexpected(errno_text(EADDRINUSE));
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return std::unexpected(errno_text(errno));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = errno;
    ::close(probe);
    if (result == 0) {
        return std::unexpected(errno_text(EADDRINUSE));
    }
    if (error != ECONNREFUSED) {
        return std::unexpected(errno_text(error));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(errno_text(errno));
    }
    return {};
}

}  // namespace

void ReadStop::operator()() const {
    // A shutdown, unlike a cancel, also ends a read that starts after it, so
    // it cannot slip in between the reader's look and its next read; the
    // descriptor stays open while the state is held here.
    if (auto socket = socket_.lock()) {
        ::shutdown(socket->socket.native_handle(), SHUT_RD);
    }
}

boost::asio::awaitable<std::expected<std::string, std::string>> ReadHalf::read_frame(FrameSide side) {
    auto body = co_await read_frame_view(side);
    if (!body) {
        co_return std::unexpected(std::move(body.error()));
    }
    co_return std::string(*body);
}

boost::asio::awaitable<std::expected<std::string_view, std::string>> ReadHalf::read_frame_view(FrameSide side) {
    SocketState& state = *socket_;
    if (!state.frame) {
        state.frame.emplace(side);
    }
    FrameReader& reader = *state.frame;
    for (;;) {
        while (state.start < state.end) {
            // A body that lies whole in the buffer is handed out from there.
            if (reader.at_body_start() && state.end - state.start >= reader.length()) {
                const std::string_view body(state.buffer.data() + state.start, reader.length());
                state.start += reader.length();
                reader.reset();
                co_return body;
            }
            const std::size_t taken = std::min(reader.wanted(), state.end - state.start);
            auto whole = reader.push(std::string_view(state.buffer.data() + state.start, taken));
            state.start += taken;
            if (!whole) {
                co_return std::unexpected(whole.error());
            }
            if (*whole) {
                state.body = reader.take_body();
                co_return std::string_view(state.body);
            }
        }
        // Whatever the socket holds, up to the buffer's size: a frame's
        // length and body come in one read, and the bytes of the frames after
        // it wait here for the next call.
        state.start = 0;
        state.end = 0;
        const auto whole_buffer = boost::asio::buffer(state.buffer.data(), state.buffer.size());
        boost::system::error_code error;
        std::size_t count = 0;
        // After a full buffer the rest is read at once: an asynchronous read
        // that finds its bytes waiting still completes through the queue, a
        // hop that may wake another worker. Otherwise the socket is most
        // likely empty, and a read tried first would only fail once more.
        if (state.filled) {
            count = state.socket.read_some(whole_buffer, error);
        }
        if (!state.filled || error == boost::asio::error::would_block) {
            std::tie(error, count) = co_await read_some_then_resume_woken(state.socket, whole_buffer);
        }
        state.end = count;
        state.filled = count == state.buffer.size();
        if (count > 0) {
            continue;
        }
        if (error == boost::asio::error::eof || !error) {
            co_return std::unexpected(std::string(kEndOfStream));
        }
        co_return std::unexpected(error.message());
    }
}

std::expected<std::size_t, std::string> WriteHalf::write_now(std::string_view bytes) {
    boost::system::error_code error;
    const std::size_t count = socket_->socket.write_some(boost::asio::buffer(bytes.data(), bytes.size()), error);
    if (error == boost::asio::error::would_block) {
        return 0;
    }
    if (error) {
        return std::unexpected(error.message());
    }
    return count;
}

boost::asio::awaitable<std::expected<void, std::string>> WriteHalf::write(std::string bytes) {
    // What the socket takes at once is written here: an asynchronous write
    // that succeeds at once still completes through the queue, a hop that
    // may wake another worker. Only a full socket is waited for.
    auto taken = write_now(bytes);
    if (!taken) {
        co_return std::unexpected(std::move(taken.error()));
    }
    if (*taken < bytes.size()) {
        auto [error, count] =
            co_await boost::asio::async_write(socket_->socket, boost::asio::buffer(bytes) + *taken, kAsTuple);
        if (error) {
            co_return std::unexpected(error.message());
        }
        if (*taken + count != bytes.size()) {
            co_return std::unexpected(std::string("failed to write whole buffer"));
        }
    }
    co_return std::expected<void, std::string>();
}

std::expected<Listener, std::string> Listener::bind(const quorel_async::Executor& executor,
                                                   const std::string& socket_path) {
    auto address = TRY(SocketAddress::of(socket_path));
    const std::string& path = address.path();
    TRY(remove_stale_socket(path));
    // Asio opens and accepts without close-on-exec; a service started while
    // a descriptor is open must not inherit it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(errno_text(errno));
    }
    boost::system::error_code error;
    boost::asio::local::stream_protocol::acceptor acceptor(executor);
    acceptor.assign(boost::asio::local::stream_protocol(), fd, error);
    if (error) {
        ::close(fd);
    } else {
        acceptor.bind(boost::asio::local::stream_protocol::endpoint(path), error);
    }
    if (!error) {
        acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    }
    if (!error) {
        acceptor.non_blocking(true, error);
    }
    if (error) {
        return std::unexpected(error.message());
    }
    return Listener(std::make_shared<ListenerState>(std::move(acceptor)));
}

boost::asio::awaitable<std::expected<Connection, std::string>> Listener::accept() {
    for (;;) {
        int fd = ::accept4(state_->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            LocalSocket socket(state_->acceptor.get_executor());
            boost::system::error_code error;
            socket.assign(boost::asio::local::stream_protocol(), fd, error);
            if (error) {
                ::close(fd);
                co_return std::unexpected(error.message());
            }
            co_return split(std::move(socket));
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            co_return std::unexpected(errno_text(errno));
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto [error] = co_await state_->acceptor.async_wait(boost::asio::socket_base::wait_read, kAsTuple);
            if (error) {
                co_return std::unexpected(error.message());
            }
        }
    }
}

boost::asio::awaitable<std::expected<Connection, std::string>> connect_socket(std::string socket_path) {
    auto address = SocketAddress::of(socket_path);
    if (!address) {
        co_return std::unexpected(address.error());
    }
    const std::string& path = address->path();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        co_return std::unexpected(errno_text(errno));
    }
    LocalSocket socket(co_await boost::asio::this_coro::executor);
    boost::system::error_code assigned;
    socket.assign(boost::asio::local::stream_protocol(), fd, assigned);
    if (assigned) {
        ::close(fd);
        co_return std::unexpected(assigned.message());
    }
    auto [error] =
        co_await socket.async_connect(boost::asio::local::stream_protocol::endpoint(path), kAsTuple);
    if (error) {
        co_return std::unexpected(error.message());
    }
    co_return split(std::move(socket));
}

}  // namespace quorel::ipc
