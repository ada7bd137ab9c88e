#pragma once

// What a capture is started with: the sources to capture, one entry record
// per kind, and the sizes of the capture's pool and broadcasts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorel_capture/source.hpp"
#include "quorel_sample/video.hpp"

namespace quorel_capture::linux::capture {

struct MicrophoneCaptureConfig {
    SharedSource source;
    // False asks for the raw signal, without the system's audio processing.
    bool audio_processing = false;
};

struct CameraCaptureConfig {
    SharedSource source;
    std::optional<std::pair<std::int32_t, std::int32_t>> resolution;
    std::optional<float> framerate;
};

// In pixels of the captured frame.
struct ScreenCaptureRegion {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const ScreenCaptureRegion&, const ScreenCaptureRegion&) = default;
};

struct ScreenCaptureConfig {
    SharedSource source;
    std::optional<ScreenCaptureRegion> region;
    // Draw the pointer into the frames.
    bool capture_cursor = true;
    // Frames per second that the session grabs.
    std::uint32_t frame_rate = 60;
};

struct CaptureOptions {
    // How long a freed buffer of the capture's pool waits before reuse.
    std::uint64_t pool_drop_delay_ms = 500;
    // The pixel formats video sessions may deliver, preferred first.
    std::vector<quorel_sample::VideoSampleFormat> screen_formats{quorel_sample::VideoSampleFormat::BGRA};
    // Each kind's sessions start, and are kept, in list order.
    std::vector<MicrophoneCaptureConfig> microphones;
    std::vector<CameraCaptureConfig> cameras;
    std::vector<ScreenCaptureConfig> screens;
    // Capacities of the three broadcasts.
    std::size_t microphone_capacity = 20;
    std::size_t camera_capacity = 6;
    std::size_t screen_capacity = 4;
};

}  // namespace quorel_capture::linux::capture
