// A 1920 x 1080 display captured for three seconds at 60 and at 1000 frames
// per second, beside `ffmpeg -f x11grab` at the same rates on the same
// display (an Xvfb of the benchmark's own). Each row reports the frames per
// second it reached and the CPU time per frame of the capturing side (the
// session thread; the whole ffmpeg process) and of the X server; the last
// lines print the ratios to ffmpeg.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "cpu_time.hpp"
#include "quorel_capture/capture.hpp"
#include "quorel_capture/screen_source.hpp"
#include "xvfb_server.hpp"

namespace {

using quorel_capture_bench::cpu_seconds;

namespace capture = quorel_capture::linux::capture;
using namespace std::chrono_literals;
constexpr auto kRun = 3s;

pid_t g_server = -1;

struct Result {
    double fps = 0;
    double client_ms = 0;
    double server_ms = 0;
};

Result capture_display(std::uint32_t frame_rate) {
    auto sources = capture::screen::source::enumerate();
    capture::CaptureOptions options;
    options.pool_drop_delay_ms = 100;
    options.screen_capacity = 6;
    options.screens.push_back({sources.value().at(0), std::nullopt, true, frame_rate});
    auto started = capture::start_in_pool(std::move(options), {.drop_delay_ms = 100, .name = "capturebench-" + std::to_string(getpid())});
    if (!started) {
        std::cerr << started.error().message << '\n';
        return {};
    }
    auto screens = started->subscribe_screen();
    // The session thread's own time: this loop's polling is not capture work.
    const auto session = static_cast<pid_t>(started->screen_sessions().at(0).thread_id());
    const double client = cpu_seconds(getpid(), session);
    const double server = cpu_seconds(g_server);
    const auto begin = std::chrono::steady_clock::now();
    static_cast<void>(started->start_sessions());
    std::uint64_t frames = 0;
    while (std::chrono::steady_clock::now() - begin < kRun) {
        auto packet = screens.try_recv();
        if (packet) {
            ++frames;
        } else if (packet.error().kind != quorel_async::broadcast::TryRecvError::Kind::Lagged) {
            std::this_thread::sleep_for(200us);
        }
    }
    const double session_seconds = cpu_seconds(getpid(), session) - client;
    static_cast<void>(started->stop());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return {frames / seconds, session_seconds * 1000 / frames,
            (cpu_seconds(g_server) - server) * 1000 / frames};
}

Result ffmpeg_display(std::uint32_t frame_rate) {
    const std::string command = "ffmpeg -hide_banner -nostdin -loglevel info -f x11grab -framerate " +
                                std::to_string(frame_rate) + " -video_size 1920x1080 -i " + std::getenv("DISPLAY") +
                                " -t 3 -f null - 2>&1";
    const double server = cpu_seconds(g_server);
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    pclose(pipe);
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    const auto seconds_of = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    const double client = seconds_of(after.ru_utime) - seconds_of(before.ru_utime) + seconds_of(after.ru_stime) -
                          seconds_of(before.ru_stime);
    const auto at = output.rfind("frame=");
    const double frames = at == std::string::npos ? 0 : std::stod(output.substr(at + 6));
    if (frames == 0) {
        std::cerr << output << '\n';
        return {};
    }
    return {frames / 3.0, client * 1000 / frames, (cpu_seconds(g_server) - server) * 1000 / frames};
}

}  // namespace

int main() {
    g_server = quorel_capture_bench::start_xvfb();
    if (g_server < 0) {
        std::cerr << "cannot start Xvfb\n";
        return 1;
    }
    std::map<std::string, Result> rows;
    for (const std::uint32_t rate : {60u, 1000u}) {
        rows["quorel " + std::to_string(rate)] = capture_display(rate);
        rows["ffmpeg " + std::to_string(rate)] = ffmpeg_display(rate);
    }
    std::printf("%-12s %10s %16s %16s\n", "row", "fps", "client ms/frame", "server ms/frame");
    for (const auto& [name, result] : rows) {
        std::printf("%-12s %10.1f %16.2f %16.2f\n", name.c_str(), result.fps, result.client_ms, result.server_ms);
    }
    for (const std::uint32_t rate : {60u, 1000u}) {
        const Result& ours = rows["quorel " + std::to_string(rate)];
        const Result& theirs = rows["ffmpeg " + std::to_string(rate)];
        std::printf("ratio at %u: fps %.2f, client CPU per frame %.2f, server CPU per frame %.2f\n", rate,
                    ours.fps / theirs.fps, ours.client_ms / theirs.client_ms, ours.server_ms / theirs.server_ms);
    }
    kill(g_server, SIGTERM);
    waitpid(g_server, nullptr, 0);
    return 0;
}
