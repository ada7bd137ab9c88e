// The range cut over one scene of 2,000 segments: four lanes of consecutive
// one-second segments (three clip lanes, one layout lane), some grouped across
// lanes; the cut takes ten seconds out of the middle.

#include <string>

#include <benchmark/benchmark.h>

#include "quorel_time/ticks.hpp"
#include "quorel_timeline_ops/ops.hpp"

namespace {

using namespace quorel_timeline_ops;

constexpr std::int64_t kSecond = quorel_time::kTicksPerSecond;

// The records in `map` point at strings in `groups`, so both must live together. Moving a Scene
// keeps those pointers valid; a copy's records would still point into the source.
struct Scene {
    std::vector<std::string> groups;
    SegmentMap map;
};

Scene scene_of(std::int64_t count) {
    Scene scene;
    const std::int64_t per_lane = count / 4;
    scene.groups.reserve(static_cast<std::size_t>(per_lane));
    for (std::int64_t i = 0; i < per_lane; ++i) {
        scene.groups.push_back("group-" + std::to_string(i));
    }
    // Runs only after `groups` is completely filled, since a later push_back could move the
    // strings. Index 9, for example, gives slot 2 in lane 2, starting at two seconds.
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t slot = i / 4;
        OpSegment record;
        record.id = "segment-" + std::to_string(i);
        record.lane = static_cast<std::int32_t>(i % 4) + 1;
        record.layout = record.lane == 4;
        if (!record.layout) {
            record.clip_start = slot * kSecond;
            record.source_length = per_lane * kSecond;
        }
        // Every third slot shares one group across all four lanes, layout included.
        if (slot % 3 == 0) {
            record.group = &scene.groups[static_cast<std::size_t>(slot)];
        }
        record.start = slot * kSecond;
        record.duration = kSecond;
        scene.map.emplace(record.id, record);
    }
    return scene;
}

void cut_middle(benchmark::State& state, bool collapse) {
    const Scene scene = scene_of(state.range(0));
    // With 2000 segments each lane has 500 slots and `middle` is 250 s. The half-second offset
    // cuts from 250.5 s to 260.5 s, so in each lane segments 250 and 260 are cut partway and 251
    // to 259 are covered whole.
    const std::int64_t middle = state.range(0) / 8 * kSecond;
    for (auto _ : state) {
        auto changes = cut_range({}, scene.map, middle + kSecond / 2, middle + 10 * kSecond + kSecond / 2, collapse);
        benchmark::DoNotOptimize(changes);
    }
}

void BM_CutRangeCollapse(benchmark::State& state) { cut_middle(state, true); }
void BM_CutRange(benchmark::State& state) { cut_middle(state, false); }

BENCHMARK(BM_CutRangeCollapse)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CutRange)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
