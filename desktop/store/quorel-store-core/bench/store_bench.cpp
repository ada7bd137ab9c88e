// One recorded editing command end to end (reduce, number, apply with its
// inverse, record, broadcast, receive) on a project whose scene holds 500
// timeline segments, and the undo of such a command. The argument is the
// number of segments: the cost must not follow it. Then the resolution of a
// 500-segment scene, and one collapsing cut through it applied end to end.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "quorel_async/runtime.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_store_core/resolve.hpp"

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
