#pragma once

// What a camera thread reads frames from (a V4L2 node or a test camera), and
// the conversion of frames the capture cannot take as they come (YUYV, MJPG,
// ...) into NV12 or BGRA, through libswscale (MJPG decoded by FFmpeg first).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorel_async/owner.hpp"
#include "quorel_capture/camera_configuration.hpp"
#include "quorel_capture/camera_session.hpp"
#include "quorel_capture/error.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_time/time.hpp"

namespace quorel_capture::linux::capture::camera::session {

// One frame as the device delivered it; the bytes stay valid until the next
// read.
struct RawFrame {
    std::span<const std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_row = 0;
    quorel_time::Time time;
};

// Used by the camera thread alone, from its start on (it is opened on the
// thread that sets the capture up): `begin`, `next` and `skipped` are that
// thread's; a call from another ends the process in debug builds.
class FrameReader {
public:
    virtual ~FrameReader() = default;
    // Called on the camera thread at the start order.
    virtual std::expected<void, CaptureError> begin() = 0;
    // Waits for the next frame; nothing when the session's wake-up came
    // first, so that its control messages are read.
    virtual std::expected<std::optional<RawFrame>, CaptureError> next() = 0;
    // The buffers the device delivered damaged or short, requeued unread.
    virtual std::uint64_t skipped() const { return 0; }

protected:
    // Each reader's `begin`, `next` and `skipped` check it first.
    quorel_async::OwnerCheck owner_{"quorel_capture::camera::FrameReader"};
};

// The reader of `camera` (its node, or a test camera's grey frames), opened
// and set to `configuration` on the caller's thread. A device that refuses
// gives "Camera <name> is busy" (EBUSY), "Camera <name> is disconnected: "
// and the cause (the node went), else "Failed to set current media type for
// source reader. ..." and the cause.
std::expected<std::unique_ptr<FrameReader>, CaptureError> open_reader(const source::NativeCameraSource& camera,
                                                                      const CameraConfiguration& configuration,
                                                                      std::shared_ptr<const Wake> wake);

// A grey frame in `native_format` ("NV12", "BGRA", "YUYV" or "MJPG"), as a
// test camera delivers it, with its row length (0 for MJPG).
struct GreyFrame {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bytes_per_row = 0;
};
std::expected<GreyFrame, CaptureError> grey_frame(std::string_view native_format, std::uint32_t width,
                                                  std::uint32_t height);

class FrameConverter {
public:
    // For the configuration's native format into its delivered format.
    static std::expected<std::shared_ptr<FrameConverter>, CaptureError> create(const CameraConfiguration& configuration);
    virtual ~FrameConverter() = default;
    // Converts `frame` into a buffer of `pool`.
    virtual std::expected<std::shared_ptr<const CameraSample>, CaptureError> convert(
        const RawFrame& frame, const quorel_shared_pool::ProducerPool& pool) = 0;
};

}  // namespace quorel_capture::linux::capture::camera::session
