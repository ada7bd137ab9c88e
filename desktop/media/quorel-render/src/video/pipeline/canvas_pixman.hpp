#pragma once

// The CPU canvas's pixman objects: images over pixels where they lie, solid
// colours, gradients, and a layer's picture mapped onto its destination.
// The canvas draws on a8b8g8r8 (R, G, B, A in memory, the decoder's order):
// pixman's SIMD paths for bilinear scaling with a mask cover a frame of that
// order onto a surface of that order.

#include <pixman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorel_render/video/pipeline/canvas.hpp"
#include "video/pipeline/alpha_plane.hpp"

namespace quorel_render::video::pipeline::cpu {

struct ImageRelease {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, ImageRelease>;

// Allocation failures are the only way these can fail.
PixmanImage checked(pixman_image_t* image);

// pixman never writes to an image it composites from; its API takes every
// image's memory as writable.
PixmanImage wrap_bits(pixman_format_code_t format, std::int32_t width, std::int32_t height, const void* bits,
                      std::size_t stride);

PixmanImage wrap_alpha(const AlphaPlane& plane, std::int32_t first_row, std::int32_t rows);

PixmanImage solid(Rgba color, float opacity);

std::uint32_t premultiplied_pixel(Rgba color);

Rgba argb(std::uint32_t color);

std::int32_t to_pixel(float value);

// The picture a layer samples: the frame, or a reduced copy of the part it
// shows.
struct Picture {
    LayerImage image;
    Rect source;
};

// The layer's picture as a pixman source: its source rectangle mapped onto
// the destination, bilinear, transparent outside the picture. Composites
// read it at destination coordinates plus the offset.
struct LayerSource {
    PixmanImage image;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    // At its own size on whole pixels: canvas pixel (x, y) is the picture's
    // (x + offset_x, y + offset_y).
    bool as_it_lies = false;
};

LayerSource layer_source(const Picture& picture, const Rect& destination);

// A two-stop linear gradient, padded beyond its ends.
class LinearGradient {
public:
    LinearGradient(Point start, Point end, Rgba from, Rgba to)
        : stops_{{{pixman_int_to_fixed(0), stop_color(from)}, {pixman_int_to_fixed(1), stop_color(to)}}},
          p1_{pixman_double_to_fixed(start.x), pixman_double_to_fixed(start.y)},
          p2_{pixman_double_to_fixed(end.x), pixman_double_to_fixed(end.y)} {}

    // Every band gets an image of its own: pixman notes what it learns of
    // an image in the image.
    PixmanImage image() const {
        PixmanImage gradient = checked(pixman_image_create_linear_gradient(&p1_, &p2_, stops_.data(), 2));
        pixman_image_set_repeat(gradient.get(), PIXMAN_REPEAT_PAD);
        return gradient;
    }

    friend bool operator==(const LinearGradient& a, const LinearGradient& b) {
        const auto same_color = [](const pixman_color_t& x, const pixman_color_t& y) {
            return x.red == y.red && x.green == y.green && x.blue == y.blue && x.alpha == y.alpha;
        };
        return a.p1_.x == b.p1_.x && a.p1_.y == b.p1_.y && a.p2_.x == b.p2_.x && a.p2_.y == b.p2_.y &&
               same_color(a.stops_[0].color, b.stops_[0].color) && same_color(a.stops_[1].color, b.stops_[1].color);
    }

private:
    static pixman_color_t stop_color(Rgba color) {
        const auto channel = [&](std::uint8_t value) {
            return static_cast<std::uint16_t>(std::uint32_t{value} * color.alpha * 257 / 255);
        };
        return pixman_color_t{channel(color.red), channel(color.green), channel(color.blue),
                              static_cast<std::uint16_t>(color.alpha * 257)};
    }

    std::array<pixman_gradient_stop_t, 2> stops_;
    pixman_point_fixed_t p1_;
    pixman_point_fixed_t p2_;
};

}  // namespace quorel_render::video::pipeline::cpu
