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

    // The back-end answers the next selection as a user who cancelled.
    void cancel_next_selection();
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

}  // namespace quorel_screencast_test
