// Saving and loading a project of 10,000 timeline segments, each save one
// transaction of about 10,000 inserts made durable once.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project_database.hpp"

namespace {

using namespace quorel_store;
namespace project_db = quorel_store_persistence::project;

constexpr int kSegments = 10'000;

Project bench_project() {
    Project project = Project::initial();
    project.id = "p";
    project.name = "Benchmark";
    for (int s = 0; s < 10; ++s) {
        Scene scene;
        scene.id = "scene-" + std::to_string(s);
        scene.seq = LSeq{std::string(1, static_cast<char>('A' + s))};
        Take take;
        take.id = scene.id + "-take";
        take.started_at = 1700000000.0;
        take.ended_at = 1700000600.0;
        take.clips.emplace(take.id + "-clip", Clip{take.id + "-clip", "media", "source", 0.0, 600.0});
        scene.takes.emplace(take.id, take);
        for (int i = 0; i < kSegments / 10; ++i) {
            SceneTimelineSegment segment;
            segment.id = scene.id + "-segment-" + std::to_string(i);
            segment.start = i * 0.6;
            segment.duration = 0.6;
            segment.edited = (i % 3) == 0;
            segment.order = i;
            segment.created_at = 1700000000.0 + i;
            using K = SceneTimelineSegmentKind;
            if (i % 2 == 0) {
                segment.kind = K{K::VideoClip{scene.id, take.id, take.id + "-clip", i * 0.6, "group",
                                              VideoContentKind::Screen}};
            } else {
                segment.kind = K{K::AudioClip{scene.id, take.id, take.id + "-clip", i * 0.6, std::nullopt, 1.0, 0.5,
                                              NoiseCancellingMode::Auto, AudioContentKind::Microphone}};
            }
            scene.timeline.segments.emplace(segment.id, std::move(segment));
        }
        project.scenes.emplace(scene.id, std::move(scene));
    }
    return project;
}

struct BenchFolder {
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorel-db-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~BenchFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

void BM_SaveProject10kSegments(benchmark::State& state) {
    BenchFolder folder;
    auto database = project_db::open_database((folder.path / "project.qxproj").string());
    const Project project = bench_project();
    for (auto _ : state) {
        auto saved = project_db::save_project(*database, project);
        if (!saved.has_value()) {
            state.SkipWithError(saved.error().message.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kSegments);
}
BENCHMARK(BM_SaveProject10kSegments)->Unit(benchmark::kMillisecond);

void BM_LoadProject10kSegments(benchmark::State& state) {
    BenchFolder folder;
    auto database = project_db::open_database((folder.path / "project.qxproj").string());
    (void)project_db::save_project(*database, bench_project());
    for (auto _ : state) {
        auto loaded = project_db::load(*database);
        if (!loaded.has_value()) {
            state.SkipWithError(loaded.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(loaded);
    }
    state.SetItemsProcessed(state.iterations() * kSegments);
}
BENCHMARK(BM_LoadProject10kSegments)->Unit(benchmark::kMillisecond);

}  // namespace
