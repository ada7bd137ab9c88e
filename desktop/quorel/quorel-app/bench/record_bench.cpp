// A take of a 1920 x 1080 display (an Xvfb of the benchmark's own) through
// the local-capture service, recorded for ten seconds at 60 frames a second,
// and the same display recorded by ffmpeg's x11grab with libx264 at the same
// bit rate, one after the other in the same run: the frames each file holds,
// the frames short of 60 a second, and the CPU time each recorder spent. The
// last line prints the ratios.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "quorel/ipc/manager.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_service_records.hpp"
#include "quorel/service/definitions.hpp"
#include "quorel/service/typed.hpp"
#include "xvfb_server.hpp"

// The environment handed to posix_spawnp in run, so that ffmpeg and ffprobe start with this
// process's variables.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using quorel_capture_bench::cpu_seconds;
using CaptureHandle = quorel::service::handle::TypedServiceHandle<quorel::service::definitions::LocalCaptureService>;
using Message = quorel_store::LocalCaptureServiceMessage;
using Main = quorel_store::LocalCaptureMainMessage;

// How long the service is left recording once its take has started. The ffmpeg command line
// carries the same length as the literal "10", so the two must change together.
constexpr auto kTake = 10s;
// Used to work out the frames a file should hold. It must agree with the "60" given to ffmpeg as
// its frame rate.
constexpr double kFrameRate = 60;

struct Row {
    // The total over the take, not a rate per second.
    double cpu_seconds = 0;
    double seconds = 0;  // the file's length as reported or asked for
    // Counted from the finished file by frames_in; 0 also stands for a file that could not be
    // read.
    long frames = 0;
};

// Runs `argv` and waits for it; its exit status, and its CPU seconds in `cpu`.
int run(const std::vector<std::string>& argv, double* cpu, const std::string& output = "/dev/null") {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        // The pointers borrow the strings in argv, which outlive the call. The cast only satisfies
        // the signature of posix_spawnp, which does not write to them.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // The argument list has no length of its own; the null pointer ends it.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the chosen file, emptied first, which is how frames_in gets at
    // ffprobe's answer. Standard error is dropped by the next action.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno. On this path `cpu` is left
    // untouched, so a row keeps its 0.
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this child alone, where getrusage would add up all the children
    // waited for so far. User and system time are then summed: 12 s + 3 s and 400000 + 700000
    // microseconds make 16.1.
    wait4(child, &status, 0, &usage);
    if (cpu != nullptr) {
        *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    // A child ended by a signal has no exit status and gives -1, the same as one that never
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The frames ffprobe decodes from the file's video stream.
long frames_in(const std::filesystem::path& file) {
    // The listing lies beside the recording, inside main's work folder, and goes away with it.
    const auto listing = file.string() + ".frames";
    run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames", "-of", "csv=p=0", file.string()},
        nullptr, listing);
    std::FILE* read = std::fopen(listing.c_str(), "r");
    long frames = 0;
    if (read != nullptr) {
        // An empty listing, or text that is no number, converts nothing and counts as 0 frames.
        // This is also why ffprobe's exit status need not be looked at.
        if (std::fscanf(read, "%ld", &frames) != 1) {
            frames = 0;
        }
        std::fclose(read);
    }
    return frames;
}

// The next message that `wanted` accepts, within a minute.
boost::asio::awaitable<std::optional<Message>> next(quorel_async::mpsc::Receiver<Message>& receiver,
                                                    std::function<bool(const Message&)> wanted) {
    for (;;) {
        // The limit starts anew with each message, so messages that `wanted` turns down extend the
        // total wait.
        auto message = co_await quorel_async::timeout(60s, receiver.recv_op());
        if (!message || !*message) {
            co_return std::nullopt;
        }
        // A message that is not wanted is dropped for good. The waits in through_service therefore
        // have to follow the order in which the service sends its messages.
        if (wanted(**message)) {
            co_return std::move(**message);
        }
    }
}

boost::asio::awaitable<Row> through_service(const quorel::ipc::IpcManager& manager, std::string display,
                                            std::filesystem::path file) {
    quorel_store::LocalCaptureArgs args;
    args.sources = {{display, std::nullopt}};
    args.queue_configuration = quorel_store::LocalCaptureQueueConfiguration::Balanced;
    quorel::service::handle::SpawnOptions options;
    options.executable = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quorel").string();
    auto handle = co_await CaptureHandle::spawn(manager, args, options);
    if (!handle) {
        std::cerr << handle.error() << '\n';
        co_return Row{};
    }
    auto receiver = co_await handle->take_receiver();
    if (!receiver) {
        co_return Row{};
    }
    // Serves twice: before the take for the service's start, and after it for the service's return
    // to rest.
    const auto ready = [](const Message& message) {
        const auto* status = message.get_if<Message::StatusUpdate>();
        return status != nullptr && status->status.holds<quorel_store::LocalCaptureStatus::Ready>();
    };
    std::optional<Message> readied = co_await next(*receiver, ready);
    if (!readied) {
        std::cerr << "the service did not become ready\n";
        co_return Row{};
    }
    Row row;
    // Read once the service is ready, so the start of the process and its devices is not counted.
    const double before = cpu_seconds(handle->pid());
    quorel_store::LocalCaptureRecordingOptions recording;
    recording.context = {"p", "s", "t"};
    // The destination is found in two steps: the display's id leads to "m1", and "m1" leads to the
    // file. Both entries must use the same key.
    recording.destination_ids[display] = "m1";
    recording.destination_paths["m1"] = quorel_store::FilePath{file.string()};
    const Main start{Main::StartRecording{{display}, std::move(recording)}};
    if (auto sent = co_await handle->send(start); !sent) {
        std::cerr << sent.error() << '\n';
        co_return Row{};
    }
    const auto offsets = [](const Message& message) { return message.holds<Message::MediaUpdates>(); };
    // Any media update counts as the start of the take, and only then does the ten-second sleep
    // begin, so a slow start does not shorten the recording.
    std::optional<Message> started = co_await next(*receiver, offsets);
    if (!started) {
        std::cerr << "the take did not start\n";
        co_return Row{};
    }
    co_await quorel_async::sleep(kTake);
    const Main stop{Main::StopRecording{}};
    static_cast<void>(co_await handle->send(stop));
    // Looks at the first update alone, which is enough for the single source of this take. An
    // update without a duration, like one that only marks the start, is passed over.
    const auto durations = [](const Message& message) {
        const auto* updates = message.get_if<Message::MediaUpdates>();
        return updates != nullptr && !updates->updates.empty() && updates->updates.front().duration.has_value();
    };
    std::optional<Message> finished = co_await next(*receiver, durations);
    if (finished) {
        // The pointer cannot be null here because the predicate has checked the message's type.
        // Without such a message the length stays 0, and main then expects 0 frames.
        row.seconds = *finished->get_if<Message::MediaUpdates>()->updates.front().duration;
    }
    // Waiting for the second Ready puts the work of finishing the file into the CPU reading below.
    // If it does not come, the row is still completed.
    std::optional<Message> ended = co_await next(*receiver, ready);
    static_cast<void>(ended);
    row.cpu_seconds = cpu_seconds(handle->pid()) - before;
    co_await handle->terminate(3s);
    row.frames = frames_in(file);
    co_return row;
}

Row through_ffmpeg(const std::string& display, const std::filesystem::path& file) {
    Row row;
    row.seconds = std::chrono::duration<double>(kTake).count();
    // Runs until ffmpeg exits, so its CPU time covers start, capture and the writing of the file.
    // The exit status is not used: a failed run shows as 0 frames.
    run({"ffmpeg", "-y", "-v", "error", "-f", "x11grab", "-framerate", "60", "-video_size", "1920x1080", "-i", display,
         "-t", "10", "-c:v", "libx264", "-b:v", "30M", "-pix_fmt", "yuv420p", "-sws_flags", "neighbor", "-movflags",
         "frag_keyframe+empty_moov", file.string()},
        &row.cpu_seconds);
    row.frames = frames_in(file);
    return row;
}

}  // namespace

int main() {
    const pid_t server = quorel_capture_bench::start_xvfb();
    if (server < 0) {
        std::cerr << "cannot start Xvfb\n";
        return 1;
    }
    int status = 1;
    char folder[] = "/tmp/quorel-recbench-XXXXXX";
    const std::filesystem::path work = ::mkdtemp(folder);
    auto displays = quorel_capture::linux::capture::screen::source::enumerate();
    if (!displays || displays->empty()) {
        std::cerr << "no display\n";
    } else {
        auto runtime = quorel_async::Runtime::multi_thread("recbench", 2);
        auto manager = runtime.block_on(quorel::ipc::IpcManager::create(
            quorel::ipc::IpcName{quorel::ipc::IpcName::Kind::Path, (work / "main.sock").string()}));
        if (manager) {
            // The two recorders run one after the other; the service is already terminated when
            // ffmpeg starts, so they do not compete for the processor.
            Row service = runtime.block_on(through_service(*manager, displays->front()->id(), work / "service.mov"));
            Row ffmpeg = through_ffmpeg(std::getenv("DISPLAY"), work / "ffmpeg.mov");
            std::printf("%-10s %10s %14s %14s %10s\n", "row", "seconds", "frames written", "frames skipped", "CPU s");
            for (auto [name, row] : {std::pair<const char*, Row*>{"service", &service},
                                     std::pair<const char*, Row*>{"ffmpeg", &ffmpeg}}) {
                // A file of 10.02 s should hold 601 frames (601.2 rounded); with 598 in it, 3 are
                // printed as skipped. A file with more frames than expected prints 0, not a
                // negative number.
                const long expected = std::lround(row->seconds * kFrameRate);
                std::printf("%-10s %10.2f %14ld %14ld %10.2f\n", name, row->seconds, row->frames,
                            std::max(0L, expected - row->frames), row->cpu_seconds);
            }
            // The lower bounds of 1 frame and 1e-9 s keep the divisions defined when ffmpeg gave
            // nothing.
            std::printf("ratio service / ffmpeg: frames written %.2f, CPU %.2f\n",
                        static_cast<double>(service.frames) / static_cast<double>(std::max(1L, ffmpeg.frames)),
                        service.cpu_seconds / std::max(1e-9, ffmpeg.cpu_seconds));
            status = service.frames > 0 ? 0 : 1;
        } else {
            std::cerr << manager.error() << '\n';
        }
    }
    // Comes after both rows are filled, since frames_in reads the recordings from this folder.
    std::filesystem::remove_all(work);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return status;
}
