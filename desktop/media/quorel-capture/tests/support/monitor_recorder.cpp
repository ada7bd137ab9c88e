#include "monitor_recorder.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace quorel_sound_test {

MonitorRecorder::MonitorRecorder(const std::string& server, int tenths) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    // Fragments of 10 ms: with the server's default the monitor's stream
    // does not carry a short sound, and the sink, which sends what it plays
    // to the monitor as it mixes it, mixes no further ahead of what it plays
    // than the monitor's fragment, so that what is read is placed in time
    // within about that.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = kRate / 100 * sizeof(float);
    int error = 0;
    stream_ = pa_simple_new(server.c_str(), "quorel-sound-test", PA_STREAM_RECORD, "quorel_test.monitor", "monitor",
                            &spec, nullptr, &attributes, &error);
    if (stream_ == nullptr) {
        error_ = pa_strerror(error);
        return;
    }
    thread_ = std::thread([this, tenths] {
        // Before the machine's other work, where the test may: a read that
        // waits for the processor places the recording late. Refused without
        // the privilege.
        static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -20));
        std::vector<float> block(kRate / 10);
        for (int i = 0; i < tenths && !stopping_; ++i) {
            int error = 0;
            if (pa_simple_read(stream_, block.data(), block.size() * sizeof(float), &error) < 0) {
                error_ = pa_strerror(error);
                return;
            }
            samples_.insert(samples_.end(), block.begin(), block.end());
            // The read's last sample came out of the sink a moment before
            // the read returned.
            const auto placed = std::chrono::steady_clock::now() -
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(samples_.size()) / kRate));
            first_played_ = first_played_ ? std::min(*first_played_, placed) : placed;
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

std::optional<std::chrono::steady_clock::time_point> MonitorRecorder::first_played() {
    finish();
    return first_played_;
}

const std::vector<float>& MonitorRecorder::samples() {
    finish();
    return samples_;
}

}  // namespace quorel_sound_test
