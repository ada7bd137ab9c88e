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
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_panic/panic.hpp"
#include "video/pipeline/alpha_plane.hpp"
#include "video/pipeline/canvas_state.hpp"
#include "video/pipeline/pixel_convert.hpp"
#include "video/pipeline/worker_pool.hpp"
#include "video/pipeline/zoom_blur_halved.hpp"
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

// The alpha of every pixel in rows [first_y, end_y) x [first_x, end_x),
// ANDed and ORed; stops early once both show that the rows are mixed.
struct AlphaBounds {
    std::uint32_t all = 0xFFU;
    std::uint32_t any = 0;
};

AlphaBounds alpha_bounds(const LayerImage& image, std::int32_t first_x, std::int32_t end_x, std::int32_t first_y,
                         std::int32_t end_y) {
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
            break;
        }
    }
    return {all >> 24, any >> 24};
}

// Reading every pixel of a frame is memory-bound: the frame's rows are split
// over the pool.
Coverage frame_coverage(const LayerImage& image, const Rect& source, WorkerPool& pool) {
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
    if (image.opaque) {
        return inside ? Coverage::Opaque : Coverage::Mixed;
    }
    constexpr std::size_t kLeastRows = 64;
    const auto rows = static_cast<std::size_t>(end_y - first_y);
    const std::size_t count = std::clamp<std::size_t>(rows / kLeastRows, 1, pool.bands());
    std::vector<AlphaBounds> bands(count);
    pool.run(count, [&](std::size_t index) {
        bands[index] = alpha_bounds(image, first_x, end_x, first_y + static_cast<std::int32_t>(index * rows / count),
                                    first_y + static_cast<std::int32_t>((index + 1) * rows / count));
    });
    AlphaBounds bounds;
    for (const AlphaBounds& band : bands) {
        bounds.all &= band.all;
        bounds.any |= band.any;
    }
    if (bounds.any == 0) {
        return Coverage::Transparent;
    }
    return bounds.all == 0xFF && inside ? Coverage::Opaque : Coverage::Mixed;
}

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
};

LayerSource layer_source(const Picture& picture, const Rect& destination) {
    const LayerImage& image = picture.image;
    PixmanImage source =
        wrap_bits(image.bgra ? PIXMAN_a8r8g8b8 : PIXMAN_a8b8g8r8, static_cast<std::int32_t>(image.width),
                  static_cast<std::int32_t>(image.height), image.pixels, image.bytes_per_row);
    pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_NONE);
    const double step_x = static_cast<double>(picture.source.width()) / destination.width();
    const double step_y = static_cast<double>(picture.source.height()) / destination.height();
    const double shift_x = picture.source.left - destination.left * step_x;
    const double shift_y = picture.source.top - destination.top * step_y;
    // At its own size on whole pixels every bilinear sample falls on a
    // texel's centre and is that texel: the picture is copied as it lies,
    // through pixman's untransformed paths.
    constexpr double kFar = 1.0e9;
    if (step_x == 1.0 && step_y == 1.0 && shift_x == std::floor(shift_x) && shift_y == std::floor(shift_y) &&
        std::abs(shift_x) < kFar && std::abs(shift_y) < kFar) {
        pixman_image_set_filter(source.get(), PIXMAN_FILTER_NEAREST, nullptr, 0);
        return {std::move(source), static_cast<std::int32_t>(shift_x), static_cast<std::int32_t>(shift_y)};
    }
    pixman_transform_t transform;
    pixman_transform_init_identity(&transform);
    transform.matrix[0][0] = pixman_double_to_fixed(step_x);
    transform.matrix[0][2] = pixman_double_to_fixed(shift_x);
    transform.matrix[1][1] = pixman_double_to_fixed(step_y);
    transform.matrix[1][2] = pixman_double_to_fixed(shift_y);
    pixman_image_set_transform(source.get(), &transform);
    pixman_image_set_filter(source.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0);
    return {std::move(source)};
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
        halve_row(upper, lower, reinterpret_cast<std::uint8_t*>(to + static_cast<std::size_t>(y) * width), width,
                  from.width, across);
    }
}

struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

PixelRect intersection(const PixelRect& a, const PixelRect& b) {
    const std::int32_t left = std::max(a.x, b.x);
    const std::int32_t top = std::max(a.y, b.y);
    const std::int32_t right = std::min(a.x + a.width, b.x + b.width);
    const std::int32_t bottom = std::min(a.y + a.height, b.y + b.height);
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

// Where a layer's drawing replaces whatever lies below it: an opaque picture
// under its mask's full coverage, OVER with both at 255, gives the picture's
// pixel. That is its rectangle less the corners' squares (one rectangle of
// the rows between them, one of the columns) and less the edge pixels whose
// samples may reach past the picture. What is drawn there before the layer
// cannot show.
struct Interior {
    PixelRect wide;
    PixelRect tall;

    // Columns [first, second) of row `y`; an empty pair outside.
    std::pair<std::int32_t, std::int32_t> span(std::int32_t y) const {
        // The wide part's rows lie within the tall one's and its columns
        // take in the tall one's.
        for (const PixelRect* part : {&wide, &tall}) {
            if (part->width > 0 && y >= part->y && y < part->y + part->height) {
                return {part->x, part->x + part->width};
            }
        }
        return {0, 0};
    }
};

// Calls `run(y, rows, low, high)` for the runs of rows of
// [first_row, first_row + rows) whose span in `interior` is the same: the
// span's columns within [first_x, end_x), an empty pair where it has none.
template <typename Run>
void interior_runs(const Interior& interior, std::int32_t first_x, std::int32_t end_x, std::int32_t first_row,
                   std::int32_t rows, Run&& run) {
    const std::int32_t end = first_row + rows;
    for (std::int32_t y = first_row; y < end;) {
        const auto span = interior.span(y);
        std::int32_t next = y + 1;
        while (next < end && interior.span(next) == span) {
            ++next;
        }
        run(y, next - y, std::clamp(span.first, first_x, end_x), std::clamp(span.second, first_x, end_x));
        y = next;
    }
}

// Calls `piece(x, y, width, height)` for the parts of rows
// [first_row, first_row + rows) x columns [first_x, end_x) outside
// `interior`, a run of rows with the same span at a time.
template <typename Piece>
void outside(const Interior& interior, std::int32_t first_x, std::int32_t end_x, std::int32_t first_row,
             std::int32_t rows, Piece&& piece) {
    interior_runs(interior, first_x, end_x, first_row, rows,
                  [&](std::int32_t y, std::int32_t height, std::int32_t low, std::int32_t high) {
                      if (low >= high) {
                          piece(first_x, y, end_x - first_x, height);
                          return;
                      }
                      if (low > first_x) {
                          piece(first_x, y, low - first_x, height);
                      }
                      if (end_x > high) {
                          piece(high, y, end_x - high, height);
                      }
                  });
}

// The same for the parts inside `interior`.
template <typename Piece>
void inside(const Interior& interior, std::int32_t first_x, std::int32_t end_x, std::int32_t first_row,
            std::int32_t rows, Piece&& piece) {
    interior_runs(interior, first_x, end_x, first_row, rows,
                  [&](std::int32_t y, std::int32_t height, std::int32_t low, std::int32_t high) {
                      if (low < high) {
                          piece(low, y, high - low, height);
                      }
                  });
}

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

// The first run [first, end) of opaque values (255) of a row of `width`
// alpha values; an empty run when it has none.
std::pair<std::int32_t, std::int32_t> opaque_run(const std::uint8_t* alpha, std::int32_t width) {
    const void* found = std::memchr(alpha, 0xFF, static_cast<std::size_t>(width));
    if (found == nullptr) {
        return {0, 0};
    }
    const auto first = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(found) - alpha);
    std::int32_t end = first;
    constexpr std::uint64_t kOpaque = ~std::uint64_t{0};
    for (std::uint64_t word = 0; end + 8 <= width; end += 8) {
        std::memcpy(&word, alpha + end, 8);
        if (word != kOpaque) {
            break;
        }
    }
    while (end < width && alpha[end] == 0xFF) {
        ++end;
    }
    return {first, end};
}

// A large rectangle within the rows' opaque runs (by index), rows and
// columns alike: from a few rows' runs, narrowed a little or not, as far up
// and down as the other rows' runs hold them.
PixelRect opaque_box(const std::vector<std::pair<std::int32_t, std::int32_t>>& runs) {
    const auto rows = static_cast<std::int32_t>(runs.size());
    PixelRect best;
    for (const std::int32_t eighth : {2, 4, 6}) {
        const std::int32_t middle = rows * eighth / 8;
        const std::pair<std::int32_t, std::int32_t>& from = runs[static_cast<std::size_t>(middle)];
        for (const std::int32_t narrowed : {0, 16, 64}) {
            const std::int32_t left = from.first + narrowed;
            const std::int32_t right = from.second - narrowed;
            if (right <= left) {
                continue;
            }
            const auto holds = [&](std::int32_t y) {
                const auto& run = runs[static_cast<std::size_t>(y)];
                return run.first <= left && run.second >= right;
            };
            std::int32_t top = middle;
            std::int32_t bottom = middle + 1;
            while (top > 0 && holds(top - 1)) {
                --top;
            }
            while (bottom < rows && holds(bottom)) {
                ++bottom;
            }
            if (std::int64_t{right - left} * (bottom - top) > std::int64_t{best.width} * best.height) {
                best = {left, top, right - left, bottom - top};
            }
        }
    }
    return best;
}

// A picture's alpha and where it is opaque (its pixels).
struct PictureAlpha {
    AlphaPlane alpha;
    PixelRect opaque;
};

// A zoom-blurred layer's picture, made before it is drawn.
struct ZoomedPicture {
    PixelRect rect;
    std::unique_ptr<std::uint32_t[]> pixels;
    std::size_t size = 0;  // pixels the buffer holds, the rectangle's or more
    PictureAlpha alpha;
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

    Coverage coverage_of(const LayerPaint& paint) {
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
        std::rotate(coverages.rbegin(), coverages.rbegin() + 1, coverages.rend());
        coverages.front() = KnownCoverage{paint.frame, paint.image.pixels, paint.source, coverage};
        return coverage;
    }

    std::unique_ptr<std::uint32_t[]> take_picture(std::size_t size) {
        for (auto it = spare_pictures.begin(); it != spare_pictures.end(); ++it) {
            if (it->size >= size) {
                std::unique_ptr<std::uint32_t[]> pixels = std::move(it->pixels);
                spare_pictures.erase(it);
                return pixels;
            }
        }
        return std::make_unique_for_overwrite<std::uint32_t[]>(size);
    }

    void give_back(ZoomedPicture& zoomed) {
        // Two layers' pictures at most: a transition moves two or three.
        constexpr std::size_t kKept = 3;
        if (spare_pictures.size() == kKept) {
            spare_pictures.erase(std::min_element(spare_pictures.begin(), spare_pictures.end(),
                                                  [](const auto& a, const auto& b) { return a.size < b.size; }));
        }
        spare_pictures.push_back({std::move(zoomed.pixels), zoomed.size});
        spare_planes.give(std::move(zoomed.alpha.alpha));
    }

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

    RgbaPaint rgba_paint(const LayerPaint& paint) {
        const YuvImage& yuv = *paint.yuv;
        const std::uint32_t frame_width = paint.image.width;
        const std::uint32_t frame_height = paint.image.height;
        std::shared_ptr<const std::vector<std::uint32_t>> converted;
        if (paint.frame && last_converted && last_converted->frame == paint.frame) {
            converted = last_converted->pixels;
        } else {
            auto made = std::make_shared<std::vector<std::uint32_t>>(std::size_t{frame_width} * frame_height);
            const std::size_t rows = frame_height;
            const std::size_t bands = std::clamp<std::size_t>(rows / 16, 1, pool->bands());
            pool->run(bands, [&](std::size_t band) {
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
        return {std::move(converted), std::move(rgba)};
    }

    const std::vector<std::uint32_t>& gradient_pixels(const LinearGradient& gradient) {
        if (gradient_cache && gradient_cache->first == gradient) {
            return gradient_cache->second;
        }
        gradient_cache.reset();
        std::vector<std::uint32_t> painted(pixels.size());
        in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
            PixmanImage image = gradient.image();
            PixmanImage target = wrap_bits(PIXMAN_a8b8g8r8, width, rows,
                                           painted.data() + static_cast<std::size_t>(first_row) * width, stride());
            pixman_image_composite32(PIXMAN_OP_SRC, image.get(), nullptr, target.get(), 0, first_row, 0, 0, 0, 0, width,
                                     rows);
        });
        gradient_cache.emplace(gradient, std::move(painted));
        return gradient_cache->second;
    }

    void forget_kept() {
        kept.reset();
        copied = {};
    }

    // Keeps the layer's frame in place of drawing it when that gives every
    // pixel of the canvas the frame's own: an opaque frame at its own size on
    // whole pixels, square corners, unfaded, covering the canvas. OVER of an
    // opaque pixel under a full mask is that pixel, whatever lay below.
    bool keep_covering_frame(const PixelRect& rect, float radius, const LayerPaint& paint) {
        const LayerImage& image = paint.image;
        if (!paint.frame || image.bgra || radius > 0.0F || paint.opacity < 1.0F || rect.x > 0 ||
            rect.y > 0 || std::int64_t{rect.x} + rect.width < width || std::int64_t{rect.y} + rect.height < height) {
            return false;
        }
        const double step_x = static_cast<double>(paint.source.width()) / paint.destination.width();
        const double step_y = static_cast<double>(paint.source.height()) / paint.destination.height();
        const double shift_x = paint.source.left - paint.destination.left * step_x;
        const double shift_y = paint.source.top - paint.destination.top * step_y;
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
        if (list.empty() || list.front().data.data() != (paint.yuv ? paint.yuv->luma : image.pixels)) {
            return false;
        }
        pending_fill.reset();
        const auto column = static_cast<std::size_t>(shift_x);
        const auto row = static_cast<std::size_t>(shift_y);
        if (paint.yuv) {
            const YuvImage& yuv = *paint.yuv;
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
        copied = {};
        return true;
    }

    // Copies the kept frame's pixels of `area` (and what rounds it to even
    // sides) into the canvas, before something is drawn there.
    void uncover(const PixelRect& area) {
        if (!kept) {
            return;
        }
        const PixelRect clipped = intersection(area, {0, 0, width, height});
        if (clipped.width <= 0 || clipped.height <= 0) {
            return;
        }
        const std::int32_t left = clipped.x & ~1;
        const std::int32_t top = clipped.y & ~1;
        const std::int32_t right = std::min(width, (clipped.x + clipped.width + 1) & ~1);
        const std::int32_t bottom = std::min(height, (clipped.y + clipped.height + 1) & ~1);
        const PixelRect before = copied;
        const bool had = before.width > 0 && before.height > 0;
        const PixelRect grown =
            had ? PixelRect{std::min(left, before.x), std::min(top, before.y),
                            std::max(right, before.x + before.width) - std::min(left, before.x),
                            std::max(bottom, before.y + before.height) - std::min(top, before.y)}
                : PixelRect{left, top, right - left, bottom - top};
        if (had && grown.x == before.x && grown.y == before.y && grown.width == before.width &&
            grown.height == before.height) {
            return;
        }
        const KeptFrame& frame = *kept;
        const auto copy = [&](std::int32_t y, std::int32_t first, std::int32_t end) {
            if (end > first && frame.yuv) {
                // `first` is even: the area's sides are.
                const auto row = static_cast<std::size_t>(y);
                const auto column = static_cast<std::size_t>(first);
                nv12_to_rgba(frame.yuv->luma + row * frame.yuv->luma_stride + column,
                             frame.yuv->chroma + row / 2 * frame.yuv->chroma_stride + column,
                             reinterpret_cast<std::uint8_t*>(pixels.data() + row * width + column),
                             static_cast<std::size_t>(end - first));
            } else if (end > first) {
                std::memcpy(pixels.data() + static_cast<std::size_t>(y) * width + first,
                            frame.origin + static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(first) * 4,
                            static_cast<std::size_t>(end - first) * 4);
            }
        };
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
        copied = grown;
        if (copied.x == 0 && copied.y == 0 && copied.width == width && copied.height == height) {
            forget_kept();
        }
    }

    void uncover_all() { uncover({0, 0, width, height}); }

    // What drawing the layer may change: its rectangle and its shadow's.
    static PixelRect reach(const PixelRect& rect, const LayerPaint& paint) {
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
        const auto clamp = [](std::int64_t value) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, -(std::int64_t{1} << 30), std::int64_t{1} << 30));
        };
        return {clamp(left), clamp(top), clamp(right - left), clamp(bottom - top)};
    }

    void settle(const Interior& skip = {}) {
        if (!pending_fill) {
            return;
        }
        const auto background = *pending_fill;
        pending_fill.reset();
        if (const auto* gradient = std::get_if<LinearGradient>(&background)) {
            const std::vector<std::uint32_t>& painted = gradient_pixels(*gradient);
            in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
                outside(skip, 0, width, first_row, rows,
                        [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
                            for (std::int32_t row = y; row < y + h; ++row) {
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

    // The interior of an opaque layer drawn at `rect` with corners of
    // `radius` from `picture` onto `destination`.
    static Interior interior_of(const PixelRect& rect, float radius, const Picture& picture, const Rect& destination) {
        // A bilinear sample reaches half a texel beyond its point; the first
        // ceil(0.5 / step) pixels' points may lie within half a texel of the
        // picture's edge. Two more for the transform's fixed-point rounding.
        const auto margin = [](float source, float drawn) -> std::optional<std::int32_t> {
            const float step = source / drawn;
            if (!(step > 0.0F)) {
                return std::nullopt;
            }
            return static_cast<std::int32_t>(std::ceil(std::min(0.5F / step, 1.0e6F))) + 2;
        };
        const auto across = margin(picture.source.width(), destination.width());
        const auto down = margin(picture.source.height(), destination.height());
        if (!across || !down) {
            return {};
        }
        const std::int32_t margin_x = *across;
        const std::int32_t margin_y = *down;
        const auto left = to_pixel(std::ceil(destination.left)) + margin_x;
        const auto top = to_pixel(std::ceil(destination.top)) + margin_y;
        const PixelRect sampled{left, top, to_pixel(std::floor(destination.right)) - margin_x - left,
                                to_pixel(std::floor(destination.bottom)) - margin_y - top};
        const float r = std::min({radius, static_cast<float>(rect.width) / 2.0F, static_cast<float>(rect.height) / 2.0F});
        const std::int32_t corner = r > 0.0F ? static_cast<std::int32_t>(std::ceil(r)) : 0;
        return {.wide = intersection(sampled, {rect.x, rect.y + corner, rect.width, rect.height - 2 * corner}),
                .tall = intersection(sampled, {rect.x + corner, rect.y, rect.width - 2 * corner, rect.height})};
    }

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
        if (paint.frame && last_reduced && last_reduced->frame == paint.frame && last_reduced->source == paint.source &&
            last_reduced->width == destination_width && last_reduced->height == destination_height &&
            last_reduced->picture.image.bgra == paint.image.bgra) {
            return last_reduced->picture;
        }
        last_reduced.reset();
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
            const std::size_t bands = std::clamp<std::size_t>(rows / 16, 1, pool->bands());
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
                             .bgra = from.bgra,
                             .opaque = from.opaque};
            picture.source = {picture.source.left * scale_x, picture.source.top * scale_y,
                              picture.source.right * scale_x, picture.source.bottom * scale_y};
        }
        if (paint.frame && level > 0) {
            last_reduced = Reduced{.frame = paint.frame,
                                   .source = paint.source,
                                   .width = destination_width,
                                   .height = destination_height,
                                   .picture = picture};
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
        const std::size_t count = std::clamp<std::size_t>(rows / kLeastRows, 1, pool->bands());
        pool->run(count, [&](std::size_t index) {
            const auto begin = first + static_cast<std::int32_t>(index * rows / count);
            const auto stop = first + static_cast<std::int32_t>((index + 1) * rows / count);
            band(begin, stop - begin);
        });
    }

    void draw_shadow(const AlphaPlane& blurred, std::int32_t margin, const PixelRect& rect, const DropShadow& shadow,
                     float opacity, const Interior& skip = {}) {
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
            // The layer's own interior covers its shadow there.
            outside(skip, drawn.x, drawn.x + drawn.width, first_row, rows,
                    [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
                        pixman_image_composite32(PIXMAN_OP_OVER, color.get(), mask.get(), target.get(), 0, 0,
                                                 x - drawn.x, y - first_row, x, y - first_row, w, h);
                    });
        });
    }

    PictureAlpha picture_alpha(const std::uint32_t* picture, const PixelRect& rect) {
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
                    out[x] = static_cast<std::uint8_t>(row[x] >> 24);
                }
                opaque[static_cast<std::size_t>(y)] = opaque_run(out, rect.width);
            }
        });
        result.opaque = opaque_box(opaque);
        return result;
    }

    // An RGBA picture of `rect`'s size composited over the canvas at `rect`,
    // with its shadow first when the paint has one; `known`, when given, is
    // the picture's picture_alpha.
    void draw_picture(const std::uint32_t* picture, const PixelRect& rect, const LayerPaint& paint,
                      const PictureAlpha* known = nullptr) {
        const std::size_t picture_stride = static_cast<std::size_t>(rect.width) * 4;
        if (paint.drop_shadow) {
            std::optional<PictureAlpha> made;
            if (known == nullptr) {
                made = picture_alpha(picture, rect);
            }
            const PictureAlpha& alpha = known != nullptr ? *known : *made;
            // Where the picture is opaque it covers its shadow: the shadow
            // is neither blurred nor drawn there.
            const PixelRect& covered = alpha.opaque;
            const DropShadow& shadow = *paint.drop_shadow;
            const std::int32_t margin = blur_margin(shadow.sigma);
            AlphaPlane blurred =
                blur_alpha(alpha.alpha, shadow.sigma, *pool,
                           PlaneBox{covered.x + margin - to_pixel(shadow.dx), covered.y + margin - to_pixel(shadow.dy),
                                    covered.width, covered.height},
                           &spare_planes);
            const PixelRect skip{covered.x + rect.x, covered.y + rect.y, covered.width, covered.height};
            draw_shadow(blurred, margin, rect, shadow, 1.0F, Interior{.wide = skip, .tall = skip});
            spare_planes.give(std::move(blurred));
            if (made) {
                spare_planes.give(std::move(made->alpha));
            }
        }
        const std::int32_t skipped = std::max(0, -rect.y);
        in_bands(rect.y + skipped, rect.y + rect.height, [&](std::int32_t first_row, std::int32_t rows) {
            PixmanImage source =
                wrap_bits(PIXMAN_a8b8g8r8, rect.width, rows,
                          picture + static_cast<std::size_t>(first_row - rect.y) * rect.width, picture_stride);
            PixmanImage target = surface_rows(first_row, rows);
            pixman_image_composite32(PIXMAN_OP_OVER, source.get(), nullptr, target.get(), 0, 0, 0, 0, rect.x, 0,
                                     rect.width, rows);
        });
    }

    void draw_layer(const PixelRect& whole, float radius, const LayerPaint& paint) {
        const Coverage coverage = coverage_of(paint);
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
            settle();
            // The shadow follows the drawn alpha: draw the layer apart first.
            std::vector<std::uint32_t> picture(static_cast<std::size_t>(rect.width) * rect.height);
            const LayerSource source = layer_source(picture_of(paint), paint.destination);
            PixmanImage target = wrap_bits(PIXMAN_a8b8g8r8, rect.width, rect.height, picture.data(),
                                           static_cast<std::size_t>(rect.width) * 4);
            PixmanImage mask_image = wrap_alpha(mask, 0, rect.height);
            pixman_image_composite32(PIXMAN_OP_SRC, source.image.get(), mask_image.get(), target.get(),
                                     rect.x + source.offset_x, rect.y + source.offset_y, 0, 0, 0, 0, rect.width,
                                     rect.height);
            draw_picture(picture.data(), rect, paint);
            return;
        }
        const Picture picture = picture_of(paint);
        const Interior interior = coverage == Coverage::Opaque && !faded && !clipped
                                      ? interior_of(rect, radius, picture, paint.destination)
                                      : Interior{};
        settle(interior);
        if (paint.drop_shadow) {
            const DropShadow& shadow = *paint.drop_shadow;
            const AlphaPlane& blurred = shadows.get({rect.width, rect.height, radius, shadow.sigma},
                                                    [&] { return blur_alpha(shape, shadow.sigma, *pool); });
            draw_shadow(blurred, blur_margin(shadow.sigma), rect, shadow, paint.opacity, interior);
        }
        const std::int32_t skipped = std::max(0, -rect.y);
        const PixelRect drawn{rect.x, rect.y + skipped, rect.width, rect.height - skipped};
        in_bands(drawn.y, drawn.y + drawn.height, [&](std::int32_t first_row, std::int32_t rows) {
            const LayerSource source = layer_source(picture, paint.destination);
            PixmanImage target = surface_rows(first_row, rows);
            PixmanImage mask_image = wrap_alpha(mask, first_row - rect.y, rows);
            // In the interior OVER under a full mask gives the picture's own
            // pixel: it is copied there, without the blend and the mask's
            // reads.
            inside(interior, rect.x, rect.x + rect.width, first_row, rows,
                   [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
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

    // The zoom-blurred picture of a layer, none where it shows nothing.
    // What `covered` holds (canvas pixels) a later layer replaces: the
    // layer's pixels there, and those its shadow casts only there, are left
    // out.
    std::optional<ZoomedPicture> zoom_picture(const LayerPaint& paint, const PixelRect& covered = {}) {
        const ZoomBlurFilter& filter = *paint.zoom_blur;
        const PixelRegion region = zoom_blur_region(filter, width, height);
        if (region.width <= 0 || region.height <= 0 || !(paint.opacity > 0.0F)) {
            return std::nullopt;
        }
        // A pixel's shadow lands up to the blur's margin around its offset
        // place.
        PixelRegion hidden{covered.x, covered.y, covered.width, covered.height};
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
            return zoomed;
        }
        const auto rows = static_cast<std::size_t>(region.height);
        // Rows far from the layer cost less than rows across it: many small
        // bands keep every thread busy to the end; of a few rows each at
        // least, as rows are drawn two at a time.
        constexpr std::size_t kLeastRows = 4;
        const std::size_t count = std::clamp<std::size_t>(rows / kLeastRows, 1, pool->concurrency() * 16);
        zoom_blur_columns(filter, paint.image, paint.source, paint.destination, region, *pool, column_plan);
        pool->run_spread(count, [&](std::size_t index) {
            zoom_blur_rows(filter, paint.image, paint.source, paint.destination, paint.opacity, region, column_plan,
                           static_cast<std::int32_t>(index * rows / count),
                           static_cast<std::int32_t>((index + 1) * rows / count),
                           reinterpret_cast<std::uint8_t*>(zoomed.pixels.get()), picture_stride, hidden);
        });
        zoomed.alpha = picture_alpha(zoomed.pixels.get(), zoomed.rect);
        return zoomed;
    }

    void draw_zoomed(const ZoomedPicture& zoomed, const LayerPaint& paint) {
        uncover_all();
        settle();
        draw_picture(zoomed.pixels.get(), zoomed.rect, paint, &zoomed.alpha);
    }

    // Replaces every pixel, when the first layer drawn over it is known.
    void fill(Rgba color) override {
        next_frame();
        forget_kept();
        pending_fill = premultiplied_pixel(color);
    }

    void fill_linear_gradient(Point start, Point end, Rgba from, Rgba to) override {
        next_frame();
        const LinearGradient gradient(start, end, from, to);
        if (from.alpha == 255 && to.alpha == 255) {
            // Replaces every pixel, as a solid fill does.
            forget_kept();
            pending_fill = gradient;
            return;
        }
        uncover_all();
        settle();
        in_bands(0, height, [&](std::int32_t first_row, std::int32_t rows) {
            PixmanImage image = gradient.image();
            PixmanImage target = surface_rows(first_row, rows);
            pixman_image_composite32(PIXMAN_OP_OVER, image.get(), nullptr, target.get(), 0, first_row, 0, 0, 0, 0,
                                     width, rows);
        });
    }

    void draw_round_rect(const Rect& rect, float radius, const LayerPaint& paint) override {
        if (paint.yuv) {
            // Kept where it covers the canvas at its own size; anywhere else
            // it is drawn as RGBA.
            const std::int32_t left = to_pixel(rect.left);
            const std::int32_t top = to_pixel(rect.top);
            const PixelRect pixels{left, top, to_pixel(rect.right) - left, to_pixel(rect.bottom) - top};
            if (!paint.zoom_blur && paint.destination.width() > 0.0F && paint.destination.height() > 0.0F &&
                keep_covering_frame(pixels, radius, paint)) {
                return;
            }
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
        const PixelRect pixels{left, top, to_pixel(rect.right) - left, to_pixel(rect.bottom) - top};
        if (pixels.width <= 0 || pixels.height <= 0 || !(paint.opacity > 0.0F) || !(paint.destination.width() > 0.0F) ||
            !(paint.destination.height() > 0.0F)) {
            return;
        }
        if (keep_covering_frame(pixels, radius, paint)) {
            return;
        }
        uncover(reach(pixels, paint));
        draw_layer(pixels, std::max(radius, 0.0F), paint);
    }

    void draw_round_rects(std::span<const RoundRectDraw> draws) override {
        // The zoom-blurred layers' pictures first, the topmost first: where
        // one is opaque, the layers below it are not worked out.
        std::vector<std::optional<ZoomedPicture>> zoomed(draws.size());
        // The zoom blur reads RGBA.
        std::vector<std::optional<RgbaPaint>> converted(draws.size());
        const auto paint_of = [&](std::size_t i) -> const LayerPaint& {
            return converted[i] ? converted[i]->paint : *draws[i].paint;
        };
        PixelRect covered;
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
                if (std::int64_t{opaque.width} * opaque.height > std::int64_t{covered.width} * covered.height) {
                    covered = {opaque.x + zoomed[i]->rect.x, opaque.y + zoomed[i]->rect.y, opaque.width,
                               opaque.height};
                }
            }
        }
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

    PictureRows picture_rows() override {
        if (!kept || !kept->yuv) {
            return {.rgba = rgba_rows(), .yuv = std::nullopt};
        }
        settle();
        const quorel_sample::VideoSample& frame = *kept->sample;
        const bool whole = (copied.width <= 0 || copied.height <= 0) &&
                           frame.width() == static_cast<std::uint32_t>(width) &&
                           frame.height() == static_cast<std::uint32_t>(height) &&
                           kept->planes->planes().front().data.data() == kept->origin;
        return {.rgba = {.frame = nullptr,
                         .frame_stride = 0,
                         .pixels = reinterpret_cast<const std::uint8_t*>(pixels.data()),
                         .stride = stride(),
                         .left = static_cast<std::uint32_t>(copied.x),
                         .top = static_cast<std::uint32_t>(copied.y),
                         .right = static_cast<std::uint32_t>(copied.x + copied.width),
                         .bottom = static_cast<std::uint32_t>(copied.y + copied.height)},
                .yuv = kept->yuv,
                .whole = whole ? kept->sample : nullptr};
    }

    RgbaRows rgba_rows() override {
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
        return {.frame = kept->origin,
                .frame_stride = kept->stride,
                .pixels = own.pixels,
                .stride = own.stride,
                .left = static_cast<std::uint32_t>(copied.x),
                .top = static_cast<std::uint32_t>(copied.y),
                .right = static_cast<std::uint32_t>(copied.x + copied.width),
                .bottom = static_cast<std::uint32_t>(copied.y + copied.height)};
    }

    bool read_bgra(std::span<std::byte> out) override {
        if (out.size() != pixels.size() * 4) {
            quorel_panic::panic("A read-back buffer of {} bytes for {} pixels", out.size(), pixels.size());
        }
        uncover_all();
        settle();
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

void Canvas::draw_round_rects(std::span<const RoundRectDraw> draws) { state_->draw_round_rects(draws); }

bool Canvas::take_yuv() { return state_->take_yuv(); }
bool Canvas::takes_yuv() const { return state_->takes_yuv(); }
void Canvas::set_preview(bool preview) { state_->preview = preview; }

std::span<const std::uint8_t> Canvas::pixels() const { return state_->rgba_pixels(); }

void Canvas::read_bgra(std::span<std::byte> out) const {
    if (!state_->read_bgra(out)) {
        quorel_panic::panic("The canvas's picture could not be read");
    }
}

}  // namespace quorel_render::video::pipeline
