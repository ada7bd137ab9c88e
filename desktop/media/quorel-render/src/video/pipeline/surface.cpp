/*
 * Turns a drawn canvas into frames that can be handed on, picks the manager that owns the canvas,
 * and paints the background the layers go over. A manager is tried on the GPU first and on the CPU
 * after that; its canvas is filled by the background functions and then read back as BGRA or NV12.
 * Both read-backs take their memory from the same helper, a shared pool if the caller has one and
 * plain memory otherwise, and wrap it in a SurfaceFrame. That frame describes its own planes,
 * which the sample classes expose as pointers or as a shared reference.
 */
#include "quorel_render/video/pipeline/surface.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "video/pipeline/canvas_state.hpp"
#include "video/pipeline/gpu/device.hpp"
#include "video/pipeline/gpu/gpu_surface.hpp"
#include "video/pipeline/layout/geometry.hpp"
#include "video/pipeline/pixel_convert.hpp"
#include "video/pipeline/worker_pool.hpp"

namespace quorel_render::video::pipeline {

namespace {

constexpr std::string_view kTarget = "quorel_render::video::pipeline::surface";

// Holds the frame by reference and hands out pointers into its buffer, so the frame must outlive
// the view and the planes taken from it.
class SurfaceFrameView final : public quorel_sample::VideoSampleView {
public:
    explicit SurfaceFrameView(const SurfaceFrame& frame) : frame_(frame) {}
    quorel_sample::VideoSampleFormat format() const override { return frame_.format(); }
    std::vector<quorel_sample::VideoSamplePlane> planes() const override {
        const auto* data = reinterpret_cast<const std::uint8_t*>(frame_.buffer().data().data());
        std::vector<quorel_sample::VideoSamplePlane> planes;
        for (const auto& plane : frame_.planes()) {
            planes.push_back({.data = {data + plane.offset, plane.size}, .bytes_per_row = plane.bytes_per_row});
        }
        return planes;
    }

private:
    const SurfaceFrame& frame_;
};

class SurfaceFrameData final : public quorel_sample::VideoSampleData {
public:
    explicit SurfaceFrameData(const SurfaceFrame& frame) : frame_(frame) {}
    std::unique_ptr<quorel_sample::VideoSampleView> view() const override {
        return std::make_unique<SurfaceFrameView>(frame_);
    }
    // Gives nothing when the buffer has no shared reference; the pixels can then still be read
    // through view().
    std::optional<quorel_sample::VideoSampleSharedData> shared() const override {
        auto ref = frame_.buffer().shared_ref();
        if (!ref) {
            return std::nullopt;
        }
        return quorel_sample::VideoSampleSharedData{
            .shared_ref = std::move(*ref), .planes = frame_.planes(), .format = frame_.format()};
    }

private:
    const SurfaceFrame& frame_;
};

// The colour's own alpha is dropped, so a background covers whatever the canvas held before.
Rgba opaque(const timeline::Color& color) { return {color[0], color[1], color[2], 255}; }

}  // namespace

std::unique_ptr<quorel_sample::VideoSampleData> SurfaceFrame::data() const {
    return std::make_unique<SurfaceFrameData>(*this);
}

// NV12 keeps one chroma byte pair for each 2x2 block, so the second plane has full-width rows but
// half as many of them. At 1920x1080 luma takes 2073600 bytes from offset 0 and chroma 1036800
// bytes right after it.
std::vector<quorel_sample::VideoSamplePacketSharedDataPlane> SurfaceFrame::planes() const {
    if (format_ == quorel_sample::VideoSampleFormat::NV12) {
        const std::uint32_t luma = width_ * height_;
        return {{.offset = 0, .size = luma, .bytes_per_row = width_},
                {.offset = luma, .size = luma / 2, .bytes_per_row = width_}};
    }
    // A pool buffer may be larger than the frame: the plane is all of it, as
    // it always was.
    return {{.offset = 0, .size = static_cast<std::uint32_t>(buffer_.data().size()), .bytes_per_row = bytes_per_row()}};
}

std::expected<std::unique_ptr<CpuSurfaceManager>, std::string> CpuSurfaceManager::create(std::int32_t width,
                                                                                         std::int32_t height) {
    auto canvas = TRY(Canvas::create(width, height));
    return std::unique_ptr<CpuSurfaceManager>(new CpuSurfaceManager(std::move(canvas)));
}

namespace {

// A pool that cannot allocate is an error passed to the caller, with no fall back to plain memory.
// A buffer may come back larger than size, and its contents count as unset until written.
std::expected<FrameBuffer, std::string> surface_buffer(const std::optional<quorel_shared_pool::ProducerPool>& pool,
                                                       std::uint64_t size) {
    if (pool) {
        auto shared = pool->allocate(size);
        if (!shared) {
            return std::unexpected(std::move(shared.error().message));
        }
        return FrameBuffer::pooled(std::move(*shared));
    }
    // Every read-back writes all of its frame: clearing it first would
    // touch the frame's memory twice.
    return FrameBuffer::owned_for_overwrite(size);
}

}  // namespace

FrameResult read_canvas_frame(Canvas& canvas, const std::optional<quorel_shared_pool::ProducerPool>& pool) {
    const std::uint32_t width = canvas.width();
    const std::uint32_t height = canvas.height();
    // Widened before multiplying: 40000x30000 at 4 bytes is 4800000000, more than 32 bits hold.
    const std::uint64_t size = std::uint64_t{width} * height * 4;
    auto buffer = TRY(surface_buffer(pool, size));
    if (buffer.data().size() < size || !CanvasAccess::state(canvas).read_bgra(buffer.bytes().first(size))) {
        return std::unexpected("Unable to read pixels from image");
    }
    return std::make_shared<const SurfaceFrame>(std::move(buffer), width, height);
}

FrameResult SurfaceManager::read_nv12_frame(const std::optional<quorel_shared_pool::ProducerPool>& pool) {
    Canvas& surface = canvas();
    const std::uint32_t width = surface.width();
    const std::uint32_t height = surface.height();
    // An odd side leaves a 2x2 chroma block incomplete, so the frame comes from read_frame
    // instead. Callers must go by the format the frame carries, not assume NV12.
    if (width % 2 != 0 || height % 2 != 0) {
        return read_frame(pool);
    }
    const CanvasAccess::State::PictureRows picture = CanvasAccess::state(surface).picture_rows();
    // A decoded frame that is the whole picture goes out as it is: a copy
    // would cost as much as the encoder's own of it. A pool's frames must
    // lie in the pool.
    if (picture.whole && !pool) {
        return picture.whole;
    }
    const std::uint64_t luma = std::uint64_t{width} * height;
    auto buffer = TRY(surface_buffer(pool, luma + luma / 2));
    const CanvasAccess::State::RgbaRows& rows = picture.rgba;
    // Without an RGBA frame or NV12 planes beneath, nothing can fill the canvas outside the drawn
    // area, so that area has to span all of it. With rows.left at 2 and neither of them present,
    // the read fails here.
    if (buffer.data().size() < luma + luma / 2 || rows.pixels == nullptr ||
        (rows.frame == nullptr && !picture.yuv &&
         (rows.left != 0 || rows.top != 0 || rows.right != width || rows.bottom != height))) {
        return std::unexpected("Unable to read pixels from image");
    }
    auto* out = reinterpret_cast<std::uint8_t*>(buffer.bytes().data());
    const std::size_t pairs = height / 2;
    // Copies columns [first, end) of two luma rows and the one chroma row they share; row 6 goes
    // with chroma row 3. The same column offset serves both planes because two columns share two
    // chroma bytes, which holds for an even first: column 6 is pair 3, at byte 6.
    const auto copy_planes = [&](const YuvImage& yuv, std::size_t row, std::size_t first, std::size_t end) {
        if (end <= first) {
            return;
        }
        for (const std::size_t y : {row, row + 1}) {
            std::memcpy(out + y * width + first, yuv.luma + y * yuv.luma_stride + first, end - first);
        }
        std::memcpy(out + luma + row / 2 * width + first, yuv.chroma + row / 2 * yuv.chroma_stride + first,
                    end - first);
    };
    // Columns [first, end) of the row pair from `source`; outside the area
    // of an NV12 frame, its planes as they are, and the layers composed as
    // NV12 over it where they lie.
    const auto convert = [&](const std::uint8_t* source, std::size_t stride, std::size_t row, std::size_t first,
                             std::size_t end) {
        // Margins of zero width end here, before any address is formed from a source that may be
        // null.
        if (end <= first) {
            return;
        }
        // The pointer tells which side of the drawn area a span is on. With NV12 planes present,
        // rows.frame is merely that mark and its pixels are not read.
        if (source == rows.frame && picture.yuv) {
            const auto& composed = picture.composed;
            if (!composed || row < composed->top || row >= composed->bottom) {
                copy_planes(*picture.yuv, row, first, end);
                return;
            }
            // Clamping splits the span in three, any of which may be empty. For columns 0 to 1920
            // with layers at 600 to 800, the copies are 0-600, 600-800 and 800-1920; for a span
            // starting at 1000, the first two vanish.
            const std::size_t low = std::clamp<std::size_t>(composed->left, first, end);
            const std::size_t high = std::clamp<std::size_t>(composed->right, first, end);
            copy_planes(*picture.yuv, row, first, low);
            copy_planes(composed->planes, row, low, high);
            copy_planes(*picture.yuv, row, high, end);
            return;
        }
        rgba_to_nv12({.top = source + row * stride + first * 4,
                      .bottom = source + (row + 1) * stride + first * 4,
                      .luma_top = out + row * width + first,
                      .luma_bottom = out + (row + 1) * width + first,
                      .chroma = out + luma + row / 2 * width + first,
                      .width = end - first});
    };
    // Bands of whole row pairs, as the canvas draws in bands of rows.
    constexpr std::size_t kLeastPairs = 8;
    const std::shared_ptr<WorkerPool> workers = WorkerPool::shared();
    // Fewer than 16 pairs stay in one band. A height of 1080 gives 540 pairs and asks for 67
    // bands, cut to what the pool offers, which must be at least one.
    const std::size_t count = std::clamp<std::size_t>(pairs / kLeastPairs, 1, workers->bands());
    workers->run(count, [&](std::size_t index) {
        // One band's end is the next one's start, so bands write separate rows and leave no gap:
        // 540 pairs in 8 bands begin 0-67, 67-135. They use locals by reference, so run must not
        // return before the last band is done.
        for (std::size_t pair = index * pairs / count; pair < (index + 1) * pairs / count; ++pair) {
            const std::size_t row = pair * 2;
            // A pair is judged by its upper row alone, which relies on the drawn area starting and
            // ending on even rows.
            if (row < rows.top || row >= rows.bottom) {
                convert(rows.frame, rows.frame_stride, row, 0, width);
                continue;
            }
            convert(rows.frame, rows.frame_stride, row, 0, rows.left);
            convert(rows.pixels, rows.stride, row, rows.left, rows.right);
            convert(rows.frame, rows.frame_stride, row, rows.right, width);
        }
    });
    return std::make_shared<const SurfaceFrame>(std::move(buffer), width, height,
                                                quorel_sample::VideoSampleFormat::NV12);
}

FrameResult CpuSurfaceManager::read_frame(const std::optional<quorel_shared_pool::ProducerPool>& pool) {
    return read_canvas_frame(canvas_, pool);
}

std::expected<std::unique_ptr<SurfaceManager>, std::string> GpuSurfaceManager::create(std::int32_t width,
                                                                                      std::int32_t height) {
    return gpu::create_gpu_surface(width, height, {.allow_software = gpu::software_allowed_by_environment()});
}

// A GPU failure is logged and not returned; the caller gets an error only if the CPU canvas cannot
// be created either.
std::expected<std::unique_ptr<SurfaceManager>, std::string> create_surface_manager(std::int32_t width,
                                                                                   std::int32_t height) {
    auto gpu = GpuSurfaceManager::create(width, height);
    if (gpu) {
        quorel_log::info(kTarget, "using accelerated GPU surface manager");
        return std::move(*gpu);
    }
    quorel_log::error(kTarget, "failed to initialize gpu surface manager: {}", gpu.error());
    quorel_log::warn(kTarget, "falling back to cpu surface manager, this will result in slow rendering");
    auto cpu = TRY(CpuSurfaceManager::create(width, height));
    return std::unique_ptr<SurfaceManager>(std::move(cpu));
}

// Dividing by the scale makes the surface larger for scales below one: 1920x1080 at 0.5 gives
// 3840x2160. The scale must not be zero.
SurfaceSize surface_size(std::uint32_t target_width, std::uint32_t target_height, float scale) {
    return {layout::geometry::to_i32(static_cast<float>(target_width) / scale),
            layout::geometry::to_i32(static_cast<float>(target_height) / scale)};
}

void paint_background(std::int32_t width, std::int32_t height, Canvas& canvas, const timeline::Background& background) {
    if (const auto* solid = std::get_if<timeline::Solid>(&background)) {
        canvas.fill(opaque(solid->color));
        return;
    }
    const auto& gradient = std::get<timeline::Gradient>(background);
    // The gradient runs from the top left corner to the bottom right one.
    canvas.fill_linear_gradient({0.0F, 0.0F}, {static_cast<float>(width), static_cast<float>(height)},
                                opaque(gradient.from), opaque(gradient.to));
}

void draw_background(Canvas& canvas, timeline::Ticks time, const timeline::Timeline& timeline) {
    for (const auto& segment : *timeline.backgrounds) {
        // The end is exclusive: with segments 0-100 and 100-200, time 100 takes the second. Where
        // segments overlap, the first in the list wins.
        if (segment->start <= time && time < segment->end) {
            paint_background(static_cast<std::int32_t>(canvas.width()), static_cast<std::int32_t>(canvas.height()),
                             canvas, segment->background);
            return;
        }
    }
    // Times that no segment covers get opaque black, so the previous frame's pixels do not show
    // through.
    canvas.fill({0, 0, 0, 255});
}

}  // namespace quorel_render::video::pipeline
