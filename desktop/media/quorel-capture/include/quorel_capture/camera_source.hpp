#pragma once

// Cameras are the V4L2 video capture nodes that stream (`/dev/video*`, the
// metadata and codec nodes passed over), followed by the synthetic cameras
// that QUOREL_TEST_CAMERAS describes for tests. Each carries its native
// types (pixel format, frame size and frame intervals, in the driver's
// order); the configurations offered to the user are made from those.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel_capture/error.hpp"
#include "quorel_capture/source.hpp"

namespace quorel_capture::linux::capture::camera::source {

inline constexpr std::string_view kTarget = "quorel_capture::linux::capture::camera::source";

// The pixel formats a camera delivers, as V4L2 four-character codes
// ("NV12", "YUYV", "MJPG", ...); "BGRA" stands for the 32-bit BGR formats.
struct NativeType {
    std::string format;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Frame intervals as numerator over denominator seconds.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
    friend bool operator==(const NativeType&, const NativeType&) = default;
};

// What a synthetic camera's device answers as a real one could: busy
// (EBUSY) at its open, at its format or at the stream's start, or gone after
// the listing (ENOENT at its open, as for a node that was removed).
// Silent: opens and streams, as a device whose driver never fills a
// buffer, and delivers no frame.
enum class SyntheticFault { None, BusyAtOpen, BusyAtFormat, BusyAtStream, Unplugged, Silent };

class NativeCameraSource final : public CaptureSource {
public:
    // `device`: the node's path, empty for a synthetic camera.
    NativeCameraSource(std::string id, std::string name, std::string device, std::vector<NativeType> types,
                       SyntheticFault fault = SyntheticFault::None);

    const std::string& id() const override { return id_; }
    const std::string& name() const override { return name_; }
    SourceKind kind() const override { return SourceKind::camera(); }
    std::vector<SupportedSourceConfiguration> supported_configurations() const override { return configurations_; }

    const std::string& device() const { return device_; }
    bool synthetic() const { return device_.empty(); }
    SyntheticFault fault() const { return fault_; }
    const std::vector<NativeType>& native_types() const { return types_; }

private:
    std::string id_;
    std::string name_;
    std::string device_;
    std::vector<NativeType> types_;
    std::vector<SupportedSourceConfiguration> configurations_;
    SyntheticFault fault_;
};

// The whole rate nearest a frame interval n/d (30 for 1001/30000), 0 for
// none. The device keeps its own interval; the rate is what the encoder and
// the user are given.
std::uint32_t rate_of(std::pair<std::uint32_t, std::uint32_t> interval);

// What the user is offered: each distinct (width, height, rate) of the
// types, in their order, at least 720 pixels both ways and 24 frames per
// second.
std::vector<SupportedSourceConfiguration> configurations_from(const std::vector<NativeType>& types);

// The synthetic cameras of a QUOREL_TEST_CAMERAS text: a JSON array of
// {id, name, types: [{format ("NV12", "BGRA", "YUYV", "MJPG"), width,
// height, intervals: [[n, d], ...]}], fault (optional: "busy_at_open",
// "busy_at_format", "busy_at_stream", "unplugged")}. Fails with "Invalid
// QUOREL_TEST_CAMERAS: " and what is wrong.
std::expected<std::vector<SharedSource>, CaptureError> test_cameras_from(std::string_view text);

// The V4L2 cameras, then those of QUOREL_TEST_CAMERAS when it is set. A node
// that cannot be opened is passed over with a warning.
std::expected<std::vector<SharedSource>, CaptureError> enumerate();

}  // namespace quorel_capture::linux::capture::camera::source
