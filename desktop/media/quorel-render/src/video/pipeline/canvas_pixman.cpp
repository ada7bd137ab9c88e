/*
 * Builds the pixman images that drawing uses and converts colours and coordinates to the forms it
 * needs. Image creation goes through `checked`, so callers never see a null image. Wrapped pixels
 * are borrowed, not copied, and `layer_source` decides whether a picture can be copied by a
 * whole-pixel shift or must be sampled through a transform.
 */
#include "video/pipeline/canvas_pixman.hpp"

#include <algorithm>
#include <cmath>

#include "quorel_panic/panic.hpp"
#include "video/pipeline/pixel_convert.hpp"

namespace quorel_render::video::pipeline::cpu {

PixmanImage checked(pixman_image_t* image) {
    if (image == nullptr) {
        quorel_panic::panic("pixman could not create an image");
    }
    return PixmanImage(image);
}

// The memory behind `bits` must outlive the image. The const is cast off because pixman takes a
// mutable pointer, so an image wrapped around data that must not change may only serve as a source
// or mask.
PixmanImage wrap_bits(pixman_format_code_t format, std::int32_t width, std::int32_t height, const void* bits,
                      std::size_t stride) {
    return checked(pixman_image_create_bits_no_clear(
        format, width, height, static_cast<std::uint32_t*>(const_cast<void*>(bits)), static_cast<int>(stride)));
}

// Row 0 of the image is the plane's `first_row`, so y coordinates given to pixman are relative to
// it. `first_row + rows` must not pass the plane's height.
PixmanImage wrap_alpha(const AlphaPlane& plane, std::int32_t first_row, std::int32_t rows) {
    return wrap_bits(PIXMAN_a8, plane.width, rows, plane.row(first_row), plane.stride);
}

PixmanImage solid(Rgba color, float opacity) {
    // pixman's colours are premultiplied, 16 bits a channel.
    const float alpha = static_cast<float>(color.alpha) / 255.0F * std::clamp(opacity, 0.0F, 1.0F);
    const auto channel = [&](std::uint8_t value) {
        // 257 stretches 8 bits to 16, as 255 * 257 = 65535. Red 255 with alpha 255 at opacity 0.5
        // becomes 32768.
        return static_cast<std::uint16_t>(std::lround(static_cast<float>(value) * 257.0F * alpha));
    };
    const pixman_color_t premultiplied{channel(color.red), channel(color.green), channel(color.blue),
                                       static_cast<std::uint16_t>(std::lround(alpha * 65535.0F))};
    return checked(pixman_image_create_solid_fill(&premultiplied));
}

std::uint32_t premultiplied_pixel(Rgba color) {
    const auto channel = [&](std::uint8_t value) {
        // Adding 127 rounds to the nearest value: 200 at alpha 128 gives 25727 / 255 = 100. Alpha
        // 255 leaves a channel as it is and alpha 0 clears it.
        return static_cast<std::uint32_t>((value * color.alpha + 127) / 255);
    };
    return channel(color.red) | channel(color.green) << 8 | channel(color.blue) << 16 |
           static_cast<std::uint32_t>(color.alpha) << 24;
}

// Takes alpha from the top byte, then red, green and blue, without premultiplying: 0x80FF0000 is
// red 255 at alpha 128.
Rgba argb(std::uint32_t color) {
    return {static_cast<std::uint8_t>(color >> 16), static_cast<std::uint8_t>(color >> 8),
            static_cast<std::uint8_t>(color), static_cast<std::uint8_t>(color >> 24)};
}

std::int32_t to_pixel(float value) {
    // The clamp would let NaN through, and converting it to an integer is undefined. Infinities
    // end at the bounds, which fit in 32 bits.
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<std::int32_t>(std::clamp(std::round(value), -1.0e9F, 1.0e9F));
}

LayerSource layer_source(const Picture& picture, const Rect& destination) {
    const LayerImage& image = picture.image;
    PixmanImage source =
        wrap_bits(image.bgra ? PIXMAN_a8r8g8b8 : PIXMAN_a8b8g8r8, static_cast<std::int32_t>(image.width),
                  static_cast<std::int32_t>(image.height), image.pixels, image.bytes_per_row);
    // Samples outside the picture are transparent instead of repeating its edge.
    pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_NONE);
    // Maps destination to source as x * step + shift. A source from 0 to 1920 drawn at 100 to 1060
    // has step 2 and shift -200, so 100 maps to 0 and 1060 to 1920. The destination must not be
    // empty.
    const double step_x = static_cast<double>(picture.source.width()) / destination.width();
    const double step_y = static_cast<double>(picture.source.height()) / destination.height();
    const double shift_x = picture.source.left - destination.left * step_x;
    const double shift_y = picture.source.top - destination.top * step_y;
    // At its own size on whole pixels every bilinear sample falls on a
    // texel's centre and is that texel: the picture is copied as it lies,
    // through pixman's untransformed paths.
    constexpr double kFar = 1.0e9;
    // The distance limit keeps the casts of the shifts below within 32 bits. A source at 10 drawn
    // unscaled at 4 has shift 6: destination pixel x shows source pixel x + 6.
    if (step_x == 1.0 && step_y == 1.0 && shift_x == std::floor(shift_x) && shift_y == std::floor(shift_y) &&
        std::abs(shift_x) < kFar && std::abs(shift_y) < kFar) {
        pixman_image_set_filter(source.get(), PIXMAN_FILTER_NEAREST, nullptr, 0);
        return {std::move(source), static_cast<std::int32_t>(shift_x), static_cast<std::int32_t>(shift_y), true};
    }
    pixman_transform_t transform;
    pixman_transform_init_identity(&transform);
    // The shift is part of the matrix here, so the returned source leaves its separate offsets at
    // their defaults. pixman's fixed point has 16 fractional bits, so steps and shifts are rounded
    // to 1/65536.
    transform.matrix[0][0] = pixman_double_to_fixed(step_x);
    transform.matrix[0][2] = pixman_double_to_fixed(shift_x);
    transform.matrix[1][1] = pixman_double_to_fixed(step_y);
    transform.matrix[1][2] = pixman_double_to_fixed(shift_y);
    pixman_image_set_transform(source.get(), &transform);
    pixman_image_set_filter(source.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0);
    return {std::move(source)};
}

}  // namespace quorel_render::video::pipeline::cpu
