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

// An eventfd that a camera thread's wait for the device also waits on: a
// device that stops delivering never holds up the session's stop.
class Wake {
public:
    Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake();

    void signal() const;
    // Takes the signals given so far.
    void clear() const;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The caller's side of one camera thread, never joined. Dropping it closes
// the control channel: a thread still waiting for its start ends with
// "receiving on a closed channel", a capturing one stops.
class CameraSession {
public:
    CameraSession(quorel_async::mpsc::UnboundedSender<std::monostate> control, std::shared_ptr<const Wake> wake)
        : control_(std::move(control)), wake_(std::move(wake)) {}
    CameraSession(CameraSession&&) noexcept = default;
    CameraSession& operator=(CameraSession&& other) noexcept {
        CameraSession dropped(std::move(*this));
        control_ = std::move(other.control_);
        wake_ = std::move(other.wake_);
        return *this;
    }
    // The channel closes first, then the thread is woken to see it closed.
    ~CameraSession() {
        { auto closing = std::move(control_); }
        if (wake_) {
            wake_->signal();
        }
    }

    // Fails with "sending on a closed channel" once the thread has ended.
    std::expected<void, CaptureError> signal() const;

private:
    quorel_async::mpsc::UnboundedSender<std::monostate> control_;
    std::shared_ptr<const Wake> wake_;
};

// A camera's frames are samples of the capture pool like the screens'.
using CameraSample = screen::sample::ScreenSample;

// One session per camera entry, in entry order, each configured and waiting
// for its start. A camera that cannot be configured costs only its own
// session: at the start that session ends with an error packet, "Camera " +
// its name + " is busy" when another program holds the device, else "Failed
// to create camera from source: " + its name and the cause. Only an entry
// that is no camera fails the call.
std::expected<std::vector<CameraSession>, CaptureError> start(const CaptureOptions& options, const PacketSender& cameras,
                                                              const ErrorSender& errors,
                                                              const quorel_shared_pool::ProducerPool& pool);

// Starts each session in order; the first that has ended fails the call with
// "Failed to send start signal: sending on a closed channel".
std::expected<void, CaptureError> signal_start(const std::vector<CameraSession>& sessions);
// Stops each session; one that has ended already is passed over.
void stop(const std::vector<CameraSession>& sessions);

}  // namespace quorel_capture::linux::capture::camera::session
