#pragma once

// Still images of displays and windows, for their thumbnails: a display's
// monitor rectangle of the screen, or a window's whole frame as it renders
// itself, read back (and shrunk when asked) into private memory.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_capture/error.hpp"
#include "quorel_capture/source.hpp"
#include "quorel_sample/video.hpp"

namespace quorel_capture::linux::screenshot {

inline constexpr std::string_view kTarget = "quorel_capture::linux::screenshot";

// One image: width x height pixels of 4 bytes (B, G, R and the byte the
// server returned), rows top to bottom with no padding.
class ScreenshotSample final : public quorel_sample::VideoSample {
public:
    ScreenshotSample(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height)
        : bytes_(std::move(bytes)), width_(width), height_(height) {}

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    // Value 0 over timescale 1.
    quorel_time::Time time() const override { return {0, 1}; }
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override;

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t width_;
    std::uint32_t height_;
};

using Screenshots = std::map<std::string, std::shared_ptr<const ScreenshotSample>>;

// Per-monitor DPI awareness has no counterpart on X11: it does nothing.
void set_dpi_awareness();

// One image per source, keyed by source id (a later source with the same id
// replaces an earlier one), each side divided by `scale` and rounded down,
// sampled nearest-neighbour. A source that cannot be captured is logged and
// missing from the map. Fails as a whole with "Source is not a
// NativeScreenSource" for a camera or microphone, and for a scale that is
// not a positive finite number.
std::expected<Screenshots, CaptureError> take(const std::vector<SharedSource>& sources, float scale);

// `bytes` (width x height pixels of 4 bytes) shrunk or grown by `scale`.
ScreenshotSample scaled(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, float scale);

}  // namespace quorel_capture::linux::screenshot
