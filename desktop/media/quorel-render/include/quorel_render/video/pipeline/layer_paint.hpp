#pragma once

// How one layer of a layout is painted: the chosen part of its frame mapped
// onto its rectangle, with its opacity, an optional zoom blur and a drop
// shadow. The paint reads the frame's pixels where they lie, without a copy.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quorel_sample/video.hpp"

namespace quorel_render::video::pipeline {

struct Point {
    float x = 0.0F;
    float y = 0.0F;
    friend bool operator==(const Point&, const Point&) = default;
};

// Left, top, right, bottom.
struct Rect {
    float left = 0.0F;
    float top = 0.0F;
    float right = 0.0F;
    float bottom = 0.0F;

    float width() const { return right - left; }
    float height() const { return bottom - top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct DropShadow {
    float dx = 0.0F;
    float dy = 0.0F;
    float sigma = 0.0F;       // both axes
    std::uint32_t color = 0;  // ARGB, not premultiplied
};

// The blur of a layer moving towards or away from `center` (output pixels);
// `factor` 0 leaves the layer sharp.
struct ZoomBlur {
    Point center;
    float factor = 0.0F;
    friend bool operator==(const ZoomBlur&, const ZoomBlur&) = default;
};

struct LayerPaintOptions {
    // The picture's pixels (of the whole picture for a sample of a part of
    // it, `VideoSample::region`); none: the whole frame.
    std::optional<Rect> source_rect;
    std::optional<Rect> destination_rect;  // output pixels; none: the frame's size at (0, 0)
    std::optional<DropShadow> drop_shadow;
    std::optional<ZoomBlur> zoom_blur;
    float opacity = 1.0F;
    float border_radius = 0.0F;
    // NV12 frames are taken (a canvas that takes them), else refused.
    bool yuv = false;
};

// What the zoom blur reads besides the layer's picture: every output pixel
// averages 32 samples on its way towards `center`, each transparent outside
// `rect` with its corners rounded by `border_radius`.
struct ZoomBlurFilter {
    Rect rect;
    Point center;
    float border_radius = 0.0F;
    float factor = 0.0F;
};

ZoomBlurFilter zoom_blur(const Rect& rect, Point center, float border_radius, float factor);

// A frame's first plane as the canvas reads it: 4 bytes a pixel,
// premultiplied, R, G, B, A or B, G, R, A.
struct LayerImage {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_row = 0;
    bool bgra = false;
    // Every alpha is 255 (the sample said so): nothing to scan for.
    bool opaque = false;
};

// An NV12 frame's planes where they lie: luma, then U, V interleaved for
// each 2 x 2 block.
struct YuvImage {
    const std::uint8_t* luma = nullptr;
    std::uint32_t luma_stride = 0;
    const std::uint8_t* chroma = nullptr;
    std::uint32_t chroma_stride = 0;
};

struct LayerPaint {
    // Hold the frame's planes (a shared-memory mapping stays mapped) while
    // the paint lives; the caller keeps the sample itself alive.
    std::unique_ptr<quorel_sample::VideoSampleData> data;
    std::unique_ptr<quorel_sample::VideoSampleView> planes;
    LayerImage image;
    // The source rectangle of the frame lands exactly on the destination,
    // stretched when their aspects differ; outside the frame is transparent.
    Rect source;
    Rect destination;
    float opacity = 1.0F;
    std::optional<DropShadow> drop_shadow;
    std::optional<ZoomBlurFilter> zoom_blur;
    // The sample itself, when the caller lets the canvas keep it past the
    // drawing: a CPU canvas then keeps an opaque frame that covers it
    // instead of copying the frame's pixels.
    std::shared_ptr<const quorel_sample::VideoSample> frame;
    // An NV12 frame (the export's full-frame screen): `image` then has its
    // size and no pixels. A canvas that takes it keeps it for the encoder
    // where it covers the canvas and converts it to RGBA wherever else.
    std::optional<YuvImage> yuv;
};

std::expected<LayerPaint, std::string> build_layer_paint(
    const std::shared_ptr<const quorel_sample::VideoSample>& sample, const LayerPaintOptions& options);

}  // namespace quorel_render::video::pipeline
