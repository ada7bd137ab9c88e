/*
 * Turns the formats, sizes and frame rates a camera lists into the one configuration its session
 * runs with. choose_configuration flattens the list with native_configurations, keeps the entries
 * whose format the caller accepts, and has select_configuration pick the one nearest to the
 * request. When none is acceptable, it picks among all entries and replaces the delivered format,
 * so that the session has to convert.
 */
#include "quorel_capture/camera_configuration.hpp"

#include <algorithm>
#include <cmath>

#include "quorel_log/log.hpp"

namespace quorel_capture::linux::capture::camera::session {

using quorel_sample::VideoSampleFormat;

std::string text_of(const CameraConfiguration& configuration) {
    const std::string format = configuration.format
                                   ? std::string(quorel_sample::video_sample_format_name(*configuration.format))
                                   : configuration.native_format;
    return std::to_string(configuration.width) + "x" + std::to_string(configuration.height) + "@" +
           std::to_string(configuration.framerate) + " " + format;
}

// Nothing for a format that cannot be delivered as it comes; the session compares this result with
// the chosen format to decide on a converter.
std::optional<VideoSampleFormat> format_of(std::string_view native_format) {
    if (native_format == "NV12") {
        return VideoSampleFormat::NV12;
    }
    if (native_format == "BGRA") {
        return VideoSampleFormat::BGRA;
    }
    return std::nullopt;
}

// One entry for each size and interval, in the camera's own order. The order counts, because
// select_configuration lets the earlier entry win a tie.
std::vector<CameraConfiguration> native_configurations(const std::vector<source::NativeType>& types) {
    std::vector<CameraConfiguration> configurations;
    for (const source::NativeType& type : types) {
        for (const auto& interval : type.intervals) {
            const std::uint32_t rate = source::rate_of(interval);
            if (rate == 0) {
                continue;
            }
            configurations.push_back(CameraConfiguration{type.format, format_of(type.format),
                                                         static_cast<std::uint32_t>(type.width),
                                                         static_cast<std::uint32_t>(type.height), rate, interval});
        }
    }
    return configurations;
}

std::expected<CameraConfiguration, CaptureError> select_configuration(
    const std::vector<CameraConfiguration>& candidates, std::optional<std::pair<std::int32_t, std::int32_t>> resolution,
    std::optional<float> framerate) {
    if (candidates.empty()) {
        return std::unexpected(CaptureError{"No configurations available"});
    }
    const float width = resolution ? static_cast<float>(resolution->first) : 1920.0f;
    const float height = resolution ? static_cast<float>(resolution->second) : 1080.0f;
    const float rate = framerate.value_or(30.0f);
    std::vector<std::pair<float, std::size_t>> scored;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const CameraConfiguration& c = candidates[i];
        // Pixel distances add up, and one frame per second weighs as much as ten pixels. Against
        // the default 1920x1080 at 30, 1280x720 at 30 scores 360 + 640 = 1000 and 1920x1080 at 15
        // scores 150, so the slower full size wins.
        const float score = (std::fabs(static_cast<float>(c.height) - height) +
                             std::fabs(static_cast<float>(c.width) - width)) +
                            10.0f * std::fabs(static_cast<float>(c.framerate) - rate);
        scored.emplace_back(score, i);
    }
    // A NaN score (from a NaN request) sorts after every number.
    std::ranges::stable_sort(scored, [](const auto& a, const auto& b) {
        if (std::isnan(a.first) || std::isnan(b.first)) {
            return !std::isnan(a.first) && std::isnan(b.first);
        }
        return a.first < b.first;
    });
    // The sort is stable, so equal scores leave the earliest candidate in front.
    return candidates[scored.front().second];
}

std::expected<CameraConfiguration, CaptureError> choose_configuration(
    const std::vector<source::NativeType>& types, const std::vector<VideoSampleFormat>& formats,
    std::optional<std::pair<std::int32_t, std::int32_t>> resolution, std::optional<float> framerate) {
    const std::vector<CameraConfiguration> native = native_configurations(types);
    std::vector<CameraConfiguration> acceptable;
    for (const CameraConfiguration& configuration : native) {
        if (configuration.format && std::ranges::find(formats, *configuration.format) != formats.end()) {
            acceptable.push_back(configuration);
        }
    }
    if (!acceptable.empty()) {
        return select_configuration(acceptable, resolution, framerate);
    }
    // No acceptable format natively: convert the best of all types.
    for (const VideoSampleFormat format : formats) {
        if (format == VideoSampleFormat::RGBA) {
            continue;
        }
        // The list and the request are the same on each pass, so the first format other than RGBA
        // settles it unless the list is empty.
        auto chosen = select_configuration(native, resolution, framerate);
        if (!chosen) {
            quorel_log::warn(kTarget, "Failed to create media type for format: {}", chosen.error().message);
            continue;
        }
        // native_format stays as the device will be set; the difference between the two makes the
        // session create a converter.
        chosen->format = format;
        return *chosen;
    }
    return std::unexpected(CaptureError{"No compatible format found"});
}

}  // namespace quorel_capture::linux::capture::camera::session
