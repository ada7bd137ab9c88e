#pragma once

// The off-screen picture a video pipeline draws each frame on, on the CPU
// (`create`) or on a GPU surface: RGBA with premultiplied alpha, rows of
// exactly width x 4 bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "quorel_render/video/pipeline/layer_paint.hpp"

namespace quorel_render::video::pipeline {

// Red, green, blue, alpha; not premultiplied.
struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
};

// One layer of Canvas::draw_round_rects.
struct RoundRectDraw {
    Rect rect;
    float radius = 0.0F;
    const LayerPaint* paint = nullptr;
};

class Canvas {
public:
    // Fails with "Unable to create raster surface with dimensions " W "x" H.
    static std::expected<Canvas, std::string> create(std::int32_t width, std::int32_t height);

    Canvas(Canvas&&) noexcept;
    Canvas& operator=(Canvas&&) noexcept;
    ~Canvas();

    std::uint32_t width() const;
    std::uint32_t height() const;

    // Replaces every pixel.
    void fill(Rgba color);
    // A two-colour linear gradient from `start` to `end`, the end colours
    // continued beyond them, drawn over the whole canvas.
    void fill_linear_gradient(Point start, Point end, Rgba from, Rgba to);
    // The rounded rectangle filled with the paint (its drop shadow first);
    // a radius that is not positive draws a plain rectangle.
    void draw_round_rect(const Rect& rect, float radius, const LayerPaint& paint);
    // The layers in order, each as draw_round_rect draws it; what a later
    // layer covers of an earlier one may be left out.
    void draw_round_rects(std::span<const RoundRectDraw> draws);
    // From now on paints of NV12 frames (`LayerPaint::yuv`) may be drawn,
    // for a canvas read back as NV12 (the export's); false when this canvas
    // cannot (the GPU's).
    bool take_yuv();
    bool takes_yuv() const;
    // From now on the zoom blur may be drawn at half resolution, for a
    // preview shown as it plays (the export's canvas draws it exactly).
    void set_preview(bool preview);

    // Premultiplied R, G, B, A, top row first.
    std::span<const std::uint8_t> pixels() const;
    // The picture as B, G, R, A into `out` of exactly width x height x 4 bytes.
    void read_bgra(std::span<std::byte> out) const;

private:
    struct State;
    friend struct CanvasAccess;
    explicit Canvas(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace quorel_render::video::pipeline
