// The pictures a CPU canvas samples: a frame's coverage, its reduced copies
// below half size, NV12 converted to RGBA, and zoom-blurred pictures.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorel_panic/panic.hpp"
#include "video/pipeline/cpu_canvas.hpp"
#include "video/pipeline/frame_reduction.hpp"
#include "video/pipeline/pixel_convert.hpp"

namespace quorel_render::video::pipeline::cpu {

// Measured coverages are kept in `coverages` and found again by frame, pixel pointer and source
// together, so the same frame with other pixels or another source rectangle is measured anew. An
// opaque image or a paint without a frame bypasses the kept entries both ways: it neither reads
// nor replaces one.
Coverage CpuCanvas::coverage_of(const LayerPaint& paint) {
    if (!paint.frame || paint.image.opaque) {
        return frame_coverage(paint.image, paint.source, *pool);
    }
    for (const std::optional<KnownCoverage>& known : coverages) {
        if (known && known->frame == paint.frame && known->pixels == paint.image.pixels &&
            known->source == paint.source) {
            return known->coverage;
        }
    }
    const Coverage coverage = frame_coverage(paint.image, paint.source, *pool);
    // Rotating the reversed range by one brings the last entry to the front, where the next line
    // overwrites it: A, B, C becomes C, A, B and then N, A, B. The entry measured longest ago
    // drops out; a hit above does not move its entry forward.
    std::rotate(coverages.rbegin(), coverages.rbegin() + 1, coverages.rend());
    coverages.front() = KnownCoverage{paint.frame, paint.image.pixels, paint.source, coverage};
    return coverage;
}

// Hands over the first spare buffer that is large enough, which may be larger than asked, or
// allocates a new one. Either way the contents are undefined, so the caller must write every pixel
// before reading any.
std::unique_ptr<std::uint32_t[]> CpuCanvas::take_picture(std::size_t size) {
    for (auto it = spare_pictures.begin(); it != spare_pictures.end(); ++it) {
        if (it->size >= size) {
            std::unique_ptr<std::uint32_t[]> pixels = std::move(it->pixels);
            spare_pictures.erase(it);
            return pixels;
        }
    }
    return std::make_unique_for_overwrite<std::uint32_t[]>(size);
}

// Takes the buffers out of `zoomed` for later pictures, so it must not be drawn after this call.
void CpuCanvas::give_back(ZoomedPicture& zoomed) {
    // Two layers' pictures at most: a transition moves two or three.
    constexpr std::size_t kKept = 3;
    // The smallest spare makes room, as larger ones satisfy more requests: with 100, 400 and 900
    // kept, a returned 400 pushes out the 100. The returned buffer itself is kept whatever its
    // size.
    if (spare_pictures.size() == kKept) {
        spare_pictures.erase(std::min_element(spare_pictures.begin(), spare_pictures.end(),
                                              [](const auto& a, const auto& b) { return a.size < b.size; }));
    }
    spare_pictures.push_back({std::move(zoomed.pixels), zoomed.size});
    spare_planes.give(std::move(zoomed.alpha.alpha));
    // Moving the plane out leaves the optional engaged, so it is reset to stop it from passing for
    // a shadow that is still there.
    if (zoomed.shadow) {
        spare_planes.give(std::move(*zoomed.shadow));
        zoomed.shadow.reset();
    }
}

// Needs `paint.yuv` to be set. The returned paint points into the converted pixels without owning
// them; the shared pointer returned beside it keeps them alive even when `last_converted` moves on
// to another frame.
CpuCanvas::RgbaPaint CpuCanvas::rgba_paint(const LayerPaint& paint) {
    const YuvImage& yuv = *paint.yuv;
    const std::uint32_t frame_width = paint.image.width;
    const std::uint32_t frame_height = paint.image.height;
    std::shared_ptr<const std::vector<std::uint32_t>> converted;
    // The whole frame is converted, not just the source rectangle, so the frame alone is enough of
    // a key and a layer that pans over a still frame converts it once.
    if (paint.frame && last_converted && last_converted->frame == paint.frame) {
        converted = last_converted->pixels;
    } else {
        auto made = std::make_shared<std::vector<std::uint32_t>>(std::size_t{frame_width} * frame_height);
        const std::size_t rows = frame_height;
        // Bands get at least 16 rows each where there are that many: 40 rows make at most 2 bands,
        // and 10 rows give 0, which is raised to 1.
        const std::size_t bands = std::clamp<std::size_t>(rows / 16, 1, pool->bands());
        pool->run(bands, [&](std::size_t band) {
            // Multiplying before dividing makes each band end where the next begins: 100 rows in 6
            // bands split at 16, 33, 50, 66 and 83, with no row missed or converted twice.
            for (std::size_t y = band * rows / bands; y < (band + 1) * rows / bands; ++y) {
                nv12_to_rgba(yuv.luma + y * yuv.luma_stride, yuv.chroma + y / 2 * yuv.chroma_stride,
                             reinterpret_cast<std::uint8_t*>(made->data() + y * frame_width), frame_width);
            }
        });
        converted = std::move(made);
        if (paint.frame) {
            last_converted = Converted{.frame = paint.frame, .pixels = converted};
        }
    }
    // NV12 carries no alpha, so the picture is marked opaque, and `yuv` is cleared so that the
    // paint describes only the RGBA pixels.
    LayerPaint rgba{.data = nullptr,
                    .planes = nullptr,
                    .image = {.pixels = reinterpret_cast<const std::uint8_t*>(converted->data()),
                              .width = frame_width,
                              .height = frame_height,
                              .bytes_per_row = frame_width * 4,
                              .bgra = false,
                              .opaque = true},
                    .source = paint.source,
                    .destination = paint.destination,
                    .opacity = paint.opacity,
                    .drop_shadow = paint.drop_shadow,
                    .zoom_blur = paint.zoom_blur,
                    .frame = paint.frame,
                    .yuv = std::nullopt};
    // Moving the shared pointer leaves the vector where it is, so `image.pixels` stays valid.
    return {std::move(converted), std::move(rgba)};
}

// A reduced picture points into `reductions`, so it holds only until a later call reduces another
// one; an unreduced picture points into the frame's own pixels.
Picture CpuCanvas::picture_of(const LayerPaint& paint) {
    const float destination_width = paint.destination.width();
    const float destination_height = paint.destination.height();
    if (!shown_below_half(paint.source, destination_width, destination_height)) {
        return {paint.image, paint.source};
    }
    // The drawn size is part of the key because it decides how many halvings are made; the place
    // on the canvas is not, so a layer that only moves reuses its picture.
    if (paint.frame && last_reduced && last_reduced->frame == paint.frame && last_reduced->source == paint.source &&
        last_reduced->width == destination_width && last_reduced->height == destination_height &&
        last_reduced->picture.image.bgra == paint.image.bgra) {
        return last_reduced->picture;
    }
    // The remembered picture points into the buffers that `reduce_frame` is about to overwrite, so
    // it has to be forgotten first.
    last_reduced.reset();
    const ReducedFrame reduced =
        reduce_frame(paint.image, paint.source, destination_width, destination_height, *pool, reductions);
    const Picture picture{reduced.image, reduced.source};
    // Without a halving the result refers to the caller's frame rather than `reductions`, and
    // costs next to nothing to work out again.
    if (paint.frame && reduced.halvings > 0) {
        last_reduced = Reduced{.frame = paint.frame,
                               .source = paint.source,
                               .width = destination_width,
                               .height = destination_height,
                               .picture = picture};
    }
    return picture;
}

// Copies the picture's alpha into a spare plane and derives the opaque box from the rows' opaque
// runs. Each band writes only its own rows of the plane and of `opaque`, so the bands need no
// lock.
PictureAlpha CpuCanvas::picture_alpha(const std::uint32_t* picture, const PixelRect& rect) {
    PictureAlpha result{.alpha = spare_planes.take(rect.width, rect.height), .opaque = {}};
    const auto rows = static_cast<std::size_t>(rect.height);
    // Each row's first run of opaque pixels.
    std::vector<std::pair<std::int32_t, std::int32_t>> opaque(rows);
    const std::size_t bands = std::clamp<std::size_t>(rows / 16, 1, pool->bands());
    pool->run(bands, [&](std::size_t band) {
        for (auto y = static_cast<std::int32_t>(band * rows / bands);
             y < static_cast<std::int32_t>((band + 1) * rows / bands); ++y) {
            const std::uint32_t* row = picture + static_cast<std::size_t>(y) * rect.width;
            std::uint8_t* out = result.alpha.row(y);
            for (std::int32_t x = 0; x < rect.width; ++x) {
                // Alpha is the top byte of the pixel word: 0x80402010 gives 0x80.
                out[x] = static_cast<std::uint8_t>(row[x] >> 24);
            }
            opaque[static_cast<std::size_t>(y)] = opaque_run(out, rect.width);
        }
    });
    result.opaque = opaque_box(opaque);
    return result;
}

// Needs `paint.zoom_blur` to be set. Returns nothing when the region is empty or the opacity is
// zero, negative or NaN, the last caught by the negated comparison.
std::optional<ZoomedPicture> CpuCanvas::zoom_picture(const LayerPaint& paint, const PixelRect& covered) {
    const ZoomBlurFilter& filter = *paint.zoom_blur;
    const PixelRegion region = zoom_blur_region(filter, width, height);
    if (region.width <= 0 || region.height <= 0 || !(paint.opacity > 0.0F)) {
        return std::nullopt;
    }
    // A pixel's shadow lands up to the blur's margin around its offset
    // place.
    PixelRegion hidden{covered.x, covered.y, covered.width, covered.height};
    // With a shadow, a covered pixel may be skipped only if its whole blurred shadow is covered
    // too. For columns 100 to 299 covered, an offset of 10 and a margin of 20, columns 110 to 269
    // remain hidden: the shadow of 110 starts at 100 and that of 269 ends at 299. A cover narrower
    // than the margins hides nothing.
    if (paint.drop_shadow && covered.width > 0 && covered.height > 0) {
        const std::int32_t margin = blur_margin(paint.drop_shadow->sigma);
        const std::int32_t dx = to_pixel(paint.drop_shadow->dx);
        const std::int32_t dy = to_pixel(paint.drop_shadow->dy);
        const std::int32_t left = std::max(covered.x, covered.x - dx + margin);
        const std::int32_t top = std::max(covered.y, covered.y - dy + margin);
        const std::int32_t right = std::min(covered.x + covered.width, covered.x + covered.width - dx - margin);
        const std::int32_t bottom = std::min(covered.y + covered.height, covered.y + covered.height - dy - margin);
        hidden = {left, top, std::max(0, right - left), std::max(0, bottom - top)};
    }
    zoomed_lately = true;
    const std::size_t size = static_cast<std::size_t>(region.width) * region.height;
    ZoomedPicture zoomed{.rect = {region.x, region.y, region.width, region.height},
                         // Every pixel of the region is written.
                         .pixels = take_picture(size),
                         .size = size,
                         .alpha = {}};
    const std::size_t picture_stride = static_cast<std::size_t>(region.width) * 4;
    if (preview) {
        zoom_blur_halved(filter, paint.image, paint.source, paint.destination, paint.opacity, region, hidden, *pool,
                         halved_spares, reinterpret_cast<std::uint8_t*>(zoomed.pixels.get()), picture_stride);
        zoomed.alpha = picture_alpha(zoomed.pixels.get(), zoomed.rect);
        if (paint.drop_shadow) {
            // As draw_picture leaves out the opaque part's shadow.
            const DropShadow& shadow = *paint.drop_shadow;
            const PixelRect& opaque = zoomed.alpha.opaque;
            const std::int32_t margin = blur_margin(shadow.sigma);
            // The shadow plane starts a margin before the picture, moved by the offset, so the
            // opaque box is shifted into its coordinates: column 40 with a margin of 12 and an
            // offset of 5 is plane column 47. This needs the box from `picture_alpha`, which
            // therefore runs first.
            zoomed.shadow =
                halved_shadow(halved_spares, region, shadow.sigma,
                              PlaneBox{opaque.x + margin - to_pixel(shadow.dx), opaque.y + margin - to_pixel(shadow.dy),
                                       opaque.width, opaque.height},
                              *pool, spare_planes);
        }
        return zoomed;
    }
    const auto rows = static_cast<std::size_t>(region.height);
    // Rows far from the layer cost less than rows across it: many small
    // bands keep every thread busy to the end; of a few rows each at
    // least, as rows are drawn two at a time.
    constexpr std::size_t kLeastRows = 4;
    // For 1080 rows and a concurrency of 8, the 270 possible bands are capped at 128, of 8 or 9
    // rows each.
    const std::size_t count = std::clamp<std::size_t>(rows / kLeastRows, 1, pool->concurrency() * 16);
    // The column plan is prepared once, before the bands start, since they all share it.
    zoom_blur_columns(filter, paint.image, paint.source, paint.destination, region, *pool, column_plan);
    pool->run_spread(count, [&](std::size_t index) {
        zoom_blur_rows(filter, paint.image, paint.source, paint.destination, paint.opacity, region, column_plan,
                       static_cast<std::int32_t>(index * rows / count),
                       static_cast<std::int32_t>((index + 1) * rows / count),
                       reinterpret_cast<std::uint8_t*>(zoomed.pixels.get()), picture_stride, hidden);
    });
    // The alpha can be read only once all bands have finished. `shadow` stays empty on this path,
    // unlike in the preview.
    zoomed.alpha = picture_alpha(zoomed.pixels.get(), zoomed.rect);
    return zoomed;
}

}  // namespace quorel_render::video::pipeline::cpu
