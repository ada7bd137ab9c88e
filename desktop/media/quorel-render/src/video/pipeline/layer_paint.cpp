/*
 * Checks a decoded sample's planes and describes them, with the layer's options, as a LayerPaint.
 * The paint points at the sample's pixels instead of copying them, so it also takes over the data
 * and view objects those pointers come from. A source rectangle is first converted to the sample's
 * own pixels, and failed checks come back as error text.
 */
#include "quorel_render/video/pipeline/layer_paint.hpp"

#include <cstdint>
#include <optional>

namespace quorel_render::video::pipeline {

namespace {

// `rect`, in the pixels of the picture a sample is of, in the sample's own:
// a part decoded at its drawn size maps onto its whole rectangle exactly.
Rect in_sample(const Rect& rect, const quorel_sample::VideoSample& sample) {
    const auto region = sample.region();
    // Without a region the sample is the whole picture, and both coordinate systems are the same.
    if (!region) {
        return rect;
    }
    const quorel_sample::VideoCrop& crop = region->crop;
    // Multiplied before divided, in double: a whole number of pixels stays
    // one.
    const auto map = [](float value, std::uint32_t first, std::uint32_t size, std::uint32_t scaled) {
        // For a crop starting at 100, 200 wide and decoded at 50, the value 150 becomes (150 -
        // 100) * 50 / 200 = 12.5. Nothing is clamped: an edge left of the crop turns negative.
        return static_cast<float>((static_cast<double>(value) - first) * scaled / size);
    };
    return {map(rect.left, crop.x, crop.width, sample.width()), map(rect.top, crop.y, crop.height, sample.height()),
            map(rect.right, crop.x, crop.width, sample.width()),
            map(rect.bottom, crop.y, crop.height, sample.height())};
}

}  // namespace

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
    const quorel_sample::VideoSamplePlane& plane = planes.front();
    // Every plane is read where it lies: its rows must hold the width in
    // whole pixels, and the plane every row.
    const auto holds = [](const quorel_sample::VideoSamplePlane& of, std::uint64_t row, std::uint32_t rows) {
        // The last row may lack its padding: three rows of 400 bytes at a stride of 448 need 448 *
        // 2 + 400 = 1296 bytes. `rows` must be at least 1, or rows - 1 wraps around; callers test
        // for zero sides first. The upper bound keeps the stride within a signed 32-bit integer.
        return of.bytes_per_row >= row && of.bytes_per_row <= 0x7FFFFFFFU &&
               of.data.size() >= std::uint64_t{of.bytes_per_row} * (rows - 1) + row;
    };
    std::optional<YuvImage> yuv;
    // NV12 passes only when the caller asks for it through options.yuv.
    if (format == quorel_sample::VideoSampleFormat::NV12 && !options.yuv) {
        return std::unexpected("NV12 format is not supported");
    }
    // A chroma row holds width / 2 pairs of bytes, so it is as long as a luma row: 1920 x 1080
    // needs 1080 luma rows and 540 chroma rows of 1920 bytes each.
    if (format == quorel_sample::VideoSampleFormat::NV12) {
        // Chroma covers 2 x 2 blocks: only even sides keep it whole.
        if (planes.size() < 2 || width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 ||
            !holds(planes[0], width, height) || !holds(planes[1], width, height / 2)) {
            return std::unexpected("Unable to create image from data");
        }
        yuv = YuvImage{.luma = planes[0].data.data(),
                       .luma_stride = planes[0].bytes_per_row,
                       .chroma = planes[1].data.data(),
                       .chroma_stride = planes[1].bytes_per_row};
    } else if (format != quorel_sample::VideoSampleFormat::BGRA && format != quorel_sample::VideoSampleFormat::RGBA) {
        return std::unexpected("Unsupported sample format");
    } else {
        // Start address and stride must both be multiples of 4, which puts every pixel on a 4-byte
        // boundary.
        const auto address = reinterpret_cast<std::uintptr_t>(plane.data.data());
        if (width == 0 || height == 0 || plane.bytes_per_row % 4 != 0 || address % 4 != 0 ||
            !holds(plane, std::uint64_t{width} * 4, height)) {
            return std::unexpected("Unable to create image from data");
        }
    }

    const auto full = Rect{0.0F, 0.0F, static_cast<float>(width), static_cast<float>(height)};
    // For NV12 the image keeps its size but has null pixels and a zero stride; the picture is then
    // in paint.yuv. With no rectangles given, the whole sample is drawn at its own size from the
    // origin.
    LayerPaint paint{
        .data = nullptr,
        .planes = nullptr,
        .image = {.pixels = yuv ? nullptr : plane.data.data(),
                  .width = width,
                  .height = height,
                  .bytes_per_row = yuv ? 0 : plane.bytes_per_row,
                  .bgra = format == quorel_sample::VideoSampleFormat::BGRA,
                  // NV12 has no alpha.
                  .opaque = yuv || sample->opaque()},
        .source = options.source_rect ? in_sample(*options.source_rect, *sample) : full,
        .destination = options.destination_rect.value_or(full),
        .opacity = options.opacity,
        .drop_shadow = options.drop_shadow,
        .zoom_blur = std::nullopt,
    };
    // The blur takes the destination rectangle and the layer's border radius, so its samples are
    // cut to the layer's own shape.
    if (options.zoom_blur) {
        paint.zoom_blur =
            zoom_blur(paint.destination, options.zoom_blur->center, options.border_radius, options.zoom_blur->factor);
    }
    paint.yuv = yuv;
    // Ownership moves last, once the plane pointers have been taken. Moving the owners leaves the
    // pixels where they are, but `view` and `data` must not be used after this.
    paint.planes = std::move(view);
    paint.data = std::move(data);
    return paint;
}

}  // namespace quorel_render::video::pipeline
