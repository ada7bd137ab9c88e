#pragma once

// The body of the "source_thumbnail" task kind: a screenshot of a display or
// window from the source manager, at half its size, as an 8-bit RGB PNG. It
// runs on the task's own thread, from the listing to the encoding, and sends
// no update.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_capture/screenshot.hpp"
#include "quorel_capture/source.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_task/context.hpp"

namespace quorel::tasks::source_thumbnail {

// The screenshot keeps every second pixel in each direction.
inline constexpr float kScreenshotScale = 2.0f;

// Where the body finds sources and their pictures; tests give fakes.
struct Capture {
    // The source manager's sources, or its error's text.
    std::function<std::expected<std::vector<quorel_capture::linux::SharedSource>, std::string>()> sources;
    std::function<std::expected<quorel_capture::linux::screenshot::Screenshots, std::string>(
        const std::vector<quorel_capture::linux::SharedSource>& sources, float scale)>
        take;

    // A source manager of this machine and its screenshots.
    static Capture system();
};

// The PNG of the source whose id is `source_id`: "Source not found", "Source
// is not a NativeScreenSource", "Unable to generate thumbnail for source
// <id>", or the source manager's, the screenshot's or the encoder's text.
std::expected<std::vector<std::uint8_t>, std::string> thumbnail(const std::string& source_id, const Capture& capture);

// `image` (BGRA or RGBA; any other format is a broken invariant) as an 8-bit
// RGB PNG, compressed fast with adaptive row filters; the error is libpng's.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const quorel_sample::VideoSample& image);

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::source_thumbnail
