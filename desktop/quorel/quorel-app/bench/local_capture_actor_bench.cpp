// The local-capture actor previewing a 1920 x 1080 display (an Xvfb of the
// benchmark's own), beside the same service process driven directly
// through its handle, each frame opened in place from the shared pool as the
// actor opens it: the time from the request (the actor's `start_preview`,
// the service's spawn) to the first preview frame, and the preview frames a
// second that reach a subscriber of the actor's events (the handle's
// receiver for the service alone) over five seconds. Three runs of each,
// alternating; the medians and their ratios are printed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/local_capture/handle.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model.hpp"
#include "quorel/service/definitions.hpp"
#include "quorel/service/typed.hpp"
#include "sound_server.hpp"
#include "xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace local_capture = quorel::process::main::runtime::actors::local_capture;
using CaptureHandle = quorel::service::handle::TypedServiceHandle<quorel::service::definitions::LocalCaptureService>;
using Message = quorel_store::LocalCaptureServiceMessage;

// Measures one preview by two paths and prints them side by side. The main function brings up a
// display, a sound server, an IPC manager and a frame pool, then hands the same manager and pool
// to both paths. Each path times its first frame, counts the frames that follow within a fixed
// window, and stops its preview before returning a Run. The medians of those runs make the table,
// and the actor's median frame rate decides the exit status.
constexpr auto kRun = 5s;
constexpr int kRuns = 3;

// Both fields stay zero when a run could not start or no frame arrived, so a failed run enters the
// medians as zeros.
struct Run {
    double first_frame_ms = 0;
    double frames_per_second = 0;
};

// Resolves the running binary's own path, so the result does not depend on the working directory:
// a benchmark at /build/bench/x gives /build/bench/quorel. Throws if the link cannot be read.
std::string quorel_beside() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quorel").string();
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

boost::asio::awaitable<Run> service_alone(const quorel::ipc::IpcManager& manager, quorel_shared_pool::ConsumerPool pool,
                                          std::string display) {
    quorel_store::LocalCaptureArgs args;
    args.sources = {{display, std::nullopt}};
    args.queue_configuration = quorel_store::LocalCaptureQueueConfiguration::Balanced;
    quorel::service::handle::SpawnOptions options;
    options.executable = quorel_beside();
    // The clock starts before the spawn, so starting the service process counts towards the first
    // frame.
    const auto start = Clock::now();
    auto handle = co_await CaptureHandle::spawn(manager, args, options);
    if (!handle) {
        std::cerr << handle.error() << '\n';
        co_return Run{};
    }
    auto receiver = co_await handle->take_receiver();
    if (!receiver) {
        co_return Run{};
    }
    Run run;
    std::size_t frames = 0;
    // Up to 60 seconds are allowed for the first frame; its arrival replaces this deadline with
    // the measuring window. The deadline is a fixed point in time, so other messages do not extend
    // it.
    Clock::time_point end = Clock::now() + 60s;
    for (;;) {
        // Index 1 is the timer and ends the run; index 0 is a received message.
        auto event = co_await quorel_async::select(receiver->recv_op(), quorel_async::sleep_until_op(end));
        if (event.index() == 1) {
            break;
        }
        auto message = std::get<0>(std::move(event));
        if (!message) {
            break;
        }
        if (auto* video = message->get_if<Message::PreviewVideoPacket>()) {
            // Opened in place, as the actor opens it, and let go at once.
            if (!quorel_sample::video::serialization::deserialize(std::move(video->packet), pool)) {
                // A packet that cannot be opened is not counted as a frame.
                continue;
            }
            if (frames++ == 0) {
                run.first_frame_ms = ms_since(start);
                end = Clock::now() + kRun;
            }
        }
    }
    // The first frame opens the window and is not counted in it: 301 frames give 300 / 5 = 60 a
    // second. The check for zero keeps the unsigned subtraction from wrapping.
    run.frames_per_second = static_cast<double>(frames > 0 ? frames - 1 : 0) / std::chrono::duration<double>(kRun).count();
    // Awaited after the figures are taken, so ending the process does not affect them.
    co_await handle->terminate(3s);
    co_return run;
}

boost::asio::awaitable<Run> through_actor(const local_capture::LocalCaptureActorHandle& actor, std::string display) {
    // Subscribed before the preview is requested, so that its first frame cannot be missed.
    auto events = actor.subscribe();
    std::vector<local_capture::SourceSpec> sources{{display, std::nullopt}};
    const auto start = Clock::now();
    if (auto sent = co_await actor.start_preview(std::move(sources)); !sent) {
        co_return Run{};
    }
    Run run;
    std::size_t frames = 0;
    // The same two-stage deadline as in service_alone, which keeps the two rows comparable.
    Clock::time_point end = Clock::now() + 60s;
    for (;;) {
        auto event = co_await quorel_async::select(events.recv_op(), quorel_async::sleep_until_op(end));
        if (event.index() == 1) {
            break;
        }
        auto received = std::get<0>(std::move(event));
        if (!received) {
            // A lagging subscriber loses frames, which the count shows.
            continue;
        }
        if (std::holds_alternative<local_capture::event::PreviewVideoPacket>(*received)) {
            if (frames++ == 0) {
                run.first_frame_ms = ms_since(start);
                end = Clock::now() + kRun;
            }
        }
    }
    run.frames_per_second = static_cast<double>(frames > 0 ? frames - 1 : 0) / std::chrono::duration<double>(kRun).count();
    // Dropping the session waits for its process's end.
    if (auto sent = co_await actor.stop_preview(); sent) {
        // Reads on until a status update without a status arrives, so this session is over before
        // the next run starts a service of its own. The 30 seconds apply to each receive, not to
        // the whole wait.
        for (;;) {
            auto event = co_await quorel_async::timeout(30s, events.recv_op());
            if (!event) {
                break;
            }
            // The outer check was for the timeout; this one is for the receive itself, and a
            // failed receive is passed over.
            if (*event) {
                const auto* update = std::get_if<local_capture::event::StatusUpdate>(&**event);
                if (update != nullptr && !update->status) {
                    break;
                }
            }
        }
    }
    co_return run;
}

// Sorts its own copy, so the caller's order is kept. Three values give the one at index 1; an even
// count gives the upper of the middle two, and an empty list gives 0.
double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main() {
    quorel_log::set_max_level(quorel_log::LevelFilter::Off);
    const pid_t server = quorel_capture_bench::start_xvfb();
    if (server < 0) {
        std::cerr << "cannot start Xvfb\n";
        return 1;
    }
    // Stays 1 unless the measurements are reached, so a failed setup is reported as a failure.
    int status = 1;
    {
        // Everything in this block, the runtime and the actor's handle included, is destroyed
        // before the display server is told to stop.
        quorel_sound_test::SoundServer sound;
        // Set before the runtime is created, because changing the environment while other threads
        // read it is a data race.
        setenv("PULSE_SERVER", sound.address().c_str(), 1);
        auto displays = quorel_capture::linux::capture::screen::source::enumerate();
        auto runtime = quorel_async::Runtime::multi_thread("lcabench", 2);
        // A writable array, because mkdtemp replaces the X characters in place.
        char folder[] = "/tmp/quorel-lcabench-XXXXXX";
        const std::string socket_folder = ::mkdtemp(folder);
        auto manager = runtime.block_on(quorel::ipc::IpcManager::create(
            quorel::ipc::IpcName{quorel::ipc::IpcName::Kind::Path, socket_folder + "/main.sock"}));
        if (!displays || displays->empty() || !manager) {
            std::cerr << "no display or no IPC manager\n";
        } else {
            const std::string display = displays->front()->id();
            auto [commands, unread] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(1024);
            quorel_shared_pool::ConsumerPool pool;
            // One actor serves all its runs, so its own start is not part of any first-frame time;
            // each run starts and stops only a preview.
            auto actor = local_capture::spawn(runtime.executor(), {*manager, pool, commands, quorel_beside()});
            std::vector<double> first[2], fps[2];
            for (int i = 0; i < kRuns; ++i) {
                // Row 0 is the service alone and row 1 the actor. Taking them in turn spreads a
                // slow change in the machine's load over both.
                for (int row = 0; row < 2; ++row) {
                    const Run run = row == 0 ? runtime.block_on(service_alone(*manager, pool, display))
                                             : runtime.block_on(through_actor(actor, display));
                    first[row].push_back(run.first_frame_ms);
                    fps[row].push_back(run.frames_per_second);
                    // The actor's own diagnostics commands are not read here.
                    while (unread.try_recv()) {
                    }
                }
            }
            std::printf("%-16s %20s %20s\n", "row", "first frame ms", "frames per s");
            const char* names[] = {"service alone", "actor"};
            for (int row = 0; row < 2; ++row) {
                std::printf("%-16s %20.1f %20.1f\n", names[row], median(first[row]), median(fps[row]));
            }
            // A first-frame ratio of 1.10 means the actor took a tenth longer; a frame-rate ratio
            // of 0.90 means it delivered a tenth fewer frames.
            std::printf("ratio actor / service alone: first frame %.2f, frames per second %.2f\n",
                        median(first[1]) / median(first[0]), median(fps[1]) / median(fps[0]));
            // Succeeds only if at least two of the three actor runs delivered two frames or more,
            // since a single frame gives a rate of zero.
            status = median(fps[1]) > 0 ? 0 : 1;
            runtime.block_on(actor.shutdown());
        }
        std::filesystem::remove_all(socket_folder);
    }
    kill(server, SIGTERM);
    // Collects the ended server, so no zombie process is left while this one finishes.
    waitpid(server, nullptr, 0);
    return status;
}
