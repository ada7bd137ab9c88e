// The frame a CPU canvas keeps where it lies instead of copying it, the
// background painted only where no opaque layer replaces it, and the
// read-back of both.

#include "video/pipeline/cpu_canvas.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "quorel_panic/panic.hpp"
#include "video/pipeline/pixel_convert.hpp"

namespace quorel_render::video::pipeline::cpu {

// Holds one picture at a time, for the whole canvas, and repaints it only when a different
// gradient is asked for. The returned reference points into the cache, so it lasts only until a
// call with another gradient replaces the entry.
const std::vector<std::uint32_t>& CpuCanvas::gradient_pixels(const LinearGradient& gradient) {
    if (gradient_cache && gradient_cache->first == gradient) {
        return gradient_cache->second;
    }
    // The old picture is freed before the new buffer is allocated, so the cache never holds two
    // full canvases at once.
    gradient_cache.reset();
    std::vector<std::uint32_t> painted(pixels.size());
    in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
        // Each band wraps its own pixman images, and its target starts at the band's first row, so
        // bands share no image object and write separate rows.
        PixmanImage image = gradient.image();
        PixmanImage target = wrap_bits(PIXMAN_a8b8g8r8, width, rows,
                                       painted.data() + static_cast<std::size_t>(first_row) * width, stride());
        // The source is offset by first_row while the target starts at 0. A band beginning at row
        // 270 writes gradient row 270 to its own row 0, which keeps the gradient continuous across
        // bands.
        pixman_image_composite32(PIXMAN_OP_SRC, image.get(), nullptr, target.get(), 0, first_row, 0, 0, 0, 0, width,
                                 rows);
    });
    gradient_cache.emplace(gradient, std::move(painted));
    return gradient_cache->second;
}

// Succeeds only when each canvas pixel equals exactly one opaque pixel of the paint's frame, which
// can then stand in for the canvas. All checks come before the first change of state, so on false
// the canvas is as it was.
bool CpuCanvas::keep_covering_frame(const PixelRect& rect, float radius, const LayerPaint& paint) {
    const LayerImage& image = paint.image;
    if (!paint.frame || image.bgra || radius > 0.0F || paint.opacity < 1.0F || rect.x > 0 ||
        rect.y > 0 || std::int64_t{rect.x} + rect.width < width || std::int64_t{rect.y} + rect.height < height) {
        return false;
    }
    // Step is source pixels per canvas pixel, and shift is the image position of canvas pixel 0.
    // With a source from 100 and a destination from -20, both 1920 wide, the step is 1 and the
    // shift 100 + 20 = 120.
    const double step_x = static_cast<double>(paint.source.width()) / paint.destination.width();
    const double step_y = static_cast<double>(paint.source.height()) / paint.destination.height();
    const double shift_x = paint.source.left - paint.destination.left * step_x;
    const double shift_y = paint.source.top - paint.destination.top * step_y;
    // A step of 1 with a whole shift needs no filtering. A destination of zero width gives an
    // infinite or NaN step, which fails the first test too. The bounds matter because the frame is
    // later read without further checks: shift 120 on a canvas 1800 wide needs an image at least
    // 1920 wide.
    if (step_x != 1.0 || step_y != 1.0 || shift_x != std::floor(shift_x) || shift_y != std::floor(shift_y) ||
        shift_x < 0.0 || shift_y < 0.0 || shift_x + width > image.width || shift_y + height > image.height ||
        coverage_of(paint) != Coverage::Opaque) {
        return false;
    }
    // The NV12 read-back copies the frame's 2 x 2 blocks as they are:
    // they must be the canvas's.
    if (paint.yuv && (std::fmod(shift_x, 2.0) != 0.0 || std::fmod(shift_y, 2.0) != 0.0 || width % 2 != 0 ||
                      height % 2 != 0)) {
        return false;
    }
    // The planes are asked for again, held here: the paint's go with it.
    auto data = paint.frame->data();
    auto planes = data ? data->view() : nullptr;
    if (!planes) {
        return false;
    }
    const auto list = planes->planes();
    // The origins below are computed from the paint's pointers but kept alive by this view, so
    // both must start at the same address.
    if (list.empty() || list.front().data.data() != (paint.yuv ? paint.yuv->luma : image.pixels)) {
        return false;
    }
    // The frame hides everything painted so far, so a background still pending and the kept parts
    // are dropped without being drawn.
    pending_fill.reset();
    parts.clear();
    const auto column = static_cast<std::size_t>(shift_x);
    const auto row = static_cast<std::size_t>(shift_y);
    if (paint.yuv) {
        const YuvImage& yuv = *paint.yuv;
        // NV12 chroma has one row for two luma rows, and one byte pair for two columns, so the row
        // is halved but the column is not. A shift of 10, 6 starts luma at row 6, byte 10 and
        // chroma at row 3, byte 10.
        const YuvImage origin{.luma = yuv.luma + row * yuv.luma_stride + column,
                              .luma_stride = yuv.luma_stride,
                              .chroma = yuv.chroma + row / 2 * yuv.chroma_stride + column,
                              .chroma_stride = yuv.chroma_stride};
        kept = KeptFrame{.sample = paint.frame,
                         .data = std::move(data),
                         .planes = std::move(planes),
                         .origin = origin.luma,
                         .stride = yuv.luma_stride,
                         .yuv = origin};
    } else {
        kept = KeptFrame{.sample = paint.frame,
                         .data = std::move(data),
                         .planes = std::move(planes),
                         .origin = image.pixels + row * image.bytes_per_row + column * 4,
                         .stride = image.bytes_per_row,
                         .yuv = std::nullopt};
    }
    // No pixel has been taken from the new frame yet. Inside copied the canvas's own pixels count,
    // outside it the kept frame does.
    copied = {};
    yuv_area = {};
    return true;
}

// Brings the kept frame's pixels into the canvas buffer for this area, so that a layer can be
// blended over them. Without a kept frame the buffer already holds the picture and nothing is
// done.
void CpuCanvas::uncover_frame(const PixelRect& area) {
    if (!kept) {
        return;
    }
    const KeptFrame& frame = *kept;
    const auto copy = [&](std::int32_t y, std::int32_t first, std::int32_t end) {
        if (end > first && frame.yuv) {
            // `first` is even: the area's sides are.
            yuv_segments(y, first, end,
                         [&](const std::uint8_t* luma, const std::uint8_t* chroma, std::int32_t low, std::int32_t high) {
                             nv12_to_rgba(luma, chroma,
                                          reinterpret_cast<std::uint8_t*>(pixels.data() +
                                                                          static_cast<std::size_t>(y) * width + low),
                                          static_cast<std::size_t>(high - low));
                         });
        } else if (end > first) {
            // The canvas is indexed in 32-bit pixels but the frame in bytes, hence the factor 4 on
            // one side only. The frame's stride may be longer than a canvas row, so rows are
            // copied one by one.
            std::memcpy(pixels.data() + static_cast<std::size_t>(y) * width + first,
                        frame.origin + static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(first) * 4,
                        static_cast<std::size_t>(end - first) * 4);
        }
    };
    // Once the copied rectangle is the full canvas, nothing is read from the frame any more and it
    // can be let go. The reference taken above must not be used after this.
    if (grow(copied, area, copy) && copied.x == 0 && copied.y == 0 && copied.width == width &&
        copied.height == height) {
        forget_kept();
    }
}

// Returns one rectangle holding both the layer and its shadow. With x 100, width 200, dx 10 and a
// margin of 7, left is 93 and right 317, so the width is 224. An offset only ever widens the side
// it points to; the opposite side is not pulled in.
PixelRect CpuCanvas::reach(const PixelRect& rect, const LayerPaint& paint) {
    if (!paint.drop_shadow) {
        return rect;
    }
    const DropShadow& shadow = *paint.drop_shadow;
    // A pixel more on every side for the rounding of the offsets.
    const std::int64_t margin = std::int64_t{blur_margin(shadow.sigma)} + 1;
    const std::int64_t dx = to_pixel(shadow.dx);
    const std::int64_t dy = to_pixel(shadow.dy);
    const std::int64_t left = std::min<std::int64_t>(rect.x, rect.x - margin + std::min<std::int64_t>(dx, 0));
    const std::int64_t top = std::min<std::int64_t>(rect.y, rect.y - margin + std::min<std::int64_t>(dy, 0));
    const std::int64_t right =
        std::int64_t{rect.x} + rect.width + margin + std::max<std::int64_t>(dx, 0);
    const std::int64_t bottom =
        std::int64_t{rect.y} + rect.height + margin + std::max<std::int64_t>(dy, 0);
    // The sums are made in 64 bits and limited to 2^30 either way, so extreme offsets still fit
    // the 32-bit fields.
    const auto clamp = [](std::int64_t value) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, -(std::int64_t{1} << 30), std::int64_t{1} << 30));
    };
    return {clamp(left), clamp(top), clamp(right - left), clamp(bottom - top)};
}

// Paints the deferred background everywhere except inside skip. Pixels in skip keep their old
// contents, so the caller has to overwrite all of them with opaque ones. A second call does
// nothing, as the pending fill is gone.
void CpuCanvas::settle(const Interior& skip) {
    if (!pending_fill) {
        return;
    }
    // Copied out before the reset, because the gradient pointer below refers to this value.
    const auto background = *pending_fill;
    pending_fill.reset();
    if (const auto* gradient = std::get_if<LinearGradient>(&background)) {
        const std::vector<std::uint32_t>& painted = gradient_pixels(*gradient);
        in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
            outside(skip, 0, width, first_row, rows,
                    [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
                        for (std::int32_t row = y; row < y + h; ++row) {
                            // The cached gradient has the canvas's own layout, so one index serves
                            // both buffers.
                            const std::size_t begin = static_cast<std::size_t>(row) * width + x;
                            std::copy_n(painted.begin() + static_cast<std::ptrdiff_t>(begin), w,
                                        pixels.begin() + static_cast<std::ptrdiff_t>(begin));
                        }
                    });
        });
        return;
    }
    const std::uint32_t pixel = std::get<std::uint32_t>(background);
    in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
        outside(skip, 0, width, first_row, rows, [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
            for (std::int32_t row = y; row < y + h; ++row) {
                const auto begin = pixels.begin() + static_cast<std::ptrdiff_t>(row) * width + x;
                std::fill(begin, begin + w, pixel);
            }
        });
    });
}

// Finds the pixels a picture fills completely, away from its filtered edges and rounded corners,
// in the form settle takes as skip. The result is a cross of two overlapping rectangles: wide
// leaves out the corner rows, tall the corner columns. An unusable scale gives an empty interior.
Interior CpuCanvas::interior_of(const PixelRect& rect, float radius, const Picture& picture, const Rect& destination) {
    // A bilinear sample reaches half a texel beyond its point; the first
    // ceil(0.5 / step) pixels' points may lie within half a texel of the
    // picture's edge. Two more for the transform's fixed-point rounding.
    const auto margin = [](float source, float drawn) -> std::optional<std::int32_t> {
        const float step = source / drawn;
        // Written as a negation so that a NaN step is refused as well as zero and negative ones.
        if (!(step > 0.0F)) {
            return std::nullopt;
        }
        // A picture 100 wide drawn 400 wide has step 0.25, so 0.5 / 0.25 = 2, plus 2 makes 4
        // pixels. The upper limit keeps the cast in range when the step is tiny.
        return static_cast<std::int32_t>(std::ceil(std::min(0.5F / step, 1.0e6F))) + 2;
    };
    const auto across = margin(picture.source.width(), destination.width());
    const auto down = margin(picture.source.height(), destination.height());
    if (!across || !down) {
        return {};
    }
    const std::int32_t margin_x = *across;
    const std::int32_t margin_y = *down;
    // Rounding inwards keeps only pixels that lie wholly in the destination. From 10.3 to 210.7
    // with a margin of 3, left is 11 + 3 = 14 and the width 210 - 3 - 14 = 193.
    const auto left = to_pixel(std::ceil(destination.left)) + margin_x;
    const auto top = to_pixel(std::ceil(destination.top)) + margin_y;
    const PixelRect sampled{left, top, to_pixel(std::floor(destination.right)) - margin_x - left,
                            to_pixel(std::floor(destination.bottom)) - margin_y - top};
    // The radius cannot exceed half the shorter side. For a 200 x 100 rectangle with radius 80 the
    // corner is 50, so wide is empty and tall is 100 x 100.
    const float r = std::min({radius, static_cast<float>(rect.width) / 2.0F, static_cast<float>(rect.height) / 2.0F});
    const std::int32_t corner = r > 0.0F ? static_cast<std::int32_t>(std::ceil(r)) : 0;
    return {.wide = intersection(sampled, {rect.x, rect.y + corner, rect.width, rect.height - 2 * corner}),
            .tall = intersection(sampled, {rect.x + corner, rect.y, rect.width - 2 * corner, rect.height})};
}

// Records that a rectangle of the canvas is shown straight from the layer's frame, without writing
// it to the buffer. On false nothing has changed and the layer still has to be drawn.
bool CpuCanvas::keep_part(const PixelRect& rect, const LayerPaint& paint, const Picture& picture,
                          const LayerSource& source) {
    const PixelRect area = intersection(rect, {0, 0, width, height});
    const LayerImage& image = picture.image;
    // The export's canvas composes NV12 over its own rectangles: it copies.
    if (yuv_frames || !paint.frame || !source.as_it_lies || image.bgra || image.pixels != paint.image.pixels ||
        area.width <= 0 || area.height <= 0) {
        return false;
    }
    // The offsets turn canvas positions into image positions: area.x 50 with offset_x -50 reads
    // from image column 0. The whole area must lie in the image, as the read-back does not check
    // again.
    const std::int64_t left = std::int64_t{area.x} + source.offset_x;
    const std::int64_t top = std::int64_t{area.y} + source.offset_y;
    if (left < 0 || top < 0 || left + area.width > image.width || top + area.height > image.height) {
        return false;
    }
    // The planes are asked for again and held: the paint's go with it.
    auto frame = std::make_shared<PartFrame>(PartFrame{.sample = paint.frame, .data = paint.frame->data(), .planes = {}});
    if (frame->data) {
        frame->planes = frame->data->view();
    }
    if (!frame->planes || frame->planes->planes().empty() || frame->planes->planes().front().data.data() != image.pixels) {
        return false;
    }
    // Older parts are cut away here first, so parts never overlap and their order in the list does
    // not matter.
    uncover_parts(area);
    parts.push_back({.frame = std::move(frame),
                     .rect = area,
                     .origin = image.pixels + static_cast<std::size_t>(top) * image.bytes_per_row +
                               static_cast<std::size_t>(left) * 4,
                     .stride = image.bytes_per_row});
    return true;
}

// Makes the canvas buffer hold the picture within the area. Each part that meets it is copied
// there and replaced by the pieces around the cut; the others are kept unchanged.
void CpuCanvas::uncover_parts(const PixelRect& area) {
    std::vector<KeptPart> left;
    for (KeptPart& part : parts) {
        const PixelRect cut = intersection(part.rect, area);
        if (cut.width <= 0 || cut.height <= 0) {
            left.push_back(std::move(part));
            continue;
        }
        const auto at = [&](std::int32_t x, std::int32_t y) {
            return part.origin + static_cast<std::size_t>(y - part.rect.y) * part.stride +
                   static_cast<std::size_t>(x - part.rect.x) * 4;
        };
        in_bands(cut.y, cut.y + cut.height, [&](std::int32_t first_row, std::int32_t rows) {
            for (std::int32_t y = first_row; y < first_row + rows; ++y) {
                std::memcpy(pixels.data() + static_cast<std::size_t>(y) * width + cut.x, at(cut.x, y),
                            static_cast<std::size_t>(cut.width) * 4);
            }
        });
        // What is left of the part: the rows above and below the cut, and
        // beside it on its rows.
        const PixelRect& r = part.rect;
        // A 100 x 100 part at 0, 0 cut at 20, 30 by 40 x 50 leaves 100 x 30 above, 100 x 20 below,
        // 20 x 50 to the left and 40 x 50 to the right. Pieces without area are skipped, so a part
        // cut whole disappears.
        const PixelRect pieces[] = {{r.x, r.y, r.width, cut.y - r.y},
                                    {r.x, cut.y + cut.height, r.width, r.y + r.height - (cut.y + cut.height)},
                                    {r.x, cut.y, cut.x - r.x, cut.height},
                                    {cut.x + cut.width, cut.y, r.x + r.width - (cut.x + cut.width), cut.height}};
        for (const PixelRect& piece : pieces) {
            if (piece.width > 0 && piece.height > 0) {
                // Each piece holds the frame too, so its memory stays valid until the last piece
                // is gone.
                left.push_back({.frame = part.frame, .rect = piece, .origin = at(piece.x, piece.y), .stride = part.stride});
            }
        }
    }
    parts = std::move(left);
}

// Puts one output row together from the parts' frames and, between them, the canvas buffer. It
// reads neither the kept frame nor a pending background, so these must already be in the buffer
// where they show. The output needs room for width * 4 bytes.
void CpuCanvas::bgra_row(std::int32_t y, std::uint8_t* out) const {
    // A row meets a few parts at most, left to right.
    std::array<const KeptPart*, 16> met{};
    std::size_t count = 0;
    for (const KeptPart& part : parts) {
        if (y >= part.rect.y && y < part.rect.y + part.rect.height && count < met.size()) {
            met[count++] = &part;
        }
    }
    // The walk below moves only rightwards, while parts are listed in the order they were added or
    // cut.
    std::sort(met.begin(), met.begin() + static_cast<std::ptrdiff_t>(count),
              [](const KeptPart* a, const KeptPart* b) { return a->rect.x < b->rect.x; });
    const auto* row = reinterpret_cast<const std::uint8_t*>(pixels.data() + static_cast<std::size_t>(y) * width);
    std::int32_t x = 0;
    // On a row 100 wide with a part at 20 of width 30, the buffer gives columns 0 to 19, the part
    // 20 to 49, and the buffer the rest after the loop.
    for (std::size_t i = 0; i < count; ++i) {
        const KeptPart& part = *met[i];
        if (part.rect.x > x) {
            rgba_to_bgra(row + static_cast<std::size_t>(x) * 4, out + static_cast<std::size_t>(x) * 4,
                         static_cast<std::size_t>(part.rect.x - x));
        }
        rgba_to_bgra(part.origin + static_cast<std::size_t>(y - part.rect.y) * part.stride,
                     out + static_cast<std::size_t>(part.rect.x) * 4, static_cast<std::size_t>(part.rect.width));
        x = part.rect.x + part.rect.width;
    }
    if (width > x) {
        rgba_to_bgra(row + static_cast<std::size_t>(x) * 4, out + static_cast<std::size_t>(x) * 4,
                     static_cast<std::size_t>(width - x));
    }
}

// Describes the finished picture without converting a kept NV12 frame. Parts are written to the
// buffer first, as the result has no place for them. The rows point into the canvas and the kept
// frame, so they are valid only while both stay unchanged.
CpuCanvas::PictureRows CpuCanvas::picture_rows() {
    uncover_parts({0, 0, width, height});
    if (!kept || !kept->yuv) {
        return {.rgba = rgba_rows(), .yuv = std::nullopt};
    }
    settle();
    const quorel_sample::VideoSample& frame = *kept->sample;
    const bool composed = yuv_area.width > 0 && yuv_area.height > 0;
    // The sample itself can be handed on only if nothing was drawn over it and it matches the
    // canvas exactly. A 1920 x 1088 frame behind a 1920 x 1080 canvas fails on height, and a
    // shifted one fails on its origin.
    const bool whole = (copied.width <= 0 || copied.height <= 0) && !composed &&
                       frame.width() == static_cast<std::uint32_t>(width) &&
                       frame.height() == static_cast<std::uint32_t>(height) &&
                       kept->planes->planes().front().data.data() == kept->origin;
    // The rectangle marks where the buffer's RGBA pixels replace the NV12 frame; right and bottom
    // are exclusive, and an empty rectangle means none do.
    return {.rgba = {.frame = nullptr,
                     .frame_stride = 0,
                     .pixels = reinterpret_cast<const std::uint8_t*>(pixels.data()),
                     .stride = stride(),
                     .left = static_cast<std::uint32_t>(copied.x),
                     .top = static_cast<std::uint32_t>(copied.y),
                     .right = static_cast<std::uint32_t>(copied.x + copied.width),
                     .bottom = static_cast<std::uint32_t>(copied.y + copied.height)},
            .yuv = kept->yuv,
            .whole = whole ? kept->sample : nullptr,
            .composed = composed ? std::optional<YuvRows>(YuvRows{.planes = own_yuv(),
                                                                  .left = static_cast<std::uint32_t>(yuv_area.x),
                                                                  .top = static_cast<std::uint32_t>(yuv_area.y),
                                                                  .right = static_cast<std::uint32_t>(yuv_area.x + yuv_area.width),
                                                                  .bottom = static_cast<std::uint32_t>(yuv_area.y + yuv_area.height)})
                                 : std::nullopt};
}

// Describes the picture as RGBA only. A kept NV12 frame has no such rows to point at, so it is
// first brought into the buffer, whereas a kept RGBA frame is still read where it lies.
CpuCanvas::RgbaRows CpuCanvas::rgba_rows() {
    uncover_parts({0, 0, width, height});
    if (kept && kept->yuv) {
        uncover_all();
    }
    settle();
    const RgbaRows own{.pixels = reinterpret_cast<const std::uint8_t*>(pixels.data()),
                       .stride = stride(),
                       .right = static_cast<std::uint32_t>(width),
                       .bottom = static_cast<std::uint32_t>(height)};
    if (!kept) {
        return own;
    }
    // Outside the rectangle rows come from the frame, inside it from the buffer, each with its own
    // stride. A copied area at 10, 20 of 300 x 100 gives right 310 and bottom 120.
    return {.frame = kept->origin,
            .frame_stride = kept->stride,
            .pixels = own.pixels,
            .stride = own.stride,
            .left = static_cast<std::uint32_t>(copied.x),
            .top = static_cast<std::uint32_t>(copied.y),
            .right = static_cast<std::uint32_t>(copied.x + copied.width),
            .bottom = static_cast<std::uint32_t>(copied.y + copied.height)};
}

}  // namespace quorel_render::video::pipeline::cpu
