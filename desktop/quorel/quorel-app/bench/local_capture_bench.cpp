// The local-capture service previewing a 1920 x 1080 display at 60 frames
// per second and a microphone (an Xvfb and a PulseAudio sine source of the
// benchmark's own) for five seconds once both are ready: the service
// process's CPU time per second, and the time from a display frame's capture
// to its preview message reaching this process. Beside it, the same capture
// in this process alone, its queues drained by one coroutine as the service
// drains them: its CPU time per second and the time from capture to the
// receiver. The last line prints the ratios.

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

#include "cpu_time.hpp"
#include "quorel/ipc/manager.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_capture/capture.hpp"
#include "quorel_capture/microphone_source.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_service_records.hpp"
#include "quorel/service/definitions.hpp"
#include "quorel/service/typed.hpp"
#include "sound_server.hpp"
#include "xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorel_capture_bench::cpu_seconds;
namespace capture = quorel_capture::linux::capture;
using CaptureHandle = quorel::service::handle::TypedServiceHandle<quorel::service::definitions::LocalCaptureService>;

// Both rows use this window, as the deadline of their receive loop and as the divisor that turns
// CPU seconds into CPU seconds per second. Changing it here keeps the two comparable.
constexpr auto kRun = 5s;

// What one way of capturing yielded. A row left at its defaults, all zeros and no latencies, is
// also how both capture functions report that they could not start.
struct Row {
    double cpu_per_second = 0;
    std::vector<double> latencies_ms;
    std::size_t previews = 0;
    std::size_t blocks = 0;

    // Nearest rank below, without interpolation. With 300 latencies, p = 0.95 gives 0.95 * 299 =
    // 284.05, cut to index 284, and p = 0.5 gives 149. It sorts the latencies in place, so it is
    // not const and their order of arrival is gone after the first call.
    double percentile(double p) {
        if (latencies_ms.empty()) {
            return 0;
        }
        std::ranges::sort(latencies_ms);
        return latencies_ms[static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size() - 1))];
    }
};

// Milliseconds from a capture time on the monotonic clock until now.
double since(const quorel_time::Time& time) {
    // The time is a fraction of seconds: value 5000 at timescale 1000 is 5.0 s, and with the clock
    // at 5.012 s the result is 12 ms. On Linux the steady clock is shared by all processes, so a
    // stamp made in the service can be compared with this process's clock.
    const double captured = static_cast<double>(time.value) / static_cast<double>(time.timescale);
    return (std::chrono::duration<double>(Clock::now().time_since_epoch()).count() - captured) * 1000;
}

// Holds references only, so the receivers and the row must live until it ends; capture_alone
// blocks on it and keeps all three on its stack.
boost::asio::awaitable<void> drain(capture::PacketReceiver& microphones, capture::PacketReceiver& screens, Row& row) {
    // Fixed once, before the loop, so every pass sleeps towards the same moment and a steady flow
    // of packets cannot lengthen the window.
    const auto end = Clock::now() + kRun;
    for (;;) {
        auto event = co_await quorel_async::select(microphones.recv_op(), screens.recv_op(), quorel_async::sleep_until_op(end));
        // The index follows the order of the arguments to select: 0 microphone, 1 screen, 2
        // deadline. Reordering them means changing every test below.
        if (event.index() == 2) {
            co_return;
        }
        if (event.index() == 0) {
            row.blocks += std::get<0>(event).has_value() ? 1 : 0;
        } else if (auto packet = std::get<1>(std::move(event))) {
            // Latency is taken as soon as the packet is in hand. std::get throws if the packet is
            // not video, so this receiver must carry screen packets alone.
            row.latencies_ms.push_back(since(std::get<capture::CapturePacket::Video>(packet->value).sample->time()));
            ++row.previews;
        }
    }
}

// Runs the capture inside this process and returns only after stopping it, so that nothing of it
// still runs while the service is measured.
Row capture_alone(const quorel_capture::linux::SharedSource& display, const quorel_capture::linux::SharedSource& mic) {
    capture::CaptureOptions options;
    options.pool_drop_delay_ms = 100;
    options.screen_formats = {quorel_sample::VideoSampleFormat::NV12, quorel_sample::VideoSampleFormat::BGRA,
                              quorel_sample::VideoSampleFormat::RGBA};
    options.screens.push_back({display, std::nullopt, true, 60});
    options.microphones.push_back({mic, false});
    // The process id in the pool's name keeps two runs of the benchmark apart.
    auto started = capture::start_in_pool(std::move(options),
                                          {.drop_delay_ms = 100, .name = "lcbench-" + std::to_string(getpid())});
    if (!started) {
        std::cerr << started.error().message << '\n';
        return {};
    }
    // Both subscriptions are taken before start_sessions, so the receivers exist by the time the
    // first packets can come.
    auto microphones = started->subscribe_microphone();
    auto screens = started->subscribe_screen();
    auto runtime = quorel_async::Runtime::current_thread("lcbench");
    Row row;
    // Read after the pipeline is built but before the sessions start, so the cost of starting them
    // is part of this row. The reading covers the whole process, the capture's own threads as well
    // as the drain.
    const double before = cpu_seconds(getpid());
    static_cast<void>(started->start_sessions());
    runtime.block_on(drain(microphones, screens, row));
    // 1.5 CPU seconds spent over the 5 s window come out as 0.30.
    row.cpu_per_second = (cpu_seconds(getpid()) - before) / std::chrono::duration<double>(kRun).count();
    static_cast<void>(started->stop());
    return row;
}

// The display's id is taken by value, so the coroutine owns it across its suspensions. The manager
// is a reference and must outlive the call, which main ensures by blocking on it.
boost::asio::awaitable<Row> through_service(const quorel::ipc::IpcManager& manager, std::string display) {
    quorel_store::LocalCaptureArgs args;
    args.sources = {{display, std::nullopt}, {"quorel_sine", std::nullopt}};
    args.queue_configuration = quorel_store::LocalCaptureQueueConfiguration::Balanced;
    quorel::service::handle::SpawnOptions options;
    // The quorel executable is looked for beside this benchmark's own binary, so the working
    // directory does not matter.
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
    using Message = quorel_store::LocalCaptureServiceMessage;
    // Ready first: the start of the process and of its devices is not the
    // cost of previewing.
    for (;;) {
        // The 30 seconds apply to each message, not to the whole wait: any message that arrives
        // starts them anew.
        auto message = co_await quorel_async::timeout(30s, receiver->recv_op());
        // Two layers can be empty: the outer one when the time ran out, the inner one when the
        // receiver had no message to give.
        if (!message || !*message) {
            std::cerr << "the service did not become ready\n";
            co_return Row{};
        }
        const auto* status = (*message)->get_if<Message::StatusUpdate>();
        if (status != nullptr && status->status.holds<quorel_store::LocalCaptureStatus::Ready>()) {
            break;
        }
    }
    Row row;
    // The CPU time read here is the service process's, not this one's, so the work of receiving
    // the previews stays out of the row.
    const double before = cpu_seconds(handle->pid());
    const auto end = Clock::now() + kRun;
    for (;;) {
        auto event = co_await quorel_async::select(receiver->recv_op(), quorel_async::sleep_until_op(end));
        if (event.index() == 1) {
            break;
        }
        auto message = std::get<0>(std::move(event));
        // A receiver with nothing more to give ends the loop before the deadline, and the counts
        // so far are kept.
        if (!message) {
            break;
        }
        if (const auto* video = message->get_if<Message::PreviewVideoPacket>()) {
            row.latencies_ms.push_back(since(video->packet.time));
            ++row.previews;
        } else if (message->holds<Message::PreviewAudioPacket>()) {
            ++row.blocks;
        }
    }
    // Read before terminate, while the process id still belongs to the running service.
    row.cpu_per_second = (cpu_seconds(handle->pid()) - before) / std::chrono::duration<double>(kRun).count();
    co_await handle->terminate(3s);
    co_return row;
}

}  // namespace

int main() {
    const pid_t server = quorel_capture_bench::start_xvfb();
    if (server < 0) {
        std::cerr << "cannot start Xvfb\n";
        return 1;
    }
    // Stays 1 on every path that does not get as far as comparing the two rows, so a missing
    // device or a failed manager ends in a failing exit status.
    int status = 1;
    {
        // The inner block ends the sound server's life before Xvfb is stopped below.
        quorel_sound_test::SoundServer sound;
        if (!sound.error().empty()) {
            std::cerr << sound.error() << '\n';
        } else {
            // PulseAudio clients take their server from this variable, so it has to be set before
            // the microphones are enumerated.
            setenv("PULSE_SERVER", sound.address().c_str(), 1);
            auto displays = capture::screen::source::enumerate();
            auto microphones = capture::microphone::source::enumerate();
            quorel_capture::linux::SharedSource mic;
            // When the enumeration failed the loop runs over an empty list, mic stays null and the
            // check below reports it.
            for (const auto& source : microphones ? *microphones : std::vector<quorel_capture::linux::SharedSource>{}) {
                if (source->id() == "quorel_sine") {
                    mic = source;
                }
            }
            if (!displays || displays->empty() || !mic) {
                std::cerr << "no display or no sine source\n";
            } else {
                Row alone = capture_alone(displays->front(), mic);
                auto runtime = quorel_async::Runtime::multi_thread("lcbench", 2);
                char folder[] = "/tmp/quorel-lcbench-XXXXXX";
                const std::string socket_folder = ::mkdtemp(folder);
                auto manager = runtime.block_on(quorel::ipc::IpcManager::create(
                    quorel::ipc::IpcName{quorel::ipc::IpcName::Kind::Path, socket_folder + "/main.sock"}));
                if (manager) {
                    Row service = runtime.block_on(through_service(*manager, displays->front()->id()));
                    std::printf("%-16s %12s %10s %10s %14s %14s\n", "row", "CPU s per s", "previews", "blocks",
                                "median ms", "p95 ms");
                    // The rows go in by pointer because the elements of an initializer list are
                    // const, while percentile has to sort the row it reads.
                    for (auto [name, row] : {std::pair<const char*, Row*>{"capture alone", &alone},
                                             std::pair<const char*, Row*>{"service", &service}}) {
                        std::printf("%-16s %12.3f %10zu %10zu %14.2f %14.2f\n", name, row->cpu_per_second,
                                    row->previews, row->blocks, row->percentile(0.5), row->percentile(0.95));
                    }
                    std::printf("ratio service / capture alone: CPU %.2f, median frame-to-preview %.2f\n",
                                service.cpu_per_second / alone.cpu_per_second,
                                service.percentile(0.5) / alone.percentile(0.5));
                    // Success asks for at least one preview from the service. The number of audio
                    // blocks and the ratios do not affect it.
                    status = service.previews > 0 ? 0 : 1;
                } else {
                    std::cerr << manager.error() << '\n';
                }
                std::filesystem::remove_all(socket_folder);
            }
        }
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return status;
}
