// Applying patches to a large project and writing a batch of patch records:
// the work of every store view for each change, and of each follower's
// message.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorel_store/model_patches.hpp"

namespace quorel_store {
namespace {

// One project of 200 scenes, each of 5 takes of 4 clips.
Root large_project() {
    Root root = Root::initial();
    Project project = Project::initial();
    project.id = "p";
    for (int s = 0; s < 200; ++s) {
        Scene scene{.id = "scene-" + std::to_string(s), .seq = LSeq{"O" + std::to_string(s)}};
        for (int t = 0; t < 5; ++t) {
            Take take{.id = "take-" + std::to_string(t), .started_at = 1.0 * t};
            for (int c = 0; c < 4; ++c) {
                const std::string id = "clip-" + std::to_string(c);
                // Clip and take ids repeat from one parent to the next, so clip-2 alone names no
                // single clip: a scope has to give the whole path from the project down.
                take.clips[id] = Clip{.id = id, .media = "media", .source = "source", .start_offset = 0.5 * c};
            }
            scene.takes[take.id] = take;
        }
        project.scenes[scene.id] = scene;
    }
    root.projects["p"] = project;
    return root;
}

void BM_ApplyClipPatchAndInverse(benchmark::State& state) {
    Root root = large_project();
    ClipPatch patch;
    patch.start_offset = 12.5;
    // The path must exist in the project built above: scene 150 of 200, take 3 of 5, clip 2 of 4.
    // That clip starts with an offset of 0.5 * 2 = 1.0, which the patch turns into 12.5.
    const GenericPatch change{PatchKind{patch}, Scope{ClipScope{"p", "scene-150", "take-3", "clip-2"}}};
    for (auto _ : state) {
        auto inverse = root.apply_patch(change);
        // Applying the inverse puts the old value back, so each pass starts from the same state.
        // The double dereference needs the first call to have succeeded and to have returned an
        // inverse.
        auto redo = root.apply_patch(**inverse);
        benchmark::DoNotOptimize(redo);
    }
}
BENCHMARK(BM_ApplyClipPatchAndInverse);

void BM_ApplySceneInsertAndInverse(benchmark::State& state) {
    Root root = large_project();
    ProjectPatch patch;
    // The new scene is a full copy of scene-0, with its 5 takes and 20 clips, under a key the
    // project does not hold yet.
    patch.scenes_minsert["scene-new"] = root.projects.at("p").scenes.at("scene-0");
    const GenericPatch change{PatchKind{patch}, Scope{ProjectScope{"p"}}};
    for (auto _ : state) {
        auto inverse = root.apply_patch(change);
        // Takes the scene out again; otherwise later passes would meet a key that is already there
        // instead of inserting.
        auto redo = root.apply_patch(**inverse);
        benchmark::DoNotOptimize(redo);
    }
}
BENCHMARK(BM_ApplySceneInsertAndInverse);

void BM_WritePatchRecords(benchmark::State& state) {
    std::vector<GenericPatchRecord> records;
    // Makes 100 records numbered 1 to 100, with offsets from 0 to 24.75, all for the same clip
    // path. They are only written, never applied, so the path need not exist.
    for (std::uint32_t i = 0; i < 100; ++i) {
        ClipPatch patch;
        patch.start_offset = 0.25 * i;
        patch.duration = std::nullopt;
        records.push_back(
            GenericPatchRecord{i + 1, GenericPatch{PatchKind{patch}, Scope{ClipScope{"p", "s", "t", "c"}}}});
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = to_tree_text(records);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePatchRecords);

}  // namespace
}  // namespace quorel_store
