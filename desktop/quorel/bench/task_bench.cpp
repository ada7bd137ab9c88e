// Task round trips through one task-worker process: a request of the debug
// echo kind that answers at once, from creating it to its result. Through
// the task actor (manager, executor, process worker) and, for comparison,
// straight through a process worker.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/task/actor.hpp"
#include "process/main/runtime/actors/task/executor/worker/process.hpp"
#include "quorel_async/runtime.hpp"
#include "tasks/debug_echo.hpp"

namespace {

namespace task = quorel::process::main::runtime::actors::task;
namespace echo = quorel::tasks::debug_echo;

// Measures debug echo requests sent to a separate worker process, once through the task actor and
// once by calling the worker directly. Both benchmarks set up a temporary socket folder, a
// two-worker runtime and an IPC manager, and get the worker process going before the timed loop.
// Each iteration then blocks until its request has a result, so only one request is under way at a
// time.
class Socket {
public:
    Socket() {
        char pattern[] = "/tmp/quorel-task-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~Socket() { std::filesystem::remove_all(folder_); }
    quorel::ipc::IpcName name() const {
        return quorel::ipc::IpcName{quorel::ipc::IpcName::Kind::Path, folder_ + "/main.sock"};
    }

private:
    std::string folder_;
};

std::string quorel_executable() {
    // The link leads to the running benchmark itself, so the program is expected beside it:
    // /build/bench/task_bench gives /build/bench/quorel.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quorel").string();
}

quorel::ipc::IpcManager create_manager(quorel_async::Runtime& runtime, const Socket& socket) {
    auto manager = runtime.block_on(quorel::ipc::IpcManager::create(socket.name()));
    if (!manager) {
        throw std::runtime_error(manager.error());
    }
    return std::move(*manager);
}

// Creates a request and then runs it. Failure in either step comes back as false, without its
// text.
boost::asio::awaitable<bool> actor_round_trip(const task::TaskActor& actor, const echo::DebugEchoTaskArgs& args) {
    auto request = co_await actor.create_request<echo::DebugEchoTask>(args, quorel_task::TaskPriority::Normal);
    if (!request) {
        co_return false;
    }
    auto result = co_await actor.run<echo::DebugEchoTask>(std::move(*request));
    co_return result.has_value();
}

void BM_TaskRoundTripThroughTheActor(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::multi_thread("task-bench", 2);
    auto manager = create_manager(runtime, socket);
    auto actor = task::spawn(runtime.executor(), manager, nullptr, quorel_executable());
    const echo::DebugEchoTaskArgs args{"ping", 0, 0, false};
    // The first request starts the worker process.
    if (!runtime.block_on(actor_round_trip(actor, args))) {
        // Returning here keeps a setup failure out of the timings.
        state.SkipWithError("the first request failed");
        return;
    }
    for (auto _ : state) {
        // Enters the runtime once per iteration, so the cost of `block_on` is part of the figure,
        // as it is in the benchmark below.
        if (!runtime.block_on(actor_round_trip(actor, args))) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the work happens in the runtime's threads and another process, which
// the CPU time of the benchmark's thread would leave out.
BENCHMARK(BM_TaskRoundTripThroughTheActor)->UseRealTime();

void BM_TaskRoundTripThroughAProcessWorker(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::multi_thread("task-bench", 2);
    auto manager = create_manager(runtime, socket);
    auto channel = quorel_async::mpsc::channel<task::TaskUpdateItem>(task::kTaskUpdatesCapacity);
    task::executor::worker::process::ProcessWorkerContext context{manager, channel.first, quorel_executable()};
    quorel_task::TaskId id = 0;
    // Builds by hand the request that the actor would otherwise create. `id` is captured by
    // reference and raised first, so the ids are 1, 2, 3 and none repeats.
    auto next_request = [&id]() {
        auto request = std::make_shared<quorel_task::TaskRequest>();
        request->id = ++id;
        request->kind = "debug_echo";
        request->args = echo::make_args(echo::DebugEchoTaskArgs{"ping", 0, 0, false});
        return quorel_task::SharedRequest(std::move(request));
    };
    // Starting the worker takes a request too, the one with id 1; the timed loop therefore begins
    // at id 2.
    auto worker = runtime.block_on(task::executor::worker::process::spawn_process_worker(next_request(), context));
    if (!worker) {
        state.SkipWithError(worker.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto outcome = runtime.block_on((*worker)->execute(next_request()));
        if (!outcome) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskRoundTripThroughAProcessWorker)->UseRealTime();

}  // namespace
