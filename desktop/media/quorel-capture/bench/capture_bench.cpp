// A 1920 x 1080 display showing a moving test picture (an ffplay of
// testsrc2 on an Xvfb of the benchmark's own), captured to nothing at 60 and
// at 1000 frames per second, beside `ffmpeg -f x11grab ... -f null -` at the
// same rates in the same run. Each side is measured over a steady window
// after 3 s of warm-up, so that neither start-up counts, nor the capture
// pool's filling with the buffers it then reuses. Each row
// reports the frames per second reached, the CPU time per frame of the
// capturing side (the session thread; the whole ffmpeg process) and of the
// X server, and the page faults per frame of the capturing side; the last
// lines print our figures over ffmpeg's. Then a 600 x 400 window over the
// moving picture, without and with the mark that leaves the program's own
// windows out of display frames: our figures with the mark over those
// without.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "quorel_capture/capture.hpp"
#include "quorel_capture/screen_source.hpp"
#include "xvfb_server.hpp"

extern char** environ;

namespace {

using quorel_capture_bench::page_faults;
using quorel_capture_bench::scheduled_seconds;

namespace capture = quorel_capture::linux::capture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kWarmUp = 3s;
constexpr auto kMeasured = 4s;

pid_t g_server = -1;

struct Result {
    double fps = 0;
    double client_ms = 0;
    double server_ms = 0;
    double faults = 0;
};

struct Counters {
    Clock::time_point at;
    double frames = 0;
    double client = 0;
    double server = 0;
    double faults = 0;
};

Result between(const Counters& from, const Counters& to) {
    const double frames = to.frames - from.frames;
    if (frames <= 0) {
        return {};
    }
    return {frames / std::chrono::duration<double>(to.at - from.at).count(), (to.client - from.client) * 1000 / frames,
            (to.server - from.server) * 1000 / frames, (to.faults - from.faults) / frames};
}

Result capture_display(std::uint32_t frame_rate) {
    auto sources = capture::screen::source::enumerate();
    capture::CaptureOptions options;
    options.screen_capacity = 6;
    options.screens.push_back({sources.value().at(0), std::nullopt, true, frame_rate});
    // The capture's own drop delay, as a recording runs it.
    auto started = capture::start_in_pool(
        std::move(options), {.drop_delay_ms = capture::CaptureOptions{}.pool_drop_delay_ms,
                             .name = "capturebench-" + std::to_string(getpid())});
    if (!started) {
        std::cerr << started.error().message << '\n';
        return {};
    }
    auto screens = started->subscribe_screen();
    // The session thread's own time: this loop's polling is not capture work.
    const auto session = static_cast<pid_t>(started->screen_sessions().at(0).thread_id());
    const auto read = [&](double frames) {
        return Counters{Clock::now(), frames, scheduled_seconds(getpid(), session), scheduled_seconds(g_server),
                        page_faults(getpid(), session)};
    };
    static_cast<void>(started->start_sessions());
    const auto begin = Clock::now();
    double frames = 0;
    std::optional<Counters> from;
    while (Clock::now() - begin < kWarmUp + kMeasured) {
        auto packet = screens.try_recv();
        if (packet) {
            ++frames;
        } else if (packet.error().kind == quorel_async::broadcast::TryRecvError::Kind::Lagged) {
            frames += static_cast<double>(packet.error().skipped);
        } else {
            std::this_thread::sleep_for(200us);
        }
        if (!from && Clock::now() - begin >= kWarmUp) {
            from = read(frames);
        }
    }
    const Counters to = read(frames);
    static_cast<void>(started->stop());
    return between(*from, to);
}

struct Child {
    pid_t pid = -1;
    int out = -1;
};

// `argv` with its standard output on a pipe, its standard error on
// /dev/null.
Child spawn(const std::vector<std::string>& arguments, bool keep_output) {
    int fds[2] = {-1, -1};
    if (keep_output && pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keep_output) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (keep_output) {
        close(fds[1]);
        child.out = fds[0];
    }
    return child;
}

// ffmpeg's progress reports (every 0.25 s) give its frame count; its CPU
// time and faults are read from /proc as each report arrives.
Result ffmpeg_display(std::uint32_t frame_rate) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kWarmUp + kMeasured + 1s).count();
    Child ffmpeg = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate",
                          std::to_string(frame_rate), "-video_size", "1920x1080", "-i", std::getenv("DISPLAY"), "-t",
                          std::to_string(seconds), "-progress", "pipe:1", "-stats_period", "0.25", "-f", "null", "-"},
                         true);
    if (ffmpeg.pid < 0) {
        std::cerr << "cannot start ffmpeg\n";
        return {};
    }
    FILE* progress = fdopen(ffmpeg.out, "r");
    std::optional<Clock::time_point> first;
    std::optional<Counters> from;
    std::optional<Counters> to;
    char line[512];
    while (std::fgets(line, sizeof line, progress) != nullptr) {
        const std::string text(line);
        if (!text.starts_with("frame=")) {
            continue;
        }
        const double frames = std::stod(text.substr(6));
        const Counters now{Clock::now(), frames, scheduled_seconds(ffmpeg.pid), scheduled_seconds(g_server), page_faults(ffmpeg.pid)};
        if (!first && frames > 0) {
            first = now.at;
        }
        if (first && !from && now.at - *first >= kWarmUp) {
            from = now;
        } else if (from && now.at - from->at <= kMeasured) {
            to = now;
        }
    }
    std::fclose(progress);
    waitpid(ffmpeg.pid, nullptr, 0);
    if (!from || !to) {
        std::cerr << "ffmpeg reported no progress\n";
        return {};
    }
    return between(*from, *to);
}

// A window filled with one colour over the moving picture, marked or not,
// for as long as it lives.
class CoveringWindow {
public:
    explicit CoveringWindow(bool marked) : connection_(xcb_connect(nullptr, nullptr), xcb_disconnect) {
        xcb_connection_t* c = connection_.get();
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t values[] = {0xFF00FF};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 600, 300, 600, 400, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
        if (marked) {
            const std::string_view name = capture::screen::source::kExcludeFromCaptureProperty;
            const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
                xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                      nullptr),
                std::free);
            const std::uint32_t one = 1;
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &one);
        }
        xcb_map_window(c, window);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

private:
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
};

}  // namespace

int main() {
    // ffmpeg's libraries would otherwise spin up a thread pool per core.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    g_server = quorel_capture_bench::start_xvfb();
    if (g_server < 0) {
        std::cerr << "cannot start Xvfb\n";
        return 1;
    }
    const Child picture = spawn({"ffplay", "-hide_banner", "-loglevel", "quiet", "-an", "-noborder", "-left", "0",
                                 "-top", "0", "-f", "lavfi", "testsrc2=size=1920x1080:rate=60"},
                                false);
    if (picture.pid < 0) {
        std::cerr << "cannot start ffplay\n";
        return 1;
    }
    // Long enough for ffplay to map its window and draw.
    std::this_thread::sleep_for(2s);
    std::map<std::string, Result> rows;
    for (const std::uint32_t rate : {60u, 1000u}) {
        rows["quorel " + std::to_string(rate)] = capture_display(rate);
        rows["ffmpeg " + std::to_string(rate)] = ffmpeg_display(rate);
    }
    for (const bool marked : {false, true}) {
        const CoveringWindow window(marked);
        rows[marked ? "marked 60" : "unmarked 60"] = capture_display(60);
    }
    std::printf("%-12s %10s %16s %16s %16s\n", "row", "fps", "client ms/frame", "server ms/frame", "faults/frame");
    for (const auto& [name, result] : rows) {
        std::printf("%-12s %10.1f %16.3f %16.3f %16.1f\n", name.c_str(), result.fps, result.client_ms, result.server_ms,
                    result.faults);
    }
    for (const std::uint32_t rate : {60u, 1000u}) {
        const Result& ours = rows["quorel " + std::to_string(rate)];
        const Result& theirs = rows["ffmpeg " + std::to_string(rate)];
        std::printf("ratio at %u: fps %.2f, client CPU per frame %.2f, server CPU per frame %.2f\n", rate,
                    ours.fps / theirs.fps, ours.client_ms / theirs.client_ms, ours.server_ms / theirs.server_ms);
    }
    const Result& marked = rows["marked 60"];
    const Result& unmarked = rows["unmarked 60"];
    std::printf("ratio of a marked window to an unmarked one at 60: client CPU per frame %.2f, server CPU per frame %.2f\n",
                marked.client_ms / unmarked.client_ms, marked.server_ms / unmarked.server_ms);
    kill(picture.pid, SIGTERM);
    waitpid(picture.pid, nullptr, 0);
    kill(g_server, SIGTERM);
    waitpid(g_server, nullptr, 0);
    return 0;
}
