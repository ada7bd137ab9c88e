#pragma once

// The one drawing surface of a video pipeline and the read-back of each
// finished frame into a pool buffer or private memory, as BGRA or, for the
// encoder, as NV12.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorel_render/frame_buffer.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/pipeline/canvas.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_render::video::pipeline {

// A read-back frame: B, G, R, A premultiplied, rows of exactly
// `bytes_per_row` = width x 4 bytes; or NV12: width x height bytes of luma,
// then height / 2 rows of width bytes of U, V pairs. Its time is 0 until the
// renderer re-times it.
class SurfaceFrame final : public quorel_sample::VideoSample {
public:
    SurfaceFrame(FrameBuffer buffer, std::uint32_t width, std::uint32_t height,
                 quorel_sample::VideoSampleFormat format = quorel_sample::VideoSampleFormat::BGRA)
        : buffer_(std::move(buffer)), width_(width), height_(height), format_(format) {}

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    quorel_time::Time time() const override { return {.value = 0, .timescale = 1000000000}; }
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override;

    // Of the first plane.
    std::uint32_t bytes_per_row() const {
        return format_ == quorel_sample::VideoSampleFormat::NV12 ? width_ : width_ * 4;
    }
    quorel_sample::VideoSampleFormat format() const { return format_; }
    const FrameBuffer& buffer() const { return buffer_; }
    // Where each plane lies in the buffer.
    std::vector<quorel_sample::VideoSamplePacketSharedDataPlane> planes() const;

private:
    FrameBuffer buffer_;
    std::uint32_t width_;
    std::uint32_t height_;
    quorel_sample::VideoSampleFormat format_;
};

using FrameResult = std::expected<std::shared_ptr<const quorel_sample::VideoSample>, std::string>;

class SurfaceManager {
public:
    virtual ~SurfaceManager() = default;

    // Nothing clears it between frames but the background.
    virtual Canvas& canvas() = 0;
    // A new frame of the current picture, in a buffer of `pool` when given;
    // the surface stays as it is, also when the read-back fails.
    virtual FrameResult read_frame(const std::optional<quorel_shared_pool::ProducerPool>& pool) = 0;
    // The same as NV12, converted on the render workers, for the encoder:
    // it takes it as it is. A side of odd length has no 2x2 chroma blocks:
    // such a surface reads back as BGRA.
    FrameResult read_nv12_frame(const std::optional<quorel_shared_pool::ProducerPool>& pool);
};

class CpuSurfaceManager final : public SurfaceManager {
public:
    static std::expected<std::unique_ptr<CpuSurfaceManager>, std::string> create(std::int32_t width,
                                                                                 std::int32_t height);

    Canvas& canvas() override { return canvas_; }
    FrameResult read_frame(const std::optional<quorel_shared_pool::ProducerPool>& pool) override;

private:
    explicit CpuSurfaceManager(Canvas canvas) : canvas_(std::move(canvas)) {}

    Canvas canvas_;
};

// The surface of the first hardware OpenGL ES 3 device EGL enumerates; fails
// with "Failed to get hardware adapter and device" when there is none.
// Software devices count only with QUOREL_RENDER_ALLOW_SOFTWARE_GPU=1.
struct GpuSurfaceManager {
    static std::expected<std::unique_ptr<SurfaceManager>, std::string> create(std::int32_t width, std::int32_t height);
};

// The GPU surface when it can be built, else the CPU surface (logged).
std::expected<std::unique_ptr<SurfaceManager>, std::string> create_surface_manager(std::int32_t width,
                                                                                   std::int32_t height);

struct SurfaceSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const SurfaceSize&, const SurfaceSize&) = default;
};

// The target size divided by the output scale, truncated (1920 x 1080 at 1.5
// gives 1280 x 720).
SurfaceSize surface_size(std::uint32_t target_width, std::uint32_t target_height, float scale);

// A segment's background over the whole output.
void paint_background(std::int32_t width, std::int32_t height, Canvas& canvas, const timeline::Background& background);

// The background of the segment covering `time`, or opaque black when none
// does; every pixel is painted.
void draw_background(Canvas& canvas, timeline::Ticks time, const timeline::Timeline& timeline);

}  // namespace quorel_render::video::pipeline
