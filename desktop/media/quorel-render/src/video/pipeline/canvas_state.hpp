#pragma once

// What draws a canvas: the CPU's pixman surface or a GPU framebuffer. The
// surfaces make canvases over either; drawing code sees only `Canvas`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quorel_render/video/pipeline/canvas.hpp"
#include "quorel_render/video/pipeline/surface.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_render::video::pipeline {

struct Canvas::State {
    virtual ~State() = default;

    virtual std::uint32_t surface_width() const = 0;
    virtual std::uint32_t surface_height() const = 0;
    virtual void fill(Rgba color) = 0;
    virtual void fill_linear_gradient(Point start, Point end, Rgba from, Rgba to) = 0;
    virtual void draw_round_rect(const Rect& rect, float radius, const LayerPaint& paint) = 0;
    virtual void draw_round_rects(std::span<const RoundRectDraw> draws) {
        for (const RoundRectDraw& draw : draws) {
            draw_round_rect(draw.rect, draw.radius, *draw.paint);
        }
    }
    // Premultiplied R, G, B, A, top row first.
    virtual std::span<const std::uint8_t> rgba_pixels() = 0;

    // The picture where it lies, for a read-back that converts it row by
    // row: pixel (x, y) is in `pixels` (rows of `stride` bytes) inside
    // `area`, and in `frame` (rows of `frame_stride` bytes, (0, 0) at the
    // canvas's top left) outside it. `frame` is null when `area` is the
    // whole canvas. The area's sides are even where the canvas's are.
    struct RgbaRows {
        const std::uint8_t* frame = nullptr;
        std::size_t frame_stride = 0;
        const std::uint8_t* pixels = nullptr;
        std::size_t stride = 0;
        std::uint32_t left = 0;
        std::uint32_t top = 0;
        std::uint32_t right = 0;
        std::uint32_t bottom = 0;
    };
    // Valid until the next drawing.
    // Outside `area`, when set, the picture is the NV12 frame itself:
    // (0, 0) of the canvas at `yuv.luma`, its chroma at `yuv.chroma`.
    // `whole`, when set, is that frame and all of the picture: at the
    // canvas's size, drawn over nowhere.
    // Inside `composed`'s area, when set, the picture is NV12 in its planes
    // ((0, 0) of the canvas at `planes.luma`): layers composed as NV12 over
    // the frame. Its sides are even; `rgba`'s area lies over it where both
    // are.
    struct YuvRows {
        YuvImage planes;
        std::uint32_t left = 0;
        std::uint32_t top = 0;
        std::uint32_t right = 0;
        std::uint32_t bottom = 0;
    };
    struct PictureRows {
        RgbaRows rgba;
        std::optional<YuvImage> yuv;
        std::shared_ptr<const quorel_sample::VideoSample> whole;
        std::optional<YuvRows> composed;
    };
    virtual PictureRows picture_rows() { return {.rgba = rgba_rows(), .yuv = std::nullopt}; }
    virtual bool take_yuv() { return false; }
    // Read by the surfaces that draw a preview otherwise.
    bool preview = false;
    virtual bool takes_yuv() const { return false; }
    virtual RgbaRows rgba_rows() {
        const std::span<const std::uint8_t> all = rgba_pixels();
        return {.pixels = all.data(),
                .stride = std::size_t{surface_width()} * 4,
                .right = surface_width(),
                .bottom = surface_height()};
    }
    // B, G, R, A into `out` of exactly width x height x 4 bytes; false when
    // the picture could not be read.
    virtual bool read_bgra(std::span<std::byte> out) = 0;
};

struct CanvasAccess {
    using State = Canvas::State;
    static Canvas make(std::unique_ptr<State> state) { return Canvas(std::move(state)); }
    static State& state(Canvas& canvas) { return *canvas.state_; }
};

// The canvas's picture as a new frame, in a buffer of `pool` when given: the
// read-back of both surfaces.
FrameResult read_canvas_frame(Canvas& canvas, const std::optional<quorel_shared_pool::ProducerPool>& pool);

}  // namespace quorel_render::video::pipeline
