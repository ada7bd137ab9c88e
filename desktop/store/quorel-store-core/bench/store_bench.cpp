// One recorded editing command end to end (reduce, number, apply with its
// inverse, record, broadcast, receive) on a project whose scene holds 500
// timeline segments, and the undo of such a command. The argument is the
// number of segments: the cost must not follow it. Then the resolution of a
// 500-segment scene, and one collapsing cut through it applied end to end.
// The history's cost: heap bytes kept per recorded rename, and the time of a
// recorded command after 100,000 earlier ones against the first thousand.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "quorel_async/runtime.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_store_core/resolve.hpp"

namespace {

// Bytes allocated and not yet freed, for the whole binary: each block carries
// its size in front of it.
std::atomic<std::int64_t> live_bytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
    auto* block = static_cast<char*>(std::malloc(size + kHeader));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<std::size_t*>(block) = size;
    live_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    return block + kHeader;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    char* block = static_cast<char*>(p) - kHeader;
    live_bytes.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(block)),
                         std::memory_order_relaxed);
    std::free(block);
}

}  // namespace

// The replaced operators pair malloc with free; GCC sees only the names.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

using namespace quorel_store;
using quorel_store_core::StoreManager;

Root project_with_segments(std::int64_t segments) {
    Root root = Root::initial();
    Project project = Project::initial();
    project.id = "project";
    project.name = "Benchmark";
    Scene scene;
    scene.id = "scene";
    scene.seq = LSeq{"O"};
    scene.name = "Intro";
    for (std::int32_t i = 0; i < segments; ++i) {
        SceneTimelineSegment segment;
        segment.id = "segment-" + std::to_string(i);
        segment.start = i * 2.0;
        segment.duration = 2.0;
        segment.order = i;
        scene.timeline.segments.emplace(segment.id, segment);
    }
    project.scenes.emplace(scene.id, scene);
    root.projects.emplace(project.id, project);
    return root;
}

GenericCommand rename(std::uint32_t interaction) {
    GenericCommand command;
    command.kind = CommandKind{CommandKind::ProjectSceneNameUpdate{"Scene " + std::to_string(interaction)}};
    command.scope = Scope{SceneScope{"project", "scene"}};
    command.interaction = interaction;
    return command;
}

struct Fixture {
    quorel_async::Runtime runtime = quorel_async::Runtime::current_thread("store-bench");
    std::shared_ptr<StoreManager> manager = StoreManager::create();
    quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> updates = manager->subscribe();

    explicit Fixture(std::int64_t segments) {
        runtime.block_on([](StoreManager& manager, std::int64_t segments) -> boost::asio::awaitable<void> {
            auto view = co_await manager.view()->write();
            view->root = project_with_segments(segments);
        }(*manager, segments));
    }

    void drain() {
        while (auto update = updates.try_recv()) {
            benchmark::DoNotOptimize(update);
        }
    }
};

void BM_RecordedCommand(benchmark::State& state) {
    Fixture fixture(state.range(0));
    std::uint32_t interaction = 0;
    for (auto _ : state) {
        auto result = fixture.runtime.block_on(fixture.manager->apply_command(rename(++interaction)));
        if (!result.has_value()) {
            state.SkipWithError(result.error().message.c_str());
        }
        fixture.drain();
    }
}
BENCHMARK(BM_RecordedCommand)->Arg(0)->Arg(500);

// Heap kept by the history per recorded rename, its records broadcast and
// received: the growth of live heap over many renames, per rename.
void BM_HistoryBytesPerRename(benchmark::State& state) {
    constexpr std::uint32_t kRenames = 10000;
    double kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Fixture fixture(0);
        std::uint32_t interaction = 0;
        // The first few settle the buffers that do not grow with the history.
        for (int i = 0; i < 100; ++i) {
            (void)fixture.runtime.block_on(fixture.manager->apply_command(rename(++interaction)));
            fixture.drain();
        }
        const std::int64_t before = live_bytes.load();
        state.ResumeTiming();
        for (std::uint32_t i = 0; i < kRenames; ++i) {
            (void)fixture.runtime.block_on(fixture.manager->apply_command(rename(++interaction)));
            fixture.drain();
        }
        state.PauseTiming();
        kept = static_cast<double>(live_bytes.load() - before) / kRenames;
        state.ResumeTiming();
    }
    state.counters["bytes_per_rename"] = kept;
}
BENCHMARK(BM_HistoryBytesPerRename)->Iterations(1)->Unit(benchmark::kMillisecond);

// A recorded command after `earlier` recorded ones, timed over the next
// thousand: the history's length must not show.
void BM_RecordedCommandAfter(benchmark::State& state) {
    Fixture fixture(0);
    std::uint32_t interaction = 0;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        (void)fixture.runtime.block_on(fixture.manager->apply_command(rename(++interaction)));
        fixture.drain();
    }
    for (auto _ : state) {
        auto result = fixture.runtime.block_on(fixture.manager->apply_command(rename(++interaction)));
        if (!result.has_value()) {
            state.SkipWithError(result.error().message.c_str());
        }
        fixture.drain();
    }
}
BENCHMARK(BM_RecordedCommandAfter)->Arg(0)->Arg(100000)->Iterations(1000);

void BM_Undo(benchmark::State& state) {
    Fixture fixture(state.range(0));
    std::uint32_t interaction = 0;
    for (auto _ : state) {
        (void)fixture.runtime.block_on(fixture.manager->apply_command(rename(++interaction)));
        fixture.drain();
        const auto start = std::chrono::steady_clock::now();
        auto result = fixture.runtime.block_on(fixture.manager->undo("project"));
        fixture.drain();
        const auto end = std::chrono::steady_clock::now();
        if (!result.has_value()) {
            state.SkipWithError(result.error().message.c_str());
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_Undo)->Arg(0)->Arg(500)->UseManualTime();

void BM_ResolveTimeline(benchmark::State& state) {
    const Root root = project_with_segments(state.range(0));
    const Project& project = root.projects.at("project");
    for (auto _ : state) {
        auto timeline = quorel_store_core::resolve_timeline(project);
        benchmark::DoNotOptimize(timeline);
    }
}
BENCHMARK(BM_ResolveTimeline)->Arg(500);

GenericCommand cut(std::uint32_t interaction) {
    GenericCommand command;
    CommandKind::ProjectTimelineCutRange range;
    range.range = TimelineRange{TimelinePosition{TimelinePosition::Relative{"scene", 100.5}},
                                TimelinePosition{TimelinePosition::Relative{"scene", 101.5}}, std::nullopt};
    range.selection = std::vector<TimelineSelection>{};
    command.kind = CommandKind{std::move(range)};
    command.scope = Scope{ProjectScope{"project"}};
    command.interaction = interaction;
    return command;
}

// The cut is timed; its undo, which brings the scene back, is not.
void BM_CutRangeEndToEnd(benchmark::State& state) {
    Fixture fixture(state.range(0));
    std::uint32_t interaction = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = fixture.runtime.block_on(fixture.manager->apply_command(cut(++interaction)));
        fixture.drain();
        const auto end = std::chrono::steady_clock::now();
        if (!result.has_value()) {
            state.SkipWithError(result.error().message.c_str());
        }
        (void)fixture.runtime.block_on(fixture.manager->undo("project"));
        fixture.drain();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_CutRangeEndToEnd)->Arg(500)->UseManualTime();

}  // namespace
