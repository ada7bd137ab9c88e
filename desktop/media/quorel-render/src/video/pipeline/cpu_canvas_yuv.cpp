// Layers composed as NV12 over the export's kept NV12 frame: a layer decoded
// at the size it is drawn (the camera in its box) is blended into the
// canvas's own NV12 planes with its rounded corners and its shadow, in place
// of the frame's covered area converted to RGBA, drawn over and converted
// back. Limited-range BT.601 is affine in R, G and B, so a blend of the
// converted colours is the conversion of the blended colour, within the
// rounding; a chroma sample takes the mean weight of its 2 x 2 block, as
// the RGBA read-back takes the mean of the block's blended colours.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "video/pipeline/cpu_canvas.hpp"

namespace quorel_render::video::pipeline::cpu {

namespace {

// Weights of 0 to 255 x 255: a shadow's mask value times its colour's alpha.
constexpr std::uint32_t kFull = 255 * 255;

std::uint8_t mix(std::uint32_t over, std::uint32_t under, std::uint32_t weight, std::uint32_t full) {
    return static_cast<std::uint8_t>((over * weight + under * (full - weight) + full / 2) / full);
}

struct YuvColor {
    std::uint8_t y = 16;
    std::uint8_t u = 128;
    std::uint8_t v = 128;
};

// The read-back's conversion of an opaque colour (see `rgba_to_nv12`).
YuvColor yuv_of(Rgba color) {
    const std::int32_t r = color.red;
    const std::int32_t g = color.green;
    const std::int32_t b = color.blue;
    return {static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16),
            static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128),
            static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)};
}

}  // namespace

YuvImage CpuCanvas::own_yuv() const {
    const auto luma = static_cast<std::size_t>(width) * height;
    return {.luma = yuv_planes.data(),
            .luma_stride = static_cast<std::uint32_t>(width),
            .chroma = yuv_planes.data() + luma,
            .chroma_stride = static_cast<std::uint32_t>(width)};
}

std::uint8_t* CpuCanvas::own_luma(std::int32_t y) {
    return yuv_planes.data() + static_cast<std::size_t>(y) * width;
}

std::uint8_t* CpuCanvas::own_chroma(std::int32_t block) {
    return yuv_planes.data() + static_cast<std::size_t>(width) * height + static_cast<std::size_t>(block) * width;
}

bool CpuCanvas::compose_yuv(const PixelRect& rect, float radius, const LayerPaint& paint) {
    if (!kept || !kept->yuv || !paint.yuv || paint.zoom_blur || !(paint.opacity > 0.0F) || rect.width <= 0 ||
        rect.height <= 0 || rect.x % 2 != 0 || rect.y % 2 != 0 || rect.width % 2 != 0 || rect.height % 2 != 0) {
        return false;
    }
    // At its own size on whole, even pixels: every sample is a pixel of the
    // frame and every chroma block one of the frame's.
    const double step_x = static_cast<double>(paint.source.width()) / paint.destination.width();
    const double step_y = static_cast<double>(paint.source.height()) / paint.destination.height();
    const double shift_x = paint.source.left - paint.destination.left * step_x;
    const double shift_y = paint.source.top - paint.destination.top * step_y;
    if (step_x != 1.0 || step_y != 1.0 || std::fmod(shift_x, 2.0) != 0.0 || std::fmod(shift_y, 2.0) != 0.0 ||
        rect.x + shift_x < 0.0 || rect.y + shift_y < 0.0 || rect.x + rect.width + shift_x > paint.image.width ||
        rect.y + rect.height + shift_y > paint.image.height) {
        return false;
    }
    if (rect.x < 0 || rect.y < 0 || std::int64_t{rect.x} + rect.width > width ||
        std::int64_t{rect.y} + rect.height > height) {
        return false;
    }
    // The shadow may reach past the canvas: only what lies on it is drawn.
    const PixelRect reached = intersection(reach(rect, paint), {0, 0, width, height});
    if (const PixelRect drawn = intersection(reached, copied); drawn.width > 0 && drawn.height > 0) {
        return false;
    }
    const YuvImage& frame = *kept->yuv;
    // Made once, at the first layer composed: the rows a layer reaches are
    // copied in from the frame before it is drawn there.
    if (const auto luma = static_cast<std::size_t>(width) * height; yuv_planes.size() != luma + luma / 2) {
        yuv_planes.resize(luma + luma / 2);
    }
    grow(yuv_area, reached, [&](std::int32_t y, std::int32_t first, std::int32_t end) {
        if (end > first) {
            const auto row = static_cast<std::size_t>(y);
            const auto column = static_cast<std::size_t>(first);
            const auto count = static_cast<std::size_t>(end - first);
            std::memcpy(own_luma(y) + column, frame.luma + row * frame.luma_stride + column, count);
            if (row % 2 == 0) {
                std::memcpy(own_chroma(y / 2) + column,
                            frame.chroma + row / 2 * frame.chroma_stride + column, count);
            }
        }
    });
    const float r = std::max(radius, 0.0F);
    const AlphaPlane& shape = masks.get({rect.width, rect.height, r}, [&] {
        return round_rect_mask(rect.width, rect.height, r, 0, 0, rect.width, rect.height);
    });
    const std::optional<AlphaPlane> faded = faded_mask(shape, paint.opacity);
    if (paint.drop_shadow) {
        const DropShadow& shadow = *paint.drop_shadow;
        const AlphaPlane& blurred = shadows.get({rect.width, rect.height, r, shadow.sigma},
                                                [&] { return blur_alpha(shape, shadow.sigma, *pool); });
        // Under the layer's full coverage its own pixels replace the
        // shadow: the rows between the corners and the columns between them.
        Interior covered;
        if (!faded) {
            const float corner_radius =
                std::min({r, static_cast<float>(rect.width) / 2.0F, static_cast<float>(rect.height) / 2.0F});
            const std::int32_t corner = corner_radius > 0.0F ? static_cast<std::int32_t>(std::ceil(corner_radius)) : 0;
            covered = {.wide = {rect.x, rect.y + corner, rect.width, rect.height - 2 * corner},
                       .tall = {rect.x + corner, rect.y, rect.width - 2 * corner, rect.height}};
        }
        shadow_yuv(blurred, blur_margin(shadow.sigma), rect, shadow, paint.opacity, covered);
    }
    const YuvImage& layer = *paint.yuv;
    layer_yuv(layer, static_cast<std::int32_t>(shift_x), static_cast<std::int32_t>(shift_y), rect,
              faded ? *faded : shape);
    return true;
}

void CpuCanvas::shadow_yuv(const AlphaPlane& blurred, std::int32_t margin, const PixelRect& rect,
                           const DropShadow& shadow, float opacity, const Interior& skip) {
    const PixelRect area{rect.x - margin + to_pixel(shadow.dx), rect.y - margin + to_pixel(shadow.dy), blurred.width,
                         blurred.height};
    const Rgba color = argb(shadow.color);
    const YuvColor yuv = yuv_of(color);
    // The colour's alpha as the solid pixman paints: 16 bits, then 8.
    const auto alpha = static_cast<std::uint32_t>(
        std::lround(static_cast<float>(color.alpha) * std::clamp(opacity, 0.0F, 1.0F)));
    const std::int32_t left = std::max(area.x, 0);
    const std::int32_t right = std::min(area.x + area.width, width);
    in_bands(area.y, area.y + area.height, [&](std::int32_t first_row, std::int32_t rows) {
        outside(skip, left, right, first_row, rows,
                [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
                    for (std::int32_t row = y; row < y + h; ++row) {
                        std::uint8_t* luma = own_luma(row);
                        const std::uint8_t* mask = blurred.row(row - area.y) - area.x;
                        for (std::int32_t column = x; column < x + w; ++column) {
                            luma[column] = mix(yuv.y, luma[column], std::uint32_t{mask[column]} * alpha, kFull);
                        }
                    }
                });
    });
    // Blocks of two rows: those whose four pixels all lie in the interior
    // keep the layer's chroma, which is drawn after. A block's weight is the
    // mean of its four pixels' (mask times alpha, the mask 0 outside the
    // plane); alpha is common to the four, so it multiplies their sum.
    const std::int32_t area_end = area.x + area.width;
    const auto mask_row = [&](std::int32_t y) -> const std::uint8_t* {
        return y >= area.y && y < area.y + area.height ? blurred.row(y - area.y) - area.x : nullptr;
    };
    const auto at = [&](const std::uint8_t* mask, std::int32_t x) -> std::uint32_t {
        return mask != nullptr && x >= area.x && x < area_end ? mask[x] : 0;
    };
    const std::int32_t first_block = std::max(0, area.y / 2);
    const std::int32_t end_block = std::min(height / 2, (area.y + area.height + 1) / 2);
    in_bands(first_block, end_block, [&](std::int32_t first, std::int32_t blocks) {
        for (std::int32_t block = first; block < first + blocks; ++block) {
            const std::int32_t y = block * 2;
            std::uint8_t* chroma = own_chroma(block);
            const std::uint8_t* upper = mask_row(y);
            const std::uint8_t* lower = mask_row(y + 1);
            // The even columns whose block lies in the interior on both rows.
            std::int32_t skip_first = right;
            std::int32_t skip_end = right;
            if (const auto inner = skip.span(y); inner == skip.span(y + 1) && inner.second > inner.first) {
                skip_first = (inner.first + 1) & ~1;
                skip_end = std::max(skip_first, inner.second & ~1);
            }
            // The columns whose pairs need no test of the plane's sides.
            const std::int32_t whole_first = area.x;
            const std::int32_t whole_end = area_end - 1;
            for (std::int32_t x = left & ~1; x < right; x += 2) {
                if (x >= skip_first && x < skip_end) {
                    x = skip_end - 2;
                    continue;
                }
                std::uint32_t sum = 0;
                if (x >= whole_first && x < whole_end) {
                    sum = (upper != nullptr ? std::uint32_t{upper[x]} + upper[x + 1] : 0) +
                          (lower != nullptr ? std::uint32_t{lower[x]} + lower[x + 1] : 0);
                } else {
                    sum = at(upper, x) + at(upper, x + 1) + at(lower, x) + at(lower, x + 1);
                }
                const std::uint32_t w = (sum * alpha + 2) / 4;
                if (w != 0) {
                    chroma[x] = mix(yuv.u, chroma[x], w, kFull);
                    chroma[x + 1] = mix(yuv.v, chroma[x + 1], w, kFull);
                }
            }
        }
    });
}

void CpuCanvas::layer_yuv(const YuvImage& frame, std::int32_t shift_x, std::int32_t shift_y, const PixelRect& rect,
                          const AlphaPlane& mask) {
    in_bands(rect.y, rect.y + rect.height, [&](std::int32_t first_row, std::int32_t rows) {
        for (std::int32_t y = first_row; y < first_row + rows; ++y) {
            const std::uint8_t* coverage = mask.row(y - rect.y);
            const std::uint8_t* from = frame.luma + static_cast<std::size_t>(y + shift_y) * frame.luma_stride +
                                       static_cast<std::size_t>(rect.x + shift_x);
            std::uint8_t* to = own_luma(y) + rect.x;
            const auto [full_first, full_end] = opaque_run(coverage, rect.width);
            for (std::int32_t x = 0; x < rect.width; ++x) {
                if (x == full_first && full_end > full_first) {
                    // The run under full coverage is the layer's own.
                    std::memcpy(to + x, from + x, static_cast<std::size_t>(full_end - full_first));
                    x = full_end - 1;
                    continue;
                }
                if (coverage[x] != 0) {
                    to[x] = mix(from[x], to[x], coverage[x], 255);
                }
            }
        }
    });
    in_bands(rect.y / 2, (rect.y + rect.height) / 2, [&](std::int32_t first, std::int32_t blocks) {
        for (std::int32_t block = first; block < first + blocks; ++block) {
            const std::int32_t y = block * 2;
            const std::uint8_t* upper = mask.row(y - rect.y);
            const std::uint8_t* lower = mask.row(y + 1 - rect.y);
            const std::uint8_t* from = frame.chroma + static_cast<std::size_t>((y + shift_y) / 2) * frame.chroma_stride +
                                       static_cast<std::size_t>(rect.x + shift_x);
            std::uint8_t* to = own_chroma(block) + rect.x;
            for (std::int32_t x = 0; x < rect.width; x += 2) {
                const std::uint32_t m = (upper[x] + upper[x + 1] + lower[x] + lower[x + 1] + 2) / 4;
                if (m == 255) {
                    to[x] = from[x];
                    to[x + 1] = from[x + 1];
                } else if (m != 0) {
                    to[x] = mix(from[x], to[x], m, 255);
                    to[x + 1] = mix(from[x + 1], to[x + 1], m, 255);
                }
            }
        }
    });
}

}  // namespace quorel_render::video::pipeline::cpu
