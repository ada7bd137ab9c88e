// CPU time per second of capture of a 48 kHz microphone (the sine source of
// a PulseAudio server of the benchmark's own) beside `parec` recording the
// same source, and of a 1920 x 1080 NV12 test camera at 30 frames per second
// beside copying its frames alone. The microphone sides run ten seconds (the
// kernel counts CPU time in ticks of 10 ms), the camera sides three; the
// last lines print the ratios.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "quorel_capture/camera_source.hpp"
#include "quorel_capture/capture.hpp"
#include "quorel_capture/microphone_source.hpp"
#include "sound_server.hpp"

extern char** environ;

namespace {

namespace capture = quorel_capture::linux::capture;
using namespace std::chrono_literals;
using quorel_capture_bench::cpu_seconds;
constexpr auto kMicrophoneRun = 10s;
constexpr auto kCameraRun = 3s;

// The id of this process's thread whose name starts with `prefix`.
pid_t thread_named(const std::string& prefix) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix.substr(0, 15))) {
            return static_cast<pid_t>(std::stoi(task.path().filename().string()));
        }
    }
    return 0;
}

// CPU seconds per second of the session thread named `prefix` while
// `options` capture for the run, and the packets received.
std::pair<double, std::size_t> session_cpu(capture::CaptureOptions options, const std::string& prefix, bool camera) {
    const auto run = camera ? kCameraRun : kMicrophoneRun;
    auto started = capture::Capture::start(std::move(options));
    if (!started) {
        std::cerr << "error " << started.error().message << '\n';
        std::exit(1);
    }
    auto packets = camera ? started->subscribe_camera() : started->subscribe_microphone();
    if (!started->start_sessions()) {
        std::exit(1);
    }
    std::this_thread::sleep_for(100ms);
    const pid_t thread = thread_named(prefix);
    const double before = cpu_seconds(::getpid(), thread);
    const auto end = std::chrono::steady_clock::now() + run;
    // Sent packets, those this receiver fell behind on included.
    std::size_t received = 0;
    while (std::chrono::steady_clock::now() < end) {
        auto packet = packets.try_recv();
        if (packet) {
            ++received;
        } else if (packet.error().kind == quorel_async::broadcast::TryRecvError::Kind::Lagged) {
            received += packet.error().skipped;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    const double used = cpu_seconds(::getpid(), thread) - before;
    static_cast<void>(started->stop());
    return {used / std::chrono::duration<double>(run).count(), received};
}

double parec_cpu() {
    std::vector<std::string> args = {"parec", "--device=quorel_sine", "--rate=48000", "--channels=1",
                                     "--format=float32le", "--latency-msec=10", "/dev/null"};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "parec", nullptr, nullptr, argv.data(), environ) != 0) {
        return 0;
    }
    std::this_thread::sleep_for(100ms);
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(kMicrophoneRun);
    const double used = cpu_seconds(pid) - before;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return used / std::chrono::duration<double>(kMicrophoneRun).count();
}

// CPU seconds per second of copying 30 1080p NV12 frames a second.
double copy_cpu() {
    std::vector<std::uint8_t> from(1920 * 1080 * 3 / 2, 128);
    std::vector<std::uint8_t> to(from.size());
    timespec start{};
    timespec stop{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (int frame = 0; frame < 90; ++frame) {
        std::memcpy(to.data(), from.data(), from.size());
        asm volatile("" : : "r"(to.data()) : "memory");
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &stop);
    return (static_cast<double>(stop.tv_sec - start.tv_sec) + static_cast<double>(stop.tv_nsec - start.tv_nsec) / 1e9) /
           std::chrono::duration<double>(kCameraRun).count();
}

}  // namespace

int main() {
    quorel_sound_test::SoundServer server;
    if (!server.error().empty()) {
        std::cerr << "error " << server.error() << '\n';
        return 1;
    }
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    const auto microphones = capture::microphone::source::enumerate();
    if (!microphones || microphones->empty()) {
        std::cerr << "error no microphone\n";
        return 1;
    }
    const auto [microphone, blocks] =
        session_cpu({.microphones = {{microphones->front(), false}}}, "microphone-session-", false);
    const double parec = parec_cpu();

    const auto cameras = capture::camera::source::test_cameras_from(
        R"([{"id":"bench","name":"Bench","types":[{"format":"NV12","width":1920,"height":1080,"intervals":[[1,30]]}]}])");
    const auto [camera, frames] = session_cpu(
        {.screen_formats = {quorel_sample::VideoSampleFormat::NV12}, .cameras = {{cameras->front(), std::nullopt, 30.0f}}},
        "camera-capture-", true);
    const double copy = copy_cpu();

    std::cout << "microphone 48 kHz: " << microphone * 1000 << " ms CPU per second (" << blocks << " blocks); parec: "
              << parec * 1000 << " ms\n";
    std::cout << "test camera 1920x1080@30 NV12: " << camera * 1000 << " ms CPU per second (" << frames
              << " frames); copy alone: " << copy * 1000 << " ms\n";
    std::cout << "ratio microphone/parec: " << (parec > 0 ? microphone / parec : 0) << '\n';
    std::cout << "ratio camera/copy: " << (copy > 0 ? camera / copy : 0) << '\n';
    return 0;
}
