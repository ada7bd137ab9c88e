#pragma once

// What a dequeued V4L2 buffer is worth: how many of its bytes make a frame,
// if any, and when the frame was taken on the capture's monotonic clock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace quorel_capture::linux::capture::camera::session {

// The bytes of a buffer that hold a whole frame, or nothing when the buffer
// must be requeued unread: the driver flagged it (`V4L2_BUF_FLAG_ERROR`), or
// it holds fewer bytes than a frame of the format takes (`size_image`) or
// than it says it holds. A compressed frame is as long as it is; it needs
// only some bytes.
std::optional<std::size_t> frame_bytes(std::uint32_t flags, std::uint32_t bytes_used, std::size_t mapped_length,
                                       std::uint32_t size_image, bool compressed);

// The frame's time in nanoseconds: the driver's stamp when its flags say it
// is on the monotonic clock; otherwise (a copied stream time, or unknown) the
// time of the dequeue less one frame `interval` (n/d seconds), as the frame
// was exposed about then.
std::int64_t frame_nanos(std::uint32_t flags, std::int64_t stamp_seconds, std::int64_t stamp_microseconds,
                         std::int64_t dequeued_nanos, std::pair<std::uint32_t, std::uint32_t> interval);

}  // namespace quorel_capture::linux::capture::camera::session
