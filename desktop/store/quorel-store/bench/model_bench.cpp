// Writing and reading a large snapshot of the application state: the work a
// window or the playback service does when it starts following the store.

#include <string>

#include <benchmark/benchmark.h>

#include "quorel_store/model.hpp"

namespace quorel_store {
namespace {

// Measures writing and reading two large values, a Root full of app state and a Project full of
// scenes, each built in memory by its own function before timing starts. The write benchmarks set
// to_tree_text against to_json_text on the same Root, and the read benchmarks set parsing through
// a tree against from_json_text on the same text. Each one reports bytes processed, so that rates
// can be compared between values of different size.
Root large_root() {
    Root root = Root::initial();
    // Each pass adds one notification, one source and one recent project, 500 of each. Dividing by
    // 500.0 keeps the progress fractional: it runs from 0 to 0.998, where an integer division
    // would give 0 throughout.
    for (int i = 0; i < 500; ++i) {
        const std::string id = "notification-" + std::to_string(i);
        Notification notification{.id = id,
                                  .created_at = 1700000000.25 + i,
                                  .title = "Exporting video...",
                                  .description = "Rendering the timeline of scene " + std::to_string(i),
                                  .kind = NotificationKind::Info,
                                  .progress = i / 500.0,
                                  .foreground = true,
                                  .closeable = true};
        NotificationAction cancel{.label = "Cancel"};
        // Nests a whole command inside the notification, carrying this notification's number, so
        // the snapshot covers the command variant as well as plain fields.
        cancel.command = GenericCommand{.kind = CommandKind{CommandKind::RequestProjectExportVideoCancel{i}}};
        notification.actions.push_back(cancel);
        // Stored once the action has been added, as the assignment takes the notification as it is
        // at that moment. The key repeats the id field.
        root.app.notifications[id] = notification;

        const std::string source = "source-" + std::to_string(i);
        root.app.sources[source] = Source{.id = source,
                                          .kind = SourceKind{SourceKind::Screen{false}},
                                          .name = "Display " + std::to_string(i),
                                          .status = SourceStatus::Connected,
                                          .authorized = true};
        // Reuses the notification's id as the key, the project id and the end of the path.
        root.app.activity.recent_projects[id] =
            RecentProject{.id = id, .name = "Project", .path = "/home/user/Quorel Projects/" + id, .last_opened_at = 1.0 * i};
    }
    return root;
}

void BM_WriteTreeText(benchmark::State& state) {
    const Root root = large_root();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = to_tree_text(root);
        // Summed over the passes, so the total already counts every iteration and is reported
        // below without multiplying.
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteTreeText);

void BM_WriteStraightText(benchmark::State& state) {
    const Root root = large_root();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Same Root as in BM_WriteTreeText; only the writing call differs, so the gap between the
        // two results is the cost of the route taken.
        const std::string text = to_json_text(root);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteStraightText);

void BM_ReadFromTree(benchmark::State& state) {
    // The Root is built and written once, outside the loop. BM_ReadFromText starts from the same
    // text, which keeps the two comparable.
    const std::string text = to_tree_text(large_root());
    for (auto _ : state) {
        auto tree = quorel_json::parse_text(text);
        auto root = from_json_tree<Root>(*tree);
        benchmark::DoNotOptimize(root);
    }
    // The same text is read on each pass, so its size times the iterations gives the total.
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReadFromTree);

void BM_ReadFromText(benchmark::State& state) {
    const std::string text = to_tree_text(large_root());
    for (auto _ : state) {
        // Goes from text to Root in one call, with no tree handled here.
        auto root = from_json_text<Root>(text);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReadFromText);

// A long project: 40 scenes of 8 takes with 3 clips each, a media per clip and
// 30 timeline segments per scene. Its straight text is what an export task's
// hash is computed over.
Project large_project() {
    Project project = Project::initial();
    project.id = "5c3e0f7a-8d2b-4c1e-9f6a-1b2c3d4e5f60";
    project.name = "Course";
    // The loops give 40 * 8 * 3 = 960 clips, as many medias, and 40 * 30 = 1200 segments. Each id
    // is built from its parent's id, as in scene-3-take-1-clip-2, so takes and clips of different
    // scenes never share one.
    for (int s = 0; s < 40; ++s) {
        const std::string scene_id = "scene-" + std::to_string(s);
        Scene scene{.id = scene_id, .seq = LSeq{"O" + std::to_string(s)}, .name = "Lesson " + std::to_string(s)};
        for (int t = 0; t < 8; ++t) {
            const std::string take_id = scene_id + "-take-" + std::to_string(t);
            Take take{.id = take_id, .started_at = 1700000000.5 + t, .ended_at = 1700000060.25 + t};
            for (int c = 0; c < 3; ++c) {
                const std::string clip_id = take_id + "-clip-" + std::to_string(c);
                // The clip names its media by the key under which the next statement stores it;
                // the two spellings must stay the same for the reference to resolve.
                take.clips[clip_id] = Clip{clip_id, clip_id + "-media", "source-" + std::to_string(c), 0.125, {}};
                project.medias[clip_id + "-media"] = Media{clip_id + "-media",
                                                           MediaKind::Video,
                                                           MediaStatus{MediaStatus::Ready{}},
                                                           "device",
                                                           "source-" + std::to_string(c),
                                                           59.75,
                                                           std::nullopt,
                                                           "/bundle/medias/" + clip_id};
            }
            // Stored after the clips are in, since the map gets the take as it is now.
            scene.takes[take_id] = take;
        }
        for (int g = 0; g < 30; ++g) {
            const std::string segment_id = scene_id + "-segment-" + std::to_string(g);
            // Segments lie end to end: number 4 starts at 10.0 and ends at 12.5, where number 5
            // starts, and the last ends at 75.0. All of them show clip 2 of take 0, which the
            // loops above have made. Half are marked edited, and the order cycles through 0, 1 and
            // 2.
            scene.timeline.segments[segment_id] = SceneTimelineSegment{
                .id = segment_id,
                .start = 2.5 * g,
                .duration = 2.5,
                .kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::AudioClip{
                    scene_id, scene_id + "-take-0", scene_id + "-take-0-clip-2", 2.5 * g, std::nullopt, 0.8,
                    std::nullopt, NoiseCancellingMode::Auto, AudioContentKind::Microphone}},
                .edited = g % 2 == 0,
                .order = g % 3,
                .created_at = 1700000100.0 + g};
        }
        project.scenes[scene_id] = scene;
    }
    return project;
}

void BM_WriteProjectStraightText(benchmark::State& state) {
    const Project project = large_project();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = to_json_text(project);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteProjectStraightText);

void BM_ReadProjectFromTree(benchmark::State& state) {
    // Uses the tree form of the text, while BM_WriteProjectStraightText times the straight form of
    // an equal project.
    const std::string text = to_tree_text(large_project());
    for (auto _ : state) {
        auto tree = quorel_json::parse_text(text);
        auto project = from_json_tree<Project>(*tree);
        benchmark::DoNotOptimize(project);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReadProjectFromTree);

}  // namespace
}  // namespace quorel_store
