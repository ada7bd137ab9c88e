#pragma once

// One video frame behind an abstract interface. Producers implement it over
// the memory they hold (a shared-memory buffer, a decoded frame, a byte
// vector); consumers read it without knowing which. A sample is immutable once
// made and is handed around as a shared handle (`std::shared_ptr<const
// VideoSample>`), so implementations must be safe to read from several
// threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_shared_pool/producer.hpp"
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

// Where one plane lies in a shared buffer's data area: bytes `offset` to
// `offset + size`.
struct VideoSamplePacketSharedDataPlane {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t bytes_per_row = 0;

    friend bool operator==(const VideoSamplePacketSharedDataPlane&, const VideoSamplePacketSharedDataPlane&) = default;
};

// A frame whose planes live in a buffer another process can open by reference.
struct VideoSampleSharedData {
    quorel_shared_pool::SharedBufferRef shared_ref;
    std::vector<VideoSamplePacketSharedDataPlane> planes;
    VideoSampleFormat format = VideoSampleFormat::BGRA;

    friend bool operator==(const VideoSampleSharedData&, const VideoSampleSharedData&) = default;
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
    // Present exactly when the planes live in a shared-memory buffer; samples
    // in private memory keep this default.
    virtual std::optional<VideoSampleSharedData> shared() const { return std::nullopt; }
};

// A part of a picture in its pixels.
struct VideoCrop {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const VideoCrop&, const VideoCrop&) = default;
};

// What a sample decoded smaller than its picture shows: the part `crop` of
// a picture of `full_width` x `full_height`, scaled to the sample's size.
struct VideoRegion {
    std::uint32_t full_width = 0;
    std::uint32_t full_height = 0;
    VideoCrop crop;
    friend bool operator==(const VideoRegion&, const VideoRegion&) = default;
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
    // True when every pixel is known to be opaque (RGBA decoded from a
    // format without alpha): a reader may then skip looking at the alphas.
    virtual bool opaque() const { return false; }
    // Set when the sample is a part of its picture, cut and scaled when it
    // was decoded; none when it is the whole picture at its size or scaled
    // as a whole.
    virtual std::optional<VideoRegion> region() const { return std::nullopt; }

    // One line on standard output: "VideoSample: width=2, height=2, time=Time
    // { value: 0, timescale: 1 }, format=NV12, planes=[VideoSamplePlane {
    // data.len(): 4, bytes_per_row: 2 }, ...]". The same for every sample.
    void print() const;
};

// The line `print` writes, without its line feed.
std::string print_text(const VideoSample& sample);

// What is wrong when the planes of `view` cannot hold a frame of `width` x
// `height` pixels in its format: a plane missing, rows narrower than a row of
// pixels, or fewer bytes than the rows take up to the end of the last row's
// pixels. Nothing when they can. A reader of such a frame (a converter, an
// encoder) would read past the planes' ends.
std::optional<std::string> plane_shortfall(const VideoSampleView& view, std::uint32_t width, std::uint32_t height);

namespace video {

// A sample that answers another time and everything else from `inner`, which
// it keeps alive. Nothing is copied.
class RetimedVideoSample final : public VideoSample {
public:
    static std::shared_ptr<const VideoSample> create(std::shared_ptr<const VideoSample> inner,
                                                     quorel_time::Time time);

    RetimedVideoSample(std::shared_ptr<const VideoSample> inner, quorel_time::Time time)
        : inner_(std::move(inner)), time_(time) {}

    std::uint32_t width() const override { return inner_->width(); }
    std::uint32_t height() const override { return inner_->height(); }
    quorel_time::Time time() const override { return time_; }
    std::unique_ptr<VideoSampleData> data() const override { return inner_->data(); }
    std::optional<VideoRegion> region() const override { return inner_->region(); }

private:
    std::shared_ptr<const VideoSample> inner_;
    quorel_time::Time time_;
};

}  // namespace video

}  // namespace quorel_sample
