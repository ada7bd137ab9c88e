/*
 * Takes still pictures of displays and windows through X11 and hands them on as tightly packed
 * 4-byte pixels, keyed by source id. A request is checked as a whole first, then each source is
 * captured over an X connection of its own: a display is read from the root window, a window from
 * its off-screen pixmap. Both paths end in the same nearest-neighbour resize, which divides the
 * size by the scale. The sample data and views made from a finished picture only refer to it, so
 * the picture must outlive them.
 */
#include "quorel_capture/screenshot.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "quorel_capture/screen_source.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "screen_item.hpp"

namespace quorel_capture::linux::screenshot {

namespace {

using capture::screen::source::NativeScreenSource;
namespace item = capture::screen::item;
namespace x11 = capture::screen::x11;

class ScreenshotView final : public quorel_sample::VideoSampleView {
public:
    explicit ScreenshotView(const ScreenshotSample& sample) : sample_(sample) {}
    quorel_sample::VideoSampleFormat format() const override { return quorel_sample::VideoSampleFormat::BGRA; }
    std::vector<quorel_sample::VideoSamplePlane> planes() const override {
        // One plane whose stride is exactly width * 4: rows follow each other without padding, as
        // both the X read and the resize leave them.
        return {{sample_.bytes(), sample_.width() * 4}};
    }

private:
    const ScreenshotSample& sample_;
};

class ScreenshotData final : public quorel_sample::VideoSampleData {
public:
    explicit ScreenshotData(const ScreenshotSample& sample) : sample_(sample) {}
    std::unique_ptr<quorel_sample::VideoSampleView> view() const override {
        return std::make_unique<ScreenshotView>(sample_);
    }

private:
    // A reference, passed on to each view: neither this object nor its views keep the sample
    // alive.
    const ScreenshotSample& sample_;
};

// Truncated toward zero and saturated to 32 bits; NaN gives 0.
std::uint32_t saturating(float value) {
    // Written as a negation so that NaN, which fails every comparison, lands here along with zero
    // and negatives.
    if (!(value > 0)) {
        return 0;
    }
    // The bound is 2^32, the first float past the range; converting it or anything larger to 32
    // bits would be undefined behaviour.
    if (value >= 4294967296.0f) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

// The drawable's pixels in `rect` (relative to the drawable).
std::expected<std::vector<std::uint8_t>, CaptureError> read_image(xcb_connection_t* connection, xcb_drawable_t drawable,
                                                                  const item::Rect& rect, std::string_view failure) {
    xcb_generic_error_t* error = nullptr;
    x11::Owned<xcb_get_image_reply_t> image(xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(rect.x),
                      static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                      static_cast<std::uint16_t>(rect.height), ~0u),
        &error));
    // Owned from here on, so the error is freed on every return. With neither image nor error, the
    // message falls back to "no reply".
    x11::Owned<xcb_generic_error_t> owned_error(error);
    if (!image) {
        return std::unexpected(CaptureError{std::string(failure) + (owned_error ? x11::x_error(*owned_error) : "no reply")});
    }
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
    // Guards the layout the rest relies on: 4 bytes per pixel and no row padding. A 1920x1080 area
    // must give 8294400 bytes; a screen with another pixel size fails here instead of being
    // indexed wrongly later.
    if (length != std::size_t{rect.width} * rect.height * 4) {
        return std::unexpected(CaptureError{"Failed to get bitmap data"});
    }
    const std::uint8_t* data = xcb_get_image_data(image.get());
    return std::vector<std::uint8_t>(data, data + length);
}

std::expected<ScreenshotSample, CaptureError> capture_display(const NativeScreenSource::Display& display, float scale) {
    auto connected = item::connect();
    if (!connected) {
        return std::unexpected(CaptureError{"Failed to get DC for screen"});
    }
    xcb_connection_t* c = connected->connection.get();
    // Relative to the root window, which is also the drawable read below, so the monitor's offset
    // selects its part of the whole screen.
    auto rect = item::monitor_rect(c, connected->root, display.id);
    if (!rect) {
        return std::unexpected(CaptureError{"Failed to get monitor info"});
    }
    auto bytes = TRY(read_image(c, connected->root, *rect, "Failed to copy screen contents: "));
    return scaled(std::move(bytes), rect->width, rect->height, scale);
}

std::expected<ScreenshotSample, CaptureError> capture_window(const NativeScreenSource::Window& window, float scale) {
    auto connected = item::connect();
    if (!connected) {
        return std::unexpected(CaptureError{"Failed to get DC for window"});
    }
    xcb_connection_t* c = connected->connection.get();
    auto frame = item::frame_of(c, connected->root, window.window);
    if (!frame) {
        return std::unexpected(CaptureError::with_cause("Failed to get window dimensions", frame.error().message));
    }
    auto rect = item::window_rect(c, connected->root, *frame);
    if (!rect) {
        return std::unexpected(CaptureError::with_cause("Failed to get window dimensions", rect.error().message));
    }
    // The pixmap of a redirected window holds its frame even where other
    // windows cover it; the redirection ends with the connection.
    auto redirected = item::redirect(c, *frame);
    // Naming the pixmap depends on the redirection, so it is tried only once that succeeded;
    // either failure gives the same message below.
    auto pixmap = redirected ? item::name_pixmap(c, *frame) : std::unexpected(redirected.error());
    if (!pixmap) {
        return std::unexpected(CaptureError{"Failed to copy window contents"});
    }
    // The pixmap has its own origin, so the read starts at 0,0 and takes only the size from the
    // window's rectangle.
    auto bytes = read_image(c, *pixmap, {0, 0, rect->width, rect->height}, "Failed to copy window contents: ");
    // Freed before the result is looked at, so a failed read releases it too.
    xcb_free_pixmap(c, *pixmap);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return scaled(std::move(*bytes), rect->width, rect->height, scale);
}

}  // namespace

std::unique_ptr<quorel_sample::VideoSampleData> ScreenshotSample::data() const {
    return std::make_unique<ScreenshotData>(*this);
}

void set_dpi_awareness() {}

// Nearest-neighbour resize where `scale` is source pixels per output pixel: 2 halves each side,
// 0.5 doubles it. At 1.5 a width of 100 becomes 66, and output column 65 reads source column 97. A
// side that rounds down to 0 gives an empty picture, and the loops do not run. `bytes` must hold
// width * height * 4 bytes.
ScreenshotSample scaled(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, float scale) {
    // The unscaled case moves the buffer through without copying a pixel.
    if (scale == 1.0f) {
        return ScreenshotSample(std::move(bytes), width, height);
    }
    const std::uint32_t new_width = saturating(static_cast<float>(width) / scale);
    const std::uint32_t new_height = saturating(static_cast<float>(height) / scale);
    std::vector<std::uint8_t> out(std::size_t{new_width} * new_height * 4);
    for (std::uint32_t i = 0; i < new_height; ++i) {
        // Float rounding must not carry a sample past the last row or column.
        const std::uint32_t row = std::min(saturating(static_cast<float>(i) * scale), height - 1);
        for (std::uint32_t j = 0; j < new_width; ++j) {
            const std::uint32_t column = std::min(saturating(static_cast<float>(j) * scale), width - 1);
            std::memcpy(&out[(std::size_t{i} * new_width + j) * 4], &bytes[(std::size_t{row} * width + column) * 4], 4);
        }
    }
    return ScreenshotSample(std::move(out), new_width, new_height);
}

// A source of the wrong type or a bad scale fails the whole call before anything is captured. A
// capture that fails later only leaves its id out of the result, so callers must expect missing
// entries, even an empty map.
std::expected<Screenshots, CaptureError> take(const std::vector<SharedSource>& sources, float scale) {
    std::vector<NativeScreenSource> screens;
    for (const SharedSource& source : sources) {
        // A null source also yields null here and is refused like one of another type.
        const auto* screen = dynamic_cast<const NativeScreenSource*>(source.get());
        if (screen == nullptr) {
            return std::unexpected(CaptureError{"Source is not a NativeScreenSource"});
        }
        screens.push_back(*screen);
    }
    // The resize divides by the scale, so zero, negative, infinite and NaN values are turned away
    // first, even when there are no sources.
    if (!std::isfinite(scale) || scale <= 0) {
        return std::unexpected(CaptureError{"Invalid screenshot scale: " + std::to_string(scale)});
    }
    Screenshots images;
    for (const NativeScreenSource& screen : screens) {
        auto image = std::visit(
            [&](const auto& value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, NativeScreenSource::Display>) {
                    return capture_display(value, scale);
                } else {
                    return capture_window(value, scale);
                }
            },
            screen.value());
        if (!image) {
            quorel_log::error(kTarget, "Failed to take screenshot for source '{}': {}", screen.id(), image.error().message);
            continue;
        }
        // If two sources share an id, the later picture replaces the earlier one.
        images[screen.id()] = std::make_shared<const ScreenshotSample>(std::move(*image));
    }
    return images;
}

}  // namespace quorel_capture::linux::screenshot
