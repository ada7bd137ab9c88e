#pragma once

// Frames on an IPC connection: a 4-byte big-endian length, then that many
// bytes of one compact JSON envelope.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorel_store {
struct ServiceIpcMessage;
struct MainIpcMessage;
}  // namespace quorel_store

namespace quorel::ipc {

inline constexpr std::uint32_t kMaxFrameBody = 0x1FFFFFFF;

// Which end reads: the connecting side's size errors say "(client)".
enum class FrameSide { Main, Client };

// The text of a stream that ended before a frame was whole.
inline constexpr std::string_view kEndOfStream = "failed to fill whole buffer";

// The length field and body of one frame. A body longer than the largest
// length a reader accepts is refused here, before anything is written.
std::expected<std::string, std::string> frame_bytes(std::string_view body);
std::expected<std::string, std::string> encode_frame(const quorel_store::ServiceIpcMessage& message);
std::expected<std::string, std::string> encode_frame(const quorel_store::MainIpcMessage& message);

// Collects one frame from bytes as they arrive. The body grows with the bytes
// received, never at once to the announced length, so a peer that announces
// a large frame and sends nothing costs nothing.
class FrameReader {
public:
    explicit FrameReader(FrameSide side) : side_(side) {}

    // How many bytes the next read may take without running past this frame.
    std::size_t wanted() const;
    // Takes at most wanted() bytes. true: the frame is whole; an error: the
    // length field is invalid and nothing more may be read.
    std::expected<bool, std::string> push(std::string_view bytes);
    // The whole body; the reader then starts on the next frame.
    std::string take_body();
    // The length field is read and nothing of the body yet: a reader that
    // holds the whole body elsewhere may take it from there and `reset`.
    bool at_body_start() const { return header_size_ == 4 && body_.empty(); }
    std::uint32_t length() const { return length_; }
    void reset();

private:
    FrameSide side_;
    unsigned char header_[4] = {};
    std::size_t header_size_ = 0;
    std::uint32_t length_ = 0;
    std::string body_;
};

// Parses a whole body into the envelope of the reader's direction.
std::expected<quorel_store::ServiceIpcMessage, std::string> parse_service_body(std::string_view body);
std::expected<quorel_store::MainIpcMessage, std::string> parse_main_body(std::string_view body);

// Blocking helpers over a file descriptor, for callers outside the async
// runtime (tests and tools). EINTR is retried.
std::expected<std::string, std::string> read_frame_body(int fd, FrameSide side);
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace quorel::ipc
