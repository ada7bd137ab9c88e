#pragma once

// How a camera is run: the native configurations of its types, the ranking
// against the requested size and rate, and the choice of format (a native
// one the capture accepts, else a conversion of the best native type).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorel_capture/camera_source.hpp"
#include "quorel_capture/error.hpp"
#include "quorel_sample/video.hpp"

namespace quorel_capture::linux::capture::camera::session {

inline constexpr std::string_view kTarget = "quorel_capture::linux::capture::camera::session";

struct CameraConfiguration {
    // What the device is asked for ("NV12", "YUYV", ...).
    std::string native_format;
    // What the frames are delivered in: the native format when it has one,
    // else the conversion's target.
    std::optional<quorel_sample::VideoSampleFormat> format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t framerate = 0;
    // The device's frame interval, which `framerate` rounds.
    std::pair<std::uint32_t, std::uint32_t> interval;
    friend bool operator==(const CameraConfiguration&, const CameraConfiguration&) = default;
};

// "1280x720@30 NV12": the delivered format's name, or the native format.
std::string text_of(const CameraConfiguration& configuration);

// The format a native format delivers without conversion: NV12 and BGRA.
std::optional<quorel_sample::VideoSampleFormat> format_of(std::string_view native_format);

// Each type at each of its rates (rounded to whole ones), in type order;
// nothing merged or left out for its size.
std::vector<CameraConfiguration> native_configurations(const std::vector<source::NativeType>& types);

// The candidate nearest the request (1920 x 1080 at 30 when absent): the
// size difference plus ten times the rate difference, ties in list order.
// "No configurations available" for none.
std::expected<CameraConfiguration, CaptureError> select_configuration(
    const std::vector<CameraConfiguration>& candidates, std::optional<std::pair<std::int32_t, std::int32_t>> resolution,
    std::optional<float> framerate);

// The best native configuration in one of `formats`; else the best of all
// converted to the first of `formats` (RGBA passed over). "No compatible
// format found" when neither can be had.
std::expected<CameraConfiguration, CaptureError> choose_configuration(
    const std::vector<source::NativeType>& types, const std::vector<quorel_sample::VideoSampleFormat>& formats,
    std::optional<std::pair<std::int32_t, std::int32_t>> resolution, std::optional<float> framerate);

}  // namespace quorel_capture::linux::capture::camera::session
