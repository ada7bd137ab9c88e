/*
 * Composites the views of a window surface into a BGRA byte image on the CPU, then hands that
 * image to the window. render() binds views to texture slots, turns their logical rectangles into
 * clip-space corners and their fitted frames into framebuffer pixels, clears the image, and draws
 * the views in slot order. For each view, covered_pixels() picks the pixel ranges, axis_points()
 * works out the sampling once per column and once per row, and draw_view() combines the two for
 * each pixel. The corners decide which pixels are touched; the metadata decides what is sampled
 * there.
 */
#include <algorithm>
#include <cmath>

#include "gpu/shader.hpp"
#include "quorel_window/gpu.hpp"

namespace quorel_window::gpu {

namespace {

constexpr std::string_view kTooManyViews = "Unable to calculate vertices and metadata, too many views";

using shader::Rgba;

// Writes four bytes in blue, green, red, alpha order, so opaque red {1, 0, 0, 1} becomes 0, 0,
// 255, 255. The old pixel is replaced, not blended with, and its alpha is overwritten too.
void put_pixel(std::uint8_t* out, const Rgba& colour) {
    out[0] = shader::to_unorm8(colour.b);
    out[1] = shader::to_unorm8(colour.g);
    out[2] = shader::to_unorm8(colour.r);
    out[3] = shader::to_unorm8(colour.a);
}

// Vertex positions land on a grid of 1/256 pixel, as on a rasteriser's
// fixed-point grid.
float snap_to_grid(float position) { return std::nearbyint(position * 256.0f) / 256.0f; }

// The pixels whose centres lie in [from, to) of one axis: a centre on the
// left or top edge is covered, one on the right or bottom edge is not, so
// views that touch never share a pixel.
struct PixelRange {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// Pixel p has its centre at p + 0.5, so the first one covered is ceil(from - 0.5), and the same
// formula on the other edge gives the exclusive end. From 10.5 to 12.5 gives ceil(10.0) = 10 and
// ceil(12.0) = 12, hence pixels 10 and 11; a neighbour that starts at 12.5 takes over at pixel 12.
PixelRange covered_pixels(float from, float to, std::uint32_t size) {
    double first = std::ceil(static_cast<double>(snap_to_grid(from)) - 0.5);
    double last = std::ceil(static_cast<double>(snap_to_grid(to)) - 0.5);
    // Written as a negation so that an edge that is not a number also gives the empty range,
    // before it could reach the integer casts below.
    if (!(first < last)) {
        return {};
    }
    // Clamping keeps later writes inside the image. A range wholly off one side collapses to begin
    // == end, for instance -20 to -5 becomes 0 to 0, which render() skips.
    first = std::clamp(first, 0.0, static_cast<double>(size));
    last = std::clamp(last, 0.0, static_cast<double>(size));
    return PixelRange{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

// What the fragment stage computes along one axis for a row or a column of
// pixels: the normalised coordinate in the frame and the texel taps of both
// textures. Each pixel then combines one row and one column, with the same
// arithmetic as `shader::fragment`.
struct AxisPoint {
    bool outside = false;
    shader::AxisTap primary;
    shader::AxisTap secondary;
};

// Origin and extent are the fitted frame's start and length in framebuffer pixels. With origin 100
// and extent 200, pixel 100 has its centre at 100.5 and so the coordinate 0.0025. Taps stay at
// their defaults for points outside the frame, and the secondary ones also when the slot is not
// NV12, so draw_view() must not sample with them in those cases.
std::vector<AxisPoint> axis_points(PixelRange range, float origin, float extent, const FrameTextures& slot,
                                   bool is_nv12, bool horizontal) {
    std::vector<AxisPoint> points;
    points.reserve(range.end - range.begin);
    const std::uint32_t primary_size = horizontal ? slot.primary.width : slot.primary.height;
    const std::uint32_t secondary_size = horizontal ? slot.secondary.width : slot.secondary.height;
    for (std::uint32_t pixel = range.begin; pixel < range.end; ++pixel) {
        const float centre = static_cast<float>(pixel) + 0.5f;
        const float coordinate = (centre - origin) / extent;
        AxisPoint point;
        point.outside = shader::outside_frame(coordinate);
        if (!point.outside) {
            point.primary = shader::axis_tap(coordinate, primary_size);
            if (is_nv12) {
                point.secondary = shader::axis_tap(coordinate, secondary_size);
            }
        }
        points.push_back(point);
    }
    return points;
}

struct ViewDraw {
    PixelRange columns;
    PixelRange rows;
    const FrameMetadata* metadata = nullptr;
    const FrameTextures* slot = nullptr;
    bool is_nv12 = false;
    bool is_dark_mode = false;
};

// Expects ranges already clamped to the image and non-null metadata and slot pointers. Since a tap
// depends on one axis only, a view of 300 by 200 pixels needs 500 axis points rather than 60000
// pairs of them.
void draw_view(SurfaceImage& image, const ViewDraw& draw) {
    const FrameTextures& slot = *draw.slot;
    const std::vector<AxisPoint> columns =
        axis_points(draw.columns, draw.metadata->position[0], draw.metadata->size[0], slot, draw.is_nv12, true);
    const std::vector<AxisPoint> rows =
        axis_points(draw.rows, draw.metadata->position[1], draw.metadata->size[1], slot, draw.is_nv12, false);
    std::array<std::uint8_t, 4> background{};
    put_pixel(background.data(), draw.is_dark_mode ? shader::kDarkBackground : shader::kLightBackground);

    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    // Takes the sampler as a generic callable, so the choice between NV12 and plain textures is
    // made once per view and not inside the pixel loop.
    const auto shade = [&](auto colour_at) {
        for (std::size_t row = 0; row < rows.size(); ++row) {
            std::uint8_t* out = image.pixels.data() + (draw.rows.begin + row) * stride + draw.columns.begin * 4;
            const AxisPoint& y = rows[row];
            for (const AxisPoint& x : columns) {
                // One axis outside the frame is enough to make the pixel background; this fills
                // the bars beside or above a frame whose aspect ratio differs from the view's.
                if (x.outside || y.outside) {
                    std::copy(background.begin(), background.end(), out);
                } else {
                    put_pixel(out, colour_at(x, y));
                }
                out += 4;
            }
        }
    };
    if (draw.is_nv12) {
        shade([&slot](const AxisPoint& x, const AxisPoint& y) {
            return shader::nv12_sample(slot.primary, x.primary, y.primary, slot.secondary, x.secondary,
                                       y.secondary);
        });
    } else {
        shade([&slot](const AxisPoint& x, const AxisPoint& y) {
            return shader::sample(slot.primary, x.primary, y.primary);
        });
    }
}

}  // namespace

std::expected<void, GpuError> WindowSurface::render() {
    const GpuContext& context = *context_;
    const std::size_t view_count = views_.size();
    // Slot k shows the k-th view in byte order of the channel names.
    std::array<const FrameTextures*, kMaxViews> slots;
    slots.fill(&dummy_textures_);
    std::array<const quorel_store::FramebufferView*, kMaxViews> slot_views{};
    std::size_t slot = 0;
    for (const auto& [channel, view] : views_) {
        // Stops before the fixed-size arrays overflow. The surplus is reported as an error only
        // after the loop, at which point no member has been changed, so the previous image stays
        // as it was.
        if (slot == kMaxViews) {
            break;
        }
        // A channel without textures keeps the dummy pair, so its view is still laid out and
        // drawn, with a 4 by 4 frame of zero texels.
        if (const auto textures = context.textures.find(channel); textures != context.textures.end()) {
            slots[slot] = &textures->second;
        }
        slot_views[slot] = &view;
        ++slot;
    }
    if (view_count > kMaxViews) {
        return std::unexpected(GpuError{std::string(kTooManyViews)});
    }
    // An empty surface has no pixels and would make the divisions below divide by zero, so it
    // counts as a successful render that draws and presents nothing.
    if (config_.width == 0 || config_.height == 0) {
        drawn_views_ = 0;
        return {};
    }

    const float width = static_cast<float>(config_.width);
    const float height = static_cast<float>(config_.height);
    const float scale = static_cast<float>(scale_factor_);
    const float logical_width = width / scale;
    const float logical_height = height / scale;
    for (std::size_t i = 0; i < view_count; ++i) {
        const quorel_store::FramebufferView& view = *slot_views[i];
        const float x = static_cast<float>(view.x);
        const float y = static_cast<float>(view.y);
        const float w = static_cast<float>(view.width);
        const float h = static_cast<float>(view.height);
        // View rectangles are in logical units and clip space runs from -1 to 1. At 800 pixels and
        // scale 2 the logical width is 400, so x = 100 and w = 200 give left = -0.5 and right =
        // 0.5, which to_column() later maps to pixels 200 and 600.
        const float left = x / logical_width * 2.0f - 1.0f;
        const float right = left + w / logical_width * 2.0f;
        const float bottom = 1.0f - y / logical_height * 2.0f - h / logical_height * 2.0f;
        const float top = bottom + h / logical_height * 2.0f;
        const Vertex base{{0.0f, 0.0f, 0.0f, 1.0f},
                          static_cast<std::uint32_t>(i),
                          slots[i]->format == quorel_sample::VideoSampleFormat::NV12 ? 1u : 0u,
                          is_dark_mode_ ? 1u : 0u};
        // Two triangles per view. The draw loop below relies on this order: corner 0 is left
        // bottom, corner 1 right bottom and corner 2 left top.
        const std::array<std::array<float, 2>, kVerticesPerView> corners{
            {{left, bottom}, {right, bottom}, {left, top}, {left, top}, {right, bottom}, {right, top}}};
        for (std::size_t corner = 0; corner < kVerticesPerView; ++corner) {
            Vertex& vertex = vertex_buffer_[i * kVerticesPerView + corner];
            vertex = base;
            vertex.position[0] = corners[corner][0];
            vertex.position[1] = corners[corner][1];
        }

        // Fit the frame inside the view, keep its aspect ratio, centre it.
        const float frame_width = static_cast<float>(slots[i]->width);
        const float frame_height = static_cast<float>(slots[i]->height);
        // The smaller ratio makes both sides fit. A 400 by 200 frame in a 200 by 200 view gives
        // min(0.5, 1) = 0.5, hence 200 by 100 with 50 logical units left above and below; scale
        // then converts this to framebuffer pixels.
        const float fit = std::fmin(w / frame_width, h / frame_height);
        const float fitted_width = frame_width * fit;
        const float fitted_height = frame_height * fit;
        frames_metadata_[i] = FrameMetadata{
            {(x + (w - fitted_width) * 0.5f) * scale, (y + (h - fitted_height) * 0.5f) * scale},
            {fitted_width * scale, fitted_height * scale}};
    }

    const Rgba clear = is_dark_mode_ ? shader::kDarkClear : shader::kLightClear;
    std::array<std::uint8_t, 4> clear_pixel{};
    put_pixel(clear_pixel.data(), clear);
    for (std::size_t offset = 0; offset < image_.pixels.size(); offset += 4) {
        std::copy(clear_pixel.begin(), clear_pixel.end(), image_.pixels.begin() + offset);
    }
    // Later views are drawn over earlier ones, as the triangles of one draw
    // call are.
    for (std::size_t i = 0; i < view_count; ++i) {
        const Vertex* corners = &vertex_buffer_[i * kVerticesPerView];
        const auto to_column = [width](float clip) { return (clip + 1.0f) * 0.5f * width; };
        // Clip space points up while rows count down, so the top corner gives the first row and
        // the bottom corner the end.
        const auto to_row = [height](float clip) { return (1.0f - clip) * 0.5f * height; };
        ViewDraw draw;
        draw.columns = covered_pixels(to_column(corners[0].position[0]), to_column(corners[1].position[0]),
                                      config_.width);
        draw.rows = covered_pixels(to_row(corners[2].position[1]), to_row(corners[0].position[1]), config_.height);
        if (draw.columns.begin == draw.columns.end || draw.rows.begin == draw.rows.end) {
            continue;
        }
        draw.metadata = &frames_metadata_[i];
        draw.slot = slots[i];
        draw.is_nv12 = corners[0].is_nv12 == 1;
        draw.is_dark_mode = corners[0].is_dark_mode == 1;
        draw_view(image_, draw);
    }
    // Counts the bound views, including those skipped above because they cover no pixel.
    drawn_views_ = view_count;
    window_->present(image_);
    return {};
}

}  // namespace quorel_window::gpu
