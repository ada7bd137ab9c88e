#pragma once

// For tests of sound: records the test server's null sink through its
// monitor, as mono 32-bit floats at 44.1 kHz, on a thread of its own, for a
// given number of tenths of a second.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct pa_simple;

namespace quorel_sound_test {

class MonitorRecorder {
public:
    static constexpr unsigned kRate = 44100;

    MonitorRecorder(const std::string& server, int tenths);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Waits until the monitor's samples flow, at most 20 s.
    bool wait_until_recording() const;
    // Ends the recording after the tenth of a second it is in, for a test
    // that has seen what it listens for happen sooner than its limit.
    void stop();
    // Wait for the end of the recording.
    float peak();
    const std::vector<float>& samples();
    // Waits for the end of the recording: the steady clock's instant at
    // which the sink played the first sample recorded, as the sink's pace
    // places it; nothing before a read. Each read places it by when it
    // returned and how much had come by then; a read that came late (a
    // machine that held this thread up) only places it later, so the
    // earliest placing is kept.
    std::optional<std::chrono::steady_clock::time_point> first_played();
    // Empty unless opening or reading failed.
    const std::string& error() const { return error_; }

private:
    void finish();

    pa_simple* stream_ = nullptr;
    std::atomic<bool> recording_ = false;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
    std::vector<float> samples_;
    std::optional<std::chrono::steady_clock::time_point> first_played_;
    std::string error_;
};

}  // namespace quorel_sound_test
