/*
 * Turns IPC messages into length-prefixed frames and back: four bytes of length, highest byte
 * first, then that many bytes of body. Encoding yields one string ready for the socket. Decoding
 * goes through FrameReader, which says how many bytes it wants next, collects what it is given and
 * reports when the body is whole; the parse functions then make a message of that body. The plain
 * descriptor loops at the end build on the same pieces.
 */
#include "quorel/ipc/frame.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "quorel_store/service_messages.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::ipc {

namespace {

// The most a body grows by per read while the rest has not arrived.
constexpr std::size_t kFrameChunk = 64 * 1024;

// Shifts rather than copies the integer, so the order is the same on every host: 258 becomes 00 00
// 01 02. The caller provides room for four bytes.
void put_length(char* field, std::uint32_t length) {
    field[0] = static_cast<char>(length >> 24);
    field[1] = static_cast<char>(length >> 16);
    field[2] = static_cast<char>(length >> 8);
    field[3] = static_cast<char>(length);
}

// The envelope is written after room for its length, which is filled in
// once the text is known: one string for the whole frame, not the text's
// and a copy of it behind the field.
template <typename Message>
std::expected<std::string, std::string> encode_envelope(const Message& message) {
    std::string frame(4, '\0');
    quorel_store::append_envelope_text(frame, message);
    const std::size_t body = frame.size() - 4;
    if (body > kMaxFrameBody) {
        return std::unexpected("IPC message too large to send: " + std::to_string(body) + " bytes");
    }
    put_length(frame.data(), static_cast<std::uint32_t>(body));
    return frame;
}

}  // namespace

// For a body that is already text. It should not be empty, since FrameReader::push refuses a
// length of zero.
std::expected<std::string, std::string> frame_bytes(std::string_view body) {
    if (body.size() > kMaxFrameBody) {
        return std::unexpected("IPC message too large to send: " + std::to_string(body.size()) + " bytes");
    }
    std::string frame(4 + body.size(), '\0');
    put_length(frame.data(), static_cast<std::uint32_t>(body.size()));
    body.copy(frame.data() + 4, body.size());
    return frame;
}

std::expected<std::string, std::string> encode_frame(const quorel_store::ServiceIpcMessage& message) {
    return encode_envelope(message);
}

std::expected<std::string, std::string> encode_frame(const quorel_store::MainIpcMessage& message) {
    return encode_envelope(message);
}

// How much the next read may take without running into the following frame. With 2 header bytes
// in, that is 2; with a length of 100000 and no body yet, it is 65536 and then 34464.
std::size_t FrameReader::wanted() const {
    if (header_size_ < 4) {
        return 4 - header_size_;
    }
    return std::min<std::size_t>(length_ - body_.size(), kFrameChunk);
}

// Accepts a frame in pieces of any size and returns true once the body is whole. Bytes past the
// frame's end are dropped, not kept for the next one, so a caller must read no more than wanted().
std::expected<bool, std::string> FrameReader::push(std::string_view bytes) {
    while (!bytes.empty() && header_size_ < 4) {
        header_[header_size_++] = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
        if (header_size_ == 4) {
            auto raw = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                       (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
            // Judged as a signed number, a field with its top bit set is refused as negative (FF
            // FF FF FF is -1), as is zero. 00 00 01 00 gives 256.
            auto length = static_cast<std::int32_t>(raw);
            const char* suffix = side_ == FrameSide::Client ? " (client)" : "";
            if (length <= 0) {
                return std::unexpected(std::string("Invalid read IPC message size") + suffix + ": " +
                                       std::to_string(length));
            }
            if (raw > kMaxFrameBody) {
                return std::unexpected(std::string("Read IPC Message size too large") + suffix + ": " +
                                       std::to_string(length));
            }
            length_ = raw;
        }
    }
    if (header_size_ < 4) {
        return false;
    }
    // Right after the header there may be nothing left to append; the length is at least 1, so the
    // result is then false.
    body_.append(bytes.substr(0, length_ - body_.size()));
    return body_.size() == length_;
}

// For use after push returned true; the next byte pushed starts a new header.
std::string FrameReader::take_body() {
    header_size_ = 0;
    length_ = 0;
    return std::exchange(body_, {});
}

// Forgets a partly read frame, so the stream must stand at a frame boundary before more is pushed.
void FrameReader::reset() {
    header_size_ = 0;
    length_ = 0;
    body_.clear();
}

std::expected<quorel_store::ServiceIpcMessage, std::string> parse_service_body(std::string_view body) {
    auto message = quorel_store::read_service_envelope(body);
    if (!message) {
        return std::unexpected(message.error().to_string());
    }
    return std::move(*message);
}

std::expected<quorel_store::MainIpcMessage, std::string> parse_main_body(std::string_view body) {
    auto message = quorel_store::read_main_envelope(body);
    if (!message) {
        return std::unexpected(message.error().to_string());
    }
    return std::move(*message);
}

std::expected<std::string, std::string> read_frame_body(int fd, FrameSide side) {
    FrameReader reader(side);
    char buffer[kFrameChunk];
    for (;;) {
        // Never asks for 0 bytes, since a finished body has returned below, nor for more than the
        // buffer holds. A count of 0 therefore means the end of the stream, even in the middle of
        // a frame.
        auto count = ::read(fd, buffer, reader.wanted());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::unexpected(quorel_sys::errno_text(errno));
        }
        if (count == 0) {
            return std::unexpected(std::string(kEndOfStream));
        }
        auto whole = TRY(reader.push(std::string_view(buffer, static_cast<std::size_t>(count))));
        if (whole) {
            return reader.take_body();
        }
    }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A peer that has gone must be an error of this write, not a SIGPIPE
        // that ends the process.
        auto count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Descriptors such as pipes do not take send; the result of write goes through the same
        // checks below.
        if (count < 0 && errno == ENOTSOCK) {
            count = ::write(fd, bytes.data(), bytes.size());
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::unexpected(quorel_sys::errno_text(errno));
        }
        if (count == 0) {
            return std::unexpected("failed to write whole buffer");
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

}  // namespace quorel::ipc
