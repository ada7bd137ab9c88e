#include "quorel_render/video/pipeline/surface.hpp"

#include <utility>
#include <variant>

#include "quorel_log/log.hpp"
#include "video/pipeline/canvas_state.hpp"
#include "video/pipeline/gpu/device.hpp"
#include "video/pipeline/gpu/gpu_surface.hpp"
#include "video/pipeline/layout/geometry.hpp"

namespace quorel_render::video::pipeline {

namespace {

constexpr std::string_view kTarget = "quorel_render::video::pipeline::surface";

class SurfaceFrameView final : public quorel_sample::VideoSampleView {
public:
    explicit SurfaceFrameView(const SurfaceFrame& frame) : frame_(frame) {}
    quorel_sample::VideoSampleFormat format() const override { return frame_.format(); }
    std::vector<quorel_sample::VideoSamplePlane> planes() const override {
        return {{.data = {reinterpret_cast<const std::uint8_t*>(frame_.buffer().data().data()),
                          frame_.buffer().data().size()},
                 .bytes_per_row = frame_.bytes_per_row()}};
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
    std::optional<quorel_sample::VideoSampleSharedData> shared() const override {
        auto ref = frame_.buffer().shared_ref();
        if (!ref) {
            return std::nullopt;
        }
        const auto size = static_cast<std::uint32_t>(frame_.buffer().data().size());
        return quorel_sample::VideoSampleSharedData{
            .shared_ref = std::move(*ref),
            .planes = {{.offset = 0, .size = size, .bytes_per_row = frame_.bytes_per_row()}},
            .format = frame_.format()};
    }

private:
    const SurfaceFrame& frame_;
};

Rgba opaque(const timeline::Color& color) { return {color[0], color[1], color[2], 255}; }

}  // namespace

std::unique_ptr<quorel_sample::VideoSampleData> SurfaceFrame::data() const {
    return std::make_unique<SurfaceFrameData>(*this);
}

std::expected<std::unique_ptr<CpuSurfaceManager>, std::string> CpuSurfaceManager::create(std::int32_t width,
                                                                                         std::int32_t height) {
    auto canvas = Canvas::create(width, height);
    if (!canvas) {
        return std::unexpected(std::move(canvas.error()));
    }
    return std::unique_ptr<CpuSurfaceManager>(new CpuSurfaceManager(std::move(*canvas)));
}

FrameResult read_canvas_frame(Canvas& canvas, const std::optional<quorel_shared_pool::ProducerPool>& pool) {
    const std::uint32_t width = canvas.width();
    const std::uint32_t height = canvas.height();
    const std::uint64_t size = std::uint64_t{width} * height * 4;
    std::optional<FrameBuffer> buffer;
    if (pool) {
        auto shared = pool->allocate(size);
        if (!shared) {
            return std::unexpected(std::move(shared.error().message));
        }
        buffer = FrameBuffer::pooled(std::move(*shared));
    } else {
        buffer = FrameBuffer::owned(size);
    }
    if (buffer->data().size() < size || !CanvasAccess::state(canvas).read_bgra(buffer->bytes().first(size))) {
        return std::unexpected("Unable to read pixels from image");
    }
    return std::make_shared<const SurfaceFrame>(std::move(*buffer), width, height);
}

FrameResult CpuSurfaceManager::read_frame(const std::optional<quorel_shared_pool::ProducerPool>& pool) {
    return read_canvas_frame(canvas_, pool);
}

std::expected<std::unique_ptr<SurfaceManager>, std::string> GpuSurfaceManager::create(std::int32_t width,
                                                                                      std::int32_t height) {
    return gpu::create_gpu_surface(width, height, {.allow_software = gpu::software_allowed_by_environment()});
}

std::expected<std::unique_ptr<SurfaceManager>, std::string> create_surface_manager(std::int32_t width,
                                                                                   std::int32_t height) {
    auto gpu = GpuSurfaceManager::create(width, height);
    if (gpu) {
        quorel_log::info(kTarget, "using accelerated GPU surface manager");
        return std::move(*gpu);
    }
    quorel_log::error(kTarget, "failed to initialize gpu surface manager: {}", gpu.error());
    quorel_log::warn(kTarget, "falling back to cpu surface manager, this will result in slow rendering");
    auto cpu = CpuSurfaceManager::create(width, height);
    if (!cpu) {
        return std::unexpected(std::move(cpu.error()));
    }
    return std::unique_ptr<SurfaceManager>(std::move(*cpu));
}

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
    canvas.fill_linear_gradient({0.0F, 0.0F}, {static_cast<float>(width), static_cast<float>(height)},
                                opaque(gradient.from), opaque(gradient.to));
}

void draw_background(Canvas& canvas, double time, const timeline::Timeline& timeline) {
    for (const auto& segment : *timeline.backgrounds) {
        if (segment->start <= time && time < segment->end) {
            paint_background(static_cast<std::int32_t>(canvas.width()), static_cast<std::int32_t>(canvas.height()),
                             canvas, segment->background);
            return;
        }
    }
    canvas.fill({0, 0, 0, 255});
}

}  // namespace quorel_render::video::pipeline
