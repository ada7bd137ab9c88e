#pragma once

// One video frame behind an abstract interface. Producers implement it over
// the memory they hold (a shared-memory buffer, a decoded frame, a byte
// vector); consumers read it without knowing which. A sample is immutable once
// made and is handed around as a shared handle (`std::shared_ptr<const
// VideoSample>`), so implementations must be safe to read from several
// threads at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quorel_time/time.hpp"

namespace quorel_sample {

// The values are those of the inter-process packets.
enum class VideoSampleFormat : std::uint8_t {
    // One plane, 4 bytes per pixel in the order B, G, R, A.
    BGRA = 0,
    // One plane, 4 bytes per pixel in the order R, G, B, A.
    RGBA = 1,
    // Two planes: luma, one byte per pixel; then interleaved chroma (U, V) for
    // each 2 x 2 block of pixels, at half width and half height.
    NV12 = 2,
};

// "BGRA", "RGBA", "NV12".
constexpr std::string_view video_sample_format_name(VideoSampleFormat format) {
    switch (format) {
        case VideoSampleFormat::BGRA:
            return "BGRA";
        case VideoSampleFormat::RGBA:
            return "RGBA";
        case VideoSampleFormat::NV12:
            return "NV12";
    }
    return "unknown";
}

// One plane as a view exposes it. Rows may be padded: a plane holds
// `bytes_per_row` x rows bytes, not width x bytes per pixel.
struct VideoSamplePlane {
    // Borrowed; valid while the view that produced it lives.
    std::span<const std::uint8_t> data;
    std::uint32_t bytes_per_row = 0;
};

// The pixel bytes of a sample, read in place (a shared-memory sample holds
// its mapping for the view's lifetime).
class VideoSampleView {
public:
    virtual ~VideoSampleView() = default;

    virtual VideoSampleFormat format() const = 0;
    // In plane order.
    virtual std::vector<VideoSamplePlane> planes() const = 0;
};

// What `VideoSample::data` returns; borrows the sample.
class VideoSampleData {
public:
    virtual ~VideoSampleData() = default;

    virtual std::unique_ptr<VideoSampleView> view() const = 0;
};

class VideoSample {
public:
    virtual ~VideoSample() = default;

    // In pixels.
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // The presentation time of the frame.
    virtual quorel_time::Time time() const = 0;
    virtual std::unique_ptr<VideoSampleData> data() const = 0;
};

}  // namespace quorel_sample
