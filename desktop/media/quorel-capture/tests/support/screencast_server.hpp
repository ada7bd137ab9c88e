#pragma once

// For tests of screen capture on Wayland, where no compositor runs headless
// here: the desktop's real ScreenCast portal (xdg-desktop-portal) on a
// session bus of the test's own, in front of a portal back-end of the
// test's own whose `Start` hands out a PipeWire video source the test
// draws, on a PipeWire server (with WirePlumber) of the test's own. Frame k
// of the source is a solid BGRx colour: blue k % 256, green 0x80, red 0xC0.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quorel_screencast_test {

class ScreenCastServer {
public:
    struct Options {
        std::uint32_t width = 320;
        std::uint32_t height = 240;
        std::uint32_t rate = 30;
        // Whether the portal's answer names the stream's size.
        bool announce_size = true;
        // False: the stream is negotiated and plays but never carries a
        // frame, as a desktop that cannot draw its screen for sharing.
        bool sends_frames = true;
        // False: the session's close is never answered (until the server
        // ends), as a back-end that went away leaves it.
        bool answers_close = true;
        // The first sessions the back-end refuses, as a desktop's back-end
        // that is starting anew refuses those it cannot make yet.
        int refused_sessions = 0;
    };
    explicit ScreenCastServer(Options options);
    ScreenCastServer() : ScreenCastServer(Options{}) {}
    ~ScreenCastServer();
    ScreenCastServer(const ScreenCastServer&) = delete;
    ScreenCastServer& operator=(const ScreenCastServer&) = delete;

    // Empty once every part answers.
    const std::string& error() const { return error_; }
    // DBUS_SESSION_BUS_ADDRESS of the test's bus.
    std::string bus_address() const;

    // The back-end answers the next selection of a source of `types` (a
    // mask of the portal's: 1 monitor, 2 window) as a user who cancelled.
    void cancel_next_selection(std::uint32_t types = 3);
    // The restore data the back-end's last selection was handed ("" none).
    std::string last_restore_data() const;
    // How many sessions the back-end started.
    int sessions_started() const;
    // Frames the video source has sent.
    std::uint64_t frames_sent() const;
    // Ends the video source: its stream goes away.
    void stop_source();

    struct Parts;

private:
    std::filesystem::path folder_;
    std::string error_;
    std::unique_ptr<Parts> parts_;
};

// A stand-in for the portal front-end itself, on a session bus of its own,
// for answers the real portal never gives: its ScreenCast interface answers
// `CreateSession` with a `Response` signal of the arguments `response` (the
// GVariant text of them, e.g. "(uint32 0, {'session_handle': <'/a/b-c'>})").
class FakePortal {
public:
    explicit FakePortal(std::string response);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // Empty once the portal answers.
    const std::string& error() const { return error_; }
    std::string bus_address() const;

    struct Parts;

private:
    std::filesystem::path folder_;
    std::string error_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace quorel_screencast_test
