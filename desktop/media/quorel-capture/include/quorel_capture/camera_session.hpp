#pragma once

// Camera sessions: one thread per camera entry of a capture. The start
// chooses each camera's configuration, then the thread waits for its first
// control message (start), reads frames until a later one (stop) or the
// channel's end, converts them when the configuration asks for it, and sends
// each as a `CameraSample` in a buffer of the capture's pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_async/mpsc.hpp"
#include "quorel_capture/camera_configuration.hpp"
#include "quorel_capture/error.hpp"
#include "quorel_capture/options.hpp"
#include "quorel_capture/packet.hpp"
#include "quorel_capture/screen_sample.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_time/time.hpp"

namespace quorel_capture::linux::capture::camera::session {

// The caller's side of one camera thread, never joined. Dropping it closes
// the control channel: a thread still waiting for its start ends with
// "receiving on a closed channel", a capturing one stops.
class CameraSession {
public:
    explicit CameraSession(quorel_async::mpsc::UnboundedSender<std::monostate> control) : control_(std::move(control)) {}

    // Fails with "sending on a closed channel" once the thread has ended.
    std::expected<void, CaptureError> signal() const;

private:
    quorel_async::mpsc::UnboundedSender<std::monostate> control_;
};

// A camera's frames are samples of the capture pool like the screens'.
using CameraSample = screen::sample::ScreenSample;

// One session per camera entry, in entry order, each configured and waiting
// for its start. A camera that cannot be configured fails the start with
// "Failed to create camera from source: " + its name; the sessions already
// made are dropped.
std::expected<std::vector<CameraSession>, CaptureError> start(const CaptureOptions& options, const PacketSender& cameras,
                                                              const ErrorSender& errors,
                                                              const quorel_shared_pool::ProducerPool& pool);

// Starts each session in order; the first that has ended fails the call with
// "Failed to send start signal: sending on a closed channel".
std::expected<void, CaptureError> signal_start(const std::vector<CameraSession>& sessions);
// Stops each session; one that has ended is logged.
void stop(const std::vector<CameraSession>& sessions);

}  // namespace quorel_capture::linux::capture::camera::session
