#pragma once

// The front door of capture: one call starts a session per display, window,
// camera and microphone, each on a thread of its own, all writing into one
// shared-memory pool and publishing on four broadcasts (microphone, camera,
// screen, errors). A capture runs in two phases, so that nothing is sent
// before anybody listens:
//
//     auto capture = Capture::start(std::move(options));   // sessions set up
//     auto errors = capture->subscribe_errors();            // errors first
//     auto screens = capture->subscribe_screen();
//     capture->start_sessions();                            // frames flow
//     ...
//     capture->stop();

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_capture/camera_session.hpp"
#include "quorel_capture/error.hpp"
#include "quorel_capture/microphone_session.hpp"
#include "quorel_capture/options.hpp"
#include "quorel_capture/packet.hpp"
#include "quorel_capture/screen_session.hpp"

namespace quorel_capture::linux::capture {

class Capture {
public:
    // Creates the broadcasts and the pool "capture-" + execution scope, and
    // sets up every session; returns once each waits for its start order.
    // Fails with the first error, dropping the sessions made so far.
    static std::expected<Capture, CaptureError> start(CaptureOptions options);

    Capture(Capture&&) noexcept = default;
    Capture& operator=(Capture&&) noexcept = default;
    // Drops every session (each ends on its own thread, started or not)
    // without waiting for any.
    ~Capture() = default;

    // Orders microphones, cameras, then screens to begin; the first failure
    // ends the call and leaves the sessions already ordered running.
    std::expected<void, CaptureError> start_sessions() const;
    // Orders every session to end, in the same order; a session that has
    // ended already is logged.
    std::expected<void, CaptureError> stop() const;

    // Receivers of what is sent from now on.
    PacketReceiver subscribe_microphone() const { return microphone_.subscribe(); }
    PacketReceiver subscribe_camera() const { return camera_.subscribe(); }
    PacketReceiver subscribe_screen() const { return screen_.subscribe(); }
    ErrorReceiver subscribe_errors() const { return errors_.subscribe(); }

    const std::vector<microphone::MicrophoneSession>& microphone_sessions() const { return microphone_sessions_; }
    const std::vector<screen::ScreenSession>& screen_sessions() const { return screen_sessions_; }
    // The visibility changes of the screen session of `source_id` (see
    // `ScreenSession::visibility_changes`); 0 for any other source.
    std::uint64_t visibility_changes(std::string_view source_id) const;
    // The sharing stage of the screen session of `source_id` (see
    // `ScreenSession::sharing_stage`); None for any other source.
    screen::SharingStage sharing_stage(std::string_view source_id) const;
    // Every screen session still asking the desktop gives up (see
    // `ScreenSession::give_up_asking`).
    void give_up_asking() const;

private:
    friend std::expected<Capture, CaptureError> start_in_pool(CaptureOptions options,
                                                              quorel_shared_pool::SharedPoolConfig pool_config);

    Capture(std::vector<microphone::MicrophoneSession> microphones, std::vector<camera::session::CameraSession> cameras,
            std::vector<screen::ScreenSession> screens, std::vector<std::string> screen_ids, PacketSender microphone,
            PacketSender camera, PacketSender screen, ErrorSender errors)
        : microphone_sessions_(std::move(microphones)),
          camera_sessions_(std::move(cameras)),
          screen_sessions_(std::move(screens)),
          screen_ids_(std::move(screen_ids)),
          microphone_(std::move(microphone)),
          camera_(std::move(camera)),
          screen_(std::move(screen)),
          errors_(std::move(errors)) {}

    std::vector<microphone::MicrophoneSession> microphone_sessions_;
    std::vector<camera::session::CameraSession> camera_sessions_;
    std::vector<screen::ScreenSession> screen_sessions_;
    // The source of each screen session, in the same order.
    std::vector<std::string> screen_ids_;
    PacketSender microphone_;
    PacketSender camera_;
    PacketSender screen_;
    ErrorSender errors_;
};

// `Capture::start` with a pool configuration of the caller's: tests run side
// by side and would otherwise share the segments of one pool name.
std::expected<Capture, CaptureError> start_in_pool(CaptureOptions options,
                                                   quorel_shared_pool::SharedPoolConfig pool_config);

}  // namespace quorel_capture::linux::capture
