// The CPU canvas's drawing: layers with their masks and shadows, the
// gradient background, the order of a frame's layers, the BGRA read-back.

#include "video/pipeline/cpu_canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorel_panic/panic.hpp"
#include "video/pipeline/pixel_convert.hpp"

namespace quorel_render::video::pipeline::cpu {

// Drawing calls end as pixman composites over bands of rows on the worker pool, each band wrapping
// its own images. Opaque content is put off where possible: a background waits in `pending_fill`,
// and frames stay in `kept` or `parts`. A path that writes `pixels` therefore first uncovers the
// area it will change, then settles the pending background, then composites. `draw_round_rect`
// picks one layer's route: kept, composed as NV12, zoom-blurred or handed to `draw_layer`, where a
// shadow goes down before its picture. `read_bgra` resolves what is still put off and converts the
// result.
void CpuCanvas::draw_shadow(const AlphaPlane& blurred, std::int32_t margin, const PixelRect& rect, const DropShadow& shadow,
                 float opacity, const Interior& skip) {
    // The blurred plane reaches `margin` beyond the layer on each side, so its origin lies that
    // far up and left of the layer, moved by the shadow's offset: a layer at x 100 with margin 24
    // and dx 8 puts the plane at 84.
    const PixelRect area{rect.x - margin + to_pixel(shadow.dx), rect.y - margin + to_pixel(shadow.dy),
                         blurred.width, blurred.height};
    // Only the part of the plane on the canvas: a band's mask rows start
    // at the top of what is drawn.
    const std::int32_t skipped = std::max(0, -area.y);
    // With `area.y` at -10 and 50 rows, drawing starts at canvas row 0 with 40 rows left. Rows
    // below the canvas are cut by `in_bands`.
    const PixelRect drawn{area.x, area.y + skipped, area.width, area.height - skipped};
    if (drawn.height <= 0) {
        return;
    }
    in_bands(drawn.y, drawn.y + drawn.height, [&](std::int32_t first_row, std::int32_t rows) {
        PixmanImage color = solid(argb(shadow.color), opacity);
        PixmanImage target = surface_rows(first_row, rows);
        // Mask rows count from the plane's own top, not the canvas's: with `area.y` at -10, the
        // band starting at row 0 reads from plane row 10.
        PixmanImage mask = wrap_alpha(blurred, first_row - area.y, rows);
        // The layer's own interior covers its shadow there.
        outside(skip, drawn.x, drawn.x + drawn.width, first_row, rows,
                [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
                    // Pieces come in canvas coordinates, while mask and target both begin at the
                    // band's first row, hence `y - first_row` for each.
                    pixman_image_composite32(PIXMAN_OP_OVER, color.get(), mask.get(), target.get(), 0, 0,
                                             x - drawn.x, y - first_row, x, y - first_row, w, h);
                });
    });
}

void CpuCanvas::draw_picture(const std::uint32_t* picture, const PixelRect& rect, const LayerPaint& paint,
                  const PictureAlpha* known, const AlphaPlane* shadow_mask) {
    const std::size_t picture_stride = static_cast<std::size_t>(rect.width) * 4;
    if (paint.drop_shadow) {
        std::optional<PictureAlpha> made;
        // Without `known` the alpha is worked out here, and its plane goes to the spares at the
        // end. A caller's stays the caller's.
        if (known == nullptr) {
            made = picture_alpha(picture, rect);
        }
        const PictureAlpha& alpha = known != nullptr ? *known : *made;
        // Where the picture is opaque it covers its shadow: the shadow
        // is neither blurred nor drawn there.
        const PixelRect& covered = alpha.opaque;
        const DropShadow& shadow = *paint.drop_shadow;
        const std::int32_t margin = blur_margin(shadow.sigma);
        // `covered` counts from the picture's top left, `skip` from the canvas's. An empty one has
        // no width, so `outside` then leaves nothing out.
        const PixelRect skip{covered.x + rect.x, covered.y + rect.y, covered.width, covered.height};
        if (shadow_mask != nullptr) {
            draw_shadow(*shadow_mask, margin, rect, shadow, 1.0F, Interior{.wide = skip, .tall = skip});
        } else {
            // The box is the covered part in the blurred plane's coordinates, the inverse of the
            // placement in `draw_shadow`. With `covered.x` 10, margin 24 and dx 4 it starts at
            // column 30, which is drawn at rect.x - 24 + 4 + 30, again 10 into the picture.
            AlphaPlane blurred =
                blur_alpha(alpha.alpha, shadow.sigma, *pool,
                           PlaneBox{covered.x + margin - to_pixel(shadow.dx), covered.y + margin - to_pixel(shadow.dy),
                                    covered.width, covered.height},
                           &spare_planes);
            draw_shadow(blurred, margin, rect, shadow, 1.0F, Interior{.wide = skip, .tall = skip});
            spare_planes.give(std::move(blurred));
        }
        if (made) {
            spare_planes.give(std::move(made->alpha));
        }
    }
    const std::int32_t skipped = std::max(0, -rect.y);
    in_bands(rect.y + skipped, rect.y + rect.height, [&](std::int32_t first_row, std::int32_t rows) {
        // Each band's image starts at its own row of the picture: with `rect.y` at -5, the band at
        // canvas row 0 starts at picture row 5.
        PixmanImage source =
            wrap_bits(PIXMAN_a8b8g8r8, rect.width, rows,
                      picture + static_cast<std::size_t>(first_row - rect.y) * rect.width, picture_stride);
        PixmanImage target = surface_rows(first_row, rows);
        pixman_image_composite32(PIXMAN_OP_OVER, source.get(), nullptr, target.get(), 0, 0, 0, 0, rect.x, 0,
                                 rect.width, rows);
    });
}

std::optional<AlphaPlane> CpuCanvas::faded_mask(const AlphaPlane& shape, float opacity) {
    // Written as a negation so that a NaN opacity also counts as unfaded.
    if (!(opacity < 1.0F)) {
        return std::nullopt;
    }
    // A copy, because `shape` may be an entry of `masks`, which later layers use at other
    // opacities.
    AlphaPlane faded = shape;
    const auto scale = static_cast<std::uint32_t>(std::lround(opacity * 256.0F));
    for (std::uint8_t& value : faded.bytes) {
        // Fixed point with 256 as one, rounded: at opacity 0.5 the scale is 128 and 255 becomes
        // (32640 + 128) >> 8 = 128. At a scale of 256 a value stays as it is, so the result always
        // fits a byte.
        value = static_cast<std::uint8_t>((value * scale + 128) >> 8);
    }
    return faded;
}

// Relies on `draw_round_rect` for a rectangle that isn't empty, a radius of at least 0, an opacity
// above 0 and an already uncovered area. `settle` is left to this method, since only here is the
// interior known.
void CpuCanvas::draw_layer(const PixelRect& whole, float radius, const LayerPaint& paint) {
    const Coverage coverage = coverage_of(paint);
    if (coverage == Coverage::Transparent) {
        return;
    }
    // A layer reaching far beyond the canvas is drawn (and casts its
    // shadow) only where that can show, so that its mask stays small.
    constexpr std::int32_t kReach = 128;
    // The sums are taken in 64 bits, as position plus size may pass the 32-bit range. On a canvas
    // 1920 wide, a layer at x -500 and 4000 wide is cut to columns -128 to 2048.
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
        // The window is cut from the whole layer's shape, so corners keep their true places and
        // the cut sides stay straight. It isn't cached: the key of `masks` has no room for the
        // window's offset.
        window = round_rect_mask(whole.width, whole.height, radius, rect.x - whole.x, rect.y - whole.y, rect.width,
                                 rect.height);
    }
    const AlphaPlane& shape = clipped ? *window : masks.get({rect.width, rect.height, radius}, [&] {
        return round_rect_mask(rect.width, rect.height, radius, 0, 0, rect.width, rect.height);
    });
    const std::optional<AlphaPlane> faded = faded_mask(shape, paint.opacity);
    const AlphaPlane& mask = faded ? *faded : shape;

    if (paint.drop_shadow && (coverage == Coverage::Mixed || clipped)) {
        settle();
        // The shadow follows the drawn alpha: draw the layer apart first.
        std::vector<std::uint32_t> picture(static_cast<std::size_t>(rect.width) * rect.height);
        const LayerSource source = layer_source(picture_of(paint), paint.destination);
        PixmanImage target = wrap_bits(PIXMAN_a8b8g8r8, rect.width, rect.height, picture.data(),
                                       static_cast<std::size_t>(rect.width) * 4);
        PixmanImage mask_image = wrap_alpha(mask, 0, rect.height);
        // The mask, opacity included, goes into the picture's own alpha here. That is why
        // `draw_picture` takes no mask and draws the shadow at opacity 1.
        pixman_image_composite32(PIXMAN_OP_SRC, source.image.get(), mask_image.get(), target.get(),
                                 rect.x + source.offset_x, rect.y + source.offset_y, 0, 0, 0, 0, rect.width,
                                 rect.height);
        draw_picture(picture.data(), rect, paint);
        return;
    }
    const Picture picture = picture_of(paint);
    // An empty interior sends the whole layer through the masked OVER below and makes `settle`
    // paint all of the background.
    const Interior interior = coverage == Coverage::Opaque && !faded && !clipped
                                  ? interior_of(rect, radius, picture, paint.destination)
                                  : Interior{};
    // The pending background is not painted in the interior, so every interior pixel on the canvas
    // must be copied or kept below; otherwise old pixels would show there.
    settle(interior);
    if (paint.drop_shadow) {
        const DropShadow& shadow = *paint.drop_shadow;
        // Blurred from the unfaded `shape`, with opacity, colour and offset applied only when
        // drawn. A layer that moves or fades thus reuses the same entry.
        const AlphaPlane& blurred = shadows.get({rect.width, rect.height, radius, shadow.sigma},
                                                [&] { return blur_alpha(shape, shadow.sigma, *pool); });
        draw_shadow(blurred, blur_margin(shadow.sigma), rect, shadow, paint.opacity, interior);
    }
    const std::int32_t skipped = std::max(0, -rect.y);
    const PixelRect drawn{rect.x, rect.y + skipped, rect.width, rect.height - skipped};
    // The interior's rows between the corners, of a frame at its own size,
    // stay in the frame for the read-back.
    const PixelRect& wide = interior.wide;
    const bool kept_wide = wide.width > 0 && wide.height > 0 &&
                           keep_part(wide, paint, picture, layer_source(picture, paint.destination));
    in_bands(drawn.y, drawn.y + drawn.height, [&](std::int32_t first_row, std::int32_t rows) {
        const LayerSource source = layer_source(picture, paint.destination);
        PixmanImage target = surface_rows(first_row, rows);
        PixmanImage mask_image = wrap_alpha(mask, first_row - rect.y, rows);
        // In the interior OVER under a full mask gives the picture's own
        // pixel: it is copied there, without the blend and the mask's
        // reads.
        inside(interior, rect.x, rect.x + rect.width, first_row, rows,
               [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
                   // Only a piece wholly within the wide rows is left out; one that goes beyond
                   // them is copied whole.
                   if (kept_wide && y >= wide.y && y + h <= wide.y + wide.height) {
                       return;
                   }
                   pixman_image_composite32(PIXMAN_OP_SRC, source.image.get(), nullptr, target.get(),
                                            x + source.offset_x, y + source.offset_y, 0, 0, x, y - first_row, w, h);
               });
        outside(interior, rect.x, rect.x + rect.width, first_row, rows,
                [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
                    pixman_image_composite32(PIXMAN_OP_OVER, source.image.get(), mask_image.get(), target.get(),
                                             x + source.offset_x, y + source.offset_y, x - rect.x, y - first_row, x,
                                             y - first_row, w, h);
                });
    });
}

void CpuCanvas::fill_linear_gradient(Point start, Point end, Rgba from, Rgba to) {
    next_frame();
    const LinearGradient gradient(start, end, from, to);
    // With both stops opaque the blend is opaque throughout, so nothing below can show and
    // painting can wait for the first layer.
    if (from.alpha == 255 && to.alpha == 255) {
        // Replaces every pixel, as a solid fill does.
        forget_kept();
        parts.clear();
        pending_fill = gradient;
        return;
    }
    // A translucent gradient blends with what lies below, so kept pixels and a pending background
    // must be in `pixels` first.
    uncover_all();
    settle();
    in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
        PixmanImage image = gradient.image();
        PixmanImage target = surface_rows(first_row, rows);
        // The gradient's points are canvas coordinates, so a band starting at row 540 samples from
        // y 540 and continues the band above.
        pixman_image_composite32(PIXMAN_OP_OVER, image.get(), nullptr, target.get(), 0, first_row, 0, 0, 0, 0,
                                 width, rows);
    });
}

void CpuCanvas::draw_round_rect(const Rect& rect, float radius, const LayerPaint& paint) {
    if (paint.yuv) {
        // Kept where it covers the canvas at its own size; anywhere else
        // it is drawn as RGBA.
        const std::int32_t left = to_pixel(rect.left);
        const std::int32_t top = to_pixel(rect.top);
        const PixelRect pixels{left, top, to_pixel(rect.right) - left, to_pixel(rect.bottom) - top};
        if (!paint.zoom_blur && paint.destination.width() > 0.0F && paint.destination.height() > 0.0F &&
            (keep_covering_frame(pixels, radius, paint) || compose_yuv(pixels, radius, paint))) {
            return;
        }
        // `rgba` owns the pixels its paint draws from and must outlive the nested call.
        const RgbaPaint rgba = rgba_paint(paint);
        draw_round_rect(rect, radius, rgba.paint);
        return;
    }
    if (paint.zoom_blur) {
        // The zoom blur replaces the layer's own drawing and cuts its
        // corners itself.
        if (auto zoomed = zoom_picture(paint)) {
            draw_zoomed(*zoomed, paint);
            give_back(*zoomed);
        }
        return;
    }
    const std::int32_t left = to_pixel(rect.left);
    const std::int32_t top = to_pixel(rect.top);
    // The size is the difference of the two converted edges, so layers sharing an edge value meet
    // without gap or overlap.
    const PixelRect pixels{left, top, to_pixel(rect.right) - left, to_pixel(rect.bottom) - top};
    // The negated comparisons turn away NaN as well as zero and negative values.
    if (pixels.width <= 0 || pixels.height <= 0 || !(paint.opacity > 0.0F) || !(paint.destination.width() > 0.0F) ||
        !(paint.destination.height() > 0.0F)) {
        return;
    }
    if (keep_covering_frame(pixels, radius, paint)) {
        return;
    }
    // Comes after the attempt to keep the frame, which would make this copying needless, and
    // before drawing, as kept pixels would otherwise hide the layer. The area includes the
    // shadow's.
    uncover(reach(pixels, paint));
    draw_layer(pixels, std::max(radius, 0.0F), paint);
}

void CpuCanvas::draw_round_rects(std::span<const RoundRectDraw> draws) {
    // The zoom-blurred layers' pictures first, the topmost first: where
    // one is opaque, the layers below it are not worked out.
    std::vector<std::optional<ZoomedPicture>> zoomed(draws.size());
    // The zoom blur reads RGBA.
    std::vector<std::optional<RgbaPaint>> converted(draws.size());
    const auto paint_of = [&](std::size_t i) -> const LayerPaint& {
        return converted[i] ? converted[i]->paint : *draws[i].paint;
    };
    PixelRect covered;
    // Counts down from the last draw to 0; the test before the decrement keeps the unsigned index
    // from wrapping, also with no draws.
    for (std::size_t i = draws.size(); i-- > 0;) {
        if (!draws[i].paint->zoom_blur) {
            continue;
        }
        if (draws[i].paint->yuv) {
            converted[i] = rgba_paint(*draws[i].paint);
        }
        zoomed[i] = zoom_picture(paint_of(i), covered);
        if (zoomed[i]) {
            const PixelRect& opaque = zoomed[i]->alpha.opaque;
            // Only the largest opaque rectangle so far is held, since a box around two could take
            // in pixels neither covers: 100 x 100 replaces 50 x 150.
            if (std::int64_t{opaque.width} * opaque.height > std::int64_t{covered.width} * covered.height) {
                covered = {opaque.x + zoomed[i]->rect.x, opaque.y + zoomed[i]->rect.y, opaque.width,
                           opaque.height};
            }
        }
    }
    // Drawing itself runs bottom to top. A zoom-blurred layer without a picture matches neither
    // branch and draws nothing.
    for (std::size_t i = 0; i < draws.size(); ++i) {
        if (zoomed[i]) {
            draw_zoomed(*zoomed[i], paint_of(i));
        } else if (!draws[i].paint->zoom_blur) {
            draw_round_rect(draws[i].rect, draws[i].radius, *draws[i].paint);
        }
        if (zoomed[i]) {
            give_back(*zoomed[i]);
            zoomed[i].reset();
        }
    }
}

bool CpuCanvas::read_bgra(std::span<std::byte> out) {
    if (out.size() != pixels.size() * 4) {
        quorel_panic::panic("A read-back buffer of {} bytes for {} pixels", out.size(), pixels.size());
    }
    // Only the covering frame is copied in; `bgra_row` reads the parts from their frames.
    uncover_frame({0, 0, width, height});
    settle();
    in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
        const std::size_t begin = static_cast<std::size_t>(first_row) * width;
        // Without parts a band is one unbroken run of pixels and converts in a single call.
        if (parts.empty()) {
            rgba_to_bgra(reinterpret_cast<const std::uint8_t*>(pixels.data() + begin),
                         reinterpret_cast<std::uint8_t*>(out.data()) + begin * 4,
                         static_cast<std::size_t>(rows) * width);
            return;
        }
        for (std::int32_t y = first_row; y < first_row + rows; ++y) {
            bgra_row(y, reinterpret_cast<std::uint8_t*>(out.data()) + static_cast<std::size_t>(y) * width * 4);
        }
    });
    return true;
}

}  // namespace quorel_render::video::pipeline::cpu
