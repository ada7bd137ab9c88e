// The CPU canvas draws with pixman on a8b8g8r8 (R, G, B, A in memory, the
// decoder's order): pixman's SIMD paths for bilinear scaling with a mask
// cover a frame of that order onto a surface of that order.

#include "quorel_render/video/pipeline/canvas.hpp"

#include <pixman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "quorel_panic/panic.hpp"
#include "video/pipeline/alpha_plane.hpp"
#include "video/pipeline/canvas_state.hpp"
#include "video/pipeline/pixel_convert.hpp"
#include "video/pipeline/worker_pool.hpp"
#include "video/pipeline/zoom_blur_kernel.hpp"

namespace quorel_render::video::pipeline {

namespace {

struct ImageRelease {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, ImageRelease>;

// Allocation failures are the only way these can fail.
PixmanImage checked(pixman_image_t* image) {
    if (image == nullptr) {
        quorel_panic::panic("pixman could not create an image");
    }
    return PixmanImage(image);
}

// pixman never writes to an image it composites from; its API takes every
// image's memory as writable.
PixmanImage wrap_bits(pixman_format_code_t format, std::int32_t width, std::int32_t height, const void* bits,
                      std::size_t stride) {
    return checked(pixman_image_create_bits_no_clear(
        format, width, height, static_cast<std::uint32_t*>(const_cast<void*>(bits)), static_cast<int>(stride)));
}

PixmanImage wrap_alpha(const AlphaPlane& plane, std::int32_t first_row, std::int32_t rows) {
    return wrap_bits(PIXMAN_a8, plane.width, rows, plane.row(first_row), plane.stride);
}

PixmanImage solid(Rgba color, float opacity) {
    // pixman's colours are premultiplied, 16 bits a channel.
    const float alpha = static_cast<float>(color.alpha) / 255.0F * std::clamp(opacity, 0.0F, 1.0F);
    const auto channel = [&](std::uint8_t value) {
        return static_cast<std::uint16_t>(std::lround(static_cast<float>(value) * 257.0F * alpha));
    };
    const pixman_color_t premultiplied{channel(color.red), channel(color.green), channel(color.blue),
                                       static_cast<std::uint16_t>(std::lround(alpha * 65535.0F))};
    return checked(pixman_image_create_solid_fill(&premultiplied));
}

std::uint32_t premultiplied_pixel(Rgba color) {
    const auto channel = [&](std::uint8_t value) {
        return static_cast<std::uint32_t>((value * color.alpha + 127) / 255);
    };
    return channel(color.red) | channel(color.green) << 8 | channel(color.blue) << 16 |
           static_cast<std::uint32_t>(color.alpha) << 24;
}

Rgba argb(std::uint32_t color) {
    return {static_cast<std::uint8_t>(color >> 16), static_cast<std::uint8_t>(color >> 8),
            static_cast<std::uint8_t>(color), static_cast<std::uint8_t>(color >> 24)};
}

std::int32_t to_pixel(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<std::int32_t>(std::clamp(std::round(value), -1.0e9F, 1.0e9F));
}

// Whether every pixel of the frame that the source rectangle reaches is
// opaque, every one transparent, or neither. Decoded video is opaque; the
// placeholder of a layer without a clip is transparent.
enum class Coverage : std::uint8_t { Opaque, Transparent, Mixed };

Coverage frame_coverage(const LayerImage& image, const Rect& source) {
    const auto first_x = std::max(0, to_pixel(std::floor(source.left)));
    const auto first_y = std::max(0, to_pixel(std::floor(source.top)));
    const auto end_x = std::min(static_cast<std::int32_t>(image.width), to_pixel(std::ceil(source.right)));
    const auto end_y = std::min(static_cast<std::int32_t>(image.height), to_pixel(std::ceil(source.bottom)));
    if (end_x <= first_x || end_y <= first_y) {
        return Coverage::Transparent;
    }
    // A source reaching past the frame shows transparency there.
    const bool inside = first_x == to_pixel(std::floor(source.left)) && first_y == to_pixel(std::floor(source.top)) &&
                        end_x == to_pixel(std::ceil(source.right)) && end_y == to_pixel(std::ceil(source.bottom));
    std::uint32_t all = 0xFFFFFFFFU;
    std::uint32_t any = 0;
    for (std::int32_t y = first_y; y < end_y; ++y) {
        const std::uint8_t* row = image.pixels + static_cast<std::size_t>(y) * image.bytes_per_row;
        std::uint32_t row_all = 0xFFFFFFFFU;
        std::uint32_t row_any = 0;
        for (std::int32_t x = first_x; x < end_x; ++x) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, row + static_cast<std::size_t>(x) * 4, 4);
            row_all &= pixel;
            row_any |= pixel;
        }
        all &= row_all;
        any |= row_any;
        if ((all >> 24) != 0xFF && (any >> 24) != 0) {
            return Coverage::Mixed;
        }
    }
    if ((any >> 24) == 0) {
        return Coverage::Transparent;
    }
    return (all >> 24) == 0xFF && inside ? Coverage::Opaque : Coverage::Mixed;
}

// The picture a layer samples: the frame, or a reduced copy of the part it
// shows.
struct Picture {
    LayerImage image;
    Rect source;
};

// The layer's picture as a pixman source: its source rectangle mapped onto
// the destination, bilinear, transparent outside the picture.
PixmanImage layer_source(const Picture& picture, const Rect& destination) {
    const LayerImage& image = picture.image;
    PixmanImage source =
        wrap_bits(image.bgra ? PIXMAN_a8r8g8b8 : PIXMAN_a8b8g8r8, static_cast<std::int32_t>(image.width),
                  static_cast<std::int32_t>(image.height), image.pixels, image.bytes_per_row);
    const double step_x = static_cast<double>(picture.source.width()) / destination.width();
    const double step_y = static_cast<double>(picture.source.height()) / destination.height();
    pixman_transform_t transform;
    pixman_transform_init_identity(&transform);
    transform.matrix[0][0] = pixman_double_to_fixed(step_x);
    transform.matrix[0][2] = pixman_double_to_fixed(picture.source.left - destination.left * step_x);
    transform.matrix[1][1] = pixman_double_to_fixed(step_y);
    transform.matrix[1][2] = pixman_double_to_fixed(picture.source.top - destination.top * step_y);
    pixman_image_set_transform(source.get(), &transform);
    pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_NONE);
    pixman_image_set_filter(source.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0);
    return source;
}

// Rows [first, end) of `from` halved across (`across`) and down (`down`):
// each pixel the average of the two or four it covers, an odd last row or
// column counted twice.
void halve_rows(const LayerImage& from, bool across, bool down, std::uint32_t* to, std::uint32_t width,
                std::int32_t first, std::int32_t end) {
    for (std::int32_t y = first; y < end; ++y) {
        const std::uint32_t y0 = down ? static_cast<std::uint32_t>(y) * 2 : static_cast<std::uint32_t>(y);
        const std::uint32_t y1 = down ? std::min(y0 + 1, from.height - 1) : y0;
        const std::uint8_t* upper = from.pixels + static_cast<std::size_t>(y0) * from.bytes_per_row;
        const std::uint8_t* lower = from.pixels + static_cast<std::size_t>(y1) * from.bytes_per_row;
        auto* out = reinterpret_cast<std::uint8_t*>(to + static_cast<std::size_t>(y) * width);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t x0 = across ? x * 2 : x;
            const std::uint32_t x1 = across ? std::min(x0 + 1, from.width - 1) : x0;
            for (std::uint32_t c = 0; c < 4; ++c) {
                const std::uint32_t sum = upper[x0 * 4 + c] + upper[x1 * 4 + c] + lower[x0 * 4 + c] + lower[x1 * 4 + c];
                out[x * 4 + c] = static_cast<std::uint8_t>((sum + 2) / 4);
            }
        }
    }
}

struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The first `count` entries are kept, the most recently used first.
template <typename Key, typename Value>
class RecentCache {
public:
    explicit RecentCache(std::size_t count) : count_(count) {}

    template <typename Make>
    const Value& get(const Key& key, Make&& make) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].first == key) {
                std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                            entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                return entries_.front().second;
            }
        }
        if (entries_.size() == count_) {
            entries_.pop_back();
        }
        entries_.insert(entries_.begin(), {key, make()});
        return entries_.front().second;
    }

private:
    std::size_t count_;
    std::vector<std::pair<Key, Value>> entries_;
};

using MaskKey = std::tuple<std::int32_t, std::int32_t, float>;
using ShadowKey = std::tuple<std::int32_t, std::int32_t, float, float>;

class CpuCanvas final : public CanvasAccess::State {
public:
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint32_t> pixels;
    std::shared_ptr<WorkerPool> pool = WorkerPool::shared();
    // Layers keep their size between frames: their masks and the blurred
    // masks of opaque frames' shadows are made once.
    RecentCache<MaskKey, AlphaPlane> masks{8};
    RecentCache<ShadowKey, AlphaPlane> shadows{8};

    // Reduced pictures of layers drawn below half size, reused.
    std::array<std::vector<std::uint32_t>, 2> reductions;

    std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }

    // What the layer samples: below half size bilinear sampling would skip
    // texels, so the part of the frame it shows is halved (as mipmaps
    // would) until it is drawn at half size or more.
    Picture picture_of(const LayerPaint& paint) {
        Picture picture{paint.image, paint.source};
        const float destination_width = paint.destination.width();
        const float destination_height = paint.destination.height();
        const auto too_small = [&] {
            return std::pair{picture.source.width() > 2.0F * destination_width,
                             picture.source.height() > 2.0F * destination_height};
        };
        if (!too_small().first && !too_small().second) {
            return picture;
        }
        // The part shown, with a texel around it for the bilinear edges.
        const LayerImage& frame = paint.image;
        const auto left =
            std::clamp(to_pixel(std::floor(picture.source.left)) - 1, 0, static_cast<std::int32_t>(frame.width));
        const auto top =
            std::clamp(to_pixel(std::floor(picture.source.top)) - 1, 0, static_cast<std::int32_t>(frame.height));
        const auto right =
            std::clamp(to_pixel(std::ceil(picture.source.right)) + 1, left, static_cast<std::int32_t>(frame.width));
        const auto bottom =
            std::clamp(to_pixel(std::ceil(picture.source.bottom)) + 1, top, static_cast<std::int32_t>(frame.height));
        if (right - left < 2 || bottom - top < 2) {
            return picture;
        }
        picture.image.pixels =
            frame.pixels + static_cast<std::size_t>(top) * frame.bytes_per_row + static_cast<std::size_t>(left) * 4;
        picture.image.width = static_cast<std::uint32_t>(right - left);
        picture.image.height = static_cast<std::uint32_t>(bottom - top);
        picture.source = {picture.source.left - static_cast<float>(left), picture.source.top - static_cast<float>(top),
                          picture.source.right - static_cast<float>(left),
                          picture.source.bottom - static_cast<float>(top)};
        std::size_t level = 0;
        for (auto [across, down] = too_small();
             (across && picture.image.width > 1) || (down && picture.image.height > 1);
             std::tie(across, down) = too_small()) {
            across = across && picture.image.width > 1;
            down = down && picture.image.height > 1;
            const std::uint32_t width = across ? (picture.image.width + 1) / 2 : picture.image.width;
            const std::uint32_t height = down ? (picture.image.height + 1) / 2 : picture.image.height;
            std::vector<std::uint32_t>& target = reductions[level++ % reductions.size()];
            target.resize(static_cast<std::size_t>(width) * height);
            const LayerImage from = picture.image;
            const auto rows = static_cast<std::size_t>(height);
            const std::size_t bands = std::clamp<std::size_t>(rows / 16, 1, pool->concurrency());
            pool->run(bands, [&](std::size_t band) {
                halve_rows(from, across, down, target.data(), width, static_cast<std::int32_t>(band * rows / bands),
                           static_cast<std::int32_t>((band + 1) * rows / bands));
            });
            const float scale_x = across ? 0.5F : 1.0F;
            const float scale_y = down ? 0.5F : 1.0F;
            picture.image = {.pixels = reinterpret_cast<const std::uint8_t*>(target.data()),
                             .width = width,
                             .height = height,
                             .bytes_per_row = width * 4,
                             .bgra = from.bgra};
            picture.source = {picture.source.left * scale_x, picture.source.top * scale_y,
                              picture.source.right * scale_x, picture.source.bottom * scale_y};
        }
        return picture;
    }

    PixmanImage surface_rows(std::int32_t first_row, std::int32_t rows) {
        return wrap_bits(PIXMAN_a8b8g8r8, width, rows, pixels.data() + static_cast<std::size_t>(first_row) * width,
                         stride());
    }

    // Calls `band(first_row, rows)` for bands of [first, end) on the pool.
    template <typename Band>
    void in_bands(std::int32_t first, std::int32_t end, Band&& band) {
        first = std::max(first, 0);
        end = std::min(end, height);
        if (end <= first) {
            return;
        }
        constexpr std::int32_t kLeastRows = 16;
        const auto rows = static_cast<std::size_t>(end - first);
        const std::size_t count = std::clamp<std::size_t>(rows / kLeastRows, 1, pool->concurrency());
        pool->run(count, [&](std::size_t index) {
            const auto begin = first + static_cast<std::int32_t>(index * rows / count);
            const auto stop = first + static_cast<std::int32_t>((index + 1) * rows / count);
            band(begin, stop - begin);
        });
    }

    void draw_shadow(const AlphaPlane& blurred, std::int32_t margin, const PixelRect& rect, const DropShadow& shadow,
                     float opacity) {
        const PixelRect area{rect.x - margin + to_pixel(shadow.dx), rect.y - margin + to_pixel(shadow.dy),
                             blurred.width, blurred.height};
        // Only the part of the plane on the canvas: a band's mask rows start
        // at the top of what is drawn.
        const std::int32_t skipped = std::max(0, -area.y);
        const PixelRect drawn{area.x, area.y + skipped, area.width, area.height - skipped};
        if (drawn.height <= 0) {
            return;
        }
        in_bands(drawn.y, drawn.y + drawn.height, [&](std::int32_t first_row, std::int32_t rows) {
            PixmanImage color = solid(argb(shadow.color), opacity);
            PixmanImage target = surface_rows(first_row, rows);
            PixmanImage mask = wrap_alpha(blurred, first_row - area.y, rows);
            pixman_image_composite32(PIXMAN_OP_OVER, color.get(), mask.get(), target.get(), 0, 0, 0, 0, drawn.x, 0,
                                     drawn.width, rows);
        });
    }

    // An RGBA picture of `rect`'s size composited over the canvas at `rect`,
    // with its shadow first when the paint has one.
    void draw_picture(const std::vector<std::uint32_t>& picture, const PixelRect& rect, const LayerPaint& paint) {
        const std::size_t picture_stride = static_cast<std::size_t>(rect.width) * 4;
        if (paint.drop_shadow) {
            AlphaPlane alpha(rect.width, rect.height);
            for (std::int32_t y = 0; y < rect.height; ++y) {
                const std::uint32_t* row = picture.data() + static_cast<std::size_t>(y) * rect.width;
                for (std::int32_t x = 0; x < rect.width; ++x) {
                    alpha.row(y)[x] = static_cast<std::uint8_t>(row[x] >> 24);
                }
            }
            const AlphaPlane blurred = blur_alpha(alpha, paint.drop_shadow->sigma, *pool);
            draw_shadow(blurred, blur_margin(paint.drop_shadow->sigma), rect, *paint.drop_shadow, 1.0F);
        }
        const std::int32_t skipped = std::max(0, -rect.y);
        in_bands(rect.y + skipped, rect.y + rect.height, [&](std::int32_t first_row, std::int32_t rows) {
            PixmanImage source =
                wrap_bits(PIXMAN_a8b8g8r8, rect.width, rows,
                          picture.data() + static_cast<std::size_t>(first_row - rect.y) * rect.width, picture_stride);
            PixmanImage target = surface_rows(first_row, rows);
            pixman_image_composite32(PIXMAN_OP_OVER, source.get(), nullptr, target.get(), 0, 0, 0, 0, rect.x, 0,
                                     rect.width, rows);
        });
    }

    void draw_layer(const PixelRect& whole, float radius, const LayerPaint& paint) {
        const Coverage coverage = frame_coverage(paint.image, paint.source);
        if (coverage == Coverage::Transparent) {
            return;
        }
        // A layer reaching far beyond the canvas is drawn (and casts its
        // shadow) only where that can show, so that its mask stays small.
        constexpr std::int32_t kReach = 128;
        const std::int64_t left = std::max<std::int64_t>(whole.x, -kReach);
        const std::int64_t top = std::max<std::int64_t>(whole.y, -kReach);
        const std::int64_t right =
            std::min<std::int64_t>(std::int64_t{whole.x} + whole.width, std::int64_t{width} + kReach);
        const std::int64_t bottom =
            std::min<std::int64_t>(std::int64_t{whole.y} + whole.height, std::int64_t{height} + kReach);
        if (right <= left || bottom <= top) {
            return;
        }
        const PixelRect rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                             static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
        const bool clipped = rect.width != whole.width || rect.height != whole.height;
        std::optional<AlphaPlane> window;
        if (clipped) {
            window = round_rect_mask(whole.width, whole.height, radius, rect.x - whole.x, rect.y - whole.y, rect.width,
                                     rect.height);
        }
        const AlphaPlane& shape = clipped ? *window : masks.get({rect.width, rect.height, radius}, [&] {
            return round_rect_mask(rect.width, rect.height, radius, 0, 0, rect.width, rect.height);
        });
        std::optional<AlphaPlane> faded;
        if (paint.opacity < 1.0F) {
            faded = shape;
            const auto scale = static_cast<std::uint32_t>(std::lround(paint.opacity * 256.0F));
            for (std::uint8_t& value : faded->bytes) {
                value = static_cast<std::uint8_t>((value * scale + 128) >> 8);
            }
        }
        const AlphaPlane& mask = faded ? *faded : shape;

        if (paint.drop_shadow && (coverage == Coverage::Mixed || clipped)) {
            // The shadow follows the drawn alpha: draw the layer apart first.
            std::vector<std::uint32_t> picture(static_cast<std::size_t>(rect.width) * rect.height);
            PixmanImage source = layer_source(picture_of(paint), paint.destination);
            PixmanImage target = wrap_bits(PIXMAN_a8b8g8r8, rect.width, rect.height, picture.data(),
                                           static_cast<std::size_t>(rect.width) * 4);
            PixmanImage mask_image = wrap_alpha(mask, 0, rect.height);
            pixman_image_composite32(PIXMAN_OP_SRC, source.get(), mask_image.get(), target.get(), rect.x, rect.y, 0, 0,
                                     0, 0, rect.width, rect.height);
            draw_picture(picture, rect, paint);
            return;
        }
        if (paint.drop_shadow) {
            const DropShadow& shadow = *paint.drop_shadow;
            const AlphaPlane& blurred = shadows.get({rect.width, rect.height, radius, shadow.sigma},
                                                    [&] { return blur_alpha(shape, shadow.sigma, *pool); });
            draw_shadow(blurred, blur_margin(shadow.sigma), rect, shadow, paint.opacity);
        }
        const std::int32_t skipped = std::max(0, -rect.y);
        const PixelRect drawn{rect.x, rect.y + skipped, rect.width, rect.height - skipped};
        const Picture picture = picture_of(paint);
        in_bands(drawn.y, drawn.y + drawn.height, [&](std::int32_t first_row, std::int32_t rows) {
            PixmanImage source = layer_source(picture, paint.destination);
            PixmanImage target = surface_rows(first_row, rows);
            PixmanImage mask_image = wrap_alpha(mask, first_row - rect.y, rows);
            pixman_image_composite32(PIXMAN_OP_OVER, source.get(), mask_image.get(), target.get(), rect.x, first_row, 0,
                                     0, rect.x, 0, rect.width, rows);
        });
    }

    void draw_zoomed(const LayerPaint& paint) {
        const ZoomBlurFilter& filter = *paint.zoom_blur;
        const PixelRegion region = zoom_blur_region(filter, width, height);
        if (region.width <= 0 || region.height <= 0 || !(paint.opacity > 0.0F)) {
            return;
        }
        std::vector<std::uint32_t> picture(static_cast<std::size_t>(region.width) * region.height);
        const std::size_t picture_stride = static_cast<std::size_t>(region.width) * 4;
        const auto rows = static_cast<std::size_t>(region.height);
        const std::size_t count = std::min(rows, pool->concurrency() * 4);
        pool->run(count, [&](std::size_t index) {
            zoom_blur_rows(filter, paint.image, paint.source, paint.destination, paint.opacity, region,
                           static_cast<std::int32_t>(index * rows / count),
                           static_cast<std::int32_t>((index + 1) * rows / count),
                           reinterpret_cast<std::uint8_t*>(picture.data()), picture_stride);
        });
        draw_picture(picture, {region.x, region.y, region.width, region.height}, paint);
    }

    void fill(Rgba color) override {
        const std::uint32_t pixel = premultiplied_pixel(color);
        in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
            const auto begin = pixels.begin() + static_cast<std::ptrdiff_t>(first_row) * width;
            std::fill(begin, begin + static_cast<std::ptrdiff_t>(rows) * width, pixel);
        });
    }

    void fill_linear_gradient(Point start, Point end, Rgba from, Rgba to) override {
        const auto stop_color = [](Rgba color) {
            const auto channel = [&](std::uint8_t value) {
                return static_cast<std::uint16_t>(std::uint32_t{value} * color.alpha * 257 / 255);
            };
            return pixman_color_t{channel(color.red), channel(color.green), channel(color.blue),
                                  static_cast<std::uint16_t>(color.alpha * 257)};
        };
        const pixman_gradient_stop_t stops[] = {{pixman_int_to_fixed(0), stop_color(from)},
                                                {pixman_int_to_fixed(1), stop_color(to)}};
        const pixman_point_fixed_t p1{pixman_double_to_fixed(start.x), pixman_double_to_fixed(start.y)};
        const pixman_point_fixed_t p2{pixman_double_to_fixed(end.x), pixman_double_to_fixed(end.y)};
        const bool opaque = from.alpha == 255 && to.alpha == 255;
        // Every band gets images of its own: pixman notes what it learns of an
        // image in the image.
        in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
            PixmanImage gradient = checked(pixman_image_create_linear_gradient(&p1, &p2, stops, 2));
            pixman_image_set_repeat(gradient.get(), PIXMAN_REPEAT_PAD);
            PixmanImage target = surface_rows(first_row, rows);
            pixman_image_composite32(opaque ? PIXMAN_OP_SRC : PIXMAN_OP_OVER, gradient.get(), nullptr, target.get(), 0,
                                     first_row, 0, 0, 0, 0, width, rows);
        });
    }

    void draw_round_rect(const Rect& rect, float radius, const LayerPaint& paint) override {
        if (paint.zoom_blur) {
            // The zoom blur replaces the layer's own drawing and cuts its
            // corners itself.
            draw_zoomed(paint);
            return;
        }
        const std::int32_t left = to_pixel(rect.left);
        const std::int32_t top = to_pixel(rect.top);
        const PixelRect pixels{left, top, to_pixel(rect.right) - left, to_pixel(rect.bottom) - top};
        if (pixels.width <= 0 || pixels.height <= 0 || !(paint.opacity > 0.0F) || !(paint.destination.width() > 0.0F) ||
            !(paint.destination.height() > 0.0F)) {
            return;
        }
        draw_layer(pixels, std::max(radius, 0.0F), paint);
    }

    std::uint32_t surface_width() const override { return static_cast<std::uint32_t>(width); }
    std::uint32_t surface_height() const override { return static_cast<std::uint32_t>(height); }

    std::span<const std::uint8_t> rgba_pixels() override {
        return {reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size() * 4};
    }

    bool read_bgra(std::span<std::byte> out) override {
        if (out.size() != pixels.size() * 4) {
            quorel_panic::panic("A read-back buffer of {} bytes for {} pixels", out.size(), pixels.size());
        }
        in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
            const std::size_t begin = static_cast<std::size_t>(first_row) * width;
            rgba_to_bgra(reinterpret_cast<const std::uint8_t*>(pixels.data() + begin),
                         reinterpret_cast<std::uint8_t*>(out.data()) + begin * 4, static_cast<std::size_t>(rows) * width);
        });
        return true;
    }
};

}  // namespace

Canvas::Canvas(std::unique_ptr<State> state) : state_(std::move(state)) {}
Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;
Canvas::~Canvas() = default;

std::expected<Canvas, std::string> Canvas::create(std::int32_t width, std::int32_t height) {
    const auto failure = [&] {
        return std::unexpected("Unable to create raster surface with dimensions " + std::to_string(width) + "x" +
                               std::to_string(height));
    };
    // Rows are addressed with an int stride, as pixman does.
    if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() / 4 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > (std::uint64_t{1} << 29)) {
        return failure();
    }
    auto state = std::make_unique<CpuCanvas>();
    state->width = width;
    state->height = height;
    try {
        state->pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    } catch (const std::bad_alloc&) {
        return failure();
    }
    return Canvas(std::move(state));
}

std::uint32_t Canvas::width() const { return state_->surface_width(); }
std::uint32_t Canvas::height() const { return state_->surface_height(); }

void Canvas::fill(Rgba color) { state_->fill(color); }

void Canvas::fill_linear_gradient(Point start, Point end, Rgba from, Rgba to) {
    state_->fill_linear_gradient(start, end, from, to);
}

void Canvas::draw_round_rect(const Rect& rect, float radius, const LayerPaint& paint) {
    state_->draw_round_rect(rect, radius, paint);
}

std::span<const std::uint8_t> Canvas::pixels() const { return state_->rgba_pixels(); }

void Canvas::read_bgra(std::span<std::byte> out) const {
    if (!state_->read_bgra(out)) {
        quorel_panic::panic("The canvas's picture could not be read");
    }
}

}  // namespace quorel_render::video::pipeline
