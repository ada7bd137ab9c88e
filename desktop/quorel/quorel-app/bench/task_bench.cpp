// Task round trips through one task-worker process: a request of the debug
// echo kind that answers at once, from creating it to its result. Through
// the task actor (manager, executor, process worker) and, for comparison,
// straight through a process worker. And how long a child of the executable
// takes to start: a `debug_echo` service from its spawn to its first answer,
// and a task worker from its spawn to the result of its first request, beside
// fork and exec of /bin/true from the same process until it has ended.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel/process/main/runtime/actors/task/executor/worker/process.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_bench/ratio.hpp"
#include "quorel/service/services/debug_echo.hpp"
#include "quorel/service/typed.hpp"
#include "quorel/tasks/debug_echo.hpp"

namespace {

namespace task = quorel::process::main::runtime::actors::task;
namespace echo = quorel::tasks::debug_echo;
namespace echo_service = quorel::service::services::debug_echo;
using EchoHandle = quorel::service::handle::TypedServiceHandle<echo_service::DebugEchoService>;
using Clock = std::chrono::steady_clock;

// Owns a fresh temporary folder for one benchmark's socket and removes it at the end. The
// benchmarks declare it before the runtime and the manager, so it is destroyed after them. Pass it
// by reference: a copy would remove the same folder a second time.
class Socket {
public:
    Socket() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/quorel-task-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~Socket() { std::filesystem::remove_all(folder_); }
    // Only composes the path; the folder exists by then, the socket itself is not made here.
    quorel::ipc::IpcName name() const {
        return quorel::ipc::IpcName{quorel::ipc::IpcName::Kind::Path, folder_ + "/main.sock"};
    }

private:
    std::string folder_;
};

// The program is expected in the same folder as the benchmark's binary, wherever the benchmark is
// started from.
std::string quorel_executable() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quorel").string();
}

quorel::ipc::IpcManager create_manager(quorel_async::Runtime& runtime, const Socket& socket) {
    auto manager = runtime.block_on(quorel::ipc::IpcManager::create(socket.name()));
    if (!manager) {
        // Thrown because there is no benchmark state at hand to report to; the benchmark bodies
        // here do not catch it.
        throw std::runtime_error(manager.error());
    }
    return std::move(*manager);
}

// A debug echo request that answers at once.
quorel_task::SharedRequest echo_request(quorel_task::TaskId id) {
    // Filled in while still mutable and then handed over as a SharedRequest. The kind and the type
    // of the arguments belong together and must be changed together.
    auto request = std::make_shared<quorel_task::TaskRequest>();
    request->id = id;
    request->kind = "debug_echo";
    request->args = echo::make_args(echo::DebugEchoTaskArgs{"ping", 0, 0, false});
    return quorel_task::SharedRequest(std::move(request));
}

// A round trip is two steps, creating the request and running it, and both fall inside the
// measured time. False means that either of them failed.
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
        state.SkipWithError("the first request failed");
        // Returns before the timed loop is entered, so a worker that cannot start yields an error
        // and no figures.
        return;
    }
    for (auto _ : state) {
        if (!runtime.block_on(actor_round_trip(actor, args))) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    // One item per iteration, so the items per second in the report are round trips per second.
    state.SetItemsProcessed(state.iterations());
}
// The work is done on the runtime's threads and in another process while this thread waits, so its
// own CPU time would say little. Wall time is what counts.
BENCHMARK(BM_TaskRoundTripThroughTheActor)->UseRealTime();

void BM_TaskRoundTripThroughAProcessWorker(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::multi_thread("task-bench", 2);
    auto manager = create_manager(runtime, socket);
    // The pair is kept whole in this scope, so the receiving end lives as long as the worker that
    // gets the sending end.
    auto channel = quorel_async::mpsc::channel<task::TaskUpdateItem>(task::kTaskUpdatesCapacity);
    task::executor::worker::process::ProcessWorkerContext context{manager, channel.first, quorel_executable()};
    quorel_task::TaskId id = 0;
    // Each call takes a new id, starting from 1, so no two requests to the worker share one. The
    // counter is captured by reference and has to outlive the lambda.
    auto next_request = [&id]() { return echo_request(++id); };
    // Spawning takes a request of its own, which gets id 1; the first measured request is number
    // 2.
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

void BM_ForkExecTrue(benchmark::State& state) {
    for (auto _ : state) {
        const pid_t child = ::fork();
        // In the child, a successful execl does not return. If it fails, _exit ends the child at
        // once with 127, without running the exit handlers it inherited from the benchmark.
        if (child == 0) {
            ::execl("/bin/true", "true", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        // The order matters: a failed fork is caught first, because waitpid with -1 would wait for
        // any child. An exec that failed arrives here as exit status 127 and is refused too.
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("/bin/true did not run");
            break;
        }
    }
}
BENCHMARK(BM_ForkExecTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// Spawn to first answer is timed; the service's end is not.
boost::asio::awaitable<bool> echo_once(const quorel::ipc::IpcManager& manager, Clock::duration& took) {
    const auto start = Clock::now();
    const echo_service::DebugEchoServiceArgs args{""};
    const quorel::service::handle::SpawnOptions options{false, quorel_executable()};
    auto handle = co_await EchoHandle::spawn(manager, args, options);
    if (!handle) {
        co_return false;
    }
    auto receiver = co_await handle->take_receiver();
    const echo_service::DebugEchoMessage message{"ping"};
    // The message is sent only if there is a receiver to take the answer.
    if (!receiver || !co_await handle->send(message)) {
        co_return false;
    }
    auto answer = co_await receiver->recv();
    // Taken before terminate, which may wait up to ten seconds. Whether an answer really came is
    // judged afterwards, and on false the caller discards the time.
    took = Clock::now() - start;
    co_await handle->terminate(std::chrono::seconds(10));
    co_return answer.has_value();
}

void BM_ServiceSpawnToFirstAnswer(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::multi_thread("start-bench", 2);
    auto manager = create_manager(runtime, socket);
    for (auto _ : state) {
        Clock::duration took{};
        if (!runtime.block_on(echo_once(manager, took))) {
            state.SkipWithError("the service did not answer");
            break;
        }
        // Reports only the span echo_once measured, as seconds in a double, which is what manual
        // timing expects.
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
// Manual time is needed because each iteration also ends the service, and wall time would include
// that.
BENCHMARK(BM_ServiceSpawnToFirstAnswer)->Unit(benchmark::kMillisecond)->UseManualTime();
// The suffixes are those the benchmark library adds for UseManualTime and UseRealTime. A change of
// name or timing mode in either benchmark has to be repeated here.
QUOREL_BENCHMARK_RATIO("BM_ServiceSpawnToFirstAnswer/manual_time", "BM_ForkExecTrue/real_time");

void BM_TaskWorkerSpawnToFirstResult(benchmark::State& state) {
    Socket socket;
    auto runtime = quorel_async::Runtime::multi_thread("start-bench", 2);
    auto manager = create_manager(runtime, socket);
    auto channel = quorel_async::mpsc::channel<task::TaskUpdateItem>(task::kTaskUpdatesCapacity);
    task::executor::worker::process::ProcessWorkerContext context{manager, channel.first, quorel_executable()};
    quorel_task::TaskId id = 0;
    // Two ids go into each iteration: the first uses 1 and 2, the second 3 and 4.
    auto next_request = [&id]() { return echo_request(++id); };
    for (auto _ : state) {
        const auto start = Clock::now();
        auto worker = runtime.block_on(task::executor::worker::process::spawn_process_worker(next_request(), context));
        // execute is reached only when the spawn succeeded, so the worker is not dereferenced
        // without a value.
        if (!worker || !runtime.block_on((*worker)->execute(next_request()))) {
            state.SkipWithError("the task worker did not answer");
            break;
        }
        // The clock is read while the worker is still in scope; it is destroyed at the end of the
        // loop body, outside the reported time.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_TaskWorkerSpawnToFirstResult)->Unit(benchmark::kMillisecond)->UseManualTime();
QUOREL_BENCHMARK_RATIO("BM_TaskWorkerSpawnToFirstResult/manual_time", "BM_ForkExecTrue/real_time");

}  // namespace
