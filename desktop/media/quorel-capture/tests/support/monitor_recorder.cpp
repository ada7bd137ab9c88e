#include "monitor_recorder.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace quorel_sound_test {

MonitorRecorder::MonitorRecorder(const std::string& server, int tenths) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    // Fragments of 50 ms: with the server's default the monitor's stream
    // does not carry a sound this short.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = kRate / 20 * sizeof(float);
    int error = 0;
    stream_ = pa_simple_new(server.c_str(), "quorel-sound-test", PA_STREAM_RECORD, "quorel_test.monitor", "monitor",
                            &spec, nullptr, &attributes, &error);
    if (stream_ == nullptr) {
        error_ = pa_strerror(error);
        return;
    }
    thread_ = std::thread([this, tenths] {
        std::vector<float> block(kRate / 10);
        for (int i = 0; i < tenths && !stopping_; ++i) {
            int error = 0;
            if (pa_simple_read(stream_, block.data(), block.size() * sizeof(float), &error) < 0) {
                error_ = pa_strerror(error);
                return;
            }
            samples_.insert(samples_.end(), block.begin(), block.end());
            recording_ = true;
        }
    });
}

MonitorRecorder::~MonitorRecorder() {
    finish();
    if (stream_ != nullptr) {
        pa_simple_free(stream_);
    }
}

void MonitorRecorder::finish() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void MonitorRecorder::stop() {
    stopping_ = true;
    finish();
}

bool MonitorRecorder::wait_until_recording() const {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!recording_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    return recording_;
}

float MonitorRecorder::peak() {
    float peak = 0;
    for (float sample : samples()) {
        peak = std::max(peak, std::abs(sample));
    }
    return peak;
}

const std::vector<float>& MonitorRecorder::samples() {
    finish();
    return samples_;
}

}  // namespace quorel_sound_test
