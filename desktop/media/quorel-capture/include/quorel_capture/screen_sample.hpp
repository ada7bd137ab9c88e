#pragma once

// One grabbed screen frame in a buffer of the capture's shared-memory pool:
// what a screen session sends. Its bytes are never copied again on their way
// to other processes, which open the buffer by its reference.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "quorel_capture/error.hpp"
#include "quorel_capture/options.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_time/time.hpp"

namespace quorel_capture::linux::capture::screen::sample {

// A grabbed frame as the X server delivers it: 4 bytes per pixel in the
// order B, G, R and an unused byte; rows of `bytes_per_row` bytes.
struct Frame {
    std::span<const std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_row = 0;
};

// A frame in a buffer of the capture's pool, from a screen or a camera: BGRA
// or RGBA in one plane, or NV12's luma rows followed by its interleaved
// chroma rows.
class ScreenSample final : public quorel_sample::VideoSample {
public:
    ScreenSample(quorel_shared_pool::SharedBuffer buffer, quorel_time::Time time, std::uint32_t width,
                 std::uint32_t height, std::uint32_t bytes_per_row, quorel_sample::VideoSampleFormat format)
        : buffer_(std::move(buffer)),
          time_(time),
          width_(width),
          height_(height),
          bytes_per_row_(bytes_per_row),
          format_(format) {}

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    quorel_time::Time time() const override { return time_; }
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override;

    std::uint32_t bytes_per_row() const { return bytes_per_row_; }
    quorel_sample::VideoSampleFormat format() const { return format_; }
    const quorel_shared_pool::SharedBuffer& buffer() const { return buffer_; }

private:
    quorel_shared_pool::SharedBuffer buffer_;
    quorel_time::Time time_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t bytes_per_row_;
    quorel_sample::VideoSampleFormat format_;
};

// Where a frame's pixels go in a sample: the sample's size and row pitch, and
// the box of the frame it shows (`columns` x `rows` from the frame's `left`,
// `top`), which lands at the sample's top left corner.
struct Placement {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_row = 0;
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;

    std::uint64_t size() const { return std::uint64_t{height} * bytes_per_row; }
};

// The placement of a frame of `width` x `height` pixels in rows of
// `bytes_per_row`, or of its `region`, by the rules of `from_frame`.
std::expected<Placement, CaptureError> place(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_row,
                                             const std::optional<ScreenCaptureRegion>& region);

// Copies `frame`, or its `region`, into a buffer of `pool` in `format` (BGRA
// or RGBA), the fourth byte opaque. Without a region the sample keeps the
// frame's size and row pitch. With one it has the region's size, rows
// packed; the region is clamped to the frame, and what lies outside the frame
// (or past x + width for a negative x) is black. A region of no pixels, or
// wider or taller than the frame, fails with "Failed to create subregion
// texture"; a frame whose bytes are fewer than its rows need fails too.
std::expected<std::shared_ptr<const ScreenSample>, CaptureError> from_frame(
    const Frame& frame, quorel_time::Time time, quorel_sample::VideoSampleFormat format,
    const quorel_shared_pool::ProducerPool& pool, const std::optional<ScreenCaptureRegion>& region);

}  // namespace quorel_capture::linux::capture::screen::sample
