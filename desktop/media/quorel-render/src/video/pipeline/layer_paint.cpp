#include "quorel_render/video/pipeline/layer_paint.hpp"

#include <cstdint>

namespace quorel_render::video::pipeline {

ZoomBlurFilter zoom_blur(const Rect& rect, Point center, float border_radius, float factor) {
    return {.rect = rect, .center = center, .border_radius = border_radius, .factor = factor};
}

std::expected<LayerPaint, std::string> build_layer_paint(
    const std::shared_ptr<const quorel_sample::VideoSample>& sample, const LayerPaintOptions& options) {
    auto data = sample->data();
    auto view = data->view();
    const std::vector<quorel_sample::VideoSamplePlane> planes = view->planes();
    const std::uint32_t width = sample->width();
    const std::uint32_t height = sample->height();
    if (planes.empty()) {
        return std::unexpected("No sample planes found");
    }
    const quorel_sample::VideoSampleFormat format = view->format();
    if (format != quorel_sample::VideoSampleFormat::BGRA && format != quorel_sample::VideoSampleFormat::RGBA) {
        return std::unexpected("NV12 format is not supported");
    }
    // The image reads the plane where it lies: its rows must hold the width
    // in whole pixels, and the plane every row.
    const quorel_sample::VideoSamplePlane& plane = planes.front();
    const std::uint64_t row_bytes = plane.bytes_per_row;
    const auto address = reinterpret_cast<std::uintptr_t>(plane.data.data());
    if (width == 0 || height == 0 || row_bytes < std::uint64_t{width} * 4 || row_bytes % 4 != 0 || address % 4 != 0 ||
        row_bytes > 0x7FFFFFFFU || plane.data.size() < row_bytes * (height - 1) + std::uint64_t{width} * 4) {
        return std::unexpected("Unable to create image from data");
    }

    const auto full = Rect{0.0F, 0.0F, static_cast<float>(width), static_cast<float>(height)};
    LayerPaint paint{
        .data = nullptr,
        .planes = nullptr,
        .image = {.pixels = plane.data.data(),
                  .width = width,
                  .height = height,
                  .bytes_per_row = plane.bytes_per_row,
                  .bgra = format == quorel_sample::VideoSampleFormat::BGRA,
                  .opaque = sample->opaque()},
        .source = options.source_rect.value_or(full),
        .destination = options.destination_rect.value_or(full),
        .opacity = options.opacity,
        .drop_shadow = options.drop_shadow,
        .zoom_blur = std::nullopt,
    };
    if (options.zoom_blur) {
        paint.zoom_blur =
            zoom_blur(paint.destination, options.zoom_blur->center, options.border_radius, options.zoom_blur->factor);
    }
    paint.planes = std::move(view);
    paint.data = std::move(data);
    return paint;
}

}  // namespace quorel_render::video::pipeline
