// Commands through the command actor with one follower of the store, and the
// cost of dispatching one request (a handler task started).

#include <benchmark/benchmark.h>

#include <optional>

#include "quorel/process/main/runtime/actors/command/actor.hpp"
#include "quorel/process/main/runtime/actors/command/dispatch.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_stand_in/actors.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace command = quorel::process::main::runtime::actors::command;

struct Bench {
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("command-bench", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store = quorel_store_core::StoreManager::create();
    std::optional<command::EffectHandlerDeps> deps;
    std::optional<actors::CommandSender> sender;
    std::optional<actors::CommandReceiver> receiver;
    std::optional<quorel_async::mpsc::Receiver<actors::playback::PlaybackActorRequest>> playback_requests;

    Bench() {
        const auto executor = runtime.executor();
        auto [commands, commands_receiver] =
            quorel_async::mpsc::channel<quorel_store::GenericCommand>(actors::kCommandChannelCapacity);
        sender.emplace(commands);
        receiver.emplace(std::move(commands_receiver));
        auto stand_ins = actors::stand_in::effect_handler_deps(executor, commands, store);
        deps.emplace(std::move(stand_ins.deps));
        playback_requests.emplace(std::move(stand_ins.playback_requests));
    }
};

quorel_store::GenericCommand screen_command(bool settings) {
    quorel_store::ActiveScreen screen = settings ? quorel_store::ActiveScreen{quorel_store::ActiveScreen::Settings{}}
                                                 : quorel_store::ActiveScreen{quorel_store::ActiveScreen::NewProject{}};
    quorel_store::GenericCommand command;
    command.kind = quorel_store::CommandKind{quorel_store::CommandKind::AppActiveScreenUpdate{std::move(screen)}};
    return command;
}

// Each command changes the screen, so each is one broadcast patch record.
void BM_CommandsThroughActor(benchmark::State& state) {
    Bench bench;
    // Subscribed before the actor starts, so the patch of the first command is already followed.
    auto follower = bench.store->subscribe();
    // The receiver is moved out of the Bench, so one Bench can feed one actor.
    auto handle = command::spawn(bench.runtime.executor(), {bench.store, std::move(*bench.receiver), *bench.deps, {}, {}});
    const auto batch = static_cast<std::size_t>(state.range(0));
    // Counts patch records, not updates, since one update may carry several. Updates without a
    // patch add nothing.
    auto receive = [&follower](std::size_t count) -> boost::asio::awaitable<void> {
        for (std::size_t received = 0; received < count;) {
            auto update = co_await follower.recv();
            if (update && update->patch() != nullptr) {
                received += update->patch()->size();
            }
        }
    };
    // Declared outside the loop so the alternation runs on across batches: the first command
    // selects NewProject, the 1000th Settings, and the next batch opens with NewProject again.
    bool settings = true;
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i) {
            settings = !settings;
            (void)bench.sender->blocking_send(screen_command(settings));
        }
        // An iteration ends only when the whole batch has come back through the store, so sending
        // alone is not what is timed.
        bench.runtime.block_on(receive(batch));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    bench.runtime.block_on(handle.shutdown());
}
// Wall time is used because the actor works on the runtime's threads, which the benchmark thread's
// CPU time would miss.
BENCHMARK(BM_CommandsThroughActor)->Arg(1000)->UseRealTime();

// A request whose handler starts as a task of its own.
void BM_RequestDispatch(benchmark::State& state) {
    Bench bench;
    quorel_store::GenericCommand request;
    request.kind = quorel_store::CommandKind{quorel_store::CommandKind::RequestPlaybackSeek{1.5}};
    for (auto _ : state) {
        // Times the dispatch call itself; the loop does not wait for the handler to finish.
        benchmark::DoNotOptimize(command::dispatch_pre_store_effects(*bench.deps, request));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RequestDispatch);

// A request registered with its actor at once.
void BM_RegistrationDispatch(benchmark::State& state) {
    Bench bench;
    quorel_store::GenericCommand request;
    request.kind = quorel_store::CommandKind{quorel_store::CommandKind::RequestPlaybackRegister{}};
    request.scope.emplace(quorel_store::ProjectScope{"p"});
    // Each pass takes its request back out of the playback channel, so requests do not pile up
    // there. That receive is part of the measured time.
    for (auto _ : state) {
        benchmark::DoNotOptimize(command::dispatch_pre_store_effects(*bench.deps, request));
        (void)bench.playback_requests->try_recv();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RegistrationDispatch);

}  // namespace
