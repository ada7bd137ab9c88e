#pragma once

// The CPU canvas: pixman on an RGBA premultiplied surface, with the frames
// it keeps where they lie instead of copying them (see `docs/decisions/render.md`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "video/pipeline/alpha_plane.hpp"
#include "video/pipeline/canvas_coverage.hpp"
#include "video/pipeline/canvas_pixman.hpp"
#include "video/pipeline/canvas_regions.hpp"
#include "video/pipeline/canvas_state.hpp"
#include "video/pipeline/worker_pool.hpp"
#include "video/pipeline/zoom_blur_halved.hpp"
#include "video/pipeline/zoom_blur_kernel.hpp"

namespace quorel_render::video::pipeline::cpu {

// A zoom-blurred layer's picture, made before it is drawn.
struct ZoomedPicture {
    PixelRect rect;
    std::unique_ptr<std::uint32_t[]> pixels;
    std::size_t size = 0;  // pixels the buffer holds, the rectangle's or more
    PictureAlpha alpha;
    // The preview's shadow mask, blurred on the half grid with the picture,
    // in place of blurring the picture's alpha when it is drawn.
    std::optional<AlphaPlane> shadow;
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

    // The pictures and planes of the last frame's zoom-blurred layers and
    // shadows, kept for the next frame's: a fresh buffer of megabytes is
    // fresh pages, faulted in (under the process's one memory lock) by the
    // threads that first write them, a tenth of a transition frame's time.
    struct SparePicture {
        std::unique_ptr<std::uint32_t[]> pixels;
        std::size_t size = 0;
    };
    std::vector<SparePicture> spare_pictures;
    PlaneSpares spare_planes;
    ColumnPlan column_plan;
    HalvedZoomBlurSpares halved_spares;
    // Whether the frame since the last background drew a zoom blur: once
    // one has not, the transition is over and the spares are let go.
    bool zoomed_lately = false;

    // At each frame's background.
    void next_frame() {
        if (!zoomed_lately) {
            spare_pictures.clear();
            spare_planes = {};
            column_plan = {};
            halved_spares = {};
        }
        zoomed_lately = false;
    }

    // The coverage of the frames drawn lately: a frame shown again (an
    // image, a 30-fps camera in a 60-fps export) is not read again. Holding
    // the sample keeps its address from being another frame's.
    struct KnownCoverage {
        std::shared_ptr<const quorel_sample::VideoSample> frame;
        const std::uint8_t* pixels = nullptr;
        Rect source;
        Coverage coverage = Coverage::Mixed;
    };
    std::array<std::optional<KnownCoverage>, 4> coverages;

    Coverage coverage_of(const LayerPaint& paint);

    std::unique_ptr<std::uint32_t[]> take_picture(std::size_t size);

    void give_back(ZoomedPicture& zoomed);

    // Reduced pictures of layers drawn below half size, reused.
    std::array<std::vector<std::uint32_t>, 2> reductions;
    // The last reduction and what it was made of: a frame shown on more than
    // one output frame (a 30-fps camera in a 60-fps export) is halved once.
    // Holding the sample keeps its address from being another frame's.
    struct Reduced {
        std::shared_ptr<const quorel_sample::VideoSample> frame;
        Rect source;
        float width = 0.0F;
        float height = 0.0F;
        Picture picture;
    };
    std::optional<Reduced> last_reduced;
    // An opaque background not painted yet, a solid pixel or a gradient:
    // painted before the first layer, less what that layer replaces.
    std::optional<std::variant<std::uint32_t, LinearGradient>> pending_fill;

    // An opaque frame that replaced every pixel at its own size, kept
    // instead of copied: outside `copied` the canvas's pixel is the frame's.
    // Drawing over it first copies the part it reaches (`uncover`); the
    // YUV read-back converts the rest from the frame where it lies.
    struct KeptFrame {
        std::shared_ptr<const quorel_sample::VideoSample> sample;
        std::unique_ptr<quorel_sample::VideoSampleData> data;
        std::unique_ptr<quorel_sample::VideoSampleView> planes;
        // The frame's pixel under the canvas's (0, 0).
        const std::uint8_t* origin = nullptr;
        std::size_t stride = 0;
        // An NV12 frame: `origin` is in its luma, and this the chroma of the
        // same pixel.
        std::optional<YuvImage> yuv;
    };
    std::optional<KeptFrame> kept;
    // Even sides (as far as the canvas's allow): a 2 x 2 block of the YUV
    // read-back lies wholly in the frame or wholly in the pixels.
    PixelRect copied;

    // The canvas filled with an opaque gradient, painted once while the
    // background stays the same. pixman steps a gradient along each row
    // from its first pixel: a part painted on its own could come out a unit
    // off, so the parts outside a layer are copied from whole rows.
    std::optional<std::pair<LinearGradient, std::vector<std::uint32_t>>> gradient_cache;

    // Paints of NV12 frames are taken (the export's canvas).
    bool yuv_frames = false;
    // An NV12 frame drawn other than kept, converted to RGBA: held while
    // the paints drawn from it live, and reused while the frame is shown.
    struct Converted {
        std::shared_ptr<const quorel_sample::VideoSample> frame;
        std::shared_ptr<const std::vector<std::uint32_t>> pixels;
    };
    std::optional<Converted> last_converted;
    struct RgbaPaint {
        std::shared_ptr<const std::vector<std::uint32_t>> pixels;
        LayerPaint paint;
    };

    RgbaPaint rgba_paint(const LayerPaint& paint);

    const std::vector<std::uint32_t>& gradient_pixels(const LinearGradient& gradient);

    // Parts of opaque frames drawn at their own size on the preview's canvas,
    // kept where they lie instead of copied: inside a part's rectangle the
    // canvas's pixel is its frame's. Parts never overlap. Drawing over one
    // first copies what it reaches (`uncover`); the BGRA read-back takes
    // them from their frames, every other read after copying them.
    struct PartFrame {
        std::shared_ptr<const quorel_sample::VideoSample> sample;
        std::unique_ptr<quorel_sample::VideoSampleData> data;
        std::unique_ptr<quorel_sample::VideoSampleView> planes;
    };
    struct KeptPart {
        std::shared_ptr<const PartFrame> frame;
        PixelRect rect;
        // The frame's pixel under the rectangle's top left one.
        const std::uint8_t* origin = nullptr;
        std::size_t stride = 0;
    };
    std::vector<KeptPart> parts;

    // The part of `rect` (canvas pixels) that the layer's frame gives as it
    // lies (`source`), kept; false, keeping nothing, where it cannot be.
    bool keep_part(const PixelRect& rect, const LayerPaint& paint, const Picture& picture, const LayerSource& source);
    // Copies the parts' pixels within `area` into the canvas; what lies
    // outside `area` stays kept.
    void uncover_parts(const PixelRect& area);
    // Row `y` as BGRA into `out`, from the parts where they lie and from
    // the canvas elsewhere.
    void bgra_row(std::int32_t y, std::uint8_t* out) const;

    void forget_kept() {
        kept.reset();
        copied = {};
        yuv_area = {};
    }

    // Keeps the layer's frame in place of drawing it when that gives every
    // pixel of the canvas the frame's own: an opaque frame at its own size on
    // whole pixels, square corners, unfaded, covering the canvas. OVER of an
    // opaque pixel under a full mask is that pixel, whatever lay below.
    bool keep_covering_frame(const PixelRect& rect, float radius, const LayerPaint& paint);

    // Copies the kept frame's and parts' pixels of `area` (the frame's with
    // what rounds it to even sides) into the canvas, before something is
    // drawn there.
    void uncover(const PixelRect& area) {
        uncover_parts(area);
        uncover_frame(area);
    }
    void uncover_frame(const PixelRect& area);
    // Grows `area` (even sides, as far as the canvas's allow) to take in
    // `wanted`, calling `copy(y, first, end)` for the columns of each row it
    // gains; false when it had them all.
    template <typename Copy>
    bool grow(PixelRect& area, const PixelRect& wanted, Copy&& copy) {
        const PixelRect clipped = intersection(wanted, {0, 0, width, height});
        if (clipped.width <= 0 || clipped.height <= 0) {
            return false;
        }
        const std::int32_t left = clipped.x & ~1;
        const std::int32_t top = clipped.y & ~1;
        const std::int32_t right = std::min(width, (clipped.x + clipped.width + 1) & ~1);
        const std::int32_t bottom = std::min(height, (clipped.y + clipped.height + 1) & ~1);
        const PixelRect before = area;
        const bool had = before.width > 0 && before.height > 0;
        const PixelRect grown = had ? PixelRect{std::min(left, before.x), std::min(top, before.y),
                                                std::max(right, before.x + before.width) - std::min(left, before.x),
                                                std::max(bottom, before.y + before.height) - std::min(top, before.y)}
                                    : PixelRect{left, top, right - left, bottom - top};
        if (had && grown.x == before.x && grown.y == before.y && grown.width == before.width &&
            grown.height == before.height) {
            return false;
        }
        in_bands(grown.y, grown.y + grown.height, [&](std::int32_t first_row, std::int32_t rows) {
            for (std::int32_t y = first_row; y < first_row + rows; ++y) {
                if (had && y >= before.y && y < before.y + before.height) {
                    copy(y, grown.x, before.x);
                    copy(y, before.x + before.width, grown.x + grown.width);
                } else {
                    copy(y, grown.x, grown.x + grown.width);
                }
            }
        });
        area = grown;
        return true;
    }

    void uncover_all() { uncover({0, 0, width, height}); }

    // What drawing the layer may change: its rectangle and its shadow's.
    static PixelRect reach(const PixelRect& rect, const LayerPaint& paint);

    void settle(const Interior& skip = {});

    // The interior of an opaque layer drawn at `rect` with corners of
    // `radius` from `picture` onto `destination`.
    static Interior interior_of(const PixelRect& rect, float radius, const Picture& picture, const Rect& destination);

    std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }

    // What the layer samples: below half size bilinear sampling would skip
    // texels, so the part of the frame it shows is halved (as mipmaps
    // would) until it is drawn at half size or more.
    Picture picture_of(const LayerPaint& paint);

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
        const std::size_t count = std::clamp<std::size_t>(rows / kLeastRows, 1, pool->bands());
        pool->run(count, [&](std::size_t index) {
            const auto begin = first + static_cast<std::int32_t>(index * rows / count);
            const auto stop = first + static_cast<std::int32_t>((index + 1) * rows / count);
            band(begin, stop - begin);
        });
    }

    void draw_shadow(const AlphaPlane& blurred, std::int32_t margin, const PixelRect& rect, const DropShadow& shadow,
                     float opacity, const Interior& skip = {});

    PictureAlpha picture_alpha(const std::uint32_t* picture, const PixelRect& rect);

    // An RGBA picture of `rect`'s size composited over the canvas at `rect`,
    // with its shadow first when the paint has one; `known`, when given, is
    // the picture's picture_alpha, and `shadow` its shadow mask, blurred.
    void draw_picture(const std::uint32_t* picture, const PixelRect& rect, const LayerPaint& paint,
                      const PictureAlpha* known = nullptr, const AlphaPlane* shadow = nullptr);

    // The layer's mask scaled by its opacity; none when it is unfaded.
    static std::optional<AlphaPlane> faded_mask(const AlphaPlane& shape, float opacity);
    void draw_layer(const PixelRect& whole, float radius, const LayerPaint& paint);

    // The zoom-blurred picture of a layer, none where it shows nothing.
    // What `covered` holds (canvas pixels) a later layer replaces: the
    // layer's pixels there, and those its shadow casts only there, are left
    // out.
    std::optional<ZoomedPicture> zoom_picture(const LayerPaint& paint, const PixelRect& covered = {});

    void draw_zoomed(const ZoomedPicture& zoomed, const LayerPaint& paint) {
        uncover_all();
        settle();
        draw_picture(zoomed.pixels.get(), zoomed.rect, paint, &zoomed.alpha, zoomed.shadow ? &*zoomed.shadow : nullptr);
    }

    // Replaces every pixel, when the first layer drawn over it is known.
    void fill(Rgba color) override {
        next_frame();
        forget_kept();
        parts.clear();
        pending_fill = premultiplied_pixel(color);
    }

    void fill_linear_gradient(Point start, Point end, Rgba from, Rgba to) override;

    void draw_round_rect(const Rect& rect, float radius, const LayerPaint& paint) override;

    void draw_round_rects(std::span<const RoundRectDraw> draws) override;

    std::uint32_t surface_width() const override { return static_cast<std::uint32_t>(width); }
    std::uint32_t surface_height() const override { return static_cast<std::uint32_t>(height); }

    std::span<const std::uint8_t> rgba_pixels() override {
        uncover_all();
        settle();
        return {reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size() * 4};
    }

    bool take_yuv() override {
        yuv_frames = true;
        return true;
    }
    bool takes_yuv() const override { return yuv_frames; }

    PictureRows picture_rows() override;

    // Layers composed as NV12 over a kept NV12 frame are drawn into the
    // canvas's own planes (luma rows of `width`, then chroma rows of
    // `width`): inside `yuv_area` (even sides) the picture is there, outside
    // it and `copied` the frame's. The covered area is neither converted to
    // RGBA nor back.
    std::vector<std::uint8_t> yuv_planes;
    PixelRect yuv_area;
    // The planes at (0, 0); only while `yuv_area` holds a part.
    YuvImage own_yuv() const;
    // Row `y` of the own luma and chroma row `block` (rows 2 block and
    // 2 block + 1), for writing.
    std::uint8_t* own_luma(std::int32_t y);
    std::uint8_t* own_chroma(std::int32_t block);
    // The NV12 picture's columns [first, end) (even) of row `y` where they
    // lie: `segment(luma, chroma, first, end)` with the planes at column
    // `first` of that row, once for each of the frame's and the own planes'.
    template <typename Segment>
    void yuv_segments(std::int32_t y, std::int32_t first, std::int32_t end, Segment&& segment) {
        const YuvImage& frame = *kept->yuv;
        const auto at = [&](const YuvImage& from, std::int32_t low, std::int32_t high) {
            if (high > low) {
                const auto row = static_cast<std::size_t>(y);
                const auto column = static_cast<std::size_t>(low);
                segment(from.luma + row * from.luma_stride + column,
                        from.chroma + row / 2 * from.chroma_stride + column, low, high);
            }
        };
        if (y < yuv_area.y || y >= yuv_area.y + yuv_area.height) {
            at(frame, first, end);
            return;
        }
        const std::int32_t low = std::clamp(yuv_area.x, first, end);
        const std::int32_t high = std::clamp(yuv_area.x + yuv_area.width, first, end);
        at(frame, first, low);
        at(own_yuv(), low, high);
        at(frame, high, end);
    }
    // Draws the layer as NV12 into the own planes where that gives what the
    // RGBA drawing would: an NV12 frame at its own size on even pixels over
    // the kept NV12 frame, with its corners and shadow on the canvas and
    // clear of the RGBA area. False, having drawn nothing, elsewhere.
    bool compose_yuv(const PixelRect& rect, float radius, const LayerPaint& paint);
    // The layer's shadow of `blurred` (the mask blurred, `margin` beyond it)
    // blended into the own planes, less `skip`.
    void shadow_yuv(const AlphaPlane& blurred, std::int32_t margin, const PixelRect& rect, const DropShadow& shadow,
                    float opacity, const Interior& skip);
    // The frame's pixels under `mask` (the layer's rectangle `rect`, the
    // frame's pixel of canvas (x, y) at (x + shift_x, y + shift_y)).
    void layer_yuv(const YuvImage& frame, std::int32_t shift_x, std::int32_t shift_y, const PixelRect& rect,
                   const AlphaPlane& mask);

    RgbaRows rgba_rows() override;

    bool read_bgra(std::span<std::byte> out) override;
};

}  // namespace quorel_render::video::pipeline::cpu
